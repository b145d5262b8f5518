// The state of the soft token module: its slots and sessions, the handles of objects,
// the changes of token files with the PIN tries they count, and the internals that
// the entry points share (internal.h, state.h).
#include <cstring>
#include <string>
#include <vector>

#include "state.h"

namespace vexil {
namespace softtoken {

namespace {

// Keeps one heap-allocated module state in which sessions, slots and a module-wide handle table
// refer to one another by id. A slot follows its files through a sync step: it compares file
// signatures with the remembered ones, then reloads the token or closes sessions and drops
// objects. Changes run the other way: a copy of the token data is altered under the file lock,
// written out, and only then becomes the slot's data. After either, the uid-to-handle and
// uid-to-index maps are rebuilt, because object lookups go through them.
ModuleState* gState = nullptr;

// Drops the state (journal, faults, what C_Finalize was not called for) when the module
// is unloaded: on dlclose, and at exit only after every static destructor has run.
__attribute__((destructor)) void freeState() {
  delete gState;
}

// One counter serves the objects of every slot. The loop matters once the counter wraps: it skips
// the two reserved values and handles still in use. The result is not reserved, so the caller must
// enter it in `handles`.
CK_OBJECT_HANDLE newObjectHandle_unlocked() {
  ModuleState& m = moduleState();
  CK_ULONG h;
  do {
    h = m.nextObject++;
  } while (h == CK_INVALID_HANDLE || h == ~0UL || m.handles.count(h));
  return h;
}

// Gives every token object a handle; handles of vanished objects are dropped.
void reindex_unlocked(Slot& sl) {
  ModuleState& m = moduleState();
  std::map<uint64_t, CK_OBJECT_HANDLE> next;
  for (const StoredObject& o : sl.data.objects) {
    // A uid that survives a reload keeps its handle, so handles an application holds stay usable.
    // With uids 1 and 2 on handles 5 and 6, a reload to uids 2 and 3 keeps 6 for uid 2, gives uid
    // 3 a new handle and erases 5.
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
  // Positions shift when objects are added or removed, so the index is rebuilt whole; code that
  // replaces `data` must reindex before the next lookup.
  for (size_t i = 0; i < sl.data.objects.size(); ++i) sl.tokenObjectAt[sl.data.objects[i].uid] = i;
}

// The module-wide table is cleaned first, while tokenHandles still tells which entries are this
// slot's. Session objects are not touched.
void forgetTokenObjects_unlocked(Slot& sl) {
  for (const auto& t : sl.tokenHandles) moduleState().handles.erase(t.second);
  sl.tokenHandles.clear();
  sl.tokenObjectAt.clear();
  sl.data = TokenData();
}

// Judges the remembered state only, so the answer is as fresh as the last slotSync_unlocked.
CK_RV tokenRv(const Slot& sl) {
  switch (sl.state) {
    case TokenState::kAbsent: return CKR_TOKEN_NOT_PRESENT;
    case TokenState::kDamaged: return CKR_TOKEN_NOT_RECOGNIZED;
    case TokenState::kPresent: return CKR_OK;
  }
  return CKR_GENERAL_ERROR;
}

// Checks a PIN under the token file's lock; `d` is the token as it is in `path` now. A
// failure costs a try, a success restores them (*write when that changes the record).
// The failed try is written down before the PIN is compared: when it cannot be (a
// read-only folder, a full disk) the PIN is not tried at all and the answer is
// CKR_DEVICE_ERROR, so that tries are never free and the answer never tells a right PIN
// from a wrong one. On CKR_PIN_INCORRECT the counted state is in the file and in `sl`.
CK_RV pinTry_unlocked(Slot& sl, const std::string& path, const FileSig& sig, TokenData& d,
                      const PinCheck& check, bool* write) {
  PinRecord* rec = check.record(d);
  // A null record means that no check is wanted; no try is counted then.
  if (!rec) return CKR_OK;
  if (!rec->set) return CKR_USER_PIN_NOT_INITIALIZED;
  if (rec->triesLeft == 0) return CKR_PIN_LOCKED;
  // Kept to tell whether a right PIN changes the record. With maxTries 10, a count of 10 goes to 9
  // and back to 10, and nothing needs writing; a count of 7 goes to 6, then to 10, and a write is
  // asked for.
  const uint32_t before = rec->triesLeft;
  rec->triesLeft--;
  FileReplacement counted;
  // `rec` points into `d`, so the serialized contents already hold the lowered count.
  if (!counted.prepare(path, serializeToken(d), sig.mtimeNs)) return CKR_DEVICE_ERROR;
  if (!pinMatches(*rec, check.pin, check.len)) {
    if (!counted.commit()) return CKR_DEVICE_ERROR;
    sl.data = d;
    // Remembering the signature of our own write keeps the next sync from taking it for another
    // process's change.
    sl.sig = fileSig(path);
    reindex_unlocked(sl);
    return CKR_PIN_INCORRECT;
  }
  // The lowered count never reaches the token file for a right PIN. The restored count is left to
  // the caller, which writes it together with its own change.
  counted.abort();
  rec->triesLeft = rec->maxTries;
  if (before != rec->maxTries) *write = true;
  return CKR_OK;
}

}  // namespace

// ---- Module state, slots and sessions -----------------------------------------------

// Kept until the module is unloaded: a process may still call in while static
// destructors run.
ModuleState& moduleState() {
  static ModuleState* s = gState = new ModuleState;
  return *s;
}

void padCopy(unsigned char* field, size_t width, const std::string& text) {
  memset(field, ' ', width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

Slot* slotFind_unlocked(CK_SLOT_ID id) {
  auto it = moduleState().slots.find(id);
  return it == moduleState().slots.end() ? nullptr : &it->second;
}

// `h` is taken by value because callers pass the key of the very map element erased first; a
// reference would dangle at the second erase.
void forgetSessionObject_unlocked(Slot& sl, CK_OBJECT_HANDLE h) {
  sl.sessionObjects.erase(h);
  moduleState().handles.erase(h);
}

void endLogin_unlocked(Slot& sl) {
  sl.loggedIn = false;
  for (auto it = sl.sessionObjects.begin(); it != sl.sessionObjects.end();) {
    // Taken before the erase, which invalidates only the iterator of the erased element.
    auto next = std::next(it);
    if (attrBool(it->second.attrs, CKA_PRIVATE, false)) forgetSessionObject_unlocked(sl, it->first);
    it = next;
  }
}

SessionCount sessionCount_unlocked(CK_SLOT_ID id) {
  SessionCount c;
  for (const auto& s : moduleState().sessions) {
    if (s.second.slot != id) continue;
    ++c.all;
    if (s.second.rw()) ++c.rw;
  }
  return c;
}

void closeSession_unlocked(CK_SESSION_HANDLE h) {
  ModuleState& m = moduleState();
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
  // Counted after the session was erased, so zero means that it was the slot's last.
  if (sessionCount_unlocked(sl->id).all == 0) endLogin_unlocked(*sl);
}

void closeSlotSessions_unlocked(Slot& sl) {
  ModuleState& m = moduleState();
  // Handles are collected first because closing a session erases from the map walked here.
  std::vector<CK_SESSION_HANDLE> hs;
  for (const auto& s : m.sessions)
    if (s.second.slot == sl.id) hs.push_back(s.first);
  for (CK_SESSION_HANDLE h : hs) closeSession_unlocked(h);
  // Without an open session the loop above does nothing, so leftover objects and the login are
  // cleared here as well.
  for (const auto& o : sl.sessionObjects) m.handles.erase(o.first);
  sl.sessionObjects.clear();
  sl.loggedIn = false;
}

void slotSync_unlocked(Slot& sl) {
  const std::string& dir = moduleState().dir;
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
  // A damaged token also stops here: it is not parsed again until the signature of its file or
  // folder changes.
  if (sl.state != TokenState::kAbsent && sig == sl.sig && dirSig == sl.dirSig) return;
  sl.dirSig = dirSig;
  TokenData d;
  if (!loadTokenFile(tokenPath(dir, sl.id), &d)) {
    if (sl.state != TokenState::kDamaged) {
      closeSlotSessions_unlocked(sl);
      forgetTokenObjects_unlocked(sl);
    }
    sl.state = TokenState::kDamaged;
    // This signature was taken before the load. If the file is replaced in between, the next sync
    // sees a difference and loads again.
    sl.sig = sig;
    return;
  }
  // A token that appears or recovers starts without sessions. One that merely changed keeps its
  // sessions and login.
  if (sl.state != TokenState::kPresent) closeSlotSessions_unlocked(sl);
  sl.data = std::move(d);
  sl.state = TokenState::kPresent;
  sl.sig = sig;
  reindex_unlocked(sl);
}

void rescan_unlocked() {
  ModuleState& m = moduleState();
  for (unsigned long id : listSlots(m.dir)) {
    // A known slot must not be overwritten, since it carries the login, handles and session
    // objects.
    if (!m.slots.count(id)) {
      Slot sl;
      sl.id = id;
      m.slots[id] = std::move(sl);
    }
  }
  for (auto& s : m.slots) slotSync_unlocked(s.second);
}

CK_RV slotGet_unlocked(CK_SLOT_ID id, Slot** out) {
  Slot* sl = slotFind_unlocked(id);
  if (!sl) return CKR_SLOT_ID_INVALID;
  slotSync_unlocked(*sl);
  *out = sl;
  return CKR_OK;
}

CK_RV slotWithToken_unlocked(CK_SLOT_ID id, Slot** out) {
  if (CK_RV rv = slotGet_unlocked(id, out)) return rv;
  return tokenRv(**out);
}

// at() throws for an unknown slot id, so the session must belong to a slot in the map.
Slot& slotOf_unlocked(const Session& s) { return moduleState().slots.at(s.slot); }

// ---- Token file changes -------------------------------------------------------------

CK_RV tokenModify_unlocked(Slot& sl, const std::function<CK_RV(TokenData&, bool*)>& change,
                           const PinCheck* pinCheck) {
  if (CK_RV rv = tokenRv(sl)) return rv;
  const std::string& dir = moduleState().dir;
  if (!storeFolderSafe(dir, nullptr)) return CKR_DEVICE_ERROR;
  TokenFileLock lock(dir, sl.id);
  if (!lock.locked()) return CKR_DEVICE_ERROR;
  std::string path = tokenPath(dir, sl.id);
  // Read under the lock, so a writer that honours the lock cannot replace the file between this
  // and our write.
  FileSig sig = fileSig(path);
  if (!sig.exists) return CKR_DEVICE_REMOVED;
  if (sig != sl.sig) {
    TokenData d;
    if (!loadTokenFile(path, &d)) return CKR_TOKEN_NOT_RECOGNIZED;
    sl.data = std::move(d);
    sl.sig = sig;
    reindex_unlocked(sl);
  }
  // Working on a copy leaves the slot as it was when the change fails or the write does.
  TokenData d = sl.data;
  bool write = false;
  CK_RV rv = CKR_OK;
  if (pinCheck) rv = pinTry_unlocked(sl, path, sig, d, *pinCheck, &write);
  if (rv != CKR_OK) return rv;
  rv = change(d, &write);
  // Tests `write`, not `rv`: a restored try count is saved even when the change answers an error.
  // A failing `change` must therefore leave `d` unaltered, or its partial work is saved too.
  if (write) {
    if (!writeFileAtomic(path, serializeToken(d), sig.mtimeNs)) return CKR_DEVICE_ERROR;
    sl.data = std::move(d);
    sl.sig = fileSig(path);
    reindex_unlocked(sl);
  }
  return rv;
}

CK_RV pinLenCheck(const CK_UTF8CHAR* pin, CK_ULONG len) {
  if (!pin && len) return CKR_ARGUMENTS_BAD;
  // Both bounds are allowed, 4 and 32. A null PIN of length 0 passes the check above and is
  // answered here.
  if (len < kMinPinLen || len > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  return CKR_OK;
}

// ---- Sessions and objects (internal.h) ----------------------------------------------

CK_RV sessionGet_unlocked(CK_SESSION_HANDLE h, Session** out) {
  ModuleState& m = moduleState();
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Slot* sl = slotFind_unlocked(it->second.slot);
  if (!sl) return CKR_SESSION_HANDLE_INVALID;
  slotSync_unlocked(*sl);
  // The sync may have closed this session, for example when the token was pulled out, so the
  // earlier iterator cannot be used again.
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
  // An SO login decides the state before the session's own read-write mode is looked at.
  if (in && sl->user == CKU_SO) return CKS_RW_SO_FUNCTIONS;
  if (s.rw()) return in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  return in ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}

CK_RV slotTokenCheck_unlocked(CK_SLOT_ID id) {
  if (!moduleState().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot* sl;
  return slotWithToken_unlocked(id, &sl);
}

// The reference shows the slot's live data, whose contents a later sync or token change may
// replace.
const TokenData& tokenData_unlocked(const Session& s) { return slotOf_unlocked(s).data; }

namespace {

// The object behind a handle, visible or not; null when there is none on the slot.
AttrMap* objectAny_unlocked(Slot& sl, CK_OBJECT_HANDLE h, bool* onToken, uint64_t* uid) {
  if (h == CK_INVALID_HANDLE || h == ~0UL) return nullptr;
  auto it = moduleState().handles.find(h);
  if (it == moduleState().handles.end() || it->second.slot != sl.id) return nullptr;
  *onToken = it->second.onToken;
  *uid = it->second.uid;
  if (it->second.onToken) {
    auto at = sl.tokenObjectAt.find(it->second.uid);
    // Points into data.objects, so it must not be kept across a sync or a token change.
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
  // A private object gets the same answer as an unknown handle, so its existence is not revealed
  // without a user login.
  if (attrBool(*a, CKA_PRIVATE, false) && !userLoggedIn_unlocked(s))
    return CKR_OBJECT_HANDLE_INVALID;
  *out = a;
  return CKR_OK;
}

CK_RV keyForUse_unlocked(const Session& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE usage,
                         CK_OBJECT_CLASS cls, const AttrMap** out) {
  const AttrMap* a;
  if (objectGet_unlocked(s, h, &a)) return CKR_KEY_HANDLE_INVALID;
  // An object without a class reads as unavailable and is refused as no key.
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
  // All objects are checked before one is added, so a bad one leaves nothing behind. `handles`
  // needs room for one handle per object.
  for (const AttrMap& a : objs) {
    if (CK_RV rv = checkComplete(a, ObjectOrigin::kCreate)) return rv;
    bool tok = attrBool(a, CKA_TOKEN, false);
    if (tok && !s.rw()) return CKR_SESSION_READ_ONLY;
    if (attrBool(a, CKA_PRIVATE, false) && !userLoggedIn_unlocked(s)) return CKR_USER_NOT_LOGGED_IN;
    anyToken = anyToken || tok;
  }
  Slot& sl = slotOf_unlocked(s);
  // Uid 0 marks a session object, as token uids count from 1. For a token, a session and a token
  // object with nextUid at 5, this becomes 5, 0, 6.
  std::vector<uint64_t> uids(objs.size(), 0);
  if (anyToken) {
    // All token objects go into one file write, made before session objects exist, so a failed
    // write adds none of either kind.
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
      // The reindex after the write has already given each new uid its handle.
      handles[i] = sl.tokenHandles.at(uids[i]);
      continue;
    }
    CK_OBJECT_HANDLE h = newObjectHandle_unlocked();
    moduleState().handles[h] = HandleRef{sl.id, false, 0};
    sl.sessionObjects[h] = SessionObject{s.handle, std::move(objs[i])};
    handles[i] = h;
  }
  return CKR_OK;
}

}  // namespace softtoken
}  // namespace vexil
