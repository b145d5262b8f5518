// vexil-softtoken: creates, lists, pulls out and puts back soft tokens in the store
// folder ($VEXIL_SOFTTOKEN_DIR, else the user's data folder).
//
//   vexil-softtoken init --label L --serial S [--model M] [--manufacturer MF]
//                        [--pin P] [--so-pin SP] [--slot N] [--max-tries N]
//   vexil-softtoken list
//   vexil-softtoken remove --slot N
//   vexil-softtoken insert --slot N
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

int usage() {
  fprintf(stderr,
          "usage: vexil-softtoken init --label L --serial S [--model M] [--manufacturer MF]\n"
          "                            [--pin P] [--so-pin SP] [--slot N] [--max-tries N]\n"
          "       vexil-softtoken list\n"
          "       vexil-softtoken remove --slot N\n"
          "       vexil-softtoken insert --slot N\n"
          "PINs not given as options come from $VEXIL_SOFTTOKEN_PIN and $VEXIL_SOFTTOKEN_SO_PIN.\n");
  return 2;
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

// Options as --name value pairs; false on a stray word or a missing value.
bool parseOptions(int argc, char** argv, std::map<std::string, std::string>* opts) {
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.compare(0, 2, "--") != 0 || i + 1 >= argc) return false;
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

int cmdInit(const std::map<std::string, std::string>& opts) {
  static const char* const known[] = {"label", "serial", "model", "manufacturer", "pin",
                                      "so-pin", "slot", "max-tries", "pin-iterations"};
  for (const auto& o : opts) {
    bool ok = false;
    for (const char* k : known) ok = ok || o.first == k;
    if (!ok) {
      fprintf(stderr, "vexil-softtoken: unknown option --%s\n", o.first.c_str());
      return 2;
    }
  }
  if (!opts.count("label") || !opts.count("serial")) return usage();
  TokenSetup setup;
  setup.label = opts.at("label");
  setup.serial = opts.at("serial");
  if (opts.count("model")) setup.model = opts.at("model");
  if (opts.count("manufacturer")) setup.manufacturer = opts.at("manufacturer");
  setup.hasUserPin = pinOption(opts, "pin", "VEXIL_SOFTTOKEN_PIN", &setup.userPin);
  setup.hasSoPin = pinOption(opts, "so-pin", "VEXIL_SOFTTOKEN_SO_PIN", &setup.soPin);
  unsigned long n;
  if (opts.count("max-tries")) {
    if (!parseNumber(opts.at("max-tries"), 1000, &n)) return usage();
    setup.maxTries = static_cast<uint32_t>(n);
  }
  if (opts.count("pin-iterations")) {
    if (!parseNumber(opts.at("pin-iterations"), 10000000, &n) || n == 0) return usage();
    setup.pinIterations = static_cast<uint32_t>(n);
  }
  std::string dir = storeDir();
  unsigned long slot;
  if (opts.count("slot")) {
    if (!parseNumber(opts.at("slot"), 0xFFFFFFFFul, &slot)) return usage();
  } else {
    slot = freeSlot(dir);
  }
  TokenData t;
  std::string err;
  if (!makeTokenData(setup, &t, &err)) {
    fprintf(stderr, "vexil-softtoken: %s\n", err.c_str());
    return 1;
  }
  switch (createTokenFile(dir, slot, t)) {
    case CreateResult::kOk:
      printf("token \"%s\" created in slot %lu\n", setup.label.c_str(), slot);
      return 0;
    case CreateResult::kExists:
      fprintf(stderr, "vexil-softtoken: slot %lu already has a token\n", slot);
      return 1;
    case CreateResult::kFailed:
      break;
  }
  fprintf(stderr, "vexil-softtoken: cannot write the token file in %s: %s\n", dir.c_str(),
          strerror(errno));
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
  for (unsigned long id : slots) {
    bool removed = fileSig(removedPath(dir, id)).exists;
    TokenData t;
    if (!loadTokenFile(tokenPath(dir, id), &t)) {
      printf("slot %lu: %s, damaged token file\n", id, removed ? "removed" : "present");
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
  unsigned long slot;
  if (opts.size() != 1 || !opts.count("slot") || !parseNumber(opts.at("slot"), 0xFFFFFFFFul, &slot))
    return usage();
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
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> opts;
  if (!parseOptions(argc, argv, &opts)) return usage();
  if (cmd == "init") return cmdInit(opts);
  if (cmd == "list" && opts.empty()) return cmdList();
  if (cmd == "remove") return cmdRemoveInsert(opts, true);
  if (cmd == "insert") return cmdRemoveInsert(opts, false);
  return usage();
}
