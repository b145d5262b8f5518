// The framework's log: logger "FireBreath" over log4cplus, TTCC layout, each message
// "<file>:<line> - <source> - <text>".
//
// initLogging(factory) asks the factory's getLogLevel() (1 trace, 2 debug, 4 information,
// 16 error, any other value warning) and getLoggingMethods(), and makes one destination per
// entry: method 1 the console (standard error), method 2 a file at the entry's path, emptied
// first and flushed after every message. With no entry nothing is logged. The NPAPI boundary
// calls it when the module is first initialised and stopLogging() after the last shutdown.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace FB {

class FactoryBase;

namespace Log {

enum LogLevel {
  LogLevel_Trace = 1,
  LogLevel_Debug = 2,
  LogLevel_Info = 4,
  LogLevel_Warn = 8,
  LogLevel_Error = 16,
};

enum LogMethod {
  LogMethod_Console = 1,
  LogMethod_File = 2,
};

using LogMethodList = std::vector<std::pair<LogMethod, std::string>>;

void initLogging(const std::shared_ptr<FactoryBase>& factory);
void initLogging(LogLevel level, const LogMethodList& methods);
void stopLogging();

// Whether a message of this level would be written (level and destinations).
bool isEnabled(LogLevel level);
void write(LogLevel level, const std::string& source, const std::string& text, const char* file,
           int line);

}  // namespace Log
}  // namespace FB

#define FBLOG_WRITE_(level, src, msg)                                   \
  do {                                                                  \
    if (::FB::Log::isEnabled(level)) {                                  \
      std::ostringstream fblog_os_;                                     \
      fblog_os_ << msg;                                                 \
      ::FB::Log::write(level, (src), fblog_os_.str(), __FILE__, __LINE__); \
    }                                                                   \
  } while (0)

// FBLOG_DEBUG("Api::sign(...)", "failed: " << text): src is the caller's signature text,
// msg anything a std::ostream takes.
#define FBLOG_TRACE(src, msg) FBLOG_WRITE_(::FB::Log::LogLevel_Trace, src, msg)
#define FBLOG_DEBUG(src, msg) FBLOG_WRITE_(::FB::Log::LogLevel_Debug, src, msg)
#define FBLOG_INFO(src, msg) FBLOG_WRITE_(::FB::Log::LogLevel_Info, src, msg)
#define FBLOG_WARN(src, msg) FBLOG_WRITE_(::FB::Log::LogLevel_Warn, src, msg)
#define FBLOG_ERROR(src, msg) FBLOG_WRITE_(::FB::Log::LogLevel_Error, src, msg)
