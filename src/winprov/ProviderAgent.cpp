#include "winprov/ProviderAgent.h"

#include <atomic>

namespace {

std::atomic<const WinprovAgentCalls*> g_calls{nullptr};

}  // namespace

void WinprovRegisterAgent(const WinprovAgentCalls* calls) { g_calls.store(calls); }

u32 WinprovEnterPin(void* window, bool force, WinprovPinRequest* request) {
  const WinprovAgentCalls* calls = g_calls.load();
  if (!calls || !calls->enterPin || !request) return kWinprovPinCancelled;
  return calls->enterPin(window, force, request);
}

u32 WinprovInsertToken(void* window, const u8* certificate, u32 length, u32* slotId) {
  const WinprovAgentCalls* calls = g_calls.load();
  if (!calls || !calls->insertToken || !slotId) return kWinprovDialogCancel;
  return calls->insertToken(window, certificate, length, slotId);
}

void WinprovNetControlOnSignature(u32 slotId, const u8* certificate, u32 certificateLength, const u8* data,
                                  u32 dataLength, u32 signatureLength) {
  const WinprovAgentCalls* calls = g_calls.load();
  if (calls && calls->netControlOnSignature)
    calls->netControlOnSignature(slotId, certificate, certificateLength, data, dataLength, signatureLength);
}

void WinprovTaskbarRefresh() {
  const WinprovAgentCalls* calls = g_calls.load();
  if (calls && calls->taskbarRefresh) calls->taskbarRefresh();
}
