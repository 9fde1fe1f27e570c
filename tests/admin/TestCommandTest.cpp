// The test commands: the dispatcher's words, the plug-in script reader
// against recorded calls (background calls awaited, eight zeros for a
// setproperty, hostile lines), the process ancestry, the logon-buffer
// decoder on a buffer of our builder kept as spaced hex, and the PKCS#11
// load test in threads on a soft token that keeps no key of it, and the
// dialog image of the token the options name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "admin/CredentialProviderTest.h"
#include "admin/TestCommand.h"
#include "admin/TestLoad.h"
#include "admin/TestPluginScript.h"
#include "common/TraceLines.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/KerberosLogon.h"
#include "platform/Credui.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "system/LoadOle32.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

// The calls a script made, and a background call that ends after two
// polls.
struct Recorder {
  std::vector<std::string> calls;
  int polls = 0;
  std::string answer;
};
void Set(void* c, const char* name, const char* value) {
  static_cast<Recorder*>(c)->calls.push_back(std::string("set ") + name + "=" + value);
}
const char* Get(void* c, const char* name) {
  auto* r = static_cast<Recorder*>(c);
  r->calls.push_back(std::string("get ") + name);
  if (std::string(name) == "InvokeResult") return ++r->polls < 3 ? "144" : "0";
  if (std::string(name) == "Missing") return nullptr;
  r->answer = std::string("value of ") + name;
  return r->answer.c_str();
}
const char* Enum(void* c, const char* list, const char* index) {
  auto* r = static_cast<Recorder*>(c);
  r->calls.push_back(std::string("enum ") + list + "[" + index + "]");
  r->answer = "item;1";
  return r->answer.c_str();
}
u32 Invoke(void* c, const char* method) {
  auto* r = static_cast<Recorder*>(c);
  r->calls.push_back(std::string("invoke ") + method);
  return std::string(method) == "SignLater" ? 0x90 : 0x5;
}
void Pause(u32) {}

class TestCommands : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    SoftTokenFixture::TearDown();
  }
  // The key objects on the token of slot 100.
  static u32 Objects() {
    CWrapperPKCS11& w = WrapperPkcs11Get();
    EXPECT_EQ(w.C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(w.C_OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    u8 pin[] = {'9', '0', '7', '3', '1', '5'};
    EXPECT_EQ(w.C_Login(session, CKU_USER, pin, 6), CKR_OK);
    CK_ULONG found = 0;
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      CK_ATTRIBUTE search{CKA_CLASS, &keyClass, sizeof keyClass};
      CK_OBJECT_HANDLE objects[32];
      CK_ULONG n = 0;
      EXPECT_EQ(w.C_FindObjectsInit(session, &search, 1), CKR_OK);
      w.C_FindObjects(session, objects, 32, &n);
      w.C_FindObjectsFinal(session);
      found += n;
    }
    w.C_CloseSession(session);
    w.C_Finalize(nullptr);
    return static_cast<u32>(found);
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = std::string(std::getenv("VEMOX_ROOT")) + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(TestCommands, ScriptLinesGiveOneOutputLineEach) {
  const struct {
    const char* script;
    const char* output;
    std::vector<std::string> calls;
  } kCases[] = {
      {"setproperty Pin 1234\r\ngetproperty Version\n", "00000000\nvalue of Version\n",
       {"set Pin=1234", "get Version"}},
      // A background call: its code once it has ended.
      {"invoke SignLater\ninvoke Now\n", "00000090\n00000005\n",
       {"invoke SignLater", "get InvokeResult", "get InvokeResult", "get InvokeResult", "invoke Now"}},
      {"enumproperty Tokens 0\nenumproperty Tokens\nsetproperty Empty\n", "item;1\n00000000\n00000000\n",
       {"enum Tokens[0]", "set Empty="}},
      // Blank, wordless and unknown lines; a null answer; "break" in any case.
      {"\n\nnoblank\nfrobnicate x y\ngetproperty Missing\nBREAK now\ngetproperty After\n",
       "00000000\n00000000\n", {"get Missing"}},
      {"getproperty \x01\xff\n", "value of \x01\xff\n", {"get \x01\xff"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    Recorder recorder;
    const TestPluginCalls calls{&recorder, Set, Get, Enum, Invoke, Pause};
    std::string output;
    u32 lines = 0;
    ASSERT_TRUE(TestPluginRunScript(c.script, static_cast<u32>(std::strlen(c.script)), calls, &output, &lines));
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(recorder.calls, c.calls);
  }
  EXPECT_EQ(TraceLines::Count("Plugin - Unknown: 'frobnicate x y'"), 1u);
  // An over-long line ends the script as failed after the lines before it.
  Recorder recorder;
  const TestPluginCalls calls{&recorder, Set, Get, Enum, Invoke, Pause};
  const std::string script = "getproperty A\ngetproperty " + std::string(kTestPluginLineMax, 'x') + "\n";
  std::string output;
  u32 lines = 0;
  EXPECT_FALSE(TestPluginRunScript(script.c_str(), static_cast<u32>(script.size()), calls, &output, &lines));
  EXPECT_EQ(output, "value of A\n");
  EXPECT_EQ(TraceLines::Count("Plugin - Line too long"), 1u);
}

TEST_F(TestCommands, WordsThatDoNothingAndTheProcessAncestry) {
  for (const char* text : {"ksp", "KSP anything", "tls x", "wfapi x", "md", "config", "csp -write"})
    EXPECT_EQ(TestCommand(text), 0u) << text;
  for (const char* text : {"nonsense", "LOAD x", "process -5", "plugin -file /no/such/file"})
    EXPECT_EQ(TestCommand(text), 1u) << text;
  EXPECT_EQ(TestCommand("process 0"), 0u);
  EXPECT_EQ(TraceLines::Count("OS - Dump process tree for " + std::to_string(getpid())), 1u) << TraceLines::Dump();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(TraceLines::Count(std::string("OS - Path '") + self + "'"), 1u) << TraceLines::Dump();
  // Up to the first process, or to one whose path this account cannot read.
  EXPECT_EQ(TraceLines::Count("OS - Unable to get "), 1u) << TraceLines::Dump();
  // Hostile container lists: a name too long, nothing to read.
  EXPECT_EQ(TestReadContainers((std::string(300, 'c') + ";").c_str()), 1u);
  EXPECT_EQ(TraceLines::Count("Test - Container name too long (300 characters)"), 1u);
  EXPECT_EQ(TestCommand("other -threads 0 -rounds 1"), 1u);
  EXPECT_EQ(TestCommand("other -multi 65 -rounds 1"), 1u);
  EXPECT_EQ(TraceLines::Count("count 65 out of range"), 1u);
}

TEST_F(TestCommands, DecodesALogonBufferKeptAsHex) {
  u8* raw = nullptr;
  u32 size = 0;
  ASSERT_TRUE(BuildCertificateLogon(0, u"CORP", u"alice", u"12345678", u"Card one", u"Own CSP", u"4718A897 key",
                                    u"Reader 0", 2, &raw, &size));
  char* hex = nullptr;
  std::string text;
  for (u32 i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X%s", raw[i], i % 16 == 15 ? "\n" : " ");
    text += pair;
  }
  LoadOle32().CoTaskMemFree(raw);
  std::free(hex);
  EXPECT_EQ(CredentialProviderTest(("decode " + File("buffer.txt", text)).c_str()), 0u);
  EXPECT_EQ(TraceLines::Count("Logon buffer CSP 'Own CSP', container '4718A897 key', card 'Card one', reader "
                              "'Reader 0', key spec 2"),
            1u)
      << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("12345678"), 0u);
  for (const char* bad : {"ABC", "zz zz", "00 01 02 03", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CredentialProviderTest(("decode " + File("bad.txt", bad)).c_str()), 1u);
  }
  EXPECT_EQ(CredentialProviderTest("decode /no/such/file"), 1u);
  EXPECT_EQ(CredentialProviderTest("unknown"), 1u);
}

TEST_F(TestCommands, LoadTestInThreadsLeavesNoKeyBehind) {
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[TokenVSC]\nPinFailMode=0x00000A03\n");
  ClearPathCaches();
  ASSERT_NE(Ready("Load", 0x40, "907315"), nullptr);
  const u32 before = Objects();
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(TestCommand("other -threads 4 -rounds 3 -key-size 1024 -data-size 1000"), 0u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("GenerateKeyPair ... CKR_OK"), 12u);
  // A wrong PIN fails the run at its first round.
  EXPECT_EQ(TestCommand("other -rounds 2 -key-size 1024 -pin 111111"), 1u);
  EXPECT_EQ(Objects(), before);
}

TEST_F(TestCommands, DialogImageTestTracesTheTokensImage) {
  File("card.png", "card image");
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[TokenVSC]\nPinFailMode=0x00000A03\n"
                    "[Dialog Image]\n1=file://" + std::string(std::getenv("VEMOX_ROOT")) + "/card.png\n");
  ClearPathCaches();
  ASSERT_NE(Ready("Dlg", 0x40, "907315"), nullptr);
  const struct {
    const char* text;
    u32 result;
    u32 traced;
  } kCases[] = {
      {"dlg -slotid 100 -image", 0, 1},
      {"dlg -slotid 100", 0, 0},          // without "-image" nothing is fetched
      {"dlg -slotid 4711 -image", 1, 0},  // no such token
      {"dlg -image", 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    TraceLines::Clear();
    EXPECT_EQ(TestCommand(c.text), c.result) << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("Dlg - Test: data:image/png;base64,Y2FyZCBpbWFnZQ=="), c.traced);
  }
  WrapperPkcs11Get().C_Finalize(nullptr);
}

// The credential dialog with the test's texts and nothing else, whether
// the user enters a PIN or cancels; the "crt" test of a provider that is
// not registered opens nothing.
TEST_F(TestCommands, CredentialDialogAndAProvidersCertificates) {
  PlatformCredUiClear();
  PlatformCredUiAnswerPin("4711");
  PlatformCredUiAnswerCancel();
  EXPECT_EQ(CredentialProviderTest("credui"), 0u);
  EXPECT_EQ(CredentialProviderTest("credui"), 1u);
  const std::vector<PlatformCredUiPrompt> prompts = PlatformCredUiPrompts();
  ASSERT_EQ(prompts.size(), 2u);
  for (const PlatformCredUiPrompt& prompt : prompts) {
    EXPECT_EQ(prompt.caption, u"My credential caption");
    EXPECT_EQ(prompt.message, u"My credential message");
    EXPECT_EQ(prompt.parent, nullptr);
    EXPECT_EQ(prompt.authError, 0u);
    EXPECT_EQ(prompt.flags, 0u);
    EXPECT_TRUE(prompt.input.empty());
  }
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Test credential ... DONE"), 2u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("4711"), 0u);
  PlatformCredUiClear();
  EXPECT_EQ(CredentialProviderTest("crt -csp Nobody"), 1u);
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Unable to open 'Nobody' (0x80090019)"), 1u) << TraceLines::Dump();
}

}  // namespace
