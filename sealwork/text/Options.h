// Option maps: the named switches of an operation, each read with its own default.
#pragma once

#include <map>
#include <string>

// A map of named switches; a key the page did not give is absent, so its default applies.
typedef std::map<std::string, bool> OptionMap;

// The value stored under `key`, else `defaultValue` as the map's value type. On an
// OptionMap that is the bool; on a script-value map it is a copy of the stored script
// value, whatever its type, else a script value holding the default (the caller
// converts it to bool itself).
template <typename Map>
typename Map::mapped_type getOption(const Map& map, const std::string& key, const bool& defaultValue) {
  const typename Map::const_iterator found = map.find(key);
  if (found != map.end()) return found->second;
  return typename Map::mapped_type(defaultValue);
}
