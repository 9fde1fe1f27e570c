// The tile picture of the logon face: the module's icon 170 at the size a
// tile asks for, the small-icon size for 0, and nothing from a module
// without it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "logon/LogonHelpers.h"
#include "platform/Gdi32.h"
#include "platform/User32.h"
#include "system/IconImages.h"
#include "system/LoadGDI32.h"
#include "system/OsFolder.h"
#include "system/OsResource.h"
#include "system/OsTestRoot.h"
#include "system/OsWindow.h"

namespace {

using namespace iconimages;

// A genuine shared library is needed because the tests load the result with dlopen. Copying one
// into the test root lets them add resources without touching the system's file.
std::string CopyLibrary(OsTestRoot& root, const char* name) {
  char system[kMaxPath];
  EXPECT_TRUE(OsGetSystemDirectory(system, sizeof system));
  const std::string path = root.Path(name);
  OsTestRoot::WriteText(path, OsTestRoot::ReadText(std::string(system) + "libz.so.1"));
  chmod(path.c_str(), 0755);
  return path;
}

bool Put(const std::string& module, u32 type, u16 id, const Bytes& data, i32 size = 0) {
  return OsUpdateResource(module.c_str(), type, {id, nullptr}, size, data.data(),
                          static_cast<u32>(data.size()));
}

TEST(CredentialTileBitmap, TheModulesIcon170AtTheTilesSize) {
  OsTestRoot root;
  const std::string module = CopyLibrary(root, "tiles.so");
  ASSERT_TRUE(Put(module, kRtIcon, 1, Dib(48, 32, 1)));
  ASSERT_TRUE(Put(module, kRtIcon, 2, Dib(96, 32, 2)));
  // The group refers to the two images by their ids 1 and 2. All resources are written before
  // dlopen, so the loaded module already contains them.
  ASSERT_TRUE(Put(module, kRtGroupIcon, 170, Group({{48, 32, 1}, {96, 32, 2}})));
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  OsSetIconModule(handle);
  const i32 small = WinUser::GetSystemMetrics(kSmCxSmIcon);
  ASSERT_GT(small, 0);
  // Sides 48 and 96 exist as images, while 64 does not and must still come back as exactly 64 by
  // 64.
  const struct {
    i32 size;
    i32 side;
  } cases[] = {{48, 48}, {96, 96}, {64, 64}, {0, small}};
  for (const auto& c : cases) {
    void* bitmap = CredentialLoadTileBitmap(c.size);
    ASSERT_NE(bitmap, nullptr) << c.size;
    i32 width = 0, height = 0;
    const std::vector<u32> pixels = PlatformGdiBitmapPixels(bitmap, &width, &height);
    EXPECT_EQ(width, c.side) << c.size;
    EXPECT_EQ(height, c.side) << c.size;
    EXPECT_EQ(pixels.size(), static_cast<size_t>(c.side) * c.side) << c.size;
    // The bitmap belongs to the caller, who has to delete it after use.
    EXPECT_TRUE(LoadGDI32().DeleteObject(bitmap));
  }

  // A module without the icon gives no picture.
  const std::string plain = CopyLibrary(root, "plain.so");
  void* other = dlopen(plain.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr);
  OsSetIconModule(other);
  EXPECT_EQ(CredentialLoadTileBitmap(48), nullptr);
  // The icon module is state shared by the process. It is reset before the handles are closed, so
  // that it does not keep pointing at an unloaded library.
  OsSetIconModule(nullptr);
  dlclose(other);
  dlclose(handle);
}

}  // namespace
