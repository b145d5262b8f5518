// The soft token's GOST algorithms (vexilgost) against the installed OpenSSL GOST engine, in
// one run: GOST R 34.11-94 of 16 MiB against md_gost94, GOST 28147-89 CFB of 16 MiB against
// gost89, GOST R 34.10-2001 signatures against the engine's. Prints the token/engine speed
// ratios at the end (above 1: the token is faster).
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gost.h"

namespace {

// Times three GOST operations twice each, once in vexilgost and once in the engine, and compares
// the two times of each pair. main returns 1 when gostEngine() gives null, so the benchmark bodies
// use the engine without checking it. The hash and cipher benchmarks read one buffer from bulk(),
// and both ciphers take the same key and IV, which keeps the pairs comparable. RatioReporter files
// each successful run's time under the benchmark's full name; main looks those names up
// afterwards, so its strings have to match the registrations.
constexpr size_t kBulk = 16 << 20;

// Looked up once, at the first call, and kept for the whole process; null when the engine is not
// found or ENGINE_init refuses it.
ENGINE* gostEngine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g && !ENGINE_init(g)) g = nullptr;
    if (g) {
      // Lets libcrypto find the engine's key types by algorithm id in calls that name no engine.
      ENGINE_register_pkey_asn1_meths(g);
      ENGINE_register_pkey_meths(g);
    }
    return g;
  }();
  return e;
}

const std::vector<unsigned char>& bulk() {
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kBulk);
    vexilgost::random_bytes(d.data(), d.size());
    return d;
  }();
  return data;
}

void HashToken(benchmark::State& st) {
  unsigned char out[32];
  for (auto _ : st) {
    vexilgost::gost94(vexilgost::SboxId::kHashCryptoPro, bulk().data(), bulk().size(), out);
    benchmark::DoNotOptimize(out);
  }
  // The total over all iterations, from which the library prints a rate: 10 iterations make
  // 167,772,160 bytes.
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void HashEngine(benchmark::State& st) {
  const EVP_MD* md = ENGINE_get_digest(gostEngine(), NID_id_GostR3411_94);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  unsigned int len;
  for (auto _ : st) {
    // Init starts a new hash in the same context, so the context's allocation stays outside the
    // timed loop.
    EVP_DigestInit_ex(ctx, md, gostEngine());
    EVP_DigestUpdate(ctx, bulk().data(), bulk().size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

void CfbToken(benchmark::State& st) {
  std::vector<unsigned char> out(kBulk);
  for (auto _ : st) {
    // Built inside the loop so that each pass starts again from kIv, as EVP_EncryptInit_ex makes
    // it do in CfbEngine.
    vexilgost::Gost89Cfb cfb(vexilgost::SboxId::kCipherCryptoProA, kKey, kIv, true, true);
    cfb.update(bulk().data(), out.data(), kBulk);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void CfbEngine(benchmark::State& st) {
  const EVP_CIPHER* c = ENGINE_get_cipher(gostEngine(), NID_id_Gost28147_89);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(kBulk);
  for (auto _ : st) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, c, gostEngine(), kKey, kIv);
    // No final call is needed, as CFB holds back no partial block. The length parameter is an int,
    // which 16 MiB fits.
    EVP_EncryptUpdate(ctx, out.data(), &n, bulk().data(), int(kBulk));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void SignToken(benchmark::State& st) {
  unsigned char priv[32], pub[64], hash[32] = {7}, sig[64];
  vexilgost::generate_key_pair(vexilgost::CurveId::kCryptoProA, priv, pub);
  for (auto _ : st) {
    vexilgost::sign_hash(vexilgost::CurveId::kCryptoProA, priv, hash, sig);
    benchmark::DoNotOptimize(sig);
  }
  st.SetItemsProcessed(st.iterations());
}

void SignEngine(benchmark::State& st) {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, gostEngine());
  // Null on entry makes EVP_PKEY_keygen allocate the key; it outlives kctx and is freed after the
  // loop.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_CTX_ctrl_str(kctx, "paramset", "A");
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  unsigned char hash[32] = {7}, sig[64];
  for (auto _ : st) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, gostEngine());
    // Read as the room in sig and overwritten with the signature's length, so it is set anew for
    // each signature.
    size_t len = sizeof sig;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, sig, &len, hash, sizeof hash);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
  st.SetItemsProcessed(st.iterations());
}

// MinTime(2.0) adds "/min_time:2.000" to the name, which main's lookups spell out. Both sides of a
// pair need the same Unit, since the stored times are in that unit and are divided directly.
BENCHMARK(HashToken)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(HashEngine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CfbToken)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CfbEngine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SignToken)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(SignEngine)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Console output plus the real time per iteration of each benchmark, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Aggregates and failed runs are left out; a name reported again keeps its last time.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> seconds;  // in each benchmark's own time unit
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (gostEngine() == nullptr) {
    std::fprintf(stderr, "the OpenSSL GOST engine is not installed\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* token, const char* engine, double target) {
    auto t = reporter.seconds.find(token), e = reporter.seconds.find(engine);
    // A benchmark that was filtered out or failed has no entry, and its line is then left out.
    if (t == reporter.seconds.end() || e == reporter.seconds.end() || t->second <= 0) return;
    double r = e->second / t->second;
    // With 60 ms for the engine and 40 ms for the token this prints 1.50. The unrounded ratio is
    // compared, so 0.996 prints as 1.00 and still counts as below a target of 1.0.
    std::printf("%-34s token/engine speed %.2f (target >= %.1f) %s\n", what, r, target,
                r >= target ? "ok" : "BELOW TARGET");
  };
  std::printf("\n");
  ratio("GOST R 34.11-94, 16 MiB", "HashToken/min_time:2.000", "HashEngine/min_time:2.000", 1.0);
  ratio("GOST 28147-89 CFB, 16 MiB", "CfbToken/min_time:2.000", "CfbEngine/min_time:2.000", 1.0);
  ratio("GOST R 34.10-2001 signatures", "SignToken/min_time:2.000", "SignEngine/min_time:2.000", 0.8);
  benchmark::Shutdown();
  return 0;
}
