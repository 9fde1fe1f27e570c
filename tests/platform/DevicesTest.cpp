// The device and drive stand-in: drive roots in their forms, drive C, the
// labels, and devices that are not there.
#include <gtest/gtest.h>

#include <string>

#include "core/ConfigTestRoot.h"
#include "platform/Devices.h"
#include "platform/Kernel32.h"
#include "system/LoadKernel32.h"
#include "system/OsError.h"

namespace {

class Devices : public ConfigTestRoot {};

TEST_F(Devices, DrivesComeAndGoWithTheirFolders) {
  CLoadKernel32& k = LoadKernel32();
  EXPECT_EQ(k.GetLogicalDrives(), 1u << 2);
  EXPECT_TRUE(PlatformDriveAdd(4, kWinDriveRemovable, "USB"));
  EXPECT_FALSE(PlatformDriveAdd(4, kWinDriveFixed, "again"));
  EXPECT_FALSE(PlatformDriveAdd(2, kWinDriveFixed, "C"));
  EXPECT_FALSE(PlatformDriveAdd(26, kWinDriveFixed, ""));
  EXPECT_FALSE(PlatformDriveAdd(5, kWinDriveNoRootDir, ""));
  EXPECT_FALSE(PlatformDriveAdd(5, kWinDriveFixed, std::string(33, 'l').c_str()));
  EXPECT_FALSE(PlatformDriveAdd(5, kWinDriveFixed, "two\nlines"));
  EXPECT_EQ(k.GetLogicalDrives(), 1u << 2 | 1u << 4);
  const struct {
    const char* root;
    u32 type;
  } roots[] = {{"E:\\", kWinDriveRemovable}, {"e:\\", kWinDriveRemovable}, {"E:", kWinDriveRemovable},
               {"E:/", kWinDriveRemovable},  {"C:\\", kWinDriveFixed},     {"F:\\", kWinDriveNoRootDir},
               {"E:\\x", kWinDriveNoRootDir}, {"EE:\\", kWinDriveNoRootDir}, {"", kWinDriveNoRootDir}};
  for (const auto& r : roots) EXPECT_EQ(k.GetDriveTypeW(r.root), r.type) << r.root;
  const std::string folder = PlatformDriveFolder(4);
  ASSERT_FALSE(folder.empty());
  OsTestRoot::WriteText(folder + "/file.txt", "on the stick");
  EXPECT_EQ(k.SetVolumeLabelW("E:\\", "Renamed"), 1);
  EXPECT_EQ(PlatformDriveLabel(4), "Renamed");
  EXPECT_EQ(k.SetVolumeLabelW("E:\\", std::string(33, 'l').c_str()), 0);
  EXPECT_EQ(k.SetVolumeLabelW("C:\\", "System"), 0);
  EXPECT_EQ(k.SetVolumeLabelW("G:\\", "None"), 0);
  char label[8];
  EXPECT_EQ(k.GetVolumeInformationW("E:\\", label, 7), 0);  // the label does not fit
  EXPECT_EQ(k.GetVolumeInformationW("E:\\", label, sizeof label), 1);
  EXPECT_STREQ(label, "Renamed");
  EXPECT_EQ(k.GetVolumeInformationW("G:\\", label, sizeof label), 0);
  // Removed, the drive takes what was on it along.
  EXPECT_TRUE(PlatformDriveRemove(4));
  EXPECT_FALSE(OsTestRoot::Exists(folder));
  EXPECT_FALSE(PlatformDriveRemove(4));
  EXPECT_FALSE(PlatformDriveRemove(2));
  EXPECT_EQ(k.GetLogicalDrives(), 1u << 2);
}

TEST_F(Devices, OnlyRegisteredDevicesOpen) {
  CLoadKernel32& k = LoadKernel32();
  EXPECT_EQ(k.CreateFileW("\\\\.\\NoSuchDevice", 0, 0, nullptr, 3, 0, nullptr), kWinInvalidHandle);
  EXPECT_EQ(OsGetLastError(), 2u);
  EXPECT_EQ(k.CreateFileW("\\\\.\\..\\x", 0, 0, nullptr, 3, 0, nullptr), kWinInvalidHandle);
  EXPECT_EQ(k.CreateFileW("C:\\file.txt", 0, 0, nullptr, 3, 0, nullptr), kWinInvalidHandle);
  EXPECT_EQ(OsGetLastError(), 5u);
  u32 returned = 7;
  u8 buffer[4] = {};
  EXPECT_EQ(k.DeviceIoControl(reinterpret_cast<OsHandle>(uintptr_t{0x7E000001}), 0x72018, buffer, 4, buffer, 4,
                              &returned, nullptr),
            0);
  EXPECT_EQ(OsGetLastError(), 6u);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(PlatformDeviceClose(reinterpret_cast<OsHandle>(uintptr_t{0x7E000001})));
}

}  // namespace
