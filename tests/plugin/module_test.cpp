// The plug-in module as the browser loads it: what it exports and how it names itself.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "npapi/np_types.h"
#include "test_util.h"

namespace {

// The names are compared as an exact set, so a missing entry point and an extra export both fail.
// Each line of nm for a defined symbol has three columns, which is why the loop can read them in
// threes.
TEST(PluginModuleTest, ExportsTheEntryPointsOnly) {
  std::string out;
  ASSERT_EQ(0, vexiltest::runCommand("nm -D --defined-only '" VEXIL_PLUGIN_MODULE "'", &out)) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string address, type, name;
  while (lines >> address >> type >> name) names.insert(name);
  EXPECT_EQ((std::set<std::string>{"NP_GetEntryPoints", "NP_GetMIMEDescription", "NP_GetValue", "NP_Initialize",
                                   "NP_Shutdown"}),
            names)
      << out;
}

TEST(PluginModuleTest, NamesItselfThroughTheEntryPoints) {
  // RTLD_NOW resolves the module's functions at load, so an unresolved symbol fails here with the
  // text of dlerror.
  void* module = dlopen(VEXIL_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(module) << dlerror();
  auto mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(module, "NP_GetMIMEDescription"));
  auto value = reinterpret_cast<NP_GetValueFunc>(dlsym(module, "NP_GetValue"));
  ASSERT_TRUE(mime && value);
  EXPECT_STREQ("application/x-vexil-pki::Vexil Plugin;", mime());
  const char* text = nullptr;
  ASSERT_EQ(NPERR_NO_ERROR, value(nullptr, NPPVpluginNameString, &text));
  EXPECT_STREQ("Vexil Plugin", text);
  ASSERT_EQ(NPERR_NO_ERROR, value(nullptr, NPPVpluginDescriptionString, &text));
  EXPECT_STREQ("Vexil Plugin", text);
  // The strings returned by the module may lie in its own memory, so the comparisons come before
  // it is unloaded.
  dlclose(module);
}

}  // namespace
