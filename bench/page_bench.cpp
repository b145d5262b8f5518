// The whole page path in one run: vexil-host with the real plug-in module on a soft token,
// side by side with KeywardCore called directly in this process on the same data, and with
// the openssl tool and its GOST engine (software key), for
//   1. CMS signatures of 1 and 16 MiB (attached, base64 out);
//   2. CMS encryption and decryption of 16 MiB;
//   3. the cost of a synchronous page call that does almost nothing in the core (getDeviceLabel);
//   4. queued getDeviceLabel calls, from one element and from two elements on two tokens;
//   5. signatures of 1, 4, 16 and 64 MiB: time per MiB and the memory held during the call.
// Prints the ratios with their targets at the end.
//
// How the times are taken: the page (bench/pages/page_bench.js) times its calls itself with
// performance.now() (the host's steady clock, to the microsecond), so the host's start-up, the
// page's set-up and its login are not counted; what is counted is the script engine's call,
// the host's conversions, the framework's and the plug-in's dispatch and the core. The core is
// timed here around the KeywardCore call. The tool is timed as a whole process (start-up and
// file input and output included). Each figure is the median of several rounds, and a round
// runs the core, the page (a host process of its own) and the tool one after the other, so
// that a change of the machine's load falls on all three alike. The page and the core make
// one untimed call first (a browser and its plug-in have been running for a while).
//
// Memory: resident sizes from /proc (VmRSS, VmHWM, the peak reset through clear_refs just
// before the call), in this process for the core and in the host process for the page, in runs
// of their own after the timed ones, with glibc's mmap threshold fixed at 128 KiB on both sides,
// so that a large block freed goes back to the system and the peak shows what the call itself
// held. The timed runs keep the allocator's default.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexilbench::kDevice;
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBlock = 4096;  // the data: this many random base64 characters, doubled
constexpr int kCalls = 10000;
constexpr int kQueued = 1000;
const char* const kMmapThreshold = "131072";

struct Size {
  std::size_t mib;
  int reps;
};
const Size kSizes[] = {{1, 7}, {4, 5}, {16, 5}, {64, 3}};  // rounds
constexpr int kEncryptReps = 5;  // rounds

struct Setup {
  vexilbench::CoreSetup base;  // the crypto object, this process's core, the token store
  std::string handle;          // the token key's certificate on the token
  std::string keyId;           // the token key
  std::string tokenPem;        // its certificate
  std::string block;           // the data's first kBlock characters
  std::string path(const std::string& name) const { return base.path(name); }
};
Setup g;

bool colour = false;

std::string data(std::size_t size) {
  std::string s = g.block;
  while (s.size() < size) s += s;
  return s;
}

using vexilbench::run;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// This process's VmRSS or VmHWM in KiB.
long statusKib(const char* field) {
  std::istringstream in(vexilbench::fileText("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return 0;
}
void resetPeak() { vexilbench::writeFile("/proc/self/clear_refs", "5"); }

// `reps` timed runs of f (milliseconds each), with the resident size before them and the peak
// over them in KiB.
struct Timed {
  std::vector<double> ms;
  long rssKib = 0, peakKib = 0;
  double kernelMs = 0;  // this process's system time over them
};

double kernelMsNow() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}
template <typename F>
Timed timed(int reps, F f) {
  Timed t;
  malloc_trim(0);
  t.rssKib = statusKib("VmRSS:");
  resetPeak();
  const double kernel = kernelMsNow();
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    f();
    t.ms.push_back(msSince(start));
  }
  t.kernelMs = kernelMsNow() - kernel;
  t.peakKib = statusKib("VmHWM:");
  return t;
}

Timed toolRuns(int reps, const std::string& command) {
  return timed(reps, [&] {
    if (!run(command)) throw std::runtime_error("failed: " + command);
  });
}

// One run of the page with a prelude of its own: its "result NAME VALUE..." lines and the host
// process's peak resident size.
struct PageRun {
  std::multimap<std::string, std::vector<double>> results;
  long maxRssKib = 0;
  std::vector<double> all(const std::string& name) const {
    std::vector<double> v;
    for (auto r = results.equal_range(name); r.first != r.second; ++r.first) v.push_back(r.first->second.at(0));
    return v;
  }
  const std::vector<double>& one(const std::string& name) const {
    const auto found = results.find(name);
    if (found == results.end()) throw std::runtime_error("the page gave no " + name);
    return found->second;
  }
};

std::string jsText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// `memory`: with glibc's mmap threshold fixed (see above), for the resident sizes.
PageRun runPage(const std::string& task, std::size_t size, int reps, bool memory = false) {
  std::ostringstream prelude;
  prelude << "var kTask = " << jsText(task) << ", kPin = " << jsText(vexilbench::kTokenPin)
          << ", kBlock = " << jsText(g.block) << ", kSize = " << size << ", kReps = " << reps
          << ", kHandle = " << jsText(g.handle) << ", kRecipient = " << jsText(g.tokenPem)
          << ", kKeyId = " << jsText(g.keyId) << ", kCalls = " << kCalls << ", kQueued = " << kQueued << ";\n";
  vexilbench::writeFile(g.path("prelude.js"), prelude.str());
  const std::string out = g.path("page.out");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    setenv("XDG_DATA_HOME", g.path("home").c_str(), 1);
    setenv("VEXIL_SOFTTOKEN_DIR", g.path("page-store").c_str(), 1);
    setenv("VEXIL_HOST_TEST_TOOLS", "1", 1);
    if (memory) setenv("MALLOC_MMAP_THRESHOLD_", kMmapThreshold, 1);
    execl(VEXIL_HOST, VEXIL_HOST, "--timeout", "1800", "--plugin", VEXIL_PLUGIN, g.path("prelude.js").c_str(),
          VEXIL_BENCH_PAGE, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the page's task " + task + " failed:\n" + vexilbench::fileText(out));
  PageRun page;
  page.maxRssKib = usage.ru_maxrss;
  std::istringstream lines(vexilbench::fileText(out));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, name;
    if (!(words >> word) || word != "result" || !(words >> name)) continue;
    std::vector<double> values;
    for (double v; words >> v;) values.push_back(v);
    page.results.emplace(name, values);
  }
  return page;
}

// ---- Set-up ----

bool setUp() {
  if (!g.base.setUp(VEXIL_SOFTTOKEN_TOOL, VEXIL_SOFTTOKEN_MODULE)) return false;
  g.keyId = g.base.tokenKey(&g.tokenPem);
  if (g.tokenPem.empty()) return false;
  g.handle = g.base.core->importCertificate(kDevice, g.tokenPem, 1);

  // The page's token store: a copy of this one (the key and its certificate), and a second
  // token in slot 1 for the second element.
  const std::string store = g.path("page-store");
  if (!run("mkdir -p '" + store + "' '" + g.path("home") + "' && find '" + g.base.dir +
           "' -maxdepth 1 -type f -exec cp -p {} '" + store + "' ';'") ||
      !run("VEXIL_SOFTTOKEN_DIR='" + store + "' '" + VEXIL_SOFTTOKEN_TOOL +
           "' init --label bench2 --serial 0002 --slot 1 --pin " + vexilbench::kTokenPin + " --so-pin 87654321"))
    return false;

  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 random(1);
  for (std::size_t i = 0; i < kBlock; ++i) g.block += alphabet[random() % 64];

  return g.base.softwareKey();
}

// ---- Report ----

std::string verdict(bool ok) {
  if (!colour) return ok ? "ok" : "ABOVE TARGET";
  return ok ? "\033[32mok\033[0m" : "\033[31mABOVE TARGET\033[0m";
}

void heading(const char* text) { std::printf("\n%s%s%s\n", colour ? "\033[1m" : "", text, colour ? "\033[0m" : ""); }

struct SignFigures {
  std::size_t mib;
  double page, core, tool;        // medians, ms
  double arguments;               // the page's call refused before the core's work, ms
  double coreKernel;              // the core's system time, ms (median)
  double pageExtra, coreExtra;    // peak over the resident size before, in MiB
  double hostMaxRss;              // the host process's peak, MiB
};

struct CallFigures {
  double page, core, scriptLoop;  // us per call
};

// 1 and 5: signatures, size by size: the core, the page, the tool.
std::vector<SignFigures> measureSignatures() {
  std::vector<SignFigures> signs;
  for (const Size& s : kSizes) {
    const std::size_t size = s.mib * kMiB;
    std::fprintf(stderr, "signature of %zu MiB...\n", s.mib);
    SignFigures f = {s.mib, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string content = data(size);
    vexilbench::writeFile(g.path("data.bin"), content);
    const std::string toolSign = "openssl cms -sign -engine gost -binary -nodetach -md md_gost94 -outform PEM -in " +
                                 g.path("data.bin") + " -signer " + g.path("soft.pem") + " -inkey " +
                                 g.path("soft.key") + " -out " + g.path("tool.pem");
    std::string message = g.base.core->sign(kDevice, g.handle, content, {});  // warm, like the page's
    std::vector<double> core, kernel, page, arguments, tool;
    for (int round = 0; round < s.reps; ++round) {
      const Timed t = timed(1, [&] { message = g.base.core->sign(kDevice, g.handle, content, {}); });
      core.push_back(t.ms.at(0));
      kernel.push_back(t.kernelMs);
      const PageRun run = runPage("sign", size, 1);
      page.push_back(run.one("sign").at(0));
      arguments.push_back(run.one("sign-arguments").at(0));
      tool.push_back(toolRuns(1, toolSign).ms.at(0));
    }
    f.core = median(core), f.page = median(page), f.arguments = median(arguments), f.tool = median(tool);
    f.coreKernel = median(kernel);
    signs.push_back(f);
  }
  return signs;
}

// 2: encryption and decryption of 16 MiB, page, core and tool medians (ms) into encrypt and
// decrypt. The page and the core encrypt to the token key's certificate and decrypt with the
// token key; the tool to and with a software key.
void measureEncryption(double encrypt[3], double decrypt[3]) {
  std::fprintf(stderr, "encryption and decryption of 16 MiB...\n");
  const std::size_t size = 16 * kMiB;
  const std::string content = data(size);
  vexilbench::writeFile(g.path("data.bin"), content);
  const std::string toolEncrypt = "openssl cms -encrypt -engine gost -gost89 -binary -in " + g.path("data.bin") +
                                  " -outform DER -out " + g.path("soft.der") + " " + g.path("soft.pem");
  const std::string toolDecrypt = "openssl cms -decrypt -engine gost -binary -inform DER -in " + g.path("soft.der") +
                                  " -inkey " + g.path("soft.key") + " -recip " + g.path("soft.pem") + " -out " +
                                  g.path("out.bin");
  // Warm, like the page's.
  std::string message = g.base.core->cmsEncrypt(kDevice, "", g.tokenPem, content, {});
  std::string opened = g.base.core->cmsDecrypt(kDevice, g.keyId, message, {});
  std::vector<double> figures[2][3];  // encryption, decryption; page, core, tool
  for (int round = 0; round < kEncryptReps; ++round) {
    figures[0][1].push_back(
        timed(1, [&] { message = g.base.core->cmsEncrypt(kDevice, "", g.tokenPem, content, {}); }).ms.at(0));
    figures[1][1].push_back(
        timed(1, [&] { opened = g.base.core->cmsDecrypt(kDevice, g.keyId, message, {}); }).ms.at(0));
    if (opened != content) throw std::runtime_error("cmsDecrypt gave other content");
    const PageRun run = runPage("encrypt", size, 1);
    figures[0][0].push_back(run.one("encrypt").at(0));
    figures[1][0].push_back(run.one("decrypt").at(0));
    figures[0][2].push_back(toolRuns(1, toolEncrypt).ms.at(0));
    figures[1][2].push_back(toolRuns(1, toolDecrypt).ms.at(0));
  }
  for (int i = 0; i < 3; ++i) encrypt[i] = median(figures[0][i]), decrypt[i] = median(figures[1][i]);
}

// 3: synchronous getDeviceLabel, kCalls times, three runs each side.
CallFigures measureSyncCalls() {
  std::fprintf(stderr, "synchronous calls...\n");
  std::vector<double> core, page, loop;
  for (int r = 0; r < 3; ++r) {
    core.push_back(median(timed(1, [&] {
                            for (int i = 0; i < kCalls; ++i) {
                              const std::string label =
                                  g.base.core->getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(kDevice);
                              if (label.empty()) throw std::runtime_error("no label");
                            }
                          }).ms));
    const PageRun run = runPage("calls", 0, 1);
    page.push_back(run.one("calls").at(0));
    loop.push_back(run.one("script-loop").at(0));
  }
  return {median(page) * 1000 / kCalls, median(core) * 1000 / kCalls, median(loop) * 1000 / kCalls};
}

// 4: queued calls, five runs; each figure is the median over them.
PageRun measureQueued() {
  std::fprintf(stderr, "queued calls...\n");
  std::vector<PageRun> runs;
  for (int r = 0; r < 5; ++r) runs.push_back(runPage("queued", 0, 1));
  PageRun queued;
  for (const auto& named : runs.front().results) {
    std::vector<double> figures;
    for (std::size_t i = 0; i < named.second.size(); ++i) {
      std::vector<double> each;
      for (const PageRun& run : runs) each.push_back(run.one(named.first).at(i));
      figures.push_back(median(each));
    }
    queued.results.emplace(named.first, figures);
  }
  return queued;
}

// 5: the memory held by one signature of each size, page and core, with the mmap threshold
// fixed from here on (the times before it are the allocator's default).
void measureMemory(std::vector<SignFigures>& signs) {
  mallopt(M_MMAP_THRESHOLD, std::atoi(kMmapThreshold));
  for (SignFigures& f : signs) {
    const std::size_t size = f.mib * kMiB;
    std::fprintf(stderr, "memory of a signature of %zu MiB...\n", f.mib);
    {
      const std::string content = data(size);
      const Timed core = timed(1, [&] { g.base.core->sign(kDevice, g.handle, content, {}); });
      f.coreExtra = double(core.peakKib - core.rssKib) / 1024;
    }
    const PageRun page = runPage("sign", size, 1, true);
    const std::vector<double>& memory = page.one("sign-memory");
    f.pageExtra = (memory.at(1) - memory.at(0)) / 1024;
    f.hostMaxRss = double(page.maxRssKib) / 1024;
  }
}

void printSignatures(const std::vector<SignFigures>& signs) {
  heading("1. CMS signature, attached, base64 out (ms; page/core target <= 1.10 at 16 MiB)");
  std::printf("%-8s %10s %10s %10s %10s %10s  %-12s %s\n", "size", "page", "core", "tool", "page/core", "core/tool", "",
              "data in");
  for (const SignFigures& f : signs) {
    if (f.mib != 1 && f.mib != 16) continue;
    const double ratio = f.page / f.core;
    std::printf("%3zu MiB  %10.1f %10.1f %10.1f %10.3f %10.2f  %-12s %.1f\n", f.mib, f.page, f.core, f.tool, ratio,
                f.core / f.tool, f.mib == 16 ? verdict(ratio <= 1.10).c_str() : "(no target)", f.arguments);
  }
  std::printf("  data in: the same page call refused by the core before its work (no certificate handle): the\n"
              "  data's way in through the script engine, the host and the plug-in's argument conversion.\n");
}

void printEncryption(const double encrypt[3], const double decrypt[3]) {
  heading("2. CMS encryption and decryption, 16 MiB (ms; page/core target <= 1.10)");
  std::printf("%-8s %10s %10s %10s %10s %10s\n", "", "page", "core", "tool", "page/core", "core/tool");
  const char* names[] = {"encrypt", "decrypt"};
  const double* figures[] = {encrypt, decrypt};
  for (int i = 0; i < 2; ++i) {
    const double* x = figures[i];
    std::printf("%-8s %10.1f %10.1f %10.1f %10.3f %10.2f  %s\n", names[i], x[0], x[1], x[2], x[0] / x[1], x[1] / x[2],
                verdict(x[0] / x[1] <= 1.10).c_str());
  }
}

void printSyncCalls(const CallFigures& calls) {
  heading("3. Synchronous getDeviceLabel, 10000 calls (us per call; added target <= 20 us)");
  const double added = calls.page - calls.core;
  std::printf("page call %.2f, core alone %.2f, added by the page path %.2f  %s\n", calls.page, calls.core, added,
              verdict(added <= 20).c_str());
  std::printf("  of the added time, the script loop around a page function that does nothing: %.2f\n",
              calls.scriptLoop);
}

void printQueued(const PageRun& queued) {
  heading("4. Queued getDeviceLabel, time from the call to its callback (ms; medians of five runs)");
  const auto& one = queued.one("queued-one");
  const auto& twice = queued.one("queued-one-double");
  const auto& serial = queued.one("queued-serial");
  const auto& two = queued.one("queued-two");
  std::printf("%-46s %9s %9s %10s\n", "", "median", "p99", "all done");
  std::printf("%-46s %9.3f %9.3f %10.1f\n", "one element, 1000 queued at once", one.at(0), one.at(1), one.at(2));
  std::printf("%-46s %9.3f %9.3f %10.1f\n", "one element, 2000 queued at once", twice.at(0), twice.at(1), twice.at(2));
  std::printf("%-46s %9.3f %9.3f %10.1f\n", "one element, one at a time", serial.at(0), serial.at(1), serial.at(2));
  std::printf("%-46s %9.3f %9.3f %10.1f\n", "two elements on two tokens, 1000 each at once", two.at(0), two.at(1),
              two.at(2));
  std::printf("(both elements are made and logged in first; the second element's enumerateDevices drops the\n"
              "tokens' logins, and the first element's next call, timed alone, logs in again: %.1f ms)\n",
              queued.one("relogin").at(0));
  std::printf("one element's 2000 calls over its 1000: %.2f (no target; the instructions per call are the same\n"
              "for 1000 to 8000 calls in flight: above 2 is the first burst of a fresh process running faster)\n",
              twice.at(2) / one.at(2));
  const double twoOverOne = two.at(2) / twice.at(2);
  std::printf("two elements' 2000 calls over one element's 2000: %.2f (target <= 1.10: the workers run side by side\n"
              "and the core lock serialises them, so a second worker should cost next to nothing)  %s\n",
              twoOverOne, verdict(twoOverOne <= 1.10).c_str());
}

void printBySize(const std::vector<SignFigures>& signs) {
  heading("5. Signature time and memory by size (target: ms per MiB within 10% of 16 MiB's; held <= 2x the data)");
  std::printf("%-8s %9s %9s %6s %9s %9s %6s   %15s %15s %12s\n", "size", "page ms", "ms/MiB", "/16MiB", "core ms",
              "ms/MiB", "/16MiB", "page held", "core held", "host peak");
  double pagePerMib16 = 0, corePerMib16 = 0;
  for (const SignFigures& f : signs)
    if (f.mib == 16) pagePerMib16 = f.page / 16, corePerMib16 = f.core / 16;
  bool linear = true, small = true;
  for (const SignFigures& f : signs) {
    const double page = f.page / f.mib, core = f.core / f.mib;
    linear = linear && std::abs(page / pagePerMib16 - 1) <= 0.10 && std::abs(core / corePerMib16 - 1) <= 0.10;
    small = small && f.pageExtra <= 2.0 * f.mib;
    std::printf("%3zu MiB  %9.1f %9.2f %6.2f %9.1f %9.2f %6.2f   %6.1f MiB %4.1fx %6.1f MiB %4.1fx %8.1f MiB\n", f.mib,
                f.page, page, page / pagePerMib16, f.core, core, core / corePerMib16, f.pageExtra, f.pageExtra / f.mib,
                f.coreExtra, f.coreExtra / f.mib, f.hostMaxRss);
  }
  std::printf("linear in the data: %s; memory held by the page call: %s\n", verdict(linear).c_str(),
              verdict(small).c_str());
  std::printf("  the core's system time (page faults of new buffers) per MiB:");
  for (const SignFigures& f : signs) std::printf(" %zu MiB %.1f ms;", f.mib, f.coreKernel / f.mib);
  std::printf("\n  (glibc maps blocks above 32 MiB anew at each call; below that it reuses freed memory)\n");
  std::printf(
      "  held: the peak resident size during the call over the size just before it (the page's own data\n"
      "  already counted before). The page path copies the data on its way in: Duktape's text -> the host's\n"
      "  UTF-8 copy -> the NPString -> the framework's variant -> the converted std::string argument; the\n"
      "  host's copy is gone before the call, so three copies sit beside the page's own while the core runs\n"
      "  (their cost: the \"data in\" column above). The core itself holds the content kept in the message,\n"
      "  its DER encoding, the base64 in a memory BIO and the result string (4/3 of the data each). The\n"
      "  result then goes back as a variant, a converted string, an NPString, the host's copy and Duktape's\n"
      "  text, one after another.\n");
}

}  // namespace

// Every figure is measured before any is printed, so that the printout comes after the noise of
// the runs; the soft token store goes before the printout.
int main() {
  colour = isatty(fileno(stdout));
  if (!vexilbench::prepared(setUp, [] { g.base.tearDown(); })) return 1;

  std::vector<SignFigures> signs;
  double encrypt[3] = {}, decrypt[3] = {};  // page, core, tool
  CallFigures calls = {};
  PageRun queued;
  int status = 0;
  try {
    std::printf("page_bench: vexil-host + %s on a soft token, against KeywardCore in this process and the openssl\n"
                "tool (software key). Medians of several runs; the ratios are what to compare.\n",
                VEXIL_PLUGIN);
    signs = measureSignatures();
    measureEncryption(encrypt, decrypt);
    calls = measureSyncCalls();
    queued = measureQueued();
    measureMemory(signs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  g.base.tearDown();
  if (status) return status;

  printSignatures(signs);
  printEncryption(encrypt, decrypt);
  printSyncCalls(calls);
  printQueued(queued);
  printBySize(signs);
  return 0;
}
