/*
 * Test control of the Vexil soft token module (libvexilpkcs11.so).
 *
 * The module exports C_VendorGetFunctionList next to C_GetFunctionList. It hands out
 * a VEXIL_SOFTTOKEN_CONTROL table through which tests steer the module from the
 * outside: inject a return value or a C++ exception into a chosen call, record and read
 * a journal of calls, pull a token out of its slot and put it back, change or lock a PIN
 * behind the application's back, end a session's login. Production callers never need it.
 *
 * Every function of the table answers a CK_RV and is safe to call from any thread.
 * The fault and journal functions work before C_Initialize and survive C_Finalize;
 * the slot, PIN and session functions need an initialised module
 * (CKR_CRYPTOKI_NOT_INITIALIZED otherwise).
 */
#ifndef VEXIL_SOFTTOKEN_CONTROL_H
#define VEXIL_SOFTTOKEN_CONTROL_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXIL_SOFTTOKEN_CONTROL_VERSION 3UL

/* Bounds of the journal: a template value or mechanism parameter longer than
 * VEXIL_SOFTTOKEN_JOURNAL_VALUE_MAX bytes is journalled by its length only, and the
 * oldest calls are dropped once the journal holds more than 65536 calls or more than
 * VEXIL_SOFTTOKEN_JOURNAL_BYTES_MAX bytes (the newest call always stays). */
#define VEXIL_SOFTTOKEN_JOURNAL_VALUE_MAX 65536UL
#define VEXIL_SOFTTOKEN_JOURNAL_BYTES_MAX (16UL << 20)

/* One attribute of a journalled template. `data` is null when the caller passed no
 * value (a length query), the call only reads values (C_GetAttributeValue) or the value
 * is longer than VEXIL_SOFTTOKEN_JOURNAL_VALUE_MAX. */
typedef struct VEXIL_SOFTTOKEN_ATTR {
  CK_ATTRIBUTE_TYPE type;
  const CK_BYTE* data;
  CK_ULONG data_len; /* the caller's ulValueLen */
} VEXIL_SOFTTOKEN_ATTR;

/* One journalled call of a standard function. Pointers are owned by the module and
 * stay valid until the next standard call, journal_clear or journal_enable. */
typedef struct VEXIL_SOFTTOKEN_CALL {
  const char* function;        /* "C_Login", "C_CreateObject", ... */
  CK_RV rv;                    /* what the call answered */
  CK_SLOT_ID slot;             /* CK_UNAVAILABLE_INFORMATION when the call has none */
  CK_SESSION_HANDLE session;   /* CK_INVALID_HANDLE when the call has none */
  CK_OBJECT_HANDLE object;     /* the object or key argument, else CK_INVALID_HANDLE */
  CK_USER_TYPE user_type;      /* C_Login only, else CK_UNAVAILABLE_INFORMATION */
  CK_ULONG pin_len;            /* length of the (new) PIN argument; PINs are never journalled */
  CK_BBOOL has_mechanism;
  CK_MECHANISM_TYPE mechanism;
  const CK_BYTE* mechanism_param;
  CK_ULONG mechanism_param_len;
  /* The template: C_CreateObject, C_FindObjectsInit, C_GetAttributeValue,
   * C_SetAttributeValue, C_GenerateKey, C_DeriveKey, C_UnwrapKey, and the public
   * key template of C_GenerateKeyPair. */
  CK_ULONG template_len;
  const VEXIL_SOFTTOKEN_ATTR* template_attrs;
  /* The private key template of C_GenerateKeyPair; empty otherwise. */
  CK_ULONG template2_len;
  const VEXIL_SOFTTOKEN_ATTR* template2_attrs;
} VEXIL_SOFTTOKEN_CALL;

typedef struct VEXIL_SOFTTOKEN_CONTROL {
  CK_ULONG version; /* VEXIL_SOFTTOKEN_CONTROL_VERSION */

  /* The calls number nth, nth+1, ..., nth+times-1 (counted from now, 1 = the next
   * call) of the standard function named `function` ("C_Login") answer `rv` without
   * doing anything. times 0: every call from the nth on. Several faults may be set;
   * an unknown name gives CKR_ARGUMENTS_BAD. */
  CK_RV (*inject_fault)(const char* function, CK_ULONG nth, CK_ULONG times, CK_RV rv);
  CK_RV (*clear_faults)(void);

  /* The journal of calls of standard functions, oldest first. It records only while
   * switched on with journal_enable (off when the module is loaded); journal_clear and
   * switching it off wipe what it held: template values may be secret keys. */
  CK_RV (*journal_count)(CK_ULONG* count_out);
  CK_RV (*journal_entry)(CK_ULONG index, VEXIL_SOFTTOKEN_CALL* entry_out);
  CK_RV (*journal_clear)(void);

  /* Pull the token out of a slot (its sessions close, its login ends) and put it
   * back. Only this process sees it; the token file is not touched. */
  CK_RV (*remove_token)(CK_SLOT_ID slot);
  CK_RV (*insert_token)(CK_SLOT_ID slot);

  /* Give the token a new PIN (CKU_USER or CKU_SO), or lock that PIN, as if another
   * application had done so: written to the token file; sessions keep their login. */
  CK_RV (*set_pin)(CK_SLOT_ID slot, CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG pin_len);
  CK_RV (*lock_pin)(CK_SLOT_ID slot, CK_USER_TYPE user);

  /* End the login of the token that the session belongs to: all its sessions fall
   * back to the public state, as after the token's own timeout. */
  CK_RV (*end_login)(CK_SESSION_HANDLE session);

  /* Switches the journal's recording on (CK_TRUE) or off (CK_FALSE, also wipes it). */
  CK_RV (*journal_enable)(CK_BBOOL on);

  /* Since version 3. The next call of the function named `function` throws a C++
   * exception inside the module, with the module lock held and before it does anything:
   * std::bad_alloc when bad_alloc is CK_TRUE, else std::runtime_error. No exception
   * leaves the module: the call answers CKR_HOST_MEMORY or CKR_GENERAL_ERROR (and is
   * journalled so), and an exception in a step of an operation (C_Encrypt, C_Sign...)
   * ends that operation. `function` names a standard function ("C_Login"),
   * C_VendorGetFunctionList or a member of this table ("journal_entry"); an unknown
   * name gives CKR_ARGUMENTS_BAD. clear_faults drops what is not yet thrown. */
  CK_RV (*inject_exception)(const char* function, CK_BBOOL bad_alloc);
} VEXIL_SOFTTOKEN_CONTROL;

typedef VEXIL_SOFTTOKEN_CONTROL* VEXIL_SOFTTOKEN_CONTROL_PTR;

/* Exported by the module; answers CKR_OK (CKR_ARGUMENTS_BAD for a null pointer). */
typedef CK_RV (*VEXIL_C_VendorGetFunctionList)(VEXIL_SOFTTOKEN_CONTROL_PTR* list_out);
CK_RV C_VendorGetFunctionList(VEXIL_SOFTTOKEN_CONTROL_PTR* list_out);

#ifdef __cplusplus
}
#endif

#endif /* VEXIL_SOFTTOKEN_CONTROL_H */
