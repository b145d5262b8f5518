// The name and extension lists that certificate parsing hands out and certificate
// requests take in.
#pragma once

#include <map>
#include <string>
#include <vector>

// One map per name entry, in entry order; an entry's attribute name under "rdn" and its
// value text under "value".
typedef std::vector<std::map<std::string, std::string>> DnList;

// Extension texts by extension key ("keyUsage", "extKeyUsage", "certificatePolicies",
// "subjectSignTool").
typedef std::map<std::string, std::vector<std::string>> ExtensionsMap;
