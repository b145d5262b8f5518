// The soft token store: token files, PIN records, OS randomness.
// Shared by the module, the command-line tool and the test fixture (library vexilsofttoken_store).
//
// A store is a folder. Each token is one file "slot-<N>.token" (N = the slot id); a
// marker file "slot-<N>.removed" means the token is pulled out of its slot. Writers
// take an exclusive flock on "slot-<N>.lock" and replace the token file atomically
// (temporary file "slot-<N>.token.tmp-XXXXXX", fsync, rename); files are created 0600.
// Token files hold PIN hashes and private keys: a token file is taken only when it is a
// regular file (no link, no FIFO) owned by the user and closed to others, in a folder
// owned by the user (or root) that others cannot write to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexil {
namespace softtoken {

using Bytes = std::vector<unsigned char>;
using AttrMap = std::map<unsigned long, Bytes>;  // attribute type -> value bytes

extern const char kDefaultManufacturer[];  // "Norda Co."
extern const char kDefaultModel[];         // "Vexil SIGNA"
constexpr uint32_t kDefaultPinIterations = 100000;
constexpr uint32_t kDefaultMaxTries = 10;
constexpr size_t kMinPinLen = 4;
constexpr size_t kMaxPinLen = 32;

// A PIN kept as PBKDF2-HMAC-SHA256(pin, salt, iterations); never the PIN itself.
struct PinRecord {
  bool set = false;
  Bytes salt;
  uint32_t iterations = 0;
  Bytes hash;
  uint32_t maxTries = kDefaultMaxTries;
  uint32_t triesLeft = kDefaultMaxTries;  // 0: locked
};

struct StoredObject {
  uint64_t uid = 0;  // stable within the token file
  AttrMap attrs;
};

struct TokenData {
  std::string label, manufacturer, model, serial;  // unpadded texts
  uint32_t pinIterations = kDefaultPinIterations;  // for PINs set from now on
  unsigned long extraFlags = 0;  // token flags reported as they stand (CKF_WRITE_PROTECTED, ...)
  PinRecord user, so;
  uint64_t nextUid = 1;
  std::vector<StoredObject> objects;  // token objects
};

// File contents; parseToken answers false for anything damaged (bad syntax, bad
// checksum, impossible values) and never reads out of bounds.
Bytes serializeToken(const TokenData& t);
bool parseToken(const Bytes& file, TokenData* out);

// $VEXIL_SOFTTOKEN_DIR, else $XDG_DATA_HOME (else ~/.local/share) + "/Norda Co./softtoken".
std::string storeDir();
std::string tokenPath(const std::string& dir, unsigned long slot);
std::string removedPath(const std::string& dir, unsigned long slot);
std::string lockPath(const std::string& dir, unsigned long slot);
// Slot ids of the token files in the folder, ascending; empty when it does not exist.
std::vector<unsigned long> listSlots(const std::string& dir);
// mkdir -p with mode 0700. true on success or when it exists.
bool makeDirs(const std::string& dir);

// getrandom(2); true when all n bytes were filled.
bool osRandom(void* buf, size_t n);

// Sets the record to a new salted hash of the PIN (tries reset). false on failure.
bool pinSet(PinRecord* rec, const unsigned char* pin, size_t len, uint32_t iterations);
// true when the PIN matches the record (constant-time compare). Leaves tries alone.
bool pinMatches(const PinRecord& rec, const unsigned char* pin, size_t len);

// An exclusive flock on the token's lock file, held for the object's lifetime. The lock
// file is opened without following a link and must be a regular file. Once locked, the
// temporary files that a writer of this token left behind when it was killed are removed
// (no writer is at work while the lock is held). wait false: not locked when another
// process holds the lock.
class TokenFileLock {
 public:
  TokenFileLock(const std::string& dir, unsigned long slot, bool wait = true);
  ~TokenFileLock();
  TokenFileLock(const TokenFileLock&) = delete;
  TokenFileLock& operator=(const TokenFileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes the temporary files that killed writers left in the store, each slot's under
// its lock (a slot whose lock another process holds is left alone).
void removeStaleTemps(const std::string& dir);

// Identity of a file's current contents and access (inode, size, mtime, type, mode,
// owner); `exists` false when absent. A link is followed only when asked for.
struct FileSig {
  bool exists = false;
  uint64_t ino = 0, size = 0;
  int64_t mtimeNs = 0;
  uint32_t mode = 0, uid = 0;
  bool operator==(const FileSig& o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
           mode == o.mode && uid == o.uid;
  }
  bool operator!=(const FileSig& o) const { return !(*this == o); }
};
FileSig fileSig(const std::string& path, bool followLink = false);

// Reads a whole regular file (a FIFO or device is refused without blocking, a link is
// followed); false when it cannot be read.
bool readFile(const std::string& path, Bytes* out);
// false with the reason when the store folder is not one to keep tokens in: not a
// folder, owned by another user (root excepted), or writable by group or others.
bool storeFolderSafe(const std::string& dir, std::string* why);
// Reads and parses a token file; false, with the reason when `why` is given, when the
// file or its folder is refused (see the top), it cannot be read or it is damaged.
bool loadTokenFile(const std::string& path, TokenData* out, std::string* why = nullptr);

// Replaces a file in two steps. prepare() writes the new contents to a temporary file
// beside it and syncs it (a full disk or a read-only folder fails here, the file
// untouched); commit() puts it in the file's place (rename). Dropped without commit(),
// the temporary file is removed. The new file has mode 0600 and an mtime above
// `afterMtimeNs` (the replaced version's), so every version of a token file has a
// FileSig of its own even when writes follow within a clock tick.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement() { abort(); }
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  bool prepare(const std::string& path, const Bytes& data, int64_t afterMtimeNs = 0);
  bool commit();
  void abort();

 private:
  std::string path_, tmp_;
};
// prepare() and commit() in one. false on failure, the old file then untouched.
bool writeFileAtomic(const std::string& path, const Bytes& data, int64_t afterMtimeNs = 0);

// What a new token file holds, as the tool and the test fixture give it.
struct TokenSetup {
  std::string label;
  std::string serial;
  std::string model = kDefaultModel;
  std::string manufacturer = kDefaultManufacturer;
  bool hasUserPin = false, hasSoPin = false;  // false: PIN not initialised / token not initialised
  std::string userPin, soPin;
  uint32_t maxTries = kDefaultMaxTries;
  uint32_t pinIterations = kDefaultPinIterations;
  unsigned long extraFlags = 0;
};
// Checks the field lengths (label 32, manufacturer 32, model 16, serial 16 bytes; PINs
// kMinPinLen..kMaxPinLen) and makes the token. false with a message on bad input.
bool makeTokenData(const TokenSetup& setup, TokenData* out, std::string* error);

// Status of creating a token file.
enum class CreateResult { kOk, kExists, kFailed };
// Writes a new token file for the slot under the lock; refuses an existing one, and a
// folder that storeFolderSafe refuses (kFailed, with the reason in `why` when given).
CreateResult createTokenFile(const std::string& dir, unsigned long slot, const TokenData& t,
                             std::string* why = nullptr);
// The lowest slot id without a token file.
unsigned long freeSlot(const std::string& dir);
// Pulls the token out of its slot for every process (writes the slot's marker file) or
// puts it back (removes the marker). false when the marker cannot be changed.
bool setTokenRemoved(const std::string& dir, unsigned long slot, bool removed);

}  // namespace softtoken
}  // namespace vexil
