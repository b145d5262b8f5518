// The PIN cache file reader. Each input is the whole cache file; reading it either fills
// the PIN map or fails with the serialization library's exception or, for another
// format version, InternalErrorException. Whatever was read must be written (format 2) and
// read back to the same map. The credential store holds a fixed key (kKey), so that
// format-2 seeds made with it decrypt.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/archive/archive_exception.hpp>

#include "CredentialStore.h"
#include "Exception.h"
#include "PinCache.h"

namespace {

// The seeds' key: bytes 0x00..0x1f.
unsigned char kKey[32];

std::string gFolder;

void removeFolder() {
  std::error_code ec;
  if (!gFolder.empty()) std::filesystem::remove_all(gFolder, ec);
}

void writeWhole(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !writeAll(fd, data, size) || ::close(fd) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

bool read(const std::string& path, PinMap* pins) {
  try {
    readCache(path, *pins);
    return true;
  } catch (const boost::archive::archive_exception&) {
  } catch (const InternalErrorException&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string folder = std::string(base) + "/vexil-pin-cache-fuzz-XXXXXX";
  if (!::mkdtemp(&folder[0])) {
    std::perror("mkdtemp");
    std::abort();
  }
  gFolder = folder;
  std::atexit(removeFolder);
  const std::string data = folder + "/data", store = data + "/Norda Co.", cache = folder + "/cache";
  if (::mkdir(data.c_str(), 0700) != 0 || ::mkdir(store.c_str(), 0700) != 0 || ::mkdir(cache.c_str(), 0700) != 0) {
    std::perror("mkdir");
    std::abort();
  }
  for (unsigned i = 0; i < sizeof kKey; ++i) kKey[i] = static_cast<unsigned char>(i);
  writeWhole(store + "/pin-cache.key", kKey, sizeof kKey);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = gFolder + "/cache/pcache", copy = gFolder + "/cache/pcache-copy";
  writeWhole(input, data, size);
  PinMap pins;
  if (!read(input, &pins)) return 0;

  writeCache(copy, pins);
  PinMap back;
  if (!read(copy, &back)) {
    std::fprintf(stderr, "PIN cache: a written cache of %zu entries cannot be read\n", pins.size());
    std::abort();
  }
  if (back != pins) {
    std::fprintf(stderr, "PIN cache: %zu entries read back as %zu other entries\n", pins.size(), back.size());
    std::abort();
  }
  return 0;
}
