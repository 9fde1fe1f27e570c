// The NPAPI face through a browser of the tests' own: the library's
// information and tables, the page's origin as the object's site, the
// scriptable object's methods and property, an unreadable address that no
// attribute or script can turn into a site, and hostile calls.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "browser/NpPluginObject.h"
#include "browser/Plugin.h"
#include "browser/PluginExports.h"
#include "browser/npapi/NpBrowser.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/PluginMessage.h"
#include "core/Trace.h"
#include "faces/WrapperPlugin.h"

namespace {

using nptest::Browser;

// Starts the library as a browser does, entry points first and then initialization, with rules
// that give full access to this program and one site. The tests create instances through plugin_
// and talk to the object through its NPClass table, reading the outcome from return codes,
// properties and trace lines.
class NpPluginTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A skipped or failed base setup has no configuration to write to, so nothing else is started.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    // The second rule gives other sites "low". An unreadable address ends at "block" instead, so
    // the two outcomes can be told apart.
    WriteRules("2=*,low\n");
    PluginObjectRegister();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    ASSERT_EQ(NP_GetEntryPoints(&plugin_), kNpErrNone);
    ASSERT_EQ(NP_Initialize(browser_.Funcs()), kNpErrNone);
  }
  void TearDown() override {
    NP_Shutdown();
    TraceSetCallback(nullptr);
    PluginRegisterEntries(nullptr);
    WrapperPluginRegisterExternal(nullptr);
    ConfigTestRoot::TearDown();
  }

  // The browser (this program) is trusted at "full", so is the one site.
  void WriteRules(const std::string& more) {
    char self[4096] = "";
    // readlink writes no terminator; the byte held back makes room for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    Write(MainPath(), "[Plugin]\nLogFile=" + Path("calls.log") + "\n[Plugin AllowApp]\n1=" + self +
                          ",full\n[Plugin AllowURL]\n1=https://full.example:8443,full\n" + more);
  }
  // A new instance of an element with these attributes; its object.
  NPObject* New(NPP_t* instance, std::vector<std::pair<const char*, const char*>> attributes = {}) {
    std::vector<char*> names, values;
    for (auto& [name, value] : attributes) {
      // The browser interface takes non-const pointers, hence the casts. A null value is passed on
      // as it is, which "Nameless" uses.
      names.push_back(const_cast<char*>(name));
      values.push_back(const_cast<char*>(value));
    }
    EXPECT_EQ(plugin_.newp("application/x-vemox", instance, 1, static_cast<int16_t>(names.size()), names.data(),
                           values.data(), nullptr),
              kNpErrNone);
    NPObject* object = nullptr;
    EXPECT_EQ(plugin_.getvalue(instance, 15, &object), kNpErrNone);
    // Returns the reference getvalue added, so that the instance holds the last one and destroy
    // really frees the object.
    if (object) browser_.Funcs()->releaseobject(object);
    return object;
  }
  bool Call(NPObject* object, const char* method, std::vector<NPVariant> args, NPVariant* result) {
    return object->_class->invoke(object, browser_.Identifier(method), args.data(),
                                  static_cast<uint32_t>(args.size()), result);
  }
  std::string Get(NPObject* object, const char* name) {
    const std::string key = name;
    NPVariant result{};
    // "(false)" keeps a refused call apart from a property whose text is empty.
    if (!Call(object, "GetProperty", {Browser::String(key)}, &result)) return "(false)";
    const std::string text = Browser::Text(result);
    browser_.Funcs()->releasevariantvalue(&result);
    return text;
  }

  Browser browser_;
  NPPluginFuncs plugin_{};
};

TEST_F(NpPluginTest, TheLibraryFillsItsTablesAndAnswersItsInformation) {
  EXPECT_EQ(NP_GetEntryPoints(nullptr), kNpErrInvalidFunctableError);
  EXPECT_EQ(NP_Initialize(nullptr), kNpErrInvalidFunctableError);
  NPNetscapeFuncs newer = *browser_.Funcs();
  // The high byte is the major version, so this browser claims major 1 against the plug-in's 0 and
  // is refused.
  newer.version = 0x0100;
  EXPECT_EQ(NP_Initialize(&newer), kNpErrIncompatibleVersion);
  EXPECT_EQ(plugin_.version, 23);
  // Minor 27 adds every optional entry; minor 8 none of them.
  EXPECT_NE(plugin_.urlnotify, nullptr);
  EXPECT_NE(plugin_.gotfocus, nullptr);
  EXPECT_NE(plugin_.didComposite, nullptr);
  // Starts zeroed, so entries still null after initialization show that minor 8 added none.
  // plugin_ could not show this, as the fixture already filled it.
  NPPluginFuncs older{};
  ASSERT_EQ(NP_GetEntryPoints(&older), kNpErrNone);
  Browser old(8);
  ASSERT_EQ(NP_Initialize(old.Funcs()), kNpErrNone);
  EXPECT_EQ(older.urlnotify, nullptr);
  EXPECT_EQ(older.gotfocus, nullptr);
  EXPECT_EQ(TraceLines::Count("NPP - Navigator version 0.08"), 1u);

  const ProcessContext* context = ContextGet();
  ASSERT_NE(context, nullptr);
  // The form is type, extension and description, separated by colons.
  EXPECT_EQ(std::string(NP_GetMIMEDescription()),
            std::string("application/x-") + context->key + ":*:" + context->productName);
  EXPECT_STRNE(NP_GetPluginVersion(), "");
  const char* name = nullptr;
  EXPECT_EQ(NP_GetValue(nullptr, 1, &name), kNpErrNone);
  EXPECT_STREQ(name, context->productName);
  // The scriptable object before any instance exists; an unknown variable.
  NPP_t instance{};
  NPObject* object = nullptr;
  // The zeroed instance has no pdata yet, which is a wrong parameter; a variable the library does
  // not know gives the generic error instead.
  EXPECT_EQ(NP_GetValue(&instance, 15, &object), kNpErrInvalidParam);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(NP_GetValue(&instance, 99, &object), kNpErrGeneric);
  EXPECT_EQ(TraceLines::Count("NPP_GetValue 'Unknown' ... (1)"), 1u);
}

TEST_F(NpPluginTest, ThePageAddressGivesSchemeHostAndPort) {
  const struct {
    const char* href;
    const char* origin;
  } cases[] = {
      {"https://full.example:8443/shop/pay.html?amount=10&to=/x", "https://full.example:8443"},
      {"https://full.example?next=/a/b", "https://full.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"file:///home/user/page.html", "file://"},
      {"about:blank", ""},
      {"://host/path", ""},
      {"", ""},
  };
  NPP_t instance{};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.href);
    browser_.SetPage(each.href);
    EXPECT_EQ(NpGetPageOrigin(&instance, browser_.Funcs()), each.origin);
  }
  EXPECT_EQ(NpGetPageOrigin(nullptr, browser_.Funcs()), "");
  EXPECT_EQ(NpGetPageOrigin(&instance, nullptr), "");
}

TEST_F(NpPluginTest, AScriptReachesTheObjectAtItsSitesLevel) {
  browser_.SetPage("https://full.example:8443/checkout/index.html?step=2");
  NPP_t instance{};
  // The "Server" attribute tries to name another site and "Nameless" has no value; neither may
  // disturb the creation.
  NPObject* object = New(&instance, {{"Server", "https://other.example"}, {"Detached", "true"}, {"Nameless", nullptr}});
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(TraceLines::Count("NPP - Agent 'NpTestBrowser/1.0'"), 1u);
  EXPECT_EQ(Get(object, "AccessLevel"), "full") << TraceLines::Dump();
  // The element's attributes reached the object after the page's origin:
  // one naming another site changed nothing.
  EXPECT_EQ(TraceLines::Count("Plugin - Value 'Detached'='true'"), 1u);
  // The site is recorded once, with the page's origin and not the attribute's value.
  EXPECT_EQ(TraceLines::Count("Value 'Server'='https://full.example:8443'"), 1u);

  NPClass* type = object->_class;
  for (const char* method : {"GetProperty", "SetProperty", "EnumProperty", "Invoke", "Sign"}) {
    EXPECT_TRUE(type->hasMethod(object, browser_.Identifier(method))) << method;
  }
  // "version" is a property and not a method, so a script reads it without a call. Both ways to it
  // have to give the same text.
  EXPECT_FALSE(type->hasMethod(object, browser_.Identifier("version")));
  EXPECT_TRUE(type->hasProperty(object, browser_.Identifier("version")));
  NPVariant version{};
  ASSERT_TRUE(type->getProperty(object, browser_.Identifier("version"), &version));
  EXPECT_EQ(Browser::Text(version), Get(object, "version"));
  browser_.Funcs()->releasevariantvalue(&version);

  // A number as the method name is its decimal text.
  NPVariant result{};
  ASSERT_TRUE(Call(object, "Invoke", {Browser::Int(7)}, &result));
  EXPECT_EQ(result.type, NPVariantType_Int32);
  EXPECT_GE(TraceLines::Count("Invoke '7'"), 1u) << TraceLines::Dump();
  // "Sign" without data fails inside the object, not in the face.
  ASSERT_TRUE(Call(object, "Sign", {}, &result));
  // Invoke succeeds as a call and carries the object's error in its result, so the script gets a
  // code and no exception.
  EXPECT_EQ(result.type, NPVariantType_Int32);
  EXPECT_NE(result.value.intValue, 0);
  // Enumeration needs an index.
  EXPECT_FALSE(Call(object, "EnumProperty", {Browser::String("SlotList")}, &result));

  EXPECT_EQ(plugin_.destroy(&instance, nullptr), kNpErrNone);
  // Destroy clears pdata, which is why the getvalue below refuses the same instance.
  EXPECT_EQ(instance.pdata, nullptr);
  // One deallocation shows that no reference was left over from New or from the calls.
  EXPECT_EQ(TraceLines::Count("PluginObject - Deallocate ... DONE"), 1u);
  EXPECT_EQ(plugin_.getvalue(&instance, 15, &object), kNpErrInvalidParam);
}

TEST_F(NpPluginTest, AnUnreadableAddressKeepsTheLowestLevel) {
  // At 27 no page was set, so there is no address to read. At 13 the browser predates the
  // scripting functions, which came with minor 14.
  for (uint16_t minor : {27, 13}) {
    SCOPED_TRACE(minor);
    // Ends the fixture's session so that the library takes up the new browser's table.
    NP_Shutdown();
    Browser browser(minor);
    ASSERT_EQ(NP_Initialize(browser.Funcs()), kNpErrNone);
    NPP_t instance{};
    // The temporary vectors live until the full expression ends, so the arrays are valid during
    // newp but not after it.
    ASSERT_EQ(plugin_.newp("application/x-vemox", &instance, 1, 1,
                           std::vector<char*>{const_cast<char*>("Server")}.data(),
                           std::vector<char*>{const_cast<char*>("https://full.example:8443")}.data(), nullptr),
              kNpErrNone);
    // Taken straight from pdata and not through getvalue, so no reference is added and none has to
    // be released.
    NPObject* object = static_cast<NPObject*>(instance.pdata);
    ASSERT_NE(object, nullptr);
    NPVariant result{};
    const std::string server = "Server", site = "https://full.example:8443";
    // After the attribute, the script makes the same claim; both name the site that the rules put
    // at "full".
    ASSERT_TRUE(object->_class->invoke(object, browser.Identifier("SetProperty"),
                                       std::vector<NPVariant>{Browser::String(server), Browser::String(site)}.data(),
                                       2, &result));
    ASSERT_TRUE(object->_class->invoke(object, browser.Identifier("GetProperty"),
                                       std::vector<NPVariant>{Browser::String("AccessLevel")}.data(), 1, &result));
    // Neither claim counted, and the level is below even the "low" that the rules give other
    // sites.
    EXPECT_EQ(Browser::Text(result), "block");
    browser.Funcs()->releasevariantvalue(&result);
    EXPECT_EQ(plugin_.destroy(&instance, nullptr), kNpErrNone);
  }
}

TEST_F(NpPluginTest, HostileCallsGetErrorsNotCrashes) {
  EXPECT_EQ(plugin_.newp("application/x-vemox", nullptr, 1, 0, nullptr, nullptr, nullptr), kNpErrInvalidInstance);
  EXPECT_EQ(plugin_.destroy(nullptr, nullptr), kNpErrInvalidInstance);
  NPP_t instance{};
  EXPECT_EQ(plugin_.setwindow(nullptr, nullptr), kNpErrInvalidInstance);
  // An instance without pdata is told apart from a null instance by its code.
  EXPECT_EQ(plugin_.setwindow(&instance, nullptr), kNpErrGeneric);
  EXPECT_EQ(plugin_.writeready(nullptr, nullptr), kNpErrInvalidInstance);
  EXPECT_EQ(plugin_.write(nullptr, nullptr, 0, 0, nullptr), kNpErrInvalidInstance);
  EXPECT_EQ(plugin_.setvalue(nullptr, 3, nullptr), kNpErrInvalidInstance);

  browser_.SetPage("https://full.example:8443/");
  NPObject* object = New(&instance);
  ASSERT_NE(object, nullptr);
  // The data is refused even for a live instance, as the plug-in takes no streams.
  EXPECT_EQ(plugin_.write(&instance, nullptr, 0, 4, const_cast<char*>("data")), kNpErrOutOfMemory);
  NPClass* type = object->_class;
  NPVariant result{};
  // Arguments of every type, a string with a NUL inside and no terminator,
  // a null result, an unknown identifier and an object the browser never had.
  NPVariant odd[3] = {};
  odd[0].type = NPVariantType_Object;
  odd[0].value.objectValue = object;
  // A type outside the enumeration, so the conversion has to cope with a tag it has no case for.
  odd[1].type = static_cast<NPVariantType>(77);
  const char bytes[] = {'A', 'c', 'c', 0, 'X'};
  odd[2].type = NPVariantType_String;
  // NPAPI strings carry their length and need no terminator. The 5 covers the NUL and the X after
  // it, and reading further would leave the array.
  odd[2].value.stringValue = {bytes, 5};
  EXPECT_TRUE(type->invoke(object, browser_.Identifier("SetProperty"), odd, 3, &result));
  // 6 is NPVariantType_Object, the type of the first argument.
  EXPECT_EQ(TraceLines::Count("PluginObject - Unexpected variant 6"), 1u);
  NPVariant cut = odd[2];
  // As a property name the same bytes give an empty text, not a failed call.
  ASSERT_TRUE(type->invoke(object, browser_.Identifier("GetProperty"), &cut, 1, &result));
  EXPECT_EQ(Browser::Text(result), "");
  browser_.Funcs()->releasevariantvalue(&result);
  NPVariant doubles[2] = {};
  doubles[0].type = NPVariantType_Double;
  // Far outside the range of any integer type; written out in full it has 301 digits.
  doubles[0].value.doubleValue = 1e300;
  doubles[1].type = NPVariantType_Null;
  EXPECT_TRUE(type->invoke(object, browser_.Identifier("Invoke"), doubles, 2, &result));
  EXPECT_FALSE(type->invoke(object, browser_.Identifier("Invoke"), nullptr, 0, nullptr));
  EXPECT_FALSE(type->invoke(object, browser_.Identifier("Unknown"), nullptr, 0, &result));
  EXPECT_FALSE(type->invoke(object, nullptr, nullptr, 0, &result));
  // Shares the real class but was never allocated by it, so every method has to look the object up
  // before using it as its own.
  NPObject stranger{type, 1};
  EXPECT_FALSE(type->invoke(&stranger, browser_.Identifier("Sign"), nullptr, 0, &result));
  EXPECT_FALSE(type->getProperty(&stranger, browser_.Identifier("version"), &result));
  EXPECT_FALSE(type->invokeDefault(object, nullptr, 0, &result));
  EXPECT_FALSE(type->setProperty(object, browser_.Identifier("version"), &result));
  // A node the list does not hold is left alone.
  type->deallocate(&stranger);
  EXPECT_EQ(plugin_.destroy(&instance, nullptr), kNpErrNone);
  // The first destroy cleared pdata, so the second finds nothing to free and still reports
  // success.
  EXPECT_EQ(plugin_.destroy(&instance, nullptr), kNpErrNone);
}

}  // namespace
