// A stand-in for the element's scripting object, until the real one is built: it keeps what
// the real object is made from and exposes the property "version" only.
#pragma once

#include <memory>
#include <string>

#include "fb/BrowserHost.h"
#include "fb/JSAPIAuto.h"

class CryptoBase;
class Keyward;

class KeywardApiStandIn : public FB::JSAPIAuto {
 public:
  // `crypto` is not owned.
  KeywardApiStandIn(const std::shared_ptr<Keyward>& plugin, const FB::BrowserHostPtr& host, CryptoBase* crypto)
      : m_plugin(plugin), m_host(host), m_crypto(crypto) {
    registerProperty("version", make_property(this, &KeywardApiStandIn::version));
  }

  std::string version() { return "2.4.0.0"; }

  CryptoBase* crypto() const { return m_crypto; }

 private:
  std::weak_ptr<Keyward> m_plugin;
  FB::BrowserHostPtr m_host;
  CryptoBase* m_crypto;
};
