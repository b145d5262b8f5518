// The platform's protected store of the current user's secrets (the keychain on macOS).
// It holds the PIN cache's key, which is never written to the cache file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

// The store cannot be reached (its folder cannot be made or written, or an item is
// damaged); the page sees code 1 with this message.
class CredentialStoreError : public std::runtime_error {
 public:
  CredentialStoreError() : std::runtime_error("The credential store cannot be reached") {}
};

class CredentialStoreBase : private boost::noncopyable {
 public:
  virtual ~CredentialStoreBase() {}
  // The secret stored under `item`; none when there is none or it cannot be read.
  virtual boost::optional<std::vector<unsigned char>> find(const std::string& item) const = 0;
  // The secret under `item`, made of `length` random bytes when there is none yet.
  // Throws CredentialStoreError when the store cannot be reached or the stored secret
  // does not have that length.
  virtual std::vector<unsigned char> findOrCreate(const std::string& item, std::size_t length) const = 0;
};

// Linux: one file per item, readable only by the user (mode 0600), in a folder of its
// own (mode 0700 when made here).
class CredentialStore : public CredentialStoreBase {
 public:
  explicit CredentialStore(const std::string& folder);

  // The current user's store: "Norda Co." in the user's data folder ($XDG_DATA_HOME when
  // it is an absolute path, else ~/.local/share).
  static std::string userFolder();

  const std::string& folder() const { return m_folder; }

  boost::optional<std::vector<unsigned char>> find(const std::string& item) const override;
  std::vector<unsigned char> findOrCreate(const std::string& item, std::size_t length) const override;

 private:
  std::string m_folder;
};

// Random bytes from OpenSSL's own private generator. It never goes through a random
// method that an engine has made the default (the token engine serves random numbers
// only while a token is current). Throws std::runtime_error when it fails.
void privateRandomBytes(unsigned char* buffer, std::size_t length);

// Writes all `length` bytes to the descriptor, going on after short and interrupted
// writes; false when a write fails.
bool writeAll(int fd, const unsigned char* data, std::size_t length);
