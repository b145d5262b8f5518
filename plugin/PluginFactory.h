// PluginFactory: the module's factory, the framework's way into the plug-in. One per process,
// returned by getFactoryInstance(); everything here runs on the browser's main thread.
#pragma once

#include <string>

#include "fb/FactoryBase.h"

class PluginFactory : public FB::FactoryBase {
 public:
  // A new Keyward, whatever the MIME type.
  FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
  void globalPluginInitialize() override;
  // Deletes the process-wide crypto object and releases the library wrappers.
  void globalPluginDeinitialize() override;
  // Takes the character classification of the global locale from the user's environment,
  // then adds one file destination when the folder "Norda Co."/"logs" exists in the user's
  // data folder: "<seconds since 1970>_<thread id as 0x...>.log" there, announced on the
  // standard error stream. Without that folder nothing is added and nothing printed.
  void getLoggingMethods(FB::Log::LogMethodList& outMethods) override;
  // Always information (4).
  FB::Log::LogLevel getLogLevel() override;
};
