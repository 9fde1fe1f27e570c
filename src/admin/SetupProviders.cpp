/*
 * Registers the library with the system and takes the registrations away again, one step for each
 * kind of provider. A step gathers its names and settings, gets the image path from SetupImagePath
 * and writes or deletes registry keys, or hands that work to another module or program. The
 * CryptoAPI and minidriver steps share one card writer, which splits a list of models and ATRs
 * into one key per card. Their removal keeps no record of what was written: it walks the registry
 * and compares provider names and image paths. The process's install directory must therefore be
 * the same at removal as it was at install.
 */
#include "admin/SetupProviders.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/SetupProgramFiles.h"
#include "browser/ActiveXSetup.h"
#include "browser/ComServer.h"
#include "cards/CardFactory.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/OsFolder.h"
#include "system/OsProcess.h"
#include "system/Registry.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspRegistration.h"
#include "winprov/ksp/KspSettings.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

constexpr u32 kPathMax = 260;
// The longest key name the registry takes.
constexpr u32 kCardNameMax = 255;
constexpr u32 kSetupWaitSeconds = 180;
constexpr char kCredentialProvidersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";
constexpr char kCredentialFiltersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\";

const char* Word(bool install) { return install ? "Install" : "Uninstall"; }

// Hands the result back unchanged, so that a step can end in its log line and its answer at once.
bool Logged(const char* what, bool install, bool ok) {
  TraceMessage("Setup - %s %s %s", Word(install), what, ok ? "OK" : "FAILED");
  return ok;
}

// Texts go in as REG_SZ as they stand: a name beginning "hex:" stays a name.
bool SetText(OsHandle root, const std::string& key, const char* name, const std::string& value) {
  // The size counts the terminating zero, so an empty text is stored as one byte.
  // CspUnregisterCards relies on this when it looks at the length of "80000001".
  return RegistrySetValue(root, key.c_str(), name, kWinRegSz, value.c_str(), static_cast<u32>(value.size() + 1)) ==
         0;
}

// A REG_SZ value, or false for a missing value, one of another type or one
// longer than the room.
bool GetText(OsHandle root, const std::string& key, const char* name, std::string* value) {
  u32 type = 0;
  char buffer[kPathMax * 2] = {};
  u32 length = sizeof buffer;
  OsHandle opened = nullptr;
  if (!RegistryOpenKey(root, key.c_str(), &opened)) return false;
  const i32 rv = LoadRegistry().RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<u8*>(buffer),
                                                 &length);
  RegistryCloseKey(opened);
  if (rv != 0 || type != kWinRegSz || length == 0 || length > sizeof buffer) return false;
  // A stored text may or may not carry its terminating zero. strnlen stops at the first zero or at
  // the stored length, so both forms give the same string and compare equal to a freshly built
  // path.
  value->assign(buffer, strnlen(buffer, length));
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The KSP name for the card keys of a provider other than the base one.
std::string KspNameForCards(const char* provider) {
  // Cards of the base provider get no name from here, because CalaisRegisterCard writes the fixed
  // Microsoft name for them. An empty result means that no key storage provider is written into
  // the card key.
  if (StrCompareNoCase(provider, kBaseSmartCardProvider) == 0) return std::string();
  const KspSettings* settings = KspLoadSettings(true);
  if (!settings || !(settings->flags & kKspRegisterCardCsp)) return std::string();
  char16_t* wide = KspGetProviderName();
  const std::string name = wide ? PlatformToUtf8(wide) : std::string();
  std::free(wide);
  return name;
}

// The lowest-numbered "atr,model" entry of [ATR]: one more card whose model
// ends in " / dynamic ". No entry, or none with a comma, is success.
bool CalaisRegisterConfiguredCard(const char* provider, const char* image, const char* prefix, const char* kspName) {
  CConfig* config = GetConfig();
  if (!config) return true;
  bool ok = true;
  // Gaps in the numbering are skipped, but the first entry found ends the search, with or without
  // a comma. Here the ATR stands before the comma, the reverse of the "model,atr" list. Entry 7
  // with model "X" gives a key name ending in "X / dynamic 7", since the entry's number serves as
  // the card index.
  for (u32 n = 1; n <= 100; ++n) {
    const char* value = nullptr;
    if (!config->GetNumberedValue("ATR", n, &value) || !value) continue;
    const char* comma = std::strchr(value, ',');
    if (comma) {
      const std::string atr(value, comma);
      const std::string model = std::string(comma + 1) + " / dynamic";
      ok = CalaisRegisterCard(provider, image, prefix, model.c_str(), n, atr.c_str(), kspName);
    }
    break;
  }
  ReleaseConfig(config);
  return ok;
}

bool CspRegisterProvider(const char* provider, u32 type, const std::string& image) {
  // Clearing first also removes a provider key of another name that points at the same image, so a
  // renamed provider does not leave its former entry behind.
  CspUnregisterProvider(provider, image.c_str());
  const std::string key = std::string(kProvidersKey) + "\\" + provider;
  // A key without an image path would name a provider that cannot be loaded, so it is deleted
  // again when the path cannot be written.
  if (key.size() >= kPathMax || !SetText(kWinHkeyLocalMachine, key, "Image Path", image)) {
    RegistryDeleteKey(kWinHkeyLocalMachine, key.c_str());
    return false;
  }
  RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "SigInFile", 0);
  RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "Type", type);
  return true;
}

// Deletes the subkeys of the key that the test names, restarting the walk
// after each delete (the indices move).
template <typename Test>
bool DeleteMatchingSubkeys(const char* parent, Test test) {
  OsHandle key = nullptr;
  if (!RegistryOpenKey(kWinHkeyLocalMachine, parent, &key)) return false;
  char name[kPathMax] = {};
  for (u32 index = 0; RegistryEnumKey(key, name, sizeof name, &index);) {
    const std::string path = std::string(parent) + "\\" + name;
    // The index goes back to 0 only after a delete that worked. A key that cannot be deleted is
    // passed over, as restarting on it would find it again without end.
    if (test(std::string(name), path) && RegistryDeleteKey(kWinHkeyLocalMachine, path.c_str()) == 0) index = 0;
  }
  RegistryCloseKey(key);
  return true;
}

// The cards go first: CspUnregisterCards may have to look up the image path in a card's provider
// key, and that key is gone once CspUnregisterProvider has run.
bool Uninstall(const char* provider, const std::string& image) {
  const bool cards = CspUnregisterCards(provider, image.c_str());
  return cards && CspUnregisterProvider(provider, image.c_str());
}

}  // namespace

// Both buffers need room for kSetupAtrMax bytes. A set mask bit means that the bit of the card's
// ATR must match. "3BX5A" gives three bytes: 3B with mask FF, 05 with mask 0F, and A0 with mask FF
// for the single last character.
u32 SetupParseAtr(const char* text, u8* atr, u8* mask) {
  u32 count = 0;
  if (!text) return 0;
  for (const char* at = text; *at && count < kSetupAtrMax; ++count) {
    u8 value = 0;
    u8 bits = 0xFF;
    const int high = HexDigit(*at++);
    if (high >= 0) {
      value = static_cast<u8>(high << 4);
    } else {
      // The high nibble may be anything, so only the low mask bits stay set.
      bits = 0x0F;
    }
    // The end of the text is not stepped over, or the loop would read past the terminating zero.
    const char low = *at;
    if (low) ++at;
    if (low == 0 || low == ':' || low == ';') {
      // The low nibble stays 0 and its mask bits set.
    } else if (HexDigit(low) >= 0) {
      value = static_cast<u8>(value | HexDigit(low));
    } else {
      bits &= 0xF0;
    }
    atr[count] = value;
    mask[count] = bits;
  }
  return count;
}

// The removals compare this text exactly with what the install wrote, so any change in how it is
// put together makes existing registrations unrecognisable. It follows the process's install
// directory, which the full install and removal set before they call the steps here.
std::string SetupImagePath() {
  ProcessContext* ctx = ContextGet();
  char folder[kPathMax * 4] = {};
  if (!ctx || !ctx->libraryFileName[0] || !OsGetInstallDirectory(folder, sizeof folder) || !folder[0])
    return std::string();
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += ctx->libraryFileName;
  return path.size() < kPathMax ? path : std::string();
}

bool CalaisRegisterCard(const char* provider, const char* image, const char* prefix, const char* model, u32 index,
                        const char* atrText, const char* kspName) {
  u8 atr[kSetupAtrMax] = {};
  u8 mask[kSetupAtrMax] = {};
  const u32 length = SetupParseAtr(atrText, atr, mask);
  // Everything is checked before the first write, so a refused card leaves the registry untouched.
  if (length < 4 || !provider || !prefix || !model) return false;
  // The index is kept to two digits at most: 7 gives " 7", and 100 gives " 0".
  const std::string suffix = " " + std::to_string(index % 100);
  std::string name = std::string(prefix) + " ";
  // The model is cut so that the whole name stays within its limit.
  const size_t room = kCardNameMax > name.size() + suffix.size() ? kCardNameMax - name.size() - suffix.size() : 0;
  // Only the model is shortened, never the index, because the index is what keeps cards of the
  // same model apart. With the prefix "ID" and index 12, 3 characters go to the prefix and its
  // space and 3 to the suffix, which leaves 249 for the model.
  name += std::string(model).substr(0, room) + suffix;
  if (name.size() > kCardNameMax) return false;
  const std::string key = std::string(kSmartCardsKey) + "\\" + name;
  if (!SetText(kWinHkeyLocalMachine, key, "Crypto Provider", provider)) return false;
  bool ok = RegistrySetBinary(kWinHkeyLocalMachine, key.c_str(), "ATR", atr, length) == 0 &&
            RegistrySetBinary(kWinHkeyLocalMachine, key.c_str(), "ATRMask", mask, length) == 0;
  // For the base provider the library is loaded as a minidriver, and "80000001" names its image.
  // That value is also how the removals tell a minidriver's card from a card of the CryptoAPI
  // provider.
  if (ok && StrCompareNoCase(provider, kBaseSmartCardProvider) == 0) {
    ok = SetText(kWinHkeyLocalMachine, key, "80000001", image ? image : "") &&
         SetText(kWinHkeyLocalMachine, key, "Smart Card Key Storage Provider",
                 "Microsoft Smart Card Key Storage Provider");
  } else if (ok && kspName && kspName[0]) {
    ok = SetText(kWinHkeyLocalMachine, key, "Smart Card Key Storage Provider", kspName);
  }
  // No half-written card stays behind.
  if (!ok) RegistryDeleteKey(kWinHkeyLocalMachine, key.c_str());
  return ok;
}

bool CalaisRegisterCards(const char* provider, const char* image, const char* prefix, const char* list,
                         const char* kspName) {
  std::string previous;
  u32 index = 0;
  bool first = true;
  // Empty entries and entries without a comma are skipped without an error, so a trailing ';' does
  // no harm. A null list writes no cards from here, but the configured card is still tried.
  for (const char* at = list ? list : ""; *at;) {
    const char* end = std::strchr(at, ';');
    const std::string entry = end ? std::string(at, end) : std::string(at);
    at = end ? end + 1 : at + entry.size();
    const size_t comma = entry.find(',');
    if (entry.empty() || comma == std::string::npos) continue;
    const std::string model = entry.substr(0, comma);
    // Only neighbouring entries are compared. The list "A,..;A,..;B,.." gives the indices 0, 1 and
    // 0. Entries of one model must stand together, since a model that comes back later starts at 0
    // again and writes over its first key.
    index = !first && model == previous ? index + 1 : 0;
    first = false;
    previous = model;
    if (!CalaisRegisterCard(provider, image, prefix, model.c_str(), index, entry.c_str() + comma + 1, kspName))
      return false;
  }
  return CalaisRegisterConfiguredCard(provider, image, prefix, kspName);
}

bool CspUnregisterCards(const char* provider, const char* image) {
  return DeleteMatchingSubkeys(kSmartCardsKey, [&](const std::string&, const std::string& path) {
    std::string cardProvider;
    if (!GetText(kWinHkeyLocalMachine, path, "Crypto Provider", &cardProvider)) return false;
    // Cards of a minidriver stay: they are that step's.
    u8 probe[2] = {};
    // The room of two bytes is enough to tell an empty text from a filled one. An empty text is
    // one byte long, a longer one answers 234 (more data), and either a length above 1 or that
    // answer marks a minidriver's card.
    u32 length = sizeof probe;
    const i32 rv = RegistryReadBinary(kWinHkeyLocalMachine, path.c_str(), "80000001", probe, &length);
    if ((rv == 0 && length > 1) || rv == 234) return false;
    if (StrCompareNoCase(cardProvider.c_str(), provider) == 0) return true;
    // A card whose provider has another name is still ours when that provider's key points at our
    // image. This catches cards registered under a different provider name.
    std::string providerImage;
    return GetText(kWinHkeyLocalMachine, std::string(kProvidersKey) + "\\" + cardProvider, "Image Path",
                   &providerImage) &&
           image && providerImage == image;
  });
}

bool CspUnregisterProvider(const char* provider, const char* image) {
  // A key without a readable image path is left alone, even when its name is ours.
  return DeleteMatchingSubkeys(kProvidersKey, [&](const std::string& name, const std::string& path) {
    std::string providerImage;
    if (!GetText(kWinHkeyLocalMachine, path, "Image Path", &providerImage)) return false;
    return (image && providerImage == image) || StrCompareNoCase(name.c_str(), provider) == 0;
  });
}

bool MinidriverUnregisterCards(const char* image) {
  // The image path alone decides here. The provider name would not do, as the base provider is
  // shared by the cards of other minidrivers.
  return DeleteMatchingSubkeys(kSmartCardsKey, [&](const std::string&, const std::string& path) {
    std::string cardImage;
    return GetText(kWinHkeyLocalMachine, path, "80000001", &cardImage) && image && cardImage == image;
  });
}

// Needs a provider name and an image path for the removal as well. When either is missing, nothing
// in the registry is touched and the step is logged as failed.
bool SetupCsp(bool install, CConfig* config) {
  char provider[kPathMax] = {};
  u32 type = 1;
  const std::string image = SetupImagePath();
  bool ok = config && CspGetProviderName(provider, sizeof provider, &type) && provider[0] && !image.empty();
  if (ok && install) {
    ok = CspRegisterProvider(provider, type, image);
    const char* prefix = nullptr;
    // Without a prefix no card keys are written, and the step still succeeds with the provider
    // alone.
    if (ok && config->GetString("CSP", "RegisterCardPrefix", &prefix, nullptr) && prefix && prefix[0]) {
      char* list = GetSupportedAtrList();
      const std::string ksp = KspNameForCards(provider);
      ok = CalaisRegisterCards(provider, image.c_str(), prefix, list, ksp.c_str());
      // The list belongs to the caller and is freed whether or not the cards could be written.
      std::free(list);
    }
  } else if (ok) {
    ok = Uninstall(provider, image);
  }
  return Logged("CSP", install, ok);
}

bool SetupKsp(bool install, CConfig* config) { return Logged("KSP", install, KspRegister(install, config)); }

// The settings are needed only for the install. The removal finds its cards by image path and so
// works even when the configured provider name or prefix has changed.
bool SetupMinidriver(bool install) {
  const std::string image = SetupImagePath();
  bool ok = !image.empty();
  if (ok && install) {
    const MiniDriverSettings* settings = MiniDriverGetSettings();
    ok = settings && settings->providerName && settings->providerName[0] && settings->registerCardPrefix &&
         settings->registerCardPrefix[0];
    if (ok) {
      char* list = GetSupportedAtrList();
      const std::string ksp = KspNameForCards(settings->providerName);
      ok = CalaisRegisterCards(settings->providerName, image.c_str(), settings->registerCardPrefix, list,
                               ksp.c_str());
      std::free(list);
    }
  } else if (ok) {
    ok = MinidriverUnregisterCards(image.c_str());
  }
  return Logged("minidriver", install, ok);
}

bool SetupCredentialProvider(bool install) {
  ProcessContext* ctx = ContextGet();
  const std::string image = SetupImagePath();
  char clsid[40] = {};
  // A GUID in braces takes 38 characters and the terminating zero, which fits the 40 bytes.
  bool ok = ctx && !image.empty() && GetGuidText(kClsidCredentialProvider, clsid, sizeof clsid);
  if (ok) {
    const std::string product = ctx->productName[0] ? ctx->productName : "Vemox";
    const std::string providerKey = kCredentialProvidersKey + std::string(clsid);
    const std::string classKey = "CLSID\\" + std::string(clsid);
    const std::string serverKey = classKey + "\\InprocServer32";
    const std::string filterKey = kCredentialFiltersKey + std::string(clsid);
    if (install) {
      ok = SetText(kWinHkeyLocalMachine, providerKey, "", product + " Credential Provider") &&
           SetText(kWinHkeyClassesRoot, classKey, "", product + " Credential Provider") &&
           SetText(kWinHkeyClassesRoot, serverKey, "", image) &&
           SetText(kWinHkeyClassesRoot, serverKey, "ThreadingModel", "Apartment") &&
           SetText(kWinHkeyLocalMachine, filterKey, "", product + " Credential Provider Filter");
    }
    // A registration half made would point LogonUI at nothing whole.
    if (!install || !ok) {
      // The results of these deletes are not counted, so removing a registration that is not there
      // still answers OK. Deleting the class key is meant to cover the server key below it too.
      RegistryDeleteKey(kWinHkeyLocalMachine, providerKey.c_str());
      RegistryDeleteKey(kWinHkeyClassesRoot, classKey.c_str());
      RegistryDeleteKey(kWinHkeyLocalMachine, filterKey.c_str());
    }
  }
  return Logged("CP", install, ok);
}

// The folder is only tested for null; the host program is looked for in the process's install
// directory. That directory must be set and the program copied before an install, and the program
// must still exist at removal.
bool SetupActiveX(bool install, CConfig* config, const char* folder) {
  ProcessContext* ctx = ContextGet();
  bool ok = false;
  if (!folder) {
    // These calls answer an HRESULT, in which negative values are failures and every other value
    // is a success.
    ok = (install ? RegisterActiveX(config) : UnregisterActiveX()) >= 0;
  } else if (ctx && ctx->hostProgramName[0]) {
    char directory[kPathMax * 4] = {};
    if (OsGetInstallDirectory(directory, sizeof directory) && directory[0]) {
      std::string program = directory;
      if (program.back() != '/') program += '/';
      program += ctx->hostProgramName;
      // Starting with the still-active code means that only a program that really reported 0
      // counts as a success.
      u32 exitCode = kOsStillActive;
      ok = OsCreateProcessEx(program.c_str(), install ? "-setup activex -install" : "-setup activex -uninstall",
                             kSetupWaitSeconds, false, false, false, nullptr, &exitCode) &&
           exitCode == 0;
    }
  }
  return Logged("plugin ActiveX", install, ok);
}

bool SetupCom(bool install) { return (install ? DllRegisterServer() : DllUnregisterServer()) >= 0; }

namespace {

// A single step with the shared configuration; false when none opens.
bool WithSharedConfig(bool (*step)(bool, CConfig*), bool install) {
  CConfig* config = GetConfig();
  if (!config) return false;
  const bool ok = step(install, config);
  ReleaseConfig(config);
  return ok;
}

}  // namespace

bool SetupCspCommand(bool install) { return WithSharedConfig(SetupCsp, install); }

bool SetupKspCommand(bool install) { return WithSharedConfig(SetupKsp, install); }

bool SetupActiveXCommand(bool install) {
  CConfig* config = SetupOpenStaticConfig();
  // The null folder makes the registration happen in this process. With a folder the step would
  // start the host program again instead of doing the work itself.
  const bool ok = SetupActiveX(install, config, nullptr);
  if (config) ReleaseConfig(config);
  return ok;
}
