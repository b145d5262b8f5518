// The soft token's GOST algorithms against the installed OpenSSL GOST engine, in one run:
// GOST R 34.11-94 of 16 MiB against md_gost94, GOST 28147-89 CFB of 16 MiB against gost89,
// GOST R 34.10-2001 signatures against the engine's. The token side is measured twice: the
// library vexilgost alone, and through the module's PKCS#11 function table (a token made
// with vexil-softtoken in a temporary store). Prints the token/engine speed ratios at the
// end (above 1: the token is faster).
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gost.h"

namespace {

// Times hashing, encryption and signing in three ways: by direct vexilgost calls, by the OpenSSL
// engine and by the PKCS#11 calls of the loaded module. main first makes sure of the engine, then
// setUpModule() fills g_module with the function table, a logged-in session and the key handles
// that the module benchmarks use without further checks. The reporter collects the times while the
// benchmarks run; the token store is removed before the ratios are printed, as these need only the
// collected times. The engine's time serves as the base for both the library and the module.
constexpr size_t kBulk = 16 << 20;

// The static makes the lookup happen once, and a failure is remembered as null too; main tests for
// that before a benchmark can use the result.
ENGINE* gostEngine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g && !ENGINE_init(g)) g = nullptr;
    if (g) {
      ENGINE_register_pkey_asn1_meths(g);
      ENGINE_register_pkey_meths(g);
    }
    return g;
  }();
  return e;
}

// One buffer for the library, the engine and the module, filled at the first call, so all of them
// work on the same bytes.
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
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void HashEngine(benchmark::State& st) {
  const EVP_MD* md = ENGINE_get_digest(gostEngine(), NID_id_GostR3411_94);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  unsigned int len;
  for (auto _ : st) {
    // Needed in every pass: EVP_DigestFinal_ex ends the hash, and the context takes no more data
    // until it is initialised again.
    EVP_DigestInit_ex(ctx, md, gostEngine());
    EVP_DigestUpdate(ctx, bulk().data(), bulk().size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

// Shared by the three CFB benchmarks; setUpModule() also loads kKey into the module as a session
// object. The sizes are those of GOST 28147-89: a 256-bit key and a 64-bit IV.
const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

void CfbToken(benchmark::State& st) {
  std::vector<unsigned char> out(kBulk);
  for (auto _ : st) {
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
    // Sets key and IV again, so each pass encrypts from the same starting state instead of
    // continuing the previous stream.
    EVP_EncryptInit_ex(ctx, c, gostEngine(), kKey, kIv);
    EVP_EncryptUpdate(ctx, out.data(), &n, bulk().data(), int(kBulk));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void SignToken(benchmark::State& st) {
  // Only the first byte of the hash is 7, the rest are zero; SignEngine and SignModule sign the
  // same value.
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
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_CTX_ctrl_str(kctx, "paramset", "A");
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  unsigned char hash[32] = {7}, sig[64];
  for (auto _ : st) {
    // A new context for each signature, so its creation and release count in the engine's time;
    // the key is made once, before the loop.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, gostEngine());
    size_t len = sizeof sig;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, sig, &len, hash, sizeof hash);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
  st.SetItemsProcessed(st.iterations());
}

// ---- Through the module ----------------------------------------------------------------

struct ModuleSetup {
  // Null until the module has handed over its table, which tells tearDownModule() whether there is
  // anything to finalize.
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  // Handles of session objects, valid only while the session is open.
  CK_OBJECT_HANDLE secret = 0, priv = 0;
  std::string dir;
  bool ok = false;
};
ModuleSetup g_module;

// Stops at the first failing step and returns false with g_module partly filled; main then calls
// tearDownModule(), which copes with that state.
bool setUpModule() {
  // Comes before the module is loaded and initialised, because it sets VEXIL_SOFTTOKEN_DIR to the
  // new store.
  g_module.dir = vexilbench::makeTokenStore(VEXIL_SOFTTOKEN_TOOL);
  if (g_module.dir.empty()) return false;
  void* lib = dlopen(VEXIL_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (!getList || getList(&g_module.p11) != CKR_OK) return false;
  CK_FUNCTION_LIST* p = g_module.p11;
  CK_C_INITIALIZE_ARGS args = {};
  // The zeroed arguments supply no mutex callbacks; this flag lets the module use the system's own
  // locks.
  args.flags = CKF_OS_LOCKING_OK;
  CK_SLOT_ID slot = 0;
  // On entry the room in slot, one entry, and on return the number of slots with a token. More
  // than one slot would make C_GetSlotList fail, and none is caught by n < 1.
  CK_ULONG n = 1;
  // Has to equal kTokenPin, with which the store was made. An array of its own because C_Login
  // takes a non-const pointer; the length passed, 8, leaves out the closing zero.
  unsigned char pin[] = "12345678";
  if (p->C_Initialize(&args) != CKR_OK || p->C_GetSlotList(CK_TRUE, &slot, &n) != CKR_OK || n < 1 ||
      p->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_module.session) != CKR_OK ||
      p->C_Login(g_module.session, CKU_USER, pin, 8) != CKR_OK)
    return false;
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE kt = CKK_GOST28147;
  // CKA_TOKEN false makes the keys session objects: they are not stored on the token and go away
  // with the session.
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE secret[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt},
                           {CKA_TOKEN, &no, sizeof no}, {CKA_VALUE, const_cast<unsigned char*>(kKey), 32}};
  if (p->C_CreateObject(g_module.session, secret, 4, &g_module.secret) != CKR_OK) return false;
  unsigned char params[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
  CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_GOSTR3410_PARAMS, params, sizeof params}};
  CK_ATTRIBUTE kt2[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_GOSTR3410_PARAMS, params, sizeof params}};
  // The mechanism has no parameter: the key parameters come from the two templates, which carry
  // the same bytes. The public key's handle is not kept, as only signing is measured.
  CK_MECHANISM gen = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub;
  if (p->C_GenerateKeyPair(g_module.session, &gen, pt, 2, kt2, 2, &pub, &g_module.priv) != CKR_OK)
    return false;
  g_module.ok = true;
  return true;
}

void tearDownModule() {
  // C_Finalize also ends the session and its objects, so they are not closed one by one. It runs
  // before the folder is deleted, while the module's store still exists.
  if (g_module.p11) g_module.p11->C_Finalize(nullptr);
  if (!g_module.dir.empty()) {
    std::string cmd = "rm -rf '" + g_module.dir + "'";
    if (system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", g_module.dir.c_str());
  }
}

void HashModule(benchmark::State& st) {
  CK_FUNCTION_LIST* p = g_module.p11;
  unsigned char out[32];
  for (auto _ : st) {
    // C_Digest finishes the operation that C_DigestInit began, so every pass needs both calls, and
    // len must again state the room in out.
    CK_MECHANISM m = {CKM_GOSTR3411, nullptr, 0};
    CK_ULONG len = sizeof out;
    if (p->C_DigestInit(g_module.session, &m) != CKR_OK ||
        p->C_Digest(g_module.session, const_cast<unsigned char*>(bulk().data()), kBulk, out, &len) != CKR_OK)
      st.SkipWithError("C_Digest failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void CfbModule(benchmark::State& st) {
  CK_FUNCTION_LIST* p = g_module.p11;
  std::vector<unsigned char> out(kBulk);
  for (auto _ : st) {
    CK_MECHANISM m = {CKM_GOST28147, const_cast<unsigned char*>(kIv), 8};
    // CFB output is as long as its input, so a buffer of kBulk bytes is enough.
    CK_ULONG len = kBulk;
    if (p->C_EncryptInit(g_module.session, &m, g_module.secret) != CKR_OK ||
        p->C_Encrypt(g_module.session, const_cast<unsigned char*>(bulk().data()), kBulk, out.data(), &len) != CKR_OK)
      st.SkipWithError("C_Encrypt failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kBulk);
}

void SignModule(benchmark::State& st) {
  CK_FUNCTION_LIST* p = g_module.p11;
  unsigned char hash[32] = {7}, sig[64];
  for (auto _ : st) {
    // This mechanism signs a ready 32-byte hash and does no hashing itself, which matches what
    // SignToken and SignEngine measure.
    CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
    CK_ULONG len = sizeof sig;
    if (p->C_SignInit(g_module.session, &m, g_module.priv) != CKR_OK ||
        p->C_Sign(g_module.session, hash, 32, sig, &len) != CKR_OK)
      st.SkipWithError("C_Sign failed");
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(HashToken)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(HashEngine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CfbToken)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CfbEngine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SignToken)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(SignEngine)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
// Same units as the engine benchmarks they are divided by: milliseconds for bulk data,
// microseconds for signatures.
BENCHMARK(HashModule)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CfbModule)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SignModule)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (gostEngine() == nullptr) {
    std::fprintf(stderr, "the OpenSSL GOST engine is not installed\n");
    return 1;
  }
  if (!setUpModule()) {
    std::fprintf(stderr, "the soft token module could not be set up\n");
    // Removes the store that a partly successful set-up may have left.
    tearDownModule();
    return 1;
  }
  vexilbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  tearDownModule();
  auto ratio = [&](const char* what, const char* token, const char* engine, double target) {
    auto t = reporter.seconds.find(token), e = reporter.seconds.find(engine);
    // Both times must be there: with a command-line filter that runs only HashModule, its line is
    // not printed, as HashEngine has no time.
    if (t == reporter.seconds.end() || e == reporter.seconds.end() || t->second <= 0) return;
    // Speeds are the inverse of times, hence engine over token: 100 us against 120 us gives 0.83,
    // which meets the signature target of 0.8. A missed target changes only the printed word, not
    // the exit code.
    double r = e->second / t->second;
    std::printf("%-30s token/engine speed %.2f (target >= %.1f) %s\n", what, r, target,
                r >= target ? "ok" : "BELOW TARGET");
  };
  std::printf("\n");
  ratio("GOST R 34.11-94, 16 MiB", "HashToken/min_time:2.000", "HashEngine/min_time:2.000", 1.0);
  ratio("GOST 28147-89 CFB, 16 MiB", "CfbToken/min_time:2.000", "CfbEngine/min_time:2.000", 1.0);
  ratio("GOST R 34.10-2001 signatures", "SignToken/min_time:2.000", "SignEngine/min_time:2.000", 0.8);
  // Divided by the same engine times as the library's lines above, so the gap between the two
  // lines of an operation shows what going through the module costs.
  ratio("module C_Digest, 16 MiB", "HashModule/min_time:2.000", "HashEngine/min_time:2.000", 1.0);
  ratio("module C_Encrypt, 16 MiB", "CfbModule/min_time:2.000", "CfbEngine/min_time:2.000", 1.0);
  ratio("module C_Sign", "SignModule/min_time:2.000", "SignEngine/min_time:2.000", 0.8);
  benchmark::Shutdown();
  return 0;
}
