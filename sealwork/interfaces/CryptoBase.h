// CryptoBase: the process-wide crypto object's interface. It is also the process-wide
// lock: KeywardCore locks the object itself around every token operation, and every
// operation below other than construction and destruction runs with it held.
#pragma once

#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "OpensslObjects.h"

class OpensslWrapper;
class PinCacheBase;
class Pkcs10RequestBase;
class Pkcs11DeviceBase;
class TokenLibWrapper;

class CryptoBase : public boost::mutex, private boost::noncopyable {
 public:
  virtual ~CryptoBase() {}

  virtual const TokenLibWrapper* tokenLib() const = 0;
  virtual const OpensslWrapper* openssl() const = 0;
  virtual PinCacheBase* pinCache() = 0;
  // Re-reads the slots and rebuilds the device list: the ids of the slots that hold a
  // token, in slot order. Every device given out before is deleted.
  virtual std::vector<unsigned long> enumerateDevices() = 0;
  // The device of that id, its login brought in line with `loggedIn` (the page's login
  // record). Owned by the crypto object; valid until the next enumerateDevices.
  // DeviceNotFoundException for an id that is not listed.
  virtual Pkcs11DeviceBase* device(unsigned long id, bool loggedIn) = 0;
  // A new request builder, owned by the caller.
  virtual Pkcs10RequestBase* pkcs10() const = 0;
  // The row created under that NID at start-up; BadParamsException for any other NID.
  virtual const OpensslObject* object(int nid) const = 0;
  // The token hashes with the hash parameter set (true) or without (false).
  virtual void useHardwareHash(bool on) = 0;
  // Makes the device's token the engine's current token.
  virtual void useDevice(Pkcs11DeviceBase* device) = 0;
  // GOST 28147-89 encryption on the token (true) or in OpenSSL (false); OpensslException
  // when the default cipher engine cannot be set.
  virtual void useHardwareEncryption(bool on) = 0;
};
