// The module's NPAPI entry points, driven directly with a minimal browser table: identity,
// initialisation counting, instance creation and refusal, and the scripting object's calls.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "npapi/np_types.h"

namespace {

// Loads the test plug-in with dlopen and plays the browser's part of NPAPI for it. SetUp builds a
// function table from the free functions here, NP_Initialize takes it and fills the plug-in table,
// and the tests call through that table and through the scripting object's class. Identifiers are
// pointers to records kept in two maps, so equal names or numbers give equal pointers. Text set as
// an exception lands in gException, which is cleared before a call and read after it. A successful
// initialize needs a matching shutdown, because the module and its counters outlive one test.
struct Id {
  bool isString;
  std::string text;
  int32_t number;
};
std::map<std::string, std::unique_ptr<Id>> gIds;
std::map<int32_t, std::unique_ptr<Id>> gIntIds;
std::string gException;

NPIdentifier stringId(const NPUTF8* name) {
  auto& id = gIds[name];
  if (!id) id.reset(new Id{true, name, 0});
  return id.get();
}
NPIdentifier intId(int32_t n) {
  auto& id = gIntIds[n];
  if (!id) id.reset(new Id{false, "", n});
  return id.get();
}
bool isString(NPIdentifier id) { return static_cast<Id*>(id)->isString; }
NPUTF8* utf8(NPIdentifier id) { return strdup(static_cast<Id*>(id)->text.c_str()); }
int32_t intOf(NPIdentifier id) { return static_cast<Id*>(id)->number; }
void* memAlloc(uint32_t n) { return std::malloc(n ? n : 1); }
void memFree(void* p) { std::free(p); }
NPObject* create(NPP npp, NPClass* c) {
  NPObject* o = c->allocate ? c->allocate(npp, c) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  o->_class = c;
  o->referenceCount = 1;
  return o;
}
// A page object of this class cannot be retained: the browser runs out of memory.
NPClass gExhaustingClass;
NPObject* retain(NPObject* o) {
  if (o->_class == &gExhaustingClass) throw std::bad_alloc();
  ++o->referenceCount;
  return o;
}
void release(NPObject* o) {
  if (--o->referenceCount == 0) {
    if (o->_class->deallocate) o->_class->deallocate(o);
    else std::free(o);
  }
}
void releaseValue(NPVariant* v) {
  if (v->type == NPVariantType_String) std::free(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) release(v->value.objectValue);
  VOID_TO_NPVARIANT(*v);
}
void setException(NPObject*, const NPUTF8* text) { gException = text; }
NPError getValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }  // no window object
void asyncCall(NPP, void (*)(void*), void*) {}  // nothing is posted by these tests

class NpapiEntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    module = dlopen(VEXIL_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
  }

  void SetUp() override {
    ASSERT_NE(module, nullptr);
    // Entries not assigned below must be null rather than leftover memory, so the table is cleared
    // before it is filled.
    std::memset(&browser, 0, sizeof browser);
    browser.size = sizeof browser;
    browser.version = NP_VERSION_MINOR;
    browser.memalloc = memAlloc;
    browser.memfree = memFree;
    browser.getstringidentifier = stringId;
    browser.getintidentifier = intId;
    browser.identifierisstring = isString;
    browser.utf8fromidentifier = utf8;
    browser.intfromidentifier = intOf;
    browser.createobject = create;
    browser.retainobject = retain;
    browser.releaseobject = release;
    browser.releasevariantvalue = releaseValue;
    browser.setexception = setException;
    browser.getvalue = getValue;
    browser.pluginthreadasynccall = asyncCall;
    initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(module, "NP_Initialize"));
    shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(module, "NP_Shutdown"));
    counts = reinterpret_cast<void (*)(int*, int*)>(dlsym(module, "vexil_test_plugin_counts"));
    ASSERT_TRUE(initialize && shutdown && counts);
    std::memset(&plugin, 0, sizeof plugin);
    plugin.size = sizeof plugin;
  }

  // Gives {initialisations, de-initialisations} since the module was loaded. The counters are not
  // reset between tests, so compare them with an earlier reading, not with fixed numbers.
  std::pair<int, int> globalCounts() {
    int i = 0, d = 0;
    counts(&i, &d);
    return {i, d};
  }

  // Runs f with standard output going to a file; returns what was printed.
  template <class F>
  std::string captureStdout(F f) {
    // Text already buffered must reach the real output before descriptor 1 is switched, or it
    // would end up in the captured text.
    std::fflush(stdout);
    char path[] = "/tmp/npapi_entry_testXXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    f();
    // Flushed while descriptor 1 still points at the file; after the dup2 below, the text would go
    // to the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[512];
    // Descriptor 1 was a duplicate of fd and shared its offset, so the writes left fd at the end
    // of the file.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
  }

  // Calls the class's invoke directly, as a browser would. Clearing gException first ensures that
  // text found afterwards comes from this call. The arguments are not released here.
  bool invoke(NPObject* o, const char* method, std::vector<NPVariant> args, NPVariant* result) {
    gException.clear();
    return o->_class->invoke(o, stringId(method), args.data(), static_cast<uint32_t>(args.size()), result);
  }

  static void* module;
  NPNetscapeFuncs browser;
  NPPluginFuncs plugin;
  NP_InitializeFunc initialize = nullptr;
  NP_ShutdownFunc shutdown = nullptr;
  void (*counts)(int*, int*) = nullptr;
};
void* NpapiEntryTest::module = nullptr;

// Nothing here calls initialize: a browser asks for these strings while it lists plug-ins, before
// it starts one.
TEST_F(NpapiEntryTest, IdentityWithoutInitialisation) {
  auto mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(module, "NP_GetMIMEDescription"));
  auto value = reinterpret_cast<NP_GetValueFunc>(dlsym(module, "NP_GetValue"));
  ASSERT_TRUE(mime && value && dlsym(module, "NP_GetEntryPoints"));
  EXPECT_STREQ(mime(), "application/x-vexil-test::Vexil Test Plugin;application/x-vexil-test-refuse::Refusing Test Plugin;");
  const char* name = nullptr;
  EXPECT_EQ(value(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, "Vexil Test Plugin");
  EXPECT_EQ(value(nullptr, NPPVpluginDescriptionString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, "Vexil Test Plugin");
}

// From counts {n, m}: two initialisations give {n+1, m}, the first shutdown changes nothing, the
// second gives {n+1, m+1}, and a third initialisation gives {n+2, m+1}.
TEST_F(NpapiEntryTest, LastShutdownDeinitialisesAndInitialisationCanRepeat) {
  auto before = globalCounts();
  ASSERT_EQ(initialize(&browser, &plugin), NPERR_NO_ERROR);
  ASSERT_EQ(initialize(&browser, &plugin), NPERR_NO_ERROR);
  EXPECT_EQ(globalCounts().first, before.first + 1) << "initialised once";
  EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
  EXPECT_EQ(globalCounts().second, before.second) << "one use is left";
  EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
  EXPECT_EQ(globalCounts().second, before.second + 1) << "the last shutdown de-initialises";
  ASSERT_EQ(initialize(&browser, &plugin), NPERR_NO_ERROR);
  EXPECT_EQ(globalCounts().first, before.first + 2);
  // Pairs with the third initialisation, so that the next test starts from an unused module.
  shutdown();

  NPNetscapeFuncs newer = browser;
  // The high byte holds the major version and the low byte the minor, so this is one major version
  // above the headers.
  newer.version = (NP_VERSION_MAJOR + 1) << 8;
  EXPECT_EQ(initialize(&newer, &plugin), NPERR_INCOMPATIBLE_VERSION_ERROR);
  EXPECT_EQ(initialize(nullptr, &plugin), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST_F(NpapiEntryTest, InstanceScriptingAndRefusal) {
  ASSERT_EQ(initialize(&browser, &plugin), NPERR_NO_ERROR);
  ASSERT_TRUE(plugin.newp && plugin.destroy && plugin.getvalue);

  NPP_t npp{nullptr, nullptr};
  char type[] = "application/x-vexil-test";
  // The parameter names a page function, but getValue offers no window to find it in. Creating the
  // instance has to succeed all the same.
  char name[] = "onload", value[] = "missingFunction";
  char* argn[] = {name};
  char* argv[] = {value};
  ASSERT_EQ(plugin.newp(type, &npp, NP_EMBED, 1, argn, argv, nullptr), NPERR_NO_ERROR);
  NPObject* api = nullptr;
  ASSERT_EQ(plugin.getvalue(&npp, NPPVpluginScriptableNPObject, &api), NPERR_NO_ERROR);
  ASSERT_NE(api, nullptr);
  NPObject* again = nullptr;
  ASSERT_EQ(plugin.getvalue(&npp, NPPVpluginScriptableNPObject, &again), NPERR_NO_ERROR);
  EXPECT_EQ(again, api) << "one scripting object per instance";
  // Each getvalue hands the caller a reference, even for the same object, so the second one is
  // given back here and the first at the end.
  release(again);

  EXPECT_TRUE(api->_class->hasMethod(api, stringId("add")));
  EXPECT_FALSE(api->_class->hasMethod(api, stringId("version")));
  EXPECT_TRUE(api->_class->hasProperty(api, stringId("version")));

  NPVariant a, b, result;
  INT32_TO_NPVARIANT(2, a);
  // A double for a parameter of type long: 3.0 is converted, and 2 + 3 comes back as an int32.
  DOUBLE_TO_NPVARIANT(3.0, b);
  ASSERT_TRUE(invoke(api, "add", {a, b}, &result));
  ASSERT_TRUE(NPVARIANT_IS_INT32(result));
  EXPECT_EQ(result.value.intValue, 5);

  NPVariant text;
  STRINGN_TO_NPVARIANT("oops", 4, text);
  EXPECT_FALSE(invoke(api, "fail", {text}, &result));
  EXPECT_EQ(gException, "oops");
  EXPECT_FALSE(invoke(api, "add", {a}, &result));
  EXPECT_EQ(gException, "Error: Argument 2is not optional.");

  ASSERT_TRUE(api->_class->getProperty(api, stringId("fsPath"), &result));
  ASSERT_TRUE(NPVARIANT_IS_STRING(result));
  char resolved[PATH_MAX];
  // The plug-in reports a resolved path, so the build's path is resolved too before the two are
  // compared.
  ASSERT_NE(realpath(VEXIL_TEST_PLUGIN, resolved), nullptr);
  EXPECT_EQ(std::string(result.value.stringValue.UTF8Characters, result.value.stringValue.UTF8Length), resolved);
  releaseValue(&result);

  EXPECT_EQ(plugin.destroy(&npp, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(plugin.destroy(&npp, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  // The page may keep the object: its calls now fail inside the plug-in, not in the browser.
  gException.clear();
  EXPECT_FALSE(api->_class->getProperty(api, stringId("fsPath"), &result));
  EXPECT_EQ(gException, "The plugin is invalid");
  // add uses nothing of the instance, so it still works, while fsPath above needs the plug-in and
  // fails.
  EXPECT_TRUE(invoke(api, "add", {a, b}, &result));
  release(api);

  NPP_t refused{nullptr, nullptr};
  char refuseType[] = "application/x-vexil-test-refuse";
  NPError err = NPERR_NO_ERROR;
  // The plug-in throws while it is being set up; the text of that exception is the line expected
  // on standard output.
  std::string printed = captureStdout([&] { err = plugin.newp(refuseType, &refused, NP_EMBED, 0, nullptr, nullptr, nullptr); });
  EXPECT_EQ(err, NPERR_GENERIC_ERROR);
  EXPECT_EQ(printed, "refused: the test plug-in cannot start here\n");
  EXPECT_EQ(refused.pdata, nullptr);
  shutdown();
}

// Memory that runs out while a page's argument is taken in is that argument's conversion error,
// for a method's argument and for an assigned value (a setter's argument).
TEST_F(NpapiEntryTest, AFailedAllocationOnAnArgumentIsItsConversionError) {
  ASSERT_EQ(initialize(&browser, &plugin), NPERR_NO_ERROR);
  NPP_t npp{nullptr, nullptr};
  char type[] = "application/x-vexil-test";
  ASSERT_EQ(plugin.newp(type, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
  NPObject* api = nullptr;
  ASSERT_EQ(plugin.getvalue(&npp, NPPVpluginScriptableNPObject, &api), NPERR_NO_ERROR);

  NPObject exhausting{&gExhaustingClass, 1};
  NPVariant page, number, result;
  OBJECT_TO_NPVARIANT(&exhausting, page);
  INT32_TO_NPVARIANT(2, number);
  const std::string refused = "Invalid argument conversion from NPVariant to FB::variant at index ";
  EXPECT_FALSE(invoke(api, "add", {number, page}, &result));
  EXPECT_EQ(gException, refused + "2");
  EXPECT_FALSE(invoke(api, "echo", {page}, &result));
  EXPECT_EQ(gException, refused + "1");
  gException.clear();
  EXPECT_FALSE(api->_class->setProperty(api, stringId("assigned"), &page));
  EXPECT_EQ(gException, refused + "1");

  release(api);
  EXPECT_EQ(plugin.destroy(&npp, nullptr), NPERR_NO_ERROR);
  shutdown();
}

}  // namespace
