// TokenLibWrapper: the one way the PKI core calls the token library. One operation per
// library function the core may use, named after it without the prefix PKCS11_, with
// its arguments in its order and its result unchanged (0 / -1 unless a comment says
// otherwise; see tokenlib.h).
#pragma once

#include <boost/noncopyable.hpp>

#include "tokenlib.h"

class TokenLibWrapper : private boost::noncopyable {
 public:
  // The process-wide implementation, made on the first call. Not locked: the plug-in
  // layer calls instance() and release() on the browser's main thread only.
  static const TokenLibWrapper* instance();
  // Deletes the process-wide object (if any); the next instance() makes a new one.
  static void release();

  virtual ~TokenLibWrapper() {}

  virtual PKCS11_ctx_st* CTX_new() const = 0;
  virtual void CTX_init_args(PKCS11_ctx_st* ctx, const char* text) const = 0;
  virtual int CTX_load(PKCS11_ctx_st* ctx, const char* path) const = 0;
  virtual int CTX_unload(PKCS11_ctx_st* ctx) const = 0;
  virtual void CTX_free(PKCS11_ctx_st* ctx) const = 0;
  virtual int enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots, unsigned int* count) const = 0;
  virtual unsigned long get_slotid_from_slot(PKCS11_slot_st* slot) const = 0;
  virtual void release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots, unsigned int count) const = 0;
  virtual int enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys, unsigned int* privateCount) const = 0;
  virtual int refresh_caches(PKCS11_token_st* token) const = 0;
  virtual int change_pin(PKCS11_slot_st* slot, const char* oldPin, const char* newPin) const = 0;
  virtual int login(PKCS11_slot_st* slot, int so, const char* pin) const = 0;
  virtual int logout(PKCS11_slot_st* slot) const = 0;
  virtual int generate_GOST_key(PKCS11_token_st* token, const unsigned char* params, unsigned long paramsLength, const unsigned char* id, unsigned long idLength, const char* label, int flags) const = 0;
  virtual int generate_random(PKCS11_slot_st* slot, unsigned char* buffer, unsigned int length) const = 0;
  virtual int set_key_attr_value(PKCS11_key_st* key, unsigned long type, const void* value, unsigned long length) const = 0;
  virtual PKCS11_key_st* find_key_by_id(PKCS11_token_st* token, const unsigned char* id, int length) const = 0;
  virtual EVP_PKEY* get_private_key(PKCS11_key_st* key) const = 0;
  virtual EVP_PKEY* get_public_key(PKCS11_key_st* key) const = 0;
  virtual int open_session(PKCS11_slot_st* slot) const = 0;
  virtual int check_session(PKCS11_slot_st* slot) const = 0;
  virtual int delete_key(PKCS11_key_st* key) const = 0;
  virtual int store_certificate(PKCS11_token_st* token, X509* x509, const char* label, const unsigned char* id, unsigned long idLength, short category, PKCS11_cert_st** out) const = 0;
  virtual int enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs, unsigned int* count) const = 0;
  virtual PKCS11_cert_st* find_cert_by_id_and_subject(PKCS11_token_st* token, const unsigned char* id, int idLength, const unsigned char* subject, int subjectLength) const = 0;
  virtual PKCS11_cert_st* find_cert_by_digest(PKCS11_token_st* token, const unsigned char* digest, unsigned int length) const = 0;
  virtual int delete_cert(PKCS11_cert_st* cert) const = 0;
  virtual int symmetric_encrypt(PKCS11_token_st* token, unsigned long key, const unsigned char* in, unsigned long inLength, unsigned char* out, unsigned long* outLength, const unsigned char* iv, unsigned long ivLength) const = 0;
  virtual int symmetric_decrypt(PKCS11_token_st* token, unsigned long key, const unsigned char* in, unsigned long inLength, unsigned char* out, unsigned long* outLength, const unsigned char* iv, unsigned long ivLength) const = 0;
  virtual int find_secret_key_by_label(PKCS11_token_st* token, const char* label, unsigned long length, unsigned long* handles, unsigned long* count, unsigned long maximum) const = 0;
  virtual int generate_gost_symmetric_key(PKCS11_token_st* token, const char* label, unsigned long length, unsigned long* handle) const = 0;
  virtual int sign_GOST3410(const unsigned char* hash, unsigned long hashLength, unsigned char* sig, unsigned long* sigLength, const PKCS11_key_st* key) const = 0;
  virtual int digest_init(PKCS11_token_st* token, int flag) const = 0;
  virtual int digest_update(PKCS11_token_st* token, const unsigned char* data, unsigned int length) const = 0;
  virtual int digest_final(PKCS11_token_st* token, unsigned char* out, unsigned long* outLength) const = 0;
  // 1 on success, 0 on failure (unlike the other int operations).
  virtual int get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* buffer, unsigned long length) const = 0;
};
