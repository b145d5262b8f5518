/*
 * Turns what the openssl tool prints about a certificate into values that a test can compare with
 * the core's own parsing. SystemObjects::SetUp collects the identifiers OpenSSL lacks in
 * gUnknownObjects, and toolObjects passes them on for the tool's configuration, so it returns an
 * empty list if it is called before SetUp. toolFields then runs `x509` three times on one file and
 * cuts the first two printouts apart with the small line readers below. The remaining functions
 * prepare input through the OpenSSL library itself: times with exact buffers, certificates with
 * altered validity and public keys as PEM.
 */
#include "softtoken_fixture.h"

#include "cert_peer.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vexiltest {

namespace {

// Points into the rows of ruOpensslObjects, so it owns nothing. It is filled once by
// SystemObjects::SetUp and only read afterwards.
std::vector<const OpensslObject*> gUnknownObjects;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Keeps empty pieces and always returns at least one: "a, b" with ", " gives "a" and "b", and a
// text without the separator comes back whole. The separator must not be empty, because the search
// would then never advance.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    out.push_back(text.substr(from, at - from));
  out.push_back(text.substr(from));
  return out;
}

// The value after "<key>=" on the tool's line that starts with it.
std::string field(const std::string& output, const std::string& key) {
  for (const std::string& line : lines(output))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  // A missing key yields a visible marker instead of an empty string, so a failed comparison shows
  // which field the tool did not print.
  return "(no " + key + ")";
}

// A name printed with -nameopt utf8,sep_multiline,lname: the indented lines after
// "<key>=", multi-valued RDNs joined by " + ". The tool prints an attribute type it
// does not know in dotted form, where the core says "undefined".
std::vector<std::pair<std::string, std::string>> name(const std::string& output, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> dn;
  bool inside = false;
  for (const std::string& line : lines(output)) {
    // The heading must be the whole line, which is how sep_multiline prints it. The first line
    // without the four-space indent ends the name, so the issuer's entries never run into the
    // subject's.
    if (line == key + "=") {
      inside = true;
    } else if (inside && line.compare(0, 4, "    ") == 0) {
      for (const std::string& entry : split(line.substr(4), " + ")) {
        // Only the first '=' divides type from value, so a value may contain more of them. For
        // example "commonName=A + 1.2.3=B" gives ("commonName", "A") and ("undefined", "B").
        const std::size_t equals = entry.find('=');
        std::string type = entry.substr(0, equals);
        if (!type.empty() && std::isdigit(static_cast<unsigned char>(type[0]))) type = "undefined";
        dn.emplace_back(type, entry.substr(equals + 1));
      }
    } else {
      inside = false;
    }
  }
  return dn;
}

// The indented lines under each extension's heading of -ext output, by heading.
std::map<std::string, std::vector<std::string>> extensions(const std::string& output) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : lines(output)) {
    if (line.compare(0, 4, "    ") == 0) {
      if (current) current->push_back(line.substr(4));
    } else {
      // The heading is cut at its colon, so "X509v3 Key Usage: critical" is filed under "X509v3
      // Key Usage". The pointer stays valid while more headings are added, since std::map does not
      // move its elements.
      current = &out[line.substr(0, line.find(':'))];
    }
  }
  return out;
}

// Combines the printed usages into one mask: "Digital Signature, CRL Sign" gives 0x80 | 0x02 =
// 0x82. A usage that is not in the table fails the test and adds no bit.
int keyUsageBits(const std::vector<std::string>& printed) {
  static const std::map<std::string, int> kBits = {
      {"Digital Signature", 0x80}, {"Non Repudiation", 0x40}, {"Key Encipherment", 0x20},
      {"Data Encipherment", 0x10}, {"Key Agreement", 0x08},   {"Certificate Sign", 0x04},
      {"CRL Sign", 0x02},          {"Encipher Only", 0x01},   {"Decipher Only", 0x8000}};
  int bits = 0;
  for (const std::string& line : printed)
    for (const std::string& usage : split(line, ", ")) {
      const auto it = kBits.find(usage);
      EXPECT_NE(kBits.end(), it) << usage;
      if (it != kBits.end()) bits |= it->second;
    }
  return bits;
}

}  // namespace

std::string certPath(const std::string& name) { return std::string(VEXIL_TEST_CERTS_DIR) + "/" + name + ".pem"; }

std::string certPem(const std::string& name) {
  const std::string text = fileText(certPath(name));
  EXPECT_FALSE(text.empty()) << certPath(name);
  return text;
}

const char* const kPeerFiles[4] = {"ca", "full", "s0102", "sA2B3C4"};

void SystemObjects::SetUp() {
  for (const OpensslObject& row : ruOpensslObjects) {
    // The lookup has to come before OBJ_create: once a row is created OpenSSL knows it, and it
    // would no longer be recorded for the tool, which runs in a separate process.
    if (OBJ_txt2nid(row.oid) != NID_undef) continue;
    gUnknownObjects.push_back(&row);
    if (m_create) {
      ASSERT_NE(NID_undef, OBJ_create(row.oid, row.shortName, row.longName));
    }
  }
}

std::vector<OpensslTool::Object> toolObjects() {
  std::vector<OpensslTool::Object> objects;
  for (const OpensslObject* row : gUnknownObjects) objects.push_back({row->shortName, row->longName, row->oid});
  return objects;
}

ExactTime::ExactTime(int type, const char* text) : time(ASN1_STRING_type_new(type)) {
  const int length = static_cast<int>(std::strlen(text));
  // At least one byte is requested because OPENSSL_malloc returns null for zero. The recorded
  // length still leaves out the terminator, so an empty text has length 0.
  void* data = OPENSSL_malloc(length ? length : 1);
  std::memcpy(data, text, length);
  // Hands the buffer over to the ASN1_STRING, which frees it in the destructor. It must therefore
  // come from OPENSSL_malloc and not be freed here.
  ASN1_STRING_set0(time, data, length);
}

ExactTime::~ExactTime() { ASN1_STRING_free(time); }

std::string withTimes(const std::string& pem, const ASN1_STRING* notBefore, const ASN1_STRING* notAfter) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.c_str(), -1), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) {
    ADD_FAILURE() << "no certificate in the text";
    return "";
  }
  EXPECT_EQ(1, X509_set1_notBefore(x.get(), notBefore));
  EXPECT_EQ(1, X509_set1_notAfter(x.get(), notAfter));
  // With a null output pointer the call writes nothing and returns the length of the new encoding,
  // hence the check for a positive number.
  EXPECT_LT(0, i2d_re_X509_tbs(x.get(), nullptr));  // drops the kept encoding
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(1, PEM_write_bio_X509(out.get(), x.get()));
  // The pointer leads into memory that the BIO owns, so the text is copied into the returned
  // string before `out` is released.
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, length);
}

std::string publicKeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) {
    ADD_FAILURE() << "the public key cannot be written as PEM";
    return "";
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, length);
}

ToolFields toolFields(const OpensslTool& tool, const std::string& path) {
  // The path stands in single quotes for the shell, so it must not contain one itself. A failing
  // run is reported by OpensslTool::run, and the fields are still filled from whatever was
  // printed.
  auto x509 = [&](const std::string& options) { return tool.run("x509 -engine gost -noout -in '" + path + "' " + options); };
  ToolFields peer;
  const std::string out = x509("-subject -issuer -serial -dates -dateopt iso_8601 -fingerprint -sha1 "
                               "-nameopt utf8,sep_multiline,lname");
  const std::string ext = x509("-ext keyUsage,extendedKeyUsage,certificatePolicies,subjectSignTool");
  peer.output = out + ext;
  peer.subject = name(out, "subject");
  peer.issuer = name(out, "issuer");

  // The tool writes every byte as two digits ("00" for zero) without separators.
  const std::string serial = field(out, "serial");
  // Puts a colon before every pair but the first: "01A2" becomes "01:A2".
  for (std::size_t i = 0; i < serial.size(); i += 2) peer.serialColons += (i ? ":" : "") + serial.substr(i, 2);
  if (peer.serialColons == "00") peer.serialColons = "0";
  BIGNUM* number = nullptr;
  // BN_hex2bn allocates the number because the pointer starts as null. If the serial line is
  // missing, the marker from field() is not hexadecimal, serialDecimal stays empty and BN_free
  // accepts the null.
  if (BN_hex2bn(&number, serial.c_str()) != 0) {
    char* decimal = BN_bn2dec(number);
    peer.serialDecimal = decimal;
    OPENSSL_free(decimal);
  }
  BN_free(number);

  // "2013-01-01 12:00:00Z"
  peer.notBefore = field(out, "notBefore");
  peer.notAfter = field(out, "notAfter");
  // Index 10 is the place right after the ten characters of "2013-01-01". The check for a blank
  // leaves a text of another form as it is.
  for (std::string* time : {&peer.notBefore, &peer.notAfter})
    if (time->size() > 10 && (*time)[10] == ' ') (*time)[10] = 'T';

  peer.sha1 = field(out, "sha1 Fingerprint");
  for (char& c : peer.sha1) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Not const, because operator[] adds an empty list for a heading that was not printed. A
  // certificate without the extension thus gets key usage 0 and empty lists.
  auto printed = extensions(ext);
  peer.keyUsage = keyUsageBits(printed["X509v3 Key Usage"]);
  for (const std::string& line : printed["X509v3 Extended Key Usage"])
    for (const std::string& purpose : split(line, ", ")) peer.purposes.push_back(dotted(purpose));
  // "Policy: <name>", its qualifiers indented further.
  for (const std::string& line : printed["X509v3 Certificate Policies"])
    if (line.compare(0, 8, "Policy: ") == 0) peer.policies.push_back(dotted(line.substr(8)));
  const auto& signTool = printed["Signing Tool of Subject"];
  peer.subjectSignTool = signTool.empty() ? "" : signTool[0];

  peer.text = x509("-text -nameopt dump_unknown,sep_comma_plus,utf8");
  return peer;
}

std::string dotted(const std::string& name) {
  // The system's table is asked first, by short name; otherwise OBJ_txt2obj, with 0 as its last
  // argument, accepts a short name, a long name or a dotted identifier.
  const OpensslObject* row = findOpensslObjectByShortName(name.c_str());
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(row ? row->oid : name.c_str(), 0),
                                                                   ASN1_OBJECT_free);
  if (!object) return "(unknown: " + name + ")";
  char text[256];
  // The final 1 forces the numeric form even when OpenSSL has a name for the object, so both sides
  // of a comparison end up in the same notation.
  OBJ_obj2txt(text, sizeof text, object.get(), 1);
  return text;
}

std::vector<std::string> dottedAll(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& one : names) out.push_back(dotted(one));
  return out;
}

}  // namespace vexiltest
