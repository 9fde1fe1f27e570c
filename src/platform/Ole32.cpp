/*
 * Implements COM and automation calls and hands them out by name through two tables, one for ole32
 * and one for oleaut32. Creating an object checks the calling thread's initialisation count, then
 * tries the built-in classes by class id, and last asks a registered class factory. The chooser's
 * setters collect their values in a per-thread record; Show moves that record to a process-wide
 * list and takes the prepared answer, which GetResult turns into a shell item. One mutex guards
 * the process-wide state, while the count and the open record are thread-local and need no lock.
 */
#include "platform/Ole32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ComCategories.h"
#include "platform/ComClassStore.h"
#include "platform/ComInterfaces.h"
#include "platform/PlatformText.h"
#include "platform/Shell32.h"
#include "platform/ShellLink.h"
#include "platform/TpmVscManager.h"

namespace {


// What the threads share: the path the choosers answer with, the records of shown choosers and the
// type-library log. Hold the lock around any access to the other three members.
struct State {
  std::mutex lock;
  std::u16string answer;
  std::vector<PlatformDialogRecord> shown;
  std::vector<std::u16string> typeLibraries;
};

State& Shared() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

// Nesting depth of COM initialisation on this thread; zero makes the object-creating calls fail
// with kNotInitialized.
thread_local u32 t_initialised = 0;
// The record the setters are filling on this thread, null until the first setter or Show needs
// one. It belongs to the thread and not to a chooser object, and Show ends it.
thread_local PlatformDialogRecord* t_current = nullptr;

// The first call on a thread gives kComOk and a nested one kComFalse. Both raise the count, so
// both need a matching CoUninitialize. The concurrency model is ignored.
i32 CoInitializeEx(void*, u32) { return t_initialised++ == 0 ? kComOk : kComFalse; }
i32 CoInitialize(void* reserved) { return CoInitializeEx(reserved, 2); }
// A surplus call is ignored; decrementing from zero would wrap the unsigned count and make the
// thread look initialised.
void CoUninitialize() {
  if (t_initialised) --t_initialised;
}

constexpr i32 kNotInitialized = static_cast<i32>(0x800401F0);  // CO_E_NOTINITIALIZED

// The output is nulled before the initialisation check, so a caller that ignores the error finds
// no stale pointer.
i32 CoGetClassObject(const GUID* clsid, u32, void*, const GUID* iid, void** object) {
  if (!clsid || !iid || !object) return kComInvalidArgument;
  *object = nullptr;
  if (t_initialised == 0) return kNotInitialized;
  return PlatformComGetClassObject(clsid, iid, object);
}

i32 CoCreateInstance(const GUID* clsid, void* outer, u32 context, const GUID* iid, void** object) {
  if (!clsid || !object) return kComInvalidArgument;
  *object = nullptr;
  // COM must be initialised on the calling thread.
  if (t_initialised == 0) return kNotInitialized;
  // Class ids are compared as raw bytes, which works because a GUID has no padding.
  const bool open = std::memcmp(clsid, &kClsidFileOpenDialog, sizeof(GUID)) == 0;
  const bool save = std::memcmp(clsid, &kClsidFileSaveDialog, sizeof(GUID)) == 0;
  if (open || save) {
    *object = new (std::nothrow) PlatformFileDialog(save);
    return *object ? kComOk : kComOutOfMemory;
  }
  if (std::memcmp(clsid, &kClsidShellLink, sizeof(GUID)) == 0) {
    if (outer) return kComNoAggregation;
    return PlatformCreateShellLink(iid, object);
  }
  if (std::memcmp(clsid, &kClsidStdComponentCategoriesMgr, sizeof(GUID)) == 0) {
    if (outer) return kComNoAggregation;
    auto* registrar = new (std::nothrow) PlatformCategoryRegistrar;
    if (!registrar) return kComOutOfMemory;
    // QueryInterface takes the caller's reference and the Release below drops the creator's own.
    // On success the caller is left as sole owner; on failure the object goes away with that
    // Release.
    const i32 rv = registrar->QueryInterface(iid, object);
    registrar->Release();
    return rv;
  }
  // No built-in class matched, so the registered classes are asked for a factory. CoGetClassObject
  // repeats the argument checks, including the one for a null iid.
  void* factory = nullptr;
  const i32 rv = CoGetClassObject(clsid, context, nullptr, &kIidClassFactory, &factory);
  if (rv != kComOk) return rv;
  auto* classFactory = static_cast<WinClassFactory*>(factory);
  const i32 created = classFactory->CreateInstance(static_cast<WinUnknown*>(outer), iid, object);
  // The factory was needed for this one object only; its reference is given back whether or not
  // creation worked.
  classFactory->Release();
  // Clears whatever a failing factory may have left in the output, so that an error comes with a
  // null object.
  if (created != kComOk) *object = nullptr;
  return created;
}

void CoFreeUnusedLibraries() { PlatformComFreeUnusedLibraries(); }

// Binds a moniker name to an object. The name is converted to UTF-8 for the binder, and a null
// result from it is reported as a syntax error.
i32 CoGetObject(const char16_t* name, void*, const GUID* iid, void** object) {
  if (!name || !object) return kComInvalidArgument;
  *object = nullptr;
  if (t_initialised == 0) return static_cast<i32>(0x800401F0);  // CO_E_NOTINITIALIZED
  // The one moniker here: the TPM virtual smart card manager's elevation.
  *object = PlatformBindTpmVscManager(PlatformToUtf8(name), iid);
  return *object ? kComOk : static_cast<i32>(0x800401E4);  // MK_E_SYNTAX
}

// malloc(0) may return null, which a caller would take for lack of memory; asking for one byte
// keeps the two cases apart.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* block) { std::free(block); }
// The size is raised to one here too, because what realloc does with a zero size depends on the C
// library.
void* CoTaskMemRealloc(void* block, size_t size) { return std::realloc(block, size ? size : 1); }

// Shared body for calls that hand out an object but are not implemented: the output is nulled, if
// there is one, before the error is returned.
i32 NotImplementedOut(void** out) {
  if (out) *out = nullptr;
  return kComNotImplemented;
}
i32 CreateOleAdviseHolder(void** holder) { return NotImplementedOut(holder); }
i32 OleRegEnumVerbs(const GUID*, void** verbs) {
  if (verbs) *verbs = nullptr;
  return static_cast<i32>(0x80040180);  // OLEOBJ_E_NOVERB
}
// Succeeds with no status bits set, whatever the class.
i32 OleRegGetMiscStatus(const GUID*, u32, u32* status) {
  if (!status) return kComInvalidArgument;
  *status = 0;
  return kComOk;
}
i32 OleRegGetUserType(const GUID*, u32, char16_t** type) {
  if (type) *type = nullptr;
  return kClassNotRegistered;
}
i32 OleSaveToStream(void*, void*) { return kComNotImplemented; }
i32 ReadClassStm(void*, GUID*) { return kComNotImplemented; }
i32 WriteClassStm(void*, const GUID*) { return kComNotImplemented; }

// Writes the braced, upper-case hexadecimal form. It takes 38 characters and a terminator, so a
// buffer under 39 units gets nothing and the result is 0; otherwise the result is 39, terminator
// included.
i32 StringFromGUID2(const GUID* guid, char16_t* buffer, i32 size) {
  if (!guid || !buffer || size < 39) return 0;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid->Data1, guid->Data2,
                guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4],
                guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  // Widens ASCII to UTF-16 unit by unit; the 39th pass copies the terminator.
  for (int i = 0; i < 39; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  return 39;
}

// A string is its byte length (4 bytes), the text and a terminating unit.
char16_t* AllocBytes(const void* data, u32 bytes) {
  // Room for the length prefix, the data, a two-byte terminator and one spare byte. The spare
  // matters for odd lengths: with 3 data bytes the units lie at offsets 0, 2 and 4, and only a
  // third zero byte makes the unit at 4 entirely zero.
  auto* block = static_cast<u8*>(std::malloc(sizeof(u32) + bytes + sizeof(char16_t) + 1));
  if (!block) return nullptr;
  std::memcpy(block, &bytes, sizeof(u32));
  if (data) {
    std::memcpy(block + sizeof(u32), data, bytes);
  } else {
    // Without source data the caller gets a zero-filled string of the requested length.
    std::memset(block + sizeof(u32), 0, bytes);
  }
  std::memset(block + sizeof(u32) + bytes, 0, sizeof(char16_t) + 1);
  // The caller's pointer is to the text, four bytes into the block; SysFreeString and
  // SysStringByteLen step back by the same amount.
  return reinterpret_cast<char16_t*>(block + sizeof(u32));
}

// Measures up to the terminator and stores bytes, not units: "ab" gets a prefix of 4. Text with
// embedded zeros has to go through SysAllocStringByteLen.
char16_t* SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  u32 n = 0;
  while (text[n]) ++n;
  return AllocBytes(text, n * sizeof(char16_t));
}
char16_t* SysAllocStringByteLen(const char* data, u32 bytes) { return AllocBytes(data, bytes); }
// Takes only pointers that came from AllocBytes, since it steps back to the start of the malloc
// block. Null is ignored.
void SysFreeString(char16_t* text) {
  if (text) std::free(reinterpret_cast<u8*>(text) - sizeof(u32));
}
// Reads the prefix, so the cost does not depend on the length and embedded zeros are counted. Null
// counts as an empty string.
u32 SysStringByteLen(const char16_t* text) {
  if (!text) return 0;
  u32 bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const u8*>(text) - sizeof(u32), sizeof bytes);
  return bytes;
}
// Rounds down for odd byte lengths: 5 bytes count as 2 units.
u32 SysStringLen(const char16_t* text) { return SysStringByteLen(text) / sizeof(char16_t); }

void VariantInit(WinVariant* variant) {
  if (variant) std::memset(variant, 0, sizeof *variant);
}
// Frees the string if the variant holds one, then zeroes everything, which leaves it kVtEmpty.
// Clearing twice is harmless because the pointer is gone after the first time.
i32 VariantClear(WinVariant* variant) {
  if (!variant) return kComInvalidArgument;
  if (variant->vt == kVtBstr) SysFreeString(variant->bstrVal);
  std::memset(variant, 0, sizeof *variant);
  return kComOk;
}

// Accepts decimal digits with spaces before or after: " 42 " gives 42, while "", "-5" and "4 2"
// are type mismatches. The value is written only on success.
i32 VarUI4FromStr(const char16_t* text, u32, u32, u32* value) {
  if (!text || !value) return kComInvalidArgument;
  u64 number = 0;
  u32 digits = 0;
  for (; *text == u' '; ++text) {
  }
  for (; *text >= u'0' && *text <= u'9'; ++text, ++digits) {
    number = number * 10 + static_cast<u64>(*text - u'0');
    // Checked after every digit, so the 64-bit accumulator stays far from its own limit:
    // 4294967295 passes and 4294967296 is refused.
    if (number > 0xFFFFFFFFull) return static_cast<i32>(0x8002000A);  // DISP_E_OVERFLOW
  }
  for (; *text == u' '; ++text) {
  }
  if (digits == 0 || *text) return kTypeMismatch;
  *value = static_cast<u32>(number);
  return kComOk;
}

// Converts between equal types, from string to 32-bit integer and from 32-bit integer to string.
// The result is built in a local first, so a failed conversion returns with the destination
// unchanged.
i32 VariantChangeType(WinVariant* destination, const WinVariant* source, u16, u16 type) {
  if (!destination || !source) return kComInvalidArgument;
  WinVariant result{};
  if (source->vt == type) {
    result = *source;
    // The struct copy above shares the source's string; a separate allocation keeps the two
    // variants from freeing the same block. The byte length is used so that embedded zeros
    // survive.
    if (type == kVtBstr) result.bstrVal = AllocBytes(source->bstrVal, SysStringByteLen(source->bstrVal));
  } else if (source->vt == kVtBstr && (type == kVtUi4 || type == kVtI4)) {
    u32 value = 0;
    const i32 rv = VarUI4FromStr(source->bstrVal, 0, 0, &value);
    if (rv != kComOk) return rv;
    result.vt = type;
    result.ulVal = value;
  } else if ((source->vt == kVtUi4 || source->vt == kVtI4) && type == kVtBstr) {
    // The longest text is "-2147483648", 11 characters and a terminator, so 16 is enough.
    char text[16];
    if (source->vt == kVtI4) {
      std::snprintf(text, sizeof text, "%d", source->lVal);
    } else {
      std::snprintf(text, sizeof text, "%u", source->ulVal);
    }
    // The zero fill supplies the terminator, because the loop stops before copying it.
    char16_t wide[16] = {};
    for (size_t i = 0; text[i]; ++i) wide[i] = static_cast<unsigned char>(text[i]);
    result.vt = kVtBstr;
    result.bstrVal = SysAllocString(wide);
  } else {
    return kTypeMismatch;
  }
  if (destination != source) VariantClear(destination);
  *destination = result;
  return kComOk;
}

i32 RegisterTypeLib(void*, const char16_t* path, const char16_t*) {
  if (!path) return kComInvalidArgument;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // Only the path is logged, with "+" in front; the file itself is not opened.
  s.typeLibraries.push_back(u"+" + std::u16string(path));
  return kComOk;
}
i32 UnRegisterTypeLib(const GUID* id, u16, u16, u32, u32) {
  if (!id) return kComInvalidArgument;
  char16_t text[40];
  StringFromGUID2(id, text, 40);
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // Logged by GUID text, since no path is passed here; version, language and system kind are
  // dropped.
  s.typeLibraries.push_back(u"-" + std::u16string(text));
  return kComOk;
}
i32 LoadTypeLib(const char16_t*, void** library) {
  if (library) *library = nullptr;
  return kTypeCantLoadLibrary;
}
i32 LoadRegTypeLib(const GUID*, u16, u16, u32, void** library) {
  if (library) *library = nullptr;
  return kTypeCantLoadLibrary;
}
i32 OleCreatePropertyFrame(void*, u32, u32, const char16_t*, u32, void**, u32, const GUID*, u32, u32, void*) {
  return kComNotImplemented;  // there are no property pages to show
}

// The functions above have internal linkage, so this table is how they leave the file; a new one
// needs an entry here.
const PlatformFunction kOle32[] = {
    {"CoCreateInstance", PlatformAddress(CoCreateInstance)},
    {"CoFreeUnusedLibraries", PlatformAddress(CoFreeUnusedLibraries)},
    {"CoGetClassObject", PlatformAddress(CoGetClassObject)},
    {"CoGetObject", PlatformAddress(CoGetObject)},
    {"CoInitialize", PlatformAddress(CoInitialize)},
    {"CoInitializeEx", PlatformAddress(CoInitializeEx)},
    {"CoTaskMemAlloc", PlatformAddress(CoTaskMemAlloc)},
    {"CoTaskMemFree", PlatformAddress(CoTaskMemFree)},
    {"CoTaskMemRealloc", PlatformAddress(CoTaskMemRealloc)},
    {"CoUninitialize", PlatformAddress(CoUninitialize)},
    {"CreateOleAdviseHolder", PlatformAddress(CreateOleAdviseHolder)},
    {"OleRegEnumVerbs", PlatformAddress(OleRegEnumVerbs)},
    {"OleRegGetMiscStatus", PlatformAddress(OleRegGetMiscStatus)},
    {"OleRegGetUserType", PlatformAddress(OleRegGetUserType)},
    {"OleSaveToStream", PlatformAddress(OleSaveToStream)},
    {"ReadClassStm", PlatformAddress(ReadClassStm)},
    {"StringFromGUID2", PlatformAddress(StringFromGUID2)},
    {"WriteClassStm", PlatformAddress(WriteClassStm)},
};

const PlatformFunction kOleAut32[] = {
    {"SysAllocString", PlatformAddress(SysAllocString)},
    {"SysAllocStringByteLen", PlatformAddress(SysAllocStringByteLen)},
    {"SysFreeString", PlatformAddress(SysFreeString)},
    {"SysStringLen", PlatformAddress(SysStringLen)},
    {"SysStringByteLen", PlatformAddress(SysStringByteLen)},
    {"VariantInit", PlatformAddress(VariantInit)},
    {"VariantClear", PlatformAddress(VariantClear)},
    {"VariantChangeType", PlatformAddress(VariantChangeType)},
    {"VarUI4FromStr", PlatformAddress(VarUI4FromStr)},
    {"RegisterTypeLib", PlatformAddress(RegisterTypeLib)},
    {"UnRegisterTypeLib", PlatformAddress(UnRegisterTypeLib)},
    {"LoadTypeLib", PlatformAddress(LoadTypeLib)},
    {"LoadRegTypeLib", PlatformAddress(LoadRegTypeLib)},
    {"OleCreatePropertyFrame", PlatformAddress(OleCreatePropertyFrame)},
};

}  // namespace

// The object is created with a count of one and deletes itself at zero, so it must live on the
// heap. The count is a plain integer without a lock.
u32 PlatformFileDialog::Release() {
  const u32 left = --references_;
  if (left == 0) delete this;
  return left;
}

namespace {

// Gives the thread's open record, creating it on first use. The save flag is taken only at
// creation and does not alter a record that is already open.
PlatformDialogRecord& Current(bool save) {
  if (!t_current) {
    t_current = new PlatformDialogRecord;
    t_current->save = save;
  }
  return *t_current;
}

}  // namespace

i32 PlatformFileDialog::SetOptions(u32 options) {
  Current(save_).options = options;
  return kComOk;
}
i32 PlatformFileDialog::SetTitle(const char16_t* title) {
  // A null text is stored as an empty one, since a std::u16string cannot be assigned from a null
  // pointer.
  Current(save_).title = title ? title : u"";
  return kComOk;
}
i32 PlatformFileDialog::SetFileName(const char16_t* name) {
  Current(save_).fileName = name ? name : u"";
  return kComOk;
}
i32 PlatformFileDialog::SetDefaultExtension(const char16_t* extension) {
  Current(save_).extension = extension ? extension : u"";
  return kComOk;
}
// Replaces the whole filter list. A count of zero empties it, and then the array may be null; null
// names or patterns become empty strings.
i32 PlatformFileDialog::SetFileTypes(u32 count, const WinFileType* types) {
  if (count && !types) return kComInvalidArgument;
  auto& record = Current(save_).types;
  record.clear();
  for (u32 i = 0; i < count; ++i) {
    record.emplace_back(types[i].name ? types[i].name : u"", types[i].pattern ? types[i].pattern : u"");
  }
  return kComOk;
}
// Notes only that a folder was given; the item is neither kept nor examined.
i32 PlatformFileDialog::SetFolder(void* item) {
  if (!item) return kComInvalidArgument;
  Current(save_).folderSet = true;
  return kComOk;
}
// Closes the thread's record, even one that no setter touched, and files it under the lock. The
// answer is copied and stays in place, so later choosers get the same path until
// PlatformDialogChoose or PlatformComClear changes it.
i32 PlatformFileDialog::Show(void*) {
  PlatformDialogRecord record = Current(save_);
  delete t_current;
  t_current = nullptr;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.shown.push_back(record);
  chosen_ = s.answer;
  return chosen_.empty() ? kComCancelled : kComOk;
}
// Works only after a Show that got a path; before that, or after a cancelled one, chosen_ is
// empty. Each call makes a new item.
i32 PlatformFileDialog::GetResult(void** item) {
  if (!item) return kComInvalidArgument;
  *item = nullptr;
  if (chosen_.empty()) return static_cast<i32>(0x8000FFFF);  // E_UNEXPECTED
  *item = new (std::nothrow) PlatformShellItem(chosen_);
  return *item ? kComOk : kComOutOfMemory;
}

void PlatformDialogChoose(const std::u16string& path) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.answer = path;
}

std::vector<PlatformDialogRecord> PlatformDialogsShown() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.shown;
}

// Resets the shared state only; initialisation counts and records still open on any thread remain.
void PlatformComClear() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.answer.clear();
  s.shown.clear();
  s.typeLibraries.clear();
}

u32 PlatformComThreadInitialised() { return t_initialised; }

std::vector<std::u16string> PlatformTypeLibraryRecords() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.typeLibraries;
}

const PlatformFunction* PlatformOle32Functions(u32* count) {
  *count = sizeof kOle32 / sizeof kOle32[0];
  return kOle32;
}

const PlatformFunction* PlatformOleAut32Functions(u32* count) {
  *count = sizeof kOleAut32 / sizeof kOleAut32[0];
  return kOleAut32;
}
