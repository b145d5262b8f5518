// Failures that reach the page as script exceptions: the page sees what().
#pragma once

#include <stdexcept>
#include <string>

namespace FB {

// Thrown by a scripting method: the page gets a script exception whose text is what().
struct script_error : std::runtime_error {
  explicit script_error(const std::string& message) : std::runtime_error(message) {}
};

// The page's arguments do not fit the method (count or conversion).
struct invalid_arguments : script_error {
  invalid_arguments() : script_error("Invalid Arguments") {}
  explicit invalid_arguments(const std::string& message) : script_error(message) {}
};

// A call to a name that the scripting object has not registered.
struct invalid_member : script_error {
  explicit invalid_member(const std::string& name)
      : script_error("The specified member does not exist: " + name) {}
};

// A call to a scripting object that has been invalidated, or whose weak reference expired.
struct object_invalidated : script_error {
  object_invalidated() : script_error("This object is no longer valid") {}
};

}  // namespace FB
