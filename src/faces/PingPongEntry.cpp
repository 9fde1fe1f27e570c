#include "faces/PingPongEntry.h"

#include "core/PluginMessage.h"
#include "faces/WrapperPKCS11.h"

u32 PingPongEntrySend(u8* block, u32* length, u32 capacity) {
  if (block == nullptr || length == nullptr || *length > capacity) return CKR_ARGUMENTS_BAD;
  CWrapperPKCS11& wrapper = WrapperPkcs11Get();
  const CK_RV initialized = wrapper.C_Initialize(nullptr);
  if (initialized != CKR_OK && initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED) return static_cast<u32>(initialized);
  CK_ULONG n = *length;
  const CK_RV rv = wrapper.PingPong(block, &n);
  if (initialized == CKR_OK) wrapper.C_Finalize(nullptr);
  if (rv == CKR_OK) *length = static_cast<u32>(n);
  return static_cast<u32>(rv);
}

namespace {

[[maybe_unused]] const bool g_registered = (PingPongRegisterChannel(kPingPongPkcs11, PingPongEntrySend), true);

}  // namespace
