// The plug-in calls of client connections, each with its own plug-in
// handle of the function table, or on the face's local plug-in object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/ContextLifetime.h"
#include "rpc/DirectClient.h"
#include "rpc/SerializePlugin.h"

namespace {

// A plug-in whose handles are counted and whose answers name the handle.
std::map<uintptr_t, std::string> g_properties;
// Raised before use, so the first handle after SetUp is 101. A value still at 100 means that the
// table never made one.
uintptr_t g_next = 100;
int g_finalized = 0;

// Each answer is a fresh heap copy, so it does not point into g_properties, whose strings are
// replaced and erased while a test runs.
char* Copy(const std::string& text) { return strdup(text.c_str()); }

// The entries are matched to the table's fields by position. Each handle stores only its last
// "name=value" pair, and reading ignores the name asked for. Invoke returns the handle itself,
// which lets a test see which handle served a call.
const PluginFunctionTable kTable = {
    nullptr,
    [](void*, void*) -> uintptr_t { return ++g_next; },
    [](uintptr_t handle, void*, void*) {
      // Erasing the entry lets a test take an empty g_properties as proof that no handle kept its
      // data.
      g_properties.erase(handle);
      ++g_finalized;
    },
    [](uintptr_t handle, const char* name, const char* value) -> u32 {
      g_properties[handle] = std::string(name ? name : "") + "=" + (value ? value : "");
      return 0;
    },
    [](uintptr_t handle, const char*) -> char* { return Copy(g_properties[handle]); },
    [](uintptr_t handle, const char* first, const char* second) -> char* {
      return Copy(std::to_string(handle) + ":" + (first ? first : "") + "," + (second ? second : ""));
    },
    [](uintptr_t handle, const char*) -> u32 { return static_cast<u32>(handle); },
};

// Counts its starts and ends and gives answers that the table cannot give, such as 77 or a "local"
// prefix, so a test can tell which of the two served a call.
class CLocalPlugin : public CPluginObject {
 public:
  bool Initialize(void*, void*) override { return ++initialized > 0; }
  void Finalize(void*, void*) override { ++finalized; }
  u32 SetProperty(const char*, const char*) override { return 0; }
  char* GetProperty(const char* name) override { return Copy(std::string("local ") + name); }
  char* EnumProperty(const char*, const char*) override { return nullptr; }
  u32 Invoke(const char*) override { return 77; }
  int initialized = 0, finalized = 0;
};

using CPluginClient = CDirectClient<CSerializePlugin>;

class SerializePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    // These are globals that outlive a fixture, so every test has to start by resetting them.
    g_properties.clear();
    g_finalized = 0;
    g_next = 100;
    // Only the server gets the function table; the clients below pass null and reach the plug-in
    // through it.
    ASSERT_TRUE(server_.InitializePlugin(nullptr, true, true, nullptr, &kTable));
    for (CPluginClient* c : {&one_, &two_}) {
      ASSERT_TRUE(c->InitializePlugin(nullptr, false, true, nullptr, nullptr));
      ASSERT_EQ(c->SendHello(), 0u);
    }
  }
  CSerializePlugin server_;
  CPluginClient one_{&server_}, two_{&server_};
};

TEST_F(SerializePluginTest, TwoConnectionsUseTwoHandles) {
  ASSERT_EQ(one_.PluginInitialize(), 0u);
  ASSERT_EQ(two_.PluginInitialize(), 0u);
  const u32 first = one_.PluginInvoke("run");
  const u32 second = two_.PluginInvoke("run");
  // Invoke returns its handle, so different answers mean different handles.
  EXPECT_NE(first, second);
  EXPECT_GT(first, 100u);
  EXPECT_GT(second, 100u);
  ASSERT_EQ(one_.PluginSetProperty("colour", "red"), 0u);
  ASSERT_EQ(two_.PluginSetProperty("colour", "blue"), 0u);
  EXPECT_STREQ(one_.PluginGetProperty("colour"), "colour=red");
  EXPECT_STREQ(two_.PluginGetProperty("colour"), "colour=blue");
  EXPECT_EQ(one_.PluginEnumProperty("a", "b"), std::to_string(first) + ":a,b");
  ASSERT_EQ(one_.PluginFinalize(), 0u);
  EXPECT_EQ(g_finalized, 1);
  // A finalised connection has no handle left; the other keeps its own.
  EXPECT_EQ(one_.PluginInvoke("run"), 6u);
  EXPECT_EQ(one_.PluginGetProperty("colour"), nullptr);
  EXPECT_EQ(two_.PluginInvoke("run"), second);
  // A connection that ends without Finalize gives its handle back.
  server_.Unload();
  // Two in all: the first client finalised its own handle earlier, and Unload gave back the one
  // that the second still held.
  EXPECT_EQ(g_finalized, 2);
  EXPECT_TRUE(g_properties.empty());
}

TEST_F(SerializePluginTest, TheLocalObjectServesWhenSet) {
  CLocalPlugin local;
  // Set before the first PluginInitialize, so that call already goes to the local object.
  server_.SetLocalPlugin(&local);
  ASSERT_EQ(one_.PluginInitialize(), 0u);
  EXPECT_EQ(local.initialized, 1);
  EXPECT_EQ(one_.PluginInvoke("x"), 77u);
  EXPECT_STREQ(one_.PluginGetProperty("n"), "local n");
  EXPECT_EQ(one_.PluginEnumProperty("a", "b"), nullptr);
  EXPECT_EQ(one_.PluginFinalize(), 0u);
  EXPECT_EQ(local.finalized, 1);
  // No handle was drawn from the function table, although the server was given one in SetUp.
  EXPECT_EQ(g_next, 100u);
}

}  // namespace
