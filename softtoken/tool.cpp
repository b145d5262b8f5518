// vexil-softtoken: creates, lists, pulls out and puts back soft tokens in the store
// folder ($VEXIL_SOFTTOKEN_DIR, else the user's data folder).
//
//   vexil-softtoken init --label L --serial S [--model M] [--manufacturer MF]
//                        [--pin P] [--so-pin SP] [--slot N] [--max-tries N]
//   vexil-softtoken list
//   vexil-softtoken remove --slot N
//   vexil-softtoken insert --slot N
//   vexil-softtoken --help
//
// Exit status: 0 done, 1 failed, 2 bad usage (what was wrong is said first).
// init refuses a serial number that another token in the store already has, and says
// so when it makes a token without a user PIN or SO PIN.
//
// Without --pin / --so-pin, init takes the PINs from $VEXIL_SOFTTOKEN_PIN /
// $VEXIL_SOFTTOKEN_SO_PIN: the command line is visible to other users in the process
// list, the environment is not.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "store.h"

using namespace vexil::softtoken;

namespace {

const int kUsage = 2;

void printUsage(FILE* out) {
  fprintf(out,
          "usage: vexil-softtoken init --label L --serial S [--model M] [--manufacturer MF]\n"
          "                            [--pin P] [--so-pin SP] [--slot N] [--max-tries N]\n"
          "       vexil-softtoken list\n"
          "       vexil-softtoken remove --slot N\n"
          "       vexil-softtoken insert --slot N\n"
          "       vexil-softtoken --help\n"
          "PINs not given as options come from $VEXIL_SOFTTOKEN_PIN and $VEXIL_SOFTTOKEN_SO_PIN.\n"
          "Exit status: 0 done, 1 failed, 2 bad usage.\n");
}

// A usage error: what was wrong, then the usage.
int usageError(const std::string& what) {
  fprintf(stderr, "vexil-softtoken: %s\n", what.c_str());
  printUsage(stderr);
  return kUsage;
}

bool parseNumber(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  unsigned long v = strtoul(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

// A number option within [min, max]; false after reporting what was wrong.
bool numberOption(const std::map<std::string, std::string>& opts, const char* name,
                  unsigned long min, unsigned long max, unsigned long* out, int* status) {
  const std::string& text = opts.at(name);
  if (parseNumber(text, max, out) && *out >= min) return true;
  *status = usageError(std::string("bad --") + name + " value '" + text + "': a number from " +
                       std::to_string(min) + " to " + std::to_string(max) + " is needed");
  return false;
}

// Options as --name value pairs; false after reporting a stray word or a missing value.
bool parseOptions(int argc, char** argv, std::map<std::string, std::string>* opts, int* status) {
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.compare(0, 2, "--") != 0 || name.size() == 2) {
      *status = usageError("unexpected word '" + name + "'");
      return false;
    }
    if (i + 1 >= argc) {
      *status = usageError("option " + name + " needs a value");
      return false;
    }
    (*opts)[name.substr(2)] = argv[i + 1];
  }
  return true;
}

// A PIN from its option, else from the environment variable (unset or empty: none).
bool pinOption(const std::map<std::string, std::string>& opts, const char* option,
               const char* envName, std::string* pin) {
  auto it = opts.find(option);
  if (it != opts.end()) {
    *pin = it->second;
    return true;
  }
  const char* env = getenv(envName);
  if (!env || !*env) return false;
  *pin = env;
  return true;
}

// The slot of a readable token in the store with that serial number, or -1.
long slotWithSerial(const std::string& dir, const std::string& serial) {
  for (unsigned long id : listSlots(dir)) {
    TokenData t;
    if (loadTokenFile(tokenPath(dir, id), &t) && t.serial == serial) return static_cast<long>(id);
  }
  return -1;
}

int cmdInit(const std::map<std::string, std::string>& opts) {
  static const char* const known[] = {"label", "serial", "model", "manufacturer", "pin",
                                      "so-pin", "slot", "max-tries", "pin-iterations"};
  for (const auto& o : opts) {
    bool ok = false;
    for (const char* k : known) ok = ok || o.first == k;
    if (!ok) return usageError("unknown option --" + o.first);
  }
  if (!opts.count("label")) return usageError("init needs --label");
  if (!opts.count("serial")) return usageError("init needs --serial");
  TokenSetup setup;
  setup.label = opts.at("label");
  setup.serial = opts.at("serial");
  if (opts.count("model")) setup.model = opts.at("model");
  if (opts.count("manufacturer")) setup.manufacturer = opts.at("manufacturer");
  setup.hasUserPin = pinOption(opts, "pin", "VEXIL_SOFTTOKEN_PIN", &setup.userPin);
  setup.hasSoPin = pinOption(opts, "so-pin", "VEXIL_SOFTTOKEN_SO_PIN", &setup.soPin);
  unsigned long n;
  int status = 0;
  if (opts.count("max-tries")) {
    if (!numberOption(opts, "max-tries", 1, 1000, &n, &status)) return status;
    setup.maxTries = static_cast<uint32_t>(n);
  }
  if (opts.count("pin-iterations")) {
    if (!numberOption(opts, "pin-iterations", 1, 10000000, &n, &status)) return status;
    setup.pinIterations = static_cast<uint32_t>(n);
  }
  std::string dir = storeDir();
  unsigned long slot;
  if (opts.count("slot")) {
    if (!numberOption(opts, "slot", 0, 0xFFFFFFFFul, &slot, &status)) return status;
  } else {
    slot = freeSlot(dir);
  }
  TokenData t;
  std::string err;
  if (!makeTokenData(setup, &t, &err)) {
    fprintf(stderr, "vexil-softtoken: %s\n", err.c_str());
    return 1;
  }
  // The serial number tells tokens apart (the plug-in's PIN cache is kept by it).
  long same = slotWithSerial(dir, setup.serial);
  if (same >= 0) {
    fprintf(stderr, "vexil-softtoken: the token in slot %ld already has the serial number \"%s\"\n",
            same, setup.serial.c_str());
    return 1;
  }
  switch (createTokenFile(dir, slot, t, &err)) {
    case CreateResult::kOk:
      printf("token \"%s\" created in slot %lu\n", setup.label.c_str(), slot);
      if (!setup.hasUserPin)
        fprintf(stderr, "vexil-softtoken: note: no user PIN given (--pin or $VEXIL_SOFTTOKEN_PIN): "
                        "the token has no user PIN until one is set with C_InitPIN\n");
      if (!setup.hasSoPin)
        fprintf(stderr, "vexil-softtoken: note: no SO PIN given (--so-pin or $VEXIL_SOFTTOKEN_SO_PIN): "
                        "the token is not initialised until C_InitToken\n");
      return 0;
    case CreateResult::kExists:
      fprintf(stderr, "vexil-softtoken: slot %lu already has a token\n", slot);
      return 1;
    case CreateResult::kFailed:
      break;
  }
  fprintf(stderr, "vexil-softtoken: %s\n", err.c_str());
  return 1;
}

const char* pinState(const PinRecord& p) {
  if (!p.set) return "not set";
  if (p.triesLeft == 0) return "locked";
  return "set";
}

int cmdList() {
  std::string dir = storeDir();
  std::vector<unsigned long> slots = listSlots(dir);
  printf("store %s: %zu slot(s)\n", dir.c_str(), slots.size());
  std::string why;
  if (!slots.empty() && !storeFolderSafe(dir, &why)) printf("store refused: %s\n", why.c_str());
  for (unsigned long id : slots) {
    bool removed = fileSig(removedPath(dir, id)).exists;
    TokenData t;
    if (!loadTokenFile(tokenPath(dir, id), &t, &why)) {
      printf("slot %lu: %s, refused: %s\n", id, removed ? "removed" : "present", why.c_str());
      continue;
    }
    printf("slot %lu: %s, label \"%s\", model \"%s\", serial \"%s\", manufacturer \"%s\", "
           "user PIN %s, SO PIN %s, objects %zu\n",
           id, removed ? "removed" : "present", t.label.c_str(), t.model.c_str(), t.serial.c_str(),
           t.manufacturer.c_str(), pinState(t.user), pinState(t.so), t.objects.size());
  }
  return 0;
}

int cmdRemoveInsert(const std::map<std::string, std::string>& opts, bool remove) {
  const char* cmd = remove ? "remove" : "insert";
  for (const auto& o : opts)
    if (o.first != "slot") return usageError("unknown option --" + o.first);
  if (!opts.count("slot")) return usageError(std::string(cmd) + " needs --slot");
  unsigned long slot;
  int status = 0;
  if (!numberOption(opts, "slot", 0, 0xFFFFFFFFul, &slot, &status)) return status;
  std::string dir = storeDir();
  if (!fileSig(tokenPath(dir, slot)).exists) {
    fprintf(stderr, "vexil-softtoken: no token in slot %lu\n", slot);
    return 1;
  }
  if (!setTokenRemoved(dir, slot, remove)) {
    fprintf(stderr, "vexil-softtoken: cannot %s %s\n", remove ? "write" : "remove",
            removedPath(dir, slot).c_str());
    return 1;
  }
  printf("token in slot %lu %s\n", slot, remove ? "removed" : "inserted");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    printUsage(stdout);
    return 0;
  }
  if (cmd != "init" && cmd != "list" && cmd != "remove" && cmd != "insert")
    return usageError("unknown command '" + cmd + "'");
  std::map<std::string, std::string> opts;
  int status = 0;
  if (!parseOptions(argc, argv, &opts, &status)) return status;
  if (cmd == "init") return cmdInit(opts);
  if (cmd == "remove") return cmdRemoveInsert(opts, true);
  if (cmd == "insert") return cmdRemoveInsert(opts, false);
  if (!opts.empty()) return usageError("list takes no options");
  return cmdList();
}
