/*
 * Sends log messages to one log4cplus logger. initLogging replaces the appenders and level under a
 * mutex, then turns gLogging on if at least one appender was added; stopLogging undoes this under
 * the same mutex. write and isEnabled take no lock and rely on the atomic flag and the logger's
 * level.
 */
#include "fb/logging.h"

#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <mutex>

#include "fb/FactoryBase.h"

namespace FB {
namespace Log {

namespace {

std::mutex gLogMutex;
std::atomic<bool> gLogging{false};
std::atomic<int> gLevel{LogLevel_Info};

log4cplus::Logger logger() { return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("FireBreath")); }

log4cplus::LogLevel toLog4cplus(int level) {
  switch (level) {
    case LogLevel_Trace: return log4cplus::TRACE_LOG_LEVEL;
    case LogLevel_Debug: return log4cplus::DEBUG_LOG_LEVEL;
    case LogLevel_Info: return log4cplus::INFO_LOG_LEVEL;
    case LogLevel_Error: return log4cplus::ERROR_LOG_LEVEL;
    // A level not listed above is treated as a warning.
    default: return log4cplus::WARN_LOG_LEVEL;
  }
}

}  // namespace

void initLogging(const std::shared_ptr<FactoryBase>& factory) {
  if (!factory) return;
  LogLevel level = factory->getLogLevel();
  LogMethodList methods;
  factory->getLoggingMethods(methods);
  // The lock is taken inside this call; holding it here already would deadlock, as the mutex is
  // not recursive.
  initLogging(level, methods);
}

void initLogging(LogLevel level, const LogMethodList& methods) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  // A static local runs its initialiser once, however often logging is set up again.
  static const bool initialised = [] {
    log4cplus::initialize();
    return true;
  }();
  (void)initialised;
  log4cplus::Logger log = logger();
  log.removeAllAppenders();
  // Keeps messages from also reaching the root logger's appenders.
  log.setAdditivity(false);
  log.setLogLevel(toLog4cplus(level));
  gLevel = level;
  bool any = false;
  for (const auto& m : methods) {
    log4cplus::SharedAppenderPtr appender;
    if (m.first == LogMethod_Console) {
      appender = new log4cplus::ConsoleAppender(true, true);
    } else if (m.first == LogMethod_File) {
      // The file is emptied at each start, flushed after each message, and its directory is not
      // created.
      appender = new log4cplus::FileAppender(m.second, std::ios_base::trunc, true, false);
    } else {
      continue;
    }
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::TTCCLayout()));
    log.addAppender(appender);
    any = true;
  }
  // With no usable method the flag stays false, and write returns before building any text.
  gLogging = any;
}

void stopLogging() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogging = false;
  logger().removeAllAppenders();
}

bool isEnabled(LogLevel level) {
  return gLogging && logger().isEnabledFor(toLog4cplus(level));
}

void write(LogLevel level, const std::string& source, const std::string& text, const char* file,
           int line) {
  if (!isEnabled(level)) return;
  std::string message = std::string(file) + ":" + std::to_string(line) + " - " + source + " - " + text;
  // forcedLog does not test the level again; isEnabled has done so.
  logger().forcedLog(toLog4cplus(level), message, file, line, source.c_str());
}

}  // namespace Log
}  // namespace FB
