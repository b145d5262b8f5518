#include "TokenLibImplementation.h"

namespace {
TokenLibWrapper* gTokenLib = nullptr;
}

const TokenLibWrapper* TokenLibWrapper::instance() {
  if (!gTokenLib) gTokenLib = new TokenLibImplementation;
  return gTokenLib;
}

void TokenLibWrapper::release() {
  delete gTokenLib;
  gTokenLib = nullptr;
}

PKCS11_ctx_st* TokenLibImplementation::CTX_new() const {
  return PKCS11_CTX_new();
}

void TokenLibImplementation::CTX_init_args(PKCS11_ctx_st* ctx, const char* text) const {
  PKCS11_CTX_init_args(ctx, text);
}

int TokenLibImplementation::CTX_load(PKCS11_ctx_st* ctx, const char* path) const {
  return PKCS11_CTX_load(ctx, path);
}

int TokenLibImplementation::CTX_unload(PKCS11_ctx_st* ctx) const {
  return PKCS11_CTX_unload(ctx);
}

void TokenLibImplementation::CTX_free(PKCS11_ctx_st* ctx) const {
  PKCS11_CTX_free(ctx);
}

int TokenLibImplementation::enumerate_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st** slots, unsigned int* count) const {
  return PKCS11_enumerate_slots(ctx, slots, count);
}

unsigned long TokenLibImplementation::get_slotid_from_slot(PKCS11_slot_st* slot) const {
  return PKCS11_get_slotid_from_slot(slot);
}

void TokenLibImplementation::release_all_slots(PKCS11_ctx_st* ctx, PKCS11_slot_st* slots, unsigned int count) const {
  PKCS11_release_all_slots(ctx, slots, count);
}

int TokenLibImplementation::enumerate_keys(PKCS11_token_st* token, PKCS11_key_st** keys, unsigned int* privateCount) const {
  return PKCS11_enumerate_keys(token, keys, privateCount);
}

int TokenLibImplementation::refresh_caches(PKCS11_token_st* token) const {
  return PKCS11_refresh_caches(token);
}

int TokenLibImplementation::change_pin(PKCS11_slot_st* slot, const char* oldPin, const char* newPin) const {
  return PKCS11_change_pin(slot, oldPin, newPin);
}

int TokenLibImplementation::login(PKCS11_slot_st* slot, int so, const char* pin) const {
  return PKCS11_login(slot, so, pin);
}

int TokenLibImplementation::logout(PKCS11_slot_st* slot) const {
  return PKCS11_logout(slot);
}

int TokenLibImplementation::generate_GOST_key(PKCS11_token_st* token, const unsigned char* params, unsigned long paramsLength, const unsigned char* id, unsigned long idLength, const char* label, int flags) const {
  return PKCS11_generate_GOST_key(token, params, paramsLength, id, idLength, label, flags);
}

int TokenLibImplementation::generate_random(PKCS11_slot_st* slot, unsigned char* buffer, unsigned int length) const {
  return PKCS11_generate_random(slot, buffer, length);
}

int TokenLibImplementation::set_key_attr_value(PKCS11_key_st* key, unsigned long type, const void* value, unsigned long length) const {
  return PKCS11_set_key_attr_value(key, type, value, length);
}

PKCS11_key_st* TokenLibImplementation::find_key_by_id(PKCS11_token_st* token, const unsigned char* id, int length) const {
  return PKCS11_find_key_by_id(token, id, length);
}

EVP_PKEY* TokenLibImplementation::get_private_key(PKCS11_key_st* key) const {
  return PKCS11_get_private_key(key);
}

EVP_PKEY* TokenLibImplementation::get_public_key(PKCS11_key_st* key) const {
  return PKCS11_get_public_key(key);
}

int TokenLibImplementation::open_session(PKCS11_slot_st* slot) const {
  return PKCS11_open_session(slot);
}

int TokenLibImplementation::check_session(PKCS11_slot_st* slot) const {
  return PKCS11_check_session(slot);
}

int TokenLibImplementation::delete_key(PKCS11_key_st* key) const {
  return PKCS11_delete_key(key);
}

int TokenLibImplementation::store_certificate(PKCS11_token_st* token, X509* x509, const char* label, const unsigned char* id, unsigned long idLength, short category, PKCS11_cert_st** out) const {
  return PKCS11_store_certificate(token, x509, label, id, idLength, category, out);
}

int TokenLibImplementation::enumerate_certs(PKCS11_token_st* token, PKCS11_cert_st** certs, unsigned int* count) const {
  return PKCS11_enumerate_certs(token, certs, count);
}

PKCS11_cert_st* TokenLibImplementation::find_cert_by_id_and_subject(PKCS11_token_st* token, const unsigned char* id, int idLength, const unsigned char* subject, int subjectLength) const {
  return PKCS11_find_cert_by_id_and_subject(token, id, idLength, subject, subjectLength);
}

PKCS11_cert_st* TokenLibImplementation::find_cert_by_digest(PKCS11_token_st* token, const unsigned char* digest, unsigned int length) const {
  return PKCS11_find_cert_by_digest(token, digest, length);
}

int TokenLibImplementation::delete_cert(PKCS11_cert_st* cert) const {
  return PKCS11_delete_cert(cert);
}

int TokenLibImplementation::symmetric_encrypt(PKCS11_token_st* token, unsigned long key, const unsigned char* in, unsigned long inLength, unsigned char* out, unsigned long* outLength, const unsigned char* iv, unsigned long ivLength) const {
  return PKCS11_symmetric_encrypt(token, key, in, inLength, out, outLength, iv, ivLength);
}

int TokenLibImplementation::symmetric_decrypt(PKCS11_token_st* token, unsigned long key, const unsigned char* in, unsigned long inLength, unsigned char* out, unsigned long* outLength, const unsigned char* iv, unsigned long ivLength) const {
  return PKCS11_symmetric_decrypt(token, key, in, inLength, out, outLength, iv, ivLength);
}

int TokenLibImplementation::find_secret_key_by_label(PKCS11_token_st* token, const char* label, unsigned long length, unsigned long* handles, unsigned long* count, unsigned long maximum) const {
  return PKCS11_find_secret_key_by_label(token, label, length, handles, count, maximum);
}

int TokenLibImplementation::generate_gost_symmetric_key(PKCS11_token_st* token, const char* label, unsigned long length, unsigned long* handle) const {
  return PKCS11_generate_gost_symmetric_key(token, label, length, handle);
}

int TokenLibImplementation::sign_GOST3410(const unsigned char* hash, unsigned long hashLength, unsigned char* sig, unsigned long* sigLength, const PKCS11_key_st* key) const {
  return PKCS11_sign_GOST3410(hash, hashLength, sig, sigLength, key);
}

int TokenLibImplementation::digest_init(PKCS11_token_st* token, int flag) const {
  return PKCS11_digest_init(token, flag);
}

int TokenLibImplementation::digest_update(PKCS11_token_st* token, const unsigned char* data, unsigned int length) const {
  return PKCS11_digest_update(token, data, length);
}

int TokenLibImplementation::digest_final(PKCS11_token_st* token, unsigned char* out, unsigned long* outLength) const {
  return PKCS11_digest_final(token, out, outLength);
}

int TokenLibImplementation::get_GOST_public_key_value(PKCS11_key_st* key, unsigned char* buffer, unsigned long length) const {
  return PKCS11_get_GOST_public_key_value(key, buffer, length);
}

