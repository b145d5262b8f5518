/*
 * Passes the calls of the OpensslWrapper interface to the OpenSSL functions of the same name or
 * their replacements, and keeps the one shared object that callers reach through
 * OpensslWrapper::instance(). The forwards add no checks, locks or error handling: arguments and
 * results go through unchanged, so failures are reported by OpenSSL's return values and its error
 * queue. Ownership also follows OpenSSL's rules, and what a call hands over must be released
 * through the matching free method. The object holds the interface only, while OpenSSL's own state
 * is global to the process or thread.
 */
#include "OpensslImplementation.h"

namespace {
// NULL until the first instance() call and again after release().
OpensslWrapper* gOpenssl = nullptr;
}

// Creates the object on first use. It is handed out as const, so the forwards have to be const
// methods.
const OpensslWrapper* OpensslWrapper::instance() {
  if (!gOpenssl) gOpenssl = new OpensslImplementation;
  return gOpenssl;
}

// Pointers obtained earlier from instance() dangle after this. A later instance() call builds a
// new object, and releasing twice is harmless because deleting NULL does nothing.
void OpensslWrapper::release() {
  delete gOpenssl;
  gOpenssl = nullptr;
}

// Where OpenSSL 3 replaced a function, the forward names the replacement: the generic
// stack is OPENSSL_sk_*, ERR_get_error_line_data is ERR_get_error_all without the
// function name, CRYPTO_free takes the caller's file and line, EVP_PKEY_cmp is
// EVP_PKEY_eq, and OPENSSL_add_all_algorithms_noconf is OPENSSL_init_crypto.

ENGINE* OpensslImplementation::ENGINE_by_id(const char* id) const {
  // The leading :: is needed here and in the other forwards that share their target's name;
  // without it the method would call itself without end.
  return ::ENGINE_by_id(id);
}

// Adds a functional reference, which is given back with ENGINE_finish; the structural one from
// ENGINE_by_id is given back with ENGINE_free.
int OpensslImplementation::ENGINE_init(ENGINE* e) const {
  return ::ENGINE_init(e);
}

int OpensslImplementation::ENGINE_free(ENGINE* e) const {
  return ::ENGINE_free(e);
}

int OpensslImplementation::ENGINE_finish(ENGINE* e) const {
  return ::ENGINE_finish(e);
}

void OpensslImplementation::EVP_cleanup() const {
  // Nothing to do since OpenSSL 1.1, which frees its tables itself at exit.
}

void OpensslImplementation::ENGINE_load_builtin_engines() const {
  ::ENGINE_load_builtin_engines();
}

void OpensslImplementation::ENGINE_cleanup() const {
  // Nothing to do since OpenSSL 1.1, which frees its tables itself at exit.
}

int OpensslImplementation::ENGINE_set_default(ENGINE* e, unsigned int flags) const {
  return ::ENGINE_set_default(e, flags);
}

int OpensslImplementation::ENGINE_set_default_ciphers(ENGINE* e) const {
  return ::ENGINE_set_default_ciphers(e);
}

// The command decides which of i, p and f are used and what they mean.
int OpensslImplementation::ENGINE_ctrl(ENGINE* e, int cmd, long i, void* p, void (*f)(void)) const {
  return ::ENGINE_ctrl(e, cmd, i, p, f);
}

void OpensslImplementation::OPENSSL_add_all_algorithms_noconf() const {
  // Registers all ciphers and digests for lookup by name and does not ask for the configuration
  // file to be loaded.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

// Takes the oldest entry off the calling thread's queue; 0 means that the queue is empty.
unsigned long OpensslImplementation::ERR_get_error() const {
  return ::ERR_get_error();
}

void OpensslImplementation::ERR_error_string_n(unsigned long e, char* buf, size_t len) const {
  ::ERR_error_string_n(e, buf, len);
}

void OpensslImplementation::ERR_free_strings() const {
  // Nothing to do since OpenSSL 1.1, which frees its tables itself at exit.
}

// Removes the entry as well. The file and data pointers belong to OpenSSL and must not be freed,
// and data is text only if flags contains ERR_TXT_STRING.
unsigned long OpensslImplementation::ERR_get_error_line_data(const char** file, int* line, const char** data, int* flags) const {
  return ERR_get_error_all(file, line, nullptr, data, flags);
}

void OpensslImplementation::X509_free(X509* a) const {
  ::X509_free(a);
}

// The copy is independent and needs its own X509_free.
X509* OpensslImplementation::X509_dup(const X509* a) const {
  return ::X509_dup(a);
}

// The name is a part of the certificate: it must not be freed and is gone when the certificate is.
X509_NAME* OpensslImplementation::X509_get_subject_name(const X509* a) const {
  return ::X509_get_subject_name(a);
}

X509_NAME* OpensslImplementation::X509_NAME_new() const {
  return ::X509_NAME_new();
}

void OpensslImplementation::X509_NAME_free(X509_NAME* a) const {
  ::X509_NAME_free(a);
}

// A len of -1 takes bytes as a zero-terminated string, a loc of -1 appends, and a set of 0 starts
// a new RDN.
int OpensslImplementation::X509_NAME_add_entry_by_NID(X509_NAME* name, int nid, int type, const unsigned char* bytes, int len, int loc, int set) const {
  return ::X509_NAME_add_entry_by_NID(name, nid, type, bytes, len, loc, set);
}

X509_REQ* OpensslImplementation::X509_REQ_new() const {
  return ::X509_REQ_new();
}

void OpensslImplementation::X509_REQ_free(X509_REQ* a) const {
  ::X509_REQ_free(a);
}

int OpensslImplementation::OBJ_txt2nid(const char* s) const {
  return ::OBJ_txt2nid(s);
}

// With no_name 1 only the dotted form is read, with 0 names are accepted too. The result is
// released with ASN1_OBJECT_free.
ASN1_OBJECT* OpensslImplementation::OBJ_txt2obj(const char* s, int no_name) const {
  return ::OBJ_txt2obj(s, no_name);
}

void OpensslImplementation::OBJ_cleanup() const {
  // Nothing to do since OpenSSL 1.1, which frees its tables itself at exit.
}

int OpensslImplementation::OBJ_create(const char* oid, const char* sn, const char* ln) const {
  return ::OBJ_create(oid, sn, ln);
}

int OpensslImplementation::OBJ_obj2nid(const ASN1_OBJECT* o) const {
  return ::OBJ_obj2nid(o);
}

int OpensslImplementation::OBJ_obj2txt(char* buf, int buf_len, const ASN1_OBJECT* a, int no_name) const {
  return ::OBJ_obj2txt(buf, buf_len, a, no_name);
}

const char* OpensslImplementation::OBJ_nid2ln(int n) const {
  return ::OBJ_nid2ln(n);
}

const char* OpensslImplementation::OBJ_nid2sn(int n) const {
  return ::OBJ_nid2sn(n);
}

int OpensslImplementation::OBJ_sn2nid(const char* s) const {
  return ::OBJ_sn2nid(s);
}

void OpensslImplementation::ASN1_OBJECT_free(ASN1_OBJECT* a) const {
  ::ASN1_OBJECT_free(a);
}

ASN1_STRING* OpensslImplementation::ASN1_STRING_type_new(int type) const {
  return ::ASN1_STRING_type_new(type);
}

// The bytes are copied, so the caller keeps its buffer; a len of -1 measures data as a string.
int OpensslImplementation::ASN1_STRING_set(ASN1_STRING* str, const void* data, int len) const {
  return ::ASN1_STRING_set(str, data, len);
}

int OpensslImplementation::ASN1_STRING_print_ex(BIO* out, const ASN1_STRING* str, unsigned long flags) const {
  return ::ASN1_STRING_print_ex(out, str, flags);
}

BIO* OpensslImplementation::BIO_new(const BIO_METHOD* type) const {
  return ::BIO_new(type);
}

// The buffer is not copied, so it must outlive the BIO, which is read-only. A len of -1 measures
// it as a string.
BIO* OpensslImplementation::BIO_new_mem_buf(const void* buf, int len) const {
  return ::BIO_new_mem_buf(buf, len);
}

// Frees this one BIO only; a chain built with BIO_push needs BIO_free_all.
int OpensslImplementation::BIO_free(BIO* a) const {
  return ::BIO_free(a);
}

void OpensslImplementation::BIO_free_all(BIO* a) const {
  ::BIO_free_all(a);
}

// OpenSSL's BIO macros, such as BIO_flush, expand to this call, so their work can be done through
// it.
long OpensslImplementation::BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) const {
  return ::BIO_ctrl(bp, cmd, larg, parg);
}

const BIO_METHOD* OpensslImplementation::BIO_s_mem() const {
  return ::BIO_s_mem();
}

const BIO_METHOD* OpensslImplementation::BIO_f_base64() const {
  return ::BIO_f_base64();
}

// Content written to the returned BIO is processed as it passes, and a flush completes the
// structure.
BIO* OpensslImplementation::BIO_new_CMS(BIO* out, CMS_ContentInfo* cms) const {
  return ::BIO_new_CMS(out, cms);
}

// Returns b, which stays the head: data written to b passes on to append.
BIO* OpensslImplementation::BIO_push(BIO* b, BIO* append) const {
  return ::BIO_push(b, append);
}

int OpensslImplementation::PEM_write_bio_X509_REQ(BIO* bp, const X509_REQ* x) const {
  return ::PEM_write_bio_X509_REQ(bp, x);
}

int OpensslImplementation::PEM_write_bio_X509(BIO* bp, const X509* x) const {
  return ::PEM_write_bio_X509(bp, x);
}

// The result can be smaller than len, and 0 or a negative value means that nothing was written.
int OpensslImplementation::BIO_write(BIO* b, const void* data, int len) const {
  return ::BIO_write(b, data, len);
}

X509* OpensslImplementation::PEM_read_bio_X509(BIO* bp, X509** x, pem_password_cb* cb, void* u) const {
  return ::PEM_read_bio_X509(bp, x, cb, u);
}

X509_CRL* OpensslImplementation::PEM_read_bio_X509_CRL(BIO* bp, X509_CRL** x, pem_password_cb* cb, void* u) const {
  return ::PEM_read_bio_X509_CRL(bp, x, cb, u);
}

// Success is the signature's size in bytes, not 1; failure is 0.
int OpensslImplementation::X509_REQ_sign(X509_REQ* x, EVP_PKEY* pkey, const EVP_MD* md) const {
  return ::X509_REQ_sign(x, pkey, md);
}

const EVP_MD* OpensslImplementation::EVP_get_digestbyname(const char* name) const {
  return ::EVP_get_digestbyname(name);
}

int OpensslImplementation::X509_REQ_set_version(X509_REQ* x, long version) const {
  return ::X509_REQ_set_version(x, version);
}

// The request keeps a copy, so the caller still frees its name.
int OpensslImplementation::X509_REQ_set_subject_name(X509_REQ* req, const X509_NAME* name) const {
  return ::X509_REQ_set_subject_name(req, name);
}

int OpensslImplementation::X509_REQ_set_pubkey(X509_REQ* x, EVP_PKEY* pkey) const {
  return ::X509_REQ_set_pubkey(x, pkey);
}

int OpensslImplementation::X509_REQ_add_extensions(X509_REQ* req, const STACK_OF(X509_EXTENSION)* exts) const {
  return ::X509_REQ_add_extensions(req, exts);
}

X509_EXTENSION* OpensslImplementation::X509V3_EXT_conf_nid(LHASH_OF(CONF_VALUE)* conf, X509V3_CTX* ctx, int ext_nid, const char* value) const {
  return ::X509V3_EXT_conf_nid(conf, ctx, ext_nid, value);
}

X509_EXTENSION* OpensslImplementation::X509V3_EXT_i2d(int ext_nid, int crit, void* ext_struc) const {
  return ::X509V3_EXT_i2d(ext_nid, crit, ext_struc);
}

// OpenSSL stores the pointer and not a copy, so the method must stay alive as long as it is
// registered.
int OpensslImplementation::X509V3_EXT_add(X509V3_EXT_METHOD* ext) const {
  return ::X509V3_EXT_add(ext);
}

void OpensslImplementation::X509V3_EXT_cleanup() const {
  ::X509V3_EXT_cleanup();
}

void OpensslImplementation::X509_EXTENSION_free(X509_EXTENSION* a) const {
  ::X509_EXTENSION_free(a);
}

X509_EXTENSION* OpensslImplementation::X509_EXTENSION_new() const {
  return ::X509_EXTENSION_new();
}

X509_EXTENSION* OpensslImplementation::X509_EXTENSION_create_by_OBJ(X509_EXTENSION** ex, const ASN1_OBJECT* obj, int crit, ASN1_OCTET_STRING* data) const {
  return ::X509_EXTENSION_create_by_OBJ(ex, obj, crit, data);
}

// The result is a newly decoded structure that the caller frees by its type. On NULL, crit tells
// why: -1 for an absent extension, -2 for one that occurs more than once.
void* OpensslImplementation::X509_get_ext_d2i(const X509* x, int nid, int* crit, int* idx) const {
  return ::X509_get_ext_d2i(x, nid, crit, idx);
}

// Calls func on each element and then frees the stack, whereas sk_free leaves the elements alone.
void OpensslImplementation::sk_pop_free(OPENSSL_STACK* st, void (*func)(void*)) const {
  OPENSSL_sk_pop_free(st, func);
}

void* OpensslImplementation::sk_pop(OPENSSL_STACK* st) const {
  return OPENSSL_sk_pop(st);
}

void OpensslImplementation::sk_free(OPENSSL_STACK* st) const {
  OPENSSL_sk_free(st);
}

// A NULL stack gives -1, so a loop from 0 up to this count does not run.
int OpensslImplementation::sk_num(const OPENSSL_STACK* st) const {
  return OPENSSL_sk_num(st);
}

void* OpensslImplementation::sk_value(const OPENSSL_STACK* st, int i) const {
  return OPENSSL_sk_value(st, i);
}

// Stores the pointer without copying what it points to, and returns the new count, or 0 on
// failure.
int OpensslImplementation::sk_push(OPENSSL_STACK* st, const void* data) const {
  return OPENSSL_sk_push(st, data);
}

OPENSSL_STACK* OpensslImplementation::sk_new_null() const {
  return OPENSSL_sk_new_null();
}

// With out NULL only the length is returned. If *out points to a buffer, it is moved past the
// bytes written, so the caller must keep the start.
int OpensslImplementation::i2d_X509_NAME(const X509_NAME* a, unsigned char** out) const {
  return ::i2d_X509_NAME(a, out);
}

int OpensslImplementation::X509_digest(const X509* data, const EVP_MD* type, unsigned char* md, unsigned int* len) const {
  return ::X509_digest(data, type, md, len);
}

const EVP_MD* OpensslImplementation::EVP_sha1() const {
  return ::EVP_sha1();
}

CMS_ContentInfo* OpensslImplementation::CMS_sign(X509* signcert, EVP_PKEY* pkey, STACK_OF(X509)* certs, BIO* data, unsigned int flags) const {
  return ::CMS_sign(signcert, pkey, certs, data, flags);
}

int OpensslImplementation::PEM_write_bio_CMS_stream(BIO* out, CMS_ContentInfo* cms, BIO* in, int flags) const {
  return ::PEM_write_bio_CMS_stream(out, cms, in, flags);
}

// The returned signer belongs to cms and must not be freed.
CMS_SignerInfo* OpensslImplementation::CMS_add1_signer(CMS_ContentInfo* cms, X509* signer, EVP_PKEY* pk, const EVP_MD* md, unsigned int flags) const {
  return ::CMS_add1_signer(cms, signer, pk, md, flags);
}

// The caller frees the stack but not the certificates in it, so sk_free fits and sk_pop_free does
// not.
STACK_OF(X509)* OpensslImplementation::CMS_get0_signers(CMS_ContentInfo* cms) const {
  return ::CMS_get0_signers(cms);
}

void OpensslImplementation::CMS_ContentInfo_free(CMS_ContentInfo* a) const {
  ::CMS_ContentInfo_free(a);
}

BIO* OpensslImplementation::CMS_dataInit(CMS_ContentInfo* cms, BIO* icont) const {
  return ::CMS_dataInit(cms, icont);
}

// Takes the chain that CMS_dataInit returned, after all content has gone through it.
int OpensslImplementation::CMS_dataFinal(CMS_ContentInfo* cms, BIO* bio) const {
  return ::CMS_dataFinal(cms, bio);
}

int OpensslImplementation::i2d_CMS_bio(BIO* bp, CMS_ContentInfo* cms) const {
  return ::i2d_CMS_bio(bp, cms);
}

CMS_ContentInfo* OpensslImplementation::d2i_CMS_bio(BIO* bp, CMS_ContentInfo** cms) const {
  return ::d2i_CMS_bio(bp, cms);
}

// The text is allocated by OpenSSL and released with CRYPTO_free, as is that of BN_bn2hex.
char* OpensslImplementation::BN_bn2dec(const BIGNUM* a) const {
  return ::BN_bn2dec(a);
}

char* OpensslImplementation::BN_bn2hex(const BIGNUM* a) const {
  return ::BN_bn2hex(a);
}

void OpensslImplementation::CRYPTO_free(void* ptr) const {
  ::CRYPTO_free(ptr, OPENSSL_FILE, OPENSSL_LINE);
}

// Several nonzero values stand for different kinds of CA, so test against 0, not for 1.
int OpensslImplementation::X509_check_ca(X509* x) const {
  return ::X509_check_ca(x);
}

int OpensslImplementation::X509_print(BIO* bp, X509* x) const {
  return ::X509_print(bp, x);
}

int OpensslImplementation::X509_print_ex(BIO* bp, X509* x, unsigned long nmflag, unsigned long cflag) const {
  return ::X509_print_ex(bp, x, nmflag, cflag);
}

// Adds a reference that the caller must drop with EVP_PKEY_free.
EVP_PKEY* OpensslImplementation::X509_get_pubkey(X509* x) const {
  return ::X509_get_pubkey(x);
}

// Only 1 means equal; 0 is a mismatch and negative values mean different key types or an
// unsupported comparison, so the result is not a plain truth value.
int OpensslImplementation::EVP_PKEY_cmp(const EVP_PKEY* a, const EVP_PKEY* b) const {
  return EVP_PKEY_eq(a, b);
}

void OpensslImplementation::EVP_PKEY_free(EVP_PKEY* pkey) const {
  ::EVP_PKEY_free(pkey);
}

CMS_ContentInfo* OpensslImplementation::CMS_encrypt(STACK_OF(X509)* certs, BIO* in, const EVP_CIPHER* cipher, unsigned int flags) const {
  return ::CMS_encrypt(certs, in, cipher, flags);
}

// With a NULL cert, OpenSSL tries the key on each fitting recipient; dcont is for content kept
// outside the structure.
int OpensslImplementation::CMS_decrypt(CMS_ContentInfo* cms, EVP_PKEY* pkey, X509* cert, BIO* dcont, BIO* out, unsigned int flags) const {
  return ::CMS_decrypt(cms, pkey, cert, dcont, out, flags);
}

const EVP_CIPHER* OpensslImplementation::EVP_get_cipherbyname(const char* name) const {
  return ::EVP_get_cipherbyname(name);
}

X509_STORE* OpensslImplementation::X509_STORE_new() const {
  return ::X509_STORE_new();
}

void OpensslImplementation::X509_STORE_free(X509_STORE* v) const {
  ::X509_STORE_free(v);
}

// The store takes its own reference, so the caller still frees x; the same holds for
// X509_STORE_add_crl.
int OpensslImplementation::X509_STORE_add_cert(X509_STORE* ctx, X509* x) const {
  return ::X509_STORE_add_cert(ctx, x);
}

int OpensslImplementation::X509_STORE_add_crl(X509_STORE* ctx, X509_CRL* x) const {
  return ::X509_STORE_add_crl(ctx, x);
}

void OpensslImplementation::X509_CRL_free(X509_CRL* a) const {
  ::X509_CRL_free(a);
}

