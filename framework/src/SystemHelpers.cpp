/*
 * Finds the user's data directory from XDG_DATA_HOME, else from HOME or the password database, and
 * appends the application name; without a home directory the result is empty.
 */
#include "fb/SystemHelpers.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace FB {
namespace System {

std::string getLocalAppDataPath(const std::string& appName) {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative path is ignored, and the home directory is used instead.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = (home && home[0]) ? home : "";
    if (h.empty()) {
      if (const passwd* pw = getpwuid(getuid())) h = pw->pw_dir ? pw->pw_dir : "";
    }
    if (h.empty()) return std::string();
    base = h + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return appName.empty() ? base : base + "/" + appName;
}

}  // namespace System
}  // namespace FB
