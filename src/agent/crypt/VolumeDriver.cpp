/*
 * Talks to the volume driver through DeviceIoControl with binary requests whose codes, sizes and
 * offsets depend on the driver version. DriverOpen yields the handle and the version, and the
 * caller passes both to the later calls, since no state is kept here. A request and its answer
 * share one buffer, so the answer overwrites what was sent. A mount looks for the container in the
 * mounted list, builds the request, sends it, reads the status and then announces the drive; a
 * dismount announces the drive once the driver has let it go.
 */
#include "agent/crypt/VolumeDriver.h"

#include <cstring>

#include "agent/crypt/DriveLetters.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "platform/Devices.h"
#include "platform/PlatformText.h"
#include "system/LoadKernel32.h"
#include "system/OsError.h"
#include "system/OsKernelObject.h"

namespace {

constexpr u32 kOpenExisting = 3;
constexpr u32 kSharingViolation = 32;
constexpr u32 kDismountAttempts = 5;
constexpr u32 kFilesOpenWait = 50;
constexpr u32 kResultBadKey = 3;
constexpr u32 kDismountFilesOpen = 7;

// One supported driver version with its last hex digit masked off, and where the fields of its
// mount request lie.
struct LayoutRow {
  u32 masked;
  bool lastDigitSet;  // only for 0x610
  DriverMountLayout layout;
};

// Version 0x71A is masked to 0x710 and uses that row. DriverIsSupported reads the same table, so a
// new row also makes its version accepted; the comparisons with 0x400 and 0x600 further down then
// have to suit it too. A 0 before the braced offsets means that the layout has no network field.
const LayoutRow kLayouts[] = {
    {0x410, false, {704, 4, 524, 528, 600, 620, {612, 616, 624}}},
    {0x420, false, {712, 4, 524, 528, 600, 628, {620, 624, 632}}},
    {0x430, false, {716, 4, 524, 528, 600, 632, {624, 628, 636}}},
    {0x510, false, {716, 4, 524, 528, 600, 624, {616, 620, 628}}},
    {0x600, false, {720, 4, 524, 528, 600, 624, {616, 620, 628}}},
    {0x610, false, {724, 8, 528, 532, 604, 0, {620, 624, 628}}},
    {0x610, true, {728, 12, 532, 536, 608, 0, {624, 628, 632}}},
    {0x620, false, {732, 16, 536, 540, 612, 0, {628, 632, 636}}},
    {0x630, false, {736, 16, 536, 540, 612, 0, {628, 632, 636}}},
    {0x700, false, {736, 16, 536, 540, 612, 0, {628, 632, 636}}},
    {0x710, false, {736, 16, 536, 540, 612, 0, {628, 632, 636}}},
    {0x720, false, {736, 16, 536, 540, 612, 0, {628, 632, 636}}},
};

// Copies bytes, so the offset needs no alignment. There is no bounds check: offset + 4 must lie
// within the buffer.
void Put32(std::vector<u8>* bytes, u32 offset, u32 value) { std::memcpy(bytes->data() + offset, &value, 4); }

u32 Get32(const u8* bytes) {
  u32 value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

// One request: the call succeeded and the driver answered the whole layout.
bool Send(OsHandle device, u32 code, std::vector<u8>* request, u32 answerSize) {
  u32 returned = 0;
  const u32 size = static_cast<u32>(request->size());
  // The same buffer is input and output, so after the call the request's contents can no longer be
  // relied on. A caller that may send again needs a copy.
  if (!LoadKernel32().DeviceIoControl(device, code, request->data(), size, request->data(), size, &returned,
                                      nullptr))
    return false;
  if (returned < answerSize) {
    TraceMessage("Driver - Answer too short (%u of %u bytes)", returned, answerSize);
    // The call itself succeeded, so an error is set here for callers that read the last error
    // after a failure.
    OsSetLastError(kWinErrorInvalidParameter);
    return false;
  }
  return true;
}

}  // namespace

bool DriverIsSupported(u32 version) {
  const u32 masked = version & 0xFF0;
  for (const LayoutRow& row : kLayouts) {
    if (row.masked == masked) return true;
  }
  return false;
}

u32 DriverControlCode(u32 version, u32 request) {
  // Answered before the support test, because DriverOpen asks for this code while the version is
  // still unknown and passes 0.
  if (request == kDriverRequestVersion) return 0x72018;
  // 0 means that there is no request to send; the callers test for it before they use the device.
  if (!DriverIsSupported(version)) return 0;
  const bool early = (version & 0xF00) == 0x400;
  switch (request) {
    case kDriverRequestMount:
      return early ? 0x72000 : 0x22200C;
    case kDriverRequestList:
      return early ? 0x72004 : 0x222018;
    case kDriverRequestDismount:
      return early ? 0x7200C : 0x222010;
    default:
      return 0;
  }
}

bool DriverGetMountLayout(u32 version, DriverMountLayout* layout) {
  const u32 masked = version & 0xFF0;
  const bool lastDigit = (version & 0xF) != 0;
  for (const LayoutRow& row : kLayouts) {
    // Only 0x610 has two layouts: version 0x610 takes the row of 724 bytes, 0x61A the row of 728.
    // For other versions the last digit is ignored.
    if (row.masked != masked || (masked == 0x610 && row.lastDigitSet != lastDigit)) continue;
    *layout = row.layout;
    return true;
  }
  return false;
}

bool DriverBuildMountRequest(u32 version, const char16_t* name, const u8* password, u32 passwordLength, u32 drive,
                             bool network, std::vector<u8>* request) {
  DriverMountLayout layout{};
  if (!name || !DriverGetMountLayout(version, &layout) || passwordLength > kDriverPasswordMax ||
      (passwordLength && !password) || drive >= kDriverDriveCount)
    return false;
  size_t units = 0;
  while (name[units]) ++units;
  // The name must be shorter than its field, so that at least one zero unit is left behind it as
  // the terminator.
  if (units >= kDriverNameUnits) return false;
  // Zero filling supplies the name's terminator and a defined value for the bytes that are not set
  // below.
  request->assign(layout.size, 0);
  std::memcpy(request->data() + layout.name, name, units * sizeof(char16_t));
  Put32(request, layout.passwordLength, passwordLength);
  if (passwordLength) std::memcpy(request->data() + layout.password, password, passwordLength);
  Put32(request, layout.drive, drive);
  // Offset 0 marks a missing field; writing there would change the first word of the request.
  if (layout.network) Put32(request, layout.network, network ? 1 : 0);
  for (u32 one : layout.ones) Put32(request, one, 1);
  return true;
}

u32 DriverDismountSize(u32 version) {
  if (!DriverIsSupported(version)) return 0;
  return (version & 0xFF0) >= 0x600 ? 16 : 12;
}

bool DriverParseMountedList(const u8* answer, u32 length, DriverMountedList* list) {
  *list = DriverMountedList{};
  // With the full size present, the reads below stay inside the answer whatever it contains.
  if (!answer || length < kDriverMountedListSize) return false;
  DriverMountedList parsed;
  parsed.mask = Get32(answer);
  for (u32 drive = 0; drive < kDriverDriveCount; ++drive) {
    // The names follow the 4-byte mask in slots of equal size, one per drive number, whether or
    // not the drive is mounted.
    const u8* at = answer + 4 + drive * kDriverNameUnits * 2;
    std::u16string name;
    bool ended = false;
    for (u32 i = 0; i < kDriverNameUnits && !ended; ++i) {
      // Puts the unit together from low and high byte: 0x41 0x00 gives 0x0041, "A".
      const char16_t unit = static_cast<char16_t>(at[2 * i] | at[2 * i + 1] << 8);
      if (unit == 0) {
        ended = true;
      } else {
        name += unit;
      }
    }
    // A name that fills its slot without a zero rejects the whole answer, and the caller's list
    // stays empty.
    if (!ended) return false;
    parsed.names[drive] = std::move(name);
  }
  *list = std::move(parsed);
  return true;
}

bool DriverParseVersion(const u8* answer, u32 length, u32* version) {
  if (!answer || length < 4) return false;
  *version = Get32(answer);
  return true;
}

// Returns an invalid handle when the device cannot be opened or its version is not supported.
// Whenever another handle comes back, the caller owns it and closes it with DriverClose.
OsHandle DriverOpen(const char* name, u32* version) {
  *version = 0;
  const std::string path = std::string("\\\\.\\") + (name ? name : "");
  OsHandle device = LoadKernel32().CreateFileW(path.c_str(), 0, 0, nullptr, kOpenExisting, 0, nullptr);
  if (device == kWinInvalidHandle) {
    TraceMessage("Driver - Failed to open '%s'", path.c_str());
    return kWinInvalidHandle;
  }
  std::vector<u8> request(4, 0);
  u32 answer = 0;
  if (!Send(device, DriverControlCode(0, kDriverRequestVersion), &request, 4) ||
      !DriverParseVersion(request.data(), 4, &answer)) {
    // The device stays open with version 0. DriverControlCode then gives 0 for list, mount and
    // dismount, so none of these is sent.
    TraceMessage("Driver - Failed to get driver version '%s'", path.c_str());
    return device;
  }
  *version = answer;
  // The version reads as hex digits: 0x71A is traced as "7.1a".
  TraceMessage("Driver - Loaded %s %x.%x", name ? name : "", answer >> 8, answer & 0xFF);
  if (!DriverIsSupported(answer)) {
    TraceMessage("Driver - Version not supported");
    DriverClose(device);
    *version = 0;
    return kWinInvalidHandle;
  }
  return device;
}

void DriverClose(OsHandle device) {
  if (device != kWinInvalidHandle && device != nullptr) OsCloseHandle(device);
}

// The result has one bit per mounted drive. 0 stands for no mounted volume as well as for a failed
// request, so callers cannot tell the two apart.
u32 DriverGetMountedList(OsHandle device, u32 version, DriverMountedList* list) {
  DriverMountedList parsed;
  if (list) *list = DriverMountedList{};
  const u32 code = DriverControlCode(version, kDriverRequestList);
  if (device == kWinInvalidHandle || code == 0) return 0;
  std::vector<u8> request(kDriverMountedListSize, 0);
  if (!Send(device, code, &request, kDriverMountedListSize)) return 0;
  if (!DriverParseMountedList(request.data(), static_cast<u32>(request.size()), &parsed)) {
    TraceMessage("Driver - Mounted list refused (a name without its end)");
    return 0;
  }
  // Only the returned mask is cut to the valid drive numbers; the list keeps the mask as the
  // driver sent it.
  const u32 mask = parsed.mask & ((1u << kDriverDriveCount) - 1);
  if (list) *list = std::move(parsed);
  return mask;
}

bool DriverIsMounted(OsHandle device, u32 version, const char* path, u32* drive) {
  if (!path || !path[0]) return false;
  const bool devicePath = StrCompareNoCaseN(path, "\\Device\\", 8) == 0;
  const std::u16string name = PlatformToUtf16(devicePath ? std::string(path) : std::string("\\??\\") + path);
  DriverMountedList list;
  if (!DriverGetMountedList(device, version, &list)) return false;
  for (u32 n = 0; n < kDriverDriveCount; ++n) {
    if (!list.names[n].empty() && list.names[n] == name) {
      if (drive) *drive = n;
      return true;
    }
  }
  return false;
}

bool DriverVolumeName(std::u16string* name, const char* path, bool* network) {
  *network = false;
  name->clear();
  if (!path || !path[0]) return false;
  std::string text = path;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
    // Keeps the second backslash: "\\srv\share\a.tc" becomes "UNC\srv\share\a.tc".
    text = "UNC" + text.substr(1);
    *network = true;
  } else if (text.size() >= 3 && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z') && text[1] == ':' &&
             text[2] == '\\') {
    const char root[4] = {text[0], ':', '\\', '\0'};
    *network = LoadKernel32().GetDriveTypeW(root) == kWinDriveRemote;
  }
  *name = PlatformToUtf16(text);
  // The same limit as in DriverBuildMountRequest, so a name accepted here fits its field.
  if (name->empty() || name->size() >= kDriverNameUnits) {
    name->clear();
    return false;
  }
  return true;
}

// The drive is both input and output: the wanted number goes in, and the one really used comes
// back on success or when the container was already mounted. On other results it is left
// unchanged.
u32 DriverMount(OsHandle device, u32 version, u32* drive, const char* path, const char* password,
                const char* label) {
  u32 target = drive ? *drive : 0;
  // A wanted drive that is in use or below D, such as 0, is replaced by the first free one.
  if (!DriveIsFree(target)) {
    const i32 free = DriveFindFree();
    // The count serves as "no drive" and is not reported yet, because a container that is already
    // mounted needs no free letter.
    target = free == kDriveNone ? kDriverDriveCount : static_cast<u32>(free);
  }
  u32 mountedOn = 0;
  if (DriverIsMounted(device, version, path, &mountedOn)) {
    TraceMessage("Driver - Already mounted '%s'", path);
    if (drive) *drive = mountedOn;
    return kDriverAlreadyMounted;
  }
  if (target >= kDriverDriveCount) {
    TraceMessage("Driver - No drive available");
    return kDriverMountFailed;
  }
  std::u16string name;
  bool network = false;
  const size_t passwordLength = password ? std::strlen(password) : 0;
  std::vector<u8> request;
  bool built = false;
  if (!DriverIsSupported(version)) {
    TraceMessage("Driver - Unsupported version");
  } else if (passwordLength > kDriverPasswordMax) {
    // It would not fit the request, and a shorter one is another password.
    TraceMessage("Driver - Password too long");
  } else if (!DriverVolumeName(&name, path, &network)) {
    TraceMessage("Driver - Path too long or empty");
  } else {
    built = DriverBuildMountRequest(version, name.c_str(), reinterpret_cast<const u8*>(password),
                                    static_cast<u32>(passwordLength), target, network, &request);
  }
  DriverMountLayout layout{};
  bool sent = false;
  if (built && DriverGetMountLayout(version, &layout)) {
    const u32 code = DriverControlCode(version, kDriverRequestMount);
    // The first attempt may overwrite the request with an answer, so the second one is sent from
    // this copy.
    std::vector<u8> copy = request;
    sent = Send(device, code, &request, layout.size);
    // The second attempt is limited to local volumes and to driver versions up to 6.0.
    if (!sent && !network && (version & 0xFF0) <= 0x600) {
      if (layout.network) Put32(&copy, layout.network, 0);
      request.swap(copy);
      sent = Send(device, code, &request, layout.size);
    }
    // Both buffers carry the password. After a swap this one is the buffer of the first attempt;
    // the other is wiped once its status has been read.
    SecureWipe(copy.data(), static_cast<u32>(copy.size()));
  }
  // Taken before the trace calls below, so that they cannot change the value that is reported.
  const u32 lastError = OsGetLastError();
  u32 result = kDriverMountFailed;
  if (!built) {
    // Nothing reached the driver.
  } else if (!sent) {
    if (lastError == kSharingViolation) {
      TraceMessage("Driver - Failed to mount path (sharing violation)");
    } else {
      TraceMessage("Driver - Failed to mount path (0x%.8X)", lastError);
    }
  } else {
    // The driver puts its status into the first four bytes of the buffer, where 0 means mounted.
    const u32 answer = Get32(request.data());
    if (answer == kResultBadKey) {
      TraceMessage("Driver - Failed to mount path (bad key)");
      result = kDriverBadKey;
    } else if (answer != 0) {
      TraceMessage("Driver - Failed to mount path (err %u)", answer);
    } else {
      result = kDriverMounted;
    }
  }
  // Comes before the early return, so the password is wiped on failure too. The buffer is empty
  // when no request was built.
  SecureWipe(request.data(), static_cast<u32>(request.size()));
  if (result != kDriverMounted) return result;
  char root[4];
  DriveRoot(target, root);
  // The label needs the mounted drive, and it is set before the announcement so that the shell can
  // already find it.
  if (label && label[0]) LoadKernel32().SetVolumeLabelW(root, label);
  DriveNotifyChange(target, true);
  if (drive) *drive = target;
  return kDriverMounted;
}

u32 DriverDismount(OsHandle device, u32 version, u32 drive, bool ignoreOpenFiles) {
  const u32 size = DriverDismountSize(version);
  const u32 code = DriverControlCode(version, kDriverRequestDismount);
  // Only open files lead to another attempt. With five attempts and 50 ms after each, the caller
  // waits about 250 ms before kDriverFilesOpen comes back.
  for (u32 attempt = 0; attempt < kDismountAttempts; ++attempt) {
    // Built anew each time because the answer overwrites it. The fallback of 12 bytes gives the
    // two writes below room when the version has no size; the code is then 0 and nothing is sent.
    std::vector<u8> request(size ? size : 12, 0);
    Put32(&request, 0, drive);
    Put32(&request, 4, ignoreOpenFiles ? 1 : 0);
    if (code == 0 || !Send(device, code, &request, size)) {
      TraceMessage("Driver - Failed to unmount %c:", static_cast<char>('A' + (drive < kDriverDriveCount ? drive : 0)));
      return kDriverDismountFailed;
    }
    // The status is the last word of the answer: offset 12 in 16 bytes from version 0x600 on,
    // offset 8 in 12 bytes before that.
    const u32 answer = Get32(request.data() + size - 4);
    // Status 6 is handled like 0: the drive is announced as gone and the dismount counts as done.
    if (answer == 0 || answer == 6) {
      DriveNotifyChange(drive, false);
      return kDriverDismounted;
    }
    if (answer != kDismountFilesOpen) {
      TraceMessage("Driver - Failed to unmount (err %d)", static_cast<i32>(answer));
      return kDriverDismountFailed;
    }
    TraceMessage("Driver - Failed to unmount (files open)");
    OsSleep(kFilesOpenWait);
  }
  return kDriverFilesOpen;
}
