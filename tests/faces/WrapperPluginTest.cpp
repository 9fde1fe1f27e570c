// The embedding interface's handle on a registered plug-in object: counted
// initialisations in process, the blocked section, send mode to the
// service's Plugin component (served in this process over shared memory),
// and the combined dispatcher relaying plug-in calls through the
// process-wide wrapper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/service/ServiceHost.h"
#include "common/CombinedLoop.h"
#include "common/SharedObjects.h"
#include "agent/service/ServiceMask.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/PluginMessage.h"
#include "faces/WrapperCombined.h"
#include "faces/WrapperPlugin.h"

namespace {

// Every creation returns this same object, so made and finalized count calls, not objects. The
// serving side runs in the test's process too, which lets a test look here for what a client sent.
struct FakePlugin {
  std::map<std::string, std::string> properties{{"version", "1.2.3"}};
  std::vector<std::string> invoked;
  int made = 0;
  int finalized = 0;
};
// The creation entry takes no argument, so it finds the current test's object through this
// pointer. SetUp sets it and TearDown clears it.
FakePlugin* g_fake = nullptr;

// Texts returned by the entries are malloc memory that the receiver must free; Take does that for
// the tests.
char* Dup(const std::string& s) { return strdup(s.c_str()); }

// The entries are matched to the fields of PluginEntries by position, so their order must not
// change. None of the lambdas captures anything, which is what lets them become plain function
// pointers.
const PluginEntries kFakeEntries = {
    [] {
      ++g_fake->made;
      return static_cast<void*>(g_fake);
    },
    [](void* plugin) { ++static_cast<FakePlugin*>(plugin)->finalized; },
    [](void* plugin, const char* name) -> char* {
      auto& p = static_cast<FakePlugin*>(plugin)->properties;
      auto it = p.find(name);
      return it == p.end() ? nullptr : Dup(it->second);
    },
    [](void* plugin, const char* name, const char* value) {
      static_cast<FakePlugin*>(plugin)->properties[name] = value;
      return true;
    },
    [](void*, const char* name, const char* index) -> char* {
      return std::strcmp(name, "items") == 0 && std::strcmp(index, "0") == 0 ? Dup("alpha") : nullptr;
    },
    [](void* plugin, const char* name) -> u32 {
      static_cast<FakePlugin*>(plugin)->invoked.push_back(name);
      // The 7 for unknown names differs from the 6 a handle gives without an initialised object,
      // so a test can tell whether the call got as far as the plug-in.
      return std::strcmp(name, "sign") == 0 ? 0u : 7u;
    },
};

std::string Take(char* text) {
  std::string out = text ? text : "<none>";
  std::free(text);
  return out;
}

using LoopPlugin = CCombinedLoop<CSerializePlugin>;

class WrapperPluginTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    g_fake = &fake_;
    PluginRegisterEntries(&kFakeEntries);
    // The process number keeps test programs running side by side from meeting in the same shared
    // memory names.
    prefix_ = "plugin" + std::to_string(getpid());
  }
  void TearDown() override {
    // The process-wide wrapper outlives the test, so it is unloaded first, while the registered
    // entries and fake_ still exist.
    WrapperPluginGet().Unload();
    PluginRegisterEntries(nullptr);
    g_fake = nullptr;
    RemoveSharedObjects(prefix_);
    ConfigTestRoot::TearDown();
  }
  void Configure(const std::string& text) {
    Write(MainPath(), text);
    // Without dropping the caches, a second Configure in the same test could still be answered
    // from the earlier text.
    ClearPathCaches();
    ReleaseCachedConfig();
    // The client mask is computed once per configuration.
    ctx_->serviceClientMask = 0;
  }
  // The Plugin component of a service in this process, and the clients'
  // way to it.
  void ConfigureServed() {
    // Server and client read this same text, so both use the same connection name. AllowLocal=0
    // matters for the tests: a client that cannot reach the server fails instead of quietly using
    // an object of its own.
    Configure("[Plugin]\nComponentEnable=1\n[Service]\nSharedPrefix=Global\\" + prefix_ +
              "\nActiveClient=32\nAllowLocal=0\n[Service Plugin]\nConnect=mem Plugin-" + prefix_ + "\n");
  }
  // Destroyed also when an assertion leaves the test early: its listen
  // thread would hold up the program's end.
  struct ComponentDeleter {
    void operator()(void* component) const { ServiceDestroyComponent(kComponentPlugin, component); }
  };
  using Component = std::unique_ptr<void, ComponentDeleter>;
  // Needs ConfigureServed first, as the component is created from the current configuration. The
  // result may be null, which the tests check; unique_ptr does not call its deleter then.
  Component StartComponent() {
    CConfig* config = GetConfig();
    Component component(ServiceCreateComponent(kComponentPlugin, nullptr, config));
    ReleaseConfig(config);
    return component;
  }

  FakePlugin fake_;
  std::string prefix_;
};

// Two initialisations make one object. The first finalisation leaves it usable, the second clears
// the handle, and Invoke goes back to 6. The third finalisation and Unload add nothing, so the
// plug-in sees one finalisation in all.
TEST_F(WrapperPluginTest, CountsInitialisationsOfTheLocalObject) {
  Configure("[Plugin]\nComponentEnable=1\n");
  CWrapperPlugin handle;
  // Nothing is loaded for a call before the first initialisation.
  EXPECT_EQ(handle.Invoke("sign"), 6u);
  EXPECT_FALSE(handle.IsLoaded());
  EXPECT_EQ(Take(handle.GetProperty("version")), "<none>");
  EXPECT_EQ(handle.AddExternalSlot(nullptr, nullptr, nullptr), 5u);

  ASSERT_TRUE(handle.InitializePlugin());
  ASSERT_TRUE(handle.InitializePlugin());
  EXPECT_EQ(handle.GetInitializeCount(), 2u);
  EXPECT_FALSE(handle.IsSending());
  EXPECT_EQ(fake_.made, 1);
  EXPECT_EQ(Take(handle.GetProperty("version")), "1.2.3");
  handle.SetProperty("Data", "abc");
  EXPECT_EQ(fake_.properties["Data"], "abc");
  EXPECT_EQ(Take(handle.EnumProperty("items", "0")), "alpha");
  EXPECT_EQ(handle.Invoke("sign"), 0u);
  EXPECT_EQ(handle.Invoke("other"), 7u);
  EXPECT_EQ(handle.AddExternalGenerator(1, "x", nullptr), 0x54u);

  // One finalisation of two keeps the object.
  handle.FinalizePlugin();
  EXPECT_NE(handle.GetHandle(), 0u);
  EXPECT_EQ(handle.Invoke("sign"), 0u);
  handle.FinalizePlugin();
  EXPECT_EQ(handle.GetHandle(), 0u);
  EXPECT_EQ(handle.Invoke("sign"), 6u);
  handle.FinalizePlugin();  // nothing left to finalise
  handle.Unload();
  EXPECT_EQ(fake_.finalized, 1);
}

// An empty configuration blocks the plug-in just as ComponentDisable=1 does, and the latter wins
// over ComponentEnable=1. The refusal comes before the creation entry is called, so made stays 0.
TEST_F(WrapperPluginTest, ABlockedSectionInitialisesNothing) {
  for (const char* text : {"", "[Plugin]\nComponentEnable=1\nComponentDisable=1\n"}) {
    Configure(text);
    CWrapperPlugin handle;
    EXPECT_FALSE(handle.InitializePlugin()) << text;
    EXPECT_EQ(handle.GetInitializeCount(), 0u);
    EXPECT_EQ(handle.Invoke("sign"), 6u);
    EXPECT_FALSE(handle.IsLoaded());
    EXPECT_EQ(fake_.made, 0);
  }
}

TEST_F(WrapperPluginTest, SendsToTheServicesPluginComponent) {
  ConfigureServed();
  Component component = StartComponent();
  ASSERT_NE(component, nullptr);
  auto* server = static_cast<CWrapperPlugin*>(component.get());
  EXPECT_TRUE(server->IsServing());
  // The served table has no external registrations.
  ASSERT_TRUE(server->InitializePlugin());
  EXPECT_EQ(server->AddExternalSlot(nullptr, nullptr, nullptr), 5u);
  server->FinalizePlugin();
  // The server's own initialisation above has already raised the counter, so the client's part is
  // measured from here.
  const int made = fake_.made;

  {
    CWrapperPlugin client;
    ASSERT_TRUE(client.InitializePlugin());
    EXPECT_TRUE(client.IsSending());
    // A sending client has no object in its own hands; the handle with all bits set only marks it
    // as initialised, distinct from the 0 of an uninitialised one.
    EXPECT_EQ(client.GetHandle(), ~static_cast<uintptr_t>(0));
    EXPECT_EQ(fake_.made, made + 1) << "the serving side's object";
    EXPECT_EQ(Take(client.GetProperty("version")), "1.2.3");
    client.SetProperty("Data", "sent");
    EXPECT_EQ(fake_.properties["Data"], "sent");
    EXPECT_EQ(Take(client.EnumProperty("items", "0")), "alpha");
    EXPECT_EQ(client.Invoke("sign"), 0u);
    EXPECT_EQ(client.Invoke("other"), 7u);
    EXPECT_EQ(client.AddExternalStorage(nullptr, nullptr), 0x54u);
    const int finalized = fake_.finalized;
    client.FinalizePlugin();
    // The client's finalisation has reached the serving side's object by the time the call
    // returns.
    EXPECT_EQ(fake_.finalized, finalized + 1);
  }
}

// No component is started in this test. With AllowLocal=0 the client fails; the second
// configuration leaves that line out, and the same call succeeds with a local object, which
// IsSending shows.
TEST_F(WrapperPluginTest, WithoutItsServerAClientFallsBackOnlyWhereAllowed) {
  ConfigureServed();
  {
    CWrapperPlugin client;
    EXPECT_FALSE(client.InitializePlugin()) << "AllowLocal=0 and nobody serves";
  }
  Configure("[Plugin]\nComponentEnable=1\n[Service]\nSharedPrefix=Global\\" + prefix_ +
            "\nActiveClient=32\n[Service Plugin]\nConnect=mem Plugin-" + prefix_ + "\n");
  CWrapperPlugin client;
  ASSERT_TRUE(client.InitializePlugin());
  EXPECT_FALSE(client.IsSending());
  EXPECT_EQ(client.Invoke("sign"), 0u);
}

TEST_F(WrapperPluginTest, TheCombinedDispatcherRelaysPluginCalls) {
  ConfigureServed();
  Component component = StartComponent();
  ASSERT_NE(component, nullptr);
  {
    CWrapperCombined combined;
    CConfig* config = GetConfig();
    ASSERT_TRUE(combined.Load(config, true, false));
    LoopPlugin client(&combined);
    // Set before InitializePlugin, so the client is set up to send its calls through the
    // dispatcher and not to make an object itself.
    client.SetSendMode(true);
    ASSERT_TRUE(client.InitializePlugin(config, false, true, nullptr, nullptr));
    ReleaseConfig(config);
    EXPECT_TRUE(WrapperPluginGet().IsSending());
    ASSERT_EQ(client.SendHello(), 0u);
    EXPECT_EQ(client.PluginInitialize(), 0u);
    const char* version = client.PluginGetProperty("version");
    EXPECT_STREQ(version ? version : "<none>", "1.2.3");
    EXPECT_EQ(client.PluginInvoke("sign"), 0u);
    // The name was recorded by the fake's own entry, so the call went the whole way and was not
    // answered somewhere between.
    EXPECT_EQ(fake_.invoked.back(), "sign");
    EXPECT_EQ(client.PluginFinalize(), 0u);
    // The client holds a pointer to the dispatcher, so it is unloaded first; both are gone before
    // the component is destroyed.
    client.Unload();
    combined.Unload();
  }
}

}  // namespace
