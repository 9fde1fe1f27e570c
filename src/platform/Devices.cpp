/*
 * Answers kernel32 calls about devices and drive letters from two separate stores. Opening a
 * device goes through the registry to a driver library, and the handle table in State then leads a
 * control call back to that library's entry point. Drive letters have no state in memory: a query
 * reads the small info file under the state root again, and adding, removing or relabelling a
 * drive changes that file. The two sides meet when a driver is loaded and handed kServices,
 * through which it can add and remove drives. State's lock guards the drivers and handles, not the
 * drive files.
 */
#include "platform/Devices.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"

namespace {

constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorPathNotFound = 3;
constexpr u32 kErrorAccessDenied = 5;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorNotSupported = 50;
constexpr u32 kDriveC = 2;
constexpr u32 kDriveCount = 26;
// Counted in bytes of UTF-8, not in characters, so a label of accented letters reaches the limit
// sooner.
constexpr size_t kLabelMax = 32;
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

using ControlEntry = u32 (*)(u32, const void*, u32, void*, u32, u32*);
using AttachEntry = void (*)(const PlatformDriveServices*);

// One loaded library. Handles name it by its position in State::drivers, so entries must not be
// removed or reordered.
struct Driver {
  std::string image;
  OsHandle module = nullptr;
  ControlEntry control = nullptr;
};

struct State {
  std::mutex lock;
  std::vector<Driver> drivers;  // loaded once, never unloaded
  // Handle value to index in drivers. An index stays right when push_back moves the elements; a
  // pointer would not.
  std::map<uintptr_t, size_t> handles;
  uintptr_t next = 0x7E000001;  // apart from the kernel objects' handles
};

State& Shared() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

const PlatformDriveServices kServices = {PlatformDriveAdd, PlatformDriveRemove};

// The result ends in a slash so that callers can append to it: root "/srv/state" gives
// "/srv/state/drives/". It is empty when there is no state root.
std::string DrivesFolder() {
  char root[1024];
  if (!OsGetStateRoot(false, root, sizeof root)) return {};
  std::string folder = root;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "drives/";
}

// Drive 3 gives "D.drive" in the drives folder. The range is not checked here; ReadInfo and
// PlatformDriveAdd do that before they come here.
std::string InfoPath(u32 drive) {
  const std::string folder = DrivesFolder();
  if (folder.empty()) return {};
  return folder + static_cast<char>('A' + drive) + ".drive";
}

// Type and label of a drive that is there.
bool ReadInfo(u32 drive, u32* type, std::string* label) {
  if (drive >= kDriveCount) return false;
  if (drive == kDriveC) {
    *type = kWinDriveFixed;
    label->clear();
    return true;
  }
  const std::string path = InfoPath(drive);
  u8* data = nullptr;
  const u32 length = path.empty() ? 0 : OsReadWholeFile(&data, path.c_str());
  // A null buffer means no info file could be read, which is how an absent drive shows itself.
  // Otherwise the buffer belongs to this function and is freed once copied.
  if (!data) return false;
  const std::string text(reinterpret_cast<char*>(data), length);
  std::free(data);
  const size_t line = text.find('\n');
  // The type takes one or two characters before the first line feed. "5\nDATA\n" has it at
  // position 1 and gives type 5 and label "DATA".
  if (line == std::string::npos || line == 0 || line > 2) return false;
  *type = static_cast<u32>(text[0] - '0');
  if (line == 2) *type = *type * 10 + static_cast<u32>(text[1] - '0');
  *label = text.substr(line + 1);
  while (!label->empty() && label->back() == '\n') label->pop_back();
  return true;
}

// Type 2 with label "USB" becomes "2\nUSB\n", the form ReadInfo takes apart. Callers must have
// refused labels with a line feed, since the label has to stay on one line.
bool WriteInfo(u32 drive, u32 type, const std::string& label) {
  const std::string text = std::to_string(type) + "\n" + label + "\n";
  const std::string path = InfoPath(drive);
  return !path.empty() &&
         OsWriteFileAtomic(path.c_str(), reinterpret_cast<const u8*>(text.data()), text.size());
}

// "X:\" or "X:/" (or "X:") to the drive number.
bool RootDrive(const char16_t* root, u32* drive) {
  if (!root) return false;
  const char16_t letter = root[0] >= u'a' && root[0] <= u'z' ? static_cast<char16_t>(root[0] - 32) : root[0];
  if (letter < u'A' || letter > u'Z' || root[1] != u':') return false;
  // The checks run left to right and stop at the terminator, so a short string is not read past
  // its end. "d:/" gives drive 3, while "D:\\x" is refused because something follows the slash.
  if (root[2] != 0 && ((root[2] != u'\\' && root[2] != u'/') || root[3] != 0)) return false;
  *drive = static_cast<u32>(letter - u'A');
  return true;
}

// The driver of a service name, loaded on first use; its index or -1.
long FindDriver(State& s, const std::string& name) {
  // A separator in the name would reach a key deeper down than a service's own, so such names are
  // refused before the registry is asked.
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) return -1;
  OsHandle key = nullptr;
  const std::u16string path = PlatformToUtf16(kServiceKey + name);
  if (PlatformRegOpenKeyExW(kWinHkeyLocalMachine, path.c_str(), 0, kWinKeyQueryValue, &key) != 0) return -1;
  u32 type = 0, length = 0;
  std::vector<u8> data;
  // The first query asks just for type and length, so the buffer can be sized and an overlong or
  // non-text value dropped before any data is fetched.
  bool found = PlatformRegQueryValueExW(key, u"ImagePath", nullptr, &type, nullptr, &length) == 0 &&
               length <= 0x2000 && (type == kWinRegSz || type == kWinRegExpandSz);
  if (found) {
    // The two extra zero bytes end the UTF-16 text even when the value was stored without a
    // terminator.
    data.assign(length + 2, 0);
    found = PlatformRegQueryValueExW(key, u"ImagePath", nullptr, &type, data.data(), &length) == 0;
  }
  PlatformRegCloseKey(key);
  if (!found) return -1;
  const std::string image = PlatformToUtf8(reinterpret_cast<const char16_t*>(data.data()));
  if (image.empty()) return -1;
  // Compared by library path, not service name: two services with the same ImagePath share one
  // Driver, and its attach function runs once.
  for (size_t i = 0; i < s.drivers.size(); ++i) {
    if (s.drivers[i].image == image) return static_cast<long>(i);
  }
  Driver driver;
  driver.image = image;
  driver.module = OsLoadLibrary(image.c_str());
  if (!driver.module) return -1;
  driver.control = reinterpret_cast<ControlEntry>(OsGetProcAddress(driver.module, "VemoxDriverControl"));
  if (!driver.control) {
    OsFreeLibrary(driver.module);
    return -1;
  }
  // CreateFile holds State's lock here, and that lock is not recursive. The attach function may
  // call both drive services, which do not take it, but opening, controlling or closing a device
  // on this thread would deadlock.
  if (auto attach = reinterpret_cast<AttachEntry>(OsGetProcAddress(driver.module, "VemoxDriverAttach")))
    attach(&kServices);
  s.drivers.push_back(driver);
  return static_cast<long>(s.drivers.size() - 1);
}

OsHandle CreateFile(const char16_t* name, u32, u32, void*, u32, u32, OsHandle) {
  // All bits set is Win32's INVALID_HANDLE_VALUE; callers test for that and not for null.
  const OsHandle invalid = reinterpret_cast<OsHandle>(~uintptr_t{0});
  const std::string path = PlatformToUtf8(name);
  if (path.compare(0, 4, "\\\\.\\") != 0) {
    // Only devices here; files are the file facade's.
    OsSetLastError(path.empty() ? kErrorPathNotFound : kErrorAccessDenied);
    return invalid;
  }
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  const long driver = FindDriver(s, path.substr(4));
  if (driver < 0) {
    OsSetLastError(kErrorFileNotFound);
    return invalid;
  }
  // Each successful open gets a number of its own, so two opens of one device can be closed
  // independently while sharing the driver.
  const uintptr_t handle = s.next++;
  s.handles[handle] = static_cast<size_t>(driver);
  OsSetLastError(0);
  return reinterpret_cast<OsHandle>(handle);
}

i32 DeviceIoControl(OsHandle handle, u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                    void* overlapped) {
  if (returned) *returned = 0;
  if (overlapped) {
    OsSetLastError(kErrorNotSupported);
    return 0;
  }
  // The entry point is copied out under the lock and called after its release, so a driver may
  // itself open devices, and calls can overlap. The pointer stays good even if the handle is
  // closed meanwhile, because drivers are not unloaded.
  ControlEntry control = nullptr;
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it != s.handles.end()) control = s.drivers[it->second].control;
  }
  if (!control) {
    OsSetLastError(kErrorInvalidHandle);
    return 0;
  }
  if ((inSize && !in) || (outSize && !out)) {
    OsSetLastError(kErrorInvalidParameter);
    return 0;
  }
  u32 written = 0;
  const u32 error = control(code, in, inSize, out, outSize, &written);
  // A driver may report more than the buffer holds; with outSize 16 and 40 reported, the caller is
  // told 16.
  if (returned) *returned = written > outSize ? outSize : written;
  OsSetLastError(error);
  return error == 0 ? 1 : 0;
}

u32 GetLogicalDrives() {
  // Bit n stands for drive n. C alone gives 4, and C with D gives 12.
  u32 mask = 1u << kDriveC;
  u32 type = 0;
  std::string label;
  for (u32 drive = 0; drive < kDriveCount; ++drive) {
    if (drive != kDriveC && ReadInfo(drive, &type, &label)) mask |= 1u << drive;
  }
  return mask;
}

u32 GetDriveType(const char16_t* root) {
  u32 drive = 0, type = 0;
  std::string label;
  if (!RootDrive(root, &drive)) return kWinDriveNoRootDir;
  return ReadInfo(drive, &type, &label) ? type : kWinDriveNoRootDir;
}

i32 SetVolumeLabel(const char16_t* root, const char16_t* label) {
  u32 drive = 0, type = 0;
  std::string old;
  if (!RootDrive(root, &drive) || !ReadInfo(drive, &type, &old)) {
    OsSetLastError(kErrorPathNotFound);
    return 0;
  }
  const std::string text = PlatformToUtf8(label);
  // The length limit and the ban on line feeds match PlatformDriveAdd, so a relabelled drive still
  // fits the info file's layout.
  if (drive == kDriveC || text.size() > kLabelMax || text.find('\n') != std::string::npos) {
    OsSetLastError(drive == kDriveC ? kErrorAccessDenied : kErrorInvalidParameter);
    return 0;
  }
  if (!WriteInfo(drive, type, text)) {
    OsSetLastError(kErrorAccessDenied);
    return 0;
  }
  return 1;
}

i32 GetVolumeInformation(const char16_t* root, char16_t* label, u32 labelSize, u32* serial, u32* maxComponent,
                         u32* flags, char16_t* fileSystem, u32 fileSystemSize) {
  u32 drive = 0, type = 0;
  std::string text;
  if (!RootDrive(root, &drive) || !ReadInfo(drive, &type, &text)) {
    OsSetLastError(kErrorPathNotFound);
    return 0;
  }
  const std::u16string wide = PlatformToUtf16(text);
  if (label) {
    // labelSize counts UTF-16 units including the terminator: "DATA" needs 5. This check comes
    // before any output is written, so a failed call leaves the caller's buffers as they were.
    if (wide.size() + 1 > labelSize) {
      OsSetLastError(kErrorInvalidParameter);
      return 0;
    }
    std::memcpy(label, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  }
  // Derived from the letter, so it is stable between calls and differs between drives: E, drive 4,
  // gets 0x56580004.
  if (serial) *serial = 0x56580000u + drive;
  if (maxComponent) *maxComponent = 255;
  if (flags) *flags = 0;
  if (fileSystem && fileSystemSize >= 5) std::memcpy(fileSystem, u"NTFS", 5 * sizeof(char16_t));
  return 1;
}

}  // namespace

bool PlatformDriveAdd(u32 drive, u32 type, const char* label) {
  if (drive >= kDriveCount || drive == kDriveC || type < kWinDriveRemovable || type > kWinDriveCdrom) return false;
  const std::string text = label ? label : "";
  if (text.size() > kLabelMax || text.find('\n') != std::string::npos) return false;
  u32 oldType = 0;
  std::string old;
  // A letter in use is refused and not overwritten; it has to be removed first.
  if (ReadInfo(drive, &oldType, &old)) return false;
  const std::string folder = DrivesFolder();
  if (folder.empty() || !OsCreatePath((folder + static_cast<char>('A' + drive) + "/").c_str())) return false;
  const std::string contents = folder + static_cast<char>('A' + drive);
  if (!OsCreateDirectory(contents.c_str()) && !OsPathExists(contents.c_str())) return false;
  // The info file is what makes a drive present, so it is written last, when its folder exists.
  return WriteInfo(drive, type, text);
}

bool PlatformDriveRemove(u32 drive) {
  u32 type = 0;
  std::string label;
  if (drive == kDriveC || !ReadInfo(drive, &type, &label)) return false;
  const std::string contents = DrivesFolder() + static_cast<char>('A' + drive);
  OsDeleteFolderContents(contents.c_str());
  OsRemoveDirectory(contents.c_str());
  // Deleted last, so the letter counts as present until its contents have been dealt with. The
  // result depends on this step alone.
  return OsDeleteFile(InfoPath(drive).c_str());
}

std::string PlatformDriveFolder(u32 drive) {
  u32 type = 0;
  std::string label;
  if (drive == kDriveC || !ReadInfo(drive, &type, &label)) return {};
  return DrivesFolder() + static_cast<char>('A' + drive);
}

std::string PlatformDriveLabel(u32 drive) {
  u32 type = 0;
  std::string label;
  return ReadInfo(drive, &type, &label) ? label : std::string();
}

void PlatformDrivesClear() {
  for (u32 drive = 0; drive < kDriveCount; ++drive) {
    // Absent letters simply return false, so no check for presence is needed first.
    if (drive != kDriveC) PlatformDriveRemove(drive);
  }
}

bool PlatformDeviceClose(OsHandle handle) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // Just forgets the handle. The driver is not told and its library stays loaded for the next
  // open.
  return s.handles.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

const PlatformFunction* PlatformDeviceFunctions(u32* count) {
  // Function-local: asked for while the kernel32 table is made, which may be
  // during another file's static initialisation.
  static const PlatformFunction devices[] = {
      {"CreateFileW", PlatformAddress(CreateFile)},
      {"DeviceIoControl", PlatformAddress(DeviceIoControl)},
      {"GetLogicalDrives", PlatformAddress(GetLogicalDrives)},
      {"GetDriveTypeW", PlatformAddress(GetDriveType)},
      {"SetVolumeLabelW", PlatformAddress(SetVolumeLabel)},
      {"GetVolumeInformationW", PlatformAddress(GetVolumeInformation)},
  };
  *count = sizeof devices / sizeof devices[0];
  return devices;
}
