// A small plug-in on the framework layer, for page scripts run through vexil-host.
//
// MIME types: "application/x-vexil-test" (the test object below) and
// "application/x-vexil-test-refuse" (an instance whose set-up fails, so the element is refused).
// Methods that take two trailing callbacks run queued on the instance's worker when both are
// present (returning a default value at once), synchronously otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fb/FactoryBase.h"
#include "fb/JSAPIAuto.h"
#include "fb/JSObject.h"
#include "fb/PluginCore.h"

namespace {

using Callback = boost::optional<FB::JSObjectPtr>;

// Instances of this type throw in TestPlugin::setFSPath. getMimeDescription spells the type again,
// so change both together.
const char kRefuseType[] = "application/x-vexil-test-refuse";

// One worker thread, first in first out.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  // Finishes the queue before stopping. It must not run on the worker itself: inside a task busy_
  // is true, and waitIdle would never return.
  ~Worker() {
    waitIdle();
    {
      // stop_ changes under the lock, so run cannot test it, miss the notification and then sleep
      // for good.
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void schedule(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(m_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  // An empty queue is not enough: run removes a task before executing it, and busy_ covers that
  // time.
  void waitIdle() {
    std::unique_lock<std::mutex> lock(m_);
    idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
  }

 private:
  // Runs tasks one at a time with the lock released, so schedule can be called meanwhile, even
  // from a task. An exception that leaves a task would end the process, so a task has to catch its
  // own.
  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Waking with an empty queue means stop_ is set. While tasks remain they are run first, even
      // after stop_.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Set before the lock is released; otherwise waitIdle could see an empty queue and no work
      // while the task is about to start.
      busy_ = true;
      lock.unlock();
      task();
      task = nullptr;  // callbacks held by the task are released on the worker
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false, stop_ = false;
  // Declared last so that the mutex, the conditions, the queue and the flags exist before the new
  // thread enters run.
  std::thread thread_;
};

class TestPlugin;

// Read-only constants for page scripts. Their values match the codes that dispatch passes as the
// first argument of the error callback: 2 for a failed conversion, 1 for other failures.
class CodesApi : public FB::JSAPIAuto {
 public:
  CodesApi() {
    registerAttribute("UNKNOWN_ERROR", 1, true);
    registerAttribute("BAD_PARAMS", 2, true);
  }
};

class TestApi : public FB::JSAPIAuto {
 public:
  TestApi(const std::shared_ptr<TestPlugin>& plugin, const FB::BrowserHostPtr& host);

  std::string version() { return "1.0.0"; }
  std::string fsPath();
  // Handed out as a weak pointer; codes_ is the owner that keeps the object alive between reads.
  std::weak_ptr<CodesApi> codes() { return codes_; }

  FB::variant echo(const FB::variant& v) { return v; }
  long add(long a, long b) { return a + b; }
  std::string concat(const std::string& a, const std::string& b) { return a + b; }
  bool negate(bool b) { return !b; }
  double half(double d) { return d / 2; }
  // An empty list gives 0. An element that cannot become a number ends the sum with the cast's
  // exception.
  double sum(const FB::VariantList& list) {
    double total = 0;
    for (const auto& v : list) total += v.convert_cast<double>();
    return total;
  }
  // Each entry becomes "key=value", so {a: 1} gives "a=1".
  std::vector<std::string> keys(const FB::VariantMap& map) {
    std::vector<std::string> out;
    for (const auto& kv : map) out.push_back(kv.first + "=" + kv.second.convert_cast<std::string>());
    return out;
  }
  // 4294967295 is above the int32 range, so this also tests how a large unsigned number reaches
  // the page.
  std::vector<unsigned long> numbers() { return {1, 2, 4294967295ul}; }
  FB::VariantMap record() {
    return FB::VariantMap{{"name", "vexil"},
                          {"list", FB::VariantList{1, "two", true}},
                          {"nested", FB::VariantMap{{"flag", false}, {"ratio", 0.25}}}};
  }
  std::string typeOf(const FB::variant& v) { return v.get_type_name(); }
  // Counts bytes of the UTF-8 text, not characters: "é" gives 2.
  unsigned long byteLength(const std::string& text) { return text.size(); }
  // The bytes that `hex` (two digits a byte) spells, as a text: lets a page receive invalid UTF-8.
  std::string bytes(const std::string& hex) {
    std::string out;
    // "c328" gives the bytes C3 28, which are not valid UTF-8. A last digit without a partner is
    // ignored: "41424" gives "AB". stoi throws if a pair does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  void fail(const std::string& text) { throw FB::script_error(text); }
  // A standard exception rather than a script_error, to exercise the other kind of failure a
  // method can have.
  void failStd() { throw std::runtime_error("standard failure"); }

  std::string label(unsigned long id, const Callback& ok, const Callback& err);
  std::string delayed(const std::string& value, unsigned long ms, const Callback& ok, const Callback& err);
  std::string options(const FB::variant& value, const Callback& ok, const Callback& err);

 private:
  std::shared_ptr<TestPlugin> lockPlugin();
  // Queues task with both callbacks; failures as the dispatch of the system's methods does.
  template <class R>
  R dispatch(const Callback& ok, const Callback& err, std::function<FB::variant()> work, R sync(const FB::variant&));

  // Weak because a page may keep this object after the instance is destroyed; a shared pointer
  // would keep the plug-in alive with it.
  std::weak_ptr<TestPlugin> plugin_;
  FB::BrowserHostPtr host_;
  std::shared_ptr<CodesApi> codes_;
};

class TestPlugin : public FB::PluginCore {
 public:
  explicit TestPlugin(const std::string& mimetype) : mimetype_(mimetype) {}
  // The order matters. The worker finishes while m_host still exists, since queued tasks report
  // through page callbacks, and the host's retained objects are freed only after those tasks have
  // let go of theirs.
  ~TestPlugin() override {
    releaseRootJSAPI();
    worker_.reset();  // runs what is still queued, then stops
    if (m_host) m_host->freeRetainedObjects();
  }
  // The exception is what turns creation into a refusal: newp answers with a generic error and the
  // text is printed.
  void setFSPath(const std::string& path) override {
    FB::PluginCore::setFSPath(path);
    if (mimetype_ == kRefuseType) throw std::runtime_error("refused: the test plug-in cannot start here");
  }
  FB::JSAPIPtr createJSAPI() override {
    // shared_from_this needs an existing shared owner, which createPlugin provides with
    // make_shared, so this cannot be called from the constructor.
    auto self = std::static_pointer_cast<TestPlugin>(shared_from_this());
    return std::make_shared<TestApi>(self, m_host);
  }
  // Blocks until the queued work is done, including the sleep of a delayed call.
  void shutdown() override { worker_->waitIdle(); }
  void schedule(std::function<void()> task) { worker_->schedule(std::move(task)); }

 private:
  std::string mimetype_;
  std::unique_ptr<Worker> worker_ = std::make_unique<Worker>();
};

// A page sees only what is registered here, under the name given as text. The three properties
// have a getter and no setter, and ANSWER is registered read-only.
TestApi::TestApi(const std::shared_ptr<TestPlugin>& plugin, const FB::BrowserHostPtr& host)
    : plugin_(plugin), host_(host), codes_(std::make_shared<CodesApi>()) {
  registerProperty("version", make_property(this, &TestApi::version));
  registerProperty("fsPath", make_property(this, &TestApi::fsPath));
  registerProperty("errorCodes", make_property(this, &TestApi::codes));
  registerAttribute("ANSWER", 42, true);
  registerMethod("echo", make_method(this, &TestApi::echo));
  registerMethod("add", make_method(this, &TestApi::add));
  registerMethod("concat", make_method(this, &TestApi::concat));
  registerMethod("negate", make_method(this, &TestApi::negate));
  registerMethod("half", make_method(this, &TestApi::half));
  registerMethod("sum", make_method(this, &TestApi::sum));
  registerMethod("keys", make_method(this, &TestApi::keys));
  registerMethod("numbers", make_method(this, &TestApi::numbers));
  registerMethod("record", make_method(this, &TestApi::record));
  registerMethod("typeOf", make_method(this, &TestApi::typeOf));
  registerMethod("byteLength", make_method(this, &TestApi::byteLength));
  registerMethod("bytes", make_method(this, &TestApi::bytes));
  registerMethod("fail", make_method(this, &TestApi::fail));
  registerMethod("failStd", make_method(this, &TestApi::failStd));
  registerMethod("label", make_method(this, &TestApi::label));
  registerMethod("delayed", make_method(this, &TestApi::delayed));
  registerMethod("options", make_method(this, &TestApi::options));
}

std::string TestApi::fsPath() { return lockPlugin()->getFSPath(); }

// Holds the plug-in for as long as the caller keeps the result. Once the instance is gone, the
// call fails with the message the page receives.
std::shared_ptr<TestPlugin> TestApi::lockPlugin() {
  auto p = plugin_.lock();
  if (!p) throw FB::script_error("The plugin is invalid");
  return p;
}

// Turns an empty variant into "" instead of trying to cast it.
std::string asText(const FB::variant& v) { return v.empty() ? std::string() : v.convert_cast<std::string>(); }

// With both callbacks the work is queued and R() is returned at once; later either success gets
// the result, or no argument if it is empty, or failure gets a code and a text. Otherwise the work
// runs on the calling thread and sync turns its result into R.
template <class R>
R TestApi::dispatch(const Callback& ok, const Callback& err, std::function<FB::variant()> work,
                    R sync(const FB::variant&)) {
  try {
    // Taken in both modes, so a call on a destroyed instance fails here before any work starts.
    auto plugin = lockPlugin();
    if (ok && err) {
      FB::JSObjectPtr success = *ok, failure = *err;
      // The task holds copies of the callbacks, since ok and err are only references. It does not
      // hold the plug-in: if the last owner were dropped on the worker, the destructor would wait
      // for its own thread.
      plugin->schedule([work, success, failure] {
        try {
          FB::variant result = work();
          success->InvokeAsync("", result.empty() ? FB::VariantList{} : FB::VariantList{result});
        } catch (const FB::bad_variant_cast& e) {
          // This handler has to come before the std::exception one, which would also catch a
          // failed cast and report 1 instead of 2.
          failure->InvokeAsync("", FB::VariantList{2, std::string(e.what())});
        } catch (const std::exception& e) {
          failure->InvokeAsync("", FB::VariantList{1, std::string(e.what())});
        }
      });
      return R();
    }
    return sync(work());
  } catch (const std::exception& e) {
    // Reached with an error callback but no success callback, or when queueing fails. Every
    // failure is reported as 1 here, failed casts included.
    if (err) {
      (*err)->InvokeAsync("", FB::VariantList{1, std::string(e.what())});
      return R();
    }
    // Without an error callback the page gets the code as the exception's text, not the original
    // message.
    throw FB::script_error("1");
  }
}

// label(7) returns "label 7". With both callbacks it returns "" and passes "label 7" to ok later.
std::string TestApi::label(unsigned long id, const Callback& ok, const Callback& err) {
  return dispatch<std::string>(ok, err, [id] { return FB::variant("label " + std::to_string(id)); }, asText);
}

std::string TestApi::delayed(const std::string& value, unsigned long ms, const Callback& ok, const Callback& err) {
  // The sleep holds up whichever thread runs the work: tasks queued behind it when both callbacks
  // are given, the caller otherwise. The value "fail" takes the failure path, giving err(1,
  // "failed on the worker") when queued.
  return dispatch<std::string>(
      ok, err,
      [value, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (value == "fail") throw std::runtime_error("failed on the worker");
        return FB::variant(value);
      },
      asText);
}

// Reads a page object on whatever thread runs the work (the worker when queued).
std::string TestApi::options(const FB::variant& value, const Callback& ok, const Callback& err) {
  return dispatch<std::string>(
      ok, err,
      [value] {
        std::string out;
        // {a: 1, b: 2} gives "a=1;b=2;". An empty member leaves nothing after its "=".
        for (const auto& kv : value.convert_cast<FB::VariantMap>()) out += kv.first + "=" + asText(kv.second) + ";";
        return FB::variant(out);
      },
      asText);
}

// Raised by the factory's two hooks and read through vexil_test_plugin_counts. Nothing resets them
// while the module stays loaded.
int gInitialisations = 0;
int gDeinitialisations = 0;

class TestFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string& mimetype) override { return std::make_shared<TestPlugin>(mimetype); }
  void globalPluginInitialize() override {
    ++gInitialisations;
    std::printf("test plug-in: global initialisation\n");
  }
  void globalPluginDeinitialize() override {
    ++gDeinitialisations;
    std::printf("test plug-in: global de-initialisation\n");
  }
};

}  // namespace

// For tests that drive the entry points directly: how often the module was initialised and
// de-initialised.
extern "C" __attribute__((visibility("default"))) void vexil_test_plugin_counts(int* init, int* deinit) {
  *init = gInitialisations;
  *deinit = gDeinitialisations;
}

FB::FactoryBasePtr getFactoryInstance() {
  // Built on the first call and shared by later ones, so every caller gets the same factory.
  static const FB::FactoryBasePtr factory = std::make_shared<TestFactory>();
  return factory;
}

namespace FB {
std::string getMimeDescription() {
  // Each entry is type, file extensions and description, separated by colons and ended by a
  // semicolon. The middle field is empty because no file extension is claimed.
  return "application/x-vexil-test::Vexil Test Plugin;application/x-vexil-test-refuse::Refusing Test Plugin;";
}
std::string getPluginName(const std::string&) { return "Vexil Test Plugin"; }
std::string getPluginDescription(const std::string&) { return "Vexil Test Plugin"; }
bool pluginGuiEnabled() { return false; }
}  // namespace FB
