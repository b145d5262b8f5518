// Small helpers shared by the test programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexiltest {

using Bytes = std::vector<unsigned char>;

// Lower-case hex of a byte range, for assertion messages.
std::string hex(const unsigned char* data, size_t len);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Parses plain hex (no separators, either case); spaces are skipped.
Bytes unhex(const std::string& text);

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes the file anew. Throws std::runtime_error when it cannot.
void writeFile(const std::string& path, const std::string& bytes);

// Runs a shell command; returns its exit status and fills `out` with its standard output.
int runCommand(const std::string& cmd, std::string* out = nullptr);

// True when the environment variable CI is set (and not empty), as on the CI runners.
bool runningInCi();

// For a test that cannot run here (a tool or the engine missing): a skip on a workstation,
// a failure on CI, where a skipped test would pass unseen. Like GTEST_SKIP, it returns
// from the calling function.
#define SKIP_OR_FAIL(reason)                                      \
  do {                                                            \
    if (::vexiltest::runningInCi())                               \
      GTEST_FAIL() << (reason) << " (CI is set: not skipped)";    \
    else                                                          \
      GTEST_SKIP() << (reason);                                   \
  } while (0)

}  // namespace vexiltest
