// The tile's image: its size for the tile and scenario, the image that the
// "Dialog Image" settings give the scenario (a bitmap at that size, or the
// PNG bytes for a transparent tile), else the module's tile icon.
#include <cstdlib>
#include <cstring>

#include "agent/dialogs/DlgResources.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "pki/CertListEntry.h"
#include "platform/Ole32.h"
#include "system/LoadOle32.h"
#include "system/OsTrust.h"
#include "system/OsWindow.h"
#include "tokens/TokenList.h"

namespace {

constexpr i32 kNotImplemented = static_cast<i32>(0x80004001);

}  // namespace

// A tile of a known user gets the icon size, any other the tile size, both before DPI scaling. The
// user SID counts as well as the flag, so a user tile whose SID is not yet known is sized as an
// ordinary tile. Callers treat 0 as no image.
u32 CCredential::GetImageSize() const {
  u32 size = 0;
  if (userTile_ && userSid_) {
    size = CredentialGetDword(kCredentialSection, "ImageSizeIcon", "0");
    if (size == 0) size = OsIsWindowsVersionAtLeast(6, 2) ? 43 : 48;
  } else {
    u32 both = CredentialGetDword(kCredentialSection, "ImageSizeTile", "0");
    if (both == 0) {
      // Two sides packed in one number: the low half for CredUI, the high half for the other
      // scenarios. 0x00C00030 gives 48 and 192, 0x00C80040 gives 64 and 200. A configured
      // ImageSizeTile is split the same way.
      both = OsIsWindowsVersionAtLeast(10, 0)  ? 0x00C00030
             : OsIsWindowsVersionAtLeast(6, 2) ? 0x00C80040
                                               : 0x007E0040;
    }
    size = scenario_ == kUsageScenarioCredUI ? both & 0xFFFF : both >> 16;
  }
  const u32 scale = OsGetDpiScale();
  // Whole-number division rounds down: 43 at 150% becomes 64. Scales of 100 or less leave the size
  // as it is.
  if (scale > 100) size = size * scale / 100;
  TraceMessage("Credential - Image size %u (%u%%)", size, scale);
  return size;
}

// The view only borrows the tile's pointers and the result is the view itself, so use it while the
// caller's view lives and the tile's information is unchanged. Without a token entry the slot,
// reader and serial stay at their defaults.
const CertListEntry* CCredential::CertificateEntry(CertListEntry* view) const {
  if (!certificate_) return nullptr;
  *view = CertListEntry{};
  view->certificate = certificate_;
  view->providerName = cspName_;
  view->containerName = containerName_;
  view->keySpec = keySpec_;
  if (entry_) {
    view->slotId = entry_->slotId;
    view->readerName = entry_->description;
    view->tokenSerial = entry_->serialNumber;
    view->tokenFlags = entry_->tokenFlags;
  }
  return view;
}

void* CCredential::GetTileBitmap(u32 size) {
  CertListEntry view;
  void* image = DlgGetImageBitmap(nullptr, UsageScenarioName(scenario_), loading_, entry_, CertificateEntry(&view),
                                  size);
  // The module's icon stands in only while the tile has a provider; a detached tile without a
  // configured image gives null.
  if (!image && provider_) image = CredentialLoadTileBitmap(static_cast<i32>(size));
  return image;
}

i32 CCredential::GetBitmapValue(u32 field, void** bitmap) {
  return TileCall("GetBitmapValue", [&]() -> i32 {
    if (IsForwardedOnly()) return wrapped_->GetBitmapValue(field, bitmap);
    if (!bitmap) return kComPointer;
    *bitmap = nullptr;
    if (!IsWrappedField(field) && !GetOwnDescriptor(field)) return kCredentialUnexpected;
    const u32 size = GetImageSize();
    if (size == 0) return kCredentialUnexpected;
    *bitmap = GetTileBitmap(size);
    if (*bitmap) return kComOk;
    // A configured image or the module's icon takes precedence even on a wrapped field; the
    // wrapped credential is asked only when neither could be had.
    return IsWrappedField(field) ? wrapped_->GetBitmapValue(field, bitmap) : kCredentialUnexpected;
  });
}

i32 CCredential::GetBitmapBufferValue(u32 field, u32* size, u8** buffer) {
  return TileCall("GetBitmapBufferValue", [&]() -> i32 {
    if (!size || !buffer) return kComPointer;
    *size = 0;
    *buffer = nullptr;
    if (!IsWrappedField(field) && !GetOwnDescriptor(field)) return kCredentialUnexpected;
    const u32 side = GetImageSize();
    // Unlike GetBitmapValue, a size of 0 or a missing transparent image answers E_NOTIMPL here,
    // and neither the module's icon nor the wrapped credential is tried.
    if (side == 0) return kNotImplemented;
    CertListEntry view;
    u8* data = nullptr;
    u32 length = 0;
    if (!DlgGetTransparentImage(nullptr, UsageScenarioName(scenario_), loading_, entry_, CertificateEntry(&view),
                                side, &data, &length) ||
        !data || length == 0) {
      // Also covers a call that succeeded with an empty buffer; freeing null does nothing.
      std::free(data);
      return kNotImplemented;
    }
    // The image comes from the C heap, but a COM caller frees what it receives with CoTaskMemFree,
    // so the bytes move to a COM allocation. The outputs are set only once that copy exists.
    auto* copy = static_cast<u8*>(LoadOle32().CoTaskMemAlloc(length));
    if (copy) std::memcpy(copy, data, length);
    std::free(data);
    if (!copy) return kCredentialOutOfMemory;
    *buffer = copy;
    *size = length;
    return kComOk;
  });
}
