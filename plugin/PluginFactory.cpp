#include "PluginFactory.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Keyward.h"
#include "fb/SystemHelpers.h"

namespace {

const char kPluginName[] = "Vexil Plugin";
// Entries separated by ";", each "MIME type:file extensions:description".
const char kMimeList[] = "application/x-vexil-pki::Vexil Plugin;";
const char kVendorFolder[] = "Norda Co.";
const char kLogsFolder[] = "logs";

// MIME type -> description, filled from kMimeList on first use.
std::map<std::string, std::string> gDescriptions;
bool gDescriptionsParsed = false;

// The global locale, with its character classification from the user's environment. A
// locale named by the environment that is not installed keeps the current one.
void useEnvironmentCtype() {
  try {
    std::locale::global(std::locale(std::locale(), std::locale(""), std::locale::ctype));
  } catch (const std::exception&) {
  }
}

// The calling thread's id written as a pointer value.
std::string threadIdText() {
  std::ostringstream os;
  os << "0x" << std::hex << static_cast<std::uintptr_t>(pthread_self());
  return os.str();
}

void parseMimeList() {
  std::vector<std::string> entries;
  boost::algorithm::split(entries, kMimeList, [](char c) { return c == ';'; });
  for (const std::string& entry : entries) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, entry, [](char c) { return c == ':'; });
    if (fields.size() >= 3) gDescriptions[fields[0]] = fields[2];
  }
  gDescriptionsParsed = true;
}

}  // namespace

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) { return std::make_shared<Keyward>(); }

void PluginFactory::globalPluginInitialize() { Keyward::StaticInitialize(); }

void PluginFactory::globalPluginDeinitialize() { Keyward::StaticDeinitialize(); }

void PluginFactory::getLoggingMethods(FB::Log::LogMethodList& outMethods) {
  useEnvironmentCtype();
  const boost::filesystem::path folder =
      boost::filesystem::path(FB::System::getLocalAppDataPath(kVendorFolder)) / kLogsFolder;
  // A folder whose state cannot be read counts as missing.
  boost::system::error_code ec;
  if (!boost::filesystem::is_directory(folder, ec)) return;
  const std::string name = std::to_string(static_cast<long long>(std::time(nullptr))) + "_" + threadIdText() + ".log";
  const std::string path = (folder / name).string();
  std::fprintf(stderr, "logging to %s\n", path.c_str());
  outMethods.push_back(std::make_pair(FB::Log::LogMethod_File, path));
}

FB::Log::LogLevel PluginFactory::getLogLevel() { return FB::Log::LogLevel_Info; }

FB::FactoryBasePtr getFactoryInstance() {
  static const std::shared_ptr<PluginFactory> factory = std::make_shared<PluginFactory>();
  return factory;
}

namespace FB {

std::string getMimeDescription() { return kMimeList; }

std::string getPluginName(const std::string&) { return kPluginName; }

std::string getPluginDescription(const std::string& mimetype) {
  try {
    if (!gDescriptionsParsed) parseMimeList();
    return gDescriptions[mimetype];
  } catch (const std::exception&) {
    return "Unknown Description";
  }
}

bool pluginGuiEnabled() { return false; }

}  // namespace FB
