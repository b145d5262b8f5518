// The module state of the soft token and what its non-cryptographic source files share:
// the journal and faults, the slots and sessions, and the changes of token files.
// Functions named *_unlocked expect the module lock (see internal.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>

#include "internal.h"

namespace vexil {
namespace softtoken {

// ---- Journal and faults -----------------------------------------------------------

// One journalled call (journal.cpp); the test control shows it as a
// VEXIL_SOFTTOKEN_CALL.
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
  // The call's template (Call::templ or outputTemplate) and the private-key template of
  // C_GenerateKeyPair; the views are the two as journal_entry hands them out.
  std::vector<Attr> templ, privateTemplate;
  std::vector<VEXIL_SOFTTOKEN_ATTR> templView, privateTemplateView;
  size_t bytes = sizeof(Entry);  // what the entry holds, for the journal's bound

  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // Template values may be keys and PINs of objects: wiped, not just freed.
  ~Entry() {
    for (std::vector<Attr>* t : {&templ, &privateTemplate})
      for (Attr& a : *t) OPENSSL_cleanse(a.data.data(), a.data.size());
    OPENSSL_cleanse(mechParam.data(), mechParam.size());
  }
};

// An exception that a test makes a call throw in place of its work.
enum : int { kNoException = 0, kThrowBadAlloc, kThrowRuntimeError };

struct Fault {
  std::string function;
  CK_ULONG nth, times, seen;
  CK_RV rv;
  int exception;  // thrown instead of answering rv, unless kNoException
};

// Counts a call of the named function against the injected faults and drops the ones
// it uses up. The first fault that hits gives the call's answer or exception.
void faultsMeet_unlocked(const char* function, CK_RV* rv, int* exception);
// Throws the injected exception (kThrowBadAlloc, kThrowRuntimeError); nothing for
// kNoException.
void throwInjected(int exception);

// ---- Module state -----------------------------------------------------------------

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

// The module state, made on first use.
ModuleState& moduleState();

// ---- Slots and sessions -----------------------------------------------------------

// Fills a blank-padded text field of an info structure (cut to its width).
void padCopy(unsigned char* field, size_t width, const std::string& text);

// The slot of that id as it is, not brought in line with its files; null for none.
Slot* slotFind_unlocked(CK_SLOT_ID id);
// The slot, brought in line with its files. CKR_SLOT_ID_INVALID for an unknown one.
CK_RV slotGet_unlocked(CK_SLOT_ID id, Slot** out);
// As slotGet_unlocked, and the slot must hold a recognised token (tokenRv).
CK_RV slotWithToken_unlocked(CK_SLOT_ID id, Slot** out);
// Brings the slot in line with its files: pulled out (marker file or test control),
// gone, damaged, or changed by another process (reloaded).
void slotSync_unlocked(Slot& sl);
// Adds the slots of new token files in the store folder and brings every slot in line
// with its files.
void rescan_unlocked();
// The slot of an open session.
Slot& slotOf_unlocked(const Session& s);

// The sessions open on a slot: all of them, and the read-write ones among them.
struct SessionCount {
  CK_ULONG all = 0, rw = 0;
};
SessionCount sessionCount_unlocked(CK_SLOT_ID id);
// Closes a session: its session objects go, and with the slot's last session its login.
void closeSession_unlocked(CK_SESSION_HANDLE h);
// Closes every session of the slot; its session objects and its login go with them.
void closeSlotSessions_unlocked(Slot& sl);
// Ends the slot's login; private session objects go with it.
void endLogin_unlocked(Slot& sl);
// Drops a session object and its handle.
void forgetSessionObject_unlocked(Slot& sl, CK_OBJECT_HANDLE h);

// ---- Token file changes -----------------------------------------------------------

// A PIN to check before a change: the record it is checked against (null: no check)
// and the PIN given.
struct PinCheck {
  std::function<PinRecord*(TokenData&)> record;
  const CK_UTF8CHAR* pin;
  CK_ULONG len;
};

// Changes the token file under its flock: picks up another process's write first,
// checks the PIN when one is given (pinTry_unlocked), applies `change` to a copy and,
// when it asks for it (*write), replaces the file atomically. A damaged or vanished
// file is never written. Sessions are not closed here, so callers' session pointers
// stay valid.
CK_RV tokenModify_unlocked(Slot& sl, const std::function<CK_RV(TokenData&, bool*)>& change,
                           const PinCheck* pinCheck = nullptr);
// CKR_PIN_LEN_RANGE unless the length is within the token's bounds; CKR_ARGUMENTS_BAD for
// a null PIN with a length.
CK_RV pinLenCheck(const CK_UTF8CHAR* pin, CK_ULONG len);

}  // namespace softtoken
}  // namespace vexil
