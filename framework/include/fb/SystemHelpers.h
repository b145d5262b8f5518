// Folders of the user's environment.
#pragma once

#include <string>

namespace FB {
namespace System {

// The user's data folder ($XDG_DATA_HOME if set and absolute, else $HOME/.local/share), joined
// with appName when it is not empty. Nothing is created. Empty text when no home is known.
std::string getLocalAppDataPath(const std::string& appName);

}  // namespace System
}  // namespace FB
