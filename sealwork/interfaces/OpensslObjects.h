// The system's own object identifiers: the 13 rows the crypto object creates at start-up.
#pragma once

#include "OpensslWrapper.h"

struct OpensslObject {
  const char* shortName;
  const char* longName;
  const char* oid;  // dotted form
  int stringType;   // ASN.1 string type of a request subject entry; -1: none fixed
};

const int kOpensslObjectCount = 13;
extern const OpensslObject ruOpensslObjects[kOpensslObjectCount];

// OpenSSL 3 knows most of these identifiers under names of its own ("classSignToolKC1" for
// "KC1", "Signing Tool of Subject" for "subjectSignTool"). The system reads and prints the
// rows' names, and hands OpenSSL a row's dotted identifier wherever OpenSSL must parse one.

// The row whose identifier OpenSSL numbers nid; null for any other NID (NID_undef included).
const OpensslObject* findOpensslObjectByNid(const OpensslWrapper& openssl, int nid);
// The row with that short name ("KC1", "subjectSignTool"); null when there is none.
const OpensslObject* findOpensslObjectByShortName(const char* shortName);
