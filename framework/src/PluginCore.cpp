/*
 * Keeps the host, window and parameters a plugin instance is handed, builds its root scripting
 * object on first request and announces readiness once. Host and parameters must be set before
 * setReady, which reads both and skips the page's onload callback if either is lacking.
 */
#include "fb/PluginCore.h"

#include "fb/FactoryBase.h"
#include "fb/JSObject.h"
#include "fb/logging.h"

namespace FB {

PluginCore::PluginCore() = default;

PluginCore::~PluginCore() = default;

bool PluginCore::HandleEvent(PluginEvent*, PluginEventSource*) { return false; }

void PluginCore::SetHost(const BrowserHostPtr& host) { m_host = host; }

PluginWindow* PluginCore::GetWindow() const { return m_window; }

void PluginCore::setScriptingOnly(bool scriptingOnly) { m_scriptingOnly = scriptingOnly; }

bool PluginCore::isScriptingOnly() { return m_scriptingOnly; }

void PluginCore::SetWindow(PluginWindow* window) { m_window = window; }

void PluginCore::ClearWindow() { m_window = nullptr; }

void PluginCore::setReady() {
  if (m_ready) return;
  // Set before onPluginReady, so that a nested setReady call from there returns at once.
  m_ready = true;
  onPluginReady();
  variant onload = getParamVariant("onload");
  if (!m_host || !onload.is_of_type<JSObjectPtr>()) return;
  JSObjectPtr function = onload.cast<JSObjectPtr>();
  if (!function) return;
  // The delayed call must not keep the plugin alive: if it is destroyed before the delay ends,
  // lock gives null and the page function is not called.
  std::weak_ptr<PluginCore> weak = shared_from_this();
  m_host->ScheduleOnMainThreadAfter(kOnloadDelayMs, [weak, function] {
    auto self = weak.lock();
    if (!self) return;
    try {
      function->Invoke("", VariantList{variant(self->getRootJSAPI())});
    } catch (const std::exception& e) {
      FBLOG_WARN("PluginCore::setReady()", "onload failed: " << e.what());
    }
  });
}

void PluginCore::onPluginReady() {}

void PluginCore::shutdown() {}

JSAPIPtr PluginCore::getRootJSAPI() {
  // A null result is not remembered, so the next request calls createJSAPI again.
  if (!m_api) m_api = createJSAPI();
  return m_api;
}

bool PluginCore::isWindowless() { return true; }

void PluginCore::setFSPath(const std::string& path) { m_filesystemPath = path; }

void PluginCore::setParams(const VariantMap& params) { m_params = params; }

boost::optional<std::string> PluginCore::getParam(const std::string& name) {
  auto it = m_params.find(name);
  // No conversion is made: a parameter held as a number counts as missing here, while
  // getParamVariant returns it as it is.
  if (it == m_params.end() || !it->second.is_of_type<std::string>()) return boost::none;
  return it->second.cast<std::string>();
}

variant PluginCore::getParamVariant(const std::string& name) {
  auto it = m_params.find(name);
  return it == m_params.end() ? variant() : it->second;
}

bool PluginCore::handleUnsolicitedStream(BrowserStreamPtr) { return false; }

BrowserHostPtr PluginCore::getHost() const { return m_host; }

NpapiPluginPtr FactoryBase::createNpapiPlugin(const NpapiBrowserHostPtr&, const std::string&) {
  return nullptr;
}

}  // namespace FB
