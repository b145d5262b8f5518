// The object entry points of the soft token: creating, destroying, reading, changing
// and finding objects.
#include <algorithm>
#include <vector>

#include "state.h"

using namespace vexil::softtoken;

// ---- Objects ------------------------------------------------------------------------

EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) try {
  // The template is first checked and turned into a full attribute map, and only then is the
  // object added. A rejected template therefore never reaches the store.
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
  // objectsAdd_unlocked takes a list of objects and an array of handles; here both have one
  // element. The map is moved in, so a must not be read afterwards.
  std::vector<AttrMap> objs;
  objs.push_back(std::move(a));
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  rv = objectsAdd_unlocked(*s, std::move(objs), &h);
  // The caller's handle is written only on success. After a failure *phObject keeps whatever it
  // held before.
  if (rv == CKR_OK) {
    *phObject = h;
    call.object(h);
  }
  return call.ret(rv);
} catch (...) { return entryFailure(); }

// The template, its count and the output handle are unnamed and never touched. The source object
// is still noted on the call, and it need not exist to get this answer.
EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR,
                          CK_ULONG, CK_OBJECT_HANDLE_PTR) try {
  Call call("C_CopyObject");
  call.session(hSession).object(hObject);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_SUPPORTED);
} catch (...) { return entryFailure(); }

// Takes one of two paths. A session object is dropped from memory at once, while a token object is
// removed inside tokenModify_unlocked, so that the stored data changes with it.
EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) try {
  Call call("C_DestroyObject");
  call.session(hSession).object(hObject);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  const AttrMap* a;
  if (CK_RV rv = objectGet_unlocked(*s, hObject, &a)) return call.ret(rv);
  // An object without CKA_TOKEN counts as a session object, and one without CKA_DESTROYABLE may be
  // destroyed.
  bool onToken = attrBool(*a, CKA_TOKEN, false);
  // Only token objects need a read/write session. A read-only session may still destroy session
  // objects.
  if (onToken && !s->rw()) return call.ret(CKR_SESSION_READ_ONLY);
  if (!attrBool(*a, CKA_DESTROYABLE, true)) return call.ret(CKR_ACTION_PROHIBITED);
  Slot& sl = slotOf_unlocked(*s);
  if (!onToken) {
    // The attributes behind a may be gone after this call, so nothing reads them from here on.
    forgetSessionObject_unlocked(sl, hObject);
    return call.ret(CKR_OK);
  }
  // The handle has a meaning only in this process; the uid identifies the object in the stored
  // data. It is copied out first, because the callback has to search the TokenData it is given,
  // which may differ from what was seen above.
  uint64_t uid = moduleState().handles.at(hObject).uid;
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    for (size_t i = 0; i < d.objects.size(); ++i) {
      if (d.objects[i].uid != uid) continue;
      // Erasing shifts the later elements, so the loop must stop here. That is enough, as a uid
      // stands for one object.
      d.objects.erase(d.objects.begin() + static_cast<long>(i));
      *write = true;
      return CKR_OK;
    }
    return CKR_OBJECT_HANDLE_INVALID;  // removed by another process meanwhile
  });
  return call.ret(rv);
} catch (...) { return entryFailure(); }

// Answers without looking up the object and leaves the size output untouched.
EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR) try {
  Call call("C_GetObjectSize");
  call.session(hSession).object(hObject);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  return call.ret(CKR_FUNCTION_NOT_SUPPORTED);
} catch (...) { return entryFailure(); }

EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) try {
  Call call("C_GetAttributeValue");
  // The template is an output here, so it is registered with outputTemplate and not with templ as
  // in the functions that read one.
  call.session(hSession).object(hObject).outputTemplate(pTemplate, ulCount);
  if (CK_RV rv = call.fault()) return call.ret(rv);
  Session* s;
  if (CK_RV rv = sessionGet_unlocked(hSession, &s)) return call.ret(rv);
  if (!pTemplate && ulCount) return call.ret(CKR_ARGUMENTS_BAD);
  const AttrMap* a;
  if (CK_RV rv = objectGet_unlocked(*s, hObject, &a)) return call.ret(rv);
  CK_RV result = CKR_OK;
  // A failing attribute does not end the loop; each entry is processed, and the first error
  // becomes the result. If the second of three entries fails, the third is still read and the
  // second's code is returned. Callers may therefore use the good entries even when the call
  // reports an error.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_RV rv = attributeRead(*a, &pTemplate[i]);
    if (rv && !result) result = rv;
  }
  return call.ret(result);
} catch (...) { return entryFailure(); }

// The change is all or nothing. checkSet writes the resulting attributes to a separate map, and
// the object is replaced only once the entire template has passed.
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
  // For a token object this is an early test against the copy in memory. It can reject a bad
  // template without touching the store, but its result is not what gets saved: the callback below
  // runs checkSet again.
  if (CK_RV rv = checkSet(*a, pTemplate, ulCount, &changed)) return call.ret(rv);
  Slot& sl = slotOf_unlocked(*s);
  if (!onToken) {
    // Session objects live only in this process, so swapping the map is the whole update.
    sl.sessionObjects.at(hObject).attrs = std::move(changed);
    return call.ret(CKR_OK);
  }
  uint64_t uid = moduleState().handles.at(hObject).uid;
  CK_RV rv = tokenModify_unlocked(sl, [&](TokenData& d, bool* write) {
    for (StoredObject& o : d.objects) {
      if (o.uid != uid) continue;
      // Apply the change to the object as it is in the file now.
      AttrMap now;
      if (CK_RV r = checkSet(o.attrs, pTemplate, ulCount, &now)) return r;
      // Reached only after checkSet succeeded on the stored attributes. On failure the callback
      // returns earlier, with the object unchanged and *write not set.
      o.attrs = std::move(now);
      *write = true;
      return CKR_OK;
    }
    // No stored object has this uid any more, so the handle is stale. *write stays unset, as
    // nothing was changed.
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
  // A session holds one search at a time. Reading the last result does not end it;
  // C_FindObjectsFinal must be called before a new search can start.
  if (s->findActive) return call.ret(CKR_OPERATION_ACTIVE);
  Slot& sl = slotOf_unlocked(*s);
  bool user = userLoggedIn_unlocked(*s);
  std::vector<CK_OBJECT_HANDLE> found;
  for (const StoredObject& o : sl.data.objects) {
    // Private objects are left out silently while the user is not logged in. The search still
    // succeeds, so a short result does not prove that an object is absent.
    if (attrBool(o.attrs, CKA_PRIVATE, false) && !user) continue;
    // Relies on each stored object having an entry in tokenHandles. Were one missing, at() would
    // throw and the whole search would end in entryFailure().
    if (objectMatches(o.attrs, pTemplate, ulCount)) found.push_back(sl.tokenHandles.at(o.uid));
  }
  // These are the session objects of the whole slot, so a search also finds those created through
  // other sessions on it.
  for (const auto& o : sl.sessionObjects) {
    if (attrBool(o.second.attrs, CKA_PRIVATE, false) && !user) continue;
    if (objectMatches(o.second.attrs, pTemplate, ulCount)) found.push_back(o.first);
  }
  // Puts token and session objects into one order, by handle value, whatever store they came from.
  std::sort(found.begin(), found.end());
  // The result is a snapshot of handles: objects created later do not appear in it. findActive is
  // set last, once the list and its position are ready.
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
  // A null output array is allowed only with a maximum of 0; the call then reports 0 handles and
  // leaves the position where it was.
  if (!pulObjectCount || (!phObject && ulMaxObjectCount)) return call.ret(CKR_ARGUMENTS_BAD);
  if (!s->findActive) return call.ret(CKR_OPERATION_NOT_INITIALIZED);
  CK_ULONG n = 0;
  // foundNext stays in the session, so each call goes on where the last one stopped: five matches
  // read two at a time give 2, 2, 1 and then 0. Skipped handles advance the position but do not
  // use up room: with 4, 7 and 9 found and 7 destroyed, a maximum of 2 returns 4 and 9 together.
  while (n < ulMaxObjectCount && s->foundNext < s->found.size()) {
    CK_OBJECT_HANDLE h = s->found[s->foundNext++];
    const AttrMap* a;
    if (objectGet_unlocked(*s, h, &a) == CKR_OK) phObject[n++] = h;  // skip destroyed ones
  }
  *pulObjectCount = n;
  return call.ret(CKR_OK);
} catch (...) { return entryFailure(); }

// Ends the search whether or not all results were read, and resets the list and the position.
// Calling it a second time gives CKR_OPERATION_NOT_INITIALIZED.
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
