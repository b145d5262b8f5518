// vexil-host: a headless NPAPI host. It loads plug-in module files, runs page scripts in
// Duktape, one after the other in one page (like the <script> elements of a page, so that the
// first ones can be a library of the last), and lets the scripts embed plug-ins by MIME type, like a browser page with <object>
// elements, then runs the main-thread loop (posted plug-in calls and timers) until the script
// calls finish(), an uncaught script error happens or the time limit passes. What the page
// script sees: PageApi.h.
//
// Exit status: finish's status (0 to 255); 1 for an uncaught script error (also in a timer, in a
// callback called by the plug-in or in a getter the plug-in reads) or a finish status outside
// 0 to 255; 2 when the time limit passes; 3 when a module cannot be loaded; 64 for bad usage
// (what was wrong is said first). Without any element, timer or pending call the run ends
// with 0. A time limit above kMaxTimeout (also "inf") is taken as kMaxTimeout: no limit in
// practice.
//
// The parts: NpRuntime (identifiers, objects, variants), ScriptBridge (Duktape and the values
// crossing to plug-ins), PageApi (the page's facilities), PluginHost (modules, elements and the
// browser functions), MainLoop (posted calls, timers, watchdog).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MainLoop.h"
#include "NpRuntime.h"
#include "PageApi.h"
#include "PluginHost.h"
#include "ScriptBridge.h"

namespace {

using host::MainLoop;

const int kUsage = 64;
const int kNoModule = 3;
// About 31 years: the steady clock's time points (64-bit nanoseconds) hold it with room.
const double kMaxTimeout = 1e9;

struct Options {
  std::vector<std::string> plugins;
  std::vector<std::string> scripts;
  double timeout = 10;  // seconds
};

void printUsage(FILE* out) {
  std::fprintf(out,
               "usage: vexil-host [--plugin MODULE.so]... [--timeout SECONDS] SCRIPT.js...\n"
               "       vexil-host --help\n"
               "  The scripts run in order, in one page.\n"
               "  Modules also come from VEXIL_HOST_PLUGINS (paths separated by ':').\n"
               "  Exit status: finish's status, 1 script error, 2 time limit, 3 module not loaded,\n"
               "  64 bad usage.\n");
}

// A usage error: what was wrong, then the usage.
int usageError(const std::string& what) {
  std::fprintf(stderr, "vexil-host: %s\n", what.c_str());
  printUsage(stderr);
  return kUsage;
}

// Reads the command line into options; -1 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plugin" || a == "--timeout") {
      if (i + 1 >= argc) return usageError("option " + a + " needs a value");
      std::string value = argv[++i];
      if (a == "--plugin") {
        if (value.empty()) return usageError("option --plugin needs a module path");
        options->plugins.push_back(value);
        continue;
      }
      char* end = nullptr;
      const double t = std::strtod(value.c_str(), &end);
      if (value.empty() || !end || *end || !(t > 0))
        return usageError("bad --timeout value '" + value + "': a number of seconds above 0 is needed");
      options->timeout = std::min(t, kMaxTimeout);
    } else if (a == "-h" || a == "--help") {
      printUsage(stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usageError("unknown option '" + a + "'");
    } else {
      options->scripts.push_back(a);
    }
  }
  if (options->scripts.empty()) return usageError("no page script given");
  if (const char* env = std::getenv("VEXIL_HOST_PLUGINS"))
    for (const auto& p : host::split(env, ':'))
      if (!p.empty()) options->plugins.push_back(p);
  return -1;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// The host's parts, in the order they depend on each other.
struct Host {
  host::NpRuntime runtime;
  MainLoop loop;
  host::ScriptBridge bridge{runtime, [this](const std::string& text) { loop.fail(text); }};
  host::PluginHost plugins{runtime, bridge, loop};
  host::PageApi page{bridge, loop, plugins};
};

}  // namespace

int main(int argc, char** argv) {
  // Constructed on the main thread, and static: plug-ins may hold identifiers and objects, and
  // call the browser functions, until the process ends.
  static Host h;
  Options options;
  const int parsed = parseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  std::vector<std::string> sources(options.scripts.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!readFile(options.scripts[i], &sources[i])) {
      std::fprintf(stderr, "vexil-host: cannot read %s\n", options.scripts[i].c_str());
      return kUsage;
    }
  }

  if (!h.bridge.open()) return kNoModule;
  h.page.install();
  for (const auto& p : options.plugins) {
    if (!h.plugins.loadModule(p)) {
      h.bridge.close();
      return kNoModule;
    }
  }

  const auto deadline =
      MainLoop::Clock::now() +
      std::chrono::duration_cast<MainLoop::Clock::duration>(std::chrono::duration<double>(options.timeout));
  h.loop.startWatchdog(deadline, options.timeout);
  bool inTime = true;
  bool ran = true;
  // A script that does not compile, throws or finishes the run: the later ones do not start.
  for (size_t i = 0; ran && i < sources.size(); ++i)
    ran = h.bridge.runScript(sources[i], options.scripts[i]) && h.loop.running();
  if (ran) inTime = h.loop.run(deadline, [] { return h.plugins.anyElementAlive(); });
  h.loop.stopWatchdog();

  int status = h.loop.status();
  if (h.loop.failed()) {
    status = 1;
  } else if (!inTime) {
    std::fprintf(stderr, "vexil-host: time limit of %g s reached\n", options.timeout);
    status = 2;
  }

  // Tear down like a browser closing the page: elements, then the page, then the modules.
  h.plugins.destroyElements();
  h.loop.runPosted();  // releases deferred by the plug-ins
  h.loop.clearTimers();
  h.bridge.close();
  h.loop.runPosted();
  h.plugins.shutdownModules();
  std::fflush(stdout);
  return status;
}
