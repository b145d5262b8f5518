// An X.509 name as the core hands it out: one (attribute name, value text) pair per
// entry, in the name's entry order; the members of a multi-valued RDN are separate pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> DistinguishedName;
