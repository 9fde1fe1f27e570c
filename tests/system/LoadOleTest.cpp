// The COM loaders and the module's forwarding exports: strings, variants,
// GUID texts, per-thread initialisation and the file chooser class over the
// stand-ins, the failure values when ole32 is refused, and the exports of
// the built module.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Ole32.h"
#include "system/LoadOle32.h"
#include "system/LoadOleAut32.h"
#include "system/LoadTestSupport.h"
#include "system/OleForwarding.h"

using load_test::LoadFixture;

namespace {

class OleLoaders : public LoadFixture {
 protected:
  void SetUp() override {
    LoadFixture::SetUp();
    PlatformComClear();
  }
};

TEST_F(OleLoaders, StringsVariantsAndGuids) {
  char16_t* text = SysAllocString(u"h\u00e9llo");
  ASSERT_NE(text, nullptr);
  // Lengths count UTF-16 units: the accented letter is one unit, so the text has 5 units and 5 * 2
  // = 10 bytes.
  EXPECT_EQ(SysStringLen(text), 5u);
  EXPECT_EQ(SysStringByteLen(text), 10u);
  SysFreeString(text);
  // The byte form takes its length in bytes, so an odd length of 3 is kept and not rounded to
  // whole units.
  char16_t* bytes = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  SysFreeString(bytes);

  WinVariant number;
  VariantInit(&number);
  number.vt = kVtBstr;
  // The blanks around the digits are accepted, and the value is the largest a u32 holds, so a
  // conversion by way of a signed 32-bit number would fail. The way back gives the digits without
  // the blanks.
  number.bstrVal = SysAllocString(u" 4294967295 ");
  WinVariant converted;
  VariantInit(&converted);
  ASSERT_EQ(VariantChangeType(&converted, &number, 0, kVtUi4), kComOk);
  EXPECT_EQ(converted.ulVal, 0xFFFFFFFFu);
  WinVariant back;
  VariantInit(&back);
  ASSERT_EQ(VariantChangeType(&back, &converted, 0, kVtBstr), kComOk);
  EXPECT_EQ(std::u16string(back.bstrVal), u"4294967295");
  EXPECT_EQ(VariantClear(&back), kComOk);
  EXPECT_EQ(VariantClear(&number), kComOk);
  u32 value = 0;
  EXPECT_EQ(VarUI4FromStr(u"12x", 0, 0, &value), kTypeMismatch);
  // One above the largest u32 must be refused, not wrapped round to 0.
  EXPECT_NE(VarUI4FromStr(u"4294967296", 0, 0, &value), kComOk);

  const GUID id = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  char16_t guid[39];
  // The text has 32 digits, 4 hyphens and 2 braces, 38 characters, and the result counts the
  // terminator too: 39. A buffer of 38 is therefore one short and gives 0.
  EXPECT_EQ(StringFromGUID2(&id, guid, 39), 39);
  EXPECT_EQ(std::u16string(guid), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(StringFromGUID2(&id, guid, 38), 0);

  void* block = CoTaskMemAlloc(16);
  ASSERT_NE(block, nullptr);
  // The block may move, so only the pointer that comes back may be freed.
  block = CoTaskMemRealloc(block, 64);
  CoTaskMemFree(block);
  EXPECT_EQ(RegisterTypeLib(nullptr, u"/x/vemox.tlb", nullptr), kComOk);
  EXPECT_EQ(UnRegisterTypeLib(&id, 1, 0, 0, 1), kComOk);
  // The removal is recorded as an entry of its own and takes none away, hence two records.
  EXPECT_EQ(PlatformTypeLibraryRecords().size(), 2u);
  void* library = nullptr;
  EXPECT_EQ(LoadTypeLib(u"/x/vemox.tlb", &library), kTypeCantLoadLibrary);
}

TEST_F(OleLoaders, ClassesNeedAnInitialisedThread) {
  void* dialog = nullptr;
  EXPECT_NE(CoCreateInstance(&kClsidFileOpenDialog, nullptr, 1, nullptr, &dialog), kComOk);
  CLoadOle32& ole = LoadOle32();
  EXPECT_EQ(ole.CoInitializeEx(nullptr, 2), kComOk);
  // The second call answers kComFalse but still counts, so the thread needs two CoUninitialize
  // calls before its count is back to 0.
  EXPECT_EQ(ole.CoInitialize(nullptr), kComFalse) << "already initialised";
  ASSERT_EQ(CoCreateInstance(&kClsidFileOpenDialog, nullptr, 1, nullptr, &dialog), kComOk);
  static_cast<PlatformFileDialog*>(dialog)->Release();
  const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(CoCreateInstance(&unknown, nullptr, 1, nullptr, &dialog), kClassNotRegistered);
  ole.CoUninitialize();
  ole.CoUninitialize();
  EXPECT_EQ(PlatformComThreadInitialised(), 0u);
}

TEST_F(OleLoaders, RefusedLibraryGivesTheFailureValues) {
  WriteLoad("1=ole32,none\n2=oleaut32,none\n");
  CLoadOle32 ole;
  void* object = nullptr;
  // The failure value follows the return type: an error code here, null for pointers, 0 for
  // lengths.
  EXPECT_EQ(ole.CoCreateInstance(&kClsidFileOpenDialog, nullptr, 1, nullptr, &object),
            static_cast<i32>(0x80090029));
  EXPECT_EQ(ole.CoTaskMemAlloc(8), nullptr);
  ole.CoTaskMemFree(nullptr);  // nothing happens
  EXPECT_EQ(ole.StringFromGUID2(&kClsidFileOpenDialog, nullptr, 0), 0);
  CLoadOleAut32 automation;
  EXPECT_EQ(automation.SysAllocString(u"x"), nullptr);
  EXPECT_EQ(automation.SysStringLen(nullptr), 0u);
  EXPECT_EQ(automation.VariantClear(nullptr), static_cast<i32>(0x80090029));
}

// The built module exports the forwarding functions under the system names.
TEST_F(OleLoaders, TheModuleExportsTheForwardingFunctions) {
  // The block runs in a child process, and its exit code names the step that failed: 1 the module
  // does not load, 2 an export is absent, 3 an internal name is visible, 4 the length is wrong.
  EXPECT_EXIT(
      {
        void* module = dlopen(VEMOX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!module) std::_Exit(1);
        auto alloc = reinterpret_cast<char16_t* (*)(const char16_t*)>(dlsym(module, "SysAllocString"));
        auto length = reinterpret_cast<u32 (*)(const char16_t*)>(dlsym(module, "SysStringLen"));
        auto release = reinterpret_cast<void (*)(char16_t*)>(dlsym(module, "SysFreeString"));
        if (!alloc || !length || !release) std::_Exit(2);
        if (dlsym(module, "OleCreatePropertyFrame")) std::_Exit(3);  // internal only
        char16_t* text = alloc(u"vemox");
        const u32 n = length(text);
        release(text);
        // The loaded module's process records stay; skip the leak report.
        std::_Exit(n == 5 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
