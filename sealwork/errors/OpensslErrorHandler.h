// The table that turns an OpenSSL error (library, reason) into the error code the page
// receives.
#pragma once

#include <map>

// {OpenSSL library number, reason, error code}; a row with reason 0 is its library's
// default. Library 128 is the token library ("PKCS11 library"), 13 ASN.1, 9 PEM.
extern const int opensslErrors[21][3];

class OpensslErrorHandler {
 public:
  // Built once, on the first call (thread-safe); read-only afterwards.
  static const OpensslErrorHandler& instance();

  // The code of a packed OpenSSL error: the row of its library and reason, else the
  // library's reason-0 row, else 1. Only library and reason count.
  int errorCode(unsigned long error) const;

 private:
  OpensslErrorHandler();

  std::map<int, std::map<unsigned long, int>> m_errors;
};
