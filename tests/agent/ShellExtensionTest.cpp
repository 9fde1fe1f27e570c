// The Explorer context-menu handler as Explorer drives it: the class object,
// a data object with the dropped files, the menu of the window stand-in,
// the command chosen, and the registration; and the COM server entry of
// vemox.so itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/shellext/ShellExtension.h"
#include "agent/shellext/ShellExtensionFactory.h"
#include "agent/shellext/ShellExtensionSetup.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "platform/ComInterfaces.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "platform/Shell32.h"
#include "platform/User32.h"
#include "system/LoadUser32.h"
#include "system/Registry.h"

namespace {

// Explorer's data object of the selection: CF_HDROP only.
class DropData final : public WinDataObject {
 public:
  // Packs the whole selection into one drop handle. An empty list is allowed and stands for a
  // selection of no files.
  explicit DropData(const std::vector<std::string>& paths) {
    std::vector<std::u16string> wide;
    for (const std::string& path : paths) wide.push_back(PlatformToUtf16(path));
    drop_ = PlatformShellMakeDrop(wide);
  }
  // Offers no other interface, so the handler has to work through the pointer that Initialize
  // received.
  i32 QueryInterface(const GUID*, void** object) override {
    *object = nullptr;
    return kComNoInterface;
  }
  // The count is just a number to check. Release does not delete, since the tests keep this object
  // on the stack.
  u32 AddRef() override { return ++references_; }
  u32 Release() override { return --references_; }
  i32 GetData(const WinFormatEtc* format, WinStgMedium* medium) override {
    // Answers only when the caller asks for CF_HDROP and accepts global memory. Other requests get
    // an error code and leave the medium untouched.
    if (format->format != kCfHdrop || !(format->tymed & kTymedHglobal)) return static_cast<i32>(0x80040064);
    medium->tymed = kTymedHglobal;
    medium->handle = drop_;
    medium->release = nullptr;
    return 0;
  }
  // From here on each method reports that it is not implemented, which leaves GetData as the one
  // way to the selection.
  i32 GetDataHere(const WinFormatEtc*, WinStgMedium*) override { return kComNotImplemented; }
  i32 QueryGetData(const WinFormatEtc*) override { return kComNotImplemented; }
  i32 GetCanonicalFormatEtc(const WinFormatEtc*, WinFormatEtc*) override { return kComNotImplemented; }
  i32 SetData(const WinFormatEtc*, WinStgMedium*, i32) override { return kComNotImplemented; }
  i32 EnumFormatEtc(u32, void**) override { return kComNotImplemented; }
  i32 DAdvise(const WinFormatEtc*, u32, void*, u32*) override { return kComNotImplemented; }
  i32 DUnadvise(u32) override { return kComNotImplemented; }
  i32 EnumDAdvise(void**) override { return kComNotImplemented; }
  // Starts at 1 for the test's own hold. Finding 1 again after the handler is released shows that
  // it gave back each reference it took.
  u32 references_ = 1;

 private:
  void* drop_ = nullptr;
};

class ShellExtension : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (HasFatalFailure()) return;
    PlatformUser32Clear();
    PlatformShellClear();
    // The action writes each argument it gets on a line of its own.
    record_ = Path("record.sh");
    // The brackets show where an argument begins and ends: a path split at its blanks would give
    // several lines. The script appends, so a second run shows up as additional lines.
    Write(record_, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"" + Path("args") + "\"\n");
    // Without the execute bit the action could not start the script.
    chmod(record_.c_str(), 0700);
    // Blanks, quotes, a semicolon and a word like an option would each break a command line that
    // is split or handed to a shell unquoted.
    file_ = Path("my \"secret\" file; -rf.txt");
    Write(file_, "data");
    folder_ = Path("box");
    mkdir(folder_.c_str(), 0700);
    // In the file menu "-" is a separator and "other" names no action in this configuration. The
    // tests therefore invoke just the entries named "record".
    WriteMenu("ShellFile=record,Sign {file};-;other,Other {path}\nShellFolder=record,Folder {file}\n");
  }
  void TearDown() override {
    PlatformUser32Clear();
    PlatformShellClear();
    ConfigTestRoot::TearDown();
  }
  void WriteMenu(const std::string& menu) {
    // Replaces the whole main file, so the action is written again each time; without it the
    // "record" entries would name nothing.
    Write(MainPath(), "[Menu]\n" + menu + "[Action]\n1=record application " + record_ + " {path}\n");
  }
  // A handler from the class object, initialised on the selection.
  WinContextMenu* Handler(DropData* data) {
    // The chain is class object, factory, instance, then the context-menu interface. A failed step
    // returns null, so callers assert on the result before using it.
    void* object = nullptr;
    EXPECT_EQ(ShellExtensionClassObject(&kClsidShellExtension, &kIidClassFactory, &object), 0);
    auto* factory = static_cast<WinClassFactory*>(object);
    if (!factory) return nullptr;
    void* init = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, &kIidShellExtInit, &init), 0);
    // The instance has to outlive its factory, as the steps below go on using it.
    factory->Release();
    if (!init) return nullptr;
    auto* shellInit = static_cast<WinShellExtInit*>(init);
    // The data object may be null here. Initialize still succeeds, and the missing selection shows
    // later as a menu without the item.
    EXPECT_EQ(shellInit->Initialize(nullptr, data, nullptr), 0);
    void* menu = nullptr;
    EXPECT_EQ(shellInit->QueryInterface(&kIidContextMenu, &menu), 0);
    // The query added a reference of its own, so dropping this one leaves exactly the reference
    // that the caller must release.
    shellInit->Release();
    return static_cast<WinContextMenu*>(menu);
  }
  // Explorer's menu: two items and a separator after them.
  void* ExplorerMenu() {
    // Four entries in all. A menu that still counts 4 got no item, and one that counts 5 got the
    // product item.
    void* menu = LoadUser32().CreatePopupMenu();
    LoadUser32().InsertMenuW(menu, 0, 0x400, 1, "Open");
    LoadUser32().InsertMenuW(menu, 1, 0x400, 2, "Print");
    LoadUser32().InsertMenuW(menu, 2, 0x400 | 0x800, 0, nullptr);
    LoadUser32().InsertMenuW(menu, 3, 0x400, 3, "Properties");
    return menu;
  }
  std::string Args() const { return Read(Path("args")); }

  std::string record_, file_, folder_;
};

TEST_F(ShellExtension, OneFileGetsTheProductItemWithItsCommands) {
  DropData data({file_});
  WinContextMenu* handler = Handler(&data);
  ASSERT_NE(handler, nullptr);
  void* menu = ExplorerMenu();
  // Insertion was asked for at position 1, yet the item lands at 2, just before Explorer's
  // separator. The result 3 is the number of ids used up from 100, one for each entry of the list.
  EXPECT_EQ(handler->QueryContextMenu(menu, 1, 100, 200, kCmfExplore), 3);
  const auto items = PlatformMenuItems(menu);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[2].text == u"Vemox");
  EXPECT_TRUE(items[2].hasSubmenu);
  EXPECT_TRUE(items[3].type & kMftSeparator);
  const auto sub = PlatformMenuItems(PlatformMenuSubmenu(menu, 2));
  ASSERT_EQ(sub.size(), 3u);
  // {file} puts in the bare file name, while {path} in the third entry puts in the full path.
  EXPECT_TRUE(sub[0].text == u"Sign my \"secret\" file; -rf.txt");
  EXPECT_EQ(sub[0].id, 100u);
  EXPECT_TRUE(sub[1].text.empty());
  EXPECT_TRUE(sub[1].type & kMftSeparator);
  EXPECT_TRUE(sub[2].text == PlatformToUtf16("Other " + file_));
  // The separator uses up id 101, so an entry's id is the first id plus its place in the list: 100
  // + 2.
  EXPECT_EQ(sub[2].id, 102u);

  // The first command runs its action with the path as one argument.
  WinCmInvokeCommandInfo invoke{};
  invoke.size = sizeof invoke;
  // A small number in place of a verb string is the command's offset from the first id. Offset 0
  // is the entry with id 100.
  invoke.verb = reinterpret_cast<const char*>(uintptr_t{0});
  EXPECT_EQ(handler->InvokeCommand(&invoke), 0);
  EXPECT_EQ(Args(), "[" + file_ + "]\n");
  // Verbs given as text are refused, and so is a missing structure.
  invoke.verb = "open";
  EXPECT_EQ(handler->InvokeCommand(&invoke), kComInvalidArgument);
  EXPECT_EQ(handler->InvokeCommand(nullptr), kComInvalidArgument);
  EXPECT_EQ(handler->GetCommandString(0, 0, nullptr, nullptr, 0), 0);
  // The record is unchanged, so neither the refused calls nor GetCommandString ran the action a
  // second time.
  EXPECT_EQ(Args(), "[" + file_ + "]\n");
  handler->Release();
  EXPECT_EQ(data.references_, 1u);
}

TEST_F(ShellExtension, NoItemForSeveralFilesNoFlagsOrNoData) {
  // The item needs exactly one path and suitable flags. The first two rows break the first
  // condition, the last two the second.
  const struct {
    std::vector<std::string> paths;
    u32 flags;
  } cases[] = {
      {{"a", "b"}, kCmfExplore},
      {{}, kCmfItemMenu},
      {{"a"}, 0},
      {{"a"}, 0x10},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const std::string& p : c.paths) paths.push_back(Path(p));
    for (const std::string& p : paths) Write(p, "x");
    DropData data(paths);
    WinContextMenu* handler = Handler(&data);
    ASSERT_NE(handler, nullptr);
    void* menu = ExplorerMenu();
    // A result of 0 tells Explorer that no ids were used, and the menu must then still have its
    // own four entries.
    EXPECT_EQ(handler->QueryContextMenu(menu, 0, 1, 100, c.flags), 0) << c.paths.size() << " " << c.flags;
    EXPECT_EQ(PlatformMenuItems(menu).size(), 4u);
    handler->Release();
  }
  // Initialised without a data object.
  DropData none({file_});
  WinContextMenu* handler = Handler(nullptr);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->QueryContextMenu(ExplorerMenu(), 0, 1, 100, kCmfExplore), 0);
  handler->Release();
}

TEST_F(ShellExtension, TheListEndsAtAnEntryWithoutLabel) {
  // Counts entries up to the first one without a label. In the first row "other" has none, so the
  // list ends there and "third,Third" is not reached. A separator counts as an entry, which makes
  // the "-;record,Sign" row 2.
  const struct {
    const char* menu;
    u32 entries;
  } cases[] = {
      {"ShellFile=record,Sign {file};other;third,Third\n", 1},
      {"ShellFile=record,;other,Other\n", 0},
      {"ShellFile=record,{nothing}\n", 1},  // an unknown name stays in the label
      {"ShellFile=x\n", 0},
      {"ShellFile=-;record,Sign\n", 2},
      {"", 0},
  };
  for (const auto& c : cases) {
    // Written before the handler is made, so each handler works with its own row's menu.
    WriteMenu(c.menu);
    DropData data({file_});
    WinContextMenu* handler = Handler(&data);
    ASSERT_NE(handler, nullptr);
    void* menu = ExplorerMenu();
    EXPECT_EQ(handler->QueryContextMenu(menu, 0, 1, 100, kCmfItemMenu), static_cast<i32>(c.entries)) << c.menu;
    // However many entries there are, the main menu grows by one item that holds them. With no
    // entries it does not grow.
    EXPECT_EQ(PlatformMenuItems(menu).size(), c.entries ? 5u : 4u) << c.menu;
    handler->Release();
  }
  // A folder takes "ShellFolder"; the ids stop at the last one given.
  WriteMenu("ShellFolder=record,Folder {file};record,Again;record,Third\n");
  DropData data({folder_});
  WinContextMenu* handler = Handler(&data);
  void* menu = ExplorerMenu();
  // Ids 7 and 8 leave room for two commands, so the third entry is dropped and the result is 2.
  EXPECT_EQ(handler->QueryContextMenu(menu, 0, 7, 8, kCmfExplore), 2);
  const auto sub = PlatformMenuItems(PlatformMenuSubmenu(menu, 2));
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_TRUE(sub[0].text == u"Folder box");
  WinCmInvokeCommandInfo invoke{};
  // Offset 1 is the second entry, the one with id 8.
  invoke.verb = reinterpret_cast<const char*>(uintptr_t{1});
  EXPECT_EQ(handler->InvokeCommand(&invoke), 0);
  EXPECT_EQ(Args(), "[" + folder_ + "]\n");
  handler->Release();
}

TEST_F(ShellExtension, FactoryForTheHandlerClassOnly) {
  void* object = nullptr;
  GUID other = kClsidShellExtension;
  // Flipping one bit in the last byte gives an id that differs as little as possible, so the whole
  // id has to be compared.
  other.Data4[7] ^= 1;
  EXPECT_EQ(ShellExtensionClassObject(&other, &kIidClassFactory, &object), kComClassNotAvailable);
  EXPECT_EQ(object, nullptr);
  // A refused request leaves no object behind to be counted.
  EXPECT_EQ(ShellExtensionCount(), 0u);
  ASSERT_EQ(ShellExtensionClassObject(&kClsidShellExtension, &kIidUnknown, &object), 0);
  auto* factory = static_cast<WinClassFactory*>(object);
  EXPECT_EQ(ShellExtensionCount(), 1u);
  void* again = nullptr;
  // The factory does not pass itself off as the handler, and it sets the result to null when it
  // refuses.
  EXPECT_EQ(factory->QueryInterface(&kIidShellExtInit, &again), kComNoInterface);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(factory->LockServer(1), 0);
  void* instance = nullptr;
  // A non-null outer object asks for aggregation, which the factory refuses before making
  // anything.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<WinUnknown*>(factory), &kIidContextMenu, &instance),
            kComNoAggregation);
  // An instance is not a factory, so asking for the factory interface fails.
  EXPECT_EQ(factory->CreateInstance(nullptr, &kIidClassFactory, &instance), kComNoInterface);
  ASSERT_EQ(factory->CreateInstance(nullptr, &kIidUnknown, &instance), 0);
  auto* unknown = static_cast<WinUnknown*>(instance);
  void* menu = nullptr;
  ASSERT_EQ(unknown->QueryInterface(&kIidContextMenu, &menu), 0);
  void* init = nullptr;
  ASSERT_EQ(static_cast<WinContextMenu*>(menu)->QueryInterface(&kIidShellExtInit, &init), 0);
  // Going from the menu interface to the init interface leads back to the same object and the same
  // address.
  EXPECT_EQ(init, instance);
  static_cast<WinUnknown*>(init)->Release();
  static_cast<WinContextMenu*>(menu)->Release();
  // Three references were taken: one by the creation and two by the queries. With the other two
  // released, this one must bring the count to 0.
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
  // The count went up to 1 for the factory alone and comes back to 0 once instance and factory are
  // gone.
  EXPECT_EQ(ShellExtensionCount(), 0u);
}

TEST_F(ShellExtension, SetupWritesAndRemovesItsEntries) {
  // This is the text form of kClsidShellExtension. The registry entries are found by it, so the
  // two must change together.
  const char* clsid = "{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D4719}";
  const std::string classKey = std::string("CLSID\\") + clsid;
  const char* approved = "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
  ASSERT_TRUE(ShellExtensionSetup(true));
  char text[512];
  u32 length = sizeof text;
  ASSERT_EQ(RegistryGetString(kWinHkeyClassesRoot, "*\\shellex\\ContextMenuHandlers\\Vemox", "", text, &length), 0);
  EXPECT_STREQ(text, clsid);
  // The length goes in as the buffer size by address, so it is set again before each read; a short
  // result must not limit the next one.
  length = sizeof text;
  ASSERT_EQ(RegistryGetString(kWinHkeyClassesRoot, classKey.c_str(), "", text, &length), 0);
  EXPECT_STREQ(text, "Vemox Shell");
  length = sizeof text;
  ASSERT_EQ(RegistryGetString(kWinHkeyClassesRoot, (classKey + "\\InprocServer32").c_str(), "", text, &length), 0);
  // Looks for the library's file name alone, since the folder before it depends on where the
  // library lies.
  EXPECT_TRUE(std::string(text).find(ContextGet()->libraryFileName) != std::string::npos) << text;
  length = sizeof text;
  ASSERT_EQ(RegistryGetString(kWinHkeyClassesRoot, (classKey + "\\InprocServer32").c_str(), "ThreadingModel", text,
                              &length),
            0);
  EXPECT_STREQ(text, "Apartment");
  length = sizeof text;
  // In the approved list the class id is the name of the value and the product name is its data.
  ASSERT_EQ(RegistryGetString(kWinHkeyLocalMachine, approved, clsid, text, &length), 0);
  EXPECT_STREQ(text, "Vemox");

  ASSERT_TRUE(ShellExtensionSetup(false));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyClassesRoot, "*\\shellex\\ContextMenuHandlers\\Vemox"));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyClassesRoot, classKey.c_str()));
  // The approved key is shared with other shell extensions, so only the handler's own value is
  // checked for removal, not the key.
  EXPECT_FALSE(RegistryHasValue(kWinHkeyLocalMachine, approved, clsid));
  // Removing what is not there is no failure.
  EXPECT_TRUE(ShellExtensionSetup(false));
}

// Explorer's side of vemox.so: the exported entry hands out the handler's
// factory and no other, and keeps the library while a factory lives.
TEST(ShellExtensionServer, ServesTheHandlerClassThroughTheExports) {
  // The block runs in a child process, so loading the library does not touch this process. The
  // exit codes 10 to 18 tell which step failed. Unloading must be allowed before a factory exists,
  // refused while one lives, and allowed again after menu and factory are released.
  EXPECT_EXIT(
      {
        void* library = dlopen(VEMOX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) std::_Exit(10);
        using GetClassObject = i32 (*)(const GUID*, const GUID*, void**);
        using CanUnloadNow = i32 (*)();
        auto get = reinterpret_cast<GetClassObject>(dlsym(library, "DllGetClassObject"));
        auto canUnload = reinterpret_cast<CanUnloadNow>(dlsym(library, "DllCanUnloadNow"));
        if (!get || !canUnload) std::_Exit(11);
        void* object = nullptr;
        GUID other = kClsidShellExtension;
        other.Data1 ^= 1;
        if (get(&other, &kIidClassFactory, &object) != kComClassNotAvailable || object) std::_Exit(12);
        if (canUnload() != kComOk) std::_Exit(13);
        if (get(&kClsidShellExtension, &kIidClassFactory, &object) != 0 || !object) std::_Exit(14);
        if (canUnload() != kComFalse) std::_Exit(15);
        auto* factory = static_cast<WinClassFactory*>(object);
        void* menu = nullptr;
        if (factory->CreateInstance(nullptr, &kIidContextMenu, &menu) != 0 || !menu) std::_Exit(16);
        // Flags 0: no item, whatever the menu.
        if (static_cast<WinContextMenu*>(menu)->QueryContextMenu(nullptr, 0, 1, 10, 0) != 0) std::_Exit(17);
        static_cast<WinContextMenu*>(menu)->Release();
        factory->Release();
        if (canUnload() != kComOk) std::_Exit(18);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
