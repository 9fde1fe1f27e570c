// The providers' way up to the desktop: without an agent the dialogs answer
// as cancelled and the rest does nothing; a registered agent is called.
#include <gtest/gtest.h>

#include "winprov/ProviderAgent.h"

namespace {

struct Seen {
  u32 pinSlot = 0;
  u32 insertLength = 0;
  u32 signatureLength = 0;
  u32 refreshes = 0;
} g_seen;

u32 EnterPin(void*, bool, WinprovPinRequest* request) {
  g_seen.pinSlot = request->slotId;
  return kWinprovPinLoggedIn;
}
u32 InsertToken(void*, const u8*, u32 length, u32* slotId) {
  g_seen.insertLength = length;
  *slotId = 4;
  return kWinprovDialogOk;
}
void OnSignature(u32, const u8*, u32, const u8*, u32, u32 signatureLength) {
  g_seen.signatureLength = signatureLength;
}
void Refresh() { ++g_seen.refreshes; }

TEST(ProviderAgent, NullMembersAnswerCancelledOrDoNothing) {
  const WinprovAgentCalls empty{};
  for (const WinprovAgentCalls* calls : {static_cast<const WinprovAgentCalls*>(nullptr), &empty}) {
    WinprovRegisterAgent(calls);
    WinprovPinRequest request{};
    request.slotId = 2;
    u32 slot = 9;
    EXPECT_EQ(WinprovEnterPin(nullptr, false, &request), kWinprovPinCancelled);
    EXPECT_EQ(WinprovInsertToken(nullptr, nullptr, 0, &slot), kWinprovDialogCancel);
    EXPECT_EQ(slot, 9u);
    WinprovNetControlOnSignature(1, nullptr, 0, nullptr, 0, 256);
    WinprovTaskbarRefresh();
  }
  const WinprovAgentCalls agent{EnterPin, InsertToken, OnSignature, Refresh};
  WinprovRegisterAgent(&agent);
  WinprovPinRequest request{};
  request.slotId = 2;
  EXPECT_EQ(WinprovEnterPin(nullptr, true, &request), kWinprovPinLoggedIn);
  EXPECT_EQ(WinprovEnterPin(nullptr, true, nullptr), kWinprovPinCancelled);
  u32 slot = 0;
  const u8 der[3] = {0x30, 0x01, 0x00};
  EXPECT_EQ(WinprovInsertToken(nullptr, der, 3, &slot), kWinprovDialogOk);
  EXPECT_EQ(slot, 4u);
  WinprovNetControlOnSignature(1, der, 3, der, 3, 256);
  WinprovTaskbarRefresh();
  WinprovRegisterAgent(nullptr);
  WinprovTaskbarRefresh();
  EXPECT_EQ(g_seen.pinSlot, 2u);
  EXPECT_EQ(g_seen.insertLength, 3u);
  EXPECT_EQ(g_seen.signatureLength, 256u);
  EXPECT_EQ(g_seen.refreshes, 1u);
}

}  // namespace
