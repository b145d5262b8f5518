/*
 * Runs the queued half of the scripting calls on the worker thread and sends their outcome back to
 * the page. Each operation wraps one KeywardImpl call in a lambda and gives it to run, which makes
 * the call, packs the result for the success callback or turns an exception into a code and a text
 * for the error callback. Callbacks go through InvokeAsync, because page functions belong to the
 * browser's main thread. The operations keep no state of their own; they share the KeywardImpl
 * they are given, which must outlive them.
 */
#include "KeywardFunctions.h"

#include <type_traits>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "Exception.h"
#include "fb/exceptions.h"
#include "fb/logging.h"

namespace KeywardFunctions {

namespace {

// The success callback's arguments for a result.
template <typename T>
FB::VariantList payload(const T& result) {
  // One result becomes one callback argument. A map is not spread out: the page receives it as a
  // single object.
  return FB::VariantList{FB::variant(result)};
}
// More specialised than the template above, so overload resolution picks it for vectors, such as
// the results of enumerateDevices and enumerateKeys. makeFbType converts the vector first, so it
// is not put into a variant as it stands.
template <typename T>
FB::VariantList payload(const std::vector<T>& result) {
  return FB::VariantList{makeFbType(result)};
}

// The code comes first and the text second, the same order that KeywardApi::dispatch uses for its
// error callback. With a null callback the failure is dropped without a word to the page.
void report(const Callback& error, int code, const char* text) {
  if (error) error->InvokeAsync("", FB::VariantList{FB::variant(code), FB::variant(text)});
}

// The queued operation: `call` runs the KeywardImpl member; `signature` names the operation in
// the log.
template <typename Call>
void run(const char* signature, const Callback& success, const Callback& error, Call call) {
  // Declared outside the try block, so it lives until the handlers have finished. The worker runs
  // one task after another on the same thread, and entries left in OpenSSL's per-thread error
  // queue would still be there for the next task.
  ClearOpensslErrorsOnExit cleared;
  // The page's call returned long ago, so a failure can reach it only through the error callback,
  // not as a script exception.
  try {
    // Checked before the call, so that no token operation is carried out whose result could not be
    // delivered. The exception ends in the last handler and is reported as code 1.
    if (!success) throw FB::invalid_arguments();
    // A void result cannot be passed to payload, so the unused branch must not be compiled at all,
    // which a plain `if` would not achieve. The decltype does not run `call`.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      // Comes after the call, so the page hears of success only when the member has returned
      // without throwing. The empty list means a callback without arguments.
      success->InvokeAsync("", FB::VariantList());
    } else {
      // The call and the packing finish before InvokeAsync starts, so an exception from either
      // leaves the success callback uninvoked.
      success->InvokeAsync("", payload(call()));
    }
  } catch (const Exception& e) {
    // The full diagnostic goes to the log; the page gets the shorter what() text.
    FBLOG_DEBUG(signature, boost::diagnostic_information(e));
    // The code arrives as a number, for example 12, whereas a direct call throws it as the text
    // "12".
    report(error, e.errorCode(), e.what());
  } catch (const FB::bad_variant_cast& e) {
    // This handler has to precede the general one, which would otherwise take the cast failure and
    // report it as 1.
    FBLOG_DEBUG(signature, e.what());
    // Code 2 sets a value of the wrong type apart from other general failures.
    report(error, 2, e.what());
  } catch (const std::exception& e) {
    // Takes the remaining standard exceptions, including the missing success callback above and a
    // failure while invoking it. Nothing is logged here.
    report(error, 1, e.what());
  }
}

}  // namespace

// The parameter order (impl, arguments, success, error) must match the bind in
// KeywardApi::dispatch. The references point at copies held by the queued task, so they stay valid
// while it runs.
void authenticate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                  const std::string& challenge, const Callback& success, const Callback& error) {
  // __PRETTY_FUNCTION__ is written here and not inside run, where it would name the template
  // instead of the operation. Capturing by reference is enough because run calls the lambda before
  // it returns.
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->authenticate(id, certHandle, challenge); });
}

void changePin(KeywardImpl* impl, const unsigned long& id, const std::string& oldPin, const std::string& newPin,
               const FB::VariantMap& options, const Callback& success, const Callback& error) {
  // The lambda has no return statement, so its type is void and the success callback gets no
  // arguments.
  run(__PRETTY_FUNCTION__, success, error, [&] { impl->changePin(id, oldPin, newPin, options); });
}

void cmsDecrypt(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const std::string& cms,
                const FB::VariantMap& options, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->cmsDecrypt(id, keyId, cms, options); });
}

void cmsEncrypt(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                const std::string& recipient, const std::string& data, const FB::VariantMap& options,
                const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->cmsEncrypt(id, certHandle, recipient, data, options); });
}

// The flag is a const reference like the other arguments, bound to the copy stored in the task.
void createPkcs10(KeywardImpl* impl, const unsigned long& id, const std::string& keyId,
                  const FB::VariantList& subject, const FB::VariantMap& extensions, const bool& addSubjectSignTool,
                  const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error,
      [&] { return impl->createPkcs10(id, keyId, subject, extensions, addSubjectSignTool); });
}

void deleteCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                       const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { impl->deleteCertificate(id, certHandle); });
}

void deleteKeyPair(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const Callback& success,
                   const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { impl->deleteKeyPair(id, keyId); });
}

void enumerateCertificates(KeywardImpl* impl, const unsigned long& id, const unsigned long& category,
                           const Callback& success, const Callback& error) {
  // Returns a vector, so the second payload overload packs it.
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->enumerateCertificates(id, category); });
}

void enumerateDevices(KeywardImpl* impl, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->enumerateDevices(); });
}

void enumerateKeys(KeywardImpl* impl, const unsigned long& id, const std::string& marker, const Callback& success,
                   const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->enumerateKeys(id, marker); });
}

void generateKeyPair(KeywardImpl* impl, const unsigned long& id, const std::string& paramSet,
                     const std::string& marker, const FB::variant& options, const Callback& success,
                     const Callback& error) {
  // If reading `options` fails with a bad variant cast, the page receives code 2 here, against 1
  // on the direct path.
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->generateKeyPair(id, paramSet, marker, options); });
}

void getCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                    const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getCertificate(id, certHandle); });
}

void getDeviceInfo(KeywardImpl* impl, const unsigned long& id, const unsigned long& info, const Callback& success,
                   const Callback& error) {
  // The result is already a variant; payload copies it rather than nesting it in another one.
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getDeviceInfo(id, info); });
}

void getDeviceLabel(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getDeviceLabel(id); });
}

void getDeviceModel(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getDeviceModel(id); });
}

void getDeviceType(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getDeviceType(id); });
}

void getKeyByCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                         const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getKeyByCertificate(id, certHandle); });
}

void getKeyLabel(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const Callback& success,
                 const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getKeyLabel(id, keyId); });
}

void getPublicKeyValue(KeywardImpl* impl, const unsigned long& id, const std::string& keyId,
                       const FB::VariantMap& options, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->getPublicKeyValue(id, keyId, options); });
}

void importCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certificate,
                       const unsigned long& category, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->importCertificate(id, certificate, category); });
}

void login(KeywardImpl* impl, const unsigned long& id, const std::string& pin, const Callback& success,
           const Callback& error) {
  // Success here carries no value: the callback being invoked is itself the sign that login
  // returned normally.
  run(__PRETTY_FUNCTION__, success, error, [&] { impl->login(id, pin); });
}

void logout(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { impl->logout(id); });
}

void parseCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                      const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->parseCertificate(id, certHandle); });
}

void parseCertificateFromString(KeywardImpl* impl, const std::string& certificate, const Callback& success,
                                const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->parseCertificateFromString(certificate); });
}

void rawSign(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const std::string& data,
             const FB::VariantMap& options, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->rawSign(id, keyId, data, options); });
}

void removePin(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error) {
  // A false result is still a result and goes to the success callback; the error callback is for
  // exceptions.
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->removePin(id); });
}

void savePin(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { impl->savePin(id); });
}

void setKeyLabel(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const std::string& label,
                 const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { impl->setKeyLabel(id, keyId, label); });
}

void sign(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle, const std::string& data,
          const bool& dataIsBase64, const FB::VariantMap& options, const Callback& success, const Callback& error) {
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->sign(id, certHandle, data, dataIsBase64, options); });
}

void verify(KeywardImpl* impl, const unsigned long& id, const std::string& cms, const FB::VariantMap& options,
            const Callback& success, const Callback& error) {
  // As with removePin, false arrives through the success callback, so a page has to look at the
  // argument and not merely at which callback was invoked.
  run(__PRETTY_FUNCTION__, success, error, [&] { return impl->verify(id, cms, options); });
}

}  // namespace KeywardFunctions
