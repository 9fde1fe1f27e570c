// The Crypt component against the tests' volume driver behind the device
// stand-in, with a stand-in of the plug-in object whose key files open only
// while their key is "present": key-file names, the exchange with the
// plug-in, configured volumes over update rounds, the removable-drive
// monitor, the round and the monitor on one drive at once, and "-crypt".
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/crypt/CryptComponent.h"
#include "agent/crypt/CryptKeyFile.h"
#include "agent/crypt/VolumeDriver.h"
#include "agent/driver/TestDriverAccess.h"
#include "common/TraceLines.h"
#include "core/Command.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "platform/Devices.h"
#include "platform/Shell32.h"
#include "system/Registry.h"

namespace {

// Exercises the Crypt component from key-file names up to whole drive commands, with a test driver
// below it and a fake plug-in object beside it. A key file is written and read through the fake,
// which obeys only while the key id is in its set of present keys, so a test plugs and pulls a
// card by changing that set. Mounts are judged by the passwords the driver received, the drive
// table, the component's records and the trace. The fake is one global shared by all handles and
// threads, so its state is touched under its lock.
constexpr char kPassword[] = "correct horse";  // what the test driver takes
// Drive numbers count from A as 0, so E is 4 and R is 17.
constexpr u32 kE = 4;
constexpr u32 kR = 17;  // the removable drive

// ---- the plug-in object's stand-in ----
// "Encrypt" makes "ENV|<key id>|<data>"; "Decrypt" opens it while the key
// id is present; "Certificate" is the key id then.
struct FakePlugin {
  // Rounds and the drive monitor call the plug-in from different threads, and the test thread
  // changes the keys meanwhile. The mutex is not recursive, so a test must let go of it before it
  // calls the component.
  std::mutex lock;
  std::set<std::string> presentKeys;
  std::vector<std::string> writes;  // "name=value" in order, "Data" values left out
  // The result also backs the pointers handed out by the property read, so such a pointer holds
  // only until a later call changes the result.
  std::string keyId, data, result;
  bool base64 = false;
  // Opens minus closes; 0 means that each handle taken was given back.
  int handles = 0;
};
FakePlugin g_fake;

std::string Decode(const char* text) {
  std::string out(std::strlen(text) + 4, '\0');
  // The buffer is longer than the text and decoded bytes are fewer than the text's characters, so
  // it cannot run out; a count of 0 or less ends as an empty string.
  const int n = Base64DecodeTo(reinterpret_cast<u8*>(out.data()), static_cast<u32>(out.size()), text,
                               static_cast<u32>(std::strlen(text)));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Encode(const std::string& bytes) {
  char* text = Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
  // A null result of the encoder becomes an empty string, and freeing null afterwards is harmless.
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// The key id an enveloped "message" names, empty when it is none.
std::string KeyOf(const std::string& message, std::string* content) {
  if (message.rfind("ENV|", 0) != 0) return "";
  // For "ENV|card-key|correct horse" the search starts at 4 and finds the bar at 12, so the key id
  // is the 8 characters from 4 and the content starts at 13. Further bars stay part of the
  // content.
  const size_t bar = message.find('|', 4);
  if (bar == std::string::npos) return "";
  if (content) *content = message.substr(bar + 1);
  return message.substr(4, bar - 4);
}

// The entries stand in the order open, close, write a property, read a property, invoke a method.
// Every open returns the same object, so two handles would see each other's properties.
const CryptPluginCalls kFakeCalls = {
    [](const char*, const char*, const char*, TraceOutputCallback) -> void* {
      std::lock_guard<std::mutex> hold(g_fake.lock);
      ++g_fake.handles;
      return &g_fake;
    },
    [](void*) {
      std::lock_guard<std::mutex> hold(g_fake.lock);
      --g_fake.handles;
    },
    [](void*, const char* name, const char* value) {
      std::lock_guard<std::mutex> hold(g_fake.lock);
      if (std::strcmp(name, "Data") == 0) {
        // Data arrive in Base64 and are kept decoded; they are not added to the list of writes, so
        // the expected lists in the tests hold no password.
        g_fake.data = Decode(value);
        return;
      }
      g_fake.writes.push_back(std::string(name) + "=" + value);
      if (std::strcmp(name, "KeyID") == 0) g_fake.keyId = value;
      if (std::strcmp(name, "Base64") == 0) g_fake.base64 = std::strcmp(value, "true") == 0;
    },
    [](void*, const char* name) -> const char* {
      std::lock_guard<std::mutex> hold(g_fake.lock);
      if (std::strcmp(name, "Data") == 0) return g_fake.result.c_str();
      if (std::strcmp(name, "Certificate") == 0) {
        // The certificate depends only on the data written last, so a caller can learn whether the
        // key is there without invoking "Decrypt".
        const std::string key = KeyOf(g_fake.data, nullptr);
        g_fake.result = g_fake.presentKeys.count(key) ? "MIIcertificate" : "";
        return g_fake.result.c_str();
      }
      return "";
    },
    [](void*, const char* method) -> u32 {
      std::lock_guard<std::mutex> hold(g_fake.lock);
      g_fake.writes.push_back(std::string("invoke ") + method);
      if (std::strcmp(method, "Reset") == 0) {
        // Only the exchange is forgotten: the present keys and the list of writes stay, as they
        // belong to the test.
        g_fake.keyId.clear();
        g_fake.data.clear();
        g_fake.result.clear();
        g_fake.base64 = false;
        return 0;
      }
      // Both methods fail until "Base64=true" has been written after the last reset, which proves
      // that the component sets the property anew for each exchange.
      if (!g_fake.base64) return 6;
      if (std::strcmp(method, "Encrypt") == 0) {
        // Making a key file needs the key too, so a test must have it present before it calls
        // WriteKey.
        if (!g_fake.presentKeys.count(g_fake.keyId)) return 6;
        g_fake.result = Encode("ENV|" + g_fake.keyId + "|" + g_fake.data);
        return 0;
      }
      if (std::strcmp(method, "Decrypt") == 0) {
        std::string content;
        const std::string key = KeyOf(g_fake.data, &content);
        // An empty key id means the data are no envelope at all; that fails like an absent key.
        if (key.empty() || !g_fake.presentKeys.count(key)) return 6;
        g_fake.result = Encode(content);
        return 0;
      }
      return 0x54;
    },
};

class CryptComponent : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (HasFatalFailure()) return;
    driver_ = TheTestDriver();
    ASSERT_NE(driver_->reset, nullptr) << dlerror();
    ASSERT_TRUE(RegisterTestDriver());
    driver_->reset(0x720);
    PlatformDrivesClear();
    {
      std::lock_guard<std::mutex> hold(g_fake.lock);
      g_fake.presentKeys = {"card-key"};
      g_fake.writes.clear();
      g_fake.handles = 0;
    }
    CryptRegisterPluginCalls(&kFakeCalls);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    volume_ = Path("volumes/data.tc");
    MakeFile(volume_);
  }
  void TearDown() override {
    // The stop comes while the plug-in calls and the driver are still in place, because it may
    // dismount volumes. Only then are the calls taken out and the driver and drive table emptied.
    ServiceCrypt(kCryptStop, nullptr);
    if (CryptIsInitialized()) CryptFinalize();
    CryptRegisterPluginCalls(nullptr);
    TraceSetCallback(saved_);
    if (driver_ && driver_->reset) driver_->reset(0x720);
    PlatformDrivesClear();
    ConfigTestRoot::TearDown();
  }

  // The content is a mere placeholder; what matters is that the path exists, since a configured
  // volume without its file gets no record.
  static void MakeFile(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "container";
  }
  // The key file beside the container, for the key id.
  static void WriteKey(const std::string& container, const std::string& keyId) {
    // A failed assertion here leaves only this helper, and the test goes on; the usual cause would
    // be a key id that is not present.
    char keyFile[260];
    ASSERT_TRUE(CryptKeyFilePath(container.c_str(), keyFile, sizeof keyFile));
    ASSERT_TRUE(CryptWriteKeyFile(keyFile, kPassword, keyId.c_str()));
  }
  void SetKeyPresent(const std::string& key, bool present) {
    std::lock_guard<std::mutex> hold(g_fake.lock);
    if (present) {
      g_fake.presentKeys.insert(key);
    } else {
      g_fake.presentKeys.erase(key);
    }
  }
  // The extra text begins inside "[Service Crypt]" and may open further sections after it. The
  // caches are dropped after the write so that the next GetConfig reads the new file; a component
  // already started needs a new start.
  void Configure(const std::string& extra) {
    Write(MainPath(), "[Service Crypt]\nName=TrueCrypt\n" + extra);
    ClearPathCaches();
    ReleaseCachedConfig();
  }
  void Start() {
    CConfig* config = GetConfig();
    ASSERT_NE(config, nullptr);
    ServiceCrypt(kCryptStart, config);
    ReleaseConfig(config);
    ASSERT_TRUE(CryptIsInitialized());
  }
  std::vector<std::string> MountPasswords() { return TestDriverMountPasswords(driver_); }
  std::vector<CryptDriveRecord> Records() {
    // The vector is first as large as the component's table and is then cut to the number of
    // records returned.
    std::vector<CryptDriveRecord> records(kCryptDriveRecords);
    records.resize(CryptGetDrives(records.data(), kCryptDriveRecords));
    return records;
  }
  // Tries 200 times at 50 ms, about ten seconds, and then looks once more, so a condition met
  // during the last sleep still counts.
  template <typename Condition>
  static bool WaitFor(Condition condition) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  }

  TestDriver* driver_ = nullptr;
  std::string volume_;
  TraceOutputCallback saved_ = nullptr;
};

TEST(CryptKeyFilePath, NamesTheKeyFileBesideTheContainer) {
  const struct {
    const char* volume;
    const char* keyFile;  // null: none
  } kCases[] = {
      {"C:\\volumes\\data.tc", "C:\\volumes\\data.p7m"},
      {"/srv/vol.d/data.tc", "/srv/vol.d/data.p7m"},          // a folder's dot stays
      {"C:\\my.folder\\data.tc", "C:\\my.folder\\data.p7m"},
      {"C:\\volumes\\data.backup.tc", "C:\\volumes\\data.p7m"},  // from the first dot
      {"C:\\volumes\\data", nullptr},                          // no extension
      {"/srv/vol.d/data", nullptr},
      {"data.tc", nullptr},                                    // no folder
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    char buffer[260] = "unchanged";
    const bool named = CryptKeyFilePath(c.volume, buffer, sizeof buffer);
    EXPECT_EQ(named, c.keyFile != nullptr) << c.volume;
    if (c.keyFile) {
      EXPECT_STREQ(buffer, c.keyFile) << c.volume;
    }
  }
  // The name must stay below the buffer with room for the extension.
  const std::string longest = "/" + std::string(250, 'v') + ".tc";
  char buffer[260];
  // The path has 1 + 250 + 3 = 254 characters, so a size of 259 is the smallest accepted and 258
  // is refused.
  EXPECT_TRUE(CryptKeyFilePath(longest.c_str(), buffer, static_cast<u32>(longest.size()) + 5));
  EXPECT_FALSE(CryptKeyFilePath(longest.c_str(), buffer, static_cast<u32>(longest.size()) + 4));
}

TEST_F(CryptComponent, KeyFilesGoThroughThePluginWithTheCommonProperties) {
  char keyFile[260];
  ASSERT_TRUE(CryptKeyFilePath(volume_.c_str(), keyFile, sizeof keyFile));
  ASSERT_TRUE(CryptWriteKeyFile(keyFile, kPassword, "card-key"));
  {
    std::lock_guard<std::mutex> hold(g_fake.lock);
    // The reset comes first so that nothing of an earlier exchange lingers, and the properties all
    // precede the method that uses them.
    const std::vector<std::string> expected = {
        "invoke Reset", "Algorithm=1.2.840.113549.3.7", "KeyID=card-key", "Base64=true", "UrlEncode=false",
        "invoke Encrypt"};
    EXPECT_EQ(g_fake.writes, expected);
    g_fake.writes.clear();
  }
  // The file holds the envelope's raw bytes: the Base64 form is used only between the component
  // and the plug-in.
  EXPECT_EQ(Read(keyFile), std::string("ENV|card-key|") + kPassword);
  char* password = nullptr;
  // The password is allocated for the caller, who frees it; after a failed read the pointer is
  // null, as checked below.
  ASSERT_TRUE(CryptReadKeyFile(keyFile, &password));
  EXPECT_STREQ(password, kPassword);
  std::free(password);
  EXPECT_TRUE(CryptKeyAvailable(volume_.c_str()));
  // Without the key nothing opens, and nothing is left half done.
  SetKeyPresent("card-key", false);
  EXPECT_FALSE(CryptKeyAvailable(volume_.c_str()));
  EXPECT_FALSE(CryptReadKeyFile(keyFile, &password));
  EXPECT_EQ(password, nullptr);
  EXPECT_FALSE(CryptWriteKeyFile(Path("other/x.p7m").c_str(), kPassword, "card-key"));
  EXPECT_FALSE(CryptKeyAvailable(Path("volumes/missing.tc").c_str()));
  // A shorter output than the input is refused before the plug-in is asked.
  u8 out[4];
  u32 outLength = sizeof out;
  EXPECT_FALSE(CryptDecrypt(reinterpret_cast<const u8*>("0123456789"), 10, out, &outLength));
  {
    std::lock_guard<std::mutex> hold(g_fake.lock);
    for (const std::string& write : g_fake.writes) EXPECT_EQ(write.find("ForceExternalCert"), std::string::npos);
  }
  CryptReleasePlugin();
  EXPECT_EQ(g_fake.handles, 0);

  // With the minidriver section enabled every exchange asks for the
  // external certificate source.
  Configure("[MiniDriver]\nComponentEnable=1\n");
  Start();
  SetKeyPresent("card-key", true);
  {
    std::lock_guard<std::mutex> hold(g_fake.lock);
    g_fake.writes.clear();
  }
  EXPECT_TRUE(CryptKeyAvailable(volume_.c_str()));
  std::lock_guard<std::mutex> hold(g_fake.lock);
  // Asking whether a key is available writes no algorithm or key id and invokes no "Decrypt":
  // reading the certificate is enough, so the password is never opened for it.
  const std::vector<std::string> expected = {"invoke Reset", "Base64=true", "UrlEncode=false",
                                             "ForceExternalCert=true"};
  EXPECT_EQ(g_fake.writes, expected);
}

TEST_F(CryptComponent, ConfiguredVolumesFollowTheirKeyOverRounds) {
  const struct {
    bool keepConnected;
    bool dismountedWithoutKey;
  } kCases[] = {{false, true}, {true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.keepConnected ? "keep connected" : "dismount");
    // Each case expects exactly one mount password, so the driver must forget the mounts of the
    // case before.
    driver_->reset(0x720);
    SetKeyPresent("card-key", true);
    WriteKey(volume_, "card-key");
    // A volume line reads drive, label, container: here drive E, the label "Data" and the path of
    // the container.
    Configure(std::string("DriveKeepConnected=") + (c.keepConnected ? "1" : "0") + "\n1=E;Data;" + volume_ + "\n");
    Start();
    ServiceCrypt(kCryptRound, nullptr);
    u32 drive = 0;
    ASSERT_TRUE(CryptIsMounted(volume_.c_str(), &drive)) << TraceLines::Dump();
    EXPECT_EQ(drive, kE);
    EXPECT_NE(PlatformDriveFolder(kE), "");
    EXPECT_EQ(MountPasswords(), std::vector<std::string>{kPassword});
    // Mounted, it is not mounted again.
    ServiceCrypt(kCryptRound, nullptr);
    EXPECT_EQ(MountPasswords().size(), 1u);
    // The key goes.
    SetKeyPresent("card-key", false);
    ServiceCrypt(kCryptRound, nullptr);
    // The same lost key dismounts the volume in the first case and leaves it mounted in the
    // second.
    EXPECT_EQ(CryptIsMounted(volume_.c_str(), nullptr), !c.dismountedWithoutKey);
    ServiceCrypt(kCryptStop, nullptr);
    EXPECT_FALSE(CryptIsInitialized());
    // Without "DriveKeepConnected" the stop dismounts too.
    EXPECT_EQ(PlatformDriveFolder(kE) != "", c.keepConnected);
  }
}

TEST_F(CryptComponent, AKeyOfNoPresentTokenLeavesTheVolumeAlone) {
  WriteKey(volume_, "card-key");
  SetKeyPresent("card-key", false);
  Configure("DriveKeepConnected=0\n1=E;Data;" + volume_ + "\n2=F;Gone;" + Path("volumes/none.tc") + "\n");
  Start();
  // The container that does not exist is no volume of the table.
  ASSERT_EQ(Records().size(), 1u);
  ServiceCrypt(kCryptRound, nullptr);
  EXPECT_FALSE(CryptIsMounted(volume_.c_str(), nullptr));
  EXPECT_FALSE(CryptKeyAvailable(volume_.c_str()));
  // The key file could not be opened, so the mount failed before the driver was given a password.
  EXPECT_TRUE(MountPasswords().empty());
  EXPECT_TRUE(TraceLines::Count("Crypt - Mount E: FAILED") > 0) << TraceLines::Dump();
  // The key comes: the next round mounts.
  SetKeyPresent("card-key", true);
  ServiceCrypt(kCryptRound, nullptr);
  EXPECT_TRUE(CryptIsMounted(volume_.c_str(), nullptr));
}

TEST_F(CryptComponent, TheMonitorMountsWhatARemovableDriveBringsAndDismountsAsItGoes) {
  PlatformShellClear();
  Configure("DriveMonitor=1\n");
  Start();
  // Off until the first round.
  ASSERT_TRUE(PlatformDriveAdd(kR, kWinDriveRemovable, "STICK"));
  const std::string container = PlatformDriveFolder(kR) + "/secret.tc";
  MakeFile(container);
  WriteKey(container, "card-key");
  // A key file without its container is passed over.
  WriteKey(PlatformDriveFolder(kR) + "/lonely.tc", "card-key");
  ServiceCrypt(kCryptRound, nullptr);
  ASSERT_TRUE(WaitFor([&] { return CryptIsMounted(container.c_str(), nullptr); })) << TraceLines::Dump();
  std::vector<CryptDriveRecord> records = Records();
  // One record for two key files: "lonely.p7m" has no container and gets none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].path, container.c_str());
  EXPECT_STREQ(records[0].label, "secret");
  EXPECT_TRUE(records[0].mounted);
  EXPECT_EQ(records[0].drive, 3u);  // the first free drive, D
  EXPECT_TRUE(TraceLines::Count("Crypt - Drive R:\\ INSERTED") > 0);
  EXPECT_EQ(MountPasswords(), std::vector<std::string>{kPassword});
  // "DriveOpen": an Explorer window on the volume.
  const auto executions = PlatformShellExecutions();
  // The configuration does not name "DriveOpen", so the window shows that opening is the default;
  // the next test turns it off.
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_TRUE(executions[0] == u"open|D:\\|");
  // The stick goes: its volume is dismounted and its record freed.
  ASSERT_TRUE(PlatformDriveRemove(kR));
  // Only the record is waited for, while the mount and the drive are checked straight after. This
  // holds as long as the component dismounts before it frees the record.
  ASSERT_TRUE(WaitFor([&] { return Records().empty(); })) << TraceLines::Dump();
  EXPECT_FALSE(CryptIsMounted(container.c_str(), nullptr));
  EXPECT_EQ(PlatformDriveFolder(3), "");
  EXPECT_TRUE(TraceLines::Count("Crypt - Drive R:\\ REMOVED") > 0);
}

TEST_F(CryptComponent, TheRoundAndTheMonitorOnOneDriveMountOnce) {
  // The configured volume lies on the removable drive the monitor scans.
  ASSERT_TRUE(PlatformDriveAdd(kR, kWinDriveRemovable, "STICK"));
  const std::string container = PlatformDriveFolder(kR) + "/shared.tc";
  MakeFile(container);
  WriteKey(container, "card-key");
  Configure("DriveMonitor=1\nDriveOpen=0\n1=G;Shared;" + container + "\n");
  Start();
  std::vector<std::thread> rounds;
  // Four rounds run against each other as well as against the monitor that they switch on; any of
  // them may be the one that mounts.
  for (int i = 0; i < 4; ++i) rounds.emplace_back([] { ServiceCrypt(kCryptRound, nullptr); });
  for (std::thread& round : rounds) round.join();
  ASSERT_TRUE(WaitFor([] { return TraceLines::Count("Crypt - Drive R:\\ INSERTED") > 0; }));
  // One more round once the monitor has passed.
  ASSERT_TRUE(WaitFor([&] { return CryptIsMounted(container.c_str(), nullptr); }));
  ServiceCrypt(kCryptRound, nullptr);
  // The driver notes one password per mount, so a second mount of the same container by any thread
  // would show here.
  EXPECT_EQ(MountPasswords().size(), 1u) << TraceLines::Dump();
  const std::vector<CryptDriveRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  u32 drive = 0;
  ASSERT_TRUE(CryptIsMounted(container.c_str(), &drive));
  // The record must name the drive that the driver reports. The test does not insist on G, the
  // configured letter.
  EXPECT_EQ(records[0].drive, drive);
  EXPECT_TRUE(records[0].mounted);
}

// Standard input is a pipe holding the line for as long as the scope runs.
class PipedInput {
 public:
  // The line is written before anyone reads, which works because a short line fits the pipe's
  // buffer. With the writing end closed, the reader meets end of file after the line instead of
  // waiting.
  explicit PipedInput(const std::string& line) {
    int fds[2];
    // If the pipe cannot be made, the saved descriptor stays -1 and the destructor leaves standard
    // input alone.
    if (pipe(fds) != 0) return;
    saved_ = dup(0);
    const std::string text = line + "\n";
    (void)!write(fds[1], text.data(), text.size());
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    // An end of file remembered by the stream from earlier input would make the next read fail at
    // once, so it is cleared here and again on the way out.
    clearerr(stdin);
  }
  ~PipedInput() {
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    }
    clearerr(stdin);
  }
  // A copy would put back and close the same saved descriptor twice.
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;

 private:
  int saved_ = -1;
};

TEST_F(CryptComponent, TheCommandMountsWithAPasswordFromStandardInput) {
  const std::string mount = "mount -drive F -path " + volume_ + " -password -";
  Configure("");
  {
    PipedInput input(kPassword);
    EXPECT_EQ(DriveCommand(mount.c_str()), kDriverMounted) << TraceLines::Dump();
  }
  EXPECT_EQ(MountPasswords(), std::vector<std::string>{kPassword});
  EXPECT_NE(PlatformDriveFolder(5), "");
  // A command brings the component up and down by itself, yet the volume stays mounted: F is
  // dismounted only by the later command.
  EXPECT_FALSE(CryptIsInitialized());  // each command finalises
  // A password longer than the driver takes is refused, not cut.
  {
    PipedInput input(std::string(65, 'p'));
    EXPECT_NE(DriveCommand(("mount -drive G -path " + volume_ + " -password -").c_str()), kDriverMounted);
  }
  EXPECT_NE(DriveCommand(("mount -drive G -path " + volume_ + " -password " + std::string(65, 'q')).c_str()),
            kDriverMounted);
  // Still the one password of the first mount, so neither of the 65-character ones reached the
  // driver.
  EXPECT_EQ(MountPasswords().size(), 1u);
  EXPECT_EQ(TraceLines::Count(std::string(65, 'q')), 0u) << "the password reached the trace";
  EXPECT_EQ(DriveCommand("unmount -drive F"), kDriverDismounted);
  EXPECT_EQ(PlatformDriveFolder(5), "");

  // Key files: both path and password are needed.
  EXPECT_EQ(DriveCommand(("file -path " + volume_ + " -keyid card-key").c_str()), 255u);
  EXPECT_EQ(DriveCommand("file -password x -keyid card-key"), 255u);
  {
    PipedInput input(kPassword);
    EXPECT_EQ(DriveCommand(("file -path " + volume_ + " -password - -keyid card-key").c_str()), 0u);
  }
  EXPECT_EQ(Read(Path("volumes/data.p7m")), std::string("ENV|card-key|") + kPassword);
  // Here the arguments are complete, but "other-key" is not present and the plug-in refuses to
  // encrypt. That gives 254, while missing arguments give 255.
  EXPECT_EQ(DriveCommand(("file -path " + volume_ + " -password x -keyid other-key").c_str()), 254u);
  // Then the key file mounts it, "format" does nothing.
  EXPECT_EQ(DriveCommand(("mount -drive F -path " + volume_).c_str()), kDriverMounted);
  EXPECT_EQ(DriveCommand(("format -drive H -path " + volume_).c_str()), static_cast<u32>(-1));
  PlatformShellClear();
  EXPECT_EQ(DriveCommand("explorer open -drive F"), 0u);
  const auto executions = PlatformShellExecutions();
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_TRUE(executions[0] == u"open|F:\\|");
  // Two mounts in all: the one with the piped password and the one through the key file.
  EXPECT_EQ(MountPasswords().size(), 2u);
  // It reports success but leaves F mounted, as the next command proves by dismounting it, this
  // time with a small letter.
  EXPECT_EQ(DriveCommand("unmountall"), 0u);  // a command knows no mounted records
  EXPECT_EQ(DriveCommand("unmount -drive f"), kDriverDismounted);
  // Without the section nothing is done.
  Write(MainPath(), "");
  ClearPathCaches();
  ReleaseCachedConfig();
  EXPECT_EQ(DriveCommand(("mount -drive F -path " + volume_).c_str()), static_cast<u32>(-1));
}

TEST(CryptDriveLetter, ParsesLettersAndNumbers) {
  const struct {
    const char* text;
    u32 drive;
  } kCases[] = {{"A", 0}, {"f", 5}, {"Z", 25}, {"7", 7}, {"0x10", 16}, {"", 0}};
  // Letters count in either case and numbers may be decimal or hexadecimal. An empty text gives 0,
  // the same as "A", so a caller cannot tell the two apart by the result.
  for (const auto& c : kCases) EXPECT_EQ(DriveParseLetter(c.text), c.drive) << c.text;
}

// The match gives back the registered word with its blank, not the rest of the line.
TEST(CryptCommand, IsRegistered) { EXPECT_STREQ(CommandMatchWord("-crypt mount -drive E"), "-crypt "); }

}  // namespace
