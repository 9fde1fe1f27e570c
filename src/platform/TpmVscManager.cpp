/*
 * Emulates a manager of virtual smart cards, storing each card as a numbered folder under the
 * state root plus two registry keys, one for the device and one for the card type. The number ties
 * these together: instance 7 has the folder tpmvsc/7, the device id ROOT\SMARTCARDREADER\0007 and
 * the card name "TPM Virtual Smart Card 07". A manager is bound by its moniker, its two create
 * methods share Create, and destroying takes the device id that Create returned. Separate
 * functions map a reader name to a device id and a device id to its folder.
 */
#include "platform/TpmVscManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "core/Encoding.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"

namespace {

constexpr i32 kOk = 0;
constexpr i32 kInvalidArgument = static_cast<i32>(0x80070057);
constexpr i32 kNotFound = static_cast<i32>(0x80070002);
constexpr i32 kAccessDenied = static_cast<i32>(0x80070005);
constexpr i32 kNoMoreInstances = static_cast<i32>(0x80070070);  // disk full: no free instance number
// CardAtr writes the number as two decimal digits, so this limit cannot grow past 100 without
// changing the ATR.
constexpr u32 kMaxInstances = 100;
constexpr u32 kAdminKeyLength = 24;
constexpr char16_t kModuleKey[] = u"SYSTEM\\CurrentControlSet\\Services\\TPMVSC";
// This path and the cards' path end in a backslash because the device id or card name is appended
// directly.
constexpr char16_t kEnumKey[] = u"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char16_t kCardsKey[] = u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
constexpr char16_t kReadersKey[] = u"HARDWARE\\DEVICEMAP\\SmartCard Readers";
constexpr char kInstancePrefix[] = "ROOT\\SMARTCARDREADER\\";

std::string Hex(const u8* data, u32 length) {
  // The encoder gets room for a terminator, which the resize then drops. A length of 0 gives an
  // empty string.
  std::string text(size_t{length} * 2 + 1, '\0');
  HexEncode(data, length, text.data(), static_cast<u32>(text.size()));
  text.resize(size_t{length} * 2);
  return text;
}

// Only builds the path; Create makes the folder itself.
bool InstancesFolder(std::string* folder) {
  char root[1024];
  if (!OsGetStateRoot(false, root, sizeof root)) return false;
  *folder = std::string(root) + "/tpmvsc";
  return true;
}

bool SetString(OsHandle key, const char16_t* name, const std::string& text) {
  const std::u16string wide = PlatformToUtf16(text);
  // Registry strings are stored with their terminator and sized in bytes: "ab" takes 6.
  return PlatformRegSetValueExW(key, name, 0, kWinRegSz, reinterpret_cast<const u8*>(wide.c_str()),
                                static_cast<u32>((wide.size() + 1) * sizeof(char16_t))) == 0;
}

bool ReadString(OsHandle root, const std::u16string& path, const char16_t* name, std::string* text) {
  char16_t buffer[1024] = {};
  // One unit is held back from the zeroed buffer, so the text ends in a null even when the stored
  // value has none.
  u32 length = sizeof buffer - sizeof(char16_t);
  u32 type = 0;
  // A value of another type counts as absent, and the output is then left as it was.
  if (PlatformRegGetValueW(root, path.c_str(), name, 0xFFFF, &type, buffer, &length) != 0 || type != kWinRegSz)
    return false;
  *text = PlatformToUtf8(buffer);
  return true;
}

// The caller closes the returned key; null means it could not be opened or created.
OsHandle CreateKey(const std::u16string& path) {
  OsHandle key = nullptr;
  if (PlatformRegCreateKeyExW(kWinHkeyLocalMachine, path.c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr, &key,
                              nullptr) != 0)
    return nullptr;
  return key;
}

std::string CardName(u32 number) {
  char name[64];
  std::snprintf(name, sizeof name, "TPM Virtual Smart Card %02u", number);
  return name;
}

// T=0 card with the historical bytes "VTPM-VSC" and the instance number in
// two digits, so that the minidriver finds the instance from the ATR.
std::vector<u8> CardAtr(u32 number) {
  // The low half of 0x0A announces ten historical bytes: the eight letters and signs plus the two
  // digits. Changing the text's length means changing this byte too. Instance 7 ends in '0', '7'.
  std::vector<u8> atr = {0x3B, 0x0A, 'V', 'T', 'P', 'M', '-', 'V', 'S', 'C'};
  atr.push_back(static_cast<u8>('0' + number / 10));
  atr.push_back(static_cast<u8>('0' + number % 10));
  return atr;
}

i32 Create(const char16_t* friendlyName, u8 algorithm, const u8* adminKey, u32 adminKeyLength, const u8* puk,
           u32 pukLength, const u8* pin, u32 pinLength, const u8* policy, u32 policyLength, char16_t** instanceId,
           i32* reboot) {
  // The outputs are reset before the checks, so a refused call leaves no stale pointer for the
  // caller to free.
  if (instanceId) *instanceId = nullptr;
  if (reboot) *reboot = 0;
  const std::string label = PlatformToUtf8(friendlyName);
  // The PIN must have 4 to 127 bytes and the admin key exactly 24. PUK and policy are optional,
  // but a length without data is refused.
  if (label.empty() || !instanceId || algorithm != kTpmVscAdminAlgDes3 || !adminKey ||
      adminKeyLength != kAdminKeyLength || !pin || pinLength < 4 || pinLength > 127 ||
      (pukLength != 0 && !puk) || (policyLength != 0 && !policy))
    return kInvalidArgument;
  std::string module;
  // The card module is looked up before anything is created, so a missing registration leaves
  // nothing to undo.
  if (!ReadString(kWinHkeyLocalMachine, kModuleKey, u"CardModule", &module) || module.empty()) return kNotFound;
  std::string folder;
  if (!InstancesFolder(&folder) || !OsCreateFolderPath(folder.c_str(), 0700)) return kAccessDenied;
  u32 number = 0;
  std::string instance;
  // Takes the lowest number whose folder does not exist, so the number of a destroyed card is used
  // again. With 0 and 2 present the new card gets 1.
  for (; number < kMaxInstances; ++number) {
    char name[16];
    std::snprintf(name, sizeof name, "/%u", number);
    instance = folder + name;
    if (!OsPathExists(instance.c_str())) break;
  }
  // Making the folder claims the number before the record and the keys are written.
  if (number == kMaxInstances || !OsCreateFolderPath(instance.c_str(), 0700)) return kNoMoreInstances;
  const std::vector<u8> atr = CardAtr(number);
  const std::string card = CardName(number);
  std::string record = "label=" + label + "\natr=" + Hex(atr.data(), static_cast<u32>(atr.size())) +
                       "\ncard=" + card + "\nadminkey=" + Hex(adminKey, adminKeyLength) +
                       "\npin=" + Hex(pin, pinLength) + "\npuk=" + Hex(puk, pukLength) +
                       "\npolicy=" + Hex(policy, policyLength) + "\n";
  const std::string recordPath = instance + "/instance";
  // The result is checked later, because the record buffer must be overwritten whether or not the
  // write succeeded.
  const bool written = OsWritePrivateFile(recordPath.c_str(), reinterpret_cast<const u8*>(record.data()),
                                          record.size());
  // The buffer holds the admin key, PIN and PUK in hex, so it is filled with zeros as soon as it
  // is no longer needed.
  std::fill(record.begin(), record.end(), '\0');
  char device[64];
  std::snprintf(device, sizeof device, "%s%04u", kInstancePrefix, number);
  // Each step runs only if the one before it succeeded; a null key carries the failure on to the
  // single check of ok.
  OsHandle enumKey = written ? CreateKey(kEnumKey + PlatformToUtf16(device)) : nullptr;
  OsHandle cardKey = enumKey ? CreateKey(kCardsKey + PlatformToUtf16(card)) : nullptr;
  bool ok = enumKey && cardKey && SetString(enumKey, u"FriendlyName", label);
  // A mask of all ones makes every ATR byte count, so cards that differ only in their two digits
  // are told apart.
  const std::vector<u8> mask(atr.size(), 0xFF);
  ok = ok &&
       PlatformRegSetValueExW(cardKey, u"ATR", 0, kWinRegBinary, atr.data(), static_cast<u32>(atr.size())) == 0 &&
       PlatformRegSetValueExW(cardKey, u"ATRMask", 0, kWinRegBinary, mask.data(), static_cast<u32>(mask.size())) ==
           0 &&
       SetString(cardKey, u"80000001", module) &&
       SetString(cardKey, u"Crypto Provider", "Microsoft Base Smart Card Crypto Provider") &&
       SetString(cardKey, u"Smart Card Key Storage Provider", "Microsoft Smart Card Key Storage Provider");
  if (enumKey) PlatformRegCloseKey(enumKey);
  if (cardKey) PlatformRegCloseKey(cardKey);
  // Removing the record and then its folder gives the number back for the next attempt.
  if (!ok) {
    OsDeleteFile(recordPath.c_str());
    OsRemoveDirectory(instance.c_str());
    return kAccessDenied;
  }
  const std::u16string wide = PlatformToUtf16(device);
  // The caller owns this copy and releases it with free.
  auto* out = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
  if (!out) return static_cast<i32>(0x8007000E);
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *instanceId = out;
  return kOk;
}

// Accepts only the exact form that Create hands out: the prefix in the same case and four decimal
// digits below the limit. The ending 0042 gives 42; 0100 and 42 are refused. Folder paths are
// built from the parsed number, so no text of the id gets into them.
bool InstanceNumber(const std::string& id, u32* number) {
  const size_t prefix = std::strlen(kInstancePrefix);
  if (id.size() != prefix + 4 || id.compare(0, prefix, kInstancePrefix) != 0) return false;
  u32 value = 0;
  for (size_t i = prefix; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
    value = value * 10 + static_cast<u32>(id[i] - '0');
  }
  if (value >= kMaxInstances) return false;
  *number = value;
  return true;
}

}  // namespace

u32 PlatformTpmVscManager::Release() {
  const u32 left = --references_;
  if (left == 0) delete this;
  return left;
}

i32 PlatformTpmVscManager::CreateVirtualSmartCard(const char16_t* friendlyName, u8 adminAlgorithm,
                                                  const u8* adminKey, u32 adminKeyLength, const u8*, u32,
                                                  const u8* puk, u32 pukLength, const u8* pin, u32 pinLength, i32,
                                                  void*, char16_t** instanceId, i32* reboot) {
  // Without a policy the record still has its "policy=" line, with nothing after the sign.
  return Create(friendlyName, adminAlgorithm, adminKey, adminKeyLength, puk, pukLength, pin, pinLength, nullptr, 0,
                instanceId, reboot);
}

i32 PlatformTpmVscManager::CreateVirtualSmartCardWithPinPolicy(
    const char16_t* friendlyName, u8 adminAlgorithm, const u8* adminKey, u32 adminKeyLength, const u8*, u32,
    const u8* puk, u32 pukLength, const u8* pin, u32 pinLength, const u8* pinPolicy, u32 pinPolicyLength, i32,
    void*, char16_t** instanceId, i32* reboot) {
  return Create(friendlyName, adminAlgorithm, adminKey, adminKeyLength, puk, pukLength, pin, pinLength, pinPolicy,
                pinPolicyLength, instanceId, reboot);
}

i32 PlatformTpmVscManager::DestroyVirtualSmartCard(const char16_t* instanceId, void*, i32* reboot) {
  if (reboot) *reboot = 0;
  const std::string id = PlatformToUtf8(instanceId);
  std::string folder;
  u32 number = 0;
  if (!InstanceNumber(id, &number) || !PlatformTpmVscFolder(id, &folder)) return kInvalidArgument;
  // A well-formed id without a folder is reported as not found, which is also the answer to
  // destroying the same card twice.
  if (!OsPathExists(folder.c_str())) return kNotFound;
  OsDeleteFolderContents(folder.c_str());
  OsRemoveDirectory(folder.c_str());
  // The results are not looked at, so a key that is already gone does not make the call fail.
  PlatformRegDeleteKeyW(kWinHkeyLocalMachine, (kEnumKey + PlatformToUtf16(id)).c_str());
  PlatformRegDeleteKeyW(kWinHkeyLocalMachine, (kCardsKey + PlatformToUtf16(CardName(number))).c_str());
  return kOk;
}

PlatformTpmVscManager* PlatformBindTpmVscManager(const std::string& moniker, const GUID* iid) {
  char clsid[40];
  std::snprintf(clsid, sizeof clsid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", kClsidTpmVscManager.Data1,
                kClsidTpmVscManager.Data2, kClsidTpmVscManager.Data3, kClsidTpmVscManager.Data4[0],
                kClsidTpmVscManager.Data4[1], kClsidTpmVscManager.Data4[2], kClsidTpmVscManager.Data4[3],
                kClsidTpmVscManager.Data4[4], kClsidTpmVscManager.Data4[5], kClsidTpmVscManager.Data4[6],
                kClsidTpmVscManager.Data4[7]);
  const std::string expected = std::string("Elevation:Administrator!new:") + clsid;
  // The lengths are compared first, so a moniker with extra text at the end does not match. Case
  // is ignored, which lets the class id be written in lower-case hex.
  if (!iid || std::memcmp(iid, &kIidTpmVscManager2, sizeof(GUID)) != 0 || moniker.size() != expected.size() ||
      strncasecmp(moniker.c_str(), expected.c_str(), expected.size()) != 0)
    return nullptr;
  return new (std::nothrow) PlatformTpmVscManager();
}

bool PlatformTpmVscFolder(const std::string& instanceId, std::string* folder) {
  u32 number = 0;
  std::string base;
  if (!InstanceNumber(instanceId, &number) || !InstancesFolder(&base)) return false;
  *folder = base + "/" + std::to_string(number);
  return true;
}

bool PlatformReaderDevice(const char* reader, std::string* instanceId) {
  // Cleared first, so a failed lookup leaves an empty id and not the caller's earlier text.
  instanceId->clear();
  return reader && ReadString(kWinHkeyLocalMachine, kReadersKey, PlatformToUtf16(reader).c_str(), instanceId) &&
         !instanceId->empty();
}

bool PlatformSetReaderDevice(const char* reader, const char* instanceId) {
  if (!reader || !*reader) return false;
  OsHandle key = CreateKey(kReadersKey);
  if (!key) return false;
  const std::u16string name = PlatformToUtf16(reader);
  // A null or empty id removes the reader's entry; any other id replaces it. The key is closed on
  // both paths before the result is returned.
  const bool ok = instanceId && *instanceId ? SetString(key, name.c_str(), instanceId)
                                            : PlatformRegDeleteValueW(key, name.c_str()) == 0;
  PlatformRegCloseKey(key);
  return ok;
}
