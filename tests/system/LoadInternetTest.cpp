// The wininet, version and webauthn loaders: unavailable on this platform
// with their failure values, the text conversions of wininet over a
// stand-in table, and the version block through its built-in stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "system/LoadInternet.h"
#include "system/LoadVersion.h"
#include "system/LoadWebAuthn.h"
#include "system/OsResource.h"
#include "system/OsTestRoot.h"

namespace {

// ---- a stand-in wininet that records what it was given ----

struct Seen {
  // Holds "<null>" when the loader passed a null pointer, so that null and empty text stay
  // distinct.
  std::u16string headers;
  u32 headersLength = 0;
  std::vector<std::u16string> acceptTypes;
  // Tells a null list from an empty one, since both leave acceptTypes empty.
  bool acceptList = false;
  std::u16string server, user, password;
  u16 port = 0;
  std::u16string response;
} g_seen;

using H = InternetHandle;
H Fake() { return reinterpret_cast<H>(0x1234); }
// Building a string from a null pointer is undefined, so null becomes a visible marker.
std::u16string Str(const char16_t* s) { return s ? s : u"<null>"; }

i32 FtpCreateDirectory(H, const char16_t*) { return 1; }
u32 FtpGetFileSize(H, u32*) { return 5; }
H FtpOpenFile(H, const char16_t*, u32, u32, uintptr_t) { return Fake(); }
i32 HttpEndRequest(H, void*, u32, uintptr_t) { return 1; }
H HttpOpenRequest(H, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                  const char16_t** types, u32, uintptr_t) {
  g_seen.acceptList = types != nullptr;
  g_seen.acceptTypes.clear();
  // The list ends at a null pointer. The texts are copied because the test reads them after the
  // call has returned.
  for (const char16_t** t = types; t && *t; ++t) g_seen.acceptTypes.push_back(*t);
  return Fake();
}
i32 HttpQueryInfo(H, u32, void*, u32*, u32*) { return 1; }
i32 HttpSendRequest(H, const char16_t* headers, u32 length, void*, u32) {
  g_seen.headers = Str(headers);
  g_seen.headersLength = length;
  return 1;
}
i32 HttpSendRequestEx(H, void*, void*, u32, uintptr_t) { return 1; }
i32 InternetCloseHandle(H) { return 1; }
H InternetConnect(H, const char16_t* server, u16 port, const char16_t* user, const char16_t* password, u32,
                  u32, uintptr_t) {
  g_seen.server = Str(server);
  g_seen.port = port;
  g_seen.user = Str(user);
  g_seen.password = Str(password);
  return Fake();
}
u32 InternetErrorDlg(void*, H, u32, u32, void**) { return 0; }
i32 InternetGetLastResponseInfo(u32* error, char16_t* buffer, u32* length) {
  // The capacity counts UTF-16 units with the terminator, so 7 units need 8. A refusal leaves the
  // caller's values untouched.
  if (g_seen.response.size() + 1 > *length) return 0;
  std::copy(g_seen.response.begin(), g_seen.response.end(), buffer);
  buffer[g_seen.response.size()] = 0;
  *length = static_cast<u32>(g_seen.response.size());
  *error = 7;
  return 1;
}
H InternetOpen(const char16_t*, u32, const char16_t*, const char16_t*, u32) { return Fake(); }
i32 InternetReadFile(H, void*, u32, u32*) { return 1; }
i32 InternetSetOption(H, u32, void*, u32) { return 1; }
i32 InternetWriteFile(H, const void*, u32, u32*) { return 1; }

#define ENTRY(name, function) \
  { name, reinterpret_cast<void*>(&function) }
const PlatformFunction kFakeWinInet[] = {
    ENTRY("FtpCreateDirectoryW", FtpCreateDirectory),
    ENTRY("FtpGetFileSize", FtpGetFileSize),
    ENTRY("FtpOpenFileW", FtpOpenFile),
    ENTRY("HttpEndRequestW", HttpEndRequest),
    ENTRY("HttpOpenRequestW", HttpOpenRequest),
    ENTRY("HttpQueryInfoW", HttpQueryInfo),
    ENTRY("HttpSendRequestW", HttpSendRequest),
    ENTRY("HttpSendRequestExW", HttpSendRequestEx),
    ENTRY("InternetCloseHandle", InternetCloseHandle),
    ENTRY("InternetConnectW", InternetConnect),
    ENTRY("InternetErrorDlg", InternetErrorDlg),
    ENTRY("InternetGetLastResponseInfoW", InternetGetLastResponseInfo),
    ENTRY("InternetOpenW", InternetOpen),
    ENTRY("InternetReadFile", InternetReadFile),
    ENTRY("InternetSetOptionW", InternetSetOption),
    ENTRY("InternetWriteFile", InternetWriteFile),
};
#undef ENTRY

class LoadWebWinInet : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static because its address is registered and must stay valid after this function returns.
    static const LoadBuiltinLibrary library{"vemoxtestwininet", kFakeWinInet,
                                            static_cast<u32>(std::size(kFakeWinInet))};
    LoadRegisterBuiltin(&library);
    // The recorder is global, so values from an earlier test are cleared here.
    g_seen = Seen{};
  }
  OsTestRoot root_;
  // Built before SetUp registers the library of this name, so it can only find that library if the
  // lookup waits until first use.
  CLoadWinInet inet_{"vemoxtestwininet"};
};

TEST_F(LoadWebWinInet, TextsCrossAsUtf16) {
  ASSERT_TRUE(inet_.IsAvailable());
  // Headers: the length is that of the converted text, whatever was given.
  EXPECT_EQ(inet_.HttpSendRequestW(nullptr, "Accept: x", 99, nullptr, 0), 1);
  EXPECT_EQ(g_seen.headersLength, 9u);
  EXPECT_EQ(inet_.HttpSendRequestW(nullptr, "0123456789", 3, nullptr, 0), 1);
  EXPECT_EQ(g_seen.headersLength, 10u);
  // 8 bytes in UTF-8 but 7 UTF-16 units; the length passed on must count units.
  EXPECT_EQ(inet_.HttpSendRequestW(nullptr, "K\u00F6ln: 1", 0, nullptr, 0), 1);
  EXPECT_EQ(g_seen.headers, u"K\u00F6ln: 1");
  EXPECT_EQ(g_seen.headersLength, 7u);
  // Without a text there is nothing to measure, so the given length passes through unchanged.
  EXPECT_EQ(inet_.HttpSendRequestW(nullptr, nullptr, 42, nullptr, 0), 1);
  EXPECT_EQ(g_seen.headers, u"<null>");
  EXPECT_EQ(g_seen.headersLength, 42u);

  const char* types[] = {"text/html", "application/\u00E9", nullptr};
  EXPECT_NE(inet_.HttpOpenRequestW(nullptr, "GET", "/", nullptr, nullptr, types, 0, 0), nullptr);
  EXPECT_TRUE(g_seen.acceptList);
  EXPECT_EQ(g_seen.acceptTypes, (std::vector<std::u16string>{u"text/html", u"application/\u00E9"}));
  // A null list must reach the library as null and not as an empty list.
  EXPECT_NE(inet_.HttpOpenRequestW(nullptr, "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_FALSE(g_seen.acceptList);

  EXPECT_NE(inet_.InternetConnectW(nullptr, "h\u00F6st", 8443, "user", "pa\u00DF", 3, 0, 0), nullptr);
  EXPECT_EQ(g_seen.server, u"h\u00F6st");
  EXPECT_EQ(g_seen.port, 8443);
  EXPECT_EQ(g_seen.user, u"user");
  EXPECT_EQ(g_seen.password, u"pa\u00DF");
}

TEST_F(LoadWebWinInet, LastResponseMustFitWithItsTerminator) {
  g_seen.response = u"R\u00E9ponse";  // 7 units, 8 UTF-8 bytes
  char buffer[16];
  u32 error = 0;
  // 8 would hold the wide text of 7 units and its terminator, but the caller's buffer takes UTF-8:
  // 8 bytes and the terminator need 9.
  u32 length = 8;
  EXPECT_EQ(inet_.InternetGetLastResponseInfoW(&error, buffer, &length), 0) << "needs exactly 8 bytes";
  length = 9;
  ASSERT_EQ(inet_.InternetGetLastResponseInfoW(&error, buffer, &length), 1);
  // On success the length is in bytes without the terminator.
  EXPECT_EQ(length, 8u);
  EXPECT_STREQ(buffer, "R\u00E9ponse");
  EXPECT_EQ(error, 7u);
  length = 0;
  EXPECT_EQ(inet_.InternetGetLastResponseInfoW(&error, buffer, &length), 0);
}

TEST(LoadWebUnavailable, WinInetAnswersTheFailureValues) {
  OsTestRoot root;
  CLoadWinInet& inet = LoadWinInet();
  // Looking the loader up by name must give the one shared object, not a second one with its own
  // load state.
  EXPECT_EQ(LoadFind("wininet"), &inet);
  EXPECT_FALSE(inet.IsAvailable());
  // The failure value is the error that was passed in, so the caller still sees it as unresolved.
  EXPECT_EQ(inet.InternetErrorDlg(nullptr, nullptr, 12045, 0, nullptr), 12045u);
  EXPECT_EQ(inet.InternetOpenW("agent", 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(inet.HttpSendRequestW(nullptr, "x", 1, nullptr, 0), 0);
  // Filled beforehand to show that the failing call changes neither the buffer nor its length.
  char buffer[8] = "keep";
  u32 length = sizeof buffer;
  EXPECT_EQ(inet.InternetGetLastResponseInfoW(nullptr, buffer, &length), 0);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(length, sizeof buffer);
}

TEST(LoadWebAuthN, AbsentLibraryAnswersNteFailAndStaysUnavailable) {
  OsTestRoot root;
  CLoadWebAuthN& webauthn = LoadWebAuthN();
  EXPECT_EQ(webauthn.WebAuthNAuthenticatorMakeCredential(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr),
            static_cast<i32>(0x80090020));
  EXPECT_TRUE(webauthn.IsUnavailable());
  // Not in the reset list: it stays unavailable.
  ResetFailedLoads();
  EXPECT_TRUE(webauthn.IsUnavailable());
}

TEST(LoadWebVersion, StandInReadsTheVersionBlockOfAFile) {
  OsTestRoot root;
  CLoadVersion& version = LoadVersion();
  // Starts at 99 so that the 0 below proves that the call wrote it.
  u32 handle = 99;
  u32 size = version.GetFileVersionInfoSizeW(VEMOX_LIBRARY, &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<u8> block(size);
  // One byte short is refused outright; the same call with the exact size then succeeds.
  EXPECT_EQ(version.GetFileVersionInfoW(VEMOX_LIBRARY, 0, size - 1, block.data()), 0) << "too small";
  ASSERT_EQ(version.GetFileVersionInfoW(VEMOX_LIBRARY, 0, size, block.data()), 1);

  char* expected = nullptr;
  // Reads the same string by a separate route, which gives the test a value to compare with. The
  // caller frees it.
  ASSERT_TRUE(OsGetVersionInfoString(VEMOX_LIBRARY, "FileVersion", &expected));
  void* value = nullptr;
  u32 units = 0;
  // The lower-case block name shows that the path is matched without regard to case. The value
  // points into the block, so the block must outlive it and the value is not freed.
  ASSERT_EQ(version.VerQueryValueW(block.data(), "\\stringfileinfo\\040904B0\\FileVersion", &value, &units),
            1);
  char* text = nullptr;
  ASSERT_TRUE(CLoad::ToText(static_cast<const char16_t*>(value), &text));
  EXPECT_STREQ(text, expected);
  // The count includes the terminator. Comparing it with a byte length works because a version
  // text is plain ASCII, one unit for each byte.
  EXPECT_EQ(units, std::string(expected).size() + 1);
  std::free(text);
  std::free(expected);

  EXPECT_EQ(version.VerQueryValueW(block.data(), "\\StringFileInfo\\040904B0\\NoSuchName", &value, &units),
            0);
  // A file that does not exist answers size 0, the value to test before allocating a block.
  EXPECT_EQ(version.GetFileVersionInfoSizeW(root.Path("missing.so").c_str(), &handle), 0u);
}

}  // namespace
