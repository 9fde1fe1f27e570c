/*
 * Checks the process-wide PKCS#11 state of the helper layer: the engine mode read from the
 * configuration, the registered external generators and the registered wrapper. The fixture gives
 * each test its own configuration and releases the process state before and after it, since the
 * mode is cached on first read and generators outlive a test body. The wrapper test registers a
 * function list of small recording callbacks, which store what they receive in g_seen, and then
 * compares that record with what was passed to the helper.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ConfigTestRoot.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

class HelperPkcs11Test : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The engine mode stays cached until a release, so a value read by an earlier test would
    // otherwise hide this test's configuration.
    HelperPkcs11ReleaseProcessState();
  }
  void TearDown() override {
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }
  // A null value writes the section without the EngineMode key, which is the absent case and
  // differs from the text "0".
  void SetMode(const char* value) {
    Write(MainPath(), value ? std::string("[PKCS11]\nEngineMode=") + value + "\n" : "[PKCS11]\n");
  }
};

// The two functions return different values, so their bodies differ and the pointer comparisons
// below can tell them apart.
CK_RV First(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8*, u32*) { return 1; }
CK_RV Second(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8*, u32*) { return 2; }

TEST_F(HelperPkcs11Test, EngineModeAbsentOrZeroEnablesEverything) {
  struct Case {
    const char* value;
    u32 mode;
  } cases[] = {{nullptr, 0xFFFFFFFF}, {"0", 0xFFFFFFFF}, {"0x80", 0x80}, {"0x00040002", 0x00040002}};
  for (const Case& c : cases) {
    SetMode(c.value);
    // Without this release the second and later cases would get the mode cached by the first.
    HelperPkcs11ReleaseProcessState();
    EXPECT_EQ(HelperPkcs11GetEngineMode(), c.mode) << (c.value ? c.value : "absent");
  }
}

TEST_F(HelperPkcs11Test, EngineModeIsReadOnceUntilTheProcessStateIsReleased) {
  SetMode("0x80");
  EXPECT_EQ(HelperPkcs11GetEngineMode(), 0x80u);
  SetMode("0x02");
  EXPECT_EQ(HelperPkcs11GetEngineMode(), 0x80u);
  HelperPkcs11ReleaseProcessState();
  EXPECT_EQ(HelperPkcs11GetEngineMode(), 0x02u);
}

TEST_F(HelperPkcs11Test, TheNewestGeneratorOfTheMechanismIsFound) {
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, nullptr, 0), nullptr);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "first", First), CKR_OK);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "ec", Second), CKR_OK);
  char name[16] = "x";
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, name, sizeof name), First);
  EXPECT_STREQ(name, "first");
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "second", Second), CKR_OK);
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, name, sizeof name), Second);
  EXPECT_STREQ(name, "second");
  // Three bytes are just enough for "ec" and its terminator.
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(CKM_EC_KEY_PAIR_GEN, name, 3), Second);
  EXPECT_STREQ(name, "ec");  // cut to the buffer
  // A mechanism without a generator gives null and also clears the name, which still held "ec".
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0x1234, name, sizeof name), nullptr);
  EXPECT_STREQ(name, "");

  HelperPkcs11ReleaseProcessState();
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, name, sizeof name), nullptr);
}

TEST_F(HelperPkcs11Test, AGeneratorNeedsAFunctionAndKeepsItsOwnName) {
  EXPECT_EQ(HelperPkcs11AddExternalGenerator(0, "none", nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, nullptr, 0), nullptr);
  std::string name = "host generator";
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, name.c_str(), First), CKR_OK);
  // The caller's buffer is overwritten in place at the same length; the lookup still finds the old
  // text, so registration must have copied it.
  name.assign(name.size(), '#');
  char found[32];
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, found, sizeof found), First);
  EXPECT_STREQ(found, "host generator");
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, nullptr, Second), CKR_OK);
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, found, sizeof found), Second);
  EXPECT_STREQ(found, "");
}

TEST_F(HelperPkcs11Test, FreeingTheGeneratorsKeepsTheEngineMode) {
  SetMode("0x00000003");
  ASSERT_EQ(HelperPkcs11GetEngineMode(), 3u);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "host", First), CKR_OK);
  HelperPkcs11FreeExternalGenerators();
  EXPECT_EQ(HelperPkcs11GetExternalGenerator(0, nullptr, 0), nullptr);
  // The file now says 7 while 3 is still returned: freeing the generators leaves the cached mode
  // alone, unlike a full release.
  SetMode("0x00000007");
  EXPECT_EQ(HelperPkcs11GetEngineMode(), 3u);
}

// What the wrapper seam hands to the registered list.
struct SeenCalls {
  std::string variable;
  // Starts as a non-null text so that a null passed through to the callback can be told from no
  // call.
  const char* value = "unset";
  CK_FLAGS flags = 0;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE closed = 0;
};
SeenCalls g_seen;

CK_RV SeenGetVariable(const char* name, char* buffer, u32 size) {
  g_seen.variable = name;
  if (size < 3) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, "ok", 3);
  return CKR_OK;
}
CK_RV SeenSetVariable(const char* name, const char* value) {
  g_seen.variable = name;
  g_seen.value = value;
  return CKR_OK;
}
CK_RV SeenOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  g_seen.slot = slot;
  g_seen.flags = flags;
  *session = 77;
  return CKR_OK;
}
CK_RV SeenCloseSession(CK_SESSION_HANDLE session) {
  g_seen.closed = session;
  return CKR_OK;
}

TEST_F(HelperPkcs11Test, TheSeamReachesTheRegisteredFunctionList) {
  g_seen = SeenCalls{};
  char buffer[8] = "x";
  CK_SESSION_HANDLE session = 5;
  CK_SLOT_INFO info;
  EXPECT_FALSE(HelperPkcs11IsWrapperInitialized());
  EXPECT_EQ(HelperPkcs11GetFunctions(), nullptr);
  // With no wrapper registered the calls return 0x190 themselves, and the outputs are still reset:
  // the buffer becomes empty and the session goes from 5 to 0.
  EXPECT_EQ(HelperPkcs11GetVariable("name", buffer, sizeof buffer), 0x190u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(HelperPkcs11SetVariable("name", "v"), 0x190u);
  EXPECT_EQ(HelperPkcs11GetSlotInfo(1, &info), 0x190u);
  EXPECT_EQ(HelperPkcs11OpenSession(1, &session), 0x190u);
  EXPECT_EQ(session, 0u);

  // Value initialisation leaves the entries not set below null, among them the one for slot
  // information.
  CK_FUNCTION_LIST list{};
  list.C_GetVariable = SeenGetVariable;
  list.C_SetVariable = SeenSetVariable;
  list.C_OpenSession = SeenOpenSession;
  list.C_CloseSession = SeenCloseSession;
  Pkcs11WrapperCalls calls{&list};
  HelperPkcs11RegisterWrapper(&calls);
  EXPECT_TRUE(HelperPkcs11IsWrapperInitialized());
  EXPECT_EQ(HelperPkcs11GetFunctions(), &list);
  EXPECT_EQ(HelperPkcs11GetVariable("name", buffer, sizeof buffer), CKR_OK);
  EXPECT_EQ(g_seen.variable, "vemox-name");
  EXPECT_EQ(HelperPkcs11SetVariable("other", nullptr), CKR_OK);
  EXPECT_EQ(g_seen.variable, "vemox-other");
  EXPECT_EQ(g_seen.value, nullptr);
  // The callback would accept both names with this 8-byte buffer, so the failure for an empty or a
  // 200-character name comes from the helper.
  EXPECT_EQ(HelperPkcs11GetVariable("", buffer, sizeof buffer), CKR_FUNCTION_FAILED);
  EXPECT_EQ(HelperPkcs11GetVariable(std::string(200, 'n').c_str(), buffer, sizeof buffer),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(HelperPkcs11GetSlotInfo(1, &info), 0x190u);  // the list has no such entry

  ASSERT_EQ(HelperPkcs11OpenSession(9, &session), CKR_OK);
  EXPECT_EQ(session, 77u);
  EXPECT_EQ(g_seen.slot, 9u);
  // 6 is CKF_RW_SESSION (2) plus CKF_SERIAL_SESSION (4): the helper asks for a read/write session.
  EXPECT_EQ(g_seen.flags, 6u);
  HelperPkcs11CloseSession(session);
  EXPECT_EQ(g_seen.closed, 77u);

  // The registered list is a local of this test, so it is unregistered before it goes out of
  // scope.
  HelperPkcs11RegisterWrapper(nullptr);
  EXPECT_FALSE(HelperPkcs11IsWrapperInitialized());
}

}  // namespace
