// CMS encryption and decryption of 16 MiB through KeywardCore (crypto object, soft token
// module, engines) against the openssl tool with its GOST engine on the same data, in one
// run. The core encrypts with the token cipher and with the software cipher; the tool
// encrypts in software. Decryption is in software on both sides (the core's key transport
// runs on the token). Prints the core's speed over the tool's at the end (above 1: the
// core is faster); the tool's times include its start-up and its file input and output.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "bench_support.h"
#include "Crypto.h"
#include "KeywardCore.h"
#include "OpensslWrapper.h"
#include "PinCache.h"
#include "PrivateKeyBase.h"
#include "TokenLibWrapper.h"

namespace {

constexpr std::size_t kBulk = 16 << 20;
const unsigned long kDevice = 0;

class NoPinCache : public PinCacheBase {
 public:
  void save(const std::string&, const std::string&) override {}
  boost::optional<std::string> load(const std::string&) override { return boost::none; }
  bool remove(const std::string&) override { return false; }
};

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Setup {
  std::string dir;
  NoPinCache pinCache;
  std::unique_ptr<Crypto> crypto;
  std::unique_ptr<KeywardCore> core;
  std::string data;          // the content, kBulk bytes
  std::string softPem;       // recipient with a software key: <dir>/soft.pem, soft.key
  std::string tokenKeyId;    // recipient with a key on the token
  std::string tokenMessage;  // the core's base64 message for the token key
  std::string path(const std::string& name) const { return dir + "/" + name; }
};
Setup g;

// A self-signed certificate for the token key, signed on the token.
std::string tokenCertificate(EVP_PKEY* key) {
  std::string pem;
  X509* x509 = X509_new();
  X509_NAME* name = X509_get_subject_name(x509);
  if (x509 && X509_set_version(x509, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x509), 1) &&
      X509_gmtime_adj(X509_getm_notBefore(x509), 0) && X509_gmtime_adj(X509_getm_notAfter(x509), 86400) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                                 0) &&
      X509_set_issuer_name(x509, name) && X509_set_pubkey(x509, key) &&
      X509_sign(x509, key, EVP_get_digestbyname("md_gost94")) > 0) {
    BIO* out = BIO_new(BIO_s_mem());
    char* text = nullptr;
    if (out && PEM_write_bio_X509(out, x509)) {
      const long length = BIO_get_mem_data(out, &text);
      if (length > 0) pem.assign(text, static_cast<std::size_t>(length));
    }
    BIO_free(out);
  }
  X509_free(x509);
  return pem;
}

bool setUp() {
  g.dir = vexilbench::makeTokenStore(VEXIL_SOFTTOKEN_TOOL);
  if (g.dir.empty()) return false;
  if (!run("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout " + g.path("soft.key") +
           " -out " + g.path("soft.pem") + " -subj /CN=soft -days 2"))
    return false;
  g.softPem = fileText(g.path("soft.pem"));

  std::mt19937_64 random(1);
  g.data.resize(kBulk);
  for (char& c : g.data) c = static_cast<char>(random());
  writeFile(g.path("data.bin"), g.data);

  const std::string module = VEXIL_SOFTTOKEN_MODULE;
  g.crypto.reset(new Crypto(TokenLibWrapper::instance(), OpensslWrapper::instance(), &g.pinCache,
                            module.substr(0, module.rfind('/'))));
  g.core.reset(new KeywardCore(g.crypto.get()));
  if (g.core->enumerateDevices().empty()) return false;
  g.core->login(kDevice, vexilbench::kTokenPin);

  // The token recipient: a key pair made on the token, its certificate signed there.
  std::string tokenPem;
  {
    boost::lock_guard<boost::mutex> lock(*g.crypto);
    Pkcs11DeviceBase* device = g.crypto->device(kDevice, true);
    g.crypto->useDevice(device);
    g.tokenKeyId = device->generateKeyPair("A", "", {});
    tokenPem = tokenCertificate(device->key(g.tokenKeyId)->getEvpPkey());
  }
  if (tokenPem.empty()) return false;
  g.tokenMessage = g.core->cmsEncrypt(kDevice, "", tokenPem, g.data, {});

  // The tool's input for its decryption: the same content for the software recipient.
  return run("openssl cms -encrypt -engine gost -gost89 -binary -in " + g.path("data.bin") +
             " -outform DER -out " + g.path("soft.der") + " " + g.path("soft.pem"));
}

void tearDown() {
  g.core.reset();
  g.crypto.reset();
  if (!g.dir.empty()) run("rm -rf '" + g.dir + "'");
}

void CoreEncrypt(benchmark::State& st, bool tokenCipher) {
  for (auto _ : st) {
    const std::string message =
        g.core->cmsEncrypt(kDevice, "", g.softPem, g.data, {{"useHardwareEncryption", tokenCipher}});
    benchmark::DoNotOptimize(message.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void ToolEncrypt(benchmark::State& st) {
  const std::string command = "openssl cms -encrypt -engine gost -gost89 -binary -in " + g.path("data.bin") +
                              " -outform DER -out " + g.path("out.der") + " " + g.path("soft.pem");
  for (auto _ : st)
    if (!run(command)) st.SkipWithError("openssl cms -encrypt failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void CoreDecrypt(benchmark::State& st) {
  for (auto _ : st) {
    const std::string content = g.core->cmsDecrypt(kDevice, g.tokenKeyId, g.tokenMessage, {});
    if (content.size() != kBulk) st.SkipWithError("cmsDecrypt gave other content");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void ToolDecrypt(benchmark::State& st) {
  const std::string command = "openssl cms -decrypt -engine gost -binary -inform DER -in " + g.path("soft.der") +
                              " -inkey " + g.path("soft.key") + " -recip " + g.path("soft.pem") + " -out " +
                              g.path("out.bin");
  for (auto _ : st)
    if (!run(command)) st.SkipWithError("openssl cms -decrypt failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

BENCHMARK_CAPTURE(CoreEncrypt, software_cipher, false)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(CoreEncrypt, token_cipher, true)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(ToolEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(CoreDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(ToolDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool ready = false;
  try {
    ready = setUp();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (!ready) {
    std::fprintf(stderr, "the soft token, the crypto object or the openssl tool with its GOST engine is not ready\n");
    tearDown();
    return 1;
  }
  vexilbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  tearDown();

  auto ratio = [&](const char* what, const std::string& core, const std::string& tool) {
    const auto c = reporter.seconds.find(core + "/min_time:2.000/real_time");
    const auto t = reporter.seconds.find(tool + "/min_time:2.000/real_time");
    if (c == reporter.seconds.end() || t == reporter.seconds.end() || c->second <= 0) return;
    std::printf("%-44s core/tool speed %.2f\n", what, t->second / c->second);
  };
  std::printf("\n");
  ratio("CMS encryption, 16 MiB, software cipher", "CoreEncrypt/software_cipher", "ToolEncrypt");
  ratio("CMS encryption, 16 MiB, token cipher", "CoreEncrypt/token_cipher", "ToolEncrypt");
  ratio("CMS decryption, 16 MiB", "CoreDecrypt", "ToolDecrypt");
  benchmark::Shutdown();
  return 0;
}
