// OpensslWrapper: the one way the PKI core calls OpenSSL (besides the few direct calls
// its operations name). Every operation keeps the name and the argument order of the
// OpenSSL 1.0.1 function it stands for and takes OpenSSL 3's declared types; the
// implementation forwards to the OpenSSL 3 function that does the same.
#pragma once

#include <cstddef>

#include <boost/noncopyable.hpp>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// OpenSSL 3 keeps these old names as macros (no-ops, or renames to OPENSSL_sk_*); the
// operations below use them as member names.
#undef EVP_cleanup
#undef ENGINE_cleanup
#undef OBJ_cleanup
#undef ERR_free_strings
#undef OPENSSL_add_all_algorithms_noconf
#undef sk_pop_free
#undef sk_pop
#undef sk_free
#undef sk_num
#undef sk_value
#undef sk_push
#undef sk_new_null

class OpensslWrapper : private boost::noncopyable {
 public:
  // The process-wide implementation, made on the first call. Not locked: the plug-in
  // layer calls instance() and release() on the browser's main thread only.
  static const OpensslWrapper* instance();
  // Deletes the process-wide object (if any); the next instance() makes a new one.
  static void release();

  virtual ~OpensslWrapper() {}

  virtual ENGINE* ENGINE_by_id(const char* id) const = 0;
  virtual int ENGINE_init(ENGINE* e) const = 0;
  virtual int ENGINE_free(ENGINE* e) const = 0;
  virtual int ENGINE_finish(ENGINE* e) const = 0;
  virtual void EVP_cleanup() const = 0;
  virtual void ENGINE_load_builtin_engines() const = 0;
  virtual void ENGINE_cleanup() const = 0;
  virtual int ENGINE_set_default(ENGINE* e, unsigned int flags) const = 0;
  virtual int ENGINE_set_default_ciphers(ENGINE* e) const = 0;
  virtual int ENGINE_ctrl(ENGINE* e, int cmd, long i, void* p, void (*f)(void)) const = 0;
  virtual void OPENSSL_add_all_algorithms_noconf() const = 0;
  virtual unsigned long ERR_get_error() const = 0;
  virtual void ERR_error_string_n(unsigned long e, char* buf, size_t len) const = 0;
  virtual void ERR_free_strings() const = 0;
  virtual unsigned long ERR_get_error_line_data(const char** file, int* line, const char** data, int* flags) const = 0;
  virtual void X509_free(X509* a) const = 0;
  virtual X509* X509_dup(const X509* a) const = 0;
  virtual X509_NAME* X509_get_subject_name(const X509* a) const = 0;
  virtual X509_NAME* X509_NAME_new() const = 0;
  virtual void X509_NAME_free(X509_NAME* a) const = 0;
  virtual int X509_NAME_add_entry_by_NID(X509_NAME* name, int nid, int type, const unsigned char* bytes, int len, int loc, int set) const = 0;
  virtual X509_REQ* X509_REQ_new() const = 0;
  virtual void X509_REQ_free(X509_REQ* a) const = 0;
  virtual int OBJ_txt2nid(const char* s) const = 0;
  virtual ASN1_OBJECT* OBJ_txt2obj(const char* s, int no_name) const = 0;
  virtual void OBJ_cleanup() const = 0;
  virtual int OBJ_create(const char* oid, const char* sn, const char* ln) const = 0;
  virtual int OBJ_obj2nid(const ASN1_OBJECT* o) const = 0;
  virtual int OBJ_obj2txt(char* buf, int buf_len, const ASN1_OBJECT* a, int no_name) const = 0;
  virtual const char* OBJ_nid2ln(int n) const = 0;
  virtual const char* OBJ_nid2sn(int n) const = 0;
  virtual int OBJ_sn2nid(const char* s) const = 0;
  virtual void ASN1_OBJECT_free(ASN1_OBJECT* a) const = 0;
  virtual ASN1_STRING* ASN1_STRING_type_new(int type) const = 0;
  virtual int ASN1_STRING_set(ASN1_STRING* str, const void* data, int len) const = 0;
  virtual int ASN1_STRING_print_ex(BIO* out, const ASN1_STRING* str, unsigned long flags) const = 0;
  virtual BIO* BIO_new(const BIO_METHOD* type) const = 0;
  virtual BIO* BIO_new_mem_buf(const void* buf, int len) const = 0;
  virtual int BIO_free(BIO* a) const = 0;
  virtual void BIO_free_all(BIO* a) const = 0;
  virtual long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) const = 0;
  virtual const BIO_METHOD* BIO_s_mem() const = 0;
  virtual const BIO_METHOD* BIO_f_base64() const = 0;
  virtual BIO* BIO_new_CMS(BIO* out, CMS_ContentInfo* cms) const = 0;
  virtual BIO* BIO_push(BIO* b, BIO* append) const = 0;
  virtual int PEM_write_bio_X509_REQ(BIO* bp, const X509_REQ* x) const = 0;
  virtual int PEM_write_bio_X509(BIO* bp, const X509* x) const = 0;
  virtual int BIO_write(BIO* b, const void* data, int len) const = 0;
  virtual X509* PEM_read_bio_X509(BIO* bp, X509** x, pem_password_cb* cb, void* u) const = 0;
  virtual X509_CRL* PEM_read_bio_X509_CRL(BIO* bp, X509_CRL** x, pem_password_cb* cb, void* u) const = 0;
  virtual int X509_REQ_sign(X509_REQ* x, EVP_PKEY* pkey, const EVP_MD* md) const = 0;
  virtual const EVP_MD* EVP_get_digestbyname(const char* name) const = 0;
  virtual int X509_REQ_set_version(X509_REQ* x, long version) const = 0;
  virtual int X509_REQ_set_subject_name(X509_REQ* req, const X509_NAME* name) const = 0;
  virtual int X509_REQ_set_pubkey(X509_REQ* x, EVP_PKEY* pkey) const = 0;
  virtual int X509_REQ_add_extensions(X509_REQ* req, const STACK_OF(X509_EXTENSION)* exts) const = 0;
  virtual X509_EXTENSION* X509V3_EXT_conf_nid(LHASH_OF(CONF_VALUE)* conf, X509V3_CTX* ctx, int ext_nid, const char* value) const = 0;
  virtual X509_EXTENSION* X509V3_EXT_i2d(int ext_nid, int crit, void* ext_struc) const = 0;
  virtual int X509V3_EXT_add(X509V3_EXT_METHOD* ext) const = 0;
  virtual void X509V3_EXT_cleanup() const = 0;
  virtual void X509_EXTENSION_free(X509_EXTENSION* a) const = 0;
  virtual X509_EXTENSION* X509_EXTENSION_new() const = 0;
  virtual X509_EXTENSION* X509_EXTENSION_create_by_OBJ(X509_EXTENSION** ex, const ASN1_OBJECT* obj, int crit, ASN1_OCTET_STRING* data) const = 0;
  virtual void* X509_get_ext_d2i(const X509* x, int nid, int* crit, int* idx) const = 0;
  virtual void sk_pop_free(OPENSSL_STACK* st, void (*func)(void*)) const = 0;
  virtual void* sk_pop(OPENSSL_STACK* st) const = 0;
  virtual void sk_free(OPENSSL_STACK* st) const = 0;
  virtual int sk_num(const OPENSSL_STACK* st) const = 0;
  virtual void* sk_value(const OPENSSL_STACK* st, int i) const = 0;
  virtual int sk_push(OPENSSL_STACK* st, const void* data) const = 0;
  virtual OPENSSL_STACK* sk_new_null() const = 0;
  virtual int i2d_X509_NAME(const X509_NAME* a, unsigned char** out) const = 0;
  virtual int X509_digest(const X509* data, const EVP_MD* type, unsigned char* md, unsigned int* len) const = 0;
  virtual const EVP_MD* EVP_sha1() const = 0;
  virtual CMS_ContentInfo* CMS_sign(X509* signcert, EVP_PKEY* pkey, STACK_OF(X509)* certs, BIO* data, unsigned int flags) const = 0;
  virtual int PEM_write_bio_CMS_stream(BIO* out, CMS_ContentInfo* cms, BIO* in, int flags) const = 0;
  virtual CMS_SignerInfo* CMS_add1_signer(CMS_ContentInfo* cms, X509* signer, EVP_PKEY* pk, const EVP_MD* md, unsigned int flags) const = 0;
  virtual STACK_OF(X509)* CMS_get0_signers(CMS_ContentInfo* cms) const = 0;
  virtual void CMS_ContentInfo_free(CMS_ContentInfo* a) const = 0;
  virtual BIO* CMS_dataInit(CMS_ContentInfo* cms, BIO* icont) const = 0;
  virtual int CMS_dataFinal(CMS_ContentInfo* cms, BIO* bio) const = 0;
  virtual int i2d_CMS_bio(BIO* bp, CMS_ContentInfo* cms) const = 0;
  virtual CMS_ContentInfo* d2i_CMS_bio(BIO* bp, CMS_ContentInfo** cms) const = 0;
  virtual char* BN_bn2dec(const BIGNUM* a) const = 0;
  virtual char* BN_bn2hex(const BIGNUM* a) const = 0;
  virtual void CRYPTO_free(void* ptr) const = 0;
  virtual int X509_check_ca(X509* x) const = 0;
  virtual int X509_print(BIO* bp, X509* x) const = 0;
  virtual int X509_print_ex(BIO* bp, X509* x, unsigned long nmflag, unsigned long cflag) const = 0;
  virtual EVP_PKEY* X509_get_pubkey(X509* x) const = 0;
  virtual int EVP_PKEY_cmp(const EVP_PKEY* a, const EVP_PKEY* b) const = 0;
  virtual void EVP_PKEY_free(EVP_PKEY* pkey) const = 0;
  virtual CMS_ContentInfo* CMS_encrypt(STACK_OF(X509)* certs, BIO* in, const EVP_CIPHER* cipher, unsigned int flags) const = 0;
  virtual int CMS_decrypt(CMS_ContentInfo* cms, EVP_PKEY* pkey, X509* cert, BIO* dcont, BIO* out, unsigned int flags) const = 0;
  virtual const EVP_CIPHER* EVP_get_cipherbyname(const char* name) const = 0;
  virtual X509_STORE* X509_STORE_new() const = 0;
  virtual void X509_STORE_free(X509_STORE* v) const = 0;
  virtual int X509_STORE_add_cert(X509_STORE* ctx, X509* x) const = 0;
  virtual int X509_STORE_add_crl(X509_STORE* ctx, X509_CRL* x) const = 0;
  virtual void X509_CRL_free(X509_CRL* a) const = 0;
};
