// The TPM virtual smart card manager as the system offers it through its
// elevation moniker: create a card (with or without a PIN policy) and
// destroy one. Each card is an instance folder under the machine state root
// ("tpmvsc/<n>/instance", a private text file of the card's label, ATR,
// card name, administration key, PIN, PUK and PIN policy, which the card's
// minidriver reads), a device entry "ROOT\SMARTCARDREADER\<nnnn>" with the
// card's label as its friendly name, and an entry of the smart-card
// database for the card's own ATR naming the minidriver library (HKLM
// "SYSTEM\CurrentControlSet\Services\TPMVSC" "CardModule"; none: the
// manager creates nothing). What makes the card's reader appear is the
// reader side's: it records the reader's device instance with
// PlatformSetReaderDevice.
#pragma once

#include <string>

#include "core/Guid.h"
#include "core/Types.h"

// The manager's class and the interface the system binds.
constexpr GUID kClsidTpmVscManager = {0x16A18E86, 0x7F6E, 0x4C20, {0xAD, 0x89, 0x4F, 0xFC, 0x0D, 0xB7, 0xA9, 0x6A}};
constexpr GUID kIidTpmVscManager2 = {0xFDF8A2B9, 0x02DE, 0x47F4, {0xBC, 0x26, 0xAA, 0x85, 0xAB, 0x5E, 0x52, 0x67}};
// The 3DES administration key algorithm, the only one offered.
constexpr u8 kTpmVscAdminAlgDes3 = 0x82;

class PlatformTpmVscManager {
 public:
  virtual ~PlatformTpmVscManager() = default;
  virtual u32 Release();
  // *instanceId: a new CoTaskMemAlloc'd UTF-16 text; *reboot false.
  virtual i32 CreateVirtualSmartCard(const char16_t* friendlyName, u8 adminAlgorithm, const u8* adminKey,
                                     u32 adminKeyLength, const u8* keyCheck, u32 keyCheckLength, const u8* puk,
                                     u32 pukLength, const u8* pin, u32 pinLength, i32 generate, void* callback,
                                     char16_t** instanceId, i32* reboot);
  virtual i32 DestroyVirtualSmartCard(const char16_t* instanceId, void* callback, i32* reboot);
  virtual i32 CreateVirtualSmartCardWithPinPolicy(const char16_t* friendlyName, u8 adminAlgorithm,
                                                  const u8* adminKey, u32 adminKeyLength, const u8* keyCheck,
                                                  u32 keyCheckLength, const u8* puk, u32 pukLength, const u8* pin,
                                                  u32 pinLength, const u8* pinPolicy, u32 pinPolicyLength,
                                                  i32 generate, void* callback, char16_t** instanceId,
                                                  i32* reboot);

 private:
  u32 references_ = 1;
};

// A new manager for the moniker "Elevation:Administrator!new:{class}" of
// the manager's class and interface; null for anything else.
PlatformTpmVscManager* PlatformBindTpmVscManager(const std::string& moniker, const GUID* iid);

// The folder of an instance ("<root>/tpmvsc/<n>"), false when the id is not
// one of the manager's.
bool PlatformTpmVscFolder(const std::string& instanceId, std::string* folder);

// The device instance of a reader (HKLM "HARDWARE\DEVICEMAP\SmartCard
// Readers", a value per reader name), where the system has no
// SCardGetReaderDeviceInstanceId of its own; an empty id removes it.
bool PlatformReaderDevice(const char* reader, std::string* instanceId);
bool PlatformSetReaderDevice(const char* reader, const char* instanceId);
