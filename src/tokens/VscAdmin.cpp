/*
 * Keeps soft tokens as named text values in the installation's storage, checks token labels, lists
 * the token kinds and moves token files of an older installation into the storage. VscValueName
 * maps a token name, or null for the session value, to its storage key, and reading, writing and
 * importing all go through it. Protected values carry a leading "**", which the write adds and the
 * read strips. The migration decodes each old file and feeds it as "name|blob" to the same import
 * that other callers use. Several names are derived by hashing properties of the installation and
 * the computer, so those inputs must stay stable.
 */
#include "tokens/VscAdmin.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/HelperProcess.h"
#include "core/Memory.h"
#include "core/StorageDb.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/OsEnvironment.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsTrust.h"
#include "system/Protect.h"
#include "tokens/SoftTokenBlob.h"

namespace {

constexpr u32 kMaxLabelLength = 32;
// Fourteen digits and the closing Z.
constexpr u32 kDateLength = 15;
// Several of these are separators elsewhere: ';' and ',' in the lists built here, '|' between name
// and blob in an import, and the quote around a name in a command text.
constexpr const char* kForbiddenLabelChars = "\"*,/:;<=>?\\|";
// Has the same value as CKR_HOST_MEMORY, so it can be returned as a CK_RV.
constexpr u32 kStorageOutOfMemory = 2;

// A full storage database is the token's memory running out: nothing was
// written, and the caller's change is refused as the object limit refuses
// one.
CK_RV StorageResult(u32 stored) {
  if (stored == 0) return CKR_OK;
  return stored == kStorageFull ? CKR_DEVICE_MEMORY : CKR_FUNCTION_FAILED;
}

// New copy of a std::string for a C caller; null when memory runs out.
char* NewText(const std::string& text) { return StrDuplicate(text.c_str()); }

// Copies what fits of the text, terminated.
void CopyCut(char* buffer, u32 size, const char* text) {
  // The size must be at least 1, because size - 1 would wrap for 0. With 8 bytes, "Internal Soft
  // Token" is cut to "Interna".
  size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
}

// YYYYMMDDhhmmssZ with the digit ranges a time stamp can have.
bool IsDateString(const char* text) {
  // Digits are compared place by place, not as numbers: month 13 passes, while month 20 fails
  // because its first digit exceeds 1. Years begin with 1 or 2.
  static const char kLow[] = "10000000000000";
  static const char kHigh[] = "29991939295959";
  if (std::strlen(text) != kDateLength || text[kDateLength - 1] != 'Z') return false;
  for (u32 i = 0; i + 1 < kDateLength; ++i) {
    if (text[i] < kLow[i] || text[i] > kHigh[i]) return false;
  }
  return true;
}

// The value points into the configuration and has to be copied before ReleaseConfig. Without a
// configured id "default" is used, so that the storage names keep their shape.
std::string ProductIdPart() {
  std::string id;
  CConfig* config = GetConfig();
  if (config) {
    const char* value = nullptr;
    if (config->GetString("Install", "ProductID", &value, nullptr) && value) id = value;
    ReleaseConfig(config);
  }
  return id.empty() ? "default" : id;
}

// The product id within the prefix keeps the tokens of different products apart, and VscListTokens
// selects by this same prefix. Changing its form would orphan the tokens already stored.
std::string SoftTokenPrefix() { return std::string(kStorageSoftTokenPrefix) + ProductIdPart() + "_"; }

// Builds the form VscParseTokenKinds takes apart. With both kinds enabled the list is "TPM,Trusted
// Platform Module;VSC,Internal Soft Token".
void AppendKind(std::string& list, const char* kind, const char* description) {
  if (!list.empty()) list += ';';
  list += kind;
  list += ',';
  list += description;
}

// The kinds this installation can create.
std::string TokenKinds() {
  std::string list;
  CConfig* config = GetConfig();
  if (ConfigIsComponentEnabled(config, kTokenKindTpm)) AppendKind(list, "TPM", "Trusted Platform Module");
  if (ConfigIsComponentEnabled(config, kTokenKindVsc)) AppendKind(list, "VSC", "Internal Soft Token");
  if (config) ReleaseConfig(config);
  return list;
}

bool ProtectLocalDefault() {
  bool protect = false;
  CConfig* config = GetConfig();
  if (config) {
    protect = config->GetBoolDefault("TokenVSC", "ProtectLocal", false);
    ReleaseConfig(config);
  }
  return protect;
}

}  // namespace

// Goes on after the first violation so that the trace names each broken rule; quiet suppresses the
// trace but not the checks. Length counts bytes, so 17 letters of two UTF-8 bytes each make 34 and
// are refused.
bool VscIsValidTokenLabel(const char* label, bool quiet) {
  if (!label || !*label) {
    if (!quiet) TraceMessage("VSC - Token label not specified");
    return false;
  }
  bool valid = true;
  // The label goes into the 32-byte label field of the token information.
  if (std::strlen(label) > kMaxLabelLength) {
    if (!quiet) TraceMessage("VSC - Maximum 32 characters for token label");
    valid = false;
  }
  // Looks at the text after the last dot: "Card.20240131235959Z" is refused, "Card.2024" is
  // accepted.
  const char* dot = std::strrchr(label, '.');
  if (dot && IsDateString(dot + 1)) {
    if (!quiet) TraceMessage("VSC - Date string '%s' not allowed in token label", dot);
    valid = false;
  }
  for (const char* p = label; *p; ++p) {
    if (std::strchr(kForbiddenLabelChars, *p)) {
      if (!quiet) TraceMessage("VSC - Character '%c' not allowed in token label", *p);
      valid = false;
    }
  }
  return valid;
}

// Null means either that no kind is enabled or that memory ran out. Exceptions stop here because
// the result goes to callers that expect a C string they can free.
char* VscTokenKindList() {
  try {
    std::string list = TokenKinds();
    return list.empty() ? nullptr : NewText(list);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool VscGetTokenKinds(char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  char* list = VscTokenKindList();
  const char* text = list ? list : "";
  u32 length = static_cast<u32>(std::strlen(text));
  // Strictly smaller, as the terminator needs a place too. A list that does not fit leaves the
  // buffer unwritten, and an installation without kinds yields an empty string and true.
  bool fits = length < size;
  if (fits) std::memcpy(buffer, text, length + 1);
  std::free(list);
  return fits;
}

// Asks for the list through the PKCS#11 helper instead of reading the configuration itself, then
// splits the local copy in place. Returns how many entries were filled, at most capacity; a failed
// query gives 0.
u32 VscParseTokenKinds(VscTokenKind* kinds, u32 capacity) {
  char text[256] = {};
  if (!kinds || capacity == 0 || HelperPkcs11GetVariable("soft-token-type", text, sizeof text) != CKR_OK) {
    return 0;
  }
  u32 count = 0;
  for (char* item = text; item && *item && count < capacity;) {
    // The item is cut at the semicolon first, so that the search for a comma cannot run into the
    // next item.
    char* next = std::strchr(item, ';');
    if (next) *next++ = 0;
    char* comma = std::strchr(item, ',');
    if (comma) *comma = 0;
    VscTokenKind& kind = kinds[count];
    CopyCut(kind.kind, sizeof kind.kind, item);
    CopyCut(kind.description, sizeof kind.description, comma ? comma + 1 : "");
    // An item without a kind name does not advance the count, so the next item overwrites its
    // slot.
    if (kind.kind[0]) ++count;
    item = next;
  }
  return count;
}

// A token name gives the soft-token prefix plus that name; null gives "session_", the product id
// and 16 derived characters. The session value therefore needs no label and differs between
// computers. The caller frees the result.
char* VscValueName(const char* tokenName) {
  try {
    if (tokenName) return NewText(SoftTokenPrefix() + tokenName);
    char* derived = VscDeriveName("Virtual", 16);
    if (!derived) return nullptr;
    std::string name = "session_" + ProductIdPart() + "_" + derived;
    std::free(derived);
    return NewText(name);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// CKR_OK with a null text means that nothing is stored, while an error means that a value exists
// but could not be had. Callers must keep the two apart before they write. The text belongs to the
// caller.
CK_RV VscReadStorageEx(const char* tokenName, char** text, bool* protectedOut) {
  if (!text) return CKR_ARGUMENTS_BAD;
  *text = nullptr;
  char* name = VscValueName(tokenName);
  if (!name) return CKR_HOST_MEMORY;
  char* stored = HelperCacheGet(name);
  CK_RV rv = CKR_OK;
  if (!stored) {
    // Present but not readable must not look like "nothing stored": the
    // caller would start an empty token and overwrite the stored one.
    if (StorageHasEntry(name)) rv = CKR_FUNCTION_FAILED;
  } else if (std::strlen(stored) > 2 && stored[0] == '*' && stored[1] == '*') {
    // The two mark characters are skipped, as they are not part of the protected text. Base64 has
    // no '*', so an unprotected Base64 blob cannot be taken for a marked one.
    char* plain = OsProtectComputerData(false, stored + 2);
    if (plain) {
      *text = plain;
      // The flag is set for protected values but not cleared for others, so the caller has to
      // start with false.
      if (protectedOut) *protectedOut = true;
    } else {
      TraceMessage("VSC - Failed to unprotect soft token '%s'", name);
      rv = CKR_FUNCTION_FAILED;
    }
    SecureWipe(stored, static_cast<u32>(std::strlen(stored)));
    std::free(stored);
  } else {
    *text = stored;
  }
  std::free(name);
  return rv;
}

// Drops the result code, so an unreadable value and an absent one both appear as null. Code that
// may write afterwards needs VscReadStorageEx.
char* VscReadStorage(const char* tokenName, bool* protectedOut) {
  char* text = nullptr;
  VscReadStorageEx(tokenName, &text, protectedOut);
  return text;
}

// Stores the text under the name VscReadStorageEx will look up, protected if asked for. A null
// text bypasses the protection and goes to the storage as null, which VscDeleteSessionValue relies
// on.
CK_RV VscWriteStorage(const char* tokenName, const char* blobText, bool* protect) {
  bool protecting = protect && *protect;
  // An external protector overrides the caller's choice, and the flag is written back so that the
  // caller knows how the value was stored.
  if (ProtectHasExternalProtector()) {
    protecting = true;
    if (protect) *protect = true;
  }
  char* name = VscValueName(tokenName);
  if (!name) return kStorageOutOfMemory;
  CK_RV rv = CKR_OK;
  if (!blobText || !protecting) {
    rv = StorageResult(HelperCacheSet(name, blobText));
  } else {
    char* protectedText = OsProtectComputerData(true, blobText);
    if (!protectedText) {
      rv = CKR_FUNCTION_FAILED;
    } else {
      u32 length = static_cast<u32>(std::strlen(protectedText));
      // Two bytes for the mark and one for the terminator: a protected text of 10 characters takes
      // 13 bytes.
      char* value = static_cast<char*>(std::malloc(length + 3));
      if (!value) {
        rv = kStorageOutOfMemory;
      } else {
        std::memcpy(value, "**", 2);
        std::memcpy(value + 2, protectedText, length + 1);
        rv = StorageResult(HelperCacheSet(name, value));
        std::free(value);
      }
      std::free(protectedText);
    }
  }
  std::free(name);
  return rv;
}

// The null name selects the session value and the null text stands for its removal. The flag has
// no effect on a null text.
CK_RV VscDeleteSessionValue() {
  bool protect = false;
  return VscWriteStorage(nullptr, nullptr, &protect);
}

// The catch is for building the prefix, which allocates; null then stands for a list that could
// not be made.
char* VscListTokens() {
  try {
    return StorageListEntries(SoftTokenPrefix().c_str(), true);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

i64 VscStorageChangeTime() { return StorageGetTime(); }

// Takes "name|blob" and splits at the first bar, which is unambiguous because a label may not
// contain one. Either part being empty is an argument error.
CK_RV VscImportSoftToken(const char* text) {
  const char* bar = text ? std::strchr(text, '|') : nullptr;
  if (!bar || bar == text || !bar[1]) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_FUNCTION_FAILED;
  try {
    std::string name(text, bar);
    if (!VscIsValidTokenLabel(name.c_str(), false)) return CKR_FUNCTION_FAILED;
    char* valueName = VscValueName(name.c_str());
    bool exists = valueName && StorageHasEntry(valueName);
    std::free(valueName);
    if (!valueName) return kStorageOutOfMemory;
    // An import does not replace a token: the stored one may hold keys that exist nowhere else.
    if (exists) {
      TraceMessage("VSC - Soft token '%s' already exist", name.c_str());
      return CKR_FUNCTION_FAILED;
    }
    // No caller states a wish here, so the configuration decides whether the new value is
    // protected.
    bool protect = ProtectLocalDefault();
    rv = VscWriteStorage(name.c_str(), bar + 1, &protect);
    TraceMessage("VSC - Soft token import '%s' %s", name.c_str(), rv == CKR_OK ? "OK" : "FAILED");
  } catch (const std::bad_alloc&) {
    rv = kStorageOutOfMemory;
  }
  return rv;
}

// ---- Names derived from this installation ----

namespace {

// Null and empty parts add nothing to the hash, so an unset product name is tolerated.
void HashText(Sha256State* state, const char* text) {
  if (text && *text) Sha256Update(state, text, static_cast<u32>(std::strlen(text)));
}

}  // namespace

// Gives the same name each time for the same text, installation and computer, without storing it.
// The order and content of the hashed parts are fixed by this: altering one, or renaming the
// computer, changes the session value's name and the derived password. A shorter result is the
// beginning of a longer one for the same text. Null for a null text or a length outside 8 to 256.
char* VscDeriveName(const char* text, u32 length) {
  if (!text || length < 8 || length > 256) return nullptr;
  Sha256State state;
  Sha256Init(&state);
  HashText(&state, text);
  const char* key = ContextGetKey();
  HashText(&state, key);
  HashText(&state, ContextText(&ProcessContext::shortProductName));
  HashText(&state, ContextText(&ProcessContext::productName));
  HashText(&state, ContextText(&ProcessContext::productId));
  std::string moduleName = std::string(key ? key : "") + kOsLibrarySuffix;
  HashText(&state, moduleName.c_str());
  char computer[256] = {};
  if (OsGetComputerName(computer, sizeof computer)) HashText(&state, computer);
  u8 digest[kSha256Length];
  Sha256Final(&state, digest);

  char* name = static_cast<char*>(std::malloc(length + 1));
  if (!name) return nullptr;
  u32 filled = 0;
  // Each round keeps about a quarter of its bytes; the bound only guards
  // against a digest chain that would never yield enough of them.
  for (u32 round = 0; filled < length && round < 100000; ++round) {
    // The digest is hashed again each round for fresh bytes, including the first. Of 256 byte
    // values 62 are letters or digits, so 32 bytes yield about 8 characters, and a name of 16
    // usually takes two or three rounds.
    Sha256Init(&state);
    Sha256Update(&state, digest, sizeof digest);
    Sha256Final(&state, digest);
    for (u32 i = 0; i < sizeof digest && filled < length; ++i) {
      u8 c = digest[i];
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        name[filled++] = static_cast<char>(c);
      }
    }
  }
  SecureWipe(digest, sizeof digest);
  SecureWipe(&state, sizeof state);
  // A partly filled name is given up instead of returned short, since callers count on the full
  // length.
  if (filled < length) {
    std::free(name);
    return nullptr;
  }
  name[length] = 0;
  return name;
}

char* VscHiddenName() { return VscDeriveName("hidden", 16); }

// The product name enters the hash twice, first as the text and again among the context values;
// both affect the result.
char* VscDerivedPassword() { return VscDeriveName(ContextText(&ProcessContext::productName), 32); }

// ---- Migration of the soft tokens of an older installation ----

namespace {

// The top bit of the file's first four bytes marks enciphered content and the other 31 bits give
// the plain length: 0x80000064 means enciphered, 100 bytes.
constexpr u32 kOldEncipheredBit = 0x80000000u;
constexpr u32 kOldPathLimit = 260;
// The fixed labels the key and IV of old token files are derived from.
constexpr const char* kOldFileKeyLabel = "vscOldTokenKey";
constexpr const char* kOldFileIvLabel = "vscOldTokenIv";

// Travels as the untyped context through the folder enumeration, so the count adds up over the
// folders of all users.
struct MoveRequest {
  std::string oldName;
  std::string key;
  u32 imported = 0;
};

// The token blob (Base64) of an old token file; empty when the file does
// not hold one.
std::string DecodeOldTokenFile(const u8* data, u32 size) {
  // Also ensures that size - 4 below cannot wrap.
  if (!data || size < 4) return {};
  u32 header = static_cast<u32>(data[0]) << 24 | static_cast<u32>(data[1]) << 16 |
               static_cast<u32>(data[2]) << 8 | data[3];
  u32 plainLength = header & ~kOldEncipheredBit;
  // A length beyond the bytes present marks a damaged or foreign file, and refusing it here keeps
  // the later encoding within the content.
  if (plainLength == 0 || plainLength > size - 4) return {};
  std::string content(reinterpret_cast<const char*>(data + 4), size - 4);
  if (header & kOldEncipheredBit) {
    // DES works on whole 8-byte blocks, so 107 bytes are cut to 104. The plain length has to lie
    // within the deciphered part, or its end would still be cipher text.
    u32 blocks = static_cast<u32>(content.size()) / 8 * 8;
    if (blocks < plainLength) return {};
    // 24 bytes are the three keys of triple DES, and 8 bytes are one block for the IV.
    u8 key[24], iv[8];
    const char* material = "vsc";
    DeriveKeyMaterial(reinterpret_cast<const u8*>(material), 3, kOldFileKeyLabel, nullptr, key, sizeof key);
    DeriveKeyMaterial(reinterpret_cast<const u8*>(material), 3, kOldFileIvLabel, nullptr, iv, sizeof iv);
    u32 rv = DesCrypt(reinterpret_cast<u8*>(content.data()), blocks, key, sizeof key, false, true, iv);
    SecureWipe(key, sizeof key);
    SecureWipe(iv, sizeof iv);
    if (rv != 0) return {};
  }
  // Anything but a soft-token blob (a wrong key gives noise) stays where it is.
  if (plainLength < kSoftBlobHeaderSize || static_cast<u8>(content[0]) != kSoftBlobMajorVersion) {
    SecureWipe(content.data(), static_cast<u32>(content.size()));
    return {};
  }
  // Encodes the plain length, not the whole content, which drops the padding: of 104 deciphered
  // bytes with a length of 100 the last four are left out.
  char* text = Base64Encode(content.data(), plainLength);
  SecureWipe(content.data(), static_cast<u32>(content.size()));
  std::string blob = text ? text : "";
  if (text) {
    SecureWipe(text, static_cast<u32>(std::strlen(text)));
    std::free(text);
  }
  return blob;
}

CK_RV ImportOldToken(const std::string& request) {
  // Through CryptoKi when it runs, so that its slot list learns of the token;
  // without it the storage is written here.
  if (HelperPkcs11IsWrapperInitialized()) return HelperPkcs11SetVariable("importtoken", request.c_str());
  return VscImportSoftToken(request.c_str());
}

// One old token file named by the configuration value; true when moved.
bool MoveOldToken(CConfig* config, u32 n, const std::string& tokensFolder, const std::string& fileName,
                  const std::string& key) {
  std::string path = tokensFolder + fileName;
  u8* data = nullptr;
  u32 size = HelperReadFile(&data, path.c_str());
  std::string blob = DecodeOldTokenFile(data, size);
  if (data) {
    SecureWipe(data, size);
    std::free(data);
  }
  if (blob.empty()) return false;
  // The token is named after its file without the last extension, so "card.a.vsc" becomes
  // "card.a". MoveFromFolder has made sure that there is a dot.
  std::string name = fileName.substr(0, fileName.rfind('.'));
  std::string request = name + "|" + blob;
  CK_RV rv = ImportOldToken(request);
  SecureWipe(request.data(), static_cast<u32>(request.size()));
  SecureWipe(blob.data(), static_cast<u32>(blob.size()));
  // After a failed import the file and its configuration entry stay as they were, so a later run
  // can try again.
  if (rv != CKR_OK) return false;
  TraceMessage("VSC - Imported old soft token '%s'", name.c_str());
  // The key in front marks the file as moved, and MoveFromFolder skips such names. With the key
  // "K1", "card.vsc" becomes "K1_card.vsc". The configuration is changed after the file has its
  // new name, so that it does not point to a file that is not there.
  std::string renamed = key + "_" + fileName;
  if (OsMoveFile(path.c_str(), (tokensFolder + renamed).c_str()) &&
      config->SetNumberedValue("SoftToken", n, renamed.c_str())) {
    TraceMessage("VSC - Renamed old soft token '%s'", renamed.c_str());
  }
  // Reports the import; a renaming that failed does not take it back.
  return true;
}

// The old configuration beside the product's per-user data folder.
void MoveFromFolder(void* context, const char* folder) {
  auto* request = static_cast<MoveRequest*>(context);
  std::string parent = folder ? folder : "";
  while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
  // Replaces the last folder by the old name: "/home/u/new/" with "vmq" leads to
  // "/home/u/vmq/vmq.cfg", and the token files are expected in "/home/u/vmq/tokens/". A folder
  // without a parent is skipped.
  size_t slash = parent.find_last_of("/\\");
  if (slash == std::string::npos) return;
  parent.resize(slash + 1);
  std::string oldFolder = parent + request->oldName + "/";
  std::string configPath = oldFolder + request->oldName + ".cfg";
  if (configPath.size() >= kOldPathLimit || !OsFileExists(configPath.c_str())) return;
  TraceMessage("VSC - Move soft tokens '%s'", configPath.c_str());
  CConfig* config = OpenConfigFile(configPath.c_str(), true, true, false);
  if (!config) return;
  std::string tokensFolder = oldFolder + "tokens/";
  std::string prefix = request->key + "_";
  // The numbering has to be without gaps, as the first missing or empty value ends the loop.
  // Entries that are skipped or fail do not end it.
  for (u32 n = 1;; ++n) {
    const char* value = nullptr;
    if (!config->GetNumberedValue("SoftToken", n, &value) || !value || !*value) break;
    // A copy, because MoveOldToken replaces this same numbered value while the name is still in
    // use.
    std::string fileName = value;
    if (fileName.find('.') == std::string::npos || fileName.rfind(prefix, 0) == 0) continue;
    if (fileName.find_first_of("/\\") != std::string::npos) continue;  // names only, never paths
    if (MoveOldToken(config, n, tokensFolder, fileName, request->key)) ++request->imported;
  }
  ReleaseConfig(config);
}

// Counts from 0 and cannot tell an empty field from a missing one: for "a;;c", index 1 and index 5
// both give an empty string, and index 2 gives "c".
std::string Field(const std::string& text, u32 index) {
  size_t start = 0;
  for (u32 i = 0; i < index; ++i) {
    start = text.find(';', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  size_t end = text.find(';', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// The text is "old name;key;folder", and each field may be left out. The result is true when at
// least one token was imported, so false also covers having nothing to move.
bool VscMoveSoftTokens(const char* text, bool allUsers) {
  try {
    std::string fields = text ? text : "";
    MoveRequest request;
    request.oldName = Field(fields, 0);
    if (request.oldName.empty()) request.oldName = "vmq";
    request.key = Field(fields, 1);
    if (request.key.empty()) request.key = ContextGetKey() ? ContextGetKey() : "";
    // With all users the folders come from the system and the third field is not looked at.
    if (allUsers) {
      OsEnumUserDataDirectories(&request, MoveFromFolder);
      return request.imported > 0;
    }
    char folder[kMaxPath] = {};
    std::string path = Field(fields, 2);
    if (!path.empty() && path.size() < sizeof folder) {
      // The path is copied into the larger buffer with its terminator because ExpandVariables
      // replaces the variables in place and may need more room.
      std::memcpy(folder, path.c_str(), path.size() + 1);
      if (!ExpandVariables(folder, sizeof folder)) return false;
    } else if (!OsGetUserDataDirectory(false, folder, sizeof folder, false)) {
      return false;
    }
    MoveFromFolder(&request, folder);
    return request.imported > 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
