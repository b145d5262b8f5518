// The soft token PKCS#11 module: general, slot, token, session, login, PIN, object
// and random functions, the journal, fault injection and the test-control table.
// Cryptographic entry points are in mechanisms.cpp.
#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <openssl/crypto.h>

#include "internal.h"

namespace vexil {
namespace softtoken {

namespace {

const char kLibraryDescription[] = "Vexil soft token";
// Bounds of the journal (see vexil_softtoken_control.h).
constexpr size_t kJournalMax = 65536;
constexpr size_t kJournalValueMax = VEXIL_SOFTTOKEN_JOURNAL_VALUE_MAX;
constexpr size_t kJournalBytesMax = VEXIL_SOFTTOKEN_JOURNAL_BYTES_MAX;

// Every function of the standard table, for fault injection by name.
const char* const kFunctionNames[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo",
    "C_InitToken", "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession",
    "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState",
    "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",
    "C_FindObjects", "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate",
    "C_EncryptFinal", "C_DecryptInit", "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal",
    "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey", "C_DigestFinal", "C_SignInit",
    "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit",
    "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey",
    "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
    "C_CancelFunction", "C_WaitForSlotEvent",
};

// The functions of the test-control table and C_VendorGetFunctionList, for
// inject_exception by name.
const char* const kControlNames[] = {
    "C_VendorGetFunctionList", "inject_fault", "clear_faults", "journal_count",
    "journal_entry", "journal_clear", "remove_token", "insert_token", "set_pin", "lock_pin",
    "end_login", "journal_enable", "inject_exception",
};

struct SessionObject {
  CK_SESSION_HANDLE owner;
  AttrMap attrs;
};

enum class TokenState { kAbsent, kPresent, kDamaged };

struct Slot {
  CK_SLOT_ID id = 0;
  TokenState state = TokenState::kAbsent;
  bool controlRemoved = false;
  FileSig sig;     // of the file the state was read from
  FileSig dirSig;  // of the store folder then: a change of its access is seen at once
  TokenData data;
  bool loggedIn = false;
  CK_USER_TYPE user = CKU_USER;
  std::map<uint64_t, CK_OBJECT_HANDLE> tokenHandles;  // uid -> handle
  std::unordered_map<uint64_t, size_t> tokenObjectAt;  // uid -> index in data.objects
  std::map<CK_OBJECT_HANDLE, SessionObject> sessionObjects;
};

struct HandleRef {
  CK_SLOT_ID slot;
  bool onToken;
  uint64_t uid;
};

// An exception that a test makes a call throw in place of its work.
enum : int { kNoException = 0, kThrowBadAlloc, kThrowRuntimeError };

struct Fault {
  std::string function;
  CK_ULONG nth, times, seen;
  CK_RV rv;
  int exception;  // thrown instead of answering rv, unless kNoException
};

}  // namespace

struct Entry {
  uint64_t seq = 0;  // numbers the calls journalled, from 1
  std::string function;
  CK_RV rv = CKR_OK;
  CK_SLOT_ID slot = CK_UNAVAILABLE_INFORMATION;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_USER_TYPE userType = CK_UNAVAILABLE_INFORMATION;
  CK_ULONG pinLen = 0;
  bool hasMechanism = false;
  CK_MECHANISM_TYPE mechanism = 0;
  Bytes mechParam;
  struct Attr {
    CK_ATTRIBUTE_TYPE type;
    bool hasValue;
    Bytes data;
    CK_ULONG len;
  };
  std::vector<Attr> t1, t2;
  std::vector<VEXIL_SOFTTOKEN_ATTR> view1, view2;
  size_t bytes = sizeof(Entry);  // what the entry holds, for the journal's bound

  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // Template values may be keys and PINs of objects: wiped, not just freed.
  ~Entry() {
    for (std::vector<Attr>* t : {&t1, &t2})
      for (Attr& a : *t) OPENSSL_cleanse(a.data.data(), a.data.size());
    OPENSSL_cleanse(mechParam.data(), mechParam.size());
  }
};

namespace {

struct ModuleState {
  std::mutex mu;
  bool initialized = false;
  std::string dir;
  std::map<CK_SLOT_ID, Slot> slots;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::map<CK_OBJECT_HANDLE, HandleRef> handles;
  CK_ULONG nextObject = 1, nextSession = 1;
  bool journalOn = false;  // switched by the test control only
  std::deque<std::unique_ptr<Entry>> journal;
  size_t journalBytes = 0;  // the sum of the entries' bytes
  uint64_t journalSeq = 0;  // of the newest entry
  std::vector<Fault> faults;
};

ModuleState* gState = nullptr;

// Kept until the module is unloaded: a process may still call in while static
// destructors run.
ModuleState& g() {
  static ModuleState* s = gState = new ModuleState;
  return *s;
}

// Drops the state (journal, faults, what C_Finalize was not called for) when the module
// is unloaded: on dlclose, and at exit only after every static destructor has run.
__attribute__((destructor)) void freeState() {
  delete gState;
}

void padCopy(unsigned char* field, size_t width, const std::string& text) {
  memset(field, ' ', width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string unpad(const unsigned char* field, size_t width) {
  size_t n = width;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

CK_OBJECT_HANDLE newObjectHandle_unlocked() {
  ModuleState& m = g();
  CK_ULONG h;
  do {
    h = m.nextObject++;
  } while (h == CK_INVALID_HANDLE || h == ~0UL || m.handles.count(h));
  return h;
}

Slot* slotFind_unlocked(CK_SLOT_ID id) {
  auto it = g().slots.find(id);
  return it == g().slots.end() ? nullptr : &it->second;
}

void forgetSessionObject_unlocked(Slot& sl, CK_OBJECT_HANDLE h) {
  sl.sessionObjects.erase(h);
  g().handles.erase(h);
}

// Ends the slot's login; private session objects go with it.
void endLogin_unlocked(Slot& sl) {
  sl.loggedIn = false;
  for (auto it = sl.sessionObjects.begin(); it != sl.sessionObjects.end();) {
    auto next = std::next(it);
    if (attrBool(it->second.attrs, CKA_PRIVATE, false)) forgetSessionObject_unlocked(sl, it->first);
    it = next;
  }
}

// The sessions open on a slot: all of them, and the read-write ones among them.
struct SessionCount {
  CK_ULONG all = 0, rw = 0;
};
SessionCount sessionCount_unlocked(CK_SLOT_ID id) {
  SessionCount c;
  for (const auto& s : g().sessions) {
    if (s.second.slot != id) continue;
    ++c.all;
    if (s.second.rw()) ++c.rw;
  }
  return c;
}

void closeSession_unlocked(CK_SESSION_HANDLE h) {
  ModuleState& m = g();
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return;
  Slot* sl = slotFind_unlocked(it->second.slot);
  m.sessions.erase(it);
  if (!sl) return;
  for (auto o = sl->sessionObjects.begin(); o != sl->sessionObjects.end();) {
    auto next = std::next(o);
    if (o->second.owner == h) forgetSessionObject_unlocked(*sl, o->first);
    o = next;
  }
  if (sessionCount_unlocked(sl->id).all == 0) endLogin_unlocked(*sl);
}

void closeSlotSessions_unlocked(Slot& sl) {
  ModuleState& m = g();
  std::vector<CK_SESSION_HANDLE> hs;
  for (const auto& s : m.sessions)
    if (s.second.slot == sl.id) hs.push_back(s.first);
  for (CK_SESSION_HANDLE h : hs) closeSession_unlocked(h);
  for (const auto& o : sl.sessionObjects) m.handles.erase(o.first);
  sl.sessionObjects.clear();
  sl.loggedIn = false;
}

// Gives every token object a handle; handles of vanished objects are dropped.
void reindex_unlocked(Slot& sl) {
  ModuleState& m = g();
  std::map<uint64_t, CK_OBJECT_HANDLE> next;
  for (const StoredObject& o : sl.data.objects) {
    auto it = sl.tokenHandles.find(o.uid);
    CK_OBJECT_HANDLE h;
    if (it != sl.tokenHandles.end()) {
      h = it->second;
    } else {
      h = newObjectHandle_unlocked();
      m.handles[h] = HandleRef{sl.id, true, o.uid};
    }
    next[o.uid] = h;
  }
  for (const auto& old : sl.tokenHandles)
    if (!next.count(old.first)) m.handles.erase(old.second);
  sl.tokenHandles = std::move(next);
  sl.tokenObjectAt.clear();
  sl.tokenObjectAt.reserve(sl.data.objects.size());
  for (size_t i = 0; i < sl.data.objects.size(); ++i) sl.tokenObjectAt[sl.data.objects[i].uid] = i;
}

void forgetTokenObjects_unlocked(Slot& sl) {
  for (const auto& t : sl.tokenHandles) g().handles.erase(t.second);
  sl.tokenHandles.clear();
  sl.tokenObjectAt.clear();
  sl.data = TokenData();
}

// Brings the slot in line with its files: pulled out (marker file or test control),
// gone, damaged, or changed by another process (reloaded).
void slotSync_unlocked(Slot& sl) {
  const std::string& dir = g().dir;
  FileSig sig = fileSig(tokenPath(dir, sl.id));
  FileSig dirSig = fileSig(dir, true);
  bool removed = sl.controlRemoved || fileSig(removedPath(dir, sl.id)).exists || !sig.exists;
  if (removed) {
    if (sl.state != TokenState::kAbsent) {
      closeSlotSessions_unlocked(sl);
      forgetTokenObjects_unlocked(sl);
      sl.state = TokenState::kAbsent;
      sl.sig = sl.dirSig = FileSig();
    }
    return;
  }
  if (sl.state != TokenState::kAbsent && sig == sl.sig && dirSig == sl.dirSig) return;
  sl.dirSig = dirSig;
  TokenData d;
  if (!loadTokenFile(tokenPath(dir, sl.id), &d)) {
    if (sl.state != TokenState::kDamaged) {
      closeSlotSessions_unlocked(sl);
      forgetTokenObjects_unlocked(sl);
    }
    sl.state = TokenState::kDamaged;
    sl.sig = sig;
    return;
  }
  if (sl.state != TokenState::kPresent) closeSlotSessions_unlocked(sl);
  sl.data = std::move(d);
  sl.state = TokenState::kPresent;
  sl.sig = sig;
  reindex_unlocked(sl);
}

void rescan_unlocked() {
  ModuleState& m = g();
  for (unsigned long id : listSlots(m.dir)) {
    if (!m.slots.count(id)) {
      Slot sl;
      sl.id = id;
      m.slots[id] = std::move(sl);
    }
  }
  for (auto& s : m.slots) slotSync_unlocked(s.second);
}

CK_RV tokenRv(const Slot& sl) {
  switch (sl.state) {
    case TokenState::kAbsent: return CKR_TOKEN_NOT_PRESENT;
    case TokenState::kDamaged: return CKR_TOKEN_NOT_RECOGNIZED;
    case TokenState::kPresent: return CKR_OK;
  }
  return CKR_GENERAL_ERROR;
}

// The slot, brought in line with its files. CKR_SLOT_ID_INVALID for an unknown one.
CK_RV slotGet_unlocked(CK_SLOT_ID id, Slot** out) {
  Slot* sl = slotFind_unlocked(id);
  if (!sl) return CKR_SLOT_ID_INVALID;
  slotSync_unlocked(*sl);
  *out = sl;
  return CKR_OK;
}

// As slotGet_unlocked, and the slot must hold a recognised token (tokenRv).
CK_RV slotWithToken_unlocked(CK_SLOT_ID id, Slot** out) {
  if (CK_RV rv = slotGet_unlocked(id, out)) return rv;
  return tokenRv(**out);
}

// A PIN to check before a change: the record it is checked against (null: no check)
// and the PIN given.
struct PinCheck {
  std::function<PinRecord*(TokenData&)> record;
  const CK_UTF8CHAR* pin;
  CK_ULONG len;
};

// Checks a PIN under the token file's lock; `d` is the token as it is in `path` now. A
// failure costs a try, a success restores them (*write when that changes the record).
// The failed try is written down before the PIN is compared: when it cannot be (a
// read-only folder, a full disk) the PIN is not tried at all and the answer is
// CKR_DEVICE_ERROR, so that tries are never free and the answer never tells a right PIN
// from a wrong one. On CKR_PIN_INCORRECT the counted state is in the file and in `sl`.
CK_RV pinTry_unlocked(Slot& sl, const std::string& path, const FileSig& sig, TokenData& d,
                      const PinCheck& check, bool* write) {
  PinRecord* rec = check.record(d);
  if (!rec) return CKR_OK;
  if (!rec->set) return CKR_USER_PIN_NOT_INITIALIZED;
  if (rec->triesLeft == 0) return CKR_PIN_LOCKED;
  const uint32_t before = rec->triesLeft;
  rec->triesLeft--;
  FileReplacement counted;
  if (!counted.prepare(path, serializeToken(d), sig.mtimeNs)) return CKR_DEVICE_ERROR;
  if (!pinMatches(*rec, check.pin, check.len)) {
    if (!counted.commit()) return CKR_DEVICE_ERROR;
    sl.data = d;
    sl.sig = fileSig(path);
    reindex_unlocked(sl);
    return CKR_PIN_INCORRECT;
  }
  counted.abort();
  rec->triesLeft = rec->maxTries;
  if (before != rec->maxTries) *write = true;
  return CKR_OK;
}

// Changes the token file under its flock: picks up another process's write first,
// checks the PIN when one is given (pinTry_unlocked), applies `change` to a copy and,
// when it asks for it (*write), replaces the file atomically. A damaged or vanished
// file is never written. Sessions are not closed here, so callers' session pointers
// stay valid.
CK_RV tokenModify_unlocked(Slot& sl, const std::function<CK_RV(TokenData&, bool*)>& change,
                           const PinCheck* pinCheck = nullptr) {
  if (CK_RV rv = tokenRv(sl)) return rv;
  const std::string& dir = g().dir;
  if (!storeFolderSafe(dir, nullptr)) return CKR_DEVICE_ERROR;
  TokenFileLock lock(dir, sl.id);
  if (!lock.locked()) return CKR_DEVICE_ERROR;
  std::string path = tokenPath(dir, sl.id);
  FileSig sig = fileSig(path);
  if (!sig.exists) return CKR_DEVICE_REMOVED;
  if (sig != sl.sig) {
    TokenData d;
    if (!loadTokenFile(path, &d)) return CKR_TOKEN_NOT_RECOGNIZED;
    sl.data = std::move(d);
    sl.sig = sig;
    reindex_unlocked(sl);
  }
  TokenData d = sl.data;
  bool write = false;
  CK_RV rv = CKR_OK;
  if (pinCheck) rv = pinTry_unlocked(sl, path, sig, d, *pinCheck, &write);
  if (rv != CKR_OK) return rv;
  rv = change(d, &write);
  if (write) {
    if (!writeFileAtomic(path, serializeToken(d), sig.mtimeNs)) return CKR_DEVICE_ERROR;
    sl.data = std::move(d);
    sl.sig = fileSig(path);
    reindex_unlocked(sl);
  }
  return rv;
}

CK_RV noChange(TokenData&, bool*) { return CKR_OK; }

CK_RV pinLenCheck(const CK_UTF8CHAR* pin, CK_ULONG len) {
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  if (len < kMinPinLen || len > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  return CKR_OK;
}

CK_FLAGS pinFlags(const PinRecord& p, CK_FLAGS low, CK_FLAGS final, CK_FLAGS locked) {
  if (!p.set) return 0;
  if (p.triesLeft == 0) return locked;
  CK_FLAGS f = 0;
  if (p.triesLeft < p.maxTries) f |= low;
  if (p.triesLeft == 1) f |= final;
  return f;
}

Slot& slotOf_unlocked(const Session& s) { return g().slots.at(s.slot); }

template <size_t N>
bool nameIn(const char* const (&names)[N], const char* name) {
  for (const char* n : names)
    if (strcmp(n, name) == 0) return true;
  return false;
}

bool fnKnown(const char* name) { return nameIn(kFunctionNames, name); }

// Counts a call of the named function against the injected faults and drops the ones
// it uses up. The first fault that hits gives the call's answer or exception.
void faultsMeet_unlocked(const char* function, CK_RV* rv, int* exception) {
  std::vector<Fault>& faults = g().faults;
  for (size_t i = 0; i < faults.size();) {
    Fault& f = faults[i];
    if (f.function != function) {
      ++i;
      continue;
    }
    ++f.seen;
    bool hit = f.seen >= f.nth && (f.times == 0 || f.seen < f.nth + f.times);
    if (hit && *rv == CKR_OK && *exception == kNoException) {
      *rv = f.rv;
      *exception = f.exception;
    }
    if (f.times != 0 && f.seen >= f.nth + f.times - 1) {
      faults.erase(faults.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
}

void throwInjected(int exception) {
  if (exception == kThrowBadAlloc) throw std::bad_alloc();
  if (exception == kThrowRuntimeError) throw std::runtime_error("exception injected by the test control");
}

// The journal entry of this thread's call that an exception left, for entryFailure().
thread_local uint64_t tUnwoundEntry = 0;

// Copies a template into a journal entry; a value longer than kJournalValueMax is
// recorded by its length only.
void recordTemplate(Entry* e, std::vector<Entry::Attr>* out, const CK_ATTRIBUTE* t, CK_ULONG n,
                    bool values) {
  if (!t) return;
  out->reserve(n);
  for (CK_ULONG i = 0; i < n; ++i) {
    Entry::Attr a;
    a.type = t[i].type;
    a.len = t[i].ulValueLen;
    a.hasValue = values && t[i].pValue && t[i].ulValueLen <= kJournalValueMax;
    if (a.hasValue) {
      const unsigned char* p = static_cast<const unsigned char*>(t[i].pValue);
      a.data.assign(p, p + t[i].ulValueLen);
    }
    e->bytes += sizeof(Entry::Attr) + sizeof(VEXIL_SOFTTOKEN_ATTR) + a.data.size();
    out->push_back(std::move(a));
  }
}

// Drops the oldest calls until the journal is within its bounds; the newest call stays.
void journalTrim_unlocked() {
  ModuleState& m = g();
  while (m.journal.size() > 1 && (m.journal.size() > kJournalMax || m.journalBytes > kJournalBytesMax)) {
    m.journalBytes -= m.journal.front()->bytes;
    m.journal.pop_front();
  }
}

void journalClear_unlocked() {
  ModuleState& m = g();
  m.journal.clear();
  m.journalBytes = 0;
}

}  // namespace

// ---- Call ---------------------------------------------------------------------------

Call::Call(const char* function)
    : lock_(g().mu), entry_(nullptr), injected_(CKR_OK), exception_(kNoException),
      uncaught_(std::uncaught_exceptions()) {
  ModuleState& m = g();
  if (m.journalOn) {
    std::unique_ptr<Entry> e(new Entry);
    e->function = function;
    e->seq = ++m.journalSeq;
    entry_ = e.get();
    m.journal.push_back(std::move(e));
  }
  faultsMeet_unlocked(function, &injected_, &exception_);
}

// The lock is still held here: the entry's size is final, the journal is trimmed. A call
// that an exception leaves ends the operation it was a step of; entryFailure() gives its
// entry the answer.
Call::~Call() {
  ModuleState& m = g();
  if (std::uncaught_exceptions() > uncaught_) {
    if (stepKind_ >= 0) {
      auto it = m.sessions.find(stepSession_);
      if (it != m.sessions.end()) it->second.op[stepKind_].reset();
    }
    if (entry_) tUnwoundEntry = entry_->seq;
  }
  if (!entry_) return;
  m.journalBytes += entry_->bytes;
  journalTrim_unlocked();
}

Call& Call::slot(CK_SLOT_ID id) {
  if (entry_) entry_->slot = id;
  return *this;
}
Call& Call::session(CK_SESSION_HANDLE h) {
  if (entry_) entry_->session = h;
  return *this;
}
Call& Call::object(CK_OBJECT_HANDLE h) {
  if (entry_) entry_->object = h;
  return *this;
}
Call& Call::userType(CK_USER_TYPE u) {
  if (entry_) entry_->userType = u;
  return *this;
}
Call& Call::pinLength(CK_ULONG len) {
  if (entry_) entry_->pinLen = len;
  return *this;
}
Call& Call::mechanism(const CK_MECHANISM* mech) {
  if (!mech || !entry_) return *this;
  entry_->hasMechanism = true;
  entry_->mechanism = mech->mechanism;
  if (mech->pParameter && mech->ulParameterLen && mech->ulParameterLen <= kJournalValueMax) {
    const unsigned char* p = static_cast<const unsigned char*>(mech->pParameter);
    entry_->mechParam.assign(p, p + mech->ulParameterLen);
    entry_->bytes += entry_->mechParam.size();
  }
  return *this;
}
Call& Call::templ(const CK_ATTRIBUTE* t, CK_ULONG n) {
  if (entry_) recordTemplate(entry_, &entry_->t1, t, n, true);
  return *this;
}
Call& Call::templ2(const CK_ATTRIBUTE* t, CK_ULONG n) {
  if (entry_) recordTemplate(entry_, &entry_->t2, t, n, true);
  return *this;
}
Call& Call::outputTemplate(const CK_ATTRIBUTE* t, CK_ULONG n) {
  if (entry_) recordTemplate(entry_, &entry_->t1, t, n, false);
  return *this;
}

Call& Call::step(CK_SESSION_HANDLE h, OpKind kind) {
  stepSession_ = h;
  stepKind_ = kind;
  return *this;
}

CK_RV Call::injected() {
  throwInjected(exception_);
  return injected_;
}

CK_RV Call::fault() {
  throwInjected(exception_);
  if (injected_) return injected_;
  return g().initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV Call::ret(CK_RV rv) {
  if (entry_) entry_->rv = rv;
  return rv;
}

CK_RV entryFailure() noexcept {
  CK_RV rv = CKR_GENERAL_ERROR;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
  }
  uint64_t seq = tUnwoundEntry;
  tUnwoundEntry = 0;
  if (!seq) return rv;
  try {
    // Other calls may have come in since: the entry is found by its number, unless it
    // was dropped meanwhile.
    std::lock_guard<std::mutex> lock(g().mu);
    std::deque<std::unique_ptr<Entry>>& j = g().journal;
    for (auto it = j.rbegin(); it != j.rend(); ++it) {
      if ((*it)->seq != seq) continue;
      (*it)->rv = rv;
      break;
    }
  } catch (...) {
  }
  return rv;
}

// ---- Shared internals ---------------------------------------------------------------

CK_RV sessionGet_unlocked(CK_SESSION_HANDLE h, Session** out) {
  ModuleState& m = g();
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot* sl = slotFind_unlocked(it->second.slot);
  if (!sl) return CKR_SESSION_HANDLE_INVALID;
  slotSync_unlocked(*sl);
  it = m.sessions.find(h);
  if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  *out = &it->second;
  return CKR_OK;
}

bool userLoggedIn_unlocked(const Session& s) {
  const Slot* sl = slotFind_unlocked(s.slot);
  return sl && sl->loggedIn && sl->user == CKU_USER;
}

CK_STATE sessionState_unlocked(const Session& s) {
  const Slot* sl = slotFind_unlocked(s.slot);
  bool in = sl && sl->loggedIn;
  if (in && sl->user == CKU_SO) return CKS_RW_SO_FUNCTIONS;
  if (s.rw()) return in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  return in ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}

CK_RV slotTokenCheck_unlocked(CK_SLOT_ID id) {
  if (!g().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot* sl;
  return slotWithToken_unlocked(id, &sl);
}

const TokenData& tokenData_unlocked(const Session& s) { return slotOf_unlocked(s).data; }

namespace {

// The object behind a handle, visible or not; null when there is none on the slot.
AttrMap* objectAny_unlocked(Slot& sl, CK_OBJECT_HANDLE h, bool* onToken, uint64_t* uid) {
  if (h == CK_INVALID_HANDLE || h == ~0UL) return nullptr;
  auto it = g().handles.find(h);
  if (it == g().handles.end() || it->second.slot != sl.id) return nullptr;
  *onToken = it->second.onToken;
  *uid = it->second.uid;
  if (it->second.onToken) {
    auto at = sl.tokenObjectAt.find(it->second.uid);
    return at == sl.tokenObjectAt.end() ? nullptr : &sl.data.objects[at->second].attrs;
  }
  auto so = sl.sessionObjects.find(h);
  return so == sl.sessionObjects.end() ? nullptr : &so->second.attrs;
}

}  // namespace

CK_RV objectGet_unlocked(const Session& s, CK_OBJECT_HANDLE h, const AttrMap** out) {
  Slot& sl = slotOf_unlocked(s);
  bool onToken;
  uint64_t uid;
  const AttrMap* a = objectAny_unlocked(sl, h, &onToken, &uid);
  if (!a) return CKR_OBJECT_HANDLE_INVALID;
  if (attrBool(*a, CKA_PRIVATE, false) && !userLoggedIn_unlocked(s))
    return CKR_OBJECT_HANDLE_INVALID;
  *out = a;
  return CKR_OK;
}

CK_RV keyForUse_unlocked(const Session& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage,
                         CK_OBJECT_CLASS cls, const AttrMap** out) {
  const AttrMap* a;
  if (objectGet_unlocked(s, h, &a)) return CKR_KEY_HANDLE_INVALID;
  CK_OBJECT_CLASS c = attrUlong(*a, CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
  if (c != CKO_PUBLIC_KEY && c != CKO_PRIVATE_KEY && c != CKO_SECRET_KEY)
    return CKR_KEY_HANDLE_INVALID;
  if (c != cls) return CKR_KEY_TYPE_INCONSISTENT;
  if (!attrBool(*a, usage, false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  *out = a;
  return CKR_OK;
}

CK_RV objectsAdd_unlocked(Session& s, std::vector<AttrMap> objs, CK_OBJECT_HANDLE* handles) {
  if (!handles) return CKR_ARGUMENTS_BAD;
  bool anyToken = false;
  for (const AttrMap& a : objs) {
    if (CK_RV rv = checkComplete(a, ObjectOrigin::kCreate)) return rv;
    bool tok = attrBool(a, CKA_TOKEN, false);
    if (tok && !s.rw()) return CKR_SESSION_READ_ONLY;
    if (attrBool(a, CKA_PRIVATE, false) && !userLoggedIn_unlocked(s)) return CKR_USER_NOT_LOGGED_IN;
    anyToken = anyToken || tok;
  }
  Slot& sl = slotOf_unlocked(s);
  std::vector<uint64_t> uids(objs.size(), 0);
  if (anyToken) {
    CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
      for (size_t i = 0; i < objs.size(); ++i) {
        if (!attrBool(objs[i], CKA_TOKEN, false)) continue;
        StoredObject o;
        o.uid = d.nextUid++;
        o.attrs = objs[i];
        uids[i] = o.uid;
        d.objects.push_back(std::move(o));
      }
      *write = true;
      return CKR_OK;
    });
    if (rv) return rv;
  }
  for (size_t i = 0; i < objs.size(); ++i) {
    if (uids[i]) {
      handles[i] = sl.tokenHandles.at(uids[i]);
      continue;
    }
    CK_OBJECT_HANDLE h = newObjectHandle_unlocked();
    g().handles[h] = HandleRef{sl.id, false, 0};
    sl.sessionObjects[h] = SessionObject{s.handle, std::move(objs[i])};
    handles[i] = h;
  }
  return CKR_OK;
}

}  // namespace softtoken
}  // namespace vexil

using namespace vexil::softtoken;

namespace {

// ---- Test control -----------------------------------------------------------------

// The module lock for a function of the test-control table (or C_VendorGetFunctionList):
// throws, with the lock held, an exception injected into that function.
class ControlLock {
 public:
  explicit ControlLock(const char* function) : lock_(g().mu) {
    CK_RV unused = CKR_OK;
    int exception = kNoException;
    faultsMeet_unlocked(function, &unused, &exception);
    throwInjected(exception);
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

CK_RV ctlInjectFault(const char* function, CK_ULONG nth, CK_ULONG times, CK_RV rv) try {
  if (!function || !fnKnown(function) || nth == 0) return CKR_ARGUMENTS_BAD;
  ControlLock lock("inject_fault");
  g().faults.push_back(Fault{function, nth, times, 0, rv, kNoException});
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlInjectException(const char* function, CK_BBOOL badAlloc) try {
  if (!function || !(fnKnown(function) || nameIn(kControlNames, function))) return CKR_ARGUMENTS_BAD;
  ControlLock lock("inject_exception");
  g().faults.push_back(Fault{function, 1, 1, 0, CKR_OK, badAlloc ? kThrowBadAlloc : kThrowRuntimeError});
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlClearFaults() try {
  ControlLock lock("clear_faults");
  g().faults.clear();
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlJournalCount(CK_ULONG* n) try {
  if (!n) return CKR_ARGUMENTS_BAD;
  ControlLock lock("journal_count");
  *n = g().journal.size();
  return CKR_OK;
} catch (...) { return entryFailure(); }

void fillView(const std::vector<Entry::Attr>& t, std::vector<VEXIL_SOFTTOKEN_ATTR>* view) {
  view->clear();
  for (const Entry::Attr& a : t)
    view->push_back(VEXIL_SOFTTOKEN_ATTR{a.type, a.hasValue ? a.data.data() : nullptr, a.len});
}

CK_RV ctlJournalEntry(CK_ULONG index, VEXIL_SOFTTOKEN_CALL* out) try {
  if (!out) return CKR_ARGUMENTS_BAD;
  ControlLock lock("journal_entry");
  if (index >= g().journal.size()) return CKR_ARGUMENTS_BAD;
  Entry& e = *g().journal[index];
  fillView(e.t1, &e.view1);
  fillView(e.t2, &e.view2);
  out->function = e.function.c_str();
  out->rv = e.rv;
  out->slot = e.slot;
  out->session = e.session;
  out->object = e.object;
  out->user_type = e.userType;
  out->pin_len = e.pinLen;
  out->has_mechanism = e.hasMechanism ? CK_TRUE : CK_FALSE;
  out->mechanism = e.mechanism;
  out->mechanism_param = e.mechParam.empty() ? nullptr : e.mechParam.data();
  out->mechanism_param_len = e.mechParam.size();
  out->template_len = e.view1.size();
  out->template_attrs = e.view1.empty() ? nullptr : e.view1.data();
  out->template2_len = e.view2.size();
  out->template2_attrs = e.view2.empty() ? nullptr : e.view2.data();
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlJournalClear() try {
  ControlLock lock("journal_clear");
  journalClear_unlocked();
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlJournalEnable(CK_BBOOL on) try {
  ControlLock lock("journal_enable");
  g().journalOn = on != CK_FALSE;
  if (!g().journalOn) journalClear_unlocked();
  return CKR_OK;
} catch (...) { return entryFailure(); }

CK_RV ctlSetRemoved(const char* function, CK_SLOT_ID id, bool removed) {
  ControlLock lock(function);
  if (!g().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot* sl = slotFind_unlocked(id);
  if (!sl) return CKR_SLOT_ID_INVALID;
  sl->controlRemoved = removed;
  slotSync_unlocked(*sl);
  return CKR_OK;
}

CK_RV ctlRemoveToken(CK_SLOT_ID id) try {
  return ctlSetRemoved("remove_token", id, true);
} catch (...) { return entryFailure(); }
CK_RV ctlInsertToken(CK_SLOT_ID id) try {
  return ctlSetRemoved("insert_token", id, false);
} catch (...) { return entryFailure(); }

CK_RV ctlPinChange(const char* function, CK_SLOT_ID id, CK_USER_TYPE user, const CK_UTF8CHAR* pin,
                   CK_ULONG len, bool lockIt) {
  ControlLock lock(function);
  if (!g().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
  if (!lockIt && !pin && len) return CKR_ARGUMENTS_BAD;
  Slot* sl;
  if (CK_RV rv = slotGet_unlocked(id, &sl)) return rv;
  return tokenModify_unlocked(*sl, [&](TokenData& d, bool* write) {
    PinRecord& rec = user == CKU_SO ? d.so : d.user;
    if (lockIt) {
      if (!rec.set) return CKR_USER_PIN_NOT_INITIALIZED;
      rec.triesLeft = 0;
    } else if (!pinSet(&rec, pin, len, d.pinIterations)) {
      return CKR_DEVICE_ERROR;
    }
    *write = true;
    return CKR_OK;
  });
}

CK_RV ctlSetPin(CK_SLOT_ID id, CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG len) try {
  return ctlPinChange("set_pin", id, user, pin, len, false);
} catch (...) { return entryFailure(); }
CK_RV ctlLockPin(CK_SLOT_ID id, CK_USER_TYPE user) try {
  return ctlPinChange("lock_pin", id, user, nullptr, 0, true);
} catch (...) { return entryFailure(); }

CK_RV ctlEndLogin(CK_SESSION_HANDLE h) try {
  ControlLock lock("end_login");
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(h, &s)) return rv;
  endLogin_unlocked(slotOf_unlocked(*s));
  return CKR_OK;
} catch (...) { return entryFailure(); }

VEXIL_SOFTTOKEN_CONTROL gControl = {
    VEXIL_SOFTTOKEN_CONTROL_VERSION,
    ctlInjectFault,
    ctlClearFaults,
    ctlJournalCount,
    ctlJournalEntry,
    ctlJournalClear,
    ctlRemoveToken,
    ctlInsertToken,
    ctlSetPin,
    ctlLockPin,
    ctlEndLogin,
    ctlJournalEnable,
    ctlInjectException,
};

}  // namespace

extern CK_FUNCTION_LIST gFunctionList;

// ---- General ------------------------------------------------------------------------

EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) try {
  Call call("C_Initialize");
  if (CK_RV rv = call.injected()) return call.ret(rv);
  ModuleState& m = g();
  if (m.initialized) return call.ret(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  if (pInitArgs) {
    const CK_C_INITIALIZE_ARGS* a = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (a->pReserved) return call.ret(CKR_ARGUMENTS_BAD);
    int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    if (given != 0 && given != 4) return call.ret(CKR_ARGUMENTS_BAD);
    // Only the operating system's locking is used.
    if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return call.ret(CKR_CANT_LOCK);
  }
  m.dir = storeDir();
  m.initialized = true;
  removeStaleTemps(m.dir);
  rescan_unlocked();
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) try {
  Call call("C_Finalize");
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (pReserved) return call.ret(CKR_ARGUMENTS_BAD);
  ModuleState& m = g();
  m.sessions.clear();
  m.slots.clear();
  m.handles.clear();
  m.initialized = false;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) try {
  Call call("C_GetInfo");
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion.major = 2;
  pInfo->cryptokiVersion.minor = 40;
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kDefaultManufacturer);
  pInfo->flags = 0;
  padCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kLibraryDescription);
  pInfo->libraryVersion.major = 1;
  pInfo->libraryVersion.minor = 0;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) try {
  Call call("C_GetFunctionList");
  if (CK_RV rv = call.injected()) return call.ret(rv);
  if (!ppFunctionList) return call.ret(CKR_ARGUMENTS_BAD);
  *ppFunctionList = &gFunctionList;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_VendorGetFunctionList(VEXIL_SOFTTOKEN_CONTROL_PTR* list_out) try {
  if (!list_out) return CKR_ARGUMENTS_BAD;
  ControlLock lock("C_VendorGetFunctionList");
  *list_out = &gControl;
  return CKR_OK;
} catch (...) { return entryFailure(); }

// ---- Slots and tokens ---------------------------------------------------------------

EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) try {
  Call call("C_GetSlotList");
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pulCount) return call.ret(CKR_ARGUMENTS_BAD);
  rescan_unlocked();
  std::vector<CK_SLOT_ID> ids;
  for (const auto& s : g().slots)
    if (!tokenPresent || s.second.state != TokenState::kAbsent) ids.push_back(s.first);
  if (!pSlotList) {
    *pulCount = ids.size();
    return call.ret(CKR_OK);
  }
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return call.ret(CKR_BUFFER_TOO_SMALL);
  }
  for (size_t i = 0; i < ids.size(); ++i) pSlotList[i] = ids[i];
  *pulCount = ids.size();
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) try {
  Call call("C_GetSlotInfo");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  Slot* sl;
  if (CK_RV rv = slotGet_unlocked(slotID, &sl)) return call.ret(rv);
  memset(pInfo, 0, sizeof *pInfo);
  padCopy(pInfo->slotDescription, sizeof pInfo->slotDescription,
          "Vexil soft token slot " + std::to_string(slotID));
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kDefaultManufacturer);
  pInfo->flags = CKF_REMOVABLE_DEVICE;
  if (sl->state != TokenState::kAbsent) pInfo->flags |= CKF_TOKEN_PRESENT;
  pInfo->hardwareVersion.major = 1;
  pInfo->firmwareVersion.major = 1;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) try {
  Call call("C_GetTokenInfo");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  Slot* sl;
  if (CK_RV rv = slotWithToken_unlocked(slotID, &sl)) return call.ret(rv);
  const TokenData& d = sl->data;
  memset(pInfo, 0, sizeof *pInfo);
  padCopy(pInfo->label, sizeof pInfo->label, d.label);
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, d.manufacturer);
  padCopy(pInfo->model, sizeof pInfo->model, d.model);
  padCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, d.serial);
  CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED | d.extraFlags;
  if (d.so.set) f |= CKF_TOKEN_INITIALIZED;
  if (d.user.set) f |= CKF_USER_PIN_INITIALIZED;
  f |= pinFlags(d.user, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
  f |= pinFlags(d.so, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
  pInfo->flags = f;
  SessionCount sessions = sessionCount_unlocked(slotID);
  pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulSessionCount = sessions.all;
  pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulRwSessionCount = sessions.rw;
  pInfo->ulMaxPinLen = kMaxPinLen;
  pInfo->ulMinPinLen = kMinPinLen;
  pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->hardwareVersion.major = 1;
  pInfo->firmwareVersion.major = 1;
  memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) try {
  Call call("C_WaitForSlotEvent");
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_SUPPORTED);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                         CK_UTF8CHAR_PTR pLabel) try {
  Call call("C_InitToken");
  call.slot(slotID).pinLength(ulPinLen);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pLabel) return call.ret(CKR_ARGUMENTS_BAD);
  Slot* sl;
  if (CK_RV rv = slotWithToken_unlocked(slotID, &sl)) return call.ret(rv);
  if (sl->data.extraFlags & CKF_WRITE_PROTECTED) return call.ret(CKR_TOKEN_WRITE_PROTECTED);
  if (sessionCount_unlocked(slotID).all) return call.ret(CKR_SESSION_EXISTS);
  if (CK_RV rv = pinLenCheck(pPin, ulPinLen)) return call.ret(rv);
  std::string label = unpad(pLabel, 32);
  // An initialised token checks its SO PIN; a new one takes the PIN as its SO PIN.
  PinCheck check{[](TokenData& d) { return d.so.set ? &d.so : nullptr; }, pPin, ulPinLen};
  CK_RV rv = tokenModify_unlocked(*sl, [&](TokenData& d, bool* write) {
    if (!d.so.set && !pinSet(&d.so, pPin, ulPinLen, d.pinIterations)) return CKR_DEVICE_ERROR;
    d.label = label;
    // What cannot be destroyed stays, as the keys a maker builds into a token do.
    d.objects.erase(std::remove_if(d.objects.begin(), d.objects.end(),
                                   [](const StoredObject& o) {
                                     return attrBool(o.attrs, CKA_DESTROYABLE, true);
                                   }),
                    d.objects.end());
    d.user = PinRecord();
    *write = true;
    return CKR_OK;
  }, &check);
  return call.ret(rv);
} catch (...) { return entryFailure(); }

// ---- Sessions -----------------------------------------------------------------------

EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                           CK_SESSION_HANDLE_PTR phSession) try {
  Call call("C_OpenSession");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!phSession) return call.ret(CKR_ARGUMENTS_BAD);
  Slot* sl;
  if (CK_RV rv = slotWithToken_unlocked(slotID, &sl)) return call.ret(rv);
  if (!(flags & CKF_SERIAL_SESSION)) return call.ret(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  if ((flags & CKF_RW_SESSION) && (sl->data.extraFlags & CKF_WRITE_PROTECTED))
    return call.ret(CKR_TOKEN_WRITE_PROTECTED);
  if (!(flags & CKF_RW_SESSION) && sl->loggedIn && sl->user == CKU_SO)
    return call.ret(CKR_SESSION_READ_WRITE_SO_EXISTS);
  ModuleState& m = g();
  CK_SESSION_HANDLE h;
  do {
    h = m.nextSession++;
  } while (h == CK_INVALID_HANDLE || h == ~0UL || m.sessions.count(h));
  Session& s = m.sessions[h];
  s.handle = h;
  s.slot = slotID;
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  *phSession = h;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) try {
  Call call("C_CloseSession");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  closeSession_unlocked(hSession);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) try {
  Call call("C_CloseAllSessions");
  call.slot(slotID);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Slot* sl;
  if (CK_RV rv = slotGet_unlocked(slotID, &sl)) return call.ret(rv);
  closeSlotSessions_unlocked(*sl);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) try {
  Call call("C_GetSessionInfo");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pInfo) return call.ret(CKR_ARGUMENTS_BAD);
  pInfo->slotID = s->slot;
  pInfo->state = sessionState_unlocked(*s);
  pInfo->flags = s->flags;
  pInfo->ulDeviceError = 0;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// ---- Login and PINs -----------------------------------------------------------------

EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                     CK_ULONG ulPinLen) try {
  Call call("C_Login");
  call.session(hSession).userType(userType).pinLength(ulPinLen);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (userType == CKU_CONTEXT_SPECIFIC) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  if (userType != CKU_USER && userType != CKU_SO) return call.ret(CKR_USER_TYPE_INVALID);
  if (!pPin && ulPinLen) return call.ret(CKR_ARGUMENTS_BAD);
  Slot& sl = slotOf_unlocked(*s);
  if (sl.loggedIn)
    return call.ret(sl.user == userType ? CKR_USER_ALREADY_LOGGED_IN
                                        : CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  if (userType == CKU_SO) {
    SessionCount c = sessionCount_unlocked(sl.id);
    if (c.all != c.rw) return call.ret(CKR_SESSION_READ_ONLY_EXISTS);
  }
  if (CK_RV rv = pinLenCheck(pPin, ulPinLen)) return call.ret(rv);
  PinCheck check{[&](TokenData& d) { return userType == CKU_SO ? &d.so : &d.user; }, pPin, ulPinLen};
  CK_RV rv = tokenModify_unlocked(sl, noChange, &check);
  if (rv == CKR_OK) {
    sl.loggedIn = true;
    sl.user = userType;
  }
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) try {
  Call call("C_Logout");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!sl.loggedIn) return call.ret(CKR_USER_NOT_LOGGED_IN);
  endLogin_unlocked(sl);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) try {
  Call call("C_InitPIN");
  call.session(hSession).pinLength(ulPinLen);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!s->rw()) return call.ret(CKR_SESSION_READ_ONLY);
  if (!sl.loggedIn || sl.user != CKU_SO) return call.ret(CKR_USER_NOT_LOGGED_IN);
  if (CK_RV rv = pinLenCheck(pPin, ulPinLen)) return call.ret(rv);
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    if (!pinSet(&d.user, pPin, ulPinLen, d.pinIterations)) return CKR_DEVICE_ERROR;
    *write = true;
    return CKR_OK;
  });
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) try {
  Call call("C_SetPIN");
  call.session(hSession).pinLength(ulNewLen);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!s->rw()) return call.ret(CKR_SESSION_READ_ONLY);
  if (!pOldPin && ulOldLen) return call.ret(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = pinLenCheck(pNewPin, ulNewLen)) return call.ret(rv);
  bool so = sl.loggedIn && sl.user == CKU_SO;
  PinCheck check{[&](TokenData& d) { return so ? &d.so : &d.user; }, pOldPin, ulOldLen};
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    if (!pinSet(so ? &d.so : &d.user, pNewPin, ulNewLen, d.pinIterations)) return CKR_DEVICE_ERROR;
    *write = true;
    return CKR_OK;
  }, &check);
  return call.ret(rv);
} catch (...) { return entryFailure(); }

// ---- Objects ------------------------------------------------------------------------

EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) try {
  Call call("C_CreateObject");
  call.session(hSession).templ(pTemplate, ulCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!phObject || (!pTemplate && ulCount)) return call.ret(CKR_ARGUMENTS_BAD);
  AttrMap a;
  CK_RV rv = objectFromTemplate_unlocked(*s, pTemplate, ulCount, ObjectOrigin::kCreate,
                                         CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION, &a);
  if (rv) return call.ret(rv);
  std::vector<AttrMap> objs;
  objs.push_back(std::move(a));
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  rv = objectsAdd_unlocked(*s, std::move(objs), &h);
  if (rv == CKR_OK) {
    *phObject = h;
    call.object(h);
  }
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR,
                          CK_ULONG, CK_OBJECT_HANDLE_PTR) try {
  Call call("C_CopyObject");
  call.session(hSession).object(hObject);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_SUPPORTED);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) try {
  Call call("C_DestroyObject");
  call.session(hSession).object(hObject);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  const AttrMap* a;
  if (CK_RV rv = objectGet_unlocked(*s, hObject, &a)) return call.ret(rv);
  bool onToken = attrBool(*a, CKA_TOKEN, false);
  if (onToken && !s->rw()) return call.ret(CKR_SESSION_READ_ONLY);
  if (!attrBool(*a, CKA_DESTROYABLE, true)) return call.ret(CKR_ACTION_PROHIBITED);
  Slot& sl = slotOf_unlocked(*s);
  if (!onToken) {
    forgetSessionObject_unlocked(sl, hObject);
    return call.ret(CKR_OK);
  }
  uint64_t uid = g().handles.at(hObject).uid;
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    for (size_t i = 0; i < d.objects.size(); ++i) {
      if (d.objects[i].uid != uid) continue;
      d.objects.erase(d.objects.begin() + static_cast<long>(i));
      *write = true;
      return CKR_OK;
    }
    return CKR_OBJECT_HANDLE_INVALID;  // removed by another process meanwhile
  });
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR) try {
  Call call("C_GetObjectSize");
  call.session(hSession).object(hObject);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_SUPPORTED);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) try {
  Call call("C_GetAttributeValue");
  call.session(hSession).object(hObject).outputTemplate(pTemplate, ulCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pTemplate && ulCount) return call.ret(CKR_ARGUMENTS_BAD);
  const AttrMap* a;
  if (CK_RV rv = objectGet_unlocked(*s, hObject, &a)) return call.ret(rv);
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_RV rv = attributeRead(*a, &pTemplate[i]);
    if (rv && !result) result = rv;
  }
  return call.ret(result);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) try {
  Call call("C_SetAttributeValue");
  call.session(hSession).object(hObject).templ(pTemplate, ulCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pTemplate && ulCount) return call.ret(CKR_ARGUMENTS_BAD);
  const AttrMap* a;
  if (CK_RV rv = objectGet_unlocked(*s, hObject, &a)) return call.ret(rv);
  bool onToken = attrBool(*a, CKA_TOKEN, false);
  if (onToken && !s->rw()) return call.ret(CKR_SESSION_READ_ONLY);
  AttrMap changed;
  if (CK_RV rv = checkSet(*a, pTemplate, ulCount, &changed)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!onToken) {
    sl.sessionObjects.at(hObject).attrs = std::move(changed);
    return call.ret(CKR_OK);
  }
  uint64_t uid = g().handles.at(hObject).uid;
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    for (StoredObject& o : d.objects) {
      if (o.uid != uid) continue;
      // Apply the change to the object as it is in the file now.
      AttrMap now;
      if (CK_RV r = checkSet(o.attrs, pTemplate, ulCount, &now)) return r;
      o.attrs = std::move(now);
      *write = true;
      return CKR_OK;
    }
    return CKR_OBJECT_HANDLE_INVALID;
  });
  return call.ret(rv);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount) try {
  Call call("C_FindObjectsInit");
  call.session(hSession).templ(pTemplate, ulCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pTemplate && ulCount) return call.ret(CKR_ARGUMENTS_BAD);
  if (s->findActive) return call.ret(CKR_OPERATION_ACTIVE);
  Slot& sl = slotOf_unlocked(*s);
  bool user = userLoggedIn_unlocked(*s);
  std::vector<CK_OBJECT_HANDLE> found;
  for (const StoredObject& o : sl.data.objects) {
    if (attrBool(o.attrs, CKA_PRIVATE, false) && !user) continue;
    if (objectMatches(o.attrs, pTemplate, ulCount)) found.push_back(sl.tokenHandles.at(o.uid));
  }
  for (const auto& o : sl.sessionObjects) {
    if (attrBool(o.second.attrs, CKA_PRIVATE, false) && !user) continue;
    if (objectMatches(o.second.attrs, pTemplate, ulCount)) found.push_back(o.first);
  }
  std::sort(found.begin(), found.end());
  s->found = std::move(found);
  s->foundNext = 0;
  s->findActive = true;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                           CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) try {
  Call call("C_FindObjects");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pulObjectCount || (!phObject && ulMaxObjectCount)) return call.ret(CKR_ARGUMENTS_BAD);
  if (!s->findActive) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  CK_ULONG n = 0;
  while (n < ulMaxObjectCount && s->foundNext < s->found.size()) {
    CK_OBJECT_HANDLE h = s->found[s->foundNext++];
    const AttrMap* a;
    if (objectGet_unlocked(*s, h, &a) == CKR_OK) phObject[n++] = h;  // skip destroyed ones
  }
  *pulObjectCount = n;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) try {
  Call call("C_FindObjectsFinal");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!s->findActive) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  s->findActive = false;
  s->found.clear();
  s->foundNext = 0;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// ---- Random numbers -----------------------------------------------------------------

EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) try {
  Call call("C_SeedRandom");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pSeed && ulSeedLen) return call.ret(CKR_ARGUMENTS_BAD);
  // The operating system's generator needs no seed; the bytes are accepted and unused.
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                              CK_ULONG ulRandomLen) try {
  Call call("C_GenerateRandom");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pRandomData && ulRandomLen) return call.ret(CKR_ARGUMENTS_BAD);
  if (ulRandomLen && !osRandom(pRandomData, ulRandomLen)) return call.ret(CKR_DEVICE_ERROR);
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// ---- Parallel functions -------------------------------------------------------------

EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) try {
  Call call("C_GetFunctionStatus");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_PARALLEL);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) try {
  Call call("C_CancelFunction");
  call.session(hSession);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_PARALLEL);
} catch (...) { return entryFailure(); }

// ---- Functions this token does not offer --------------------------------------------

#define NOT_SUPPORTED_SESSION(name, ...)                      \
  EXPORT CK_RV name(CK_SESSION_HANDLE hSession, __VA_ARGS__) try { \
    Call call(#name);                                         \
    call.session(hSession);                                   \
    if (CK_RV rv = call.fault()) return call.ret(rv);         \
    return call.ret(CKR_FUNCTION_NOT_SUPPORTED);              \
  } catch (...) { return entryFailure(); }

NOT_SUPPORTED_SESSION(C_GetOperationState, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_SetOperationState, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
NOT_SUPPORTED_SESSION(C_SignRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED_SESSION(C_SignRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_VerifyRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NOT_SUPPORTED_SESSION(C_VerifyRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_DigestEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_DecryptDigestUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_SignEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
NOT_SUPPORTED_SESSION(C_DecryptVerifyUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)

// ---- The standard table -------------------------------------------------------------

CK_FUNCTION_LIST gFunctionList = {
    {2, 40},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo,
    C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN,
    C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState,
    C_SetOperationState, C_Login, C_Logout, C_CreateObject, C_CopyObject, C_DestroyObject,
    C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects,
    C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal, C_DecryptInit,
    C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest, C_DigestUpdate,
    C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
    C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit,
    C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
    C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};
