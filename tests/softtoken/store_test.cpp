// The token store behind the module: persistence across a reload, damaged files,
// file privacy, two processes writing at once, and the command-line tool.
#include "softtoken_fixture.h"

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace vexiltest {
namespace {

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

class StoreTest : public SoftTokenTest {
 protected:
  CK_ULONG countObjects(CK_SESSION_HANDLE s) {
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, nullptr, 0));
    CK_OBJECT_HANDLE h[256];
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, p11_->C_FindObjects(s, h, 256, &n));
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s));
    return n;
  }
};

TEST_F(StoreTest, SurvivesAReloadOfTheModule) {
  CK_SESSION_HANDLE s = openSession();
  createData(s, "kept");
  std::string oldPin = "12345678", newPin = "24242424";
  ASSERT_EQ(CKR_OK, p11_->C_SetPIN(s, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size()));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999"));
  ASSERT_EQ(CKR_OK, module_->finalize());
  module_.reset();

  module_.reset(new SoftTokenModule);
  p11_ = module_->p11();
  ASSERT_EQ(CKR_OK, module_->initialize());
  EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_COUNT_LOW);  // the failed try was kept
  s = openSession();
  EXPECT_EQ(1u, countObjects(s));
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, oldPin));
  EXPECT_EQ(CKR_OK, login(s, newPin));
}

TEST_F(StoreTest, FileIsPrivateAndHoldsNoPin) {
  CK_SESSION_HANDLE s = openSession();
  createData(s, "x");
  struct stat st;
  ASSERT_EQ(0, stat(store_->tokenFile(0).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::string file = fileText(store_->tokenFile(0));
  EXPECT_EQ(std::string::npos, file.find("12345678"));
  EXPECT_EQ(std::string::npos, file.find("3132333435363738"));  // nor in hex
  EXPECT_EQ(std::string::npos, file.find("87654321"));
  // Same PIN on two tokens, two different salted hashes.
  store_->addToken();
  std::string other = fileText(store_->tokenFile(1));
  auto pinLine = [](const std::string& f) {
    size_t a = f.find("user-pin ");
    return f.substr(a, f.find('\n', a) - a);
  };
  EXPECT_NE(pinLine(file), pinLine(other));
}

TEST_F(StoreTest, DamagedFilesAreReportedAndNeverOverwritten) {
  std::string good = fileText(store_->tokenFile(0));
  std::string flipped = good;
  flipped[good.find("label ") + 7] ^= 1;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"garbage", "hello\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"one bit flipped", flipped},
      {"no checksum", good.substr(0, good.rfind("sha256"))},
      {"binary", std::string("\0\xff\x01\n", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenOptions o;
    o.slot = 5;
    store_->addToken(o);
    CK_ULONG n;
    ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
    CK_SESSION_HANDLE s = openSession(5);
    spit(store_->tokenFile(5), c.data);

    CK_SLOT_INFO si;
    ASSERT_EQ(CKR_OK, p11_->C_GetSlotInfo(5, &si));
    EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_GetTokenInfo(5, &ti));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, login(s));
    CK_SESSION_HANDLE s2;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
              p11_->C_OpenSession(5, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2));
    unsigned char label[32];
    memset(label, ' ', 32);
    std::string so = "87654321";
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_InitToken(5, utf8(so), so.size(), label));
    std::string pin = "11111111";
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, ctl_->set_pin(5, CKU_USER, utf8(pin), pin.size()));
    EXPECT_EQ(c.data, fileText(store_->tokenFile(5)));
    // The other token is untouched.
    ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
    unlink(store_->tokenFile(5).c_str());
  }
}

TEST_F(StoreTest, ParserSurvivesMutatedFiles) {
  CK_SESSION_HANDLE s = openSession();
  createData(s, "some label");
  std::string good = fileText(store_->tokenFile(0));
  vexil::softtoken::Bytes bytes(good.begin(), good.end());
  vexil::softtoken::TokenData t;
  ASSERT_TRUE(vexil::softtoken::parseToken(bytes, &t));
  EXPECT_EQ(1u, t.objects.size());
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    vexil::softtoken::Bytes m = bytes;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = static_cast<unsigned char>(rng()); break;
        case 1: m.erase(m.begin() + static_cast<long>(at)); break;
        case 2: m.resize(at + 1); break;
      }
      if (m.empty()) m.push_back('\n');
    }
    if (m == bytes) continue;
    EXPECT_FALSE(vexil::softtoken::parseToken(m, &t)) << i;
  }
}

TEST_F(StoreTest, TwoProcessesWritingAtOnce) {
  CK_SESSION_HANDLE s = openSession();
  createData(s, "parent");
  const int kChildren = 4, kEach = 8;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process of its own: start the module afresh, then write.
      int bad = 0;
      p11_->C_Finalize(nullptr);
      CK_C_INITIALIZE_ARGS args = {};
      args.flags = CKF_OS_LOCKING_OK;
      CK_SESSION_HANDLE cs;
      if (p11_->C_Initialize(&args) != CKR_OK ||
          p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs) != CKR_OK)
        _exit(2);
      for (int i = 0; i < kEach; ++i) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
        CK_OBJECT_HANDLE h;
        if (p11_->C_CreateObject(cs, t, 2, &h) != CKR_OK) ++bad;
      }
      _exit(bad ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The parent's module picks the other processes' objects up without a reload.
  EXPECT_EQ(1u + kChildren * kEach, countObjects(s));
  // And its own next write keeps them.
  createData(s, "after");
  ASSERT_EQ(CKR_OK, module_->finalize());
  ASSERT_EQ(CKR_OK, module_->initialize());
  EXPECT_EQ(2u + kChildren * kEach, countObjects(openSession()));
}

TEST_F(StoreTest, ChangesOfAnotherProcessAreSeen) {
  CK_SESSION_HANDLE s = openSession();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    p11_->C_Finalize(nullptr);
    CK_SESSION_HANDLE cs;
    std::string oldPin = "12345678", newPin = "56565656";
    bool ok = p11_->C_Initialize(nullptr) == CKR_OK &&
              p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs) == CKR_OK &&
              p11_->C_SetPIN(cs, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size()) == CKR_OK;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "12345678"));
  EXPECT_EQ(CKR_OK, login(s, "56565656"));

  // Pulled out with the tool's marker file: the session is gone.
  store_->setRemoved(0, true);
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(s, &info));
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11_->C_GetTokenInfo(0, &ti));
  store_->setRemoved(0, false);
  EXPECT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
}

// The module runs under an OpenSSL whose default engine calls back into the token,
// so it must not draw OpenSSL's random numbers, and must leave the error queue alone.
int gRandCalls = 0;
int countingBytes(unsigned char* buf, int num) {
  ++gRandCalls;
  memset(buf, 0x5a, static_cast<size_t>(num));
  return 1;
}
int countingStatus() { return 1; }

TEST_F(StoreTest, NoOpenSslRandomAndTheErrorQueueIsKept) {
  RAND_METHOD counting = {};
  counting.bytes = countingBytes;
  counting.pseudorand = countingBytes;
  counting.status = countingStatus;
  const RAND_METHOD* old = RAND_get_rand_method();
  ASSERT_EQ(1, RAND_set_rand_method(&counting));
  unsigned char probe[4];
  RAND_bytes(probe, sizeof probe);
  ASSERT_EQ(1, gRandCalls);  // the counting method is in place

  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, 42, "marker");
  CK_SESSION_HANDLE s = openSession();
  std::string pin = "12345678", next = "87878787";
  ASSERT_EQ(CKR_OK, p11_->C_SetPIN(s, utf8(pin), pin.size(), utf8(next), next.size()));  // new salt
  ASSERT_EQ(CKR_OK, login(s, next));
  createData(s, "x");
  unsigned char r[32];
  ASSERT_EQ(CKR_OK, p11_->C_GenerateRandom(s, r, sizeof r));
  EXPECT_NE(0x5a5a5a5au, *reinterpret_cast<uint32_t*>(r));
  // A damaged file is read and refused too.
  spit(store_->tokenFile(0), "junk");
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_GetTokenInfo(0, &ti));

  RAND_set_rand_method(old);
  EXPECT_EQ(1, gRandCalls);
  unsigned long e = ERR_get_error();
  EXPECT_EQ(ERR_LIB_USER, ERR_GET_LIB(e));
  EXPECT_EQ(42, ERR_GET_REASON(e));
  EXPECT_EQ(0u, ERR_get_error());
}

// The command-line tool against a store of its own.
class ToolTest : public ::testing::Test {
 protected:
  // Runs the tool; `env` holds NAME=value words for its environment, which has no PIN
  // variables otherwise.
  std::string run(const std::string& args, int* status, const std::string& env = "") {
    std::string out;
    *status = runCommand("env -u VEXIL_SOFTTOKEN_PIN -u VEXIL_SOFTTOKEN_SO_PIN " + env + " " +
                             std::string(VEXIL_BUILD_DIR) + "/softtoken/vexil-softtoken " + args +
                             " 2>&1",
                         &out);
    return out;
  }
  SoftTokenStore store_;
};

TEST_F(ToolTest, InitListRemoveInsert) {
  int st;
  std::string out = run("init --label 'My token' --serial 0001 --model 'Vexil Lumo' --pin 12345678 "
                        "--so-pin 87654321 --pin-iterations 1000",
                        &st);
  ASSERT_EQ(0, st) << out;
  out = run("init --label Second --serial 0002 --manufacturer 'Other Co.' --pin 1111", &st);
  ASSERT_EQ(0, st) << out;
  out = run("list", &st);
  ASSERT_EQ(0, st);
  EXPECT_NE(std::string::npos, out.find("slot 0: present, label \"My token\", model \"Vexil Lumo\""))
      << out;
  EXPECT_NE(std::string::npos, out.find("slot 1: present, label \"Second\", model \"Vexil SIGNA\", "
                                        "serial \"0002\", manufacturer \"Other Co.\", user PIN set, "
                                        "SO PIN not set"))
      << out;

  SoftTokenModule m;
  ASSERT_EQ(CKR_OK, m.initialize());
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, m.p11()->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(0, memcmp(ti.model, "Vexil Lumo      ", 16));
  EXPECT_EQ(0, memcmp(ti.manufacturerID, "Norda Co.", 9));
  ASSERT_EQ(0, (run("remove --slot 0", &st), st));
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, m.p11()->C_GetTokenInfo(0, &ti));
  EXPECT_NE(std::string::npos, run("list", &st).find("slot 0: removed"));
  ASSERT_EQ(0, (run("insert --slot 0", &st), st));
  EXPECT_EQ(CKR_OK, m.p11()->C_GetTokenInfo(0, &ti));

  struct Case {
    const char* name;
    const char* args;
    int status;
  } cases[] = {
      {"slot taken", "init --label X --serial 1 --slot 0", 1},
      {"label too long", "init --label 123456789012345678901234567890123 --serial 1", 1},
      {"model too long", "init --label X --serial 1 --model 12345678901234567", 1},
      {"short PIN", "init --label X --serial 1 --pin 12", 1},
      {"no serial", "init --label X", 2},
      {"unknown option", "init --label X --serial 1 --colour red", 2},
      {"no such slot", "remove --slot 9", 1},
      {"bad slot", "insert --slot -1", 2},
      {"unknown command", "format", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.args, &st);
    EXPECT_EQ(c.status, st);
  }
  ASSERT_EQ(CKR_OK, m.p11()->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(0, memcmp(ti.label, "My token ", 9));
}

// PINs kept out of the process list: taken from the environment when the options are absent.
TEST_F(ToolTest, PinsFromTheEnvironment) {
  const std::string env = "VEXIL_SOFTTOKEN_PIN=13571357 VEXIL_SOFTTOKEN_SO_PIN=24682468";
  int st;
  std::string out = run("init --label Env --serial 1 --pin-iterations 1000", &st, env);
  ASSERT_EQ(0, st) << out;
  out = run("init --label Option --serial 2 --pin 11223344 --pin-iterations 1000", &st, env);
  ASSERT_EQ(0, st) << out;
  EXPECT_EQ(1, (run("init --label Short --serial 3", &st, "VEXIL_SOFTTOKEN_PIN=12"), st));
  EXPECT_NE(std::string::npos, run("list", &st).find("slot 1: present, label \"Option\""));

  SoftTokenModule m;
  ASSERT_EQ(CKR_OK, m.initialize());
  struct Case {
    const char* name;
    CK_SLOT_ID slot;
    CK_USER_TYPE user;
    std::string pin;
    CK_RV want;
  } cases[] = {
      {"user PIN from the environment", 0, CKU_USER, "13571357", CKR_OK},
      {"SO PIN from the environment", 0, CKU_SO, "24682468", CKR_OK},
      {"the option wins", 1, CKU_USER, "11223344", CKR_OK},
      {"not the variable then", 1, CKU_USER, "13571357", CKR_PIN_INCORRECT},
      {"SO PIN still from the environment", 1, CKU_SO, "24682468", CKR_OK},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CK_SESSION_HANDLE s;
    ASSERT_EQ(CKR_OK, m.p11()->C_OpenSession(c.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &s));
    EXPECT_EQ(c.want, m.p11()->C_Login(s, c.user, utf8(c.pin), c.pin.size()));
    EXPECT_EQ(CKR_OK, m.p11()->C_CloseSession(s));
  }
}

}  // namespace
}  // namespace vexiltest
