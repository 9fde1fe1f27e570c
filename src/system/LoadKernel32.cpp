// The kernel32 loader.
#include "system/LoadKernel32.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "system/LoadPsAPI.h"

namespace {

// In table order.
constexpr const char* kNames[] = {
    "GetNativeSystemInfo",
    "IsWow64Process",
    "GetBinaryTypeW",
    "LocalFree",
    "GetEnvironmentStringsW",
    "GetCommandLineW",
    "GetLongPathNameW",
    "GetLocaleInfoW",
    "CreateProcessW",
    "CreateProcessAsUserW",
    "SetCurrentDirectoryW",
    "GetTempPathW",
    "GetComputerNameW",
    "FindFirstFileW",
    "FindNextFileW",
    "FindClose",
    "SetFileAttributesW",
    "GetFileAttributesW",
    "CopyFileW",
    "MoveFileExW",
    "DeleteFileW",
    "CreateDirectoryW",
    "RemoveDirectoryW",
    "BeginUpdateResourceW",
    "UpdateResourceW",
    "EndUpdateResourceW",
    "FindResourceExW",
    "SizeofResource",
    "LoadResource",
    "LockResource",
    "OpenMutexW",
    "CreateMutexW",
    "ReleaseMutex",
    "OpenFileMappingW",
    "CreateFileMappingW",
    "MapViewOfFile",
    "UnmapViewOfFile",
    "OpenEventW",
    "CreateEventW",
    "SetEvent",
    "ResetEvent",
    "WaitForSingleObject",
    "WaitForSingleObjectEx",
    "GetProcessHandleCount",
    "GetProcessMemoryInfo",
    "CreateFileW",
    "DeviceIoControl",
    "GetLogicalDrives",
    "GetDriveTypeW",
    "SetVolumeLabelW",
    "GetVolumeInformationW",
    "GetThreadUILanguage",
    "SetThreadUILanguage",
};
// Names and Table members are paired by position, and this checks only the count of names. A new
// function needs its name and its member at the same place in both lists, and a new number here;
// two swapped names would still compile and bind a pointer of the wrong type.
static_assert(sizeof kNames / sizeof kNames[0] == 53);

// The static is filled once, on the first call, so the pointer returned stays valid for later
// users of the registration.
const LoadBuiltinLibrary* Kernel32Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformKernel32Functions(&count);
    return LoadBuiltinLibrary{"kernel32", functions, count};
  }();
  return &library;
}

// A UTF-16 copy of an argument, freed with the scope. `ok` is false when a
// given text could not be converted; a null text stays null.
class WideArg {
 public:
  explicit WideArg(const char* text) { ok_ = CLoad::ToWide(text, &wide_); }
  ~WideArg() { std::free(wide_); }
  WideArg(const WideArg&) = delete;
  WideArg& operator=(const WideArg&) = delete;
  // Also true for a null text. Methods that hand a null on to the system test Ok; those that
  // refuse a null test Given.
  bool Ok() const { return ok_; }
  // Present and converted.
  bool Given() const { return ok_ && wide_ != nullptr; }
  // Writable, because CreateProcessW takes its command line as a non-const text. The pointer is
  // valid only as long as this object.
  char16_t* Get() const { return wide_; }

 private:
  char16_t* wide_ = nullptr;
  bool ok_ = false;
};

// A resource type or name: a value below 0x10000 is a numeric identifier.
class ResourceArg {
 public:
  explicit ResourceArg(const char* value) {
    // Such a value is no address and must not be read as text. The identifier 16, for example,
    // arrives as a pointer of value 16 and leaves as a UTF-16 pointer of value 16. Null falls in
    // this range too, so it counts as identifier 0 and Ok is true.
    if (reinterpret_cast<uintptr_t>(value) < 0x10000) {
      id_ = reinterpret_cast<const char16_t*>(value);
      ok_ = true;
    } else {
      ok_ = CLoad::ToWide(value, &wide_);
    }
  }
  ~ResourceArg() { std::free(wide_); }
  ResourceArg(const ResourceArg&) = delete;
  ResourceArg& operator=(const ResourceArg&) = delete;
  bool Ok() const { return ok_; }
  // Only a converted text is owned and freed; the identifier is a plain number in pointer form,
  // which is why it has a field of its own.
  const char16_t* Get() const { return wide_ ? wide_ : id_; }

 private:
  char16_t* wide_ = nullptr;
  const char16_t* id_ = nullptr;
  bool ok_ = false;
};

// A temporary UTF-16 result buffer of a capacity in characters.
class WideBuffer {
 public:
  // One zeroed unit more than the capacity keeps the result terminated even when a call fills all
  // its units: a capacity of 260 allocates 261. With a capacity of 0 there is still one unit, an
  // empty text. Get is null when the allocation fails, so callers test it before use.
  explicit WideBuffer(u32 units) : data_(static_cast<char16_t*>(std::calloc(units + 1, sizeof(char16_t)))) {}
  ~WideBuffer() { std::free(data_); }
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;
  char16_t* Get() const { return data_; }

 private:
  char16_t* data_;
};

// The UTF-8 form of a result copied when it is shorter than the capacity;
// its length, or -1 when it was not copied (the buffer is then unchanged).
i64 CopyResult(const char16_t* wide, char* buffer, u32 capacity) {
  char* text = nullptr;
  if (!CLoad::ToText(wide, &text)) return -1;
  u32 length = StrLength(text);
  i64 result = -1;
  // The capacity counts bytes here, while the system call counted UTF-16 units, so a text that
  // fitted there may not fit now. One "é" is one unit but two bytes: it needs a capacity of 3 with
  // its terminator, and a capacity of 2 gives -1.
  if (buffer && length < capacity) {
    std::memcpy(buffer, text, length + 1);
    result = length;
  }
  std::free(text);
  return result;
}

}  // namespace

CLoadKernel32::CLoadKernel32() {
  SetFallback(true);
  LoadRegisterBuiltin(Kernel32Builtin());
  // The name must stay the same here, in the built-in library's record and in Resolve.
  LoadRegister(this, "kernel32", true);
}

// The kept command line is freed here and not in Unload, so a pointer from GetCommandLineW lives
// as long as the loader.
CLoadKernel32::~CLoadKernel32() {
  LoadUnregister(this);
  CLoadKernel32::Unload();
  std::free(commandLine_.exchange(nullptr));
}

bool CLoadKernel32::Resolve() {
  // The shell32 check applies only while no load has been tried; after that Resolve goes straight
  // to the table.
  if (IsNotTried()) {
    // The search of a load tests files through this loader and names the
    // system folder through the shell32 loader, so shell32 comes first.
    CLoad* shell = LoadFind("shell32");
    // Leaves before anything is bound, so this false means "not yet" and not that the library is
    // missing.
    if (shell && !shell->IsLoaded()) return false;
  }
  // Without a list of mandatory entries a function may be absent and leave its pointer null. Code
  // that depends on a certain function therefore tests its pointer, as GetProcessMemoryInfo and
  // IsFileMappingAvailable do.
  return ResolveTable("kernel32", kNames, &table_, nullptr);
}

void CLoadKernel32::Unload() { UnloadTable(&table_); }

i32 CLoadKernel32::GetBinaryTypeW(const char* fileName, u32* type) {
  WideArg name(fileName);
  if (!name.Given()) return 0;
  return Call(table_.GetBinaryTypeW, i32{0}, name.Get(), type);
}

// LocalFree answers null on success, so the failure value has to be the block itself: the first
// `memory` is that value, the second the argument.
void* CLoadKernel32::LocalFree(void* memory) { return Call(table_.LocalFree, memory, memory); }

const char* CLoadKernel32::GetCommandLineW() {
  if (char* kept = commandLine_.load()) return kept;
  char16_t* line = Call(table_.GetCommandLineW, static_cast<char16_t*>(nullptr));
  char* text = nullptr;
  // A failure is not kept, so a later call tries again.
  if (!line || !ToText(line, &text)) return nullptr;
  // Two first callers may both convert; the first text kept is the one.
  char* expected = nullptr;
  // When another thread was first, the exchange writes its pointer into `expected`; this copy is
  // freed and the kept one returned, so all callers share one text. The strong form matters: a
  // weak exchange may fail without a rival and would leave `expected` null.
  if (!commandLine_.compare_exchange_strong(expected, text)) {
    std::free(text);
    return expected;
  }
  return text;
}

u32 CLoadKernel32::GetLongPathNameW(const char* shortPath, char* buffer, u32 capacity) {
  WideArg path(shortPath);
  if (!path.Given()) return 0;
  WideBuffer wide(capacity);
  if (!wide.Get()) return 0;
  u32 result = Call(table_.GetLongPathNameW, u32{0}, path.Get(), wide.Get(), capacity);
  // The system answers the length without terminator on success, but the size it needs when the
  // buffer is too small. A path of 10 units with a capacity of 10 answers 11, and nothing usable
  // was written.
  if (result == 0 || result >= capacity) return 0;
  i64 length = CopyResult(wide.Get(), buffer, capacity);
  // The length is that of the UTF-8 text in bytes, without the terminator.
  return length < 0 ? 0 : static_cast<u32>(length);
}

i32 CLoadKernel32::GetLocaleInfoW(u32 locale, u32 type, char* buffer, i32 capacity) {
  // Emptied first, so that the caller finds an empty text after any failure below.
  if (buffer && capacity > 0) buffer[0] = 0;
  u32 units = capacity > 0 ? static_cast<u32>(capacity) : 0;
  WideBuffer wide(units);
  if (!wide.Get()) return 0;
  i32 result = Call(table_.GetLocaleInfoW, i32{0}, locale, type, wide.Get(), capacity);
  if (result <= 0) return result;
  i64 length = CopyResult(wide.Get(), buffer, units);
  // Counts bytes without the terminator, where the system's own count includes it: "USD" gives 3
  // here and 4 there. A capacity of 0 always ends in 0 or less, so this method cannot be used to
  // ask for the needed size.
  return length < 0 ? 0 : static_cast<i32>(length);
}

i32 CLoadKernel32::CreateProcessW(const char* application, const char* commandLine,
                                  WinSecurityAttributes* processAttributes,
                                  WinSecurityAttributes* threadAttributes, i32 inheritHandles, u32 flags,
                                  void* environment, const char* directory, WinStartupInfoW* startup,
                                  WinProcessInformation* information) {
  WideArg app(application), line(commandLine), folder(directory);
  // Null has a meaning for each of the three: the program is taken from the command line, the
  // command line from the program, the folder from the calling process. A failed conversion must
  // therefore stop here, or it would pass as such a null and start something else. The environment
  // block is not converted; the caller supplies it in the form that the flags announce.
  if (!app.Ok() || !line.Ok() || !folder.Ok()) return 0;
  return Call(table_.CreateProcessW, i32{0}, app.Get(), line.Get(), processAttributes, threadAttributes,
              inheritHandles, flags, environment, folder.Get(), startup, information);
}

i32 CLoadKernel32::CreateProcessAsUserW(OsHandle token, const char* application, const char* commandLine,
                                        WinSecurityAttributes* processAttributes,
                                        WinSecurityAttributes* threadAttributes, i32 inheritHandles,
                                        u32 flags, void* environment, const char* directory,
                                        WinStartupInfoW* startup, WinProcessInformation* information) {
  WideArg app(application), line(commandLine), folder(directory);
  // The same rule as in CreateProcessW: a text that could not be converted must not pass as an
  // omitted one.
  if (!app.Ok() || !line.Ok() || !folder.Ok()) return 0;
  return Call(table_.CreateProcessAsUserW, i32{0}, token, app.Get(), line.Get(), processAttributes,
              threadAttributes, inheritHandles, flags, environment, folder.Get(), startup, information);
}

i32 CLoadKernel32::SetCurrentDirectoryW(const char* folder) {
  WideArg path(folder);
  if (!path.Ok()) return 0;
  return Call(table_.SetCurrentDirectoryW, i32{0}, path.Get());
}

u32 CLoadKernel32::GetTempPathW(u32 capacity, char* buffer) {
  WideBuffer wide(capacity);
  if (!wide.Get()) return 0;
  u32 result = Call(table_.GetTempPathW, u32{0}, capacity, wide.Get());
  if (result == 0 || result >= capacity) return 0;
  i64 length = CopyResult(wide.Get(), buffer, capacity);
  // One more than the byte length, unlike GetLongPathNameW: "C:\Temp\" has 8 bytes and answers 9.
  return length < 0 ? 0 : static_cast<u32>(length) + 1;
}

i32 CLoadKernel32::GetComputerNameW(char* buffer, u32* capacity) {
  if (!capacity) return 0;
  // The call gets a copy of the count, so the caller's value stays as it was on every failure. On
  // success it becomes the byte length plus one: "HOST" sets 5, where the system itself would
  // report 4.
  u32 units = *capacity;
  WideBuffer wide(units);
  if (!wide.Get()) return 0;
  i32 result = Call(table_.GetComputerNameW, i32{0}, wide.Get(), &units);
  if (!result) return result;
  i64 length = CopyResult(wide.Get(), buffer, *capacity);
  if (length < 0) return 0;
  *capacity = static_cast<u32>(length) + 1;
  return result;
}

OsHandle CLoadKernel32::FindFirstFileW(const char* pattern, WinFindDataW* data) {
  WideArg text(pattern);
  // Null says that the search could not be made. When the system call runs and finds nothing, its
  // own answer, INVALID_HANDLE_VALUE on Windows, is returned instead. The names in the result data
  // stay UTF-16.
  if (!text.Given()) return nullptr;
  return Call(table_.FindFirstFileW, static_cast<OsHandle>(nullptr), text.Get(), data);
}

i32 CLoadKernel32::FindNextFileW(OsHandle find, WinFindDataW* data) {
  return Call(table_.FindNextFileW, i32{0}, find, data);
}

i32 CLoadKernel32::FindClose(OsHandle find) { return Call(table_.FindClose, i32{0}, find); }

i32 CLoadKernel32::SetFileAttributesW(const char* fileName, u32 attributes) {
  WideArg name(fileName);
  if (!name.Given()) return 0;
  return Call(table_.SetFileAttributesW, i32{0}, name.Get(), attributes);
}

u32 CLoadKernel32::GetFileAttributesW(const char* fileName) {
  WideArg name(fileName);
  if (!name.Given()) return kWinInvalidFileAttributes;
  return Call(table_.GetFileAttributesW, kWinInvalidFileAttributes, name.Get());
}

i32 CLoadKernel32::CopyFileW(const char* source, const char* target, i32 failIfExists) {
  WideArg from(source), to(target);
  if (!from.Ok() || !to.Ok()) return 0;
  return Call(table_.CopyFileW, i32{0}, from.Get(), to.Get(), failIfExists);
}

i32 CLoadKernel32::MoveFileExW(const char* source, const char* target, u32 flags) {
  WideArg from(source), to(target);
  // A null target is a valid request: with the delay-until-reboot flag it deletes the source. A
  // target that failed to convert must not reach the system as null.
  if (!from.Ok() || !to.Ok()) return 0;
  return Call(table_.MoveFileExW, i32{0}, from.Get(), to.Get(), flags);
}

i32 CLoadKernel32::DeleteFileW(const char* fileName) {
  WideArg name(fileName);
  if (!name.Ok()) return 0;
  return Call(table_.DeleteFileW, i32{0}, name.Get());
}

i32 CLoadKernel32::CreateDirectoryW(const char* folder, WinSecurityAttributes* attributes) {
  WideArg name(folder);
  if (!name.Ok()) return 0;
  return Call(table_.CreateDirectoryW, i32{0}, name.Get(), attributes);
}

i32 CLoadKernel32::RemoveDirectoryW(const char* folder) {
  WideArg name(folder);
  if (!name.Ok()) return 0;
  return Call(table_.RemoveDirectoryW, i32{0}, name.Get());
}

// Starts the sequence of a resource change: the handle returned goes to UpdateResourceW for each
// resource and then to EndUpdateResourceW, which writes the changes or, with a nonzero `discard`,
// drops them.
OsHandle CLoadKernel32::BeginUpdateResourceW(const char* fileName, i32 deleteExisting) {
  WideArg name(fileName);
  if (!name.Ok()) return nullptr;
  return Call(table_.BeginUpdateResourceW, static_cast<OsHandle>(nullptr), name.Get(), deleteExisting);
}

i32 CLoadKernel32::UpdateResourceW(OsHandle update, const char* type, const char* name, u32 language,
                                   void* data, u32 size) {
  ResourceArg kind(type), id(name);
  if (!kind.Ok() || !id.Ok()) return 0;
  // The table's function takes a 16-bit language, so the upper half is cut off: 0x10409 passes as
  // 0x0409.
  return Call(table_.UpdateResourceW, i32{0}, update, kind.Get(), id.Get(),
              static_cast<u16>(language & 0xFFFF), data, size);
}

i32 CLoadKernel32::EndUpdateResourceW(OsHandle update, i32 discard) {
  return Call(table_.EndUpdateResourceW, i32{0}, update, discard);
}

// The handle found here goes, with the same module, to SizeofResource for the byte count and to
// LoadResource, whose result LockResource turns into the address of the data.
OsHandle CLoadKernel32::FindResourceExW(OsHandle module, const char* type, const char* name, u16 language) {
  ResourceArg kind(type), id(name);
  if (!kind.Ok() || !id.Ok()) return nullptr;
  return Call(table_.FindResourceExW, static_cast<OsHandle>(nullptr), module, kind.Get(), id.Get(), language);
}

u32 CLoadKernel32::SizeofResource(OsHandle module, OsHandle resource) {
  return Call(table_.SizeofResource, u32{0}, module, resource);
}

OsHandle CLoadKernel32::LoadResource(OsHandle module, OsHandle resource) {
  return Call(table_.LoadResource, static_cast<OsHandle>(nullptr), module, resource);
}

void* CLoadKernel32::LockResource(OsHandle data) {
  return Call(table_.LockResource, static_cast<void*>(nullptr), data);
}

OsHandle CLoadKernel32::OpenMutexW(u32 access, i32 inherit, const char* name) {
  WideArg text(name);
  if (!text.Ok()) return nullptr;
  return Call(table_.OpenMutexW, static_cast<OsHandle>(nullptr), access, inherit, text.Get());
}

OsHandle CLoadKernel32::CreateMutexW(WinSecurityAttributes* attributes, i32 initialOwner, const char* name) {
  WideArg text(name);
  // A null name creates an unnamed mutex. A name that failed to convert must not end up as one,
  // since no other process could open it by name.
  if (!text.Ok()) return nullptr;
  return Call(table_.CreateMutexW, static_cast<OsHandle>(nullptr), attributes, initialOwner, text.Get());
}

i32 CLoadKernel32::ReleaseMutex(OsHandle mutex) { return Call(table_.ReleaseMutex, i32{0}, mutex); }

OsHandle CLoadKernel32::OpenFileMappingW(u32 access, i32 inherit, const char* name) {
  WideArg text(name);
  if (!text.Given()) return nullptr;
  return Call(table_.OpenFileMappingW, static_cast<OsHandle>(nullptr), access, inherit, text.Get());
}

OsHandle CLoadKernel32::CreateFileMappingW(OsHandle file, WinSecurityAttributes* attributes, u32 protect,
                                           u32 sizeHigh, u32 sizeLow, const char* name) {
  WideArg text(name);
  // Stricter than the mutexes and events: a null name is refused, so unnamed mappings cannot be
  // made through this loader.
  if (!text.Given()) return nullptr;
  return Call(table_.CreateFileMappingW, static_cast<OsHandle>(nullptr), file, attributes, protect, sizeHigh,
              sizeLow, text.Get());
}

void* CLoadKernel32::MapViewOfFile(OsHandle mapping, u32 access, u32 offsetHigh, u32 offsetLow,
                                   size_t bytes) {
  // The two offset halves form one 64-bit position: 0x100010000 is passed as high 1 and low
  // 0x10000. A size of 0 maps from there to the end of the mapping.
  return Call(table_.MapViewOfFile, static_cast<void*>(nullptr), mapping, access, offsetHigh, offsetLow,
              bytes);
}

i32 CLoadKernel32::UnmapViewOfFile(const void* view) { return Call(table_.UnmapViewOfFile, i32{0}, view); }

OsHandle CLoadKernel32::OpenEventW(u32 access, i32 inherit, const char* name) {
  WideArg text(name);
  if (!text.Ok()) return nullptr;
  return Call(table_.OpenEventW, static_cast<OsHandle>(nullptr), access, inherit, text.Get());
}

OsHandle CLoadKernel32::CreateEventW(WinSecurityAttributes* attributes, i32 manualReset, i32 initialState,
                                     const char* name) {
  WideArg text(name);
  // As with mutexes, null makes an unnamed event and passes, while a failed conversion does not.
  if (!text.Ok()) return nullptr;
  return Call(table_.CreateEventW, static_cast<OsHandle>(nullptr), attributes, manualReset, initialState,
              text.Get());
}

i32 CLoadKernel32::SetEvent(OsHandle event) { return Call(table_.SetEvent, i32{0}, event); }

i32 CLoadKernel32::ResetEvent(OsHandle event) { return Call(table_.ResetEvent, i32{0}, event); }

u32 CLoadKernel32::WaitForSingleObject(OsHandle object, u32 milliseconds) {
  return Call(table_.WaitForSingleObject, kWinWaitFailed, object, milliseconds);
}

u32 CLoadKernel32::WaitForSingleObjectEx(OsHandle object, u32 milliseconds, i32 alertable) {
  return Call(table_.WaitForSingleObjectEx, kWinWaitFailed, object, milliseconds, alertable);
}

i32 CLoadKernel32::GetProcessHandleCount(OsHandle process, u32* count) {
  return Call(table_.GetProcessHandleCount, i32{0}, process, count);
}

i32 CLoadKernel32::GetProcessMemoryInfo(OsHandle process, WinProcessMemoryCounters* counters, u32 size) {
  bool own = false;
  {
    // The pointer is read only inside an entered scope. The braces end that scope before the real
    // call, which goes through Call or through the psapi loader.
    CallScope scope(this);
    own = scope.Entered() && table_.GetProcessMemoryInfo != nullptr;
  }
  // Taken when the function is absent and also when this loader could not be entered at all.
  if (!own) return LoadPsAPI().GetProcessMemoryInfo(process, counters, size);
  return Call(table_.GetProcessMemoryInfo, i32{0}, process, counters, size);
}

bool CLoadKernel32::IsFileMappingAvailable() {
  CallScope scope(this);
  // Resolve accepts a library without these functions, so callers that need shared memory ask here
  // first. The answer holds for this moment only; after a later unload the four methods give their
  // failure values.
  return scope.Entered() && table_.OpenFileMappingW && table_.CreateFileMappingW && table_.MapViewOfFile &&
         table_.UnmapViewOfFile;
}

OsHandle CLoadKernel32::CreateFileW(const char* fileName, u32 access, u32 share, WinSecurityAttributes* security,
                                    u32 disposition, u32 flags, OsHandle templateFile) {
  WideArg name(fileName);
  // The same value as for a failed open, so the caller has a single test; null would not be
  // noticed by code that compares with the invalid handle.
  if (!name.Given()) return kWinInvalidHandle;
  return Call(table_.CreateFileW, kWinInvalidHandle, name.Get(), access, share, security, disposition, flags,
              templateFile);
}

i32 CLoadKernel32::DeviceIoControl(OsHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                                   u32* returned, void* overlapped) {
  return Call(table_.DeviceIoControl, i32{0}, device, code, in, inSize, out, outSize, returned, overlapped);
}

u32 CLoadKernel32::GetLogicalDrives() { return Call(table_.GetLogicalDrives, u32{0}); }

u32 CLoadKernel32::GetDriveTypeW(const char* root) {
  WideArg wide(root);
  // The system reads a null root as the root of the current folder; here it is refused and answers
  // 0, which is also the system's value for an unknown drive type.
  if (!wide.Given()) return 0;
  return Call(table_.GetDriveTypeW, u32{0}, wide.Get());
}

i32 CLoadKernel32::SetVolumeLabelW(const char* root, const char* label) {
  WideArg wideRoot(root);
  WideArg wideLabel(label);
  // A null label is let through, since it asks the system to remove the label. A label that failed
  // to convert stops here, or it would erase the existing one.
  if (!wideRoot.Given() || !wideLabel.Ok()) return 0;
  return Call(table_.SetVolumeLabelW, i32{0}, wideRoot.Get(), wideLabel.Get());
}

i32 CLoadKernel32::GetVolumeInformationW(const char* root, char* label, u32 capacity) {
  WideArg wideRoot(root);
  if (!wideRoot.Given() || !label || capacity == 0) return 0;
  // From here on a failure leaves an empty label; the refusals above leave the buffer untouched.
  label[0] = '\0';
  WideBuffer wide(capacity);
  if (!wide.Get()) return 0;
  // The null pointers skip the serial number, the longest name length, the file system flags and
  // the file system name, which the system treats as optional.
  const i32 ok = Call(table_.GetVolumeInformationW, i32{0}, wideRoot.Get(), wide.Get(), capacity,
                      static_cast<u32*>(nullptr), static_cast<u32*>(nullptr), static_cast<u32*>(nullptr),
                      static_cast<char16_t*>(nullptr), u32{0});
  if (!ok) return 0;
  // Unlike the methods that use CopyResult, the outcome of this conversion is not tested: once the
  // system call has succeeded the answer is 1.
  WideToUtf8Buffer(wide.Get(), label, capacity);
  return 1;
}

u16 CLoadKernel32::GetThreadUILanguage() { return Call(table_.GetThreadUILanguage, u16{0}); }

u16 CLoadKernel32::SetThreadUILanguage(u16 language) {
  return Call(table_.SetThreadUILanguage, u16{0}, language);
}

// The constructor does the registration, so kernel32 enters the loader registry only with the
// first call of this function.
CLoadKernel32& LoadKernel32() {
  static CLoadKernel32 loader;
  return loader;
}
