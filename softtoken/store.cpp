/*
 * Keeps each token as a text file ending in a SHA-256 checksum, named after its slot in a store
 * folder. serializeToken and parseToken convert between that text and TokenData, and loadTokenFile
 * checks folder, owner and mode before parsing. New contents go through FileReplacement, which
 * fills a temporary file beside the target and renames it into place, so a reader sees the old
 * file or the new one but no mixture. Writers of a slot are kept apart by TokenFileLock, which
 * also clears leftovers of interrupted writes; writeFileAtomic does not take that lock itself.
 * PINs are stored only as salted PBKDF2 hashes.
 */
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_set>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vexil {
namespace softtoken {

const char kDefaultManufacturer[] = "Norda Co.";
const char kDefaultModel[] = "Vexil SIGNA";

namespace {

// Must be the exact first line of a token file. Changing it makes parseToken refuse the files
// already written.
const char kMagic[] = "vexil-softtoken 1";
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
// Bounds the time a single PIN check can take, also for a count read from a file, and keeps the
// count within the int that pbkdf2 casts it to.
constexpr uint32_t kMaxIterations = 10000000;

// The module runs in processes whose default OpenSSL engine calls back into it, so
// OpenSSL is used only for provider-fetched, non-GOST primitives, and the caller's
// error queue is left as it was.
class OpensslErrorMark {
 public:
  OpensslErrorMark() { ERR_set_mark(); }
  ~OpensslErrorMark() { ERR_pop_to_mark(); }
};

bool sha256(const unsigned char* data, size_t len, unsigned char out[32]) {
  // Declared before the fetch, so that the errors of a failed fetch are dropped as well when the
  // function returns.
  OpensslErrorMark mark;
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (!md) return false;
  unsigned int outLen = 0;
  bool ok = EVP_Digest(data, len, out, &outLen, md, nullptr) == 1 && outLen == 32;
  EVP_MD_free(md);
  return ok;
}

bool pbkdf2(const unsigned char* pin, size_t len, const Bytes& salt, uint32_t iterations,
            unsigned char out[kHashLen]) {
  OpensslErrorMark mark;
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (!md) return false;
  // Gives OpenSSL a valid address for an empty PIN, whose pointer may be null.
  static const char empty = 0;
  bool ok = PKCS5_PBKDF2_HMAC(len ? reinterpret_cast<const char*>(pin) : &empty,
                              static_cast<int>(len), salt.data(), static_cast<int>(salt.size()),
                              static_cast<int>(iterations), md, kHashLen, out) == 1;
  EVP_MD_free(md);
  return ok;
}

std::string toHex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  // An empty value needs a visible sign, because lines are split at spaces and fromHex refuses an
  // empty word. "-" cannot be confused with hex digits.
  if (n == 0) return "-";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
std::string toHex(const std::string& s) {
  return toHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Accepts lower case only, the form toHex writes, and gives -1 for other characters.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The reverse of toHex: "-" gives no bytes and "1f" gives the byte 31. On failure *out may hold
// the bytes decoded so far, so callers must look at the result first.
bool fromHex(const std::string& s, Bytes* out) {
  out->clear();
  if (s == "-") return true;
  if (s.empty() || s.size() % 2) return false;
  out->reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

bool fromHexText(const std::string& s, std::string* out) {
  Bytes b;
  if (!fromHex(s, &b)) return false;
  out->assign(b.begin(), b.end());
  return true;
}

// Accepts plain decimal digits only, with no sign or spaces, and leaves *out alone on failure. 20
// characters are enough for UINT64_MAX, 18446744073709551615.
bool toU64(const std::string& s, uint64_t* out, uint64_t max) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 the digit 5 still
    // fits, as the limit is the same number; for the digit 6 the limit is one lower and the text
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool toU32(const std::string& s, uint32_t* out, uint32_t max) {
  uint64_t v;
  if (!toU64(s, &v, max)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits at every single space and keeps empty words: "a  b" gives "a", "" and "b", and an empty
// line gives one empty word. Stray spaces thus change the word count, which the parsers check.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t start = 0;
  while (start <= line.size()) {
    size_t sp = line.find(' ', start);
    if (sp == std::string::npos) sp = line.size();
    w.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  return w;
}

// Writes seven words in the order parsePin reads them: key, set flag, salt, iterations, hash, most
// tries, tries left. The two functions must change together.
std::string pinLine(const char* key, const PinRecord& p) {
  return std::string(key) + " " + (p.set ? "1" : "0") + " " + toHex(p.salt) + " " +
         std::to_string(p.iterations) + " " + toHex(p.hash) + " " + std::to_string(p.maxTries) +
         " " + std::to_string(p.triesLeft) + "\n";
}

bool parsePin(const std::vector<std::string>& w, PinRecord* p) {
  if (w.size() != 7) return false;
  if (w[1] != "0" && w[1] != "1") return false;
  p->set = w[1] == "1";
  // maxTries has to be parsed before triesLeft, because it is the upper limit for it.
  if (!fromHex(w[2], &p->salt) || !toU32(w[3], &p->iterations, kMaxIterations) ||
      !fromHex(w[4], &p->hash) || !toU32(w[5], &p->maxTries, 1000) ||
      !toU32(w[6], &p->triesLeft, p->maxTries))
    return false;
  // A record with no PIN may have an empty salt and hash, but a set one must be complete;
  // pinMatches hands these fields to pbkdf2 as they are.
  if (p->set && (p->salt.size() != kSaltLen || p->hash.size() != kHashLen || p->iterations == 0 ||
                 p->maxTries == 0))
    return false;
  return true;
}

}  // namespace

// The order of the header lines is part of the format, as parseToken finds them by line number.
// Text is written in hex, so labels with spaces or line breaks cannot upset the line structure.
Bytes serializeToken(const TokenData& t) {
  std::string s;
  s += kMagic;
  s += "\n";
  s += "label " + toHex(t.label) + "\n";
  s += "manufacturer " + toHex(t.manufacturer) + "\n";
  s += "model " + toHex(t.model) + "\n";
  s += "serial " + toHex(t.serial) + "\n";
  s += "pin-iterations " + std::to_string(t.pinIterations) + "\n";
  s += "extra-flags " + std::to_string(t.extraFlags) + "\n";
  s += pinLine("user-pin", t.user);
  s += pinLine("so-pin", t.so);
  s += "next-uid " + std::to_string(t.nextUid) + "\n";
  for (const StoredObject& o : t.objects) {
    // The attribute count tells parseToken where this object ends, as there is no closing line.
    s += "object " + std::to_string(o.uid) + " " + std::to_string(o.attrs.size()) + "\n";
    for (const auto& a : o.attrs) {
      char type[32];
      // The type is hex without a prefix: a CKA_TOKEN (type 1) that is true becomes "attr 1 01".
      snprintf(type, sizeof type, "%lx", a.first);
      s += std::string("attr ") + type + " " + toHex(a.second) + "\n";
    }
  }
  unsigned char digest[32] = {0};
  // Covers all text so far, including the line break just before the checksum line.
  sha256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  s += "sha256 " + toHex(digest, 32) + "\n";
  return Bytes(s.begin(), s.end());
}

// Strict reverse of serializeToken: the checksum is verified first, then the fixed header, then
// the objects. Everything is gathered in a local TokenData, so *out is unchanged when any part is
// refused.
bool parseToken(const Bytes& file, TokenData* out) {
  if (file.empty() || file.back() != '\n' || file.size() > (64u << 20)) return false;
  std::string text(file.begin(), file.end());
  // A NUL inside an attribute type would end the string for strtoul, and the characters after it
  // would go unnoticed.
  if (text.find('\0') != std::string::npos) return false;
  // The last line is the checksum of everything before it.
  size_t lastStart = text.rfind('\n', text.size() - 2);
  if (lastStart == std::string::npos) return false;
  ++lastStart;
  std::string last = text.substr(lastStart, text.size() - 1 - lastStart);
  std::vector<std::string> lw = words(last);
  Bytes want;
  unsigned char got[32];
  if (lw.size() != 2 || lw[0] != "sha256" || !fromHex(lw[1], &want) || want.size() != 32 ||
      !sha256(reinterpret_cast<const unsigned char*>(text.data()), lastStart, got) ||
      CRYPTO_memcmp(got, want.data(), 32) != 0)
    return false;

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < lastStart) {
    // Always finds a line break, since the text before lastStart ends with one.
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() < 10 || lines[0] != kMagic) return false;
  TokenData t;
  auto field = [&](size_t i, const char* key, std::vector<std::string>* w) {
    *w = words(lines[i]);
    return !w->empty() && (*w)[0] == key;
  };
  std::vector<std::string> w;
  if (!field(1, "label", &w) || w.size() != 2 || !fromHexText(w[1], &t.label)) return false;
  if (!field(2, "manufacturer", &w) || w.size() != 2 || !fromHexText(w[1], &t.manufacturer))
    return false;
  if (!field(3, "model", &w) || w.size() != 2 || !fromHexText(w[1], &t.model)) return false;
  if (!field(4, "serial", &w) || w.size() != 2 || !fromHexText(w[1], &t.serial)) return false;
  if (!field(5, "pin-iterations", &w) || w.size() != 2 ||
      !toU32(w[1], &t.pinIterations, kMaxIterations) || t.pinIterations == 0)
    return false;
  uint64_t extra;
  if (!field(6, "extra-flags", &w) || w.size() != 2 || !toU64(w[1], &extra, 0xFFFFFFFFu))
    return false;
  t.extraFlags = static_cast<unsigned long>(extra);
  if (!field(7, "user-pin", &w) || !parsePin(w, &t.user)) return false;
  if (!field(8, "so-pin", &w) || !parsePin(w, &t.so)) return false;
  // The limit of half the range leaves ample room for counting up without a wrap.
  if (!field(9, "next-uid", &w) || w.size() != 2 || !toU64(w[1], &t.nextUid, UINT64_MAX / 2))
    return false;
  std::unordered_set<uint64_t> uids;
  size_t i = 10;
  while (i < lines.size()) {
    StoredObject o;
    uint64_t n;
    if (!field(i, "object", &w) || w.size() != 3 || !toU64(w[1], &o.uid, UINT64_MAX / 2) ||
        o.uid == 0 || o.uid >= t.nextUid || !toU64(w[2], &n, lines.size() - i - 1))
      return false;
    ++i;
    for (uint64_t k = 0; k < n; ++k, ++i) {
      // 16 hex digits are 64 bits, the most a type can need.
      if (!field(i, "attr", &w) || w.size() != 3 || w[1].empty() || w[1].size() > 16) return false;
      char* end = nullptr;
      errno = 0;
      unsigned long type = strtoul(w[1].c_str(), &end, 16);
      // strtoul would skip leading white space and accept a sign, so the first character must
      // itself be a hex digit.
      if (errno || *end || hexDigit(w[1][0]) < 0) return false;
      Bytes v;
      if (!fromHex(w[2], &v) || o.attrs.count(type)) return false;
      o.attrs[type] = std::move(v);
    }
    if (!uids.insert(o.uid).second) return false;
    t.objects.push_back(std::move(o));
  }
  *out = std::move(t);
  return true;
}

// VEXIL_SOFTTOKEN_DIR is used as it stands; otherwise a fixed subfolder is added to XDG_DATA_HOME,
// or to .local/share under HOME. A variable that is set but empty counts as unset. Without HOME
// the path is relative to the current folder. Nothing is created here.
std::string storeDir() {
  const char* dir = getenv("VEXIL_SOFTTOKEN_DIR");
  if (dir && *dir) return dir;
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.local/share";
  }
  return base + "/Norda Co./softtoken";
}

std::string tokenPath(const std::string& dir, unsigned long slot) {
  return dir + "/slot-" + std::to_string(slot) + ".token";
}
std::string removedPath(const std::string& dir, unsigned long slot) {
  return dir + "/slot-" + std::to_string(slot) + ".removed";
}
// The lock has a file of its own because a write replaces the token file by rename: a lock on the
// old file would not hold back a process that opens the new one.
std::string lockPath(const std::string& dir, unsigned long slot) {
  return dir + "/slot-" + std::to_string(slot) + ".lock";
}

// Creates missing folders from the top down, for the owner only: for "/a/b" first "/a", then
// "/a/b". Folders that exist keep their mode.
bool makeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash, so mkdir is not called with an empty path.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // mkdir also reports EEXIST when the name belongs to a plain file, so the end result has to be
  // checked.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool osRandom(void* buf, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Replaces the PIN with a new random salt and puts the try counter back to full. The record's own
// try limit is kept if it has one, and 0 iterations means the default. *rec changes only on
// success, so a failure leaves the old PIN in force. The length of the PIN is not checked here.
bool pinSet(PinRecord* rec, const unsigned char* pin, size_t len, uint32_t iterations) {
  PinRecord r;
  r.salt.resize(kSaltLen);
  r.hash.resize(kHashLen);
  r.iterations = iterations ? iterations : kDefaultPinIterations;
  r.maxTries = rec->maxTries ? rec->maxTries : kDefaultMaxTries;
  r.triesLeft = r.maxTries;
  if (!osRandom(r.salt.data(), r.salt.size()) ||
      !pbkdf2(pin, len, r.salt, r.iterations, r.hash.data()))
    return false;
  r.set = true;
  *rec = std::move(r);
  return true;
}

// False for a wrong PIN, for a record with no PIN and for a failed hash alike. triesLeft is
// neither read nor changed, so counting tries is the caller's task.
bool pinMatches(const PinRecord& rec, const unsigned char* pin, size_t len) {
  if (!rec.set || rec.hash.size() != kHashLen) return false;
  unsigned char h[kHashLen];
  if (!pbkdf2(pin, len, rec.salt, rec.iterations, h)) return false;
  // Takes the same time wherever the first difference lies, so timing does not show how much of
  // the hash was right.
  bool ok = CRYPTO_memcmp(h, rec.hash.data(), kHashLen) == 0;
  OPENSSL_cleanse(h, sizeof h);
  return ok;
}

namespace {

// Removes what a writer of the slot's files killed in the middle of a write left behind:
// "slot-<N>.token.tmp-*" (a full copy of the token) and "slot-<N>.removed.tmp-*". The
// caller holds the slot's lock.
void removeStaleTemps_locked(const std::string& dir, unsigned long slot) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const std::string base = "slot-" + std::to_string(slot);
  // The dot after the number keeps slots apart: "slot-1.token.tmp-" does not match a file of slot
  // 10.
  const std::string prefixes[] = {base + ".token.tmp-", base + ".removed.tmp-"};
  // Names are gathered first and deleted after closedir, because removing entries during a readdir
  // scan can affect what the scan returns.
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    for (const std::string& pre : prefixes)
      if (name.compare(0, pre.size(), pre) == 0) stale.push_back(name);
  }
  closedir(d);
  for (const std::string& name : stale) unlink((dir + "/" + name).c_str());
}

// Reads what is left of an open file; false on a read error or beyond 64 MiB.
bool readAll(int fd, Bytes* out) {
  out->clear();
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->insert(out->end(), buf, buf + n);
    // The same limit as in parseToken, tested after each block, so a huge file is given up early
    // rather than read to its end.
    if (out->size() > (64u << 20)) return false;
  }
}

std::string octalMode(mode_t mode) {
  char text[8];
  // Keeps the permission bits and drops the file type: 0100664 is shown as "0664".
  snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// Finds the slots that have leftovers and takes each slot's lock once, without waiting. A slot
// locked by a running writer is skipped, since its temporary file may still be in use.
void removeStaleTemps(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<unsigned long> slots;
  while (struct dirent* e = readdir(d)) {
    unsigned long slot;
    char kind[8];
    int end = 0;
    // The result 2 only says that slot and kind were read; %n is reached only if ".tmp-" matched
    // too, which is why end is tested. "slot-3.token" gives 2 but leaves end at 0 and is passed
    // over.
    if (sscanf(e->d_name, "slot-%lu.%7[a-z].tmp-%n", &slot, kind, &end) == 2 && end > 0)
      slots.push_back(slot);
  }
  closedir(d);
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  for (unsigned long slot : slots) TokenFileLock lock(dir, slot, false);  // cleans when it locks
}

// Takes an exclusive flock on the slot's lock file, and on failure leaves the object unlocked, so
// callers must ask locked(). flock belongs to the opened file, not to the process: a second lock
// on the same slot conflicts even within one thread, and with wait set it would block for ever. Do
// not call createTokenFile or setTokenRemoved while holding the slot's lock.
TokenFileLock::TokenFileLock(const std::string& dir, unsigned long slot, bool wait) {
  // O_NOFOLLOW: a link planted in the lock file's place must not make us create or
  // open a file elsewhere.
  int fd = open(lockPath(dir, slot).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  while (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      close(fd);
      return;
    }
  }
  fd_ = fd;
  // Runs only once the lock is held; a temporary file of this slot found now has no writer that
  // respects the lock.
  removeStaleTemps_locked(dir, slot);
}

TokenFileLock::~TokenFileLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
}

// Takes a snapshot of a file's identity and state. A rename by FileReplacement brings in another
// inode, and prepare can force a later time, so a replaced file can be told from the old one. If
// the path cannot be examined, the default FileSig is returned. followLink chooses between a
// link's target and the link itself.
FileSig fileSig(const std::string& path, bool followLink) {
  FileSig s;
  struct stat st;
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return s;
  s.exists = true;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  return s;
}

bool readFile(const std::string& path, Bytes* out) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Tests the opened file rather than the path, so it is the same file that is then read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readAll(fd, out);
  close(fd);
  return ok;
}

// Judges the folder because whoever can write in it can swap the files there by rename, whatever
// the files' own modes. Folders of root are accepted too. Mode 0755 passes, while 0775 has the
// group write bit and is refused. why may be null.
bool storeFolderSafe(const std::string& dir, std::string* why) {
  auto fail = [&](const std::string& msg) {
    if (why) *why = msg;
    return false;
  };
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return fail("cannot read the store folder " + dir + ": " + strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("the store folder " + dir + " is not a folder");
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return fail("the store folder " + dir + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail("the store folder " + dir + " is writable by others (mode " + octalMode(st.st_mode) + ")");
  return true;
}

bool loadTokenFile(const std::string& path, TokenData* out, std::string* why) {
  auto fail = [&](const std::string& msg) {
    if (why) *why = msg;
    return false;
  };
  size_t slash = path.rfind('/');
  // Takes the folder part of the path: "." if there is no slash, and "/" for a file directly in
  // the root, where the part before the slash would be empty.
  if (!storeFolderSafe(slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1), why))
    return false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail("the token file " + path + " is a symbolic link");
    return fail("cannot open the token file " + path + ": " + strerror(errno));
  }
  struct stat st;
  Bytes file;
  // The checks collect their message here, so that there is one close for all outcomes and errno
  // is turned into text before close can change it.
  std::string refused;
  if (fstat(fd, &st) != 0)
    refused = "cannot read the token file " + path + ": " + strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refused = "the token file " + path + " is not a regular file";
  else if (st.st_uid != geteuid())
    refused = "the token file " + path + " belongs to another user";
  else if (st.st_mode & (S_IRWXG | S_IRWXO))
    refused = "the token file " + path + " is open to others (mode " + octalMode(st.st_mode) + ")";
  else if (!readAll(fd, &file))
    refused = "cannot read the token file " + path;
  close(fd);
  if (!refused.empty()) return fail(refused);
  if (!parseToken(file, out)) return fail("the token file " + path + " is damaged");
  return true;
}

// Writes data to a temporary file in full and leaves the target untouched until commit. Any
// earlier file prepared by this object is dropped first. afterMtimeNs is the time the new file
// must be later than, so that a replacement can be noticed by its time alone.
bool FileReplacement::prepare(const std::string& path, const Bytes& data, int64_t afterMtimeNs) {
  abort();
  // Being in the target's folder keeps the rename within one file system, where it is atomic. The
  // ".tmp-" part must match the names that removeStaleTemps and removeStaleTemps_locked look for.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // mkostemp creates the file 0600
  if (fd < 0) return false;
  path_ = path;
  tmp_ = name.data();
  bool ok = fchmod(fd, 0600) == 0;
  size_t off = 0;
  while (ok && off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (ok) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t t = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // Covers two writes within one clock tick and a clock that was set back. If the old time is
    // 5000000000 and the clock says 4999999999, the file gets 5000000001, that is 5 s and 1 ns.
    if (t <= afterMtimeNs) t = afterMtimeNs + 1;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = t % 1000000000;
    // Has to come after the last write, which would set the time anew, and before fsync, so that
    // the time reaches the disk as well.
    ok = futimens(fd, times) == 0;
  }
  // Data must be on disk before commit renames the file; otherwise a crash could leave the final
  // name on incomplete contents.
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) abort();
  return ok;
}

// Moves the prepared file over the target in one step. Without a prepared file it returns false,
// so a second commit does nothing.
bool FileReplacement::commit() {
  if (tmp_.empty()) return false;
  if (rename(tmp_.c_str(), path_.c_str()) != 0) {
    abort();
    return false;
  }
  // The temporary name no longer exists, so a later abort must not try to delete it.
  tmp_.clear();
  return true;
}

void FileReplacement::abort() {
  if (tmp_.empty()) return;
  int saved = errno;  // the reason of the failure, for the caller's message
  unlink(tmp_.c_str());
  errno = saved;
  tmp_.clear();
}

// Hold the slot's lock around this call for files in the store: whoever takes the lock in the
// meantime deletes the slot's temporary files, including the one being written here.
bool writeFileAtomic(const std::string& path, const Bytes& data, int64_t afterMtimeNs) {
  FileReplacement r;
  return r.prepare(path, data, afterMtimeNs) && r.commit();
}

// Makes the folder if needed and writes a token only into an empty slot. kExists is an ordinary
// result and leaves *why unset.
CreateResult createTokenFile(const std::string& dir, unsigned long slot, const TokenData& t,
                             std::string* why) {
  if (!makeDirs(dir)) {
    if (why) *why = "cannot make the store folder " + dir + ": " + strerror(errno);
    return CreateResult::kFailed;
  }
  if (!storeFolderSafe(dir, why)) return CreateResult::kFailed;
  TokenFileLock lock(dir, slot);
  if (!lock.locked()) {
    if (why) *why = "cannot lock " + lockPath(dir, slot) + ": " + strerror(errno);
    return CreateResult::kFailed;
  }
  // Tested under the lock, so two processes creating the same slot cannot both find it empty and
  // overwrite each other.
  if (fileSig(tokenPath(dir, slot)).exists) return CreateResult::kExists;
  if (writeFileAtomic(tokenPath(dir, slot), serializeToken(t))) return CreateResult::kOk;
  if (why) *why = "cannot write " + tokenPath(dir, slot) + ": " + strerror(errno);
  return CreateResult::kFailed;
}

// Returns the slot numbers in ascending order, which freeSlot relies on. A folder that cannot be
// opened gives an empty list, just like one with no tokens. The file contents are not looked at.
std::vector<unsigned long> listSlots(const std::string& dir) {
  std::vector<unsigned long> slots;
  DIR* d = opendir(dir.c_str());
  if (!d) return slots;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    const std::string pre = "slot-", suf = ".token";
    if (name.size() <= pre.size() + suf.size() || name.compare(0, pre.size(), pre) != 0 ||
        name.compare(name.size() - suf.size(), suf.size(), suf) != 0)
      continue;
    std::string num = name.substr(pre.size(), name.size() - pre.size() - suf.size());
    uint64_t v;
    // tokenPath never writes leading zeros, so "slot-01.token" would be listed as slot 1 although
    // that slot's path is "slot-1.token". A plain "0" is still allowed.
    if (num.size() > 1 && num[0] == '0') continue;
    if (!toU64(num, &v, 0xFFFFFFFFu)) continue;
    slots.push_back(static_cast<unsigned long>(v));
  }
  closedir(d);
  std::sort(slots.begin(), slots.end());
  return slots;
}

// Finds the lowest unused number by walking the sorted list until it departs from 0, 1, 2 and so
// on: {0, 1, 3} gives 2 and {1, 2} gives 0. Nothing is reserved, so another process may take the
// slot first; createTokenFile then answers kExists.
unsigned long freeSlot(const std::string& dir) {
  std::vector<unsigned long> used = listSlots(dir);
  unsigned long id = 0;
  for (unsigned long u : used) {
    if (u != id) break;
    ++id;
  }
  return id;
}

// Marks a slot as removed by an empty file next to the token, which itself stays as it is.
// Clearing a mark that is not there counts as success.
bool setTokenRemoved(const std::string& dir, unsigned long slot, bool removed) {
  TokenFileLock lock(dir, slot);
  if (!lock.locked()) return false;
  std::string marker = removedPath(dir, slot);
  if (removed) return writeFileAtomic(marker, Bytes());
  return unlink(marker.c_str()) == 0 || errno == ENOENT;
}

// Checks a setup and turns it into a token without objects; nothing is written to disk. Unlike why
// elsewhere in the store code, error must not be null. *out is set only on success.
bool makeTokenData(const TokenSetup& setup, TokenData* out, std::string* error) {
  auto fail = [&](const std::string& msg) {
    *error = msg;
    return false;
  };
  // These limits are the sizes of the fixed fields in PKCS #11's CK_TOKEN_INFO. They count bytes,
  // so a UTF-8 label may hold fewer than 32 characters.
  if (setup.label.size() > 32) return fail("label longer than 32 bytes");
  if (setup.manufacturer.size() > 32) return fail("manufacturer longer than 32 bytes");
  if (setup.model.size() > 16) return fail("model longer than 16 bytes");
  if (setup.serial.size() > 16) return fail("serial number longer than 16 bytes");
  if (setup.maxTries == 0 || setup.maxTries > 1000) return fail("tries must be 1 to 1000");
  if (setup.pinIterations == 0 || setup.pinIterations > kMaxIterations)
    return fail("bad PIN hash iteration count");
  auto pinOk = [](const std::string& p) { return p.size() >= kMinPinLen && p.size() <= kMaxPinLen; };
  if (setup.hasUserPin && !pinOk(setup.userPin)) return fail("user PIN must be 4 to 32 bytes");
  if (setup.hasSoPin && !pinOk(setup.soPin)) return fail("SO PIN must be 4 to 32 bytes");
  TokenData t;
  t.label = setup.label;
  t.manufacturer = setup.manufacturer;
  t.model = setup.model;
  t.serial = setup.serial;
  t.pinIterations = setup.pinIterations;
  t.extraFlags = setup.extraFlags;
  // Must be set before pinSet, which takes the limit from the record. It is also set for a PIN not
  // given now, so that one set later gets the same limit.
  t.user.maxTries = t.so.maxTries = setup.maxTries;
  t.user.triesLeft = t.so.triesLeft = setup.maxTries;
  auto bytes = [](const std::string& p) { return reinterpret_cast<const unsigned char*>(p.data()); };
  if (setup.hasUserPin &&
      !pinSet(&t.user, bytes(setup.userPin), setup.userPin.size(), setup.pinIterations))
    return fail("cannot hash the user PIN");
  if (setup.hasSoPin && !pinSet(&t.so, bytes(setup.soPin), setup.soPin.size(), setup.pinIterations))
    return fail("cannot hash the SO PIN");
  *out = std::move(t);
  return true;
}

}  // namespace softtoken
}  // namespace vexil
