// The core's verify (KeywardCore::verify) on a soft token (corefuzz::core). Input: one
// byte of switches (below), the CA certificate and the signer certificate (DER, each
// after its length in two bytes, big-endian; length 0: none), then the CMS message, as
// DER that the target writes in base64 lines as sign writes them, or with kRawMessage the
// message text itself. A detached message is given kContent (or its base64). verify
// answers true or false, or fails with one of the exceptions its interface names; any
// other failure, a crash or a leak is a fault.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Exception.h"
#include "OpensslException.h"
#include "core_fuzz_setup.h"

namespace {

// What the seeds sign.
const char kContent[] = "Signed for the fuzz seeds.\n";

enum Switch : uint8_t {
  kNoCertificateCheck = 0x01,  // "verifyCertificate" false
  kDetachedData = 0x02,        // kContent given as the signed data
  kBase64Data = 0x04,          // ... as base64, with "base64" true
  kRawMessage = 0x08,          // the message bytes are the base64 text
  kHardwareHash = 0x10,        // "useHardwareHash" true
  kSignerListed = 0x20,        // the signer certificate among `certificates`, else none given
};

// `bytes` in base64 lines of 64 characters (or as PEM of `type` when it is given).
std::string encoded(const std::string& bytes, const char* type = nullptr) {
  BIO* memory = BIO_new(BIO_s_mem());
  BIO* out = memory;
  if (!type) out = BIO_push(BIO_new(BIO_f_base64()), memory);
  const bool ok = type ? PEM_write_bio(out, type, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<long>(bytes.size())) > 0
                       : BIO_write(out, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()) &&
                             BIO_flush(out) == 1;
  if (!ok && !bytes.empty()) std::abort();
  char* text = nullptr;
  const long length = BIO_get_mem_data(memory, &text);
  std::string result(text ? text : "", static_cast<std::size_t>(length > 0 ? length : 0));
  BIO_free_all(out);
  return result;
}

// The next block of the input: its two-byte length, then that many bytes (fewer at the end).
std::string block(const uint8_t*& data, std::size_t& size) {
  if (size < 2) {
    data += size;
    size = 0;
    return "";
  }
  std::size_t length = (static_cast<std::size_t>(data[0]) << 8) | data[1];
  data += 2;
  size -= 2;
  if (length > size) length = size;
  std::string bytes(reinterpret_cast<const char*>(data), length);
  data += length;
  size -= length;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corefuzz::core();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  ++data;
  --size;
  const std::string ca = block(data, size), signer = block(data, size);
  const std::string message(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> certificates, caCertificates;
  if (!ca.empty()) caCertificates.push_back(encoded(ca, "CERTIFICATE"));
  if (!signer.empty() && (switches & kSignerListed)) certificates.push_back(encoded(signer, "CERTIFICATE"));
  std::string content;
  if (switches & kDetachedData) content = (switches & kBase64Data) ? encoded(kContent) : kContent;
  const std::map<std::string, bool> options = {{"verifyCertificate", !(switches & kNoCertificateCheck)},
                                               {"base64", (switches & kBase64Data) != 0},
                                               {"useHardwareHash", (switches & kHardwareHash) != 0}};
  try {
    corefuzz::core().verify(corefuzz::kDevice, (switches & kRawMessage) ? message : encoded(message), content,
                            certificates, caCertificates, {}, options);
  } catch (const BadParamsException&) {
  } catch (const OpensslException&) {
  } catch (const NoCaCertificatesFoundException&) {
  } catch (const Base64DecodeException&) {
  }
  return 0;
}
