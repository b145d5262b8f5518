// The framework log: destinations from the factory, level filter, line format; data folder.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fb/FactoryBase.h"
#include "fb/SystemHelpers.h"
#include "fb/logging.h"
#include "test_util.h"

namespace {

// Returns the whole file as text. A file that cannot be opened gives an empty string, so a caller
// that needs content has to check for it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Supplies the destination and level to the initLogging overload that takes a factory. No plugin
// is created in these tests, hence the null from createPlugin.
class LogFactory : public FB::FactoryBase {
 public:
  explicit LogFactory(std::string path, FB::Log::LogLevel level) : path_(std::move(path)), level_(level) {}
  FB::PluginCorePtr createPlugin(const std::string&) override { return nullptr; }
  void getLoggingMethods(FB::Log::LogMethodList& out) override { out.emplace_back(FB::Log::LogMethod_File, path_); }
  FB::Log::LogLevel getLogLevel() override { return level_; }

 private:
  std::string path_;
  FB::Log::LogLevel level_;
};

class LoggingTest : public ::testing::Test {
 protected:
  // Runs also when an ASSERT leaves a test early, and before the fixture's temporary folder is
  // destroyed, so the log is stopped while its folder still exists.
  void TearDown() override { FB::Log::stopLogging(); }
  vexiltest::TempDir dir{"fblog"};
};

TEST_F(LoggingTest, FileLinesHaveTheFrameworkFormat) {
  const std::string path = dir.path() + "/run.log";
  {
    // The inner block closes the stream, so the old text is on disk before logging opens the same
    // path.
    std::ofstream old(path);
    old << "left from an earlier run\n";
  }
  FB::Log::initLogging(std::make_shared<LogFactory>(path, FB::Log::LogLevel_Info));
  FBLOG_DEBUG("Api::sign(unsigned long)", "dropped at information level");
  // The expected number is that of the FBLOG_INFO line, so that call must stay directly below this
  // one.
  const int line = __LINE__ + 1;
  FBLOG_INFO("Api::sign(unsigned long)", "code " << 108);
  // Flushed after every message: readable before logging stops.
  const std::string text = readFile(path);
  EXPECT_EQ(text.find("left from an earlier run"), std::string::npos) << "the file is emptied";
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // TTCC: "<ms> [<thread>] INFO FireBreath <context> - " then "<file>:<line> - <source> - <text>".
  ASSERT_FALSE(text.empty());
  // The cast is needed because isdigit is undefined for negative char values.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[0]))) << text;
  const size_t tag = text.find("] INFO FireBreath ");
  ASSERT_NE(tag, std::string::npos) << text;
  EXPECT_NE(text.find(" ["), std::string::npos) << text;
  const std::string tail = "logging_test.cpp:" + std::to_string(line) + " - Api::sign(unsigned long) - code 108\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // Searching from the tag onward finds the separator after the context, not an earlier one.
  const size_t body = text.find(" - ", tag);
  ASSERT_NE(body, std::string::npos);
  // What lies between the separator (3 characters) and the tail is the folder part of the source
  // path. With body 30, a tail of 70 and a text of 120, that is 17 characters from position 33.
  const std::string file = text.substr(body + 3, text.size() - tail.size() - body - 3);
  EXPECT_TRUE(file.empty() || file.back() == '/') << "the source file path: " << file;
}

TEST_F(LoggingTest, LevelMapping) {
  struct Case {
    const char* name;
    // A plain int, cast on use, so that a row can also pass 3.
    int level;
    const char* written;  // t d i w e: which of the five messages reach the file
  };
  // The filter is no plain numeric comparison: 3 lies between 2 and 4, yet gives the same output
  // as 8.
  const Case cases[] = {
      {"trace", 1, "tdiwe"}, {"debug", 2, "diwe"}, {"information", 4, "iwe"},
      {"error", 16, "e"},    {"warning", 8, "we"}, {"other value is warning", 3, "we"},
  };
  int run = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A file of its own for each row, so that messages of an earlier row cannot be counted.
    const std::string path = dir.path() + "/level" + std::to_string(run++) + ".log";
    FB::Log::initLogging(static_cast<FB::Log::LogLevel>(row.level), {{FB::Log::LogMethod_File, path}});
    FBLOG_TRACE("src", "msg-t");
    FBLOG_DEBUG("src", "msg-d");
    FBLOG_INFO("src", "msg-i");
    FBLOG_WARN("src", "msg-w");
    FBLOG_ERROR("src", "msg-e");
    FB::Log::stopLogging();
    const std::string text = readFile(path);
    std::string seen;
    // The letters are tried in the order the table uses, so seen can be compared directly. The
    // order of the messages within the file is not checked.
    for (char c : std::string("tdiwe"))
      if (text.find(std::string("msg-") + c) != std::string::npos) seen += c;
    EXPECT_EQ(seen, row.written);
  }
}

TEST_F(LoggingTest, NoDestinationLogsNowhere) {
  FB::Log::initLogging(FB::Log::LogLevel_Trace, {});
  // Without a destination even the highest level is off, although the threshold is the lowest one.
  EXPECT_FALSE(FB::Log::isEnabled(FB::Log::LogLevel_Error));
  FBLOG_ERROR("src", "nowhere");
}

TEST(SystemHelpersTest, LocalAppDataPath) {
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The trailing slash must not be doubled in the result.
  setenv("XDG_DATA_HOME", "/data/user/", 1);
  EXPECT_EQ(FB::System::getLocalAppDataPath("Norda Co."), "/data/user/Norda Co.");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(FB::System::getLocalAppDataPath("Norda Co."), "/home/u/.local/share/Norda Co.");
  unsetenv("XDG_DATA_HOME");
  // An empty name gives the base folder itself, with no slash at the end.
  EXPECT_EQ(FB::System::getLocalAppDataPath(""), "/home/u/.local/share");
  setenv("HOME", savedHome.c_str(), 1);
  // oldXdg is only tested for null here. If the variable was not set before, it stays unset.
  if (oldXdg) setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
}

}  // namespace
