// The token store under load: several processes create and destroy objects on one token
// at once while the parent kills some of them at random moments (also in the middle of a
// write). Every creation a process was told of (CKR_OK) must be in the token file
// afterwards, every destruction it was told of must have happened, the file must be
// whole, what the killed writers left behind must go at the next start, and the token
// must still work, for this module and for pkcs11-tool.
//
// The run follows a fixed random seed, printed first; VEXIL_LOAD_SEED=<n> repeats
// another. The moments of the kills still depend on the scheduler.
#include "softtoken_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <poll.h>
#include <random>
#include <ctime>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "store.h"

namespace vexiltest {
namespace {

namespace st = vexil::softtoken;

const unsigned long kDefaultSeed = 20261219;
const int kProcesses = 20;  // started in all
const int kAtOnce = 7;      // running at the same time
const int kSteps = 30;      // creations and destructions of each process
const char kPin[] = "12345678";
// GOST R 34.10-2001 CryptoPro A: 1.2.643.2.2.35.1.
const CK_BYTE kCurveA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};

// What a process tells the parent, one line per event, each written in one write(2) (a
// pipe keeps writes up to PIPE_BUF whole): "C <label>" after a creation answered CKR_OK
// ("K <label>" for a key pair, both halves with the label), "d <label>" before a
// destruction is asked for, "D <label>" after it was answered CKR_OK, "E <what> <rv>"
// for any other answer, then the process ends with status 1.
void tell(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

[[noreturn]] void fail(int fd, const char* what, CK_RV rv) {
  char text[96];
  snprintf(text, sizeof text, "E %s 0x%lx", what, rv);
  tell(fd, text);
  _exit(1);
}

// A process of its own: starts the module afresh, logs in and works through its steps.
[[noreturn]] void writer(CK_FUNCTION_LIST* p11, VEXIL_SOFTTOKEN_CONTROL* ctl, int fd, int index,
                         unsigned long seed) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed * 1000 + index));
  p11->C_Finalize(nullptr);
  ctl->journal_enable(CK_FALSE);
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  CK_SESSION_HANDLE s;
  if (CK_RV rv = p11->C_Initialize(&args)) fail(fd, "C_Initialize", rv);
  if (CK_RV rv = p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s))
    fail(fd, "C_OpenSession", rv);
  std::string pin = kPin;
  if (CK_RV rv = p11->C_Login(s, CKU_USER, utf8(pin), pin.size())) fail(fd, "C_Login", rv);

  CK_BBOOL yes = CK_TRUE;
  std::vector<std::pair<std::string, CK_OBJECT_HANDLE>> mine;  // data objects to destroy later
  for (int step = 0; step < kSteps; ++step) {
    char label[32];
    snprintf(label, sizeof label, "p%02d-%02d", index, step);
    const CK_ULONG len = static_cast<CK_ULONG>(strlen(label));
    const unsigned pick = rng() % 8;
    if (pick == 0 && !mine.empty()) {
      const size_t at = rng() % mine.size();
      const auto victim = mine[at];
      mine.erase(mine.begin() + static_cast<long>(at));
      tell(fd, "d " + victim.first);
      if (CK_RV rv = p11->C_DestroyObject(s, victim.second)) fail(fd, "C_DestroyObject", rv);
      tell(fd, "D " + victim.first);
    } else if (pick == 1) {
      CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, label, len},
                            {CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE*>(kCurveA), sizeof kCurveA}};
      CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_LABEL, label, len}};
      CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
      CK_OBJECT_HANDLE hp, hk;
      if (CK_RV rv = p11->C_GenerateKeyPair(s, &m, pub, 3, priv, 3, &hp, &hk)) fail(fd, "C_GenerateKeyPair", rv);
      tell(fd, std::string("K ") + label);
    } else {
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL priv = (pick & 1) ? CK_TRUE : CK_FALSE;
      std::string value(rng() % 400, static_cast<char>('a' + index % 26));
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &priv, 1},
                          {CKA_LABEL, label, len},
                          {CKA_VALUE, &value[0], static_cast<CK_ULONG>(value.size())}};
      CK_OBJECT_HANDLE h;
      if (CK_RV rv = p11->C_CreateObject(s, t, 5, &h)) fail(fd, "C_CreateObject", rv);
      tell(fd, std::string("C ") + label);
      mine.emplace_back(label, h);
    }
  }
  _exit(0);
}

// How the parent ends a process: not at all, at a random moment (a delay after its n-th
// report), or when it is next seen holding the token's lock after its n-th report (while it
// checks the PIN or writes the file).
enum class Kill { kNone, kAtRandom, kHoldingLock };

struct Child {
  int index = 0;
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // a line not yet ended
  int reports = 0;
  Kill kill = Kill::kNone;
  int killAfter = 0;  // reports
  useconds_t killDelay = 0;
  bool midWrite = false;  // kHoldingLock: only while a temporary file is there
  bool killed = false;
  bool ended = false;  // already waited for, with this status
  int status = 0;
  bool armed() const { return kill == Kill::kHoldingLock && !killed && reports >= killAfter; }
};

// The files whose names hold ".tmp-": temporary files of writers.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d))
    if (strstr(e->d_name, ".tmp-")) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// The process that holds the flock of the file (from /proc/locks), or -1.
pid_t flockHolder(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  FILE* f = fopen("/proc/locks", "r");
  if (!f) return -1;
  pid_t holder = -1;
  char line[256];
  while (holder < 0 && fgets(line, sizeof line, f)) {
    int pid;
    unsigned maj, min;
    unsigned long ino;
    // "1: FLOCK  ADVISORY  WRITE 8389 fe:00:10953499 0 EOF"; waiters are marked "->".
    if (sscanf(line, "%*d: FLOCK ADVISORY WRITE %d %x:%x:%lu", &pid, &maj, &min, &ino) == 4 &&
        maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino)
      holder = pid;
  }
  fclose(f);
  return holder;
}

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::string labelOf(const st::StoredObject& o) {
  const auto it = o.attrs.find(CKA_LABEL);
  return it == o.attrs.end() ? std::string() : std::string(it->second.begin(), it->second.end());
}

CK_ULONG classOf(const st::StoredObject& o) {
  const auto it = o.attrs.find(CKA_CLASS);
  CK_ULONG cls = CK_UNAVAILABLE_INFORMATION;
  if (it != o.attrs.end() && it->second.size() == sizeof cls) memcpy(&cls, it->second.data(), sizeof cls);
  return cls;
}

class StoreLoadTest : public SoftTokenTest {};

TEST_F(StoreLoadTest, KilledWritersLoseNothingReported) {
  unsigned long seed = kDefaultSeed;
  if (const char* given = getenv("VEXIL_LOAD_SEED")) seed = strtoul(given, nullptr, 10);
  printf("seed %lu (VEXIL_LOAD_SEED=%lu repeats it)\n", seed, seed);
  fflush(stdout);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::string lockFile = st::lockPath(store_->dir(), 0);

  // Events by label, as the processes reported them.
  std::set<std::string> created, keyPairs, destroying, destroyed;
  std::vector<std::string> errors;
  std::vector<Child> running;
  int started = 0, finished = 0, killedAtRandom = 0, killedHolding = 0, killedMidWrite = 0;
  bool lastKilledMidWrite = false;

  auto start = [&]() {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const int index = started++;
    Child c;
    // A third of the processes each way. The last one runs alone after all others and is
    // killed in the middle of a write, so that what it leaves is there for the next start.
    const bool last = index == kProcesses - 1;
    const unsigned way = last ? 2 : rng() % 3;
    c.index = index;
    if (way == 1) {
      c.kill = Kill::kAtRandom;
      c.killAfter = static_cast<int>(rng() % kSteps);
      c.killDelay = static_cast<useconds_t>(rng() % 3000);
    } else if (way == 2) {
      c.kill = Kill::kHoldingLock;
      c.killAfter = last ? 0 : static_cast<int>(rng() % (kSteps - 5));
      c.midWrite = last || rng() % 2;
    }
    fflush(nullptr);
    c.pid = fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
      close(p[0]);
      for (const Child& other : running) close(other.fd);
      writer(p11_, ctl_, p[1], index, seed);
    }
    close(p[1]);
    c.fd = p[0];
    running.push_back(c);
  };
  auto takeLine = [&](Child& c, const std::string& line) {
    ++c.reports;
    const std::string label = line.size() > 2 ? line.substr(2) : "";
    switch (line.empty() ? '?' : line[0]) {
      case 'C': created.insert(label); break;
      case 'K': keyPairs.insert(label); break;
      case 'd': destroying.insert(label); break;
      case 'D': destroyed.insert(label); break;
      default: errors.push_back("process " + std::to_string(c.pid) + ": " + line);
    }
    if (c.kill == Kill::kAtRandom && !c.killed && c.reports - 1 == c.killAfter) {
      if (c.killDelay) usleep(c.killDelay);
      kill(c.pid, SIGKILL);
      c.killed = true;
      ++killedAtRandom;
    }
  };
  // Stopped while it holds the lock, no other process can write: a temporary file then is
  // its write, not yet renamed. Half of these processes are killed only in that state.
  auto killHolder = [&]() {
    const pid_t holder = flockHolder(lockFile);
    for (Child& c : running) {
      if (c.pid != holder || !c.armed()) continue;
      kill(c.pid, SIGSTOP);
      if (waitpid(c.pid, &c.status, WUNTRACED) != c.pid || !WIFSTOPPED(c.status)) {
        c.ended = true;  // it ended before it stopped
        continue;
      }
      const bool midWrite = flockHolder(lockFile) == c.pid && !temporaries(store_->dir()).empty();
      if (c.midWrite && !midWrite) {
        kill(c.pid, SIGCONT);
        continue;
      }
      kill(c.pid, SIGKILL);
      c.killed = true;
      ++killedHolding;
      if (midWrite) ++killedMidWrite;
      if (midWrite && c.index == kProcesses - 1) lastKilledMidWrite = true;
    }
  };

  while (started < kAtOnce) start();
  double lastNews = seconds();
  while (!running.empty()) {
    std::vector<pollfd> fds;
    bool anyArmed = false;
    for (const Child& c : running) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      anyArmed = anyArmed || c.armed();
    }
    // A process to be killed holding the lock is looked for every 0.2 ms.
    const timespec wait = {anyArmed ? 0 : 1, anyArmed ? 200000 : 0};
    const int ready = ppoll(fds.data(), fds.size(), &wait, nullptr);
    ASSERT_TRUE(ready >= 0 || errno == EINTR);
    if (anyArmed) killHolder();
    if (ready > 0) lastNews = seconds();
    // Silence for a minute while processes run is a hang (a lock never released).
    if (seconds() - lastNews > 60) {
      for (const Child& c : running) kill(c.pid, SIGKILL);
      for (const Child& c : running) waitpid(c.pid, nullptr, 0);
      FAIL() << "no process reported anything for 60 s: a hang";
    }
    for (size_t i = fds.size(); ready > 0 && i-- > 0;) {
      if (!fds[i].revents) continue;
      Child& c = running[i];
      char buf[4096];
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) {
        c.pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
          takeLine(c, c.pending.substr(0, nl));
          c.pending.erase(0, nl + 1);
        }
        continue;
      }
      // The end of the pipe: the process ended.
      close(c.fd);
      int status = c.status;
      if (!c.ended) {
        EXPECT_EQ(c.pid, waitpid(c.pid, &status, 0));
      }
      if (WIFSIGNALED(status)) {
        EXPECT_TRUE(c.killed) << "process " << c.pid << " died of signal " << WTERMSIG(status);
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << c.pid << " status " << status;
        ++finished;
      }
      running.erase(running.begin() + static_cast<long>(i));
      if (started < kProcesses - 1 || (started == kProcesses - 1 && running.empty())) start();
    }
  }
  for (const std::string& e : errors) ADD_FAILURE() << e;
  EXPECT_GT(killedHolding, 0) << "no process was seen holding the lock";

  // The file as the last writer left it, before anything cleans up.
  const std::vector<std::string> leftovers = temporaries(store_->dir());
  if (lastKilledMidWrite) {
    EXPECT_FALSE(leftovers.empty()) << "the temporary file of the last process";
  }
  st::TokenData t;
  std::string why;
  ASSERT_TRUE(st::loadTokenFile(store_->tokenFile(0), &t, &why)) << why;
  std::map<std::string, std::multiset<CK_ULONG>> inFile;  // label -> classes
  for (const st::StoredObject& o : t.objects) inFile[labelOf(o)].insert(classOf(o));
  auto count = [&](const std::string& label, CK_ULONG cls) {
    const auto it = inFile.find(label);
    return it == inFile.end() ? 0u : static_cast<unsigned>(it->second.count(cls));
  };
  size_t unreported = 0;
  for (const auto& e : inFile) {
    // Nothing is stored twice, and nothing but what the processes asked for.
    EXPECT_EQ(e.second.size(), std::set<CK_ULONG>(e.second.begin(), e.second.end()).size()) << e.first;
    EXPECT_EQ(6u, e.first.size()) << e.first;
    if (!created.count(e.first) && !keyPairs.count(e.first)) ++unreported;
  }
  for (const std::string& l : created) {
    if (destroyed.count(l)) {
      EXPECT_EQ(0u, count(l, CKO_DATA)) << l << " was destroyed";
    } else if (!destroying.count(l)) {
      EXPECT_EQ(1u, count(l, CKO_DATA)) << l << " was created";
    }
  }
  for (const std::string& l : keyPairs) {
    EXPECT_EQ(1u, count(l, CKO_PUBLIC_KEY)) << l;
    EXPECT_EQ(1u, count(l, CKO_PRIVATE_KEY)) << l;
  }
  printf("%d processes (%d at once): %d killed at random, %d killed holding the lock (%d in the middle of a "
         "write), %d finished; %zu creations and %zu key pairs reported, %zu destructions; %zu objects in the file "
         "(%zu never reported); %zu temporary files left\n",
         started, kAtOnce, killedAtRandom, killedHolding, killedMidWrite, finished, created.size(), keyPairs.size(),
         destroyed.size(), t.objects.size(), unreported, leftovers.size());

  // The next start removes the leftovers and finds every object of the file.
  ASSERT_EQ(CKR_OK, module_->finalize());
  ASSERT_EQ(CKR_OK, module_->initialize());
  EXPECT_TRUE(temporaries(store_->dir()).empty());
  CK_SESSION_HANDLE s = openSession();
  ASSERT_EQ(CKR_OK, login(s));
  auto findAll = [&]() {
    std::vector<CK_OBJECT_HANDLE> hs(t.objects.size() + 10);
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsInit(s, nullptr, 0));
    EXPECT_EQ(CKR_OK, p11_->C_FindObjects(s, hs.data(), hs.size(), &n));
    EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(s));
    hs.resize(n);
    return hs;
  };
  std::vector<CK_OBJECT_HANDLE> all = findAll();
  EXPECT_EQ(t.objects.size(), all.size());

  // And the token still works: a write, a destruction, a key pair, seen after a restart.
  createData(s, "after");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(CKR_OK, p11_->C_DestroyObject(s, all.front()));
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_GOSTR3410_PARAMS, const_cast<CK_BYTE*>(kCurveA), sizeof kCurveA}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hp, hk;
  EXPECT_EQ(CKR_OK, p11_->C_GenerateKeyPair(s, &m, pub, 2, priv, 2, &hp, &hk));
  ASSERT_EQ(CKR_OK, module_->finalize());
  ASSERT_EQ(CKR_OK, module_->initialize());
  s = openSession();
  ASSERT_EQ(CKR_OK, login(s));
  EXPECT_EQ(t.objects.size() + 2, findAll().size());

  // pkcs11-tool, a client of others, lists the same objects.
  if (runCommand("command -v pkcs11-tool >/dev/null") != 0) SKIP_OR_FAIL("pkcs11-tool missing");
  ASSERT_EQ(CKR_OK, module_->finalize());
  const std::string out = runPkcs11Tool(std::string("--login --pin ") + kPin + " --list-objects");
  size_t listed = 0;
  for (const char* kind : {"Data object", "Public Key Object", "Private Key Object"}) {
    for (size_t at = out.find(kind); at != std::string::npos; at = out.find(kind, at + 1)) ++listed;
  }
  EXPECT_EQ(t.objects.size() + 2, listed) << out.substr(0, 2000);
}

}  // namespace
}  // namespace vexiltest
