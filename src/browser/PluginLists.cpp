// The plug-in object's lists and information properties: slots, tokens and
// keys by kind, languages, error texts and the texts that describe the
// machine and the active slot. A list is read from its source when index 0
// is asked and served from the cache by the following indexes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/Taskbar.h"
#include "agent/dialogs/DlgResources.h"
#include "browser/Plugin.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/HelperText.h"
#include "core/HelperTraceSwitch.h"
#include "core/Language.h"
#include "core/Memory.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Texts.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pkcs11/HelperPkcs11Variables.h"
#include "pkcs11/NameTables.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "pki/CertificateChain.h"
#include "system/DataStore.h"
#include "system/LoadNetwork.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsResource.h"
#include "system/OsWindow.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "tokens/VscAdmin.h"

namespace {

// PlgItemOfKinds tests for this value before it looks at an item's slot, so a list asked with it
// is served unfiltered.
constexpr u32 kAllKinds = 255;
constexpr u32 kCardKinds = 9;
// Shares no bit with kCardKinds: 9 is 1+8, 54 is 2+4+16+32.
constexpr u32 kSoftKinds = 54;
constexpr u32 kMaxKeyField = 64;
constexpr u32 kMaxGeneratorName = 63;
constexpr u32 kMaxKeysPerToken = 256;
constexpr u32 kStringSize = 2560;
constexpr u32 kMaxPathText = 260;
constexpr CK_ULONG kMaxObjects = 128;
// Upper bound of 1 MiB, which ListObjects applies to the label and to the value separately.
constexpr u32 kMaxObjectValue = 1u << 20;

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

// The prefix's length bounds the comparison, so what follows it is left to the caller:
// "Image:a.png" matches "Image:", and GetImage then gets the text from offset 6.
bool StartsNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(std::strlen(prefix))) == 0;
}

// Pads with zeros to eight digits, so 5 gives "0x00000005"; those ten characters and the
// terminator fit the buffer.
std::string Hex8(u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string UpperHex(const u8* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// False means the attribute could not be read as exactly one byte, and *flag is then untouched.
// Callers can so tell a missing flag from one that is off.
bool ReadFlag(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool* flag) {
  std::string value;
  if (!PlgReadAttribute(session, object, type, 1, &value) || value.size() != 1) return false;
  *flag = value[0] != 0;
  return true;
}

// Collects up to limit handles and ends the search before returning. PKCS #11 allows one active
// object search per session, so this is what lets ListKeys call CertificateUsage, which searches
// again, on the same session inside its loop.
std::vector<CK_OBJECT_HANDLE> FindTokenObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count,
                                          CK_ULONG limit) {
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  std::vector<CK_OBJECT_HANDLE> found(limit);
  CK_ULONG n = 0;
  // A search that did not start needs no C_FindObjectsFinal, hence the early return.
  if (p11.C_FindObjectsInit(session, search, count) != CKR_OK) return {};
  // A failed read counts as nothing found but still falls through to the final call; otherwise the
  // session would stay in its search.
  if (p11.C_FindObjects(session, found.data(), limit, &n) != CKR_OK) n = 0;
  p11.C_FindObjectsFinal(session);
  found.resize(n);
  return found;
}

// The first key-usage byte of the certificate on the token whose CKA_ID
// is the key's; 0 when there is none.
u8 CertificateUsage(CK_SESSION_HANDLE session, const std::string& id) {
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = 1;
  // The template points at locals and at the caller's id, so these must outlive the search. The
  // cast is needed because CK_ATTRIBUTE has no const value pointer; a search template is input.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_TOKEN, &onToken, sizeof onToken},
                           {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
  // Up to four certificates may share the id; the first whose value and usage can both be read
  // decides, and unreadable ones are passed over.
  for (CK_OBJECT_HANDLE object : FindTokenObjects(session, search, 3, 4)) {
    std::string der;
    u8 usage = 0;
    if (PlgReadAttribute(session, object, CKA_VALUE, 1u << 20, &der) &&
        CertificateGetKeyUsage(reinterpret_cast<const u8*>(der.data()), static_cast<u32>(der.size()), &usage))
      return usage;
  }
  return 0;
}

// Also the gate for pictures: a name that ends in none of these extensions is neither listed under
// "Image" nor served by GetImage.
constexpr struct {
  const char* extension;
  const char* type;
} kPictureTypes[] = {{".bmp", "image/bmp"}, {".gif", "image/gif"},     {".ico", "image/ico"},
                     {".jpg", "image/jpeg"}, {".png", "image/png"},    {".svg", "image/svg+xml"},
                     {".tif", "image/tiff"}};

bool EndsNoCase(const char* text, const char* suffix) {
  const size_t n = std::strlen(text), m = std::strlen(suffix);
  // The length test comes first because text + n - m would point before the text when the suffix
  // is longer.
  return n >= m && StrCompareNoCase(text + n - m, suffix) == 0;
}

// The MIME type of a picture's name; null for other names.
const char* PictureType(const char* name) {
  for (const auto& picture : kPictureTypes) {
    if (EndsNoCase(name, picture.extension)) return picture.type;
  }
  return nullptr;
}

// The bytes of a named entry of the configuration's data, else of the
// data store; false when neither holds it.
bool ReadNamedData(const char* name, std::string* bytes) {
  bool found = false;
  if (CConfig* config = GetConfig()) {
    const u8* data = nullptr;
    u32 length = 0;
    u32 cursor = 0;
    // A match without data does not end the walk, so a later entry of the same name, or the data
    // store, can still answer.
    while (const char* entry = config->EnumData(&data, &length, &cursor)) {
      if (StrCompareNoCase(entry, name) == 0 && data) {
        // Copied here because the entry is reached through the configuration, which is released
        // below.
        bytes->assign(reinterpret_cast<const char*>(data), length);
        found = true;
        break;
      }
    }
    ReleaseConfig(config);
  }
  if (found) return true;
  DataStoreEntry* entry = DataStoreGetFile(name);
  if (entry && entry->data) {
    bytes->assign(reinterpret_cast<const char*>(entry->data), entry->size);
    found = true;
  }
  DataStoreFree(entry);
  return found;
}

// Empty input gives null, so callers treat an empty entry like a missing one. The result is freed
// with std::free.
char* Base64Dup(const std::string& bytes) {
  return bytes.empty() ? nullptr : Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
}

}  // namespace

// Items are fields joined by semicolons, so one inside a value would shift the fields after it:
// "A;B" becomes "A,B". Null becomes the empty text.
std::string PlgReplaceSemicolons(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (c == ';') c = ',';
  }
  return out;
}

// The slot number must stay first, because PlgItemOfKinds parses it back out of the item. Without
// a token the label field stays empty but keeps its place, as in "3;Reader;;0x00000006".
std::string CPlugin::FormatSlot(const TokenListEntry& entry) {
  std::string item = std::to_string(entry.slotId) + ";" + entry.description + ";";
  if (entry.present) item += entry.label;
  return item + ";" + Hex8(entry.slotFlags);
}

std::string CPlugin::FormatToken(const TokenListEntry& entry) {
  // Fourteen fields, the sixth of them left empty after the model. The ATR comes last and is empty
  // when it cannot be had, so the positions of the others do not depend on it.
  std::string item = std::to_string(entry.slotId) + ";" + entry.label + ";" + entry.serialNumber + ";" +
                     entry.manufacturer + ";" + entry.model + ";;" + std::to_string(entry.minPinLength) + ";" +
                     std::to_string(entry.maxPinLength) + ";" +
                     std::to_string(HelperPkcs11GetPinState(entry.tokenFlags)) + ";" + std::to_string(entry.pinType) +
                     ";" + entry.pinPolicy + ";" + entry.description + ";" + Hex8(entry.tokenFlags) + ";";
  if (char* atr = HelperPkcs11GetAtrHex(entry.slotId)) {
    item += atr;
    std::free(atr);
  }
  return item;
}

std::string CPlugin::FormatComponent(const char* path) {
  std::string item = std::string(path) + ";";
  char* text = nullptr;
  if (OsGetVersionInfoString(path, "FileVersion", &text) && text) item += text;
  std::free(text);
  // Reset after each free, so that a query that fails without setting the pointer does not lead to
  // a second free of the old text.
  text = nullptr;
  if (OsGetVersionInfoString(path, "SpecialBuild", &text) && text) item += std::string(" (") + text + ")";
  std::free(text);
  text = nullptr;
  item += ";";
  if (OsGetVersionInfoString(path, "FileDescription", &text) && text) {
    const ProcessContext* context = ContextGet();
    const char* description = text;
    const size_t n = context ? std::strlen(context->productName) : 0;
    // The product name is dropped from the front when a space follows it: with product "Foo", "Foo
    // Viewer" becomes "Viewer", while "FooViewer" stays whole. An empty product name changes
    // nothing.
    if (n && std::strncmp(description, context->productName, n) == 0 && description[n] == ' ')
      description += n + 1;
    item += description;
  }
  std::free(text);
  return item;
}

// The program and library files of the installation whose names hold the
// file-name key.
void CPlugin::ListComponents(std::vector<std::string>* items) {
  char folder[kMaxPath] = "";
  if (!OsGetInstallDirectory(folder, sizeof folder) || !folder[0]) return;
  std::vector<std::string> paths;
  const std::string pattern = std::string("*") + ContextGetKey() + "*";
  OsEnumDirectory(folder, pattern.c_str(), &paths, nullptr, [](void* context, const char* path) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(path);
  });
  std::vector<char*> list;
  // The list holds pointers into the strings of paths, so paths must not grow or change from here
  // until the loop below is done.
  for (std::string& path : paths) list.push_back(path.data());
  // The null entry ends the loop below, which has no count.
  list.push_back(nullptr);
  HelperSortPaths(list.data(), false);
  for (char* const* path = list.data(); *path; ++path) {
    const char* name = HelperGetFileName(*path);
    // The last dot decides: where the library suffix is ".so", "libx.so" is taken and "libx.so.1"
    // is not. A name without a dot counts where the platform's program suffix is empty.
    const char* dot = std::strrchr(name, '.');
    // Programs have no suffix here, libraries the library one.
    if (dot ? StrCompareNoCase(dot, kOsLibrarySuffix) == 0 : *kOsProgramSuffix == '\0')
      items->push_back(FormatComponent(*path));
  }
}

// The label and value of every object that the data-object template finds
// on the active token.
void CPlugin::ListObjects(std::vector<std::string>* items) {
  CK_SESSION_HANDLE session = 0;
  std::vector<CK_OBJECT_HANDLE> found(kMaxObjects);
  // Goes in as the capacity of found and comes back as the number of handles, which bounds the
  // loop.
  CK_ULONG count = kMaxObjects;
  // On success the session is this method's to close, so the steps below skip single objects
  // instead of returning early.
  if (CPlgObject::FindObjects(&session, found.data(), &count) != 0) return;
  for (CK_ULONG i = 0; i < count; ++i) {
    std::string label, value;
    if (!PlgReadAttribute(session, found[i], CKA_LABEL, kMaxObjectValue, &label) ||
        !PlgReadAttribute(session, found[i], CKA_VALUE, kMaxObjectValue, &value))
      continue;
    // An empty value becomes an empty text, not null, so its object is still listed as "label;"
    // and is not mistaken for a failed encoding.
    char* base64 = value.empty() ? StrDuplicate("") : Base64Encode(value.data(), static_cast<u32>(value.size()));
    // Wiped after the encoding has read it and before the check for failure, so the raw value is
    // cleared on both paths.
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    if (!base64) continue;
    items->push_back(label + ";" + base64);
    // The length is taken from the text itself, so this has to come before the free.
    SecureWipe(base64, static_cast<u32>(std::strlen(base64)));
    std::free(base64);
  }
  WrapperPkcs11Get().C_CloseSession(session);
}

// Every key of one token as Key items.
void CPlugin::ListKeys(u32 slot, std::vector<std::string>* items) {
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  CK_SESSION_HANDLE session = 0;
  if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return;
  // Public key objects stand for the keys here: a private key without a public object on the token
  // gets no item.
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_BBOOL onToken = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
  for (CK_OBJECT_HANDLE object : FindTokenObjects(session, search, 2, kMaxKeysPerToken)) {
    std::string id, label, type;
    bool verify = false, wrap = false, encrypt = false, derive = false;
    // These attributes are all required, and a key that lacks one is left out. The size check on
    // the type also guards the memcpy below, which copies a full CK_KEY_TYPE.
    if (!PlgReadAttribute(session, object, CKA_ID, kMaxKeyField, &id) ||
        !PlgReadAttribute(session, object, CKA_LABEL, kMaxKeyField, &label) ||
        !PlgReadAttribute(session, object, CKA_KEY_TYPE, sizeof(CK_KEY_TYPE), &type) ||
        type.size() != sizeof(CK_KEY_TYPE) || !ReadFlag(session, object, CKA_VERIFY, &verify) ||
        !ReadFlag(session, object, CKA_WRAP, &wrap) || !ReadFlag(session, object, CKA_ENCRYPT, &encrypt) ||
        !ReadFlag(session, object, CKA_DERIVE, &derive))
      continue;
    CK_KEY_TYPE keyType = 0;
    std::memcpy(&keyType, type.data(), sizeof keyType);
    std::string generator;
    // The generator name is optional: when it cannot be read the key is still listed, with an
    // empty last field.
    if (!PlgReadAttribute(session, object, CKA_GENERATOR_NAME, 1024, &generator)) generator.clear();
    // Cuts at the first NUL or after 63 characters, whichever comes first; when there is no NUL,
    // find gives npos and the minimum picks 63.
    generator = generator.substr(0, std::min<size_t>(generator.find('\0'), kMaxGeneratorName));
    u32 bits = 0;
    std::string value;
    // RSA keys report their modulus length and EC keys the size looked up from the curve
    // parameters; other key types, and failed reads, stay at 0 bits.
    if (keyType == CKK_RSA && PlgReadAttribute(session, object, CKA_MODULUS_BITS, sizeof(CK_ULONG), &value) &&
        value.size() == sizeof(CK_ULONG)) {
      CK_ULONG modulusBits = 0;
      std::memcpy(&modulusBits, value.data(), sizeof modulusBits);
      bits = static_cast<u32>(modulusBits);
    } else if (keyType == CKK_EC && PlgReadAttribute(session, object, CKA_EC_PARAMS, 256, &value) &&
               !EccGetCurveBitsByOid(reinterpret_cast<const u8*>(value.data()), static_cast<u32>(value.size()),
                                     &bits)) {
      bits = 0;
    }
    // A certificate with the same id has precedence; the key's own flags are the fallback for a
    // usage of 0.
    u32 usage = CertificateUsage(session, id);
    // The values are the bits of the first X.509 key-usage byte. A key that can verify and nothing
    // else gets 0x40 (non-repudiation), written as 64; verify with encrypt gives 0x80 | 0x10 =
    // 0x90, written as 144.
    if (!usage) usage = verify && !wrap && !encrypt && !derive
                            ? 0x40
                            : (verify ? 0x80 : 0) | (wrap ? 0x20 : 0) | (encrypt ? 0x10 : 0) | (derive ? 0x08 : 0);
    const std::string slotText = std::to_string(slot);
    // The slot number fills the first two fields, where a certificate item has the main slot and
    // the slot. A 2048-bit RSA key in slot 3 reads like "3;3;0A1F;Label;rsa;128;2048;Generator".
    items->push_back(slotText + ";" + slotText + ";" + UpperHex(reinterpret_cast<const u8*>(id.data()), id.size()) +
                     ";" + PlgReplaceSemicolons(label.c_str()) + ";" +
                     (keyType == CKK_RSA ? "rsa" : keyType == CKK_EC ? "ecc" : "") + ";" + std::to_string(usage) +
                     ";" + std::to_string(bits) + ";" + PlgReplaceSemicolons(generator.c_str()));
  }
  p11.C_CloseSession(session);
}

// One Certificate item; the detailed form adds validity, usage, names and
// the login state between the names and the certificate.
std::string CPlugin::FormatCertificate(CertListEntry* entry, bool detailed) {
  CertificateRecord* record = entry->certificate;
  u8* der = nullptr;
  u32 length = 0;
  // An empty answer means no item: RebuildList leaves such entries out and CertificateInfo answers
  // null.
  if (!record || record->cert.GetData(&der, &length) != 0 || !der || !length) return {};
  u32 slot = entry->slotId;
  // A slot of 0 means not known. The detailed form looks it up from the certificate's bytes; the
  // short form writes 0 for both slot fields.
  if (!slot && detailed) slot = TokenListGetSlotOfCertificate(der, length);
  const bool compact = (SignerOptions() & kPlgOptionCompact) != 0;
  char friendly[512] = "", subject[1024] = "", issuer[1024] = "";
  CertificateGetFriendlyName(nullptr, record, friendly, sizeof friendly);
  // A negative result is a failure; clearing the buffer then keeps a partial name out of the item.
  if (record->cert.GetNameText(true, subject, sizeof subject, compact) < 0) subject[0] = '\0';
  if (record->cert.GetNameText(false, issuer, sizeof issuer, compact) < 0) issuer[0] = '\0';
  std::string item = std::to_string(slot ? GetMainSlotId(slot) : 0) + ";" + std::to_string(slot) + ";" +
                     UpperHex(record->identifier, record->identifierLength) + ";" + PlgReplaceSemicolons(friendly) +
                     ";" + PlgReplaceSemicolons(subject) + ";" + PlgReplaceSemicolons(issuer) + ";";
  if (detailed) {
    // The thumbprint buffer holds 40 hex digits and the terminator.
    char notBefore[64] = "", notAfter[64] = "", alternative[512] = "", thumbprint[41] = "", authority[256] = "";
    CertificateGetValidityText(record, notBefore, sizeof notBefore, notAfter, sizeof notAfter, false);
    CertificateGetAltName(record, alternative, sizeof alternative, false);
    CertificateGetThumbprintText(der, length, thumbprint, sizeof thumbprint);
    if (!record->cert.GetAuthorityKeyIdHex(authority, sizeof authority)) authority[0] = '\0';
    u32 usage = 0;
    if (record->cert.GetKeyUsageBits(&usage) != 0) usage = 0;
    // The expiry warning is of the token kind the certificate sits on.
    if (!record->tag) record->tag = slot;
    CConfig* config = GetConfig();
    u32 remaining = 0;
    // Without a warning the field is empty, which keeps it distinct from a warning with "0"
    // remaining.
    const std::string expires =
        CertificateCheckExpireWarning(config, record, &remaining) ? std::to_string(remaining) : std::string();
    char picture[260] = "";
    TokenListEntry token{};
    // Slot 0 is not looked up, so for a certificate without a slot the picture is chosen with a
    // null token.
    const bool known = slot && TokenListFind(slot, nullptr, &token);
    if (!DlgGetImageName(config, known ? &token : nullptr, entry, picture, sizeof picture)) picture[0] = '\0';
    if (config) ReleaseConfig(config);
    item += std::string(notBefore) + ";" + notAfter + ";" + (CertificateIsCa(record) ? "1" : "0") + ";" +
            PlgReplaceSemicolons(alternative) + ";" + thumbprint + ";" + authority + ";" +
            std::to_string(usage) + ";" + expires + ";" + (slot && TokenListIsLoggedIn(slot) ? "1" : "0") +
            ";" + PlgReplaceSemicolons(picture) + ";";
  }
  // The certificate is the last field, and a failed encoding drops the whole item instead of
  // giving one without it.
  char* base64 = Base64Encode(der, length);
  if (!base64) return {};
  item += base64;
  std::free(base64);
  return item;
}

// Refills one cached list from its source. The list is cleared first, so a source that fails
// leaves it empty, not stale. The argument indexes lists_ directly and must be below kListCount.
void CPlugin::RebuildList(u32 which) {
  std::vector<std::string>& items = lists_[which];
  items.clear();
  TokenListEntry* entries = nullptr;
  // Relies on the order of the list constants: the slot, token and key lists must not lie above
  // kListKeys, or they would get no token entries.
  const u32 count = which <= kListKeys ? GetTokenEntries(&entries) : 0;
  for (u32 i = 0; i < count; ++i) {
    const TokenListEntry& entry = entries[i];
    if (which == kListSlots) {
      items.push_back(FormatSlot(entry));
    } else if (which == kListTokens && entry.present) {
      items.push_back(FormatToken(entry));
    } else if (which == kListKeys && entry.present) {
      ListKeys(entry.slotId, &items);
    }
  }
  delete[] entries;
  if (which == kListCertificates || which == kListCertificatesEx) {
    const bool detailed = which == kListCertificatesEx;
    // The answer is dropped. The call stays ahead of the FormatCertificate calls, which ask the
    // same function slot by slot; CertificateInfo keeps this order too.
    if (detailed) TokenListIsLoggedIn(static_cast<u32>(-1));
    CertListEntry* all = GetCertificateList(true, false);
    for (CertListEntry* entry = all; entry; entry = entry->next) {
      std::string item = FormatCertificate(entry, detailed);
      // An empty text marks a certificate that could not be formatted.
      if (!item.empty()) items.push_back(std::move(item));
    }
    // The items are texts of their own by now, so the certificate list can go.
    CertListFree(all);
  }
  if (which == kListImages) {
    DataStoreEntry* store = DataStoreLoad();
    for (DataStoreEntry* entry = store; entry; entry = entry->next) {
      // Entries without a name or with a non-picture extension are left out; the same store also
      // serves web resources through ReadNamedData.
      const char* type = entry->name ? PictureType(entry->name) : nullptr;
      if (type) items.push_back(std::string(entry->name) + ";" + type + ";" + std::to_string(entry->size));
    }
    DataStoreFreeList(store);
  }
  if (which == kListProfileInit || which == kListProfileReset) {
    if (CConfig* config = GetConfig()) {
      const char* section =
          which == kListProfileInit ? "SmartCardProfile InitToken" : "SmartCardProfile ResetToken";
      u32 counter = 0;
      while (const char* value = config->GetNumbered(section, &counter)) items.emplace_back(value);
      ReleaseConfig(config);
    }
  }
  if (which == kListComponents) ListComponents(&items);
  if (which == kListObjects) ListObjects(&items);
  if (which == kListLanguages) {
    CLanguage& language = LanguageObject();
    language.EnsureLoaded();
    char code[32], name[256];
    // The index is advanced by the call itself. Items have the form "code,name", and EnumList
    // relies on that comma to cut out the code.
    for (u32 index = 0; language.EnumLanguages(code, sizeof code, name, sizeof name, &index);)
      items.push_back(std::string(code) + "," + name);
  }
}

// Finds the index-th item of the given kinds, with *skipped counting the unfit items passed so
// far. With kinds card, soft, soft, card, index 0 finds item 0; index 1 tries 1 and 2, finds 3 and
// stores 2; index 2 starts at 2+2=4, past the end, and gives null. Repeating the last index gives
// the same item, but otherwise the indexes must be asked upwards from 0.
const std::string* PlgItemOfKinds(const std::vector<std::string>& items, u32 index, u32 kinds, u32* skipped) {
  for (size_t at = static_cast<size_t>(index) + *skipped; at < items.size(); ++at) {
    // The conversion stops at the first semicolon, so it yields the slot number the item starts
    // with.
    const u32 slot = static_cast<u32>(std::strtoul(items[at].c_str(), nullptr, 10));
    if (kinds == kAllKinds || HelperPkcs11IsSlotOfKinds(slot, kinds)) {
      *skipped = static_cast<u32>(at - index);
      return &items[at];
    }
  }
  return nullptr;
}

char* CPlugin::EnumByKind(u32 which, u32 index, u32 kinds) {
  // List and skip count restart together, since a count from an older list would point at the
  // wrong items. "Token", "TokenCard" and "TokenSoft" share one list and one count, as the slot
  // names do, so finish one enumeration before starting another of the same group.
  if (index == 0) {
    RebuildList(which);
    skipped_[which] = 0;
  }
  const std::string* item = PlgItemOfKinds(lists_[which], index, kinds, &skipped_[which]);
  return item ? StrDuplicate(item->c_str()) : nullptr;
}

char* CPlugin::EnumList(const char* list, u32 index, bool* known) {
  *known = true;
  static constexpr struct {
    const char* name;
    u32 which;
    u32 kinds;
  } kKindLists[] = {{"Slot", kListSlots, kAllKinds},   {"SlotCard", kListSlots, kCardKinds},
                    {"SlotSoft", kListSlots, kSoftKinds}, {"Token", kListTokens, kAllKinds},
                    {"TokenCard", kListTokens, kCardKinds}, {"TokenSoft", kListTokens, kSoftKinds},
                    {"Key", kListKeys, kAllKinds}};
  for (const auto& entry : kKindLists) {
    if (Is(list, entry.name)) return EnumByKind(entry.which, index, entry.kinds);
  }
  // kListCount, one of no list, serves as the answer for an unmatched name.
  const u32 which = Is(list, "Language")            ? kListLanguages
                    : Is(list, "Certificate")       ? kListCertificates
                    : Is(list, "CertificateEx")     ? kListCertificatesEx
                    : Is(list, "Image")             ? kListImages
                    : Is(list, "ProfileInitToken")  ? kListProfileInit
                    : Is(list, "ProfileResetToken") ? kListProfileReset
                    : Is(list, "Component")         ? kListComponents
                    : Is(list, "Object")            ? kListObjects
                                                    : kListCount;
  if (which != kListCount) {
    if (index == 0) RebuildList(which);
    const std::vector<std::string>& items = lists_[which];
    // Null with *known left true marks the end of a known list; an unknown name gives null with
    // *known false.
    if (index >= items.size()) return nullptr;
    const std::string& item = items[index];
    // For languages the code alone is handed out: "de,Deutsch" gives "de". GetLanguageList is the
    // way to the names.
    return StrDuplicate(which == kListLanguages ? item.substr(0, item.find(',')).c_str() : item.c_str());
  }
  *known = false;
  return nullptr;
}

// ---- information properties ---------------------------------------------------

char* CPlugin::GetErrorText(const char* text) {
  while (*text == ' ') ++text;
  char* end = nullptr;
  // Base 0 takes the notation from the text: "0xA0" and "160" both name CKR_PIN_INCORRECT, and a
  // leading 0 means octal.
  const unsigned long code = std::strtoul(text, &end, 0);
  if (end == text) return nullptr;
  const char* name = Pkcs11ReturnCodeName(static_cast<u32>(code));
  // Answers solely for codes with a CKR_ name; anything else the name function may return is
  // refused.
  if (!name || std::strncmp(name, "CKR_", 4) != 0) return nullptr;
  std::string answer = std::string(name) + ";";
  // Success has no error text, so code 0 gives just "CKR_OK;".
  if (code != 0) {
    char translated[kStringSize] = "";
    LanguageObject().EnsureLoaded();
    LanguageObject().GetText(HelperPkcs11GetErrorTextId(static_cast<CK_RV>(code)), translated, sizeof translated);
    answer += translated;
  }
  return StrDuplicate(answer.c_str());
}

char* CPlugin::ExpandText(const char* text) {
  const size_t length = std::strlen(text);
  // The expansion works in place and needs room to grow: at least 16384 bytes, or twice the text
  // and one more, so 10000 characters get 20001. The zero fill also terminates the copied text.
  std::vector<char> work(std::max<size_t>(16384, 2 * length + 1), '\0');
  std::memcpy(work.data(), text, length);
  const u32 capacity = static_cast<u32>(work.size());
  // A selected certificate takes precedence over the active slot as the source of the variables;
  // with neither, the text is expanded without a token.
  if (Selected()) {
    ExpandVariablesForToken(work.data(), capacity, Selected());
  } else {
    TokenListEntry entry{};
    const bool found = activeSlot_ && TokenListFind(activeSlot_, nullptr, &entry);
    ExpandVariablesFor(work.data(), capacity, found ? &entry : nullptr, nullptr, nullptr);
  }
  return StrDuplicate(work.data());
}

// A picture as a data address: from a "file:///" path, or by a plain name
// from the configuration's data or the data store.
char* CPlugin::GetImage(const char* name) {
  // Checked before anything is read, so a name without a known picture extension never reaches the
  // file system or the data.
  const char* type = PictureType(name);
  if (!type) return nullptr;
  std::string bytes;
  if (StartsNoCase(name, "file:///")) {
    char path[kMaxPath] = "";
    const char* file = name + 7;
    // At most 259 characters pass, so text and terminator fit the 260 given to the expansion.
    if (std::strlen(file) >= kMaxPathText) return nullptr;
    std::memcpy(path, file, std::strlen(file) + 1);
    if (!HelperExpandPathEx(path, kMaxPathText, false)) return nullptr;
    u8* data = nullptr;
    const u32 n = HelperReadFile(&data, path);
    if (data) bytes.assign(reinterpret_cast<const char*>(data), n);
    std::free(data);
  } else if (!std::strchr(name, '/') && !std::strchr(name, '\\')) {
    // The result can be ignored: when nothing is found bytes stays empty, and Base64Dup turns that
    // into the null answer below. Plain names containing a slash or backslash take the same way
    // out.
    ReadNamedData(name, &bytes);
  }
  char* base64 = Base64Dup(bytes);
  if (!base64) return nullptr;
  const std::string answer = std::string("data:") + type + ";base64," + base64;
  std::free(base64);
  return StrDuplicate(answer.c_str());
}

char* CPlugin::GetLanguageList() {
  // Reads the languages afresh, which also replaces the cached list that EnumList serves. The
  // answer looks like "en,English;de,Deutsch;".
  RebuildList(kListLanguages);
  std::string answer;
  for (const std::string& item : lists_[kListLanguages]) answer += item + ";";
  return answer.empty() ? nullptr : StrDuplicate(answer.c_str());
}

char* CPlugin::ReadInfoProperty(const char* name, bool* known) {
  *known = true;
  // The prefix tests run before the exact names below, so a new property whose name starts with
  // "Error", "String" or "ExpandString" has to be tested ahead of them.
  if (StartsNoCase(name, "Error")) return GetErrorText(name + 5);
  if (Is(name, "LanguageList")) return GetLanguageList();
  if (StartsNoCase(name, "String") || StartsNoCase(name, "ExpandString")) {
    const bool expand = StartsNoCase(name, "ExpandString");
    // 12 and 6 are the prefix lengths. One space or colon may follow, so "String:120", "String
    // 120" and "String120" all ask for text 120.
    const char* number = name + (expand ? 12 : 6);
    if (*number == ' ' || *number == ':') ++number;
    char* end = nullptr;
    const unsigned long id = std::strtoul(number, &end, 10);
    if (end == number) return nullptr;
    char text[kStringSize] = "";
    LanguageObject().EnsureLoaded();
    LanguageObject().GetText(static_cast<u32>(id), text, sizeof text);
    return expand ? ExpandText(text) : StrDuplicate(text);
  }
  if (StartsNoCase(name, "ExpandText|")) return ExpandText(name + 11);
  if (StartsNoCase(name, "Image:")) return GetImage(name + 6);
  if (StartsNoCase(name, "Web:")) {
    const char* resource = name + 4;
    std::string bytes;
    // The extension is checked first, so other entries of the configuration or the data store are
    // not handed out this way.
    if (!(EndsNoCase(resource, ".html") || EndsNoCase(resource, ".js") || EndsNoCase(resource, ".css")) ||
        !ReadNamedData(resource, &bytes))
      return nullptr;
    // Plain Base64, without the "data:" prefix that GetImage adds.
    return Base64Dup(bytes);
  }
  if (Is(name, "ConfigFileLocal") || Is(name, "ConfigFileGlobal")) {
    char path[kMaxPath] = "";
    return OsGetConfigurationPath(Is(name, "ConfigFileLocal"), path, sizeof path, false) ? StrDuplicate(path)
                                                                                          : nullptr;
  }
  if (Is(name, "ResourceRoot")) {
    char root[kMaxPath] = "";
    return DlgGetResourceRoot(root, sizeof root, nullptr) ? StrDuplicate(root) : nullptr;
  }
  if (Is(name, "UserAgentId")) return ExpandVariablesDup(StrDuplicate("{user-agent-id}"));
  if (Is(name, "SupportInfo")) {
    std::string answer;
    CConfig* config = GetConfig();
    for (const char* key : {"ContactSupport", "ContactMail", "ContactPhone"}) {
      const char* value = nullptr;
      if (config && config->GetString("Install", key, &value, "") && value && *value) {
        char* encoded = UrlEncodeDup(value, static_cast<u32>(std::strlen(value)));
        if (encoded) answer += encoded;
        std::free(encoded);
      }
      // Written even when the contact is missing, so the trace state is always the fourth field:
      // with no contacts the answer is ";;;false".
      answer += ";";
    }
    if (config) ReleaseConfig(config);
    answer += IsTraceActiveAnywhere() ? "true" : "false";
    return StrDuplicate(answer.c_str());
  }
  if (Is(name, "AccessLevel")) {
    std::string level = PlgLevelName(GetAccessLevel(false));
    // Keeps the part before the first hyphen; without one, find gives npos and the whole name
    // stays.
    return StrDuplicate(level.substr(0, level.find('-')).c_str());
  }
  if (Is(name, "ProductInfo")) return HelperPkcs11BuildSystemInfo();
  if (Is(name, "MachineInfo")) {
    char* info = HelperGetSystemInfo();
    if (info) {
      // Cuts the text in place at the first bar, so the buffer from the helper is itself the
      // answer.
      if (char* bar = std::strchr(info, '|')) *bar = '\0';
    }
    return info;
  }
  if (Is(name, "TraceEnabled")) return StrDuplicate(IsTraceActiveAnywhere() ? "true" : "false");
  if (Is(name, "Refreshing")) return StrDuplicate(TaskbarIsInProgress() ? "true" : "false");
  // 0 tells that the process is not DPI-aware, in which case the scale is not asked.
  if (Is(name, "Scaling")) return StrDuplicate(std::to_string(OsIsManifestDpiAware() ? OsGetDpiScale() : 0).c_str());
  if (Is(name, "TokenTypeList")) return VscTokenKindList();
  if (Is(name, "HostAddress")) {
    const char* site = nullptr;
    char address[64] = "";
    if (!GetHostInfo(&site) || !site || !LoadNetwork().GetHostAddress(site, address, sizeof address)) return nullptr;
    return StrDuplicate(address);
  }
  if (Is(name, "CertificateInfo")) {
    if (!Selected()) return nullptr;
    TokenListIsLoggedIn(static_cast<u32>(-1));
    const std::string item = FormatCertificate(Selected(), true);
    return item.empty() ? nullptr : StrDuplicate(item.c_str());
  }
  if (Is(name, "SlotInfo") || Is(name, "TokenInfo")) {
    TokenListEntry entry{};
    if (!activeSlot_ || !TokenListFind(activeSlot_, nullptr, &entry)) return nullptr;
    // An empty slot still has a SlotInfo, but TokenInfo needs a token in it.
    if (Is(name, "TokenInfo") && !entry.present) return nullptr;
    return StrDuplicate((Is(name, "SlotInfo") ? FormatSlot(entry) : FormatToken(entry)).c_str());
  }
  *known = false;
  return nullptr;
}
