#include "Certificate.h"

#include <cstring>
#include <memory>

#include <boost/date_time/posix_time/conversion.hpp>

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include "CertificateTime.h"
#include "Exception.h"
#include "Hex.h"
#include "MemoryBio.h"
#include "OpensslException.h"
#include "OpensslObjects.h"
#include "OpensslPointer.h"
#include "tokenlib.h"

namespace {

// X509_print_ex name flags: unknown attribute types dumped, RDNs joined by ", " and
// multi-valued RDNs by " + ", strings as UTF-8.
const unsigned long kTextNameFlags = XN_FLAG_DUMP_UNKNOWN_FIELDS | XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_UTF8_CONVERT;

// The elements of the two extensions that list objects: the object of each, and its free
// (OpenSSL's own, as sk_pop_free calls it without a wrapper).
const ASN1_OBJECT* purposeObject(void* purpose) { return static_cast<ASN1_OBJECT*>(purpose); }
// The list element is itself the object here. Taking void* lets DecodedStack and objectNames serve
// both extensions with the same code.
void freeObject(void* object) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT*>(object)); }
// The result points into the policy element and is valid only until that element is freed.
const ASN1_OBJECT* policyObject(void* policy) { return static_cast<POLICYINFO*>(policy)->policyid; }
void freePolicy(void* policy) { POLICYINFO_free(static_cast<POLICYINFO*>(policy)); }

// A decoded extension that is a stack, freed with its elements.
class DecodedStack {
 public:
  DecodedStack(const OpensslWrapper* openssl, void* stack, void (*freeElement)(void*))
      : m_openssl(openssl), m_stack(static_cast<OPENSSL_STACK*>(stack)), m_freeElement(freeElement) {}
  // Frees each element with m_freeElement and then the stack itself, also when an exception leaves
  // objectNames halfway.
  ~DecodedStack() { m_openssl->sk_pop_free(m_stack, m_freeElement); }
  // A copy would free the same stack a second time.
  DecodedStack(const DecodedStack&) = delete;
  DecodedStack& operator=(const DecodedStack&) = delete;

  int size() const { return m_openssl->sk_num(m_stack); }
  void* at(int i) const { return m_openssl->sk_value(m_stack, i); }

 private:
  const OpensslWrapper* m_openssl;
  OPENSSL_STACK* m_stack;
  // Must fit the element type of the stack; since everything is void*, the compiler cannot catch a
  // wrong pairing.
  void (*m_freeElement)(void*);
};

// The SHA-1 digest of the certificate's DER encoding.
void sha1Digest(const OpensslWrapper* openssl, X509* x509, std::array<unsigned char, 20>* out) {
  // Sized for the longest digest OpenSSL can write, so the length is checked after the call and
  // before 20 bytes are copied out.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!openssl->X509_digest(x509, openssl->EVP_sha1(), digest, &length) || length != out->size())
    BOOST_THROW_EXCEPTION(OpensslException(openssl));
  std::memcpy(out->data(), digest, out->size());
}

// ASN1_UTF8STRING_free directly: the wrapper does not carry it.
struct Utf8StringFree {
  void operator()(ASN1_UTF8STRING* text) const { ASN1_UTF8STRING_free(text); }
};

}  // namespace

Certificate::Certificate(const OpensslWrapper* openssl, const std::string& pem, unsigned long category)
    : m_openssl(openssl), m_category(category), m_digest() {
  checkCategory(category);
  // Up to the first NUL, as OpenSSL reads a C string.
  WrappedPtr<BIO> bio = readOnlyMemoryBio(*m_openssl, pem.c_str(), std::strlen(pem.c_str()));
  m_x509.reset(m_openssl->PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), WrapperDeleter<X509>(*m_openssl));
  // A block without data queues nothing.
  if (!m_x509)
    BOOST_THROW_EXCEPTION(
        OpensslException(m_openssl, "The certificate could not be read: its PEM block holds no data"));
  // Fills OpenSSL's extension cache, from which keyUsage reads.
  m_openssl->X509_check_ca(m_x509.get());
  sha1Digest(m_openssl, m_x509.get(), &m_digest);
}

Certificate::Certificate(const OpensslWrapper* openssl, const PKCS11_cert_st* record, unsigned long category)
    : m_openssl(openssl), m_category(category), m_digest() {
  checkCategory(category);
  // A copy of its own, so this object does not depend on how long the record lives.
  m_x509.reset(m_openssl->X509_dup(record->x509), WrapperDeleter<X509>(*m_openssl));
  if (!m_x509) BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
  m_openssl->X509_check_ca(m_x509.get());
  // Without both a pointer and a length the id stays empty, as it does after the PEM constructor
  // until setId is called.
  if (record->id && record->idLength)
    setId(boost::container::vector<unsigned char>(record->id, record->id + record->idLength));
  // The token library computed the digest when it read the certificate; a record
  // without one of 20 bytes gets it computed here rather than read past its end.
  if (record->digest && record->digestLength == m_digest.size()) {
    std::memcpy(m_digest.data(), record->digest, m_digest.size());
  } else {
    sha1Digest(m_openssl, m_x509.get(), &m_digest);
  }
}

// Accepts 0 to 3. The type is unsigned, so a negative number converted on the way in becomes a
// huge one and is refused too.
void Certificate::checkCategory(unsigned long category) const {
  if (category > 3) BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
}

std::vector<unsigned char> Certificate::parseHandle(const std::string& handle) {
  std::vector<unsigned char> digest = fromHex<std::vector<unsigned char>>(handle);
  // The token library compares as many bytes as it is given: a shorter handle would
  // find the first certificate that merely starts with it.
  if (digest.size() != 20) BOOST_THROW_EXCEPTION(BadParamsException());
  return digest;
}

// Borrowed: the caller must not free it or use it after this object has let go of it.
X509* Certificate::x509() const { return m_x509.get(); }

// The caller owns the copy and must free it. A failed copy comes back as null, not as an
// exception.
X509* Certificate::x509_dup() { return m_openssl->X509_dup(m_x509.get()); }

// The caller owns a reference to the key and must free it; null when the key cannot be decoded.
EVP_PKEY* Certificate::publicKey() const { return m_openssl->X509_get_pubkey(m_x509.get()); }

unsigned long Certificate::category() const { return m_category; }

std::string Certificate::handle() const { return toHex(m_digest.begin(), m_digest.end()); }

void Certificate::setId(const boost::container::vector<unsigned char>& id) { m_id = id; }

boost::container::vector<unsigned char> Certificate::getId() const { return m_id; }

std::string Certificate::text() const {
  WrappedPtr<BIO> bio = newMemoryBio(m_openssl);
  // The last argument, 0, leaves no section of the printout out.
  if (m_openssl->X509_print_ex(bio.get(), m_x509.get(), kTextNameFlags, 0) == 0)
    BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
  return memoryText(*m_openssl, bio.get());
}

DistinguishedName Certificate::subject() const { return parseDn(m_openssl->X509_get_subject_name(m_x509.get())); }

// X509_get_issuer_name directly: the wrapper does not carry it.
DistinguishedName Certificate::issuer() const { return parseDn(X509_get_issuer_name(m_x509.get())); }

// Keeps the order of the certificate and does not merge repeated types: two organizational units
// give two pairs with the same attribute name. The name itself is borrowed from the certificate
// and is not freed here.
DistinguishedName Certificate::parseDn(X509_NAME* name) const {
  DistinguishedName dn;
  // The X509_NAME_entry_count and X509_NAME_*ENTRY* readers directly: the wrapper does not carry them.
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (!entry) continue;
    // The system's own identifiers by their rows' names; OpenSSL names the rest, and an
    // attribute type it does not know as "undefined".
    const int nid = m_openssl->OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const OpensslObject* row = findOpensslObjectByNid(*m_openssl, nid);
    const char* attribute = row ? row->longName : m_openssl->OBJ_nid2ln(nid);
    if (!attribute || !*attribute) BOOST_THROW_EXCEPTION(OpensslException(m_openssl));

    // A fresh buffer for each entry, otherwise each value would begin with the text of those
    // before it.
    WrappedPtr<BIO> bio = newMemoryBio(m_openssl);
    // As UTF-8, unescaped, unquoted, without a type prefix.
    m_openssl->ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry), ASN1_STRFLGS_UTF8_CONVERT);
    dn.emplace_back(attribute, memoryText(*m_openssl, bio.get()));
  }
  return dn;
}

std::string Certificate::serialNumber(bool hex, const std::string& separator) const {
  // ASN1_INTEGER_to_BN, X509_get0_serialNumber and BN_free directly: the wrapper does not carry them.
  OpensslPtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_x509.get()), nullptr));
  if (!serial) BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
  if (hex && !separator.empty()) {
    WrappedPtr<char> digits = wrapped(*m_openssl, m_openssl->BN_bn2hex(serial.get()));
    if (!digits) BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
    const std::size_t length = std::strlen(digits.get());
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text += digits.get()[i];
      // Separates after every second digit except at the end. For the digits 1A2B3C and ":", i = 1
      // and i = 3 add a separator, while at i = 5 the test 6 < 6 fails, giving 1A:2B:3C.
      if (i % 2 == 1 && i + 1 < length) text += separator;
    }
    return text;
  }
  WrappedPtr<char> digits = wrapped(*m_openssl, m_openssl->BN_bn2dec(serial.get()));
  if (!digits) BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
  return digits.get();
}

namespace {

boost::posix_time::ptime utcTime(const OpensslWrapper* openssl, const ASN1_TIME* time) {
  struct tm fields;
  if (!certificateTimeToTm(time, &fields))
    BOOST_THROW_EXCEPTION(OpensslException(openssl,
                                           "The certificate's validity could not be read: a time is not "
                                           "[YY]YYMMDDhhmm[ss] followed by Z or +hhmm/-hhmm"));
  return boost::posix_time::ptime_from_tm(fields);
}

}  // namespace

// X509_get0_notBefore and X509_get0_notAfter directly: the wrapper does not carry them.
boost::posix_time::ptime Certificate::validNotBefore() const {
  return utcTime(m_openssl, X509_get0_notBefore(m_x509.get()));
}

boost::posix_time::ptime Certificate::validNotAfter() const {
  return utcTime(m_openssl, X509_get0_notAfter(m_x509.get()));
}

// A mask of OpenSSL's KU_ bits: digital signature (0x80) with certificate signing (0x04) gives
// 0x84, or 132. The result 0 also stands for a missing extension.
int Certificate::keyUsage() const {
  // OpenSSL answers all ones for a certificate without the extension. Both directly: the
  // wrapper does not carry them.
  if (!(X509_get_extension_flags(m_x509.get()) & EXFLAG_KUSAGE)) return 0;
  return static_cast<int>(X509_get_key_usage(m_x509.get()));
}

std::string Certificate::objectName(const ASN1_OBJECT* object) const {
  const int nid = m_openssl->OBJ_obj2nid(object);
  if (const OpensslObject* row = findOpensslObjectByNid(*m_openssl, nid)) return row->shortName;
  // OpenSSL has a name even for the undefined nid, so without this test each unknown object would
  // get that name instead of its dotted number.
  if (nid != NID_undef) {
    const char* name = m_openssl->OBJ_nid2sn(nid);
    if (name && *name) return name;
  }
  char dotted[256] = {0};
  if (m_openssl->OBJ_obj2txt(dotted, sizeof dotted, object, 1) < 0) dotted[0] = '\0';
  return dotted;
}

std::vector<std::string> Certificate::objectNames(int nid, void (*freeElement)(void*),
                                                  const ASN1_OBJECT* (*objectOf)(void*)) const {
  int critical = 0;
  void* decoded = m_openssl->X509_get_ext_d2i(m_x509.get(), nid, &critical, nullptr);
  if (!decoded) {
    // A null result has two meanings, told apart by critical. It is negative when there is no
    // single such extension (-1 for none, -2 for several), which gives an empty list; 0 or 1 means
    // the extension is there but could not be decoded, which throws.
    if (critical < 0) return {};
    BOOST_THROW_EXCEPTION(OpensslException(m_openssl) << tag_comment("can't parse extension"));
  }
  DecodedStack elements(m_openssl, decoded, freeElement);
  std::vector<std::string> names;
  // One name per element in the extension's order, an empty one included, so positions still
  // match.
  for (int i = 0; i < elements.size(); ++i) names.push_back(objectName(objectOf(elements.at(i))));
  return names;
}

std::vector<std::string> Certificate::extKeyUsage() const {
  return objectNames(NID_ext_key_usage, freeObject, purposeObject);
}

// Only the policy identifiers are returned; qualifiers attached to a policy are dropped.
std::vector<std::string> Certificate::policies() const {
  return objectNames(NID_certificate_policies, freePolicy, policyObject);
}

std::string Certificate::subjectSignTool() const {
  // The table must keep a row with this short name, because its oid is read directly from the
  // lookup's result.
  const int nid = m_openssl->OBJ_txt2nid(findOpensslObjectByShortName("subjectSignTool")->oid);
  int critical = 0;
  // The cast relies on the extension being registered with OpenSSL as a UTF8String. The unique_ptr
  // frees the decoded string on the way out, after the return value has been copied from it.
  std::unique_ptr<ASN1_UTF8STRING, Utf8StringFree> tool(
      static_cast<ASN1_UTF8STRING*>(m_openssl->X509_get_ext_d2i(m_x509.get(), nid, &critical, nullptr)));
  if (!tool) {
    if (critical < 0) return std::string();
    BOOST_THROW_EXCEPTION(OpensslException(m_openssl) << tag_comment("can't parse extension subjectSignTool"));
  }
  // ASN1_STRING_get0_data and ASN1_STRING_length directly: the wrapper does not carry them.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(tool.get())),
                     static_cast<std::size_t>(ASN1_STRING_length(tool.get())));
}
