// KeywardFunctions: the queued operations, one per page method and named after it. A queued
// call binds one of them to the scripting object's KeywardImpl (not owned), copies of the
// converted arguments and the two callbacks; the instance's worker runs it.
//
// Each operation calls the KeywardImpl member of its name and posts the outcome to the page:
//   success: the success callback gets the result as its one argument (lists as page arrays,
//     maps as page objects), or no argument for a method without a result;
//   Exception: logged at debug level; the error callback gets errorCode() and what();
//   FB::bad_variant_cast: logged at debug level; the error callback gets 2 and its text;
//   any other standard exception: the error callback gets 1 and its text.
// A null success callback fails as FB::invalid_arguments ("Invalid Arguments", code 1); a
// null error callback gets nothing. Last, the worker's OpenSSL error queue is emptied. The
// posted callbacks run later on the main thread, in posting order; nothing here waits for it.
#pragma once

#include <string>

#include "KeywardImpl.h"
#include "fb/JSObject.h"
#include "fb/variant.h"

namespace KeywardFunctions {

typedef FB::JSObjectPtr Callback;

void authenticate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                  const std::string& challenge, const Callback& success, const Callback& error);
void changePin(KeywardImpl* impl, const unsigned long& id, const std::string& oldPin, const std::string& newPin,
               const FB::VariantMap& options, const Callback& success, const Callback& error);
void cmsDecrypt(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const std::string& cms,
                const FB::VariantMap& options, const Callback& success, const Callback& error);
void cmsEncrypt(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                const std::string& recipient, const std::string& data, const FB::VariantMap& options,
                const Callback& success, const Callback& error);
void createPkcs10(KeywardImpl* impl, const unsigned long& id, const std::string& keyId,
                  const FB::VariantList& subject, const FB::VariantMap& extensions, const bool& addSubjectSignTool,
                  const Callback& success, const Callback& error);
void deleteCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                       const Callback& success, const Callback& error);
void deleteKeyPair(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const Callback& success,
                   const Callback& error);
void enumerateCertificates(KeywardImpl* impl, const unsigned long& id, const unsigned long& category,
                           const Callback& success, const Callback& error);
void enumerateDevices(KeywardImpl* impl, const Callback& success, const Callback& error);
void enumerateKeys(KeywardImpl* impl, const unsigned long& id, const std::string& marker, const Callback& success,
                   const Callback& error);
void generateKeyPair(KeywardImpl* impl, const unsigned long& id, const std::string& paramSet,
                     const std::string& marker, const FB::variant& options, const Callback& success,
                     const Callback& error);
void getCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                    const Callback& success, const Callback& error);
void getDeviceInfo(KeywardImpl* impl, const unsigned long& id, const unsigned long& info, const Callback& success,
                   const Callback& error);
void getDeviceLabel(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error);
void getDeviceModel(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error);
void getDeviceType(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error);
void getKeyByCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                         const Callback& success, const Callback& error);
void getKeyLabel(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const Callback& success,
                 const Callback& error);
void getPublicKeyValue(KeywardImpl* impl, const unsigned long& id, const std::string& keyId,
                       const FB::VariantMap& options, const Callback& success, const Callback& error);
void importCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certificate,
                       const unsigned long& category, const Callback& success, const Callback& error);
void login(KeywardImpl* impl, const unsigned long& id, const std::string& pin, const Callback& success,
           const Callback& error);
void logout(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error);
void parseCertificate(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle,
                      const Callback& success, const Callback& error);
void parseCertificateFromString(KeywardImpl* impl, const std::string& certificate, const Callback& success,
                                const Callback& error);
void rawSign(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const std::string& data,
             const FB::VariantMap& options, const Callback& success, const Callback& error);
void removePin(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error);
void savePin(KeywardImpl* impl, const unsigned long& id, const Callback& success, const Callback& error);
void setKeyLabel(KeywardImpl* impl, const unsigned long& id, const std::string& keyId, const std::string& label,
                 const Callback& success, const Callback& error);
void sign(KeywardImpl* impl, const unsigned long& id, const std::string& certHandle, const std::string& data,
          const bool& dataIsBase64, const FB::VariantMap& options, const Callback& success, const Callback& error);
void verify(KeywardImpl* impl, const unsigned long& id, const std::string& cms, const FB::VariantMap& options,
            const Callback& success, const Callback& error);

}  // namespace KeywardFunctions
