// The engine on a soft token: the process started as the PKI core starts
// OpenSSL, a fresh store with one "Norda Co." token, the token library
// loaded on the module and logged in, and that slot the engine's current
// token. The module's journal and faults come from SoftTokenTest.
#pragma once

#include "softtoken_fixture.h"

#include <openssl/err.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_support.h"
#include "pkcs11_gost.h"
#include "tokenlib.h"

namespace enginetest {

class EngineTokenTest : public vexiltest::SoftTokenTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void setToken(PKCS11_SLOT* slot);
  void setSoftHash(long flag);
  // Names of the journalled module calls since the last clear; clears the journal.
  std::vector<std::string> calls();
  // Number of journalled calls of one function since the last clear.
  size_t callCount(const std::string& function);
  void fault(const char* function, CK_RV rv, CK_ULONG nth = 1, CK_ULONG times = 1);
  // Objects of a class on the token (seen by a logged-in session), and the
  // CKA_ID of each key object; leaves the journal cleared.
  size_t countObjects(CK_OBJECT_CLASS cls);
  std::vector<vexiltest::Bytes> keyIds();

  // A GOST R 34.10-2001 key pair generated on the token by the token
  // library (id of 20 bytes), as the library's OpenSSL key.
  EVP_PKEY* tokenKey(int curveNid = 840, PKCS11_KEY** record = nullptr);
  // A self-signed certificate for a token key, signed on the token through
  // the engine. Owned by the caller.
  X509* selfSign(EVP_PKEY* key, const std::string& cn);
  // The certificate decoded afresh from its DER: its public key is a plain
  // OpenSSL key without token link. Owned by the caller.
  static X509* reparse(X509* cert);
  // A file in the test's scratch folder, made on first use and removed
  // after the test.
  std::string path(const std::string& name);
  const std::string& dir();

  ENGINE* engine_ = nullptr;
  PKCS11_CTX* ctx_ = nullptr;
  PKCS11_SLOT* slots_ = nullptr;
  unsigned nslots_ = 0;
  PKCS11_SLOT* slot_ = nullptr;
  std::unique_ptr<vexiltest::TempDir> dir_;
};

}  // namespace enginetest
