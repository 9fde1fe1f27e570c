/*
 * Serves two groups of calls: the registration of key storage providers, kept in the machine part
 * of the registry, and a router that passes key operations on to the registered provider's own
 * image. Opening a provider reads its registration, loads the image, takes its function table and
 * hands out a router handle. Later calls look that handle up, swap it for the provider's native
 * handle and call through the table. Handles, loaded images and provider buffers sit in one shared
 * state under one lock. The own provider has no table and holds no keys, so operations on it end
 * in fixed answers.
 */
#include "platform/Cng.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"

namespace {

using Handle = uintptr_t;
using Status = i32;

constexpr u32 kNteNoMemory = 0x8009000E;
constexpr u32 kNteBadKeyset = 0x80090016;
constexpr u32 kNteInvalidHandle = 0x80090026;
constexpr u32 kNteInvalidParameter = 0x80090027;
constexpr u32 kNteNotSupported = 0x80090029;
constexpr u32 kNteNoMoreItems = 0x8009002A;
constexpr u32 kNteProviderDllFail = 0x8009001D;
constexpr u32 kNteProvDllNotFound = 0x8009001E;
constexpr char kProvidersKey[] = "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\";
// Exclusive limit in UTF-16 units: a provider name or image path may have up to 259.
constexpr u32 kMaxName = 260;
// Inclusive limit in bytes for one registry value; ReadValue refuses a longer one before it
// allocates anything.
constexpr u32 kMaxList = 0x10000;

// The codes have their top bit set, so as a signed Status they are negative: 0x80090016 does not
// fit a positive i32. Callers that test for 0 or for a negative value both see a failure.
Status Nte(u32 code) { return static_cast<Status>(code); }

// The status functions below run their body in here because they are called through plain function
// addresses, where a C++ exception must not pass. Whatever is thrown, in practice a failed
// allocation of a string, vector or map node, becomes the no-memory code.
template <typename F>
Status Guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return Nte(kNteNoMemory);
  }
}

// Compared case-blind. Opening one of these names gives the own provider before the registry is
// read, so a registration under the same name has no effect on NCryptOpenStorageProvider.
const char* const kOwnNames[] = {
    "Microsoft Software Key Storage Provider",
    "Microsoft Smart Card Key Storage Provider",
    "Microsoft Platform Crypto Provider",
    "Microsoft Passport Key Storage Provider",
};

// ---- registrations -------------------------------------------------------------

std::u16string ProviderPath(const std::u16string& name) { return PlatformToUtf16(kProvidersKey) + name; }

// The name becomes one component of a registry path, so a backslash is refused: "a\b" would
// address a key below another provider's key. Null, empty and names of 260 or more units are
// refused too.
bool ValidName(const char16_t* name) {
  if (!name || !name[0]) return false;
  const std::u16string text = name;
  return text.size() < kMaxName && text.find(u'\\') == std::u16string::npos;
}

// Builds a REG_MULTI_SZ value: each text with its terminator, then one more terminator for the
// list. "ab" and "c" give a b 0 c 0 0, which is 6 units or 12 bytes; a count of 0 gives the single
// closing unit, 2 bytes.
std::vector<u8> MultiText(const char16_t* const* texts, u32 count) {
  std::u16string all;
  for (u32 i = 0; i < count; ++i) {
    if (texts[i]) all += texts[i];
    all.push_back(u'\0');
  }
  all.push_back(u'\0');
  std::vector<u8> bytes(all.size() * 2);
  std::memcpy(bytes.data(), all.data(), bytes.size());
  return bytes;
}

// The reverse of MultiText. An odd last byte is dropped by the division.
std::vector<std::u16string> SplitMulti(const std::vector<u8>& bytes) {
  std::vector<std::u16string> texts;
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(u'\0', at);
    // An empty text (end equals at) is the list's closing terminator. A tail without a terminator
    // is not taken over, so damaged data yields only its complete texts.
    if (end == at || end == std::u16string::npos) break;
    texts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return texts;
}

// Reads a value in two calls, first for its length and then for its bytes. False means missing,
// too long or unreadable. The type is handed back unchecked, so callers compare it before they use
// the data.
bool ReadValue(OsHandle key, const char16_t* name, u32* type, std::vector<u8>* data) {
  u32 length = 0;
  if (PlatformRegQueryValueExW(key, name, nullptr, type, nullptr, &length) != 0 || length > kMaxList) return false;
  // The two spare bytes keep the buffer non-empty even for a value of length 0; the resize below
  // cuts the result to the length that was read.
  data->assign(length + 2, 0);
  if (PlatformRegQueryValueExW(key, name, nullptr, type, data->data(), &length) != 0) return false;
  data->resize(length);
  return true;
}

// Eight upper-case hex digits with leading zeros, so 0x10001 becomes "00010001". ReadRegistration
// accepts just this form as an interface value, so the two must change together.
std::u16string InterfaceName(u32 interfaceId) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", interfaceId);
  return PlatformToUtf16(text);
}

// One registered image and its interfaces.
struct Registration {
  std::vector<std::u16string> aliases;
  // Text up to the first terminator; non-empty and below kMaxName units when ReadRegistration
  // succeeds.
  std::u16string image;
  struct Interface {
    u32 id;
    u32 flags;
    std::vector<std::u16string> functions;
  };
  std::vector<Interface> interfaces;
};

// Collects a registration from the provider's key (value "Aliases") and its subkey "UM" (value
// "Image", plus one list value and one "Flags" value per interface). Without "UM" or a usable
// image the provider counts as not registered. Aliases, function lists and flags are optional and
// stay empty or 0 when missing or of another type.
bool ReadRegistration(const std::u16string& name, Registration* out) {
  OsHandle key = nullptr;
  if (PlatformRegOpenKeyExW(kWinHkeyLocalMachine, ProviderPath(name).c_str(), 0, kWinKeyRead, &key) != 0)
    return false;
  u32 type = 0;
  std::vector<u8> data;
  if (ReadValue(key, u"Aliases", &type, &data) && type == kWinRegMultiSz) out->aliases = SplitMulti(data);
  OsHandle um = nullptr;
  const bool hasUm = PlatformRegOpenKeyExW(key, u"UM", 0, kWinKeyRead, &um) == 0;
  PlatformRegCloseKey(key);
  if (!hasUm) return false;
  bool ok = ReadValue(um, u"Image", &type, &data) && (type == kWinRegSz || type == kWinRegExpandSz);
  if (ok) {
    std::u16string image(data.size() / 2, u'\0');
    std::memcpy(image.data(), data.data(), image.size() * 2);
    // Going through c_str() cuts the text at its first zero unit, which drops the terminator
    // stored with the value.
    out->image = image.c_str();
    ok = !out->image.empty() && out->image.size() < kMaxName;
  }
  for (u32 index = 0; ok; ++index) {
    char16_t valueName[64];
    u32 nameLength = 64;
    if (PlatformRegEnumValueW(um, index, valueName, &nameLength, nullptr, nullptr, nullptr, nullptr) != 0) break;
    const std::string text = PlatformToUtf8(valueName);
    // The enumeration also meets "Image" and the "Flags ..." values; they are not eight hex digits
    // and are passed over. "00010001" is taken and parsed in base 16 to 0x10001, and its flags are
    // then read from "Flags 00010001".
    if (text.size() != 8 || text.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    Registration::Interface entry{static_cast<u32>(std::strtoul(text.c_str(), nullptr, 16)), 0, {}};
    if (ReadValue(um, valueName, &type, &data) && type == kWinRegMultiSz) entry.functions = SplitMulti(data);
    const std::u16string flagsName = u"Flags " + std::u16string(valueName);
    if (ReadValue(um, flagsName.c_str(), &type, &data) && type == kWinRegDword && data.size() == 4)
      std::memcpy(&entry.flags, data.data(), 4);
    out->interfaces.push_back(entry);
  }
  PlatformRegCloseKey(um);
  return ok;
}

// Checks the caller's whole record first and writes afterwards. The layout written here is the one
// ReadRegistration reads: aliases on the provider's key, image and interfaces under "UM". Registry
// failures are all reported as an invalid parameter.
Status BCryptRegisterProvider(const char16_t* provider, u32 flags, const WinCryptProviderReg* registration) {
  return Guarded([&]() -> Status {
    if (!ValidName(provider) || !registration || !registration->pUM || !registration->pUM->pszImage ||
        (registration->cAliases && !registration->rgpszAliases) ||
        (registration->pUM->cInterfaces && !registration->pUM->rgpInterfaces) ||
        registration->cAliases > 64 || registration->pUM->cInterfaces > 64) {
      return kWinStatusInvalidParameter;
    }
    const WinCryptImageReg& um = *registration->pUM;
    // Every interface record is checked before the first write, so a bad one leaves the registry
    // as it was.
    for (u32 i = 0; i < um.cInterfaces; ++i) {
      const WinCryptInterfaceReg* entry = um.rgpInterfaces[i];
      if (!entry || (entry->cFunctions && !entry->rgpszFunctions) || entry->cFunctions > 1024)
        return kWinStatusInvalidParameter;
    }
    Registration existing;
    // A key that exists but cannot be read as a registration, for instance one without an image,
    // does not collide and is written over even without the overwrite flag.
    if (!(flags & kWinCryptOverwrite) && ReadRegistration(provider, &existing)) return kWinStatusObjectNameCollision;
    OsHandle key = nullptr, umKey = nullptr;
    if (PlatformRegCreateKeyExW(kWinHkeyLocalMachine, ProviderPath(provider).c_str(), 0, nullptr, 0,
                                kWinKeyAllAccess, nullptr, &key, nullptr) != 0) {
      return kWinStatusInvalidParameter;
    }
    // Removes what an earlier registration left, so that interfaces missing from the new record do
    // not survive an overwrite. The result is ignored because a new provider has no such subkey.
    PlatformRegDeleteKeyW(key, u"UM");
    const std::vector<u8> aliases = MultiText(registration->rgpszAliases, registration->cAliases);
    // The subkey is opened by the last term of the condition, so when ok is false there is no
    // umKey to close.
    bool ok = PlatformRegSetValueExW(key, u"Aliases", 0, kWinRegMultiSz, aliases.data(),
                                     static_cast<u32>(aliases.size())) == 0 &&
              PlatformRegCreateKeyExW(key, u"UM", 0, nullptr, 0, kWinKeyAllAccess, nullptr, &umKey, nullptr) == 0;
    PlatformRegCloseKey(key);
    if (!ok) return kWinStatusInvalidParameter;
    const std::u16string image = um.pszImage;
    // The length counts the terminator as well: an image of 4 units is stored as 10 bytes.
    ok = PlatformRegSetValueExW(umKey, u"Image", 0, kWinRegSz, reinterpret_cast<const u8*>(image.c_str()),
                                static_cast<u32>((image.size() + 1) * 2)) == 0;
    for (u32 i = 0; ok && i < um.cInterfaces; ++i) {
      const WinCryptInterfaceReg& entry = *um.rgpInterfaces[i];
      const std::u16string name = InterfaceName(entry.dwInterface);
      const std::vector<u8> functions = MultiText(entry.rgpszFunctions, entry.cFunctions);
      const std::u16string flagsName = u"Flags " + name;
      // List and flags are written as a pair for each interface; the first failure ends the loop
      // through ok.
      ok = PlatformRegSetValueExW(umKey, name.c_str(), 0, kWinRegMultiSz, functions.data(),
                                  static_cast<u32>(functions.size())) == 0 &&
           PlatformRegSetValueExW(umKey, flagsName.c_str(), 0, kWinRegDword,
                                  reinterpret_cast<const u8*>(&entry.dwFlags), 4) == 0;
    }
    PlatformRegCloseKey(umKey);
    return ok ? 0 : kWinStatusInvalidParameter;
  });
}

Status BCryptUnregisterProvider(const char16_t* provider) {
  return Guarded([&]() -> Status {
    if (!ValidName(provider)) return kWinStatusInvalidParameter;
    OsHandle key = nullptr;
    if (PlatformRegOpenKeyExW(kWinHkeyLocalMachine, ProviderPath(provider).c_str(), 0, kWinKeyAllAccess, &key) != 0)
      return kWinStatusNotFound;
    // The subkey goes first because RegDeleteKeyW does not remove a key that still has subkeys.
    // Its own result is not looked at; the deletion of the provider's key decides the status.
    PlatformRegDeleteKeyW(key, u"UM");
    PlatformRegCloseKey(key);
    return PlatformRegDeleteKeyW(kWinHkeyLocalMachine, ProviderPath(provider).c_str()) == 0 ? 0 : kWinStatusNotFound;
  });
}

// Blocks that BCryptQueryProviderRegistration allocated.
std::mutex g_blocksLock;
// Created on first use and not destroyed, so a block released while the process shuts down still
// finds the map. Callers hold g_blocksLock.
std::map<void*, u32>& Blocks() {
  static auto* blocks = new std::map<void*, u32>;
  return *blocks;
}

// The records of the registration in one block: the structures first, then
// the pointer arrays, then the texts.
class BlockWriter {
 public:
  // With a null base the writer just adds up sizes and Take returns null; with a real base it
  // hands out places in the block. The same sequence of calls must be made in both passes, or the
  // measured size does not fit the written data.
  explicit BlockWriter(u8* base) : base_(base) {}
  template <typename T>
  T* Take(size_t count) {
    // Rounds the offset up to pointer alignment. With 8-byte pointers, a text of 4 units plus
    // terminator ends at offset 10 and the next piece starts at 16.
    at_ = (at_ + alignof(void*) - 1) & ~(alignof(void*) - 1);
    T* p = base_ ? reinterpret_cast<T*>(base_ + at_) : nullptr;
    at_ += sizeof(T) * count;
    return p;
  }
  char16_t* Text(const std::u16string& text) {
    char16_t* p = Take<char16_t>(text.size() + 1);
    if (p) std::memcpy(p, text.c_str(), (text.size() + 1) * 2);
    return p;
  }
  size_t Size() const { return at_; }

 private:
  u8* base_;
  size_t at_ = 0;
};

// Runs twice for each query, first to measure and then to write, so it may not take a different
// path when the pointers are null: each Take and Text happens in both passes, and just the stores
// are conditional. All pointers written lead into the same block, so one release frees the whole
// record.
void WriteRegistration(const Registration& r, const std::vector<const Registration::Interface*>& interfaces,
                       BlockWriter* w) {
  auto* provider = w->Take<WinCryptProviderReg>(1);
  auto* image = w->Take<WinCryptImageReg>(1);
  auto** aliases = w->Take<char16_t*>(r.aliases.size());
  auto** records = w->Take<WinCryptInterfaceReg*>(interfaces.size());
  std::vector<WinCryptInterfaceReg*> made;
  for (size_t i = 0; i < interfaces.size(); ++i) made.push_back(w->Take<WinCryptInterfaceReg>(1));
  if (provider) *provider = WinCryptProviderReg{static_cast<u32>(r.aliases.size()), aliases, image, nullptr};
  for (size_t i = 0; i < r.aliases.size(); ++i) {
    char16_t* text = w->Text(r.aliases[i]);
    if (aliases) aliases[i] = text;
  }
  char16_t* imageText = w->Text(r.image);
  if (image) *image = WinCryptImageReg{imageText, static_cast<u32>(interfaces.size()), records};
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const Registration::Interface& entry = *interfaces[i];
    auto** functions = w->Take<char16_t*>(entry.functions.size());
    for (size_t f = 0; f < entry.functions.size(); ++f) {
      char16_t* text = w->Text(entry.functions[f]);
      if (functions) functions[f] = text;
    }
    if (made[i]) {
      *made[i] = WinCryptInterfaceReg{entry.id, entry.flags, static_cast<u32>(entry.functions.size()), functions};
      records[i] = made[i];
    }
  }
}

// Returns the provider's record with just the interfaces of the wanted id; none of that id counts
// as not found. With a null *buffer a block is allocated, to be released by BCryptFreeBuffer.
// Otherwise the caller's buffer is filled if *size suffices, and if not *size receives the needed
// bytes. The size pointer is required in both cases.
Status BCryptQueryProviderRegistration(const char16_t* provider, u32 mode, u32 interfaceId, u32* size,
                                       void** buffer) {
  return Guarded([&]() -> Status {
    if (!ValidName(provider) || !size || !buffer) return kWinStatusInvalidParameter;
    if (mode != kWinCryptUserMode) return kWinStatusNotSupported;
    Registration r;
    if (!ReadRegistration(provider, &r)) return kWinStatusNotFound;
    std::vector<const Registration::Interface*> interfaces;
    for (const Registration::Interface& entry : r.interfaces) {
      if (entry.id == interfaceId) interfaces.push_back(&entry);
    }
    if (interfaces.empty()) return kWinStatusNotFound;
    BlockWriter measure(nullptr);
    WriteRegistration(r, interfaces, &measure);
    const u32 needed = static_cast<u32>(measure.Size());
    u8* target = static_cast<u8*>(*buffer);
    if (!target) {
      target = static_cast<u8*>(std::calloc(needed, 1));
      if (!target) return kWinStatusNoMemory;
      std::lock_guard<std::mutex> hold(g_blocksLock);
      // Recorded so that BCryptFreeBuffer can tell its own blocks from other pointers.
      Blocks()[target] = needed;
    } else if (*size < needed) {
      *size = needed;
      return kWinStatusBufferTooSmall;
    }
    BlockWriter writer(target);
    WriteRegistration(r, interfaces, &writer);
    *size = needed;
    *buffer = target;
    return 0;
  });
}

void BCryptFreeBuffer(void* buffer) {
  if (!buffer) return;
  std::lock_guard<std::mutex> hold(g_blocksLock);
  // A pointer that is not in the map, such as a caller's own buffer or a block already released,
  // is ignored instead of reaching free().
  auto found = Blocks().find(buffer);
  if (found == Blocks().end()) return;
  std::free(found->first);
  Blocks().erase(found);
}

// ---- the router ----------------------------------------------------------------

// The key storage function table as providers export it.
struct KeyStorageTable {
  // The order and signatures of the members are the binary layout shared with provider images, so
  // none may be moved, dropped or inserted. LoadImage demands 1 in the upper 16 bits here. The
  // handles passed through the table are the provider's native ones, not those of the router.
  u32 version;
  Status (*OpenProvider)(Handle*, const char16_t*, u32);
  Status (*OpenKey)(Handle, Handle*, const char16_t*, u32, u32);
  Status (*CreatePersistedKey)(Handle, Handle*, const char16_t*, const char16_t*, u32, u32);
  Status (*GetProviderProperty)(Handle, const char16_t*, u8*, u32, u32*, u32);
  Status (*GetKeyProperty)(Handle, Handle, const char16_t*, u8*, u32, u32*, u32);
  Status (*SetProviderProperty)(Handle, const char16_t*, const u8*, u32, u32);
  Status (*SetKeyProperty)(Handle, Handle, const char16_t*, const u8*, u32, u32);
  Status (*FinalizeKey)(Handle, Handle, u32);
  Status (*DeleteKey)(Handle, Handle, u32);
  Status (*FreeProvider)(Handle);
  Status (*FreeKey)(Handle, Handle);
  Status (*FreeBuffer)(void*);
  Status (*Encrypt)(Handle, Handle, const u8*, u32, const void*, u8*, u32, u32*, u32);
  Status (*Decrypt)(Handle, Handle, const u8*, u32, const void*, u8*, u32, u32*, u32);
  Status (*IsAlgSupported)(Handle, const char16_t*, u32);
  Status (*EnumAlgorithms)(Handle, u32, u32*, void**, u32);
  Status (*EnumKeys)(Handle, const char16_t*, void**, void**, u32);
  Status (*ImportKey)(Handle, Handle, const char16_t*, const void*, Handle*, const u8*, u32, u32);
  Status (*ExportKey)(Handle, Handle, Handle, const char16_t*, const void*, u8*, u32, u32*, u32);
  Status (*SignHash)(Handle, Handle, const void*, const u8*, u32, u8*, u32, u32*, u32);
  Status (*VerifySignature)(Handle, Handle, const void*, const u8*, u32, const u8*, u32, u32);
  Status (*PromptUser)(Handle, Handle, const char16_t*, u32);
  Status (*NotifyChangeKey)(Handle, Handle*, u32);
  Status (*SecretAgreement)(Handle, Handle, Handle, Handle*, u32);
  Status (*DeriveKey)(Handle, Handle, const char16_t*, const void*, u8*, u32, u32*, u32);
  Status (*FreeSecret)(Handle, Handle);
};
using GetInterface = Status (*)(const char16_t*, const KeyStorageTable**, u32);

struct Image {
  std::string path;
  OsHandle module;
  // Belongs to the loaded image. Entries stay in the image list once added and their module is not
  // unloaded, which keeps this pointer valid for every object and buffer that refers to it.
  const KeyStorageTable* table;
};

// A provider (table null: the own one) or a key of one.
struct Object {
  bool isKey;
  const KeyStorageTable* table;
  // The value the provider's image gave out; 0 for the own provider. It has a meaning only
  // together with that provider's table.
  Handle native;
  // A router handle, not a native one; 0 when the object is itself a provider.
  Handle provider;  // a key's provider object
};

struct RouterState {
  // Guards all members below. It is not recursive: AddObject, FindObject and KeepBuffer take it
  // themselves and must not be called while it is held.
  std::mutex lock;
  // Handles count up from here (0x7100, 0x7101, ...) and are not given out again after a release,
  // so a stale handle is not found instead of meeting a newer object. 0 stays free to mean no
  // handle.
  Handle next = 0x7100;
  std::vector<std::unique_ptr<Image>> images;
  std::map<Handle, Object> objects;
  std::map<void*, const KeyStorageTable*> buffers;  // a provider's buffers handed out
};

RouterState& Router() {
  // Never destroyed: a caller's last release may come after the statics.
  static auto* state = new RouterState;
  return *state;
}

Handle AddObject(const Object& object) {
  std::lock_guard<std::mutex> hold(Router().lock);
  const Handle handle = Router().next++;
  Router().objects[handle] = object;
  return handle;
}

// Copies the entry out under the lock, so callers go on to call the provider without holding it.
bool FindObject(Handle handle, Object* object) {
  std::lock_guard<std::mutex> hold(Router().lock);
  auto found = Router().objects.find(handle);
  if (found == Router().objects.end()) return false;
  *object = found->second;
  return true;
}

// A provider object (own or loaded) and a key with its provider.
bool FindProvider(Handle handle, Object* provider) { return FindObject(handle, provider) && !provider->isKey; }
// Fails as well when the provider's entry is gone. On success provider->table is not null:
// NCryptOpenKey and NCryptImportKey, which create the key objects, both turn the own provider away
// first. The key operations below rely on this and do not test the table.
bool FindKey(Handle handle, Object* key, Object* provider) {
  return FindObject(handle, key) && key->isKey && FindObject(key->provider, provider);
}

// Remembers which provider allocated a buffer, since NCryptFreeBuffer gets just the pointer. An
// address that a provider hands out again simply replaces its entry.
void KeepBuffer(void* buffer, const KeyStorageTable* table) {
  if (!buffer) return;
  std::lock_guard<std::mutex> hold(Router().lock);
  Router().buffers[buffer] = table;
}

// The caller holds Router().lock, because the image list is searched and extended here. On a null
// result *error holds the reason: the image did not load, or it offers no usable table.
const KeyStorageTable* LoadImage(const std::string& image, const char16_t* name, u32* error) {
  RouterState& s = Router();
  // A bare file name, as setup registers it, lies in the system folder.
  std::string path = image;
  // A name with a slash is used as it stands. If the system folder cannot be had, the bare name
  // goes to the loader unchanged. With the folder "/x", "p.so" becomes "/x/p.so".
  if (image.find('/') == std::string::npos) {
    char folder[4096] = {};
    if (OsGetSetupSystemDirectory(folder, sizeof folder) && folder[0]) {
      path = folder;
      if (path.back() != '/') path += '/';
      path += image;
    }
  }
  // One load per path: a second opening, also by another provider registered with the same image,
  // shares the table found earlier.
  for (const auto& image : s.images) {
    if (image->path == path) return image->table;
  }
  OsHandle module = OsLoadLibrary(path.c_str());
  if (!module) {
    *error = kNteProvDllNotFound;
    return nullptr;
  }
  auto get = reinterpret_cast<GetInterface>(OsGetProcAddress(module, "GetKeyStorageInterface"));
  const KeyStorageTable* table = nullptr;
  // The upper half of the version is the major number: 0x00010000 gives 1 and passes, 0x00020000
  // gives 2 and is refused. A refused image is unloaded at once, as no entry refers to it yet.
  if (!get || get(name, &table, 0) != 0 || !table || (table->version >> 16) != 1) {
    OsFreeLibrary(module);
    *error = kNteProviderDllFail;
    return nullptr;
  }
  s.images.push_back(std::make_unique<Image>(Image{path, module, table}));
  return table;
}

// A null or empty name, or one of kOwnNames, gives the own provider. Any other name needs a
// registration that lists the key storage interface, checked before the image is loaded. *provider
// is cleared first and stays 0 on failure.
Status NCryptOpenStorageProvider(Handle* provider, const char16_t* name, u32 flags) {
  return Guarded([&]() -> Status {
    if (!provider) return Nte(kNteInvalidParameter);
    *provider = 0;
    if (PlatformIsOwnStorageProviderName(name)) {
      *provider = AddObject(Object{false, nullptr, 0, 0});
      return 0;
    }
    Registration r;
    if (!ValidName(name) || !ReadRegistration(name, &r)) return Nte(kWinNteBadProvider);
    bool storage = false;
    for (const Registration::Interface& entry : r.interfaces) storage |= entry.id == kWinNcryptKeyStorageInterface;
    if (!storage) return Nte(kWinNteBadProvider);
    const KeyStorageTable* table = nullptr;
    {
      // The lock covers just the image list and ends with this block. OpenProvider is called
      // without it, and AddObject needs to take it again.
      std::lock_guard<std::mutex> hold(Router().lock);
      u32 error = 0;
      table = LoadImage(PlatformToUtf8(r.image.c_str()), name, &error);
      if (!table) return Nte(error);
    }
    if (!table->OpenProvider) return Nte(kNteProviderDllFail);
    Handle native = 0;
    const Status status = table->OpenProvider(&native, name, flags);
    if (status != 0) return status;
    *provider = AddObject(Object{false, table, native, 0});
    return 0;
  });
}

// Releases a provider or a key. Router entries are removed under the lock first, and the
// provider's functions are called after it is released, so the handles are already unknown to
// other calls by then.
Status NCryptFreeObject(Handle handle) {
  return Guarded([&]() -> Status {
    Object object{};
    if (!FindObject(handle, &object)) return Nte(kNteInvalidHandle);
    if (!object.isKey) {
      // The provider's keys go with it.
      std::vector<std::pair<Handle, Handle>> keys;
      {
        std::lock_guard<std::mutex> hold(Router().lock);
        // Gathers the native handles of the provider's keys while removing their entries; erase
        // returns the next position, so the loop does not step over an entry. If 0x7100 is a
        // provider with keys 0x7101 and 0x7102, all three entries go, then FreeKey runs for both
        // keys and FreeProvider last.
        for (auto at = Router().objects.begin(); at != Router().objects.end();) {
          if (at->second.isKey && at->second.provider == handle) {
            keys.emplace_back(at->first, at->second.native);
            at = Router().objects.erase(at);
          } else {
            ++at;
          }
        }
        Router().objects.erase(handle);
      }
      // The own provider has no native side, so removing its entry was all there is to do.
      if (!object.table) return 0;
      for (const auto& key : keys) object.table->FreeKey(object.native, key.second);
      return object.table->FreeProvider(object.native);
    }
    Object provider{};
    if (!FindObject(object.provider, &provider)) return Nte(kNteInvalidHandle);
    {
      std::lock_guard<std::mutex> hold(Router().lock);
      Router().objects.erase(handle);
    }
    return provider.table->FreeKey(provider.native, object.native);
  });
}

// Sends the buffer back to the provider that allocated it. The entry is taken out before the call,
// so a second release of the same pointer finds nothing and gets the invalid-parameter code. Null
// gets the same, as KeepBuffer does not store it.
Status NCryptFreeBuffer(void* buffer) {
  return Guarded([&]() -> Status {
    const KeyStorageTable* table = nullptr;
    {
      std::lock_guard<std::mutex> hold(Router().lock);
      auto found = Router().buffers.find(buffer);
      if (found == Router().buffers.end()) return Nte(kNteInvalidParameter);
      table = found->second;
      Router().buffers.erase(found);
    }
    return table->FreeBuffer(buffer);
  });
}

Status NCryptOpenKey(Handle providerHandle, Handle* key, const char16_t* name, u32 keySpec, u32 flags) {
  return Guarded([&]() -> Status {
    Object provider{};
    if (!FindProvider(providerHandle, &provider)) return Nte(kNteInvalidHandle);
    if (!key) return Nte(kNteInvalidParameter);
    *key = 0;
    // The own provider holds no keys, so any name is answered as a missing key set.
    if (!provider.table) return Nte(kNteBadKeyset);
    Handle native = 0;
    const Status status = provider.table->OpenKey(provider.native, &native, name, keySpec, flags);
    if (status == 0) *key = AddObject(Object{true, provider.table, native, providerHandle});
    return status;
  });
}

// One key name per call, with the provider's enumeration state carried in *state. The own provider
// reports the end of the list at once.
Status NCryptEnumKeys(Handle providerHandle, const char16_t* scope, void** keyName, void** state, u32 flags) {
  return Guarded([&]() -> Status {
    Object provider{};
    if (!FindProvider(providerHandle, &provider)) return Nte(kNteInvalidHandle);
    if (!keyName || !state) return Nte(kNteInvalidParameter);
    if (!provider.table) return Nte(kNteNoMoreItems);
    void* before = *state;
    const Status status = provider.table->EnumKeys(provider.native, scope, keyName, state, flags);
    if (status == 0) KeepBuffer(*keyName, provider.table);
    // The state is also provider memory that the caller releases through NCryptFreeBuffer. It is
    // recorded whenever the call changed it, whatever the status, so a state created by a call
    // that ends the enumeration can be released too.
    if (*state != before) KeepBuffer(*state, provider.table);
    return status;
  });
}

Status NCryptGetProperty(Handle handle, const char16_t* property, u8* output, u32 size, u32* result, u32 flags) {
  return Guarded([&]() -> Status {
    Object object{}, provider{};
    // The handle may be a provider or a key, and the table has a separate function for each. The
    // provider is tried first; a key handle fails that test and goes on to FindKey.
    if (FindProvider(handle, &provider)) {
      if (!provider.table) return Nte(kNteNotSupported);
      return provider.table->GetProviderProperty(provider.native, property, output, size, result, flags);
    }
    if (!FindKey(handle, &object, &provider)) return Nte(kNteInvalidHandle);
    return provider.table->GetKeyProperty(provider.native, object.native, property, output, size, result, flags);
  });
}

Status NCryptSetProperty(Handle handle, const char16_t* property, const u8* input, u32 length, u32 flags) {
  return Guarded([&]() -> Status {
    Object object{}, provider{};
    if (FindProvider(handle, &provider)) {
      if (!provider.table) return Nte(kNteNotSupported);
      return provider.table->SetProviderProperty(provider.native, property, input, length, flags);
    }
    if (!FindKey(handle, &object, &provider)) return Nte(kNteInvalidHandle);
    return provider.table->SetKeyProperty(provider.native, object.native, property, input, length, flags);
  });
}

Status NCryptIsAlgSupported(Handle providerHandle, const char16_t* algorithm, u32 flags) {
  return Guarded([&]() -> Status {
    Object provider{};
    if (!FindProvider(providerHandle, &provider)) return Nte(kNteInvalidHandle);
    if (!provider.table) return Nte(kNteNotSupported);
    return provider.table->IsAlgSupported(provider.native, algorithm, flags);
  });
}

Status NCryptEnumAlgorithms(Handle providerHandle, u32 operations, u32* count, void** list, u32 flags) {
  return Guarded([&]() -> Status {
    Object provider{};
    if (!FindProvider(providerHandle, &provider)) return Nte(kNteInvalidHandle);
    if (!provider.table) return Nte(kNteNotSupported);
    const Status status = provider.table->EnumAlgorithms(provider.native, operations, count, list, flags);
    // The list is the provider's allocation, so it is recorded for NCryptFreeBuffer.
    if (status == 0 && list) KeepBuffer(*list, provider.table);
    return status;
  });
}

Status NCryptImportKey(Handle providerHandle, Handle importKey, const char16_t* blobType, const void* parameters,
                       Handle* key, const u8* data, u32 length, u32 flags) {
  return Guarded([&]() -> Status {
    Object provider{};
    if (!FindProvider(providerHandle, &provider)) return Nte(kNteInvalidHandle);
    if (!key) return Nte(kNteInvalidParameter);
    *key = 0;
    if (!provider.table) return Nte(kNteNotSupported);
    Handle nativeImport = 0;
    if (importKey) {
      Object wrapping{}, owner{};
      // The wrapping key must have been opened through this same provider handle, since its native
      // value means nothing to another provider. An importKey of 0 passes on 0, for a blob without
      // a wrapping key.
      if (!FindKey(importKey, &wrapping, &owner) || wrapping.provider != providerHandle) return Nte(kNteInvalidHandle);
      nativeImport = wrapping.native;
    }
    Handle native = 0;
    const Status status =
        provider.table->ImportKey(provider.native, nativeImport, blobType, parameters, &native, data, length, flags);
    if (status == 0) *key = AddObject(Object{true, provider.table, native, providerHandle});
    return status;
  });
}

Status NCryptExportKey(Handle keyHandle, Handle exportKey, const char16_t* blobType, const void* parameters,
                       u8* output, u32 size, u32* result, u32 flags) {
  return Guarded([&]() -> Status {
    Object key{}, provider{};
    if (!FindKey(keyHandle, &key, &provider)) return Nte(kNteInvalidHandle);
    Handle nativeExport = 0;
    if (exportKey) {
      Object wrapping{}, owner{};
      // The same rule as in NCryptImportKey: both keys must hang on one provider handle, even if
      // two handles lead to the same image.
      if (!FindKey(exportKey, &wrapping, &owner) || wrapping.provider != key.provider) return Nte(kNteInvalidHandle);
      nativeExport = wrapping.native;
    }
    return provider.table->ExportKey(provider.native, key.native, nativeExport, blobType, parameters, output, size,
                                     result, flags);
  });
}

// Like the three calls after it, this only translates the handle; padding, sizes, flags and the
// status pass between caller and provider unchanged.
Status NCryptSignHash(Handle keyHandle, const void* padding, const u8* hash, u32 hashLength, u8* signature,
                      u32 size, u32* result, u32 flags) {
  return Guarded([&]() -> Status {
    Object key{}, provider{};
    if (!FindKey(keyHandle, &key, &provider)) return Nte(kNteInvalidHandle);
    return provider.table->SignHash(provider.native, key.native, padding, hash, hashLength, signature, size, result,
                                    flags);
  });
}

Status NCryptVerifySignature(Handle keyHandle, const void* padding, const u8* hash, u32 hashLength,
                             const u8* signature, u32 signatureLength, u32 flags) {
  return Guarded([&]() -> Status {
    Object key{}, provider{};
    if (!FindKey(keyHandle, &key, &provider)) return Nte(kNteInvalidHandle);
    return provider.table->VerifySignature(provider.native, key.native, padding, hash, hashLength, signature,
                                           signatureLength, flags);
  });
}

Status NCryptEncrypt(Handle keyHandle, const u8* input, u32 inputLength, const void* padding, u8* output, u32 size,
                     u32* result, u32 flags) {
  return Guarded([&]() -> Status {
    Object key{}, provider{};
    if (!FindKey(keyHandle, &key, &provider)) return Nte(kNteInvalidHandle);
    return provider.table->Encrypt(provider.native, key.native, input, inputLength, padding, output, size, result,
                                   flags);
  });
}

Status NCryptDecrypt(Handle keyHandle, const u8* input, u32 inputLength, const void* padding, u8* output, u32 size,
                     u32* result, u32 flags) {
  return Guarded([&]() -> Status {
    Object key{}, provider{};
    if (!FindKey(keyHandle, &key, &provider)) return Nte(kNteInvalidHandle);
    return provider.table->Decrypt(provider.native, key.native, input, inputLength, padding, output, size, result,
                                   flags);
  });
}

}  // namespace

// Null and empty count as own, which makes the own provider the default for callers that name
// none.
bool PlatformIsOwnStorageProviderName(const char16_t* name) {
  if (!name || !name[0]) return true;
  const std::string text = PlatformToUtf8(name);
  for (const char* known : kOwnNames) {
    if (StrCompareNoCase(text.c_str(), known) == 0) return true;
  }
  return false;
}

const PlatformFunction* PlatformCngFunctions(u32* count) {
  // Pairs each exported name with its function. The table is static, so the returned pointer stays
  // valid for the life of the process; count may be null.
  static const PlatformFunction kFunctions[] = {
      {"NCryptOpenStorageProvider", PlatformAddress(NCryptOpenStorageProvider)},
      {"NCryptGetProperty", PlatformAddress(NCryptGetProperty)},
      {"NCryptSetProperty", PlatformAddress(NCryptSetProperty)},
      {"NCryptIsAlgSupported", PlatformAddress(NCryptIsAlgSupported)},
      {"NCryptEnumAlgorithms", PlatformAddress(NCryptEnumAlgorithms)},
      {"NCryptEnumKeys", PlatformAddress(NCryptEnumKeys)},
      {"NCryptOpenKey", PlatformAddress(NCryptOpenKey)},
      {"NCryptExportKey", PlatformAddress(NCryptExportKey)},
      {"NCryptImportKey", PlatformAddress(NCryptImportKey)},
      {"NCryptSignHash", PlatformAddress(NCryptSignHash)},
      {"NCryptVerifySignature", PlatformAddress(NCryptVerifySignature)},
      {"NCryptEncrypt", PlatformAddress(NCryptEncrypt)},
      {"NCryptDecrypt", PlatformAddress(NCryptDecrypt)},
      {"NCryptFreeBuffer", PlatformAddress(NCryptFreeBuffer)},
      {"NCryptFreeObject", PlatformAddress(NCryptFreeObject)},
      {"BCryptRegisterProvider", PlatformAddress(BCryptRegisterProvider)},
      {"BCryptUnregisterProvider", PlatformAddress(BCryptUnregisterProvider)},
      {"BCryptQueryProviderRegistration", PlatformAddress(BCryptQueryProviderRegistration)},
      {"BCryptFreeBuffer", PlatformAddress(BCryptFreeBuffer)},
  };
  if (count) *count = sizeof kFunctions / sizeof kFunctions[0];
  return kFunctions;
}
