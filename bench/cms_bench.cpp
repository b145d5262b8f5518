// CMS encryption and decryption of 16 MiB through KeywardCore (crypto object, soft token
// module, engines) against the openssl tool with its GOST engine on the same data, in one
// run. The core encrypts with the token cipher and with the software cipher; the tool
// encrypts in software. Decryption is in software on both sides (the core's key transport
// runs on the token). Prints the core's speed over the tool's at the end (above 1: the
// core is faster); the tool's times include its start-up and its file input and output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "core_bench_support.h"

namespace {

constexpr std::size_t kBulk = 16 << 20;
using vexilbench::kDevice;

using vexilbench::fileText;
using vexilbench::run;
using vexilbench::writeFile;

struct Setup {
  vexilbench::CoreSetup base;  // the crypto object, the core, the token store
  std::string data;            // the content, kBulk bytes
  std::string softPem;         // recipient with a software key: <dir>/soft.pem, soft.key
  std::string tokenKeyId;      // recipient with a key on the token
  std::string tokenMessage;    // the core's base64 message for the token key
  std::string path(const std::string& name) const { return base.path(name); }
};
Setup g;

bool setUp() {
  if (!g.base.setUp(VEXIL_SOFTTOKEN_TOOL, VEXIL_SOFTTOKEN_MODULE)) return false;
  if (!g.base.softwareKey()) return false;
  g.softPem = fileText(g.path("soft.pem"));

  g.data = vexilbench::randomBytes(kBulk);
  writeFile(g.path("data.bin"), g.data);

  // The token recipient: a key pair made on the token, its certificate signed there.
  std::string tokenPem;
  g.tokenKeyId = g.base.tokenKey(&tokenPem);
  if (tokenPem.empty()) return false;
  g.tokenMessage = g.base.core->cmsEncrypt(kDevice, "", tokenPem, g.data, {});

  // The tool's input for its decryption: the same content for the software recipient.
  return run("openssl cms -encrypt -engine gost -gost89 -binary -in " + g.path("data.bin") +
             " -outform DER -out " + g.path("soft.der") + " " + g.path("soft.pem"));
}

void tearDown() { g.base.tearDown(); }

void CoreEncrypt(benchmark::State& st, bool tokenCipher) {
  for (auto _ : st) {
    const std::string message =
        g.base.core->cmsEncrypt(kDevice, "", g.softPem, g.data, {{"useHardwareEncryption", tokenCipher}});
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
    const std::string content = g.base.core->cmsDecrypt(kDevice, g.tokenKeyId, g.tokenMessage, {});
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
  vexilbench::RatioReporter reporter;
  if (!vexilbench::runBenchmarks(&argc, argv, setUp, tearDown, &reporter)) return 1;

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
