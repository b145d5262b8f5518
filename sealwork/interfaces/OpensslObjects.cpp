#include "OpensslObjects.h"

#include <cstring>

const OpensslObject ruOpensslObjects[kOpensslObjectCount] = {
    {"INN", "INN", "1.2.643.3.131.1.1", V_ASN1_NUMERICSTRING},
    {"OGRN", "OGRN", "1.2.643.100.1", V_ASN1_NUMERICSTRING},
    {"OGRNIP", "OGRNIP", "1.2.643.100.5", V_ASN1_NUMERICSTRING},
    {"SNILS", "SNILS", "1.2.643.100.3", V_ASN1_NUMERICSTRING},
    {"kpFSS", "KP FSS", "1.2.643.3.141.1.2", V_ASN1_UTF8STRING},
    {"rnsFSS", "RNS FSS", "1.2.643.3.141.1.1", V_ASN1_UTF8STRING},
    {"KC1", "KC1", "1.2.643.100.113.1", -1},
    {"KC2", "KC2", "1.2.643.100.113.2", -1},
    {"KC3", "KC3", "1.2.643.100.113.3", -1},
    {"KB1", "KB1", "1.2.643.100.113.4", -1},
    {"KB2", "KB2", "1.2.643.100.113.5", -1},
    {"KA1", "KA1", "1.2.643.100.113.6", -1},
    {"subjectSignTool", "Subject Sign Tool", "1.2.643.100.111", -1},
};

const OpensslObject* findOpensslObjectByNid(const OpensslWrapper& openssl, int nid) {
  if (nid == NID_undef) return nullptr;
  for (const OpensslObject& row : ruOpensslObjects)
    if (openssl.OBJ_txt2nid(row.oid) == nid) return &row;
  return nullptr;
}

const OpensslObject* findOpensslObjectByShortName(const char* shortName) {
  if (!shortName) return nullptr;
  for (const OpensslObject& row : ruOpensslObjects)
    if (std::strcmp(row.shortName, shortName) == 0) return &row;
  return nullptr;
}
