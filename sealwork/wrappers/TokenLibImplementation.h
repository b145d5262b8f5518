// The token library implementation of TokenLibWrapper: every operation is a plain forward.
#pragma once

#include "TokenLibWrapper.h"

class TokenLibImplementation : public TokenLibWrapper {
 public:
  PKCS11_ctx_st* CTX_new() const override;
  void CTX_init_args(PKCS11_ctx_st* ctx, const char* text) const override;
  int CTX_load(PKCS11_ctx_st* ctx, const char* path) const override;
  int CTX_unload(PKCS11_ctx_st* ctx) const override;
  void CTX_free(PKCS11_ctx_st* ctx) const override;
  int enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots, unsigned int* count) const override;
  unsigned long get_slotid_from_slot(PKCS11_slot_st* slot) const override;
  void release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots, unsigned int count) const override;
  int enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys, unsigned int* privateCount) const override;
  int refresh_caches(PKCS11_token_st* token) const override;
  int change_pin(PKCS11_slot_st* slot, const char* oldPin, const char* newPin) const override;
  int login(PKCS11_slot_st* slot, int so, const char* pin) const override;
  int logout(PKCS11_slot_st* slot) const override;
  int generate_GOST_key(PKCS11_token_st* token, const unsigned char* params, unsigned long paramsLength, const unsigned char* id, unsigned long idLength, const char* label, int flags) const override;
  int generate_random(PKCS11_slot_st* slot, unsigned char* buffer, unsigned int length) const override;
  int set_key_attr_value(PKCS11_key_st* key, unsigned long type, const void* value, unsigned long length) const override;
  PKCS11_key_st* find_key_by_id(PKCS11_token_st* token, const unsigned char* id, int length) const override;
  EVP_PKEY* get_private_key(PKCS11_key_st* key) const override;
  EVP_PKEY* get_public_key(PKCS11_key_st* key) const override;
  int open_session(PKCS11_slot_st* slot) const override;
  int check_session(PKCS11_slot_st* slot) const override;
  int delete_key(PKCS11_key_st* key) const override;
  int store_certificate(PKCS11_token_st* token, X509* x509, const char* label, const unsigned char* id, unsigned long idLength, short category, PKCS11_cert_st** out) const override;
  int enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs, unsigned int* count) const override;
  PKCS11_cert_st* find_cert_by_id_and_subject(PKCS11_token_st* token, const unsigned char* id, int idLength, const unsigned char* subject, int subjectLength) const override;
  PKCS11_cert_st* find_cert_by_digest(PKCS11_token_st* token, const unsigned char* digest, unsigned int length) const override;
  int delete_cert(PKCS11_cert_st* cert) const override;
  int symmetric_encrypt(PKCS11_token_st* token, unsigned long key, const unsigned char* in, unsigned long inLength, unsigned char* out, unsigned long* outLength, const unsigned char* iv, unsigned long ivLength) const override;
  int symmetric_decrypt(PKCS11_token_st* token, unsigned long key, const unsigned char* in, unsigned long inLength, unsigned char* out, unsigned long* outLength, const unsigned char* iv, unsigned long ivLength) const override;
  int find_secret_key_by_label(PKCS11_token_st* token, const char* label, unsigned long length, unsigned long* handles, unsigned long* count, unsigned long maximum) const override;
  int generate_gost_symmetric_key(PKCS11_token_st* token, const char* label, unsigned long length, unsigned long* handle) const override;
  int sign_GOST3410(const unsigned char* hash, unsigned long hashLength, unsigned char* sig, unsigned long* sigLength, const PKCS11_key_st* key) const override;
  int digest_init(PKCS11_token_st* token, int flag) const override;
  int digest_update(PKCS11_token_st* token, const unsigned char* data, unsigned int length) const override;
  int digest_final(PKCS11_token_st* token, unsigned char* out, unsigned long* outLength) const override;
  int get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* buffer, unsigned long length) const override;
};
