// The volume driver client against the tests' driver behind the device
// stand-in: the request layouts of every driver version, mounting onto
// drive letters that appear as folders, the mounted lists, dismounting, and
// driver answers that are short or malformed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../fuzz/VolumeDriverFuzzTarget.h"
#include "agent/driver/TestDriverAccess.h"
#include "agent/crypt/DriveLetters.h"
#include "agent/crypt/VolumeDriver.h"
#include "common/CorpusReplay.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "platform/Devices.h"
#include "platform/Kernel32.h"
#include "platform/Registry.h"
#include "platform/Shell32.h"
#include "platform/User32.h"
#include "system/LoadKernel32.h"
#include "system/Registry.h"

namespace {

// DriverOpen has to accept each entry, since Open fails the test otherwise. 0x500 is left out
// because it is refused, although it lies between 0x430 and 0x510.
const u32 kAllVersions[] = {0x410, 0x420, 0x430, 0x510, 0x600, 0x610, 0x61A, 0x620, 0x630, 0x700, 0x710, 0x720};

using Driver = TestDriver;

// The copy avoids an unaligned read, so an offset need not be a multiple of four. Nothing checks
// the bounds: callers assert the size first or know that offset + 4 fits.
u32 At32(const std::vector<u8>& bytes, u32 offset) {
  u32 v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// Reads little-endian UTF-16 up to the first zero unit or the end of the bytes. The test on i + 1
// leaves an odd last byte unread, and an offset past the end gives an empty name.
std::u16string NameAt(const std::vector<u8>& bytes, u32 offset) {
  std::u16string name;
  for (u32 i = offset; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (!unit) break;
    name += unit;
  }
  return name;
}

// Holds one open handle and the version it reported, both replaced by each Open. The driver's
// records live behind driver_, not in the fixture, so they are cleared through reset.
class VolumeDriver : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so its failure has to
    // be passed on here by hand.
    if (HasFatalFailure()) return;
    driver_ = TheTestDriver();
    // driver_ is used through function pointers. reset stands for the whole table: if it is null,
    // the loader's message from dlerror explains why.
    ASSERT_NE(driver_->reset, nullptr) << dlerror();
    ASSERT_TRUE(RegisterTestDriver());
    driver_->reset(0x720);
    PlatformShellClear();
    PlatformUser32Clear();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  // GoogleTest runs this even after SetUp has failed, hence the checks on the handle, the driver
  // and its reset pointer. The handle is closed before the driver is reset and before the base
  // class takes its root down.
  void TearDown() override {
    TraceSetCallback(saved_);
    if (device_ != kWinInvalidHandle) DriverClose(device_);
    if (driver_ && driver_->reset) driver_->reset(0x720);
    ConfigTestRoot::TearDown();
  }
  // The driver playing the version, opened.
  void Open(u32 version) {
    // Closing the earlier handle lets one test go through several versions. The reset comes before
    // DriverOpen, which asks the driver for its version; it also drops the recorded requests, so
    // counts start again from zero after each Open.
    if (device_ != kWinInvalidHandle) DriverClose(device_);
    driver_->reset(version);
    device_ = DriverOpen("TrueCrypt", &version_);
    ASSERT_NE(device_, kWinInvalidHandle);
    ASSERT_EQ(version_, version);
  }
  // The recorded requests with the code.
  std::vector<std::vector<u8>> Requests(u32 code) {
    std::vector<std::vector<u8>> out;
    for (u32 n = 0; n < driver_->count(); ++n) {
      // The buffer is larger than the biggest mount request in these tests, 736 bytes. It is cut
      // to the recorded size afterwards, so callers can check request lengths exactly.
      std::vector<u8> bytes(16384);
      u32 found = 0;
      const u32 size = driver_->request(n, &found, bytes.data(), static_cast<u32>(bytes.size()));
      bytes.resize(size);
      if (found == code) out.push_back(bytes);
    }
    return out;
  }
  // Depends on version_, so it is valid only after Open: the code is 466944 below 0x500 and
  // 2236428 from there on.
  u32 MountCode() const { return DriverControlCode(version_, kDriverRequestMount); }

  Driver* driver_ = nullptr;
  OsHandle device_ = kWinInvalidHandle;
  u32 version_ = 0;
  TraceOutputCallback saved_ = nullptr;
};

TEST(VolumeDriverLayout, MountRequestOfEveryVersion) {
  // Apart from version and size, these are byte offsets into the request. A network offset of 0
  // means that the version has no such flag; ones lists three further fields that must hold 1.
  const struct {
    u32 version, size, name, passwordLength, password, drive, network;
    u32 ones[3];
  } rows[] = {
      {0x410, 704, 4, 524, 528, 600, 620, {612, 616, 624}}, {0x41F, 704, 4, 524, 528, 600, 620, {612, 616, 624}},
      {0x420, 712, 4, 524, 528, 600, 628, {620, 624, 632}}, {0x430, 716, 4, 524, 528, 600, 632, {624, 628, 636}},
      {0x510, 716, 4, 524, 528, 600, 624, {616, 620, 628}}, {0x600, 720, 4, 524, 528, 600, 624, {616, 620, 628}},
      {0x610, 724, 8, 528, 532, 604, 0, {620, 624, 628}},   {0x61A, 728, 12, 532, 536, 608, 0, {624, 628, 632}},
      {0x620, 732, 16, 536, 540, 612, 0, {628, 632, 636}},  {0x630, 736, 16, 536, 540, 612, 0, {628, 632, 636}},
      {0x700, 736, 16, 536, 540, 612, 0, {628, 632, 636}},  {0x710, 736, 16, 536, 540, 612, 0, {628, 632, 636}},
      {0x72B, 736, 16, 536, 540, 612, 0, {628, 632, 636}},
  };
  const std::u16string name = u"UNC\\server\\share\\volume.tc";
  const std::string password = "pass phrase";
  for (const auto& r : rows) {
    std::vector<u8> request;
    ASSERT_TRUE(DriverBuildMountRequest(r.version, name.c_str(), reinterpret_cast<const u8*>(password.data()),
                                        static_cast<u32>(password.size()), 7, true, &request))
        << std::hex << r.version;
    // Fatal, because the reads below are unchecked. The highest offset used is 636, so even the
    // smallest request of 704 bytes covers them.
    ASSERT_EQ(request.size(), r.size) << std::hex << r.version;
    EXPECT_EQ(At32(request, 0), 0u);
    EXPECT_EQ(NameAt(request, r.name), name) << std::hex << r.version;
    EXPECT_EQ(At32(request, r.passwordLength), password.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&request[r.password]), password.size()), password);
    EXPECT_EQ(At32(request, r.drive), 7u);
    // Without the condition, offset 0 would read the leading field, which was just checked to be
    // zero.
    if (r.network) EXPECT_EQ(At32(request, r.network), 1u) << std::hex << r.version;
    u32 ones = 0, set = 0;
    for (u32 one : r.ones) ones += At32(request, one) == 1;
    // Counting nonzero bytes works because each ASCII unit of the name has exactly one and the
    // small numbers fit in one byte. The name has 26 units and the password 11 bytes, so the total
    // is 43 with a network flag and 42 without.
    for (u8 byte : request) set += byte != 0;
    EXPECT_EQ(ones, 3u) << std::hex << r.version;
    // Nothing else is set: the name, the password, its length, the drive,
    // the flag and the three ones.
    EXPECT_EQ(set, name.size() + password.size() + 1 + 1 + (r.network ? 1 : 0) + 3) << std::hex << r.version;
    EXPECT_EQ(DriverDismountSize(r.version), r.version >= 0x600 ? 16u : 12u);
  }
  std::vector<u8> request;
  const u8 longPassword[65] = {};
  // One byte over the limit of 64. The next call has a valid length but drive 26, one past Z,
  // which is 25.
  EXPECT_FALSE(DriverBuildMountRequest(0x720, name.c_str(), longPassword, 65, 3, false, &request));
  EXPECT_FALSE(DriverBuildMountRequest(0x720, name.c_str(), longPassword, 4, 26, false, &request));
  // 260 units would fill the 520-byte field and leave no room for the terminating zero.
  const std::u16string tooLong(260, u'a');
  EXPECT_FALSE(DriverBuildMountRequest(0x720, tooLong.c_str(), longPassword, 4, 3, false, &request));
  // Several of these lie between supported versions, such as 0x50F and 0x640, so a check of only
  // the lowest and highest version would not do. 0 is what DriverOpen reports when the version is
  // unknown.
  for (u32 refused : {0x400u, 0x500u, 0x50Fu, 0x640u, 0x800u, 0x740u, 0u}) {
    EXPECT_FALSE(DriverIsSupported(refused)) << std::hex << refused;
    EXPECT_FALSE(DriverBuildMountRequest(refused, name.c_str(), longPassword, 4, 3, false, &request));
    EXPECT_EQ(DriverControlCode(refused, kDriverRequestMount), 0u);
  }
}

TEST(VolumeDriverLayout, ControlCodesByVersionGroup) {
  for (u32 version : kAllVersions) {
    const bool early = version < 0x500;
    EXPECT_EQ(DriverControlCode(version, kDriverRequestVersion), 466968u);
    EXPECT_EQ(DriverControlCode(version, kDriverRequestMount), early ? 466944u : 2236428u) << std::hex << version;
    EXPECT_EQ(DriverControlCode(version, kDriverRequestList), early ? 466948u : 2236440u);
    EXPECT_EQ(DriverControlCode(version, kDriverRequestDismount), early ? 466956u : 2236432u);
  }
  // The version request has the same code even for a refused version, since it must be sent before
  // the client knows which group the driver belongs to.
  EXPECT_EQ(DriverControlCode(0x500, kDriverRequestVersion), 466968u);
}

TEST_F(VolumeDriver, OpensServedVersionsAndRefusesOthers) {
  // Starts at a value other than 0 so that the later check for 0 proves that DriverOpen wrote it.
  u32 version = 1;
  driver_->reset(0x500);
  EXPECT_EQ(DriverOpen("TrueCrypt", &version), kWinInvalidHandle);
  EXPECT_EQ(TraceLines::Count("Driver - Version not supported"), 1u) << TraceLines::Dump();
  // The version is traced even though the open is refused, so both lines are expected.
  EXPECT_EQ(TraceLines::Count("Driver - Loaded TrueCrypt 5.0"), 1u) << TraceLines::Dump();
  version = 1;
  EXPECT_EQ(DriverOpen("NoSuchDriver", &version), kWinInvalidHandle);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(TraceLines::Count("Driver - Failed to open '\\\\.\\NoSuchDriver'"), 1u) << TraceLines::Dump();
  Open(0x61A);
  EXPECT_EQ(TraceLines::Count("Driver - Loaded TrueCrypt 6.1a"), 1u) << TraceLines::Dump();
  // Without an answer the handle stays and the version is unknown.
  DriverClose(device_);
  // 0x72018 is 466968, the version request. Two bytes are too few for the 32-bit version.
  driver_->shortAnswer(0x72018, 2);
  // Stored in the fixture's field so that TearDown closes this handle; the one from Open was
  // closed just above.
  device_ = DriverOpen("TrueCrypt", &version);
  EXPECT_NE(device_, kWinInvalidHandle);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(TraceLines::Count("Driver - Failed to get driver version '\\\\.\\TrueCrypt'"), 1u);
  u32 drive = 3;
  // A valid handle is not enough: version 0 has no request layout, so the mount ends with its own
  // trace line.
  EXPECT_EQ(DriverMount(device_, version, &drive, "/vol.tc", "correct horse", nullptr), kDriverMountFailed);
  EXPECT_EQ(TraceLines::Count("Driver - Unsupported version"), 1u);
}

TEST_F(VolumeDriver, MountShowsTheDriveAndDismountRemovesIt) {
  Open(0x720);
  u32 drive = 2;  // C is never free: the first free drive from D on
  // Drives count from A as 0, so the stick takes D. The mount below asks for 2, which is C, and
  // must move on to 4, which is E.
  ASSERT_TRUE(PlatformDriveAdd(3, kWinDriveRemovable, "STICK"));
  EXPECT_EQ(DriveFindFree(), 4);
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/data/secret.tc", "correct horse", "Secret"), kDriverMounted);
  EXPECT_EQ(drive, 4u);
  const std::string folder = PlatformDriveFolder(4);
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(OsTestRoot::ReadText(folder + "/../E.drive").find("Secret") != std::string::npos);
  EXPECT_EQ(PlatformDriveLabel(4), "Secret");
  char label[64];
  EXPECT_EQ(LoadKernel32().GetVolumeInformationW("E:\\", label, sizeof label), 1);
  EXPECT_STREQ(label, "Secret");
  EXPECT_EQ(LoadKernel32().GetDriveTypeW("E:\\"), kWinDriveFixed);
  EXPECT_EQ(LoadKernel32().GetDriveTypeW("D:\\"), kWinDriveRemovable);
  // Mounting tells the shell and the windows once each. Dismounting below adds one of each with
  // the paired values: 0x40 after 0x20, and 0x8004 after 0x8000.
  ASSERT_EQ(PlatformShellChanges().size(), 1u);
  EXPECT_EQ(PlatformShellChanges()[0].event, 0x20);
  EXPECT_TRUE(PlatformShellChanges()[0].path == u"E:\\");
  const auto broadcasts = PlatformBroadcasts();
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].message, kWmDeviceChange);
  EXPECT_EQ(broadcasts[0].wparam, 0x8000u);
  ASSERT_EQ(broadcasts[0].data.size(), 20u);
  EXPECT_EQ(At32(broadcasts[0].data, 4), 2u);
  // The broadcast carries a drive mask, not an index: E is bit 4, so the field holds 16.
  EXPECT_EQ(At32(broadcasts[0].data, 12), 1u << 4);
  const auto mounts = Requests(MountCode());
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(NameAt(mounts[0], 16), u"/data/secret.tc");

  DriverMountedList list;
  EXPECT_EQ(DriverGetMountedList(device_, version_, &list), 1u << 4);
  EXPECT_TRUE(list.names[4] == u"\\??\\/data/secret.tc");
  u32 found = 0;
  EXPECT_TRUE(DriverIsMounted(device_, version_, "/data/secret.tc", &found));
  EXPECT_EQ(found, 4u);
  EXPECT_FALSE(DriverIsMounted(device_, version_, "/data/other.tc", &found));
  EXPECT_FALSE(DriverIsMounted(device_, version_, "", &found));

  // Mounted already: no second mount request.
  drive = 9;
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/data/secret.tc", "correct horse", nullptr),
            kDriverAlreadyMounted);
  EXPECT_EQ(drive, 4u);
  EXPECT_EQ(Requests(MountCode()).size(), 1u);
  EXPECT_EQ(TraceLines::Count("Driver - Already mounted '/data/secret.tc'"), 1u);

  EXPECT_EQ(DriverDismount(device_, version_, 4, false), kDriverDismounted);
  EXPECT_TRUE(PlatformDriveFolder(4).empty());
  EXPECT_FALSE(OsTestRoot::Exists(folder));
  ASSERT_EQ(PlatformShellChanges().size(), 2u);
  EXPECT_EQ(PlatformShellChanges()[1].event, 0x40);
  ASSERT_EQ(PlatformBroadcasts().size(), 2u);
  EXPECT_EQ(PlatformBroadcasts()[1].wparam, 0x8004u);
  EXPECT_EQ(DriverGetMountedList(device_, version_, &list), 0u);
  // The removable stick stays.
  EXPECT_FALSE(PlatformDriveFolder(3).empty());
}

TEST_F(VolumeDriver, EveryVersionMountsListsAndDismounts) {
  for (u32 version : kAllVersions) {
    SCOPED_TRACE(testing::Message() << std::hex << version);
    Open(version);
    DriverMountLayout layout{};
    // The offsets come from the client's own layout here, whereas the layout test above compares
    // them with fixed numbers.
    ASSERT_TRUE(DriverGetMountLayout(version, &layout));
    u32 drive = 6;
    ASSERT_EQ(DriverMount(device_, version_, &drive, "/v.tc", "correct horse", nullptr), kDriverMounted);
    EXPECT_EQ(drive, 6u);
    const auto mounts = Requests(MountCode());
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].size(), layout.size);
    EXPECT_EQ(At32(mounts[0], layout.drive), 6u);
    DriverMountedList list;
    EXPECT_EQ(DriverGetMountedList(device_, version_, &list), 1u << 6);
    EXPECT_TRUE(list.names[6] == u"\\??\\/v.tc");
    // Forced, unlike the other dismounts in these tests; the flag is expected as 1 at offset 4 of
    // the request, after the drive.
    EXPECT_EQ(DriverDismount(device_, version_, 6, true), kDriverDismounted);
    const auto dismounts = Requests(DriverControlCode(version, kDriverRequestDismount));
    ASSERT_EQ(dismounts.size(), 1u);
    EXPECT_EQ(dismounts[0].size(), version >= 0x600 ? 16u : 12u);
    EXPECT_EQ(At32(dismounts[0], 0), 6u);
    EXPECT_EQ(At32(dismounts[0], 4), 1u);
  }
}

TEST_F(VolumeDriver, NetworkPathsAndTheRetry) {
  Open(0x600);
  bool network = false;
  std::u16string name;
  // The two leading backslashes are replaced by UNC\, and that form alone marks the path as a
  // network one.
  EXPECT_TRUE(DriverVolumeName(&name, "\\\\server\\share\\vol.tc", &network));
  EXPECT_TRUE(name == u"UNC\\server\\share\\vol.tc");
  EXPECT_TRUE(network);
  // Drive 7 is H. A path with a letter counts as network when that drive is remote, so the same
  // file name on D, which was not added, does not.
  ASSERT_TRUE(PlatformDriveAdd(7, kWinDriveRemote, "net"));
  EXPECT_TRUE(DriverVolumeName(&name, "H:\\vol.tc", &network));
  EXPECT_TRUE(network);
  EXPECT_TRUE(DriverVolumeName(&name, "D:\\vol.tc", &network));
  EXPECT_FALSE(network);
  EXPECT_FALSE(DriverVolumeName(&name, std::string(260, 'a').c_str(), &network));

  // A network path is sent with its flag and not retried.
  driver_->failMounts(1, 0);
  u32 drive = 3;
  EXPECT_EQ(DriverMount(device_, version_, &drive, "\\\\server\\share\\vol.tc", "correct horse", nullptr),
            kDriverMountFailed);
  auto mounts = Requests(MountCode());
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(NameAt(mounts[0], 4), u"UNC\\server\\share\\vol.tc");
  EXPECT_EQ(At32(mounts[0], 624), 1u);
  EXPECT_EQ(TraceLines::Count("Driver - Failed to mount path (0x"), 1u) << TraceLines::Dump();

  // A local path up to 0x600 is sent once more.
  driver_->failMounts(1, 32);
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/local/vol.tc", "correct horse", nullptr), kDriverMounted);
  mounts = Requests(MountCode());
  // One request from the network path and two from the local one: the first fails with 32, the
  // second succeeds. Index 2 is the retry, with the network flag at 624 clear.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(At32(mounts[2], 624), 0u);

  // Later versions send once; a sharing violation says so.
  Open(0x700);
  driver_->failMounts(1, 32);
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/local/vol.tc", "correct horse", nullptr), kDriverMountFailed);
  // One and not four, because Open cleared the earlier records.
  EXPECT_EQ(Requests(MountCode()).size(), 1u);
  EXPECT_EQ(TraceLines::Count("Driver - Failed to mount path (sharing violation)"), 1u);
}

TEST_F(VolumeDriver, BadKeysLongPasswordsAndNoFreeDrive) {
  Open(0x630);
  u32 drive = 3;
  // The driver itself judges the password, so this attempt does reach it and is the one request
  // counted below. The 65-character password and the lack of a free drive are both caught before
  // anything is sent.
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/v.tc", "wrong", nullptr), kDriverBadKey);
  EXPECT_EQ(TraceLines::Count("Driver - Failed to mount path (bad key)"), 1u);
  EXPECT_TRUE(PlatformDriveFolder(3).empty());
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/v.tc", std::string(65, 'p').c_str(), nullptr),
            kDriverMountFailed);
  EXPECT_EQ(Requests(MountCode()).size(), 1u);
  // Fills D to Z. A and B are not added, yet no drive is found, because the search starts at D.
  for (u32 n = 3; n < 26; ++n) ASSERT_TRUE(PlatformDriveAdd(n, kWinDriveRemovable, ""));
  EXPECT_EQ(DriveFindFree(), kDriveNone);
  EXPECT_FALSE(DriveIsFree(2));
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/v.tc", "correct horse", nullptr), kDriverMountFailed);
  EXPECT_EQ(TraceLines::Count("Driver - No drive available"), 1u);
  EXPECT_EQ(Requests(MountCode()).size(), 1u);
}

TEST_F(VolumeDriver, DismountWaitsForOpenFiles) {
  Open(0x710);
  // Each script lists the driver's answers in order. 7 means open files and is tried again, up to
  // five requests in all; 0 and 6 both count as dismounted; another code such as 9 ends the
  // attempt at once.
  const struct {
    std::vector<u32> script;
    u32 result;
    u32 requests;
  } cases[] = {
      {{7, 7, 7, 7, 0}, kDriverDismounted, 5},
      {{7, 6}, kDriverDismounted, 2},
      {{7, 7, 7, 7, 7}, kDriverFilesOpen, 5},
      {{9}, kDriverDismountFailed, 1},
  };
  const u32 code = DriverControlCode(version_, kDriverRequestDismount);
  size_t before = 0;
  for (const auto& c : cases) {
    driver_->scriptDismount(c.script.data(), static_cast<u32>(c.script.size()));
    EXPECT_EQ(DriverDismount(device_, version_, 5, false), c.result);
    const size_t now = Requests(code).size();
    // The records pile up over the cases, to 5, 7, 12 and 13, so each case is measured by the
    // difference.
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
  // The scripts hold 4 + 1 + 5 = 10 answers of 7, of which at least nine must be traced.
  EXPECT_GE(TraceLines::Count("Driver - Failed to unmount (files open)"), 9u);
  EXPECT_EQ(TraceLines::Count("Driver - Failed to unmount (err 9)"), 1u);
  // Without a device every request fails at the call.
  EXPECT_EQ(DriverDismount(kWinInvalidHandle, version_, 5, false), kDriverDismountFailed);
  EXPECT_EQ(TraceLines::Count("Driver - Failed to unmount F:"), 1u);
}

TEST_F(VolumeDriver, ShortAndMalformedAnswersAreRefused) {
  Open(0x720);
  driver_->addMounted(5, u"\\??\\/x.tc");
  DriverMountedList list;
  EXPECT_EQ(DriverGetMountedList(device_, version_, &list), 1u << 5);
  driver_->shortAnswer(DriverControlCode(version_, kDriverRequestList), kDriverMountedListSize - 1);
  EXPECT_EQ(DriverGetMountedList(device_, version_, &list), 0u);
  // A refused answer must also clear the list, or the name from the successful call above would
  // still be here.
  EXPECT_TRUE(list.names[5].empty());
  EXPECT_EQ(TraceLines::Count("Driver - Answer too short (13943 of 13944 bytes)"), 1u) << TraceLines::Dump();
  // The answer now has its full length but holds a name without an end, so it fails in parsing and
  // gives a different trace line.
  driver_->unterminated();
  EXPECT_EQ(DriverGetMountedList(device_, version_, &list), 0u);
  EXPECT_EQ(TraceLines::Count("Driver - Mounted list refused"), 1u);
  u32 drive = 3;
  driver_->shortAnswer(MountCode(), 4);
  EXPECT_EQ(DriverMount(device_, version_, &drive, "/y.tc", "correct horse", nullptr), kDriverMountFailed);
  // 12 bytes is the whole dismount size below 0x600, but 0x720 uses 16, so the answer counts as
  // short.
  driver_->shortAnswer(DriverControlCode(version_, kDriverRequestDismount), 12);
  EXPECT_EQ(DriverDismount(device_, version_, 5, false), kDriverDismountFailed);

  std::vector<u8> answer(kDriverMountedListSize, 0);
  EXPECT_TRUE(DriverParseMountedList(answer.data(), static_cast<u32>(answer.size()), &list));
  EXPECT_FALSE(DriverParseMountedList(answer.data(), 4, &list));
  // Fills the whole name slot of drive 3, bytes 1564 to 2083, leaving no zero unit. The mask in
  // the first four bytes stays 0, so names are checked even for drives not marked as mounted.
  for (u32 i = 0; i < 520; ++i) answer[4 + 520 * 3 + i] = 'a';
  EXPECT_FALSE(DriverParseMountedList(answer.data(), static_cast<u32>(answer.size()), &list));
  u32 version = 0;
  EXPECT_FALSE(DriverParseVersion(answer.data(), 3, &version));
}

TEST_F(VolumeDriver, ExplorerWindowsOfTheDrive) {
  PlatformUser32Clear();
  // The drive is recognised by the (E:) in the window title, so 4 matches and 5 does not.
  PlatformWindowAdd(u"CabinetWClass", u"Secret (E:)", 4242, nullptr);
  EXPECT_TRUE(DriveCloseExplorer(4));
  EXPECT_FALSE(DriveCloseExplorer(5));
  // This title names no drive. The path is found only in the combo box nested three levels below,
  // so the search has to follow the child windows class by class.
  void* window = PlatformWindowAdd(u"CabinetWClass", u"Documents", 4242, nullptr);
  void* worker = PlatformWindowAdd(u"WorkerW", u"", 4242, window);
  void* bar = PlatformWindowAdd(u"ReBarWindow32", u"", 4242, worker);
  PlatformWindowAdd(u"ComboBoxEx32", u"F:\\Documents", 4242, bar);
  EXPECT_TRUE(DriveCloseExplorer(5));
  // The title holds a path on G, but the window class is not Explorer's, so it must be left alone.
  PlatformWindowAdd(u"Notepad", u"G:\\notes.txt", 4242, nullptr);
  EXPECT_FALSE(DriveCloseExplorer(6));
  DriveOpenExplorer(6);
  const auto executions = PlatformShellExecutions();
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_TRUE(executions[0] == u"open|G:\\|");
  DriveRefreshShell(6);
  // TearDown does not remove the windows added here, so the test clears them itself.
  PlatformUser32Clear();
}

// Runs the fuzz entry point over the saved inputs as an ordinary test. It needs no fixture, as no
// device is opened here.
TEST(VolumeDriverCorpus, ReplaysEveryInput) { testcorpus::Replay("volumedriver", fuzz::VolumeDriverFuzzOne); }

}  // namespace
