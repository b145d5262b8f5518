// The factory, the plug-in's identity and the logging set-up.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Keyward.h"
#include "PluginFactory.h"
#include "fb/logging.h"
#include "test_util.h"

namespace {

using vexiltest::TempDir;

// A file that cannot be opened gives an empty string, not an error, so a caller that checks for
// missing text must also check for text that is there.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// "<seconds>_0x<hex digits>.log": true with the seconds when the name has that form.
bool parseLogName(const std::string& name, long long* seconds) {
  const size_t underscore = name.find('_');
  const std::string suffix = ".log";
  if (underscore == 0 || underscore == std::string::npos) return false;
  // The first character that is no digit must be the underscore itself, so everything before it is
  // a number that stoll can read.
  if (name.find_first_not_of("0123456789") != underscore) return false;
  if (name.compare(underscore, 3, "_0x") != 0) return false;
  // Asks for at least one hex digit: "1_0x.log" has 8 characters where 1 + 3 + 1 + 4 = 9 are
  // needed. It also keeps the subtractions below from wrapping around on a short name.
  if (name.size() < underscore + 3 + 1 + suffix.size()) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  // For "17_0x7f.log" the underscore is at 2 and the size is 11, so this takes 11 - 4 - 2 - 3 = 2
  // characters from position 5: "7f".
  const std::string digits = name.substr(underscore + 3, name.size() - suffix.size() - underscore - 3);
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  *seconds = std::stoll(name.substr(0, underscore));
  return true;
}

// The paths of the "logging to <path>" lines; none if any line has another form.
std::vector<std::string> announcedPaths(const std::string& printed) {
  std::vector<std::string> paths;
  std::istringstream lines(printed);
  const std::string prefix = "logging to ";
  for (std::string line; std::getline(lines, line);) {
    // One foreign line, even an empty one, drops the paths already collected, so the caller's
    // check of the count fails.
    if (line.compare(0, prefix.size(), prefix) != 0) return {};
    paths.push_back(line.substr(prefix.size()));
  }
  return paths;
}

TEST(PluginFactoryTest, OneFactoryMakesANewInstanceForAnyMimeType) {
  FB::FactoryBasePtr factory = getFactoryInstance();
  ASSERT_TRUE(std::dynamic_pointer_cast<PluginFactory>(factory));
  EXPECT_EQ(factory, getFactoryInstance());
  EXPECT_EQ(FB::Log::LogLevel_Info, factory->getLogLevel());

  FB::PluginCorePtr previous;
  for (const char* mimetype : {"application/x-vexil-pki", "text/html", ""}) {
    SCOPED_TRACE(mimetype);
    FB::PluginCorePtr plugin = factory->createPlugin(mimetype);
    EXPECT_TRUE(std::dynamic_pointer_cast<Keyward>(plugin));
    // previous still holds the last instance, so a new one cannot reuse its address and look the
    // same. In the first round it is null, which makes this a check for null.
    EXPECT_NE(previous, plugin);
    previous = plugin;
  }
}

TEST(PluginIdentityTest, NameDescriptionAndMimeList) {
  EXPECT_EQ("application/x-vexil-pki::Vexil Plugin;", FB::getMimeDescription());
  EXPECT_FALSE(FB::pluginGuiEnabled());
  struct Case {
    const char* mimetype;
    const char* description;
  } cases[] = {
      {"application/x-vexil-pki", "Vexil Plugin"},
      {"application/x-vexil-other", ""},
      {"", ""},
      {"application/x-vexil-pki", "Vexil Plugin"},  // an unknown type asked before leaves it alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mimetype);
    EXPECT_EQ(c.description, FB::getPluginDescription(c.mimetype));
    // The name does not depend on the type, while the description is empty for an unknown one.
    EXPECT_EQ("Vexil Plugin", FB::getPluginName(c.mimetype));
  }
}

// A user data folder of its own; the logs folder is "Norda Co."/"logs" inside it.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, setenv("XDG_DATA_HOME", home_.path().c_str(), 1)); }
  // The global locale belongs to the whole process and getLoggingMethods can change it, so it goes
  // back to the classic one for the tests that follow.
  void TearDown() override {
    FB::Log::stopLogging();
    std::locale::global(std::locale::classic());
  }

  std::string vendorFolder() const { return home_.path() + "/Norda Co."; }
  std::string logsFolder() const { return vendorFolder() + "/logs"; }
  // mkdir makes one level at a time, so the vendor folder comes first. A failed ASSERT here leaves
  // only this helper, not the test that called it.
  void makeLogsFolder() {
    ASSERT_EQ(0, mkdir(vendorFolder().c_str(), 0700));
    ASSERT_EQ(0, mkdir(logsFolder().c_str(), 0700));
  }

  // getLoggingMethods, with what it printed on the standard error stream.
  FB::Log::LogMethodList methods(std::string* printed) {
    FB::Log::LogMethodList list;
    // Only one capture of the stream can be active at a time, so a test must not call this helper
    // inside a capture of its own.
    testing::internal::CaptureStderr();
    getFactoryInstance()->getLoggingMethods(list);
    *printed = testing::internal::GetCapturedStderr();
    return list;
  }

  TempDir home_{"home"};
};

TEST_F(LoggingTest, NoFileLoggingWithoutALogsFolder) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& vendor);
  } cases[] = {
      {"no vendor folder", [](const std::string&) {}},
      {"no logs folder", [](const std::string& vendor) { mkdir(vendor.c_str(), 0700); }},
      {"a file named logs",
       [](const std::string& vendor) { std::ofstream(vendor + "/logs") << "not a folder"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("home");
    // Replaces the value from the fixture's SetUp, which sets it again for the next test.
    ASSERT_EQ(0, setenv("XDG_DATA_HOME", home.path().c_str(), 1));
    c.prepare(home.path() + "/Norda Co.");
    std::string printed;
    EXPECT_TRUE(methods(&printed).empty());
    EXPECT_EQ("", printed);
  }
}

TEST_F(LoggingTest, ALogsFolderGetsOneFileNamedByTimeAndThread) {
  makeLogsFolder();
  const long long before = std::time(nullptr);
  std::string printed;
  FB::Log::LogMethodList list = methods(&printed);
  const long long after = std::time(nullptr);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(FB::Log::LogMethod_File, list[0].first);
  const std::string& path = list[0].second;
  EXPECT_EQ("logging to " + path + "\n", printed);

  const std::string folder = logsFolder() + "/";
  // Must stop the test on a mismatch: the substr below throws when the path is shorter than the
  // folder.
  ASSERT_EQ(folder, path.substr(0, folder.size()));
  const std::string name = path.substr(folder.size());
  long long seconds = 0;
  ASSERT_TRUE(parseLogName(name, &seconds)) << name;
  // Whole seconds on both sides, so equal values are allowed: all three are usually the same
  // number.
  EXPECT_LE(before, seconds);
  EXPECT_GE(after, seconds);
}

// Each start of the module writes its own file; with the level fixed at information, debug
// messages stay out of it.
TEST_F(LoggingTest, EachStartWritesItsOwnFileAtInformationLevel) {
  makeLogsFolder();
  std::string firstFile, secondFile, printed;
  // One capture spans both starts, and the second thread is joined before it is read, so the
  // announced lines stand in starting order.
  testing::internal::CaptureStderr();
  FB::Log::initLogging(getFactoryInstance());
  FBLOG_INFO("LoggingTest", "first start");
  FBLOG_DEBUG("LoggingTest", "a debug message");
  FB::Log::stopLogging();
  // A start on another thread in the same second still gets a name of its own.
  std::thread([] {
    FB::Log::initLogging(getFactoryInstance());
    FBLOG_INFO("LoggingTest", "second start");
    FB::Log::stopLogging();
  }).join();
  printed = testing::internal::GetCapturedStderr();

  const std::vector<std::string> paths = announcedPaths(printed);
  ASSERT_EQ(2u, paths.size()) << printed;
  firstFile = paths[0];
  secondFile = paths[1];
  EXPECT_NE(firstFile, secondFile);
  const std::string first = fileText(firstFile), second = fileText(secondFile);
  // Finding each file's own message also rules out an empty text, with which the checks for absent
  // messages would pass by themselves.
  EXPECT_NE(std::string::npos, first.find("first start")) << first;
  EXPECT_EQ(std::string::npos, first.find("a debug message")) << first;
  EXPECT_NE(std::string::npos, second.find("second start")) << second;
  EXPECT_EQ(std::string::npos, second.find("first start")) << second;
}

TEST_F(LoggingTest, CharacterClassificationComesFromTheEnvironment) {
  // LC_ALL and LC_CTYPE take precedence over LANG, so both must be out of the way for LANG to
  // decide.
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  std::string printed;

  // A locale that is not installed keeps the current one.
  ASSERT_EQ(0, setenv("LANG", "xx_YY.UTF-8", 1));
  std::locale::global(std::locale::classic());
  // Constructing a std::locale with an unknown name throws, and that exception must not leave
  // getLoggingMethods.
  EXPECT_NO_THROW(methods(&printed));
  EXPECT_EQ("C", std::locale().name());

  ASSERT_EQ(0, setenv("LANG", "C.UTF-8", 1));
  methods(&printed);
  const std::string name = std::locale().name();
  EXPECT_NE(std::string::npos, name.find("LC_CTYPE=C.UTF-8")) << name;
  // A locale of mixed categories lists them as "LC_CTYPE=...;LC_NUMERIC=...;". The closing
  // semicolon matters: without it "LC_NUMERIC=C.UTF-8" would match too.
  EXPECT_NE(std::string::npos, name.find("LC_NUMERIC=C;")) << "only the character classification changes: " << name;
  // TearDown restores the locale but not this variable.
  unsetenv("LANG");
}

}  // namespace
