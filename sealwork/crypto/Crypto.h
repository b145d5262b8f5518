// Crypto: the process-wide crypto object. It starts OpenSSL and the engines, creates the
// system's object identifiers and the subjectSignTool extension method, loads the token
// maker's PKCS#11 module from the plug-in's folder, keeps one device per slot that holds
// a token and steers the token engine for the core's operations.
//
// Crypto takes no lock of its own: callers hold the CryptoBase mutex around every
// operation. Construction and destruction run while no operation runs.
#pragma once

#include <map>
#include <string>

#include <boost/ptr_container/ptr_map.hpp>

#include <openssl/engine.h>
#include <openssl/x509v3.h>

#include "CryptoBase.h"
#include "Pkcs11Device.h"
#include "tokenlib.h"

class Crypto : public CryptoBase {
 public:
  // Loads "<folder>/libvexilpkcs11" with the platform's shared-library suffix. On a
  // failure it undoes what it did and throws OpensslException; a standard exception
  // while the object identifiers are entered leaves as that exception.
  Crypto(const TokenLibWrapper* tokenLib, const OpensslWrapper* openssl, PinCacheBase* pinCache,
         const std::string& folder);
  ~Crypto() override;

  const TokenLibWrapper* tokenLib() const override { return m_tokenLib; }
  const OpensslWrapper* openssl() const override { return m_openssl; }
  PinCacheBase* pinCache() override { return m_pinCache; }
  // PINs in memory are carried over to the new device of a token with the same serial
  // number. OpensslException when the slots cannot be listed (no devices afterwards);
  // a device that cannot be made ends the enumeration with its exception, keeping the
  // devices made before it.
  std::vector<unsigned long> enumerateDevices() override;
  Pkcs11DeviceBase* device(unsigned long id, bool loggedIn) override;
  Pkcs10RequestBase* pkcs10() const override;
  const OpensslObject* object(int nid) const override;
  // The engine's answers are ignored.
  void useHardwareHash(bool on) override;
  void useDevice(Pkcs11DeviceBase* device) override;
  void useHardwareEncryption(bool on) override;

  // The text conversions of the subjectSignTool extension (UTF8String). The text is
  // freed with OPENSSL_free; both answer null with an error queued on failure.
  static char* i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, ASN1_UTF8STRING* utf8);
  static ASN1_UTF8STRING* s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx,
                                              const char* text);

  // The module file name in a folder: folder + "/" + "libvexilpkcs11" + suffix.
  static std::string modulePath(const std::string& folder);

 private:
  // Where undoing starts, named after its first step; each goes on with the ones below.
  enum UndoFrom {
    kUndoContext,     // free the context (the module did not load)
    kUndoExtensions,  // remove the extension methods
    kUndoObjects,     // remove the created objects
    kUndoPkcs11Init,  // finish "pkcs11_gost"
    kUndoPkcs11,      // free "pkcs11_gost"
    kUndoGostInit,    // finish "gost"
    kUndoGost,        // free "gost"
    kUndoAll,         // engine clean-up
  };
  void undo(UndoFrom from);
  // Undoes from `from` on, then throws OpensslException from the error queue.
  [[noreturn]] void fail(UndoFrom from);
  // Tells the engine there is no current token, then deletes the devices and releases
  // the slot array (if any).
  void releaseSlots();

  const OpensslWrapper* m_openssl;
  ENGINE* m_pkcs11Engine;
  ENGINE* m_gostEngine;
  std::map<int, const OpensslObject*> m_objects;
  X509V3_EXT_METHOD m_subjectSignToolMethod;
  const TokenLibWrapper* m_tokenLib;
  PKCS11_ctx_st* m_ctx;
  PKCS11_slot_st* m_slots;
  unsigned int m_slotCount;
  // Outlives every device list: cached PINs refused once are not presented again.
  RefusedPins m_refusedPins;
  boost::ptr_map<unsigned long, Pkcs11DeviceBase> m_devices;
  PinCacheBase* m_pinCache;
};
