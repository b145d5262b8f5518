/*
 * Publishes a fixed table of error names and numbers to page script: the constructor walks the
 * table and registers each row as an attribute through the JSAPIAuto base, so the table alone
 * decides which constants this class adds.
 */
#include "ErrorCodesApi.h"

namespace {

struct NamedCode {
  const char* name;
  int code;
};

// In the order of registration. Codes 11 and 112 are produced by no failure; 12 (an internal
// error) has no name.
const NamedCode kErrorCodes[] = {
    {"UNKNOWN_ERROR", 1},
    {"BAD_PARAMS", 2},
    {"NOT_ENOUGH_MEMORY", 102},
    {"DEVICE_NOT_FOUND", 3},
    {"TOKEN_INVALID", 113},
    {"CERTIFICATE_CATEGORY_BAD", 5},
    {"CERTIFICATE_EXISTS", 6},
    {"CERTIFICATE_NOT_FOUND", 111},
    {"CERTIFICATE_HASH_NOT_UNIQUE", 112},
    {"NO_CA_CERTIFICATES_FOUND", 13},
    {"PKCS11_LOAD_FAILED", 101},
    {"PIN_LENGTH_INVALID", 104},
    {"PIN_INCORRECT", 105},
    {"PIN_LOCKED", 106},
    {"USER_NOT_LOGGED_IN", 108},
    {"PIN_CHANGED", 8},
    {"SESSION_INVALID", 9},
    {"KEY_NOT_FOUND", 109},
    {"KEY_ID_NOT_UNIQUE", 110},
    {"KEY_LABEL_NOT_UNIQUE", 11},
    {"WRONG_KEY_TYPE", 114},
    {"BASE64_DECODE_FAILED", 1101},
    {"ASN1_ERROR", 1102},
    {"PEM_ERROR", 1103},
};

}  // namespace

ErrorCodesApi::ErrorCodesApi(const FB::BrowserHostPtr&) : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>") {
  // The last argument, true, makes the attribute read-only: script reads PIN_LOCKED as 106 and
  // cannot reassign it. A row added to the table is picked up here without further change.
  for (const NamedCode& row : kErrorCodes) registerAttribute(row.name, row.code, true);
}

ErrorCodesApi::~ErrorCodesApi() {}
