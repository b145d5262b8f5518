#include "Keyward.h"

#include <cstdlib>
#include <mutex>

#include <boost/filesystem/path.hpp>

#include "Crypto.h"
#include "KeywardApi.h"
#include "OpensslWrapper.h"
#include "PinCache.h"
#include "TokenLibWrapper.h"
#include "fb/BrowserHost.h"

namespace {
// Defined before Keyward::m_crypto, so that at unload the crypto object, which keeps a
// plain pointer to the PIN cache, goes first.
std::unique_ptr<PinCache> gPinCache;
}  // namespace

std::unique_ptr<CryptoBase> Keyward::m_crypto;

namespace {

void releaseProcessObjects() {
  Keyward::StaticDeinitialize();
  gPinCache.reset();
}

// A process that ends without the module being de-initialised would destroy the holders
// after OpenSSL's own exit-time clean-up, and releasing the crypto object calls OpenSSL.
// A handler registered once a crypto object exists, hence after OpenSSL registered its
// clean-up, runs before it and releases the objects first. Unloading the module runs the
// handler as well.
void releaseBeforeOpensslExit() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(releaseProcessObjects); });
}

}  // namespace

void Keyward::StaticInitialize() {}

void Keyward::StaticDeinitialize() {
  // reset() empties the holder before the old object is deleted.
  m_crypto.reset();
  TokenLibWrapper::release();
  OpensslWrapper::release();
}

CryptoBase* Keyward::crypto() { return m_crypto.get(); }

PinCacheBase* Keyward::pinCache() { return gPinCache.get(); }

Keyward::Keyward() : m_pool(new TaskPool) {}

Keyward::~Keyward() {
  // Tasks hold plain pointers into the scripting object: they must all have run before it
  // can go.
  m_pool.reset();
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
}

void Keyward::schedule(const boost::function<void()>& task) { m_pool->schedule(task); }

void Keyward::setFSPath(const std::string& path) {
  FB::PluginCore::setFSPath(path);
  if (m_crypto) return;
  const std::string folder = boost::filesystem::path(path).parent_path().string();
  gPinCache.reset(new PinCache(folder));
  const TokenLibWrapper* tokenLib = TokenLibWrapper::instance();
  const OpensslWrapper* openssl = OpensslWrapper::instance();
  m_crypto.reset(new Crypto(tokenLib, openssl, gPinCache.get(), folder));
  releaseBeforeOpensslExit();
}

void Keyward::shutdown() { m_pool->wait(); }

FB::JSAPIPtr Keyward::createJSAPI() {
  KeywardPtr self = std::static_pointer_cast<Keyward>(shared_from_this());
  return std::make_shared<KeywardApi>(self, m_host, m_crypto.get());
}

bool Keyward::HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) { return false; }

bool Keyward::isWindowless() { return true; }
