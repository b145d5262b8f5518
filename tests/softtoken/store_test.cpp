// The token store behind the module: persistence across a reload, damaged files,
// file privacy, refused files and folders, PIN tries while the store cannot be written,
// leftovers of killed writers, many objects, two processes writing at once, and the
// command-line tool.
#include "softtoken_fixture.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace vexiltest {
namespace {

// Rewrites an existing file in place, so it keeps its owner and mode and a case about damaged
// content does not also become one about permissions. Length comes from the string, so NUL bytes
// in the data are written too.
void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

class StoreTest : public SoftTokenTest {
 protected:
  std::string lockPath0() const { return vexil::softtoken::lockPath(store_->dir(), 0); }
  // The empty template matches every object the session may see, so private ones count only after
  // a login. One C_FindObjects call fetches at most 256 handles; a test that stores more than that
  // needs a larger array, or the count stops at 256.
  CK_ULONG countObjects(CK_SESSION_HANDLE s) {
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, nullptr, 0));
    CK_OBJECT_HANDLE h[256];
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, p11_->C_FindObjects(s, h, 256, &n));
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s));
    return n;
  }
};

// Three changes are made through one module object and looked for through a second: a stored
// object, a new PIN and one failed try. Nothing but the token store links the two, so whatever the
// second one sees was on disk.
TEST_F(StoreTest, SurvivesAReloadOfTheModule) {
  CK_SESSION_HANDLE s = openSession();
  createData(s, "kept");
  std::string oldPin = "12345678", newPin = "24242424";
  ASSERT_EQ(CKR_OK, p11_->C_SetPIN(s, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size()));
  // This value is neither the old nor the new PIN. It leaves one failed try as the last thing done
  // before the module goes away.
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999"));
  ASSERT_EQ(CKR_OK, module_->finalize());
  module_.reset();

  module_.reset(new SoftTokenModule);
  // The function list came from the module object just destroyed, so the pointer has to be fetched
  // again before any call through it.
  p11_ = module_->p11();
  ASSERT_EQ(CKR_OK, module_->initialize());
  EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_COUNT_LOW);  // the failed try was kept
  s = openSession();
  EXPECT_EQ(1u, countObjects(s));
  // With the try made before the reload this is the second failure in a row. The right PIN must
  // still be accepted after it, so the token's limit has to be above two.
  EXPECT_EQ(CKR_PIN_INCORRECT, login(s, oldPin));
  EXPECT_EQ(CKR_OK, login(s, newPin));
}

TEST_F(StoreTest, FileIsPrivateAndHoldsNoPin) {
  CK_SESSION_HANDLE s = openSession();
  createData(s, "x");
  struct stat st;
  ASSERT_EQ(0, stat(store_->tokenFile(0).c_str(), &st));
  // The mask drops the file type bits and leaves the permissions, which must be exactly read and
  // write for the owner.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::string file = fileText(store_->tokenFile(0));
  EXPECT_EQ(std::string::npos, file.find("12345678"));
  EXPECT_EQ(std::string::npos, file.find("3132333435363738"));  // nor in hex
  EXPECT_EQ(std::string::npos, file.find("87654321"));
  // Same PIN on two tokens, two different salted hashes.
  store_->addToken();
  std::string other = fileText(store_->tokenFile(1));
  // Cuts out the line from its keyword up to, but not including, the newline. The line must exist:
  // if find returned npos, substr would throw.
  auto pinLine = [](const std::string& f) {
    size_t a = f.find("user-pin ");
    return f.substr(a, f.find('\n', a) - a);
  };
  EXPECT_NE(pinLine(file), pinLine(other));
}

// Each case puts a good token in slot 5, opens a session on it, damages the file behind the
// module's back and then tries reading, login and the calls that would rewrite the file. Both
// outcomes matter: the error code, and the damaged bytes still being there afterwards, so that
// somebody can still rescue them.
TEST_F(StoreTest, DamagedFilesAreReportedAndNeverOverwritten) {
  std::string good = fileText(store_->tokenFile(0));
  std::string flipped = good;
  // The keyword and its blank take six characters, so +7 lands on the second character of the
  // value. Changing its lowest bit keeps the length of the file and the place of everything else.
  flipped[good.find("label ") + 7] ^= 1;
  // The data is a std::string because the binary case holds a NUL at its start; it is built with
  // an explicit length of 4, where a plain C string would come out empty.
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
    // Under PKCS #11 the set of slots is brought up to date when C_GetSlotList is called with a
    // null list. The call is made for that effect, and the number it returns is not used.
    ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
    // Opened while the file is still good, so that the login below can show what becomes of a live
    // session when its token turns bad.
    CK_SESSION_HANDLE s = openSession(5);
    spit(store_->tokenFile(5), c.data);

    CK_SLOT_INFO si;
    ASSERT_EQ(CKR_OK, p11_->C_GetSlotInfo(5, &si));
    // A damaged token counts as present but not recognized, which is a different answer from an
    // empty slot.
    EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_GetTokenInfo(5, &ti));
    // The session itself is gone, so the answer is about the handle and not about the PIN.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, login(s));
    CK_SESSION_HANDLE s2;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
              p11_->C_OpenSession(5, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2));
    unsigned char label[32];
    // Token labels in PKCS #11 are 32 bytes padded with blanks and have no terminating NUL.
    memset(label, ' ', 32);
    std::string so = "87654321";
    // Initializing would normally replace the content of a token, which makes it the likeliest
    // call to wipe a damaged file. It has to refuse even so.
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_InitToken(5, utf8(so), so.size(), label));
    std::string pin = "11111111";
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, ctl_->set_pin(5, CKU_USER, utf8(pin), pin.size()));
    // Compared after the calls that could have written, byte for byte. The empty case must still
    // be empty here.
    EXPECT_EQ(c.data, fileText(store_->tokenFile(5)));
    // The other token is untouched.
    ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
    // Frees slot 5, as the next case adds a fresh token there.
    unlink(store_->tokenFile(5).c_str());
  }
}

// Feeds the parser 3000 slightly broken copies of a real token file and expects each to be refused
// without a crash. The generator has a fixed seed, so the iteration number printed on a failure
// leads back to the same bytes.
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
        // Cuts the tail off and keeps at least one byte. If the last index was drawn, nothing is
        // cut at all.
        case 2: m.resize(at + 1); break;
      }
      // Erasing from a one-byte buffer empties it, and the next edit would then compute rng() % 0.
      // One byte is put back to keep the size above zero.
      if (m.empty()) m.push_back('\n');
    }
    // Edits can have no effect, for example when a byte is overwritten with its own value. Such a
    // copy is still the good file and would rightly parse, so it is passed over.
    if (m == bytes) continue;
    EXPECT_FALSE(vexil::softtoken::parseToken(m, &t)) << i;
  }
}

// Four child processes add eight objects each to a token that already holds one. If two writers
// read the same state and one wrote over the other's result, the total would fall short of 1 + 4 *
// 8 = 33.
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
      // The child inherits the parent's initialized module through fork, with sessions and state
      // that are not its own. PKCS #11 wants a child to initialize for itself, so the inherited
      // state is dropped first; the result does not matter here.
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
        // Neither a label nor CKA_PRIVATE is given and the session is not logged in, so these have
        // to be public objects. The parent can then count them without a login as well.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
        CK_OBJECT_HANDLE h;
        if (p11_->C_CreateObject(cs, t, 2, &h) != CKR_OK) ++bad;
      }
      // The exit status is the child's only report: 2 if the module did not start, 1 if a creation
      // failed, 0 otherwise. _exit skips the destructors and exit handlers copied from the parent,
      // which must not run a second time in the child.
      _exit(bad ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    // The children are all reaped before anything is counted, so the total cannot depend on how
    // fast they were.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The parent's module picks the other processes' objects up without a reload.
  EXPECT_EQ(1u + kChildren * kEach, countObjects(s));
  // And its own next write keeps them.
  createData(s, "after");
  ASSERT_EQ(CKR_OK, module_->finalize());
  ASSERT_EQ(CKR_OK, module_->initialize());
  // 2 + 32 = 34 objects, now read by a restarted module. It shows that the parent's last write
  // merged with the children's objects in the file and not just in memory.
  EXPECT_EQ(2u + kChildren * kEach, countObjects(openSession()));
}

// The parent keeps its session open while a child changes the user PIN, then has to judge both
// PINs by the new file. The second half does the same with a token that is pulled out and put
// back.
TEST_F(StoreTest, ChangesOfAnotherProcessAreSeen) {
  CK_SESSION_HANDLE s = openSession();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    p11_->C_Finalize(nullptr);
    CK_SESSION_HANDLE cs;
    std::string oldPin = "12345678", newPin = "56565656";
    // The chain stops at the first call that fails, and the parent learns only whether all of them
    // worked.
    bool ok = p11_->C_Initialize(nullptr) == CKR_OK &&
              p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs) == CKR_OK &&
              p11_->C_SetPIN(cs, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size()) == CKR_OK;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A module that still judged by what it had read before the fork would accept this PIN and
  // refuse the next one.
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

// While the token file cannot be written, no PIN is tried: the right PIN and a wrong one
// get the same answer, nothing is logged in and no try goes uncounted.
TEST_F(StoreTest, NoPinTryThatCannotBeCounted) {
  // A way to make the store unwritable and its undoing. on and off must be called in pairs, since
  // the limit, the signal setting and the folder mode would otherwise carry over into later steps.
  struct Block {
    const char* name;
    bool root;  // works for root too
    std::function<void()> on, off;
  };
  rlimit saved;
  // Kept so that off can put back the exact limit the process started with.
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  const std::string dir = store_->dir();
  Block blocks[] = {
      {"full disk (file size limit)", true,
       [&] {
         // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, the
         // signal gives way to an ordinary write error that the module can answer.
         signal(SIGXFSZ, SIG_IGN);
         rlimit tiny = saved;
         // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged
         // process may raise the soft one again.
         tiny.rlim_cur = 1;
         setrlimit(RLIMIT_FSIZE, &tiny);
       },
       [&] {
         setrlimit(RLIMIT_FSIZE, &saved);
         signal(SIGXFSZ, SIG_DFL);
       }},
      {"read-only folder", false, [&] { chmod(dir.c_str(), 0500); }, [&] { chmod(dir.c_str(), 0700); }},
  };
  // One way of presenting a PIN, run first with a wrong value and then with the right one held
  // here. The PIN change counts because it has to check the old PIN too.
  struct Try {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE, const std::string&)> run;
    std::string right;
  } tries[] = {
      {"user login", [&](CK_SESSION_HANDLE s, const std::string& pin) { return login(s, pin); },
       "12345678"},
      {"SO login", [&](CK_SESSION_HANDLE s, const std::string& pin) { return login(s, pin, CKU_SO); },
       "87654321"},
      {"PIN change",
       [&](CK_SESSION_HANDLE s, const std::string& pin) {
         std::string old = pin, next = "55556666";
         return p11_->C_SetPIN(s, utf8(old), old.size(), utf8(next), next.size());
       },
       "12345678"},
  };
  // Either flag would show that a failed try was recorded, for the user or for the SO.
  const CK_FLAGS low = CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW;
  CK_SESSION_HANDLE s = openSession();
  for (Block& b : blocks) {
    SCOPED_TRACE(b.name);
    if (!b.root && geteuid() == 0) continue;  // root writes into read-only folders
    for (Try& t : tries) {
      SCOPED_TRACE(t.name);
      b.on();
      // The two are evaluated from left to right, wrong PIN first. If the answers differed, a
      // caller could learn which PIN is right without a try being counted.
      CK_RV wrong = t.run(s, "99999999"), right = t.run(s, t.right);
      CK_SESSION_INFO info;
      CK_RV infoRv = p11_->C_GetSessionInfo(s, &info);
      // The block is lifted before the checks below. The file size limit holds for the whole
      // process, so test output going to a file could not be written under it either.
      b.off();
      EXPECT_EQ(CKR_DEVICE_ERROR, wrong);
      EXPECT_EQ(CKR_DEVICE_ERROR, right);
      ASSERT_EQ(CKR_OK, infoRv);
      // The public state means that neither the user nor the SO was logged in, even though the
      // right PIN was among those tried.
      EXPECT_EQ(CKS_RW_PUBLIC_SESSION, info.state);
      EXPECT_EQ(0u, tokenFlags() & low);
    }
    // Writable again: a wrong PIN is counted, the right one works.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(s, "99999999"));
    EXPECT_TRUE(tokenFlags() & CKF_USER_PIN_COUNT_LOW);
    // The original PIN still opens the token, so the refused PIN change left nothing behind.
    EXPECT_EQ(CKR_OK, login(s));
    EXPECT_EQ(0u, tokenFlags() & low);
    // The next block starts from a public session again and expects that state after its refused
    // logins.
    ASSERT_EQ(CKR_OK, p11_->C_Logout(s));
  }
}

// Token files and folders that a careful module refuses, each with its reason in the
// tool's list, and a lock file link that must not make the module create a file elsewhere.
TEST_F(StoreTest, RefusedFilesAndFolders) {
  const std::string dir = store_->dir(), good = store_->tokenFile(0);
  const std::string copy = dir + "/good-copy";
  // cp -p keeps the mode of the good file. In the case that links to this copy, the link is then
  // the one thing left to object to.
  ASSERT_EQ(0, runCommand("cp -p '" + good + "' '" + copy + "'"));
  const std::string tool = std::string(VEXIL_BUILD_DIR) + "/softtoken/vexil-softtoken";
  // reason is a piece of the text the tool must print for the slot. rootOnly marks the case that
  // needs chown to another user.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // makes the token file of slot 5
    const char* reason;
    bool rootOnly;
  } cases[] = {
      {"FIFO", [](const std::string& f) { mkfifo(f.c_str(), 0600); }, "is not a regular file", false},
      {"link to a FIFO",
       [&](const std::string& f) {
         mkfifo((dir + "/fifo").c_str(), 0600);
         symlink((dir + "/fifo").c_str(), f.c_str());
       },
       "is a symbolic link", false},
      {"link to a good token file", [&](const std::string& f) { symlink(copy.c_str(), f.c_str()); },
       "is a symbolic link", false},
      {"readable by others (0644)",
       [&](const std::string& f) {
         runCommand("cp '" + copy + "' '" + f + "'");
         // cp gives a new file a mode that depends on the umask; chmod sets the exact one that the
         // expected message names.
         chmod(f.c_str(), 0644);
       },
       "is open to others (mode 0644)", false},
      {"open to all (0666)",
       [&](const std::string& f) {
         runCommand("cp '" + copy + "' '" + f + "'");
         chmod(f.c_str(), 0666);
       },
       "is open to others (mode 0666)", false},
      {"another user's",
       [&](const std::string& f) {
         runCommand("cp '" + copy + "' '" + f + "'");
         chown(f.c_str(), 65534, 65534);
       },
       "belongs to another user", true},
  };
  CK_TOKEN_INFO ti;
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && geteuid() != 0) continue;  // only root can give a file away
    c.make(store_->tokenFile(5));
    alarm(60);  // a FIFO opened for reading blocks: end the test rather than hang it
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_GetTokenInfo(5, &ti));
    int st;
    std::string out;
    st = runCommand(tool + " list 2>&1", &out);
    alarm(0);
    // Listing succeeds although one slot is refused: the refusal is part of the list and not a
    // failure of the command.
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos, out.find("slot 5: present, refused: ")) << out;
    EXPECT_NE(std::string::npos, out.find(c.reason)) << out;
    // unlink removes a symbolic link and not its target, so the good copy outlives the case that
    // links to it and can be used after the loop.
    unlink(store_->tokenFile(5).c_str());
    unlink((dir + "/fifo").c_str());
    // Has the module look at the slots again now that the file is gone, before the next case puts
    // something else in slot 5.
    ASSERT_EQ(CKR_OK, p11_->C_GetSlotList(CK_FALSE, nullptr, &n));
  }
  // The same file as a regular 0600 file of the user is taken.
  ASSERT_EQ(0, rename(copy.c_str(), store_->tokenFile(5).c_str()));
  EXPECT_EQ(CKR_OK, p11_->C_GetTokenInfo(5, &ti));

  // A store folder that others can write to: its tokens are refused at once, also by a
  // module started afresh.
  CK_SESSION_HANDLE s = openSession();
  // The session was opened while the folder was still private. Widening the mode must end it
  // without any change to the token file.
  ASSERT_EQ(0, chmod(dir.c_str(), 0777));
  CK_SESSION_INFO si;
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11_->C_GetSessionInfo(s, &si));
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_GetTokenInfo(0, &ti));
  ASSERT_EQ(CKR_OK, module_->finalize());
  ASSERT_EQ(CKR_OK, module_->initialize());
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_GetTokenInfo(0, &ti));
  std::string out;
  runCommand(tool + " list 2>&1", &out);
  EXPECT_NE(std::string::npos, out.find("is writable by others (mode 0777)")) << out;
  // The tool applies the same rule when it writes: no new token goes into such a folder, and it
  // exits with 1.
  int st = runCommand(tool + " init --label X --serial 77 --pin 12345678 2>&1", &out);
  EXPECT_EQ(1, st);
  EXPECT_NE(std::string::npos, out.find("is writable by others")) << out;
  ASSERT_EQ(0, chmod(dir.c_str(), 0700));
  // The module was started while the folder was open to others, yet it accepts the token as soon
  // as the mode is right again, with no further restart.
  ASSERT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));

  // A link planted in the lock file's place: the write fails, nothing is made elsewhere.
  TempDir elsewhere("elsewhere");
  // Nothing exists under this name. An open with O_CREAT that followed the link would create the
  // file here, and that is what the check below looks for.
  const std::string target = elsewhere.path() + "/made-by-the-module";
  unlink(lockPath0().c_str());
  ASSERT_EQ(0, symlink(target.c_str(), lockPath0().c_str()));
  s = openSession();
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE h;
  // Without its lock the module may not write, so the creation fails as a device error.
  EXPECT_EQ(CKR_DEVICE_ERROR, p11_->C_CreateObject(s, t, 2, &h));
  struct stat sb;
  EXPECT_NE(0, lstat(target.c_str(), &sb));
  unlink(lockPath0().c_str());
  // The same session and template work once the link is gone, so the link alone was what stopped
  // the write.
  EXPECT_EQ(CKR_OK, p11_->C_CreateObject(s, t, 2, &h));
}

// What a writer killed in the middle of a write leaves behind (a full copy of the token)
// is removed under the token's lock: by the next write, and when a module starts.
TEST_F(StoreTest, LeftoversOfKilledWritersAreRemoved) {
  const std::string dir = store_->dir();
  const std::string old = fileText(store_->tokenFile(0));
  // The planted content is a complete and valid token file, so a leftover can be told from a real
  // token by its name alone.
  auto plant = [&](const std::string& name) {
    spit(dir + "/" + name, old);
    return dir + "/" + name;
  };
  // lstat looks at the name itself, so a dangling link would count as existing too.
  auto exists = [](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  };
  store_->addToken();  // slot 1
  const std::string stale0 = plant("slot-0.token.tmp-Ab12Cd");
  const std::string stale1 = plant("slot-1.token.tmp-Xy34Zw");
  // Slot 10 has no token file of its own, and its name begins like that of slot 1. Its leftover
  // has to outlive the write to slot 0 but go at the next start.
  const std::string slot10 = plant("slot-10.token.tmp-Qq56Rr");
  const std::string other = plant("slot-0.token-notes");

  createData(openSession(0), "a write of slot 0");
  EXPECT_FALSE(exists(stale0));
  EXPECT_TRUE(exists(stale1)) << "another token's lock";
  EXPECT_TRUE(exists(slot10));
  EXPECT_TRUE(exists(other)) << "not a temporary file";

  const std::string again = plant("slot-0.token.tmp-Ef78Gh");
  // A start cleans up for the other slots as well: the leftovers of slots 0, 1 and 10 go, and the
  // file that merely resembles a token file stays.
  ASSERT_EQ(CKR_OK, module_->finalize());
  ASSERT_EQ(CKR_OK, module_->initialize());
  EXPECT_FALSE(exists(again));
  EXPECT_FALSE(exists(stale1));
  EXPECT_FALSE(exists(slot10));
  EXPECT_TRUE(exists(other));
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_OK, p11_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(CKR_OK, p11_->C_GetTokenInfo(1, &ti));
}

// A token with many objects: every object is found and read as itself, also after some
// are destroyed and after another process changed the file; duplicate ids in a file are
// still refused.
TEST_F(StoreTest, ManyObjects) {
  namespace st = vexil::softtoken;
  const size_t kObjects = 3000;
  st::TokenData t;
  // The objects are put into the file directly. Going through C_CreateObject would mean a separate
  // store update for each of the 3000.
  ASSERT_TRUE(st::loadTokenFile(store_->tokenFile(0), &t));
  auto label = [](size_t i) { return "object " + std::to_string(i); };
  for (size_t i = 0; i < kObjects; ++i) {
    st::StoredObject o;
    // nextUid moves along with each object, so ids stay unique here and the next object the module
    // creates does not take one already in use.
    o.uid = t.nextUid++;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string l = label(i);
    // The class is stored as the raw bytes of the CK_ULONG, in the size and byte order of the
    // machine.
    o.attrs[CKA_CLASS] = st::Bytes(reinterpret_cast<unsigned char*>(&cls),
                                   reinterpret_cast<unsigned char*>(&cls) + sizeof cls);
    o.attrs[CKA_TOKEN] = st::Bytes{yes};
    o.attrs[CKA_LABEL] = st::Bytes(l.begin(), l.end());
    t.objects.push_back(std::move(o));
  }
  st::TokenData dup = t;
  // Indexes 2999 and 1500 now share an id. They are far apart, so a check that compared only
  // neighbours would miss the pair.
  dup.objects[kObjects - 1].uid = dup.objects[kObjects / 2].uid;
  st::TokenData back;
  EXPECT_FALSE(st::parseToken(st::serializeToken(dup), &back)) << "duplicate ids";
  ASSERT_TRUE(st::writeFileAtomic(store_->tokenFile(0), st::serializeToken(t)));

  CK_SESSION_HANDLE s = openSession();
  // Maps each label to its handle, so that later rounds can compare the handles of the same
  // object. It reads through the session s, which stays open for the whole test.
  auto findAll = [&]() {
    std::map<std::string, CK_OBJECT_HANDLE> byLabel;
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, nullptr, 0));
    // Ten places more than expected, so that surplus objects show up in the count instead of being
    // cut off.
    std::vector<CK_OBJECT_HANDLE> hs(kObjects + 10);
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, p11_->C_FindObjects(s, hs.data(), hs.size(), &n));
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s));
    for (CK_ULONG i = 0; i < n; ++i) {
      char buf[64];
      CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
      EXPECT_EQ(CKR_OK, p11_->C_GetAttributeValue(s, hs[i], &a, 1));
      byLabel[std::string(buf, a.ulValueLen)] = hs[i];
    }
    // Two handles that read the same label would fall into one entry and make the map smaller than
    // n.
    EXPECT_EQ(n, byLabel.size()) << "each handle is an object of its own";
    return byLabel;
  };
  auto all = findAll();
  ASSERT_EQ(kObjects, all.size());
  // Indexes 0, 1000 and 2999: the first, one from the inside and the last, where an index kept
  // beside the list would most easily go wrong.
  for (size_t i : {size_t(0), kObjects / 3, kObjects - 1}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(s, all.at(label(i))));
  }
  auto left = findAll();
  EXPECT_EQ(kObjects - 3, left.size());
  EXPECT_FALSE(left.count(label(kObjects / 3)));
  // Destroying an object must not shift the handles of the others, since an application goes on
  // using those it already has.
  for (const auto& e : left) EXPECT_EQ(all.at(e.first), e.second) << e.first;

  // Another process destroys one more; this module reloads and finds the rest.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    p11_->C_Finalize(nullptr);
    CK_SESSION_HANDLE cs;
    // The length of 8 leaves out the terminating NUL, as stored labels have none. The match is on
    // the whole value, so "object 70" is not found.
    CK_ATTRIBUTE q = {CKA_LABEL, (void*)"object 7", 8};
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    bool ok = p11_->C_Initialize(nullptr) == CKR_OK &&
              p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &cs) == CKR_OK &&
              p11_->C_FindObjectsInit(cs, &q, 1) == CKR_OK && p11_->C_FindObjects(cs, &h, 1, &n) == CKR_OK &&
              n == 1 && p11_->C_DestroyObject(cs, h) == CKR_OK;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  left = findAll();
  // 3000 less the three destroyed here and the one destroyed by the child gives 2996.
  EXPECT_EQ(kObjects - 4, left.size());
  EXPECT_FALSE(left.count(label(7)));
  // The handles from before the child's change still name the same objects, so a reload has to
  // keep the handles it has given out.
  for (const auto& e : left) EXPECT_EQ(all.at(e.first), e.second) << e.first;
}

// The module runs under an OpenSSL whose default engine calls back into the token,
// so it must not draw OpenSSL's random numbers, and must leave the error queue alone.
int gRandCalls = 0;
// Fills the buffer with one fixed byte, so that random numbers drawn from here can be recognized
// as well as counted.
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
  // The method is set for the whole process and points to a local variable, so the old one has to
  // be back in place before this test returns.
  const RAND_METHOD* old = RAND_get_rand_method();
  ASSERT_EQ(1, RAND_set_rand_method(&counting));
  unsigned char probe[4];
  RAND_bytes(probe, sizeof probe);
  ASSERT_EQ(1, gRandCalls);  // the counting method is in place

  ERR_clear_error();
  // After the clearing, the queue holds exactly this one entry. An entry lost or added by the
  // module can then be seen at the end.
  ERR_raise_data(ERR_LIB_USER, 42, "marker");
  CK_SESSION_HANDLE s = openSession();
  std::string pin = "12345678", next = "87878787";
  ASSERT_EQ(CKR_OK, p11_->C_SetPIN(s, utf8(pin), pin.size(), utf8(next), next.size()));  // new salt
  ASSERT_EQ(CKR_OK, login(s, next));
  createData(s, "x");
  unsigned char r[32];
  ASSERT_EQ(CKR_OK, p11_->C_GenerateRandom(s, r, sizeof r));
  // Four bytes of the fixed pattern would mean that the token's random numbers came from the
  // counting method.
  EXPECT_NE(0x5a5a5a5au, *reinterpret_cast<uint32_t*>(r));
  // A damaged file is read and refused too.
  spit(store_->tokenFile(0), "junk");
  CK_TOKEN_INFO ti;
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, p11_->C_GetTokenInfo(0, &ti));

  RAND_set_rand_method(old);
  // Still the single call of the probe above: PIN change, login, object creation and random
  // generation added none.
  EXPECT_EQ(1, gRandCalls);
  // ERR_get_error takes the oldest entry off the queue. The marker must come first and nothing
  // after it, which rules out both clearing and adding.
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
    // env first drops the two PIN variables of the caller and then sets the words given, so a test
    // can supply its own values for them. The arguments pass through a shell, so values with
    // blanks need quotes. Error output is merged into the result.
    std::string out;
    *status = runCommand("env -u VEXIL_SOFTTOKEN_PIN -u VEXIL_SOFTTOKEN_SO_PIN " + env + " " +
                             std::string(VEXIL_BUILD_DIR) + "/softtoken/vexil-softtoken " + args +
                             " 2>&1",
                         &out);
    return out;
  }
  SoftTokenStore store_;
};

// Walks a store through the tool's commands while a module in this process watches it. Slots are
// handed out in order when none is named, so the two tokens land in slots 0 and 1.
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
  // The model field is 16 bytes padded with blanks: ten characters of text and six blanks, with no
  // NUL to end it.
  EXPECT_EQ(0, memcmp(ti.model, "Vexil Lumo      ", 16));
  EXPECT_EQ(0, memcmp(ti.manufacturerID, "Norda Co.", 9));
  // The comma expression runs the tool first and then yields the status it stored. The module is
  // not restarted, so it has to notice the removal by itself.
  ASSERT_EQ(0, (run("remove --slot 0", &st), st));
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, m.p11()->C_GetTokenInfo(0, &ti));
  EXPECT_NE(std::string::npos, run("list", &st).find("slot 0: removed"));
  ASSERT_EQ(0, (run("insert --slot 0", &st), st));
  EXPECT_EQ(CKR_OK, m.p11()->C_GetTokenInfo(0, &ti));

  // Status 1 stands for a well-formed command that was refused, 2 for a command line that was
  // wrong. The long values are one character over their fields: 33 for a label of 32 and 17 for a
  // model of 16.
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
  // The refused init for the taken slot 0 must not have replaced the token there.
  EXPECT_EQ(0, memcmp(ti.label, "My token ", 9));
}

// A usage error says what was wrong on its first line, then shows the usage; --help is no error.
TEST_F(ToolTest, UsageErrorsSayWhatWasWrong) {
  struct Case {
    const char* args;
    int status;
    const char* first;  // the first line of the output
  } cases[] = {
      {"", 2, "vexil-softtoken: no command given"},
      {"format", 2, "vexil-softtoken: unknown command 'format'"},
      {"init --label X", 2, "vexil-softtoken: init needs --serial"},
      {"init --serial 1", 2, "vexil-softtoken: init needs --label"},
      {"init --label", 2, "vexil-softtoken: option --label needs a value"},
      {"init --label X --serial 1 --colour red", 2, "vexil-softtoken: unknown option --colour"},
      {"init --label X --serial 1 --slot abc", 2,
       "vexil-softtoken: bad --slot value 'abc': a number from 0 to 4294967295 is needed"},
      {"init --label X --serial 1 --max-tries 0", 2,
       "vexil-softtoken: bad --max-tries value '0': a number from 1 to 1000 is needed"},
      {"remove", 2, "vexil-softtoken: remove needs --slot"},
      {"insert --slot -1", 2, "vexil-softtoken: bad --slot value '-1': a number from 0 to 4294967295 is needed"},
      {"list --slot 1", 2, "vexil-softtoken: list takes no options"},
      {"--help", 0, "usage: vexil-softtoken init --label L --serial S [--model M] [--manufacturer MF]"},
      {"-h", 0, "usage: vexil-softtoken init --label L --serial S [--model M] [--manufacturer MF]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int st;
    std::string out = run(c.args, &st);
    EXPECT_EQ(c.status, st);
    // Everything before the first newline is compared, so the error has to come ahead of the usage
    // text.
    EXPECT_EQ(c.first, out.substr(0, out.find('\n')));
    // For an error the usage must follow on a later line, after a newline. For help it is the very
    // first line, so the search gives npos, and adding 1 wraps that round to 0, which passes;
    // there the comparison above does the checking.
    EXPECT_NE(std::string::npos, out.find("\nusage: vexil-softtoken") + (c.status == 0)) << out;
  }
  // Help goes to the standard output.
  std::string out;
  EXPECT_EQ(0, runCommand(std::string(VEXIL_BUILD_DIR) + "/softtoken/vexil-softtoken --help 2>/dev/null", &out));
  EXPECT_EQ(0u, out.find("usage: vexil-softtoken")) << out;
  // None of the commands above may leave a file in the store. runCommand stands first because out
  // is filled by it before it is looked at.
  EXPECT_TRUE(runCommand("ls '" + store_.dir() + "'", &out) == 0 && out.empty()) << "nothing made: " << out;
}

// init says when a token has no PIN, and refuses a serial number the store already has.
TEST_F(ToolTest, InitNotesMissingPinsAndRefusesATakenSerial) {
  int st;
  std::string out = run("init --label A --serial 0001 --pin-iterations 1000", &st);
  ASSERT_EQ(0, st) << out;
  EXPECT_NE(std::string::npos, out.find("note: no user PIN given")) << out;
  EXPECT_NE(std::string::npos, out.find("note: no SO PIN given")) << out;
  out = run("init --label B --serial 0002 --pin 12345678 --pin-iterations 1000", &st);
  ASSERT_EQ(0, st) << out;
  EXPECT_EQ(std::string::npos, out.find("no user PIN")) << out;
  EXPECT_NE(std::string::npos, out.find("note: no SO PIN given")) << out;
  out = run("init --label C --serial 0003 --pin 12345678 --so-pin 87654321 --pin-iterations 1000", &st);
  ASSERT_EQ(0, st) << out;
  EXPECT_EQ(std::string::npos, out.find("note:")) << out;

  // Slot 7 is free and the other options are in order, so the serial number, taken by slot 1, is
  // the one reason left to refuse.
  out = run("init --label D --serial 0002 --pin 12345678 --slot 7", &st);
  EXPECT_EQ(1, st);
  EXPECT_NE(std::string::npos, out.find("the token in slot 1 already has the serial number \"0002\""))
      << out;
  out = run("list", &st);
  EXPECT_NE(std::string::npos, out.find(": 3 slot(s)")) << out;
  EXPECT_EQ(std::string::npos, out.find("slot 7")) << out;
}

// PINs kept out of the process list: taken from the environment when the options are absent.
TEST_F(ToolTest, PinsFromTheEnvironment) {
  const std::string env = "VEXIL_SOFTTOKEN_PIN=13571357 VEXIL_SOFTTOKEN_SO_PIN=24682468";
  int st;
  std::string out = run("init --label Env --serial 1 --pin-iterations 1000", &st, env);
  ASSERT_EQ(0, st) << out;
  out = run("init --label Option --serial 2 --pin 11223344 --pin-iterations 1000", &st, env);
  ASSERT_EQ(0, st) << out;
  // A PIN from the environment has to meet the same minimum length as one given as an option.
  EXPECT_EQ(1, (run("init --label Short --serial 3", &st, "VEXIL_SOFTTOKEN_PIN=12"), st));
  EXPECT_NE(std::string::npos, run("list", &st).find("slot 1: present, label \"Option\""));

  SoftTokenModule m;
  ASSERT_EQ(CKR_OK, m.initialize());
  // Slot 0 got both PINs from the environment. Slot 1 got its user PIN from the option and its SO
  // PIN from the environment, so each PIN is settled separately.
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
    // The session is read/write because PKCS #11 does not allow an SO login while a read-only
    // session is open on the token.
    ASSERT_EQ(CKR_OK, m.p11()->C_OpenSession(c.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &s));
    EXPECT_EQ(c.want, m.p11()->C_Login(s, c.user, utf8(c.pin), c.pin.size()));
    // Closing the last session on a token also logs out. Without that, the SO login on slot 0
    // would fail because the user of the case before was still logged in.
    EXPECT_EQ(CKR_OK, m.p11()->C_CloseSession(s));
  }
}

}  // namespace
}  // namespace vexiltest
