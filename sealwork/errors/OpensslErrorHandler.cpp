#include "OpensslErrorHandler.h"

#include <openssl/err.h>

const int opensslErrors[21][3] = {
    {128, 1025, 101},  // "Unable to load PKCS#11 module"
    {128, 1026, 101},  // "Already loaded module for PKCS11 context"
    {128, 1027, 101},  // "Symbol not found in PKCS#11 module"
    {128, 1029, 101},  // "No session open"
    {128, 1032, 102},  // "Insufficient memory"
    {128, 1033, 1},    // "Unable get key ID or key has no ID"
    {128, 1034, 110},  // "Multiple keys have the same ID"
    {128, 1035, 109},  // "Key not found in cache"
    {128, 1037, 111},  // "Certificate not found in cache"
    {128, 2, 102},     // CKR_HOST_MEMORY
    {128, 49, 102},    // CKR_DEVICE_MEMORY
    {128, 162, 104},   // CKR_PIN_LEN_RANGE
    {128, 160, 105},   // CKR_PIN_INCORRECT
    {128, 164, 106},   // CKR_PIN_LOCKED
    {128, 257, 108},   // CKR_USER_NOT_LOGGED_IN
    {128, 400, 101},   // CKR_CRYPTOKI_NOT_INITIALIZED
    {128, 179, 113},   // CKR_SESSION_HANDLE_INVALID
    {128, 99, 114},    // CKR_KEY_TYPE_INCONSISTENT
    {13, 0, 1102},     // ASN.1, any reason
    {9, 0, 1103},      // PEM, any other reason
    {9, 100, 1101},    // PEM_R_BAD_BASE64_DECODE
};

OpensslErrorHandler::OpensslErrorHandler() {
  for (const auto& row : opensslErrors) m_errors[row[0]][static_cast<unsigned long>(row[1])] = row[2];
}

const OpensslErrorHandler& OpensslErrorHandler::instance() {
  static const OpensslErrorHandler handler;
  return handler;
}

int OpensslErrorHandler::errorCode(unsigned long error) const {
  // OpenSSL 3 packs library and reason only; read them with its own macros.
  const auto library = m_errors.find(ERR_GET_LIB(error));
  if (library == m_errors.end()) return 1;
  const auto& reasons = library->second;
  auto reason = reasons.find(ERR_GET_REASON(error));
  if (reason != reasons.end()) return reason->second;
  reason = reasons.find(0);
  return reason != reasons.end() ? reason->second : 1;
}
