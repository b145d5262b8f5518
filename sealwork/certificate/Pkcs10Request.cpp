#include "Pkcs10Request.h"

#include <algorithm>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "CryptoBase.h"
#include "Exception.h"
#include "MemoryBio.h"
#include "OpensslException.h"
#include "OpensslObjects.h"
#include "OpensslWrapper.h"
#include "PrivateKeyBase.h"

namespace {

const char kSignatureDigest[] = "md_gost94";
const char kAnyExtendedKeyUsage[] = "anyExtendedKeyUsage";
const char kSubjectSignTool[] = "subjectSignTool";
// The signing tool the request names: СКЗИ "ВЕКСИЛ СИГНА".
const char kSubjectSignToolText[] =
    "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98 \"\xD0\x92\xD0\x95\xD0\x9A\xD0\xA1\xD0\x98\xD0\x9B "
    "\xD0\xA1\xD0\x98\xD0\x93\xD0\x9D\xD0\x90\"";

// A subject entry whose value is UTF-8 text, stored as the narrowest string type that
// holds it (see textEntry).
const int kTextEntry = MBSTRING_UTF8;

// The text to hand OpenSSL for an object name. OpenSSL 3 knows most of the system's
// objects under names of its own, and some of the system's names not at all: a row's
// short or long name becomes the row's dotted identifier; any other text stays as it is.
std::string objectText(const std::string& name) {
  for (const OpensslObject& row : ruOpensslObjects)
    if (name == row.shortName || name == row.longName) return row.oid;
  return name;
}

// OpenSSL 3 queues "unknown object name" when a lookup by name finds nothing. The
// builder answers a miss by its own rule, so its lookups leave the queue as they found it
// (ERR_set_mark and ERR_pop_to_mark directly: the wrapper does not carry them).
int quietNid(const OpensslWrapper& openssl, const std::string& text) {
  ERR_set_mark();
  const int nid = openssl.OBJ_txt2nid(text.c_str());
  ERR_pop_to_mark();
  return nid;
}

ASN1_OBJECT* quietObject(const OpensslWrapper& openssl, const std::string& text) {
  ERR_set_mark();
  ASN1_OBJECT* object = openssl.OBJ_txt2obj(text.c_str(), 0);
  ERR_pop_to_mark();
  return object;
}

// The type argument of a subject entry of attribute nid. BadParamsException (from the
// crypto object) for an attribute outside the list and the system's objects.
int entryType(const CryptoBase& crypto, int nid) {
  switch (nid) {
    case NID_commonName:
    case NID_localityName:
    case NID_stateOrProvinceName:
    case NID_organizationName:
    case NID_organizationalUnitName:
    case NID_givenName:
    case NID_surname:
    case NID_title:
    case NID_pseudonym:
    case NID_streetAddress:
    case NID_postalAddress:
      return kTextEntry;
    case NID_countryName:
      return V_ASN1_PRINTABLESTRING;
    case NID_pkcs9_emailAddress:
      return V_ASN1_IA5STRING;
    default:
      return crypto.object(nid)->stringType;
  }
}

// UTF-8 text as a string of the first of PrintableString, T61String, BMPString and
// UTF8String that holds every character, within the attribute's length bounds: what
// OpenSSL made of MBSTRING_UTF8 under its old default string mask, which admitted every
// type. OpenSSL 3's default mask admits UTF8String only, and the mask is process-wide
// state that other code relies on, so the builder converts each entry itself with the
// attribute's own table row (admitted types, bounds), as ASN1_STRING_set_by_NID does.
OpensslPtr<ASN1_STRING> textEntry(const OpensslWrapper* openssl, int nid, const std::string& value) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(value.c_str());
  ASN1_STRING* converted = nullptr;
  // ASN1_STRING_TABLE_get, ASN1_mbstring_(n)copy and ASN1_STRING_free directly: the wrapper
  // does not carry them.
  const ASN1_STRING_TABLE* row = ASN1_STRING_TABLE_get(nid);
  const int type = row ? ASN1_mbstring_ncopy(&converted, text, -1, MBSTRING_UTF8, row->mask, row->minsize, row->maxsize)
                       : ASN1_mbstring_copy(&converted, text, -1, MBSTRING_UTF8, DIRSTRING_TYPE);
  OpensslPtr<ASN1_STRING> owned(converted);
  if (type <= 0 || !owned) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  return owned;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    text += items[i];
  }
  return text;
}

}  // namespace

Pkcs10Request::Pkcs10Request(const CryptoBase* crypto)
    : m_crypto(crypto),
      m_extensions(crypto->openssl()),
      m_subject(wrapped(*crypto->openssl(), crypto->openssl()->X509_NAME_new())),
      m_request() {
  const OpensslWrapper* openssl = m_crypto->openssl();
  if (!m_subject) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  m_request = wrapped(*openssl, openssl->X509_REQ_new());
  if (!m_request) BOOST_THROW_EXCEPTION(OpensslException(openssl));
}

void Pkcs10Request::addSubjectEntry(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const OpensslWrapper* openssl = m_crypto->openssl();
  const int nid = quietNid(*openssl, objectText(name));
  const int type = entryType(*m_crypto, nid);
  int added = 0;
  if (type == kTextEntry) {
    const OpensslPtr<ASN1_STRING> text = textEntry(openssl, nid, value);
    added = openssl->X509_NAME_add_entry_by_NID(m_subject.get(), nid, text->type, text->data, text->length, -1, 0);
  } else {
    // Stored as the row's type, the bytes unchanged and unchecked (up to the first zero).
    added = openssl->X509_NAME_add_entry_by_NID(m_subject.get(), nid, type,
                                                reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  if (!added) BOOST_THROW_EXCEPTION(OpensslException(openssl));
}

void Pkcs10Request::addConfiguredExtension(int nid, const std::string& text) {
  const OpensslWrapper* openssl = m_crypto->openssl();
  X509_EXTENSION* extension = openssl->X509V3_EXT_conf_nid(nullptr, nullptr, nid, text.c_str());
  if (!extension) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  m_extensions.push(extension);
}

void Pkcs10Request::addKeyUsage(const std::vector<std::string>& names) {
  if (names.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  // OpenSSL's syntax reads a first item "critical" as the critical flag.
  addConfiguredExtension(NID_key_usage, joined(names));
}

void Pkcs10Request::addExtKeyUsage(const std::vector<std::string>& names) {
  if (names.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  std::vector<std::string> purposes;
  for (const std::string& name : names) purposes.push_back(objectText(name));
  const bool any = std::find(names.begin(), names.end(), kAnyExtendedKeyUsage) != names.end();
  addConfiguredExtension(NID_ext_key_usage, (any ? "" : "critical,") + joined(purposes));
}

void Pkcs10Request::addCertificatePolicies(const std::vector<std::string>& policies) {
  if (policies.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const OpensslWrapper* openssl = m_crypto->openssl();
  OpensslStack<POLICYINFO> list(openssl);
  for (const std::string& item : policies) {
    ASN1_OBJECT* policyId = quietObject(*openssl, objectText(item));
    if (!policyId) {
      // ERR_raise and POLICYINFO_new directly: the wrapper does not carry them.
      ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
      BOOST_THROW_EXCEPTION(OpensslException(openssl));
    }
    POLICYINFO* policy = POLICYINFO_new();
    if (!policy) {
      openssl->ASN1_OBJECT_free(policyId);
      BOOST_THROW_EXCEPTION(OpensslException(openssl));
    }
    policy->policyid = policyId;
    list.push(policy);
  }
  X509_EXTENSION* extension = openssl->X509V3_EXT_i2d(NID_certificate_policies, 0, list.typed<STACK_OF(POLICYINFO)>());
  if (!extension) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  m_extensions.push(extension);
}

void Pkcs10Request::addSubjectSignTool() {
  const OpensslWrapper* openssl = m_crypto->openssl();
  const WrappedPtr<ASN1_OBJECT> object = wrapped(*openssl, quietObject(*openssl, objectText(kSubjectSignTool)));
  if (!object) BOOST_THROW_EXCEPTION(OpensslException(openssl, "The subjectSignTool object is not known"));
  // The extension method stores the text as a UTF8String.
  X509_EXTENSION* extension =
      openssl->X509V3_EXT_conf_nid(nullptr, nullptr, openssl->OBJ_obj2nid(object.get()), kSubjectSignToolText);
  if (!extension) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  m_extensions.push(extension);
}

void Pkcs10Request::sign(boost::shared_ptr<PrivateKeyBase> key) {
  const OpensslWrapper* openssl = m_crypto->openssl();
  X509_REQ* request = m_request.get();
  if (!openssl->X509_REQ_set_version(request, 0)) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  // X509_NAME_entry_count directly: the wrapper does not carry it.
  if (X509_NAME_entry_count(m_subject.get()) == 0) BOOST_THROW_EXCEPTION(BadParamsException());
  if (!openssl->X509_REQ_set_subject_name(request, m_subject.get())) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  // Owned by the key record.
  EVP_PKEY* pkey = key->getEvpPkey();
  if (!openssl->X509_REQ_set_pubkey(request, pkey)) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  if (m_extensions.size() > 0 &&
      !openssl->X509_REQ_add_extensions(request, m_extensions.typed<STACK_OF(X509_EXTENSION)>()))
    BOOST_THROW_EXCEPTION(OpensslException(openssl));
  const EVP_MD* digest = openssl->EVP_get_digestbyname(kSignatureDigest);
  if (!digest) BOOST_THROW_EXCEPTION(OpensslException(openssl, "The GOST R 34.11-94 digest is not available"));
  // The digest and the signature run in the token engine, on its current token.
  if (openssl->X509_REQ_sign(request, pkey, digest) <= 0) BOOST_THROW_EXCEPTION(OpensslException(openssl));
}

std::string Pkcs10Request::encode(Encoding encoding) {
  if (encoding != PEM) BOOST_THROW_EXCEPTION(BadParamsException());
  const OpensslWrapper* openssl = m_crypto->openssl();
  const WrappedPtr<BIO> memory = newMemoryBio(openssl);
  if (!openssl->PEM_write_bio_X509_REQ(memory.get(), m_request.get())) BOOST_THROW_EXCEPTION(OpensslException(openssl));
  return memoryText(*openssl, memory.get());
}
