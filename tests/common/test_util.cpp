/*
 * Plain helpers with no state kept between calls: hex conversion both ways, scratch folders,
 * whole-file reads and writes, and shell commands. They report trouble in different ways, so
 * callers must know which they use: unhex, the TempDir constructor and writeFile throw, readFile
 * gives an empty string, and runCommand returns -1.
 */
#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VEXIL_BUILD_DIR
#define VEXIL_BUILD_DIR "/tmp"
#endif

namespace vexiltest {

bool runningInCi() {
  const char* ci = getenv("CI");
  return ci && *ci;
}

std::string hex(const unsigned char* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  // The high digit waiting for its partner, or -1 when none waits. "A1" stores 10, then pushes 10
  // * 16 + 1 = 161. A separator leaves it alone, so one may even split a pair.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == ':') continue;
    else throw std::invalid_argument("unhex: bad character");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<unsigned char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("unhex: odd length");
  return out;
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexil-" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated buffer.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
    // Nothing more to do in a destructor.
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.good()) throw std::runtime_error("cannot write " + path);
}

int runCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string text;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  // A command ended by a signal has no exit status and gives -1, the same as a failed popen. A
  // shell that cannot find the command gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vexiltest
