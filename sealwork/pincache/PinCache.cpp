#include "PinCache.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "CredentialStore.h"
#include "Exception.h"
#include "OpensslPointer.h"

namespace {

const int kVersion = 2;
const std::size_t kKeyLength = 32;
const std::size_t kNonceLength = 12;
const std::size_t kTagLength = 16;
// The cache key's item in the user's credential store.
const char kKeyItem[] = "pin-cache.key";

// The format-1 mask. Every byte has its high bit set, so that a masked PIN of ASCII
// characters under an ASCII serial number is never a control character, white space or
// a character that XML escapes.
const unsigned char kMask[32] = {
    0xb7, 0xe1, 0x51, 0x62, 0x8a, 0xed, 0x2a, 0x6a, 0xbf, 0x71, 0x58, 0x80, 0x9c, 0xf4, 0xf3, 0xc7,
    0x62, 0xe7, 0x16, 0x0f, 0x38, 0xb4, 0xda, 0x56, 0xa7, 0x84, 0xd9, 0x04, 0x51, 0x90, 0xcf, 0xef,
};

struct Key {
  std::vector<unsigned char> bytes;
  ~Key() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The store, unless it would lie in the cache's own folder.
std::unique_ptr<CredentialStore> storeFor(const std::string& cachePath) {
  std::unique_ptr<CredentialStore> store(new CredentialStore(CredentialStore::userFolder()));
  boost::system::error_code ec;
  const boost::filesystem::path cacheFolder = boost::filesystem::absolute(boost::filesystem::path(cachePath).parent_path());
  if (store->folder().empty() || boost::filesystem::equivalent(store->folder(), cacheFolder, ec)) return nullptr;
  return store;
}

struct CipherCtx {
  OpensslPtr<EVP_CIPHER_CTX> ctx{EVP_CIPHER_CTX_new()};
  OpensslPtr<EVP_CIPHER> cipher{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  bool ok() const { return ctx && cipher; }
};

std::string encodeBase64(const std::vector<unsigned char>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return text;
}

boost::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return boost::none;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return boost::none;
  std::size_t padding = 0;
  if (text[text.size() - 1] == '=') ++padding;
  if (text[text.size() - 2] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

std::string protect(const Key& key, const std::string& serial, const std::string& pin) {
  std::vector<unsigned char> blob(kNonceLength + pin.size() + kTagLength);
  privateRandomBytes(blob.data(), kNonceLength);
  CipherCtx c;
  int n = 0;
  if (!c.ok() || EVP_EncryptInit_ex2(c.ctx.get(), c.cipher.get(), key.bytes.data(), blob.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(c.ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(serial.data()),
                        static_cast<int>(serial.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx.get(), blob.data() + kNonceLength, &n, reinterpret_cast<const unsigned char*>(pin.data()),
                        static_cast<int>(pin.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx.get(), blob.data() + kNonceLength + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLength, blob.data() + kNonceLength + pin.size()) != 1)
    throw std::runtime_error("PIN encryption failed");
  return encodeBase64(blob);
}

boost::optional<std::string> unprotect(const Key& key, const std::string& serial, const std::string& value) {
  const boost::optional<std::vector<unsigned char>> blob = decodeBase64(value);
  if (!blob || blob->size() < kNonceLength + kTagLength) return boost::none;
  const std::size_t length = blob->size() - kNonceLength - kTagLength;
  std::string pin(length, '\0');
  std::vector<unsigned char> tag(blob->end() - kTagLength, blob->end());
  CipherCtx c;
  int n = 0;
  unsigned char* out = reinterpret_cast<unsigned char*>(&pin[0]);
  if (!c.ok() || EVP_DecryptInit_ex2(c.ctx.get(), c.cipher.get(), key.bytes.data(), blob->data(), nullptr) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(serial.data()),
                        static_cast<int>(serial.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), out, &n, blob->data() + kNonceLength, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLength, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx.get(), out + n, &n) != 1) {
    OPENSSL_cleanse(&pin[0], pin.size());
    return boost::none;
  }
  return pin;
}

// The serialization library's own error for a stream that cannot be used.
[[noreturn]] void streamError(boost::archive::archive_exception::exception_code code) {
  boost::serialization::throw_exception(boost::archive::archive_exception(code));
}

// true when the text, after white space, is the archive's closing root tag (white space
// allowed before its '>'); what follows the tag is ignored, as the archive ignores it.
bool closesRoot(const std::string& rest) {
  static const char kTag[] = "</boost_serialization";
  const std::size_t start = rest.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || rest.compare(start, sizeof kTag - 1, kTag) != 0) return false;
  const std::size_t end = rest.find_first_not_of(" \t\r\n", start + sizeof kTag - 1);
  return end != std::string::npos && rest[end] == '>';
}

// Closes the descriptor on every path.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() { close(); }
  // false when the descriptor was open and closing it failed (a late write error).
  bool close() {
    const int open = fd;
    fd = -1;
    return open < 0 || ::close(open) == 0;
  }
};

// Writes the whole text through the descriptor and flushes it to the disk.
bool writeText(int fd, const std::string& text) {
  return writeAll(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size()) && ::fsync(fd) == 0;
}

}  // namespace

int (*pinCacheReplaceStep)(const char* from, const char* to) = nullptr;

std::string utf8Support(std::string path) { return path; }

std::string addMask(const std::string& serial, std::string pin) {
  for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<char>(pin[i] ^ kMask[i % sizeof kMask]);
  if (!serial.empty())
    for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<char>(pin[i] ^ serial[i % serial.size()]);
  return pin;
}

void readCache(const std::string& path, PinMap& pins) {
  std::ifstream in(utf8Support(path).c_str(), std::ios::in | std::ios::binary);
  if (!in) streamError(boost::archive::archive_exception::input_stream_error);
  // Without the end-tag check: Boost's reads past its expected name when the file's tag
  // is longer. The elements are still read in their order, and a damaged one still fails.
  boost::archive::xml_iarchive archive(in, boost::archive::no_xml_tag_checking);
  int version = 0;
  archive >> boost::serialization::make_nvp("kVersion", version);
  if (version != 1 && version != 2)
    BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment("Unsupported version of cache file"));
  PinMap stored;
  archive >> boost::serialization::make_nvp("pins", stored);
  // The archive's destructor reads the closing root tag, and its failure there (a file
  // that ends early) would end the process. It is read here instead, and the stream is
  // marked failed, from which the destructor reads nothing.
  if (!closesRoot(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())))
    streamError(boost::archive::archive_exception::input_stream_error);
  in.setstate(std::ios::failbit);

  PinMap plain;
  if (version == 1) {
    for (const auto& entry : stored)
      if (!entry.first.empty()) plain[entry.first] = addMask(entry.first, entry.second);
  } else if (!stored.empty()) {
    // No key here (another user, or the store cannot be read): every entry is absent.
    Key key;
    if (std::unique_ptr<CredentialStore> store = storeFor(path))
      if (boost::optional<std::vector<unsigned char>> found = store->find(kKeyItem))
        if (found->size() == kKeyLength) key.bytes.swap(*found);
    if (!key.bytes.empty())
      for (const auto& entry : stored)
        if (boost::optional<std::string> pin = unprotect(key, entry.first, entry.second)) plain[entry.first] = *pin;
  }
  pins.swap(plain);
}

void writeCache(const std::string& path, PinMap pins) {
  if (!pins.empty()) {
    std::unique_ptr<CredentialStore> store = storeFor(path);
    if (!store) throw CredentialStoreError();
    Key key;
    key.bytes = store->findOrCreate(kKeyItem, kKeyLength);
    for (auto& entry : pins) entry.second = protect(key, entry.first, entry.second);
  }

  std::ostringstream out;
  {
    boost::archive::xml_oarchive archive(out);
    const int version = kVersion;
    archive << boost::serialization::make_nvp("kVersion", version);
    archive << boost::serialization::make_nvp("pins", pins);
  }
  const std::string text = out.str();
  const std::string file = utf8Support(path);

  // The old file must be writable, as for a write in place; it keeps its content until
  // the new one is complete.
  FileDescriptor old{::open(file.c_str(), O_WRONLY | O_CLOEXEC)};
  mode_t mode = 0600;
  struct stat oldStatus;
  if (old.fd >= 0) {
    if (::fstat(old.fd, &oldStatus) == 0) mode = oldStatus.st_mode & 0600;
  } else if (errno != ENOENT) {
    streamError(boost::archive::archive_exception::output_stream_error);
  }

  // The new content goes to a file of its own beside the old one and then replaces it,
  // so that a crash in between leaves the old file whole.
  std::string temporary = file + ".XXXXXX";
  FileDescriptor fresh{::mkostemp(&temporary[0], O_CLOEXEC)};
  if (fresh.fd < 0) {
    // The folder takes no new file: write the old file in place.
    if (old.fd < 0 || ::ftruncate(old.fd, 0) != 0 || !writeText(old.fd, text) || !old.close())
      streamError(boost::archive::archive_exception::output_stream_error);
    return;
  }
  bool written = ::fchmod(fresh.fd, mode) == 0 && writeText(fresh.fd, text);
  written = fresh.close() && written;
  if (!written || (pinCacheReplaceStep ? pinCacheReplaceStep : ::rename)(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    streamError(boost::archive::archive_exception::output_stream_error);
  }
}

PinCache::PinCache(const std::string& directory) : m_path(directory + "/" + "pcache") {
  std::ifstream probe(utf8Support(m_path).c_str(), std::ios::in | std::ios::binary);
  if (!probe) writeCache(m_path, PinMap());
}

void PinCache::save(const std::string& serial, const std::string& pin) {
  // The file must exist and be writable before anything is read or written; it stays
  // open (unlocked) until the write is done.
  FileDescriptor file{::open(utf8Support(m_path).c_str(), O_RDWR | O_CLOEXEC)};
  if (file.fd < 0) throw std::system_error(errno, std::generic_category());
  PinMap pins;
  readCache(m_path, pins);
  pins[serial] = pin;
  writeCache(m_path, pins);
}

boost::optional<std::string> PinCache::load(const std::string& serial) {
  PinMap pins;
  readCache(m_path, pins);
  const PinMap::const_iterator found = pins.find(serial);
  if (found == pins.end()) return boost::none;
  return found->second;
}

bool PinCache::remove(const std::string& serial) {
  PinMap pins;
  readCache(m_path, pins);
  if (pins.erase(serial) == 0) return false;
  writeCache(m_path, pins);
  return true;
}
