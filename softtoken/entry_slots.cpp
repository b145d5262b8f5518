// The slot and token entry points of the soft token: the slot list, slot and token
// information, C_WaitForSlotEvent and C_InitToken.
#include <algorithm>
#include <cstring>
#include <string>

#include "state.h"

using namespace vexil::softtoken;

namespace {

std::string unpad(const unsigned char* field, size_t width) {
  size_t n = width;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

CK_FLAGS pinFlags(const PinRecord& p, CK_FLAGS low, CK_FLAGS final, CK_FLAGS locked) {
  if (!p.set) return 0;
  if (p.triesLeft == 0) return locked;
  CK_FLAGS f = 0;
  if (p.triesLeft < p.maxTries) f |= low;
  if (p.triesLeft == 1) f |= final;
  return f;
}

}  // namespace

// ---- Slots and tokens ---------------------------------------------------------------

EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) try {
  Call call("C_GetSlotList");
  if (CK_RV rv = call.fault()) return call.ret(rv);
  if (!pulCount) return call.ret(CKR_ARGUMENTS_BAD);
  rescan_unlocked();
  std::vector<CK_SLOT_ID> ids;
  for (const auto& s : moduleState().slots)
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
