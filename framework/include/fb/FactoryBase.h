// FB::FactoryBase and the hooks a plug-in module provides to the framework.
//
// A plug-in built on this layer links the library vexilfw, adds the NPAPI boundary
// (vexilfw_npapi, an object library that exports NP_GetEntryPoints, NP_Initialize,
// NP_Shutdown, NP_GetMIMEDescription and NP_GetValue from the module) and defines:
//
//   FB::FactoryBasePtr getFactoryInstance();
//       The module's entry into the framework: one FactoryBase subclass per process, the same
//       object on every call.
//   std::string FB::getMimeDescription();
//       The MIME list, entries separated by ";", each "type:extensions:description",
//       e.g. "application/x-example::Example Plugin;". Returned by NP_GetMIMEDescription.
//   std::string FB::getPluginName(const std::string& mimetype);
//   std::string FB::getPluginDescription(const std::string& mimetype);
//   bool FB::pluginGuiEnabled();
//
// and a PluginCore subclass (fb/PluginCore.h) whose createJSAPI() returns a JSAPIAuto
// subclass (fb/JSAPIAuto.h) with its registered methods, properties and attributes.
//
// What the framework does with the factory, in order:
//  1. first NP_Initialize: FB::Log::initLogging(getFactoryInstance()) (getLogLevel(), then
//     getLoggingMethods()), then globalPluginInitialize();
//  2. each plug-in element: createPlugin(mimetype) and the instance set-up of PluginCore.h;
//  3. NP_Shutdown matching the first NP_Initialize: globalPluginDeinitialize(), then
//     FB::Log::stopLogging(). Initialisation may happen again afterwards.
#pragma once

#include <memory>
#include <string>

#include "fb/PluginCore.h"
#include "fb/logging.h"

namespace FB {

class NpapiPlugin;
using NpapiPluginPtr = std::shared_ptr<NpapiPlugin>;
class NpapiBrowserHost;
using NpapiBrowserHostPtr = std::shared_ptr<NpapiBrowserHost>;
class PluginWindowMacICA;
class PluginWindowMacCA;
class PluginWindowMacCG;
class PluginEventMacCocoa;

class FactoryBase : public std::enable_shared_from_this<FactoryBase> {
 public:
  FactoryBase() = default;
  virtual ~FactoryBase() = default;
  FactoryBase(const FactoryBase&) = delete;
  FactoryBase& operator=(const FactoryBase&) = delete;

  virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
  virtual void globalPluginInitialize() {}
  virtual void globalPluginDeinitialize() {}
  // The NPAPI boundary's per-instance object; the default is the framework's own.
  virtual NpapiPluginPtr createNpapiPlugin(const NpapiBrowserHostPtr& host, const std::string& mimetype);
  // Log destinations to add (method and file path); the default adds none.
  virtual void getLoggingMethods(Log::LogMethodList& outMethods) { (void)outMethods; }
  virtual Log::LogLevel getLogLevel() { return Log::LogLevel_Info; }
  // Mac windowing slots; nothing uses them here.
  virtual PluginWindowMacICA* createPluginWindowMacICA() { return nullptr; }
  virtual PluginWindowMacCA* createPluginWindowMacCA() { return nullptr; }
  virtual PluginWindowMacCG* createPluginWindowMacCG() { return nullptr; }
  virtual PluginEventMacCocoa* createPluginEventMacCocoa() { return nullptr; }
};

using FactoryBasePtr = std::shared_ptr<FactoryBase>;

std::string getMimeDescription();
std::string getPluginName(const std::string& mimetype);
std::string getPluginDescription(const std::string& mimetype);
bool pluginGuiEnabled();

}  // namespace FB

FB::FactoryBasePtr getFactoryInstance();
