// The core's CMS signature of 16 MiB (KeywardCore::sign: hashed and signed on a soft
// token through the engine, base64 out) in one run against
//   - `openssl cms -sign -engine gost -binary` with a software key on the same data, also
//     attached and in base64 (PEM), a process of its own each time;
//   - the token's hash alone: C_Digest of the same 16 MiB through the module's function
//     table, with the hash parameters the core's default hashing uses.
// Prints the ratios at the end; the core should add at most 10% over the token's hashing.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_bench_support.h"

namespace {

constexpr std::size_t kBulk = 16 << 20;
using vexilbench::kDevice;
const unsigned char kCryptoProHashParams[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

struct Setup {
  vexilbench::CoreSetup base;  // the crypto object, the core, the token store
  std::string handle;          // the token key's certificate
  std::string data;            // the content, kBulk bytes
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  std::string path(const std::string& name) const { return base.path(name); }
};
Setup g;

using vexilbench::run;

bool setUp() {
  if (!g.base.setUp(VEXIL_SOFTTOKEN_TOOL, VEXIL_SOFTTOKEN_MODULE)) return false;
  std::string pem;
  g.base.tokenKey(&pem);
  if (pem.empty()) return false;
  g.handle = g.base.core->importCertificate(kDevice, pem, 1);

  // The module's own table, for the bare digest: the crypto object has loaded it.
  void* module = dlopen(VEXIL_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_NOLOAD);
  auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
  if (!getList || getList(&g.p11) != CKR_OK ||
      g.p11->C_OpenSession(kDevice, CKF_SERIAL_SESSION, nullptr, nullptr, &g.session) != CKR_OK)
    return false;

  // The same data for everyone, and the tool's software key.
  g.data = vexilbench::randomBytes(kBulk);
  vexilbench::writeFile(g.path("data.bin"), g.data);
  return g.base.softwareKey();
}

void tearDown() {
  if (g.p11 && g.session) g.p11->C_CloseSession(g.session);
  g.base.tearDown();
}

void CoreSign(benchmark::State& st, bool detached) {
  for (auto _ : st) {
    const std::string message = g.base.core->sign(kDevice, g.handle, g.data, {{"detached", detached}});
    benchmark::DoNotOptimize(message.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void ToolSign(benchmark::State& st) {
  const std::string command = "openssl cms -sign -engine gost -binary -nodetach -md md_gost94 -outform PEM -in " +
                              g.path("data.bin") + " -signer " + g.path("soft.pem") + " -inkey " + g.path("soft.key") +
                              " -out " + g.path("tool.pem");
  for (auto _ : st)
    if (!run(command)) st.SkipWithError("openssl cms -sign failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void TokenDigest(benchmark::State& st) {
  unsigned char out[32];
  for (auto _ : st) {
    CK_MECHANISM m = {CKM_GOSTR3411, const_cast<unsigned char*>(kCryptoProHashParams), sizeof kCryptoProHashParams};
    CK_ULONG length = sizeof out;
    if (g.p11->C_DigestInit(g.session, &m) != CKR_OK ||
        g.p11->C_Digest(g.session, reinterpret_cast<unsigned char*>(&g.data[0]), kBulk, out, &length) != CKR_OK)
      st.SkipWithError("C_Digest failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

BENCHMARK_CAPTURE(CoreSign, attached, false)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(CoreSign, detached, true)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(ToolSign)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(TokenDigest)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vexilbench::RatioReporter reporter;
  if (!vexilbench::runBenchmarks(&argc, argv, setUp, tearDown, &reporter)) return 1;

  auto time = [&](const std::string& name) {
    const auto found = reporter.seconds.find(name + "/min_time:3.000/real_time");
    return found == reporter.seconds.end() ? 0.0 : found->second;
  };
  const double attached = time("CoreSign/attached"), detached = time("CoreSign/detached"), tool = time("ToolSign"),
               digest = time("TokenDigest");
  std::printf("\n");
  if (attached > 0 && tool > 0)
    std::printf("%-48s core/tool speed %.2f\n", "CMS signature, 16 MiB, attached, base64", tool / attached);
  auto overhead = [&](const char* what, double core) {
    if (core <= 0 || digest <= 0) return;
    const double over = core / digest - 1;
    std::printf("%-48s %+.1f%% (target <= +10%%) %s\n", what, 100 * over, over <= 0.10 ? "ok" : "ABOVE TARGET");
  };
  overhead("CMS signature, 16 MiB, attached: over C_Digest", attached);
  overhead("CMS signature, 16 MiB, detached: over C_Digest", detached);
  benchmark::Shutdown();
  return 0;
}
