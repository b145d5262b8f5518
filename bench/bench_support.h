// Shared by the benchmarks: a soft token store of one token in a temporary folder, file
// helpers, and the console reporter that keeps each benchmark's time for the ratios
// printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vexilbench {

const char* const kTokenPin = "12345678";

// A new store folder under /tmp with one token (PIN kTokenPin), made with the soft
// token's tool; VEXIL_SOFTTOKEN_DIR points at it from here on. Its path, or "" when it
// cannot be made.
inline std::string makeTokenStore(const char* tool) {
  char folder[] = "/tmp/vexil-bench-XXXXXX";
  if (!mkdtemp(folder)) return "";
  setenv("VEXIL_SOFTTOKEN_DIR", folder, 1);
  const std::string command = std::string("'") + tool + "' init --label bench --serial 0001 --pin " + kTokenPin +
                              " --so-pin 87654321 >/dev/null";
  if (system(command.c_str()) != 0) return "";
  return folder;
}

// Runs a shell command with its output dropped: whether it succeeded.
inline bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// `size` pseudo-random bytes, the same in every run.
inline std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(1);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// A file's whole text ("" when it cannot be read), and a file written anew.
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Console output plus the real time per iteration of each benchmark, for the ratios. Colours
// only on a terminal: in a file or a pipe their codes would be noise.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> seconds;  // in each benchmark's own time unit
};

}  // namespace vexilbench
