/*
 * Keeps a table of encrypted volumes and mounts or dismounts them through the volume driver, with
 * passwords taken from key files or from the command. Three callers share that state under one
 * lock: the service rounds, which compare each record with the driver; a monitor thread, which
 * watches drive letters come and go; and the "-crypt" command. CryptInitialize fills the table and
 * opens the driver, and CryptFinalize undoes both, so mounting and dismounting belong between the
 * two. The monitor must be stopped before the lock is taken for shutdown, because its passes need
 * the same lock.
 */
#include "agent/crypt/CryptComponent.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/crypt/CryptKeyFile.h"
#include "agent/crypt/DriveLetters.h"
#include "agent/crypt/VolumeDriver.h"
#include "agent/service/ServiceHost.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/FileUtil.h"
#include "core/HelperProcess.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "platform/Devices.h"
#include "system/LoadKernel32.h"
#include "system/OsFile.h"
#include "system/OsConsole.h"
#include "system/OsError.h"

namespace {

constexpr char kSection[] = "Service Crypt";
constexpr u32 kFirstDrive = 3;  // D
constexpr u32 kLastDrive = 25;  // Z
constexpr u32 kMonitorPause = 333;
constexpr u32 kStopStep = 111;
constexpr u32 kPathSize = 260;
constexpr u32 kMaxLine = 1024;
// Read with room to spare, so that a longer one is seen and refused.
constexpr u32 kPasswordBuffer = 1024;
constexpr u32 kMissingArgument = 255;
constexpr u32 kWriteFailed = 254;

// Assigning a fresh CryptState resets everything but does not free the strings of the records, so
// FreeRecord has to run over the table first.
struct CryptState {
  std::string name;
  bool keepConnected = true;
  bool driveOpen = true;
  bool driveClose = true;
  bool monitor = false;
  bool explorerClosed = false;
  CryptDriveRecord drives[kCryptDriveRecords];
  OsHandle device = kWinInvalidHandle;
  u32 version = 0;
};

// One lock for the table, the driver handle and the plug-in handle: the
// rounds, the monitor and the command all come through it.
std::recursive_mutex g_lock;
CryptState g_state;
// Atomic because CryptIsInitialized reads it without the lock.
std::atomic<bool> g_initialised{false};
std::atomic<OsThread*> g_monitor{nullptr};
std::atomic<bool> g_monitorStop{false};
// True from just before the thread is started until its last step. CryptStopMonitor waits on it
// without holding the lock.
std::atomic<bool> g_monitorRunning{false};

using Guard = std::lock_guard<std::recursive_mutex>;

char Letter(u32 drive) { return static_cast<char>('A' + (drive < 26 ? drive : 0)); }

void FreeRecord(CryptDriveRecord* record) {
  std::free(record->path);
  std::free(record->label);
  *record = CryptDriveRecord{};
}

// The path alone marks a place in the table as taken; the other fields of a record without one
// mean nothing.
bool Empty(const CryptDriveRecord& record) { return !record.path || !record.path[0]; }

CryptDriveRecord* RecordOfDrive(u32 drive) {
  for (CryptDriveRecord& record : g_state.drives) {
    if (!Empty(record) && record.drive == drive) return &record;
  }
  return nullptr;
}

CryptDriveRecord* FindRecord(const char* path) {
  for (CryptDriveRecord& record : g_state.drives) {
    if (!Empty(record) && path && std::strcmp(record.path, path) == 0) return &record;
  }
  return nullptr;
}

// The drive letter of a volume name ("\??\E:\..."), or kDriveNone.
i32 LetterOfName(const std::u16string& name) {
  const size_t colon = name.find(u':');
  if (colon == std::u16string::npos || colon == 0) return kDriveNone;
  const char16_t c = name[colon - 1];
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a';
  return kDriveNone;
}

bool DrivePresent(u32 drive) { return (LoadKernel32().GetLogicalDrives() & (1u << drive)) != 0; }

u32 MonitorThread(void*);

}  // namespace

bool CryptIsInitialized() { return g_initialised.load(); }

// Takes a single letter or a number: "e" and "4" both give 4. Null, "A" and "0" all give 0, which
// the mount calls read as "pick a free drive".
u32 DriveParseLetter(const char* text) {
  if (!text) return 0;
  if (text[0] >= 'A' && text[0] <= 'Z' && !text[1]) return static_cast<u32>(text[0] - 'A');
  if (text[0] >= 'a' && text[0] <= 'z' && !text[1]) return static_cast<u32>(text[0] - 'a');
  return static_cast<u32>(ParseNumber(text));
}

bool CryptInitialize(CConfig* config) {
  Guard guard(g_lock);
  if (g_initialised.load()) return true;
  if (!config) return false;
  for (CryptDriveRecord& record : g_state.drives) FreeRecord(&record);
  g_state = CryptState{};
  // Set before the section is checked, so after a failure for want of the section the state still
  // counts as initialised and a second call returns true at once. Only CryptFinalize clears it.
  g_initialised.store(true);
  TraceMessage("Crypt - Initialize ...");
  if (!config->HasSection(kSection)) {
    TraceMessage("Crypt - Initialize ... FAILED");
    return false;
  }
  char name[kPathSize] = "";
  config->GetStringCopy(kSection, "Name", name, sizeof name, "TrueCrypt");
  g_state.name = name;
  g_state.keepConnected = config->GetBoolDefault(kSection, "DriveKeepConnected", true);
  g_state.driveOpen = config->GetBoolDefault(kSection, "DriveOpen", true);
  g_state.driveClose = config->GetBoolDefault(kSection, "DriveClose", true);
  g_state.monitor = config->GetBoolDefault(kSection, "DriveMonitor", false);
  CryptLoadDrives(config);
  CConfig* shared = GetConfig();
  if (shared) {
    CryptLoadDrives(shared);
    ReleaseConfig(shared);
  }
  g_state.device = DriverOpen(g_state.name.c_str(), &g_state.version);
  // A driver that does not open shows only in the trace; the function still returns true, with the
  // table loaded and the device handle invalid.
  TraceMessage("Crypt - Initialize ... %s", g_state.device != kWinInvalidHandle ? "OK" : "FAILED");
  return true;
}

void CryptLoadDrives(CConfig* config) {
  Guard guard(g_lock);
  if (!config) return;
  CryptSetForceExternalCert(ConfigIsSectionEnabled(config, "MiniDriver"));
  u32 counter = 0;
  char line[kMaxLine];
  while (config->GetNumberedCopy(kSection, &counter, line, sizeof line)) {
    // A line reads "letter;label;path": "E;Data;C:\vault.tc" gives drive 4, label "Data" and the
    // path. Only the first two semicolons split, so the path may contain more. A line with fewer
    // is skipped, and a first field other than one capital from D to Z leaves the drive at 0.
    char* first = std::strchr(line, ';');
    char* second = first ? std::strchr(first + 1, ';') : nullptr;
    if (!second) continue;
    *first = '\0';
    *second = '\0';
    const bool letter = line[0] >= 'D' && line[0] <= 'Z' && !line[1];
    // Both configurations may list it: one record, else two would mount it.
    if (FindRecord(second + 1)) continue;
    CryptAddDrive(letter ? static_cast<u32>(line[0] - 'A') : 0, first + 1, second + 1, 0);
  }
}

bool CryptAddDrive(u32 drive, const char* label, const char* path, u32 mountedRemovable) {
  Guard guard(g_lock);
  // A container that does not exist at this moment gets no record, so a configured volume has to
  // be reachable when the configuration is loaded.
  if (!path || !path[0] || !HelperPathExists(path)) return false;
  for (CryptDriveRecord& record : g_state.drives) {
    if (!Empty(record)) continue;
    record.drive = drive;
    record.path = StrDuplicate(path);
    record.label = StrDuplicate(label ? label : "");
    // A value other than 0 comes from CryptScanDrive, which adds a record only after mounting, so
    // such a record starts as mounted. Configured volumes pass 0 and start as not mounted.
    record.mounted = mountedRemovable != 0;
    record.removable = mountedRemovable;
    record.dismountWhenUnavailable = !g_state.keepConnected;
    return record.path != nullptr;
  }
  return false;
}

bool CryptRemoveDrive(const char* path) {
  Guard guard(g_lock);
  CryptDriveRecord* record = FindRecord(path);
  if (!record) return false;
  FreeRecord(record);
  return true;
}

u32 CryptGetDrives(CryptDriveRecord* records, u32 capacity) {
  Guard guard(g_lock);
  u32 count = 0;
  for (const CryptDriveRecord& record : g_state.drives) {
    if (Empty(record)) continue;
    // The count goes on past the capacity, so a caller can pass null to learn the size needed, and
    // a result above the capacity means that records were left out.
    if (records && count < capacity) records[count] = record;
    ++count;
  }
  return count;
}

bool CryptIsMounted(const char* path, u32* drive) {
  Guard guard(g_lock);
  return DriverIsMounted(g_state.device, g_state.version, path, drive);
}

u32 CryptMount(u32 drive, const char* path, const char* password, const char* label, bool openExplorer) {
  Guard guard(g_lock);
  if (drive == 0) {
    const i32 free = DriveFindFree();
    if (free != kDriveNone) drive = static_cast<u32>(free);
  }
  // DriverMount gets the drive by pointer and may change it, so the shell refresh and the Explorer
  // window use this value and not the argument.
  u32 used = drive;
  const u32 result = DriverMount(g_state.device, g_state.version, &used, path, password, label);
  if (result == kDriverMounted) {
    DriveRefreshShell(used);
    if (openExplorer) DriveOpenExplorer(used);
  }
  return result;
}

namespace {

// CryptMountWithKeyFile with the drive the volume got.
u32 MountWithKeyFile(u32* drive, const char* path, const char* label, bool openExplorer) {
  char keyFile[kPathSize];
  char* password = nullptr;
  if (!CryptKeyFilePath(path, keyFile, sizeof keyFile) || !CryptReadKeyFile(keyFile, &password)) {
    TraceMessage("Crypt - Mount %c: FAILED (%s)", Letter(*drive), path ? path : "");
    return 1;
  }
  // The caller's drive is written only after a successful mount; on failure it keeps what was
  // asked for.
  u32 used = *drive;
  if (used == 0) {
    const i32 free = DriveFindFree();
    if (free != kDriveNone) used = static_cast<u32>(free);
  }
  const u32 result = DriverMount(g_state.device, g_state.version, &used, path, password, label);
  // Wiped while the terminator still gives its length and before the memory goes back to the heap,
  // on success and failure alike.
  SecureWipe(password, static_cast<u32>(std::strlen(password)));
  std::free(password);
  if (result == kDriverMounted) {
    DriveRefreshShell(used);
    if (openExplorer) DriveOpenExplorer(used);
    *drive = used;
  }
  TraceMessage("Crypt - Mount %c: %s (%s)", Letter(used), result == kDriverMounted ? "OK" : "FAILED", path);
  return result;
}

}  // namespace

u32 CryptMountWithKeyFile(u32 drive, const char* path, const char* label, bool openExplorer) {
  Guard guard(g_lock);
  return MountWithKeyFile(&drive, path, label, openExplorer);
}

i32 CryptMountAll() {
  Guard guard(g_lock);
  // Stays -1 when no volume was newly mounted, which includes the case that all of them were
  // mounted already. One successful mount is enough for 0, even if others failed.
  i32 result = -1;
  for (CryptDriveRecord& record : g_state.drives) {
    if (Empty(record) || DriverIsMounted(g_state.device, g_state.version, record.path, nullptr)) continue;
    u32 drive = record.drive;
    if (MountWithKeyFile(&drive, record.path, record.label, false) == kDriverMounted) {
      record.mounted = true;
      result = 0;
    }
  }
  return result;
}

u32 CryptDismount(u32 drive, bool ignoreOpenFiles) {
  Guard guard(g_lock);
  if (DriveCloseExplorer(drive)) g_state.explorerClosed = true;
  // The record is marked as not mounted before the driver has answered. If the dismount fails, the
  // next CryptCheckDrives finds the volume still mounted and sets the mark again.
  if (CryptDriveRecord* record = RecordOfDrive(drive)) record->mounted = false;
  const u32 result = DriverDismount(g_state.device, g_state.version, drive, ignoreOpenFiles);
  TraceMessage("Crypt - Mount %c: %s", Letter(drive), result == kDriverDismounted ? "OK" : "FAILED");
  return result;
}

void CryptDismountAll(bool ignoreOpenFiles) {
  Guard guard(g_lock);
  for (CryptDriveRecord& record : g_state.drives) {
    if (!Empty(record) && record.mounted) CryptDismount(record.drive, ignoreOpenFiles);
  }
}

// Brings each record in line with the driver. A record not mounted is adopted if the driver
// already has the volume, else mounted when its drive is free; a mounted one is dismounted when
// its key is gone and connections are not to be kept. The result tells only of mounts and
// dismounts done here, so an adopted volume does not count as a change.
bool CryptCheckDrives() {
  Guard guard(g_lock);
  bool changed = false;
  for (CryptDriveRecord& record : g_state.drives) {
    if (Empty(record)) continue;
    if (!record.mounted) {
      u32 at = 0;
      if (DriverIsMounted(g_state.device, g_state.version, record.path, &at)) {
        // Mounted elsewhere (by hand, or from its removable drive): the
        // record follows, so that its dismount reaches it.
        record.mounted = true;
        record.drive = at;
      } else if (DriveIsFree(record.drive)) {
        u32 drive = record.drive;
        if (MountWithKeyFile(&drive, record.path, record.label, false) == kDriverMounted) {
          record.mounted = true;
          changed = true;
        }
      }
    } else if (record.dismountWhenUnavailable && !CryptKeyAvailable(record.path)) {
      CryptDismount(record.drive, true);
      // CryptDismount clears the mark of the first record with that drive. Should two records
      // share a letter, that may be the other one, so this record is cleared here as well.
      record.mounted = false;
      changed = true;
    }
  }
  return changed;
}

// Looks for key files in the drive's folder and mounts the container that lies beside each. The
// names are collected first, so no mount happens in the middle of the directory enumeration.
void CryptScanDrive(u32 drive) {
  Guard guard(g_lock);
  const std::string root = DriveFolder(drive);
  if (root.empty()) return;
  struct Scan {
    std::string root;
    std::vector<std::string> files;
  } scan{root, {}};
  OsEnumDirectory(root.c_str(), "*.p7m", &scan, nullptr, [](void* context, const char* path) {
    static_cast<Scan*>(context)->files.emplace_back(path);
  });
  for (const std::string& keyFile : scan.files) {
    TraceMessage("Crypt - Found file: '%s'", keyFile.c_str());
    // Cuts the four characters of ".p7m": "E:\vault.p7m" gives the stem "E:\vault", the container
    // "E:\vault.tc" and the label "vault". A key file without its container is passed over.
    const std::string stem = keyFile.substr(0, keyFile.size() - 4);
    const std::string container = stem + ".tc";
    if (container.size() >= 256 || !HelperPathExists(container.c_str())) continue;
    const size_t slash = stem.find_last_of("\\/");
    const std::string label = slash == std::string::npos ? stem : stem.substr(slash + 1);
    // A configured volume on this drive keeps its one record.
    CryptDriveRecord* known = FindRecord(container.c_str());
    if (known && known->mounted) continue;
    u32 used = 0;
    if (MountWithKeyFile(&used, container.c_str(), label.c_str(), g_state.driveOpen) != kDriverMounted) continue;
    if (g_state.driveClose && DriveCloseExplorer(drive)) g_state.explorerClosed = true;
    if (known) {
      known->drive = used;
      known->mounted = true;
    } else {
      // The source drive is stored plus one, so that 0 can mean "not from a removable drive": a
      // volume found on E (4) gets 5. CryptDriveRemoved compares with the same sum.
      CryptAddDrive(used, label.c_str(), container.c_str(), drive + 1);
    }
  }
}

// Works in two steps. The first dismounts and forgets the volumes that were found on the removed
// drive; the second asks the driver for its mounted volumes and dismounts those whose container's
// drive letter no longer exists. A drive below D, such as the 0 passed when the monitor starts,
// runs the second step alone.
void CryptDriveRemoved(u32 drive) {
  Guard guard(g_lock);
  if (drive >= kFirstDrive) {
    for (CryptDriveRecord& record : g_state.drives) {
      if (Empty(record) || !record.removable) continue;
      // Setting bit 0x20 makes both letters lower case, so "e:" and "E:" match. Configured records
      // have removable 0 and were skipped above; the second step reaches them through the driver's
      // list.
      const bool onDrive = record.removable == drive + 1 ||
                           ((record.path[0] | 0x20) == (Letter(drive) | 0x20) && record.path[1] == ':');
      if (!onDrive) continue;
      CryptDismount(record.drive, true);
      FreeRecord(&record);
    }
  }
  DriverMountedList list;
  const u32 mask = DriverGetMountedList(g_state.device, g_state.version, &list);
  for (u32 n = kFirstDrive; n <= kLastDrive; ++n) {
    if (!(mask & (1u << n))) continue;
    const i32 letter = LetterOfName(list.names[n]);
    if (letter == kDriveNone || DrivePresent(static_cast<u32>(letter))) continue;
    TraceMessage("Crypt - Automatic dismount '%c:'", Letter(n));
    CryptDismount(n, true);
  }
}

void CryptStartMonitor() {
  Guard guard(g_lock);
  if (!g_state.monitor || g_monitorRunning.load()) return;
  g_monitorStop.store(false);
  // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
  // has already ended, and CryptStopMonitor would wait for ever.
  g_monitorRunning.store(true);
  OsThread* thread = StartThread(MonitorThread, nullptr);
  if (!thread) {
    g_monitorRunning.store(false);
    return;
  }
  g_monitor.store(thread);
}

void CryptStopMonitor() {
  // Without the lock: the monitor takes it for each pass.
  g_monitorStop.store(true);
  while (g_monitorRunning.load()) OsSleep(kStopStep);
  // The exchange takes the handle out in one step, so it is joined and closed once even if the
  // function is called again.
  if (OsThread* thread = g_monitor.exchange(nullptr)) {
    ThreadJoin(thread, 5000);
    ThreadClose(thread);
  }
}

namespace {

// Compares the drive letters with those of the last pass and hands each change to CryptScanDrive
// or CryptDriveRemoved, which take the lock themselves. No lock is held between passes, so rounds
// and commands get their turn.
u32 MonitorThread(void*) {
  CryptDriveRemoved(0);
  // Starting from 0 makes each drive already present look new, so removable drives plugged in
  // before the start are scanned in the first pass.
  u32 previous = 0;
  while (!g_monitorStop.load()) {
    const u32 mask = LoadKernel32().GetLogicalDrives();
    if (mask != previous) {
      for (u32 drive = kFirstDrive; drive <= kLastDrive && !g_monitorStop.load(); ++drive) {
        const u32 bit = 1u << drive;
        // The exclusive or leaves only the letters that changed: from 0x0C (C and D) to 0x1C it is
        // 0x10, bit 4, which is E.
        if (((mask ^ previous) & bit) == 0) continue;
        char root[4];
        DriveRoot(drive, root);
        if (mask & bit) {
          // The type can be asked only while the drive is there. A removed letter is therefore
          // passed on whatever its type was.
          if (LoadKernel32().GetDriveTypeW(root) != kWinDriveRemovable) continue;
          TraceMessage("Crypt - Drive %s INSERTED", root);
          CryptScanDrive(drive);
        } else {
          TraceMessage("Crypt - Drive %s REMOVED", root);
          CryptDriveRemoved(drive);
        }
      }
      // Keeps the mask read at the start of the pass, so a letter that appeared during the scan,
      // such as that of a volume just mounted, is noticed in the next pass.
      previous = mask;
    }
    // Three sleeps of 111 make up the pause of 333, so a stop request waits for one step at most
    // and not for the whole pause.
    for (u32 waited = 0; waited < kMonitorPause && !g_monitorStop.load(); waited += kStopStep) OsSleep(kStopStep);
  }
  g_monitorRunning.store(false);
  return 0;
}

}  // namespace

// Sends no dismount of its own: a caller that wants the volumes gone has to call CryptDismountAll
// first, while the table and the driver handle still exist.
void CryptFinalize() {
  Guard guard(g_lock);
  TraceMessage("Crypt - Finalize ...");
  CryptReleasePlugin();
  DriverClose(g_state.device);
  for (CryptDriveRecord& record : g_state.drives) FreeRecord(&record);
  g_state = CryptState{};
  CryptSetForceExternalCert(false);
  g_initialised.store(false);
  TraceMessage("Crypt - Finalize ... DONE");
}

void ServiceCrypt(u32 kind, CConfig* config) {
  if (kind == kCryptStart) {
    if (!CryptIsInitialized()) CryptInitialize(config);
  } else if (kind == kCryptStop) {
    if (!CryptIsInitialized()) return;
    // Has to come before the guard. A monitor in the middle of a pass waits for the lock, and this
    // thread would wait for the monitor while holding it; that the lock is recursive helps only
    // within one thread.
    CryptStopMonitor();
    Guard guard(g_lock);
    if (!g_state.keepConnected) CryptDismountAll(true);
    CryptFinalize();
  } else if (kind == kCryptRound) {
    if (!CryptIsInitialized()) return;
    // The monitor starts with the first round and not in the start step; in later rounds the call
    // returns at once because the thread is running.
    CryptStartMonitor();
    CryptCheckDrives();
  }
}

namespace {

// Compares a prefix without regard to case. The blank at the end of words such as "mount " keeps
// them from matching "mountall".
bool StartsWord(const char* text, const char* word) { return StrCompareNoCaseN(text, word, std::strlen(word)) == 0; }

// The "-password" value: "-" reads a line of standard input. A password
// longer than the driver takes is refused, never cut.
bool ReadPassword(const char* text, char* password) {
  if (!HelperGetSecretOption(text, "-password", password, kPasswordBuffer) || !password[0]) return false;
  if (std::strcmp(password, "-") == 0 && !OsReadSecretLine(nullptr, password, kPasswordBuffer)) return false;
  return password[0] != 0;
}

u32 WriteKeyFileCommand(const char* path, const char* password, const char* keyId) {
  char keyFile[kPathSize];
  if (!path[0] || !password || !password[0]) return kMissingArgument;
  if (!CryptKeyFilePath(path, keyFile, sizeof keyFile)) return kMissingArgument;
  return CryptWriteKeyFile(keyFile, password, keyId) ? 0 : kWriteFailed;
}

u32 RunSubcommand(const char* text) {
  char value[kPathSize] = "";
  u32 drive = 0;
  if (HelperGetOption(text, "-drive", value, sizeof value)) drive = DriveParseLetter(value);
  char keyId[kMaxLine] = "";
  HelperGetOption(text, "-keyid", keyId, sizeof keyId);
  char path[kPathSize] = "";
  HelperGetOption(text, "-path", path, sizeof path);
  char label[kPathSize] = "";
  HelperGetOption(text, "-name", label, sizeof label);
  // Dismounting ignores open files unless "-force 0" is given; the option with an empty value
  // keeps this default. "-open" works the same way from the default false.
  bool force = true;
  if (HelperGetOption(text, "-force", value, sizeof value) && value[0]) force = ParseNumber(value) != 0;
  bool open = false;
  if (HelperGetOption(text, "-open", value, sizeof value) && value[0]) open = ParseNumber(value) != 0;
  const bool hasPassword = HelperHasOption(text, "-password");
  char password[kPasswordBuffer] = "";
  const auto wipe = [&] { SecureWipe(password, sizeof password); };
  // Only these two subcommands use a password, so the others do not wait for a line of standard
  // input when the option is present.
  if (hasPassword && (StartsWord(text, "mount ") || StartsWord(text, "file "))) {
    if (!ReadPassword(text, password)) {
      wipe();
      TraceMessage("Crypt - Password missing or unreadable");
      return kMissingArgument;
    }
    if (std::strlen(password) > kDriverPasswordMax) {
      wipe();
      TraceMessage("Crypt - Password longer than %u bytes refused", kDriverPasswordMax);
      CommandSetReason("the password is longer than %u bytes", kDriverPasswordMax);
      return kMissingArgument;
    }
  }
  u32 result = static_cast<u32>(-1);
  if (StartsWord(text, "mountall")) {
    result = static_cast<u32>(CryptMountAll());
  } else if (StartsWord(text, "mount ")) {
    // With "-password" the given text opens the volume; without it the password comes from the key
    // file that belongs to the path.
    result = hasPassword ? CryptMount(drive, path, password, label, open)
                         : CryptMountWithKeyFile(drive, path, label, open);
  } else if (StartsWord(text, "unmountall")) {
    CryptDismountAll(force);
    result = 0;
  } else if (StartsWord(text, "unmount ")) {
    result = CryptDismount(drive, force);
  } else if (StartsWord(text, "format ")) {
    result = static_cast<u32>(-1);
  } else if (StartsWord(text, "file ")) {
    result = WriteKeyFileCommand(path, hasPassword ? password : nullptr, keyId);
  } else if (StartsWord(text, "explorer open ")) {
    DriveOpenExplorer(drive);
    result = 0;
  } else if (StartsWord(text, "explorer close ")) {
    DriveCloseExplorer(drive);
    result = 0;
  } else {
    CommandSetUnknownSubcommand(text);
  }
  // The single exit after the password was accepted. A new subcommand should set the result and
  // not return, or the password stays on the stack.
  wipe();
  return result;
}

}  // namespace

u32 DriveCommand(const char* arguments) {
  const char* text = arguments ? arguments : "";
  CConfig* config = GetConfig();
  // Held for the whole command. The functions called below take the lock again, which works
  // because it is recursive.
  Guard guard(g_lock);
  const bool ready = CryptInitialize(config);
  // Can be released before the command runs, since the table and the name hold their own copies of
  // what was read.
  if (config) ReleaseConfig(config);
  if (!ready) {
    // Needed after a failure too, as CryptInitialize leaves the state marked as initialised when
    // the section is missing.
    CryptFinalize();
    return static_cast<u32>(-1);
  }
  const u32 result = RunSubcommand(text);
  CryptFinalize();
  return result;
}

namespace {

void* Create(CServiceHost*, CConfig* config) {
  ServiceCrypt(kCryptStart, config);
  static int marker;
  return &marker;
}
void Stop(void*) { ServiceCrypt(kCryptStop, nullptr); }
// Nothing is left to do: Stop has ended the service and the marker is static.
void Free(void*) {}
void Round(void*, bool complete) {
  if (!complete) ServiceCrypt(kCryptRound, nullptr);
}

const ServiceComponentCalls kCalls = {Create, Stop, Free, Round, nullptr, nullptr};

u32 RunCommand(void*, const char*, const char* rest) { return DriveCommand(rest); }

[[maybe_unused]] const bool g_registered =
    (ServiceRegisterComponent(kComponentCrypt, &kCalls), CommandRegister("-crypt ", RunCommand), true);

}  // namespace
