// The PIN cache: token user PINs kept from one browser run to the next in the file
// "pcache", keyed by token serial number. Every operation reads the whole file and, when
// it changes something, writes the whole file again. No lock is taken: within the
// process the devices call it under the core lock.
#pragma once

#include <map>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

class PinCacheBase : private boost::noncopyable {
 public:
  virtual ~PinCacheBase() {}
  // Sets the PIN of `serial`, adding or replacing it.
  virtual void save(const std::string& serial, const std::string& pin) = 0;
  // The PIN of `serial`, or none.
  virtual boost::optional<std::string> load(const std::string& serial) = 0;
  // true when an entry was removed; false (the file untouched) when there was none.
  virtual bool remove(const std::string& serial) = 0;
};

// Serial number -> plain PIN. Only the file holds the PINs protected.
typedef std::map<std::string, std::string> PinMap;

class PinCache : public PinCacheBase {
 public:
  // The cache file `directory`/pcache; made empty when it cannot be read (a failure to
  // write it leaves the constructor). An existing file is not read.
  explicit PinCache(const std::string& directory);

  // Failures: a file that cannot be opened or is damaged gives the serialization
  // library's exception; another format version InternalErrorException (12); save on a
  // file that cannot be opened for reading and writing a std::system_error; a credential
  // store that cannot be reached when a PIN must be encrypted CredentialStoreError,
  // before the file is touched.
  void save(const std::string& serial, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& serial) override;
  bool remove(const std::string& serial) override;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// The file format. Format 1 (read only): each PIN masked with addMask. Format 2: each
// PIN as base64 (no line breaks) of a 12-byte nonce, the AES-256-GCM ciphertext and the
// 16-byte tag, under the 32-byte key kept in the user's credential store, with the serial
// number as additional data.

// Reads the file into `pins` (plain PINs). Format-2 entries that do not decrypt (no key,
// wrong tag, not base64) and format-1 entries with an empty serial number are left out.
void readCache(const std::string& path, PinMap& pins);
// Writes `pins` as format 2. The key is made on first need; when the credential store
// cannot be reached and there is a PIN to encrypt, nothing is written and
// CredentialStoreError is thrown. The new file is written beside the old one (mode 0600,
// or narrower as the old file) and renamed over it, so that a failure or a crash leaves
// the old content whole; only when the folder takes no new file is the old file
// rewritten in place. An old file that cannot be opened for writing is left as it is.
void writeCache(const std::string& path, PinMap pins);
// Test seam: when set, called in place of rename(2) for the step that moves the new
// file over the old one. Production code never sets it.
extern int (*pinCacheReplaceStep)(const char* from, const char* to);
// The format-1 masking, its own inverse: each PIN byte XOR the mask table, then XOR the
// serial number, both used again from their start when the PIN is longer.
std::string addMask(const std::string& serial, std::string pin);
// The path as the file functions take it (unchanged on this platform).
std::string utf8Support(std::string path);
