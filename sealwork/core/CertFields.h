// The parsed form of a certificate, as the core hands it to the scripting layer, and the
// time text it uses.
#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "DnList.h"

struct CertFields {
  // One entry per name entry, in the name's order: "rdn" the attribute's OpenSSL long
  // name ("undefined" for a type OpenSSL does not know), "value" UTF-8, unescaped; the
  // members of a multi-valued RDN are consecutive entries.
  DnList issuer;
  DnList subject;
  std::string serialNumber;    // upper-case hex pairs joined by ":" ("01:A2:B3", "0")
  std::string validNotBefore;  // UTC time text, see PosixTimeToUTCString
  std::string validNotAfter;
  // "keyUsage" (bit names), "extKeyUsage" and "certificatePolicies" (object names),
  // "subjectSignTool" (one text), each only when it has something to say.
  ExtensionsMap extensions;
  std::string text;  // OpenSSL's printout of the whole certificate
};

// "%Y-%m-%dT%H:%M:%SZ", for example 2013-01-01T12:00:00Z; no fraction of a second. The
// digits do not depend on the user's locale.
std::string PosixTimeToUTCString(const boost::posix_time::ptime& time);
