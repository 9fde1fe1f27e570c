// The internal function list, its call frame and the general bodies.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/FunctionList.h"

namespace {

class FunctionListTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    savedCallback_ = TraceGetCallback();
    savedMask_ = TraceGetCallMask();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    TraceSetCallMask(0);
    ASSERT_EQ(Pkcs11GetFunctionList(&list_), CKR_OK);
  }
  void TearDown() override {
    while (Pkcs11GetInitializeCount() > 1) list_->C_Finalize(nullptr);
    if (Pkcs11GetInitializeCount() == 1) list_->C_Finalize(nullptr);
    ctx_->settings.pkcs11NoReturnValueFilter = false;
    TraceSetCallMask(savedMask_);
    TraceSetCallback(savedCallback_);
    ConfigTestRoot::TearDown();
  }

  CK_FUNCTION_LIST* list_ = nullptr;
  TraceOutputCallback savedCallback_ = nullptr;
  u32 savedMask_ = 0;
};

TEST_F(FunctionListTest, ListIsStableAndComplete) {
  EXPECT_EQ(Pkcs11GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST* again = nullptr;
  ASSERT_EQ(list_->C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, list_);
  EXPECT_EQ(list_->version.major, 2);
  EXPECT_EQ(list_->version.minor, 11);
  // Entries are read by value: the packed record gives them no alignment.
  const auto getFunctionList = list_->C_GetFunctionList;
  EXPECT_EQ(getFunctionList, &Pkcs11GetFunctionList);
  // Every one of the 85 entries is filled, at its offset 2 + 8n.
  const u8* bytes = reinterpret_cast<const u8*>(list_);
  for (u32 n = 0; n < kFunctionListEntries; ++n) {
    void* entry = nullptr;
    std::memcpy(&entry, bytes + 2 + 8 * n, sizeof entry);
    EXPECT_NE(entry, nullptr) << n;
  }
  EXPECT_EQ(offsetof(CK_FUNCTION_LIST, PingPong), 2u + 8 * 84);
  EXPECT_EQ(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent), 2u + 8 * 67);
  EXPECT_EQ(TraceLines::Count("PKCS11 - "), 0u);
}

TEST_F(FunctionListTest, FilterKeepsCodesWithinEachFunctionsSet) {
  struct Case {
    u32 entry;
    CK_RV code;
    CK_RV expected;
  };
  const Case cases[] = {
      {kEntrySign, CKR_OBJECT_HANDLE_INVALID, CKR_GENERAL_ERROR},
      {kEntrySign, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
      {kEntrySignFinal, CKR_PIN_INCORRECT, CKR_GENERAL_ERROR},
      {kEntrySignRecover, CKR_PIN_INCORRECT, CKR_GENERAL_ERROR},
      {kEntrySign, CKR_INVALID_VERSION, CKR_INVALID_VERSION},
      {kEntryGetInfo, CKR_CANCEL, CKR_CANCEL},
      {kEntryInitialize, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_CRYPTOKI_ALREADY_INITIALIZED},
      {kEntryFinalize, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_GENERAL_ERROR},
      {kEntryGetTokenInfo, 0x31, 0x31},
      {kEntryGetTokenInfo, 0x33, CKR_GENERAL_ERROR},
      {kEntryWrapKey, 0x6A, 0x6A},
      {kEntryDeriveKey, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {kEntryEncrypt, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_GENERAL_ERROR},
      {kEntryGetVariable, CKR_ARGUMENTS_BAD, CKR_GENERAL_ERROR},
      {kEntryUnblockPIN, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
      {kEntryGetObjectSize, CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},  // not filtered
      {kEntryWaitForSlotEvent, CKR_NO_EVENT, CKR_NO_EVENT},                         // not filtered
      {kEntryCount, CKR_OK, CKR_OK},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    EXPECT_EQ(Pkcs11FilterReturnCode(c.entry, c.code, false), c.expected) << c.entry << " " << c.code;
    EXPECT_EQ(TraceLines::Count("CKR_GENERAL_ERROR returned instead"), c.expected != c.code ? 1u : 0u);
    EXPECT_EQ(Pkcs11FilterReturnCode(c.entry, c.code, true), c.code);
  }
  TraceLines::Clear();
  Pkcs11FilterReturnCode(kEntrySign, CKR_OBJECT_HANDLE_INVALID, false);
  EXPECT_EQ(
      TraceLines::Count("Invalid return code CKR_OBJECT_HANDLE_INVALID, CKR_GENERAL_ERROR returned instead"),
      1u);
  Pkcs11FilterReturnCode(kEntrySign, 0x12345, false);
  EXPECT_EQ(TraceLines::Count("Invalid return code 0x00012345,"), 1u) << TraceLines::Dump();
}

TEST_F(FunctionListTest, FrameTracesFiltersAndHonoursTheValidationSwitch) {
  Pkcs11SetInitializeCount(1);
  for (bool off : {false, true}) {
    ctx_->settings.pkcs11NoReturnValueFilter = off;
    TraceLines::Clear();
    CCallFrame frame(kEntrySign);
    ASSERT_TRUE(frame.CheckInitialized());
    EXPECT_EQ(frame.Finish(CKR_OBJECT_HANDLE_INVALID), off ? CKR_OBJECT_HANDLE_INVALID : CKR_GENERAL_ERROR);
    EXPECT_EQ(TraceLines::Count("PKCS11 - Sign ..."), 2u) << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count(off ? "Sign ... CKR_OBJECT_HANDLE_INVALID" : "Sign ... CKR_GENERAL_ERROR"),
              1u);
  }
  Pkcs11SetInitializeCount(0);
}

TEST_F(FunctionListTest, BodiesBeforeInitializeAnswerNotInitialised) {
  CK_INFO info{};
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  CK_MECHANISM_INFO mechanismInfo{};
  CK_ULONG count = 0;
  u8 label[32];
  std::memset(label, ' ', sizeof label);
  struct Case {
    const char* name;
    CK_RV (*call)(CK_FUNCTION_LIST*, void*);
  };
  struct Args {
    CK_INFO* info;
    CK_SLOT_INFO* slotInfo;
    CK_TOKEN_INFO* tokenInfo;
    CK_MECHANISM_INFO* mechanismInfo;
    CK_ULONG* count;
    u8* label;
  } args{&info, &slotInfo, &tokenInfo, &mechanismInfo, &count, label};
  const Case cases[] = {
      {"GetInfo", [](CK_FUNCTION_LIST* l, void* a) { return l->C_GetInfo(static_cast<Args*>(a)->info); }},
      {"GetSlotList", [](CK_FUNCTION_LIST* l,
                         void* a) { return l->C_GetSlotList(0, nullptr, static_cast<Args*>(a)->count); }},
      {"GetSlotInfo",
       [](CK_FUNCTION_LIST* l, void* a) { return l->C_GetSlotInfo(100, static_cast<Args*>(a)->slotInfo); }},
      {"GetTokenInfo",
       [](CK_FUNCTION_LIST* l, void* a) { return l->C_GetTokenInfo(100, static_cast<Args*>(a)->tokenInfo); }},
      {"GetMechanismList",
       [](CK_FUNCTION_LIST* l, void* a) {
         return l->C_GetMechanismList(100, nullptr, static_cast<Args*>(a)->count);
       }},
      {"GetMechanismInfo",
       [](CK_FUNCTION_LIST* l, void* a) {
         return l->C_GetMechanismInfo(100, CKM_SHA256, static_cast<Args*>(a)->mechanismInfo);
       }},
      {"InitToken",
       [](CK_FUNCTION_LIST* l, void* a) {
         return l->C_InitToken(100, reinterpret_cast<u8*>(const_cast<char*>("1234")), 4,
                               static_cast<Args*>(a)->label);
       }},
      {"GetFunctionStatus", [](CK_FUNCTION_LIST* l, void*) { return l->C_GetFunctionStatus(1); }},
      {"CancelFunction", [](CK_FUNCTION_LIST* l, void*) { return l->C_CancelFunction(1); }},
  };
  for (bool off : {false, true}) {
    ctx_->settings.pkcs11NoReturnValueFilter = off;
    for (const Case& c : cases) {
      TraceLines::Clear();
      EXPECT_EQ(c.call(list_, &args), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
      EXPECT_EQ(TraceLines::Count(std::string("PKCS11 - ") + c.name + " ..."), 2u) << TraceLines::Dump();
      EXPECT_EQ(TraceLines::Count(std::string(c.name) + " ... CKR_CRYPTOKI_NOT_INITIALIZED"), 1u) << c.name;
      EXPECT_EQ(TraceLines::Count("Initialization of CryptoKi not done"), 1u) << c.name;
    }
  }
  TraceLines::Clear();
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(list_->C_WaitForSlotEvent(1, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(TraceLines::Count("PKCS11 - "), 0u);
}

TEST_F(FunctionListTest, InitializeAndFinalizeAreCounted) {
  EXPECT_EQ(list_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Not initialized"), 1u);
  ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(TraceLines::Count("endian build (64-bits architecture, 32-bits CK_ULONG)"), 1u)
      << TraceLines::Dump();
  ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Already initialized"), 1u);
  EXPECT_EQ(Pkcs11GetInitializeCount(), 2u);

  // With two counts the reserved pointer is not looked at.
  int reserved = 0;
  EXPECT_EQ(list_->C_Finalize(&reserved), CKR_OK);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Multiple initialize (1 left)"), 1u);
  EXPECT_EQ(list_->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(Pkcs11GetInitializeCount(), 1u);
  EXPECT_EQ(list_->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(list_->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
  CK_INFO info{};
  EXPECT_EQ(list_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 11);

  EXPECT_EQ(list_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(Pkcs11GetInitializeCount(), 0u);
  EXPECT_EQ(list_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(FunctionListTest, SlotLookupsReportMissingSlots) {
  ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
  CK_MECHANISM_INFO info{};
  TraceLines::Clear();
  EXPECT_EQ(list_->C_GetMechanismInfo(77, CKM_SHA256, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Failed to get slot 77"), 1u) << TraceLines::Dump();
  CK_ULONG count = 5;
  EXPECT_EQ(list_->C_GetMechanismList(0, nullptr, &count), CKR_SLOT_ID_INVALID);
  u8 label[32];
  std::memset(label, 'x', sizeof label);  // not terminated
  EXPECT_EQ(list_->C_InitToken(77, nullptr, 0, label), CKR_SLOT_ID_INVALID);
  // A null record is refused, never written through.
  EXPECT_EQ(list_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(list_->C_GetSlotList(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);

  // A count query writes no per-slot lines.
  TraceLines::Clear();
  count = 0;
  EXPECT_EQ(list_->C_GetSlotList(0, nullptr, &count), CKR_OK);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Description:"), 0u);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(list_->C_WaitForSlotEvent(1, &slot, nullptr), CKR_NO_EVENT);
}

// The two-call rule of variable-length results, with a core that produces
// five bytes or answers the size it needs.
CK_RV FiveBytes(CBuffer& out) {
  if (out.GetLength() < 5) {
    out.SetLength(5);
    return CKR_BUFFER_TOO_SMALL;
  }
  return out.SetData("abcde", 5);
}

TEST(FunctionListOutputTest, TwoCallRule) {
  struct Case {
    const char* name;
    bool withBuffer;
    CK_ULONG room;
    CK_RV core;  // 0: FiveBytes decides
    CK_RV expected;
    CK_ULONG length;
    bool written;
  };
  const Case cases[] = {
      {"query", false, 99, 0, CKR_OK, 5, false},
      {"short", true, 4, 0, CKR_BUFFER_TOO_SMALL, 5, false},
      {"exact", true, 5, 0, CKR_OK, 5, true},
      {"large", true, 16, 0, CKR_OK, 5, true},
      {"failure", true, 16, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 16, false},
  };
  for (const Case& c : cases) {
    u8 memory[16];
    std::memset(memory, '#', sizeof memory);
    CK_ULONG length = c.room;
    CFrameOutput output(c.withBuffer ? memory : nullptr, &length);
    ASSERT_EQ(output.Status(), CKR_OK);
    const CK_RV core = c.core != 0 ? c.core : FiveBytes(output.Buffer());
    EXPECT_EQ(output.Finish(core), c.expected) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(std::memcmp(memory, "abcde", 5) == 0, c.written) << c.name;
    if (!c.written) {
      EXPECT_EQ(memory[0], '#') << c.name;
    }
  }
  // A core that produces more than the room it was given copies nothing.
  u8 small[2] = {'#', '#'};
  CK_ULONG length = 2;
  CFrameOutput output(small, &length);
  output.Buffer().SetData("abcde", 5);
  EXPECT_EQ(output.Finish(CKR_OK), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(small[0], '#');
  CFrameOutput noLength(small, nullptr);
  EXPECT_EQ(noLength.Status(), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(noLength.Finish(CKR_OK), CKR_ARGUMENTS_BAD);
}

}  // namespace
