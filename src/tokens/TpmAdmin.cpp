/*
 * Creates and destroys TPM virtual smart cards over COM and finds the PC/SC reader that belongs to
 * a card label. TpmRequest turns its arguments into one option text and hands it to TpmCommand,
 * here or in the service; TpmCommand decodes the text and calls TpmInitialize, which does the COM
 * work. The reader half goes from a reader to its device instance, from there to the friendly name
 * in the registry, and from the card's ATR to its card name and module. A static object registers
 * the command and service handlers, so no explicit setup call exists.
 */
#include "tokens/TpmAdmin.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Command.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Option.h"
#include "core/PluginMessage.h"
#include "core/ServiceClient.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "platform/PlatformText.h"
#include "platform/TpmVscManager.h"
#include "system/LoadOle32.h"
#include "system/LoadPCSC.h"
#include "system/OsIdentity.h"
#include "system/Registry.h"
#include "tokens/CardDatabase.h"
#include "tokens/VscAdmin.h"

namespace {

// Callers compare results with 0 alone, and RunTpmCommand turns this code into kCommandFailed for
// the command line.
constexpr u32 kFailed = 6;
// The COM elevation moniker makes CoGetObject create the object with administrator rights, which
// can bring up the system's consent prompt.
constexpr char kManagerMoniker[] = "Elevation:Administrator!new:{16A18E86-7F6E-4C20-AD89-4FFC0DB7A96A}";
constexpr char kCardsKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
// A device instance id is appended as it stands: ROOT\SMARTCARDREADER\0000 gives
// SYSTEM\CurrentControlSet\Enum\ROOT\SMARTCARDREADER\0000.
constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\";
// Four Base64 characters carry three bytes, so an option that fits here decodes to less than 3072
// bytes.
constexpr u32 kOptionSize = 4096;

// Owns the buffer Base64Decode allocates and releases it when the scope ends. Do not copy one:
// both copies would free the same memory. Bytes() is a view, valid while this object lives, and
// yields null data for an absent option.
struct Decoded {
  u8* data = nullptr;
  int length = 0;
  ~Decoded() {
    if (data && length > 0) std::memset(data, 0, static_cast<size_t>(length));
    std::free(data);
  }
  TpmBytes Bytes() const { return length > 0 ? TpmBytes{data, static_cast<u32>(length)} : TpmBytes{}; }
};

// The Base64 value of an option; false when it is there but does not decode.
bool DecodeOption(const char* text, const char* name, Decoded* out) {
  // An option that is missing or empty leaves the output untouched and counts as success, so
  // TpmInitialize sees it as not given.
  std::vector<char> value(kOptionSize);
  if (!HelperGetOption(text, name, value.data(), kOptionSize)) return true;
  const u32 n = static_cast<u32>(std::strlen(value.data()));
  if (n == 0) return true;
  out->length = Base64Decode(&out->data, value.data(), n);
  std::memset(value.data(), 0, value.size());
  return out->length > 0;
}

// Writes the option unquoted, which works because Base64 has neither blanks nor quotes: the bytes
// 01 02 03 after "-puk" become "-puk AQID ". Empty values add nothing.
void AppendBytes(std::string& text, const char* name, TpmBytes bytes) {
  if (!bytes.data || bytes.length == 0) return;
  char* encoded = Base64Encode(bytes.data, bytes.length);
  if (!encoded) return;
  text += name;
  text += ' ';
  text += encoded;
  text += ' ';
  std::memset(encoded, 0, std::strlen(encoded));
  std::free(encoded);
}

// A command that merely deletes leaves the instance null, so nothing is printed for it although it
// succeeds.
u32 RunTpmCommand(void*, const char*, const char* rest) {
  char* instance = nullptr;
  const u32 rv = TpmCommand(rest, &instance);
  if (rv == 0 && instance) std::printf("%s\n", instance);
  std::free(instance);
  return rv == 0 ? 0 : kCommandFailed;
}

// The service's "tpm" request answers the new instance id.
u32 ServeTpmRequest(const char* text, char** reply) { return TpmCommand(text, reply); }

struct Registration {
  Registration() {
    CommandRegister("-tpm ", RunTpmCommand);
    TpmRegisterCommand(ServeTpmRequest);
  }
};
// Its construction during static initialization does the registering; removing this seemingly idle
// object would leave both handlers unknown.
const Registration g_registration;

// A missing value, a failed read and an empty value all give an empty string, which the callers
// treat as not found. The last byte is set to zero because registry strings need not be stored
// with a terminator.
std::string RegistryText(const std::string& key, const char* value) {
  char buffer[1024] = {};
  u32 length = sizeof buffer;
  if (RegistryGetString(kWinHkeyLocalMachine, key.c_str(), value, buffer, &length) != 0) return {};
  buffer[sizeof buffer - 1] = 0;
  return buffer;
}

// The readers of the user's PC/SC context, in list order.
std::vector<std::string> ListReaders(PcscContext context) {
  std::vector<std::string> readers;
  CLoadPCSC& pcsc = LoadPcsc();
  // The first call, without a buffer, asks for the length; the second fetches the names. If a
  // reader is plugged in between and the list outgrows the buffer, the second call fails and the
  // result is empty.
  PcscDword length = 0;
  if (pcsc.SCardListReaders(nullptr, context, nullptr, nullptr, &length) != SCARD_S_SUCCESS || length == 0)
    return readers;
  // The additional zeroed byte keeps the list terminated whatever length the second call fills.
  std::vector<char> names(length + 1);
  if (pcsc.SCardListReaders(nullptr, context, nullptr, names.data(), &length) != SCARD_S_SUCCESS) return readers;
  names[names.size() - 1] = 0;
  // The names lie one after another, each terminated, with an empty one at the end. From "Reader
  // 0" the step is 8 + 1 characters to the next name.
  for (const char* at = names.data(); at < names.data() + names.size() && *at; at += std::strlen(at) + 1)
    readers.emplace_back(at);
  return readers;
}

}  // namespace

// Deletes before it creates, so one call can replace a card. Empty byte strings reach the manager
// as null with length 0.
u32 TpmInitialize(const char* deleteId, const char* createName, TpmBytes adminKey, TpmBytes puk, TpmBytes pin,
                  TpmBytes policy, char** instanceId) {
  if (instanceId) *instanceId = nullptr;
  TraceMessage("TPM - Initialize ...");
  const bool deleting = deleteId && *deleteId;
  const bool creating = createName && *createName;
  if (!deleting && !creating) return kFailed;
  u32 result = kFailed;
  CLoadOle32& ole = LoadOle32();
  ole.CoInitializeEx(nullptr, 0);
  const std::u16string moniker = PlatformToUtf16(kManagerMoniker);
  PlatformTpmVscManager* manager = nullptr;
  if (ole.CoGetObject(moniker.c_str(), nullptr, &kIidTpmVscManager2, reinterpret_cast<void**>(&manager)) == 0 &&
      manager) {
    if (deleting) {
      i32 reboot = 0;
      const std::u16string id = PlatformToUtf16(deleteId);
      if (manager->DestroyVirtualSmartCard(id.c_str(), nullptr, &reboot) != 0) {
        TraceMessage("TPM - Delete instance '%s' failed", deleteId);
      } else {
        TraceMessage("TPM - Deleted instance '%s' (reboot %s)", deleteId, reboot ? "YES" : "NO");
        result = 0;
      }
    }
    if (creating) {
      // A deletion that worked must not make a failed creation look like success.
      result = kFailed;
      i32 reboot = 0;
      char16_t* created = nullptr;
      const std::u16string name = PlatformToUtf16(createName);
      // The plain call has no parameter for a PIN policy, so the presence of policy data selects
      // the method.
      const i32 hr =
          policy.data ? manager->CreateVirtualSmartCardWithPinPolicy(
                            name.c_str(), kTpmVscAdminAlgDes3, adminKey.data, adminKey.length, nullptr, 0, puk.data,
                            puk.length, pin.data, pin.length, policy.data, policy.length, 1, nullptr, &created, &reboot)
                      : manager->CreateVirtualSmartCard(name.c_str(), kTpmVscAdminAlgDes3, adminKey.data,
                                                        adminKey.length, nullptr, 0, puk.data, puk.length, pin.data,
                                                        pin.length, 1, nullptr, &created, &reboot);
      // Success needs an instance id as well as a zero result. The code is traced unsigned:
      // -2147024891 appears as 0x80070005.
      if (hr != 0 || !created) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<u32>(hr));
        TraceMessage("TPM - Create instance failed %s", code);
      } else {
        const std::string id = PlatformToUtf8(created);
        TraceMessage("TPM - Created instance '%s' (reboot %s)", id.c_str(), reboot ? "YES" : "NO");
        if (instanceId) *instanceId = strdup(id.c_str());
        result = 0;
      }
      std::free(created);
    }
    // The interface has to be released while COM is still initialized on this thread, hence before
    // CoUninitialize.
    manager->Release();
  }
  ole.CoUninitialize();
  TraceMessage("TPM - Initialize ... %s", result == 0 ? "OK" : "FAILED");
  return result;
}

u32 TpmCommand(const char* text, char** instanceId) {
  if (instanceId) *instanceId = nullptr;
  if (!text || !*text) return kFailed;
  char deleteId[256] = {};
  char name[256] = {};
  HelperGetOption(text, "-delete", deleteId, sizeof deleteId);
  HelperGetOption(text, "-name", name, sizeof name);
  // These stay alive until TpmInitialize has returned, as the views passed to it point into their
  // buffers.
  Decoded adminKey, puk, pin, policy;
  // One undecodable option refuses the whole command before the manager is touched, so no instance
  // is deleted for a request that could not be completed.
  if (!DecodeOption(text, "-sokey", &adminKey) || !DecodeOption(text, "-puk", &puk) ||
      !DecodeOption(text, "-pin", &pin) || !DecodeOption(text, "-policy", &policy))
    return kFailed;
  return TpmInitialize(deleteId, name, adminKey.Bytes(), puk.Bytes(), pin.Bytes(), policy.Bytes(), instanceId);
}

u32 TpmRequest(bool serviceAllowed, const char* deleteId, const char* createName, TpmBytes adminKey, TpmBytes puk,
               TpmBytes pin, TpmBytes policy, char** instanceId) {
  if (instanceId) *instanceId = nullptr;
  // A quote would end the value and let the rest read as options.
  if (createName && *createName && !VscIsValidTokenLabel(createName, false)) return kFailed;
  if (deleteId && std::strchr(deleteId, '"')) return kFailed;
  // Id and name are quoted because they may contain blanks. A replacement reads: -delete "ID"
  // -name "Card 1" -sokey AQID, with the remaining options after it.
  std::string text;
  if (deleteId && *deleteId) text += std::string("-delete \"") + deleteId + "\" ";
  if (createName && *createName) text += std::string("-name \"") + createName + "\" ";
  AppendBytes(text, "-sokey", adminKey);
  AppendBytes(text, "-puk", puk);
  AppendBytes(text, "-pin", pin);
  AppendBytes(text, "-policy", policy);
  u32 rv = kFailed;
  // An administrator has the rights already and does without the service.
  if (!serviceAllowed || OsIsAdministrator()) {
    rv = TpmCommand(text.c_str(), instanceId);
  } else {
    char* reply = nullptr;
    rv = SendServiceRequest("tpm", text.c_str(), &reply) == 0 ? 0 : kFailed;
    // The reply passes to the caller, who frees it; without a receiver it is freed here.
    if (instanceId) {
      *instanceId = reply;
    } else {
      std::free(reply);
    }
  }
  std::fill(text.begin(), text.end(), '\0');
  return rv;
}

// Goes from reader name to device instance id to the FriendlyName value below the Enum key. A name
// that cannot be a label, such as "@x.inf,%y%;Reader" with its comma and semicolon, makes the
// reader count as having none. Either output may be null, and both stay unchanged on failure.
bool TpmReaderFriendlyName(PcscContext context, const char* reader, std::string* deviceId, std::string* name) {
  char device[512] = {};
  PcscDword length = sizeof device;
  if (LoadPcsc().SCardGetReaderDeviceInstanceId(nullptr, context, reader, device, &length) != SCARD_S_SUCCESS)
    return false;
  device[sizeof device - 1] = 0;
  const std::string friendly = RegistryText(std::string(kEnumKey) + device, "FriendlyName");
  if (friendly.empty() || !VscIsValidTokenLabel(friendly.c_str(), true)) return false;
  if (deviceId) *deviceId = device;
  if (name) *name = friendly;
  return true;
}

// Fills atr, cardName and module, and does so after the last check, so a failure leaves info as it
// was. The reader and deviceId fields are left to TpmFindReader.
bool TpmReadCard(PcscContext context, const char* reader, TpmReaderInfo* info) {
  CLoadPCSC& pcsc = LoadPcsc();
  PcscHandle card = 0;
  PcscDword protocol = 0;
  if (pcsc.SCardConnect(nullptr, context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &card, &protocol) !=
      SCARD_S_SUCCESS)
    return false;
  // An ATR has at most 33 bytes; PC/SC uses 36 to keep the size a multiple of four.
  u8 atr[36] = {};
  PcscDword atrLength = sizeof atr;
  PcscDword state = 0;
  PcscDword nameLength = 0;
  bool ok = pcsc.SCardStatus(nullptr, card, nullptr, &nameLength, &state, &protocol, atr, &atrLength) ==
                SCARD_S_SUCCESS &&
            atrLength > 0 && atrLength <= sizeof atr;
  // Disconnecting before the result is examined covers both outcomes, and leaving the card alone
  // avoids a reset that would disturb other programs sharing it.
  pcsc.SCardDisconnect(nullptr, card, SCARD_LEAVE_CARD);
  if (!ok) return false;
  std::string cardName;
  char names[512] = {};
  // The answer is again a list of terminated names; the assignment to cardName stops at the first
  // terminator and so takes the first name. A failed call or an empty list leads to the registry
  // search.
  PcscDword namesLength = sizeof names;
  if (pcsc.SCardListCards(nullptr, context, atr, nullptr, 0, names, &namesLength) == SCARD_S_SUCCESS && names[0]) {
    cardName = names;
  } else if (!CalaisFindCardByAtrBytes(atr, static_cast<u32>(atrLength), &cardName)) {
    // pcsc-lite keeps no card database: the registry's is the system's.
    return false;
  }
  // The card name is the subkey, and the value read from it names the module; a card registered
  // without one is of no use here.
  const std::string module = RegistryText(kCardsKey + cardName, "80000001");
  if (module.empty()) return false;
  info->atr.assign(reinterpret_cast<const char*>(atr), atrLength);
  info->cardName = cardName;
  info->module = module;
  return true;
}

bool TpmFindReader(const char* label, TpmReaderInfo* info) {
  if (!label || !VscIsValidTokenLabel(label, true)) return false;
  CLoadPCSC& pcsc = LoadPcsc();
  PcscContext context = 0;
  if (pcsc.SCardEstablishContext(nullptr, SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
    return false;
  bool found = false;
  for (const std::string& reader : ListReaders(context)) {
    std::string device, name;
    // The comparison is exact, including case. A reader of the right name whose card cannot be
    // read does not end the search, since another one may carry the same name.
    if (!TpmReaderFriendlyName(context, reader.c_str(), &device, &name) || name != label) continue;
    TpmReaderInfo candidate;
    if (!TpmReadCard(context, reader.c_str(), &candidate)) continue;
    candidate.reader = reader;
    candidate.deviceId = device;
    *info = candidate;
    found = true;
    break;
  }
  // Both the break and a search without a hit arrive here, so the context is released once.
  pcsc.SCardReleaseContext(nullptr, context);
  return found;
}

char* TpmListReaderLabels(CConfig* config) {
  std::string list;
  // Wrapping both sides in semicolons compares whole labels: with "Card 12;B" in the list, ";Card
  // 1;" is not found in ";Card 12;B;" and "Card 1" is still added. Duplicates keep their first
  // position.
  auto add = [&list](const std::string& label) {
    const std::string wrapped = ";" + list + ";";
    if (wrapped.find(";" + label + ";") != std::string::npos) return;
    if (!list.empty()) list += ';';
    list += label;
  };
  bool fromPcsc = true;
  std::string allow, deny;
  if (config) {
    // Gaps in the numbering are allowed, as a missing number is skipped. Values shorter than two
    // characters are ignored.
    for (u32 n = 1; n <= 9; ++n) {
      const char* value = nullptr;
      if (config->GetNumberedValue("TokenTPM", n, &value) && value && std::strlen(value) >= 2) add(value);
    }
    fromPcsc = config->GetBoolDefault("TokenTPM", "LoadFromPCSC", true);
    if (char* text = config->GetStringDup("TokenTPM", "NameAllow", nullptr, false)) {
      allow = text;
      std::free(text);
    }
    if (char* text = config->GetStringDup("TokenTPM", "NameDeny", nullptr, false)) {
      deny = text;
      std::free(text);
    }
  }
  if (fromPcsc) {
    CLoadPCSC& pcsc = LoadPcsc();
    PcscContext context = 0;
    if (pcsc.SCardEstablishContext(nullptr, SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
      for (const std::string& reader : ListReaders(context)) {
        std::string name;
        if (!TpmReaderFriendlyName(context, reader.c_str(), nullptr, &name)) continue;
        // A reader has to pass both lists, so a name that is allowed and denied stays out.
        if (!IsNameInList(name.c_str(), allow.c_str(), true)) continue;
        if (!deny.empty() && IsNameInList(name.c_str(), deny.c_str(), false)) continue;
        add(name);
      }
      pcsc.SCardReleaseContext(nullptr, context);
    }
  }
  return list.empty() ? nullptr : strdup(list.c_str());
}
