// The notification-area icon over the window and shell stand-ins, with a
// soft token whose certificate the Certificate component propagates: the
// icon in the notification area, its animation through an update round,
// the popup menu a right click builds, the commands (pause, continue,
// progress) and the "-taskbar" command's own icon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/CertificateComponent.h"
#include "agent/Taskbar.h"
#include "agent/service/ServiceHost.h"
#include "agent/taskbar/Taskbar.h"
#include "agent/taskbar/TaskbarCustom.h"
#include "agent/taskbar/TaskbarMenu.h"
#include "core/Config.h"
#include "core/Context.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "platform/Gdi32.h"
#include "platform/Shell32.h"
#include "platform/User32.h"
#include "system/LoadUser32.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/ProviderAgent.h"
#include "winprov/certs/CertListSources.h"

namespace {

constexpr u32 kRightClick = 0x0204;
constexpr u32 kDoubleClick = 0x0203;

// Polls every 5 ms and checks once more at the end, so a limit of 0 still tests the condition
// once. The limit adds up the sleeps and not the time the condition itself takes, so slow
// conditions stretch the wait.
template <typename Condition>
bool WaitFor(Condition condition, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

void* TrayIcon() {
  const std::vector<PlatformTrayIcon> icons = PlatformShellTrayIcons();
  // Null means that there is no icon, or that the newest icon has no image.
  return icons.empty() ? nullptr : icons.back().icon;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  // Keeps ASCII and turns any other code unit into '?', which is enough for comparing the English
  // menu texts.
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Finds the first item whose text contains the given part, so "About" also finds "About Vemox".
// Submenus are not searched. The result points into the given vector and is invalid once that
// vector is reassigned or destroyed.
const PlatformMenuItem* FindItem(const std::vector<PlatformMenuItem>& items, const std::string& text) {
  for (const PlatformMenuItem& item : items) {
    if (Utf8(item.text).find(text) != std::string::npos) return &item;
  }
  return nullptr;
}

class Taskbar : public HelperPkcs11SoftFixture {
 protected:
  Taskbar()
      : HelperPkcs11SoftFixture(
            "Icon Token",
            "[Service Mover]\nModeReadCertificate=Vemox Soft,pkcs11,1,0\n"
            // The icons from their source folder, as the data store serves them.
            "[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/taskbar/icons/\n"
            "[Service Taskbar]\nIconSpeed=10\nWaitTrayWindowExist=1\nModeMenu=0x7F\n"
            "ActionList=support,none;help,helper\n"
            "[Menu]\nTaskbarToken=view,View {token-label};-;,Greyed;pin,Per PIN\n"
            "Taskbar=view:{token-label}=Icon*,Token link;view:{token-label}=Nobody,Dead link;-;view,Plain link\n"
            "[Action]\n1=view application /bin/true\n2=helper application /bin/true\n"
            "3=pin application /bin/echo {token-pin-index}\n") {}
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    if (HasFatalFailure()) return;
    PlatformUser32Clear();
    PlatformShellClear();
    // The colour is set before the start, because the taskbar chooses its dark or light icons by
    // it.
    PlatformGdiSetScreen(1024, 768, 0x202020);  // a dark notification area
    // The settings ask for an existing tray window, so one is put in place before the component
    // starts.
    PlatformWindowAdd(u"Shell_TrayWnd", u"", 1, nullptr);
    // Registration comes before Start, as the host fills its component table from what is
    // registered.
    CertListSourcesRegister();
    CertificateComponentRegister();
    TaskbarComponentRegister();
  }
  void TearDown() override {
    if (started_) {
      ServiceStop(&host_);
      ServiceCleanup(&host_);
      ServiceSetCertificates(&host_, nullptr);
      ServiceSetTokenEntries(&host_, nullptr, 0);
    }
    // These registrations hold for the whole process and would otherwise carry over into later
    // tests.
    ServiceRegisterComponent(kComponentCertificate, nullptr);
    CertListRegisterSourceReader(nullptr);
    CertificateRegisterProviderFallback(nullptr);
    PlatformUser32Clear();
    PlatformShellClear();
    PlatformGdiSetScreen(1024, 768, 0x808080);
    HelperPkcs11SoftFixture::TearDown();
  }

  // Starts the host for a user session with the components in the mask, one bit per component
  // index. The config is needed just for the start and is released right after it.
  void Start(u32 mask) {
    host_.componentMask = mask;
    host_.user = true;
    CConfig* config = GetConfig();
    ServiceStart(&host_, config);
    ReleaseConfig(config);
    started_ = true;
    // Borrowed from the host's table, so the tests do not free it.
    taskbar_ = static_cast<CTaskbar*>(host_.components[kComponentTaskbar]);
    ASSERT_NE(taskbar_, nullptr);
    // The window and the icon are made on the component's own thread. Without this wait a test
    // could send messages to a window that does not exist yet.
    ASSERT_TRUE(WaitFor([&] { return TaskbarPublished() == taskbar_ && TrayIcon(); }));
  }
  void SetTokenEntry() {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(fl_->C_GetTokenInfo(slot_, &info), CKR_OK);
    TokenListEntry entry{};
    entry.slotId = static_cast<u32>(slot_);
    entry.present = 1;
    // Copies the 10 characters without a terminator; the zeroed entry supplies it.
    std::memcpy(entry.label, "Icon Token", 10);
    // PKCS#11 pads the serial number with blanks and does not terminate it, so the blanks are cut
    // off before the copy.
    size_t serial = sizeof info.serialNumber;
    while (serial && info.serialNumber[serial - 1] == ' ') --serial;
    std::memcpy(entry.serialNumber, info.serialNumber, serial);
    std::strcpy(entry.description, "Soft slot");
    TokenListEntry empty{};
    // A reader's first slot, which is its own main slot.
    empty.slotId = 1;
    // Equal slot ids would make the token and the empty reader the same slot, and the menu could
    // not show both.
    ASSERT_NE(entry.slotId, empty.slotId);
    std::strcpy(empty.description, "Empty reader");
    const TokenListEntry entries[2] = {entry, empty};
    ServiceSetTokenEntries(&host_, entries, 2);
  }
  // Returns a copy of the items in the menu shown last. The message is sent and not posted, so the
  // menu has already been shown when the call returns, and exactly one must have been added.
  std::vector<PlatformMenuItem> RightClick() {
    const size_t before = PlatformMenusShown().size();
    LoadUser32().SendMessageW(taskbar_->window, kTaskbarCallbackMessage, 0, kRightClick);
    const std::vector<PlatformMenuShown> shown = PlatformMenusShown();
    EXPECT_EQ(shown.size(), before + 1);
    return shown.empty() ? std::vector<PlatformMenuItem>() : shown.back().items;
  }
  // Builds a record just for the lookup in "MY" and frees it whether or not the certificate was
  // found.
  bool InMy(const std::vector<u8>& der) {
    CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    const bool found = CertStoreContainsNamed("MY", record);
    CertificateFree(record);
    return found;
  }

  CServiceHost host_;
  CTaskbar* taskbar_ = nullptr;
  // Tells TearDown that the host still has to be stopped and cleaned up.
  bool started_ = false;
};

TEST_F(Taskbar, RoundAnimatesMenuPausesAndContinues) {
  testcert::Spec spec;
  spec.subject = "Alice Icon";
  const std::vector<u8> der = testcert::Build(spec);
  X509Certificate(der, "alice");
  testcert::Spec signing;
  signing.subject = "Alice Signing";
  // A serial number of its own keeps the two certificates apart.
  signing.serial = 2;
  signing.keyUsage = 0x40;  // non-repudiation
  X509Certificate(testcert::Build(signing), "alice-signing");
  Start((1u << kComponentTaskbar) | (1u << kComponentCertificate));
  EXPECT_EQ(TrayIcon(), taskbar_->icons[kTaskbarIconRunning]) << "the running icon for a dark area";
  EXPECT_EQ(taskbar_->logoColor, 1) << "the detected colour is kept";

  // An update round: frames of the dark set while it runs, the running icon
  // and a count of 0 when the certificate pass has completed it.
  ServiceUpdateRound(&host_, false);
  // True while the icon shown is one of the five dark frames. The null check keeps an absent icon
  // from matching an image slot that is empty.
  const auto isFrame = [&] {
    void* icon = TrayIcon();
    for (u32 i = kTaskbarFramesDark; i < kTaskbarFramesDark + 5; ++i)
      if (icon && icon == taskbar_->icons[i]) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor(isFrame, 5000)) << "no animation frame shown";
  EXPECT_TRUE(WaitFor([&] { return !host_.roundRunning; }));
  // Both halves are needed: the progress count may reach 0 a moment before the state icon is back.
  EXPECT_TRUE(WaitFor([&] {
    return !TaskbarProgressActive(taskbar_) && TrayIcon() == taskbar_->icons[kTaskbarIconRunning];
  })) << "the animation ends with the state icon";
  EXPECT_TRUE(InMy(der));

  // The right click's menu: the token with its submenu, the empty reader
  // greyed, the certificate submenu, the links, trace, pause, refresh,
  // About in bold and Exit; no Support ("none"), Help by its named action.
  SetTokenEntry();
  // The item pointers taken below point into this vector and are not used after it is reassigned
  // for the paused menu.
  std::vector<PlatformMenuItem> items = RightClick();
  const PlatformMenuItem* token = FindItem(items, "Icon Token");
  ASSERT_NE(token, nullptr);
  ASSERT_TRUE(token->hasSubmenu);
  // One item for each entry of "TaskbarToken": View, the separator, Greyed and Per PIN. An entry
  // without an action name is shown but cannot be chosen.
  ASSERT_EQ(token->submenu.size(), 4u);
  EXPECT_EQ(Utf8(token->submenu[0].text), "View Icon Token");
  // The low byte of an id is the command; the higher bits tell which entry or token is meant.
  EXPECT_EQ(token->submenu[0].id & 0xFF, static_cast<u32>(kTaskbarTokenItem));
  EXPECT_EQ(token->submenu[1].type, kMftSeparator);
  EXPECT_EQ(Utf8(token->submenu[2].text), "Greyed");
  EXPECT_EQ(token->submenu[2].state & kMfsGrayed, kMfsGrayed);
  EXPECT_EQ(Utf8(token->submenu[3].text), "Per PIN");
  const PlatformMenuItem* empty = FindItem(items, "Empty reader");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->state & kMfsGrayed, kMfsGrayed);
  const PlatformMenuItem* certificates = FindItem(items, "Certificates");
  ASSERT_NE(certificates, nullptr);
  ASSERT_EQ(certificates->submenu.size(), 2u);
  const PlatformMenuItem* plain = FindItem(certificates->submenu, "Alice Icon");
  const PlatformMenuItem* signature = FindItem(certificates->submenu, "Alice Signing");
  ASSERT_TRUE(plain && signature);
  EXPECT_EQ(plain->checkedBitmap, taskbar_->icons[kTaskbarBitmapOther]);
  // The signing certificate allows nothing but non-repudiation and so gets the signature picture;
  // the other one gets the general picture.
  EXPECT_EQ(signature->checkedBitmap, taskbar_->icons[kTaskbarBitmapSignature]);
  EXPECT_EQ(plain->id & 0xFF, static_cast<u32>(kTaskbarCertView));
  // Both ids carry the same command, so they must differ in the higher bits for the right
  // certificate to open.
  EXPECT_NE(plain->id, signature->id);
  const PlatformMenuItem* tokenLink = FindItem(items, "Token link");
  ASSERT_NE(tokenLink, nullptr);
  // A link's place in the "Taskbar" list sits above the low byte. The first link has place 0, so
  // its id is the bare command.
  EXPECT_EQ(tokenLink->id, static_cast<u32>(kTaskbarLink));
  const PlatformMenuItem* deadLink = FindItem(items, "Dead link");
  ASSERT_NE(deadLink, nullptr);
  // No token is called "Nobody", so the link stays visible but greyed.
  EXPECT_EQ(deadLink->state & kMfsGrayed, kMfsGrayed);
  const PlatformMenuItem* plainLink = FindItem(items, "Plain link");
  ASSERT_NE(plainLink, nullptr);
  // Place 3, because the separator at place 2 is counted too.
  EXPECT_EQ(plainLink->id, static_cast<u32>(kTaskbarLink | (3 << 8)));
  EXPECT_NE(FindItem(items, "Trace"), nullptr);
  EXPECT_NE(FindItem(items, "Pause"), nullptr);
  EXPECT_NE(FindItem(items, "Refresh"), nullptr);
  const PlatformMenuItem* about = FindItem(items, "About Vemox");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->state & kMfsDefault, kMfsDefault);
  EXPECT_EQ(about->id, static_cast<u32>(kTaskbarAbout));
  EXPECT_EQ(about->checkedBitmap, taskbar_->icons[kTaskbarBitmapAboutDark]);
  EXPECT_EQ(FindItem(items, "Support"), nullptr);
  EXPECT_NE(FindItem(items, "Help"), nullptr);
  EXPECT_NE(FindItem(items, "Exit"), nullptr);

  // Choosing Pause: the certificates leave "MY" and the icon says paused;
  // the paused menu offers Continue. Pause again does nothing.
  PlatformMenuChoose(kTaskbarPause);
  RightClick();
  // Pausing runs on after the click has returned, so its three effects are waited for one by one.
  EXPECT_TRUE(WaitFor([&] { return !ServiceTokenEventsEnabled(&host_); }));
  EXPECT_TRUE(WaitFor([&] { return !InMy(der); }));
  EXPECT_TRUE(WaitFor([&] { return TrayIcon() == taskbar_->icons[kTaskbarIconRunning + 1]; }));
  items = RightClick();
  EXPECT_NE(FindItem(items, "Continue"), nullptr);
  EXPECT_EQ(FindItem(items, "Pause"), nullptr);
  // While paused, the menu leaves out the tokens as well.
  EXPECT_EQ(FindItem(items, "Icon Token"), nullptr);
  EXPECT_NE(FindItem(items, "About"), nullptr);
  EXPECT_TRUE(TaskbarSendCommand(kTaskbarPause) == false);
  EXPECT_FALSE(ServiceTokenEventsEnabled(&host_));

  // Continue brings them back; continue while running does nothing.
  TaskbarSendCommand(kTaskbarContinue);
  // Sent this way, the command has finished when the call returns, so the checks here do not wait.
  EXPECT_TRUE(ServiceTokenEventsEnabled(&host_));
  EXPECT_TRUE(InMy(der));
  EXPECT_EQ(TrayIcon(), taskbar_->icons[kTaskbarIconRunning]);
  TaskbarSendCommand(kTaskbarContinue);
  EXPECT_TRUE(ServiceTokenEventsEnabled(&host_));

  // What the minidriver calls after a certificate write starts a round.
  ASSERT_TRUE(WaitFor([&] { return !host_.roundRunning; }));
  const u32 before = static_cast<u32>(PlatformShellTrayIcons().size());
  WinprovTaskbarRefresh();
  EXPECT_TRUE(WaitFor(isFrame, 5000)) << "the refresh's round shows no progress";
  EXPECT_TRUE(WaitFor([&] { return !host_.roundRunning && !TaskbarProgressActive(taskbar_); }));
  // The refresh changes the existing icon and does not add a second one.
  EXPECT_EQ(PlatformShellTrayIcons().size(), before);

  // Hide and show the icon.
  TaskbarSendCommand(kTaskbarHideIcon);
  EXPECT_EQ(TrayIcon(), nullptr);
  TaskbarSendCommand(kTaskbarShowIconCommand);
  EXPECT_EQ(TrayIcon(), taskbar_->icons[kTaskbarIconRunning]);
}

TEST_F(Taskbar, ProgressCountsAndEdgeCases) {
  // Without the Certificate component no certificate pass runs, so the test alone moves the
  // progress count.
  Start(1u << kComponentTaskbar);
  EXPECT_FALSE(TaskbarIsInProgress());
  // Two start rounds raise the progress once; the third request fails.
  TaskbarRound(taskbar_, false);
  TaskbarRound(taskbar_, false);
  EXPECT_TRUE(TaskbarIsInProgress());
  // The count stands at 1 after the two rounds. This call makes it 2, the next is refused, and the
  // one after brings it back to 1.
  EXPECT_TRUE(TaskbarProgress(true));
  EXPECT_FALSE(TaskbarProgress(true)) << "never more than two";
  EXPECT_TRUE(TaskbarProgress(false));
  // The complete round refreshes and lowers it: back to 0, animation over.
  TaskbarRound(taskbar_, true);
  // The window does the refresh later on its own thread, so both the progress and the pending
  // refreshes are waited for.
  EXPECT_TRUE(WaitFor([&] { return !TaskbarIsInProgress() && taskbar_->refreshes == 0; }));
  EXPECT_TRUE(WaitFor([&] { return TrayIcon() == taskbar_->icons[kTaskbarIconRunning]; }));
  EXPECT_FALSE(TaskbarProgress(false)) << "nothing to lower";

  // "RefreshTimeout" 0 keeps the calls from the window.
  ProcessContext* ctx = ContextGet();
  // The setting belongs to the whole process, so it is saved here and put back below.
  const u32 saved = ctx->settings.taskbarRefreshTimeout;
  ctx->settings.taskbarRefreshTimeout = 0;
  TaskbarProgress(true);
  EXPECT_FALSE(TaskbarIsInProgress());
  EXPECT_FALSE(TaskbarIsClient());
  EXPECT_EQ(TaskbarProgressWait(), 0u);
  ctx->settings.taskbarRefreshTimeout = saved;
  // The raise made under the timeout 0 was counted all the same; it was just not reported. The
  // last call of this block lowers it again.
  EXPECT_TRUE(TaskbarIsInProgress());
  EXPECT_EQ(TaskbarProgressWait(), saved);
  TaskbarProgress(false);

  // No certificate list and "UseEmptyIcon" 1: the empty icon; a light area
  // found every time with "LogoColor" 3.
  taskbar_->useEmptyIcon = 1;
  // Value 1 looks for a certificate list and value 2 for a present token. This host has neither,
  // so both give the empty icon.
  EXPECT_EQ(TaskbarCurrentIcon(taskbar_), taskbar_->icons[2]);
  taskbar_->useEmptyIcon = 2;
  EXPECT_EQ(TaskbarCurrentIcon(taskbar_), taskbar_->icons[2]) << "no token present";
  taskbar_->useEmptyIcon = 0;
  taskbar_->logoColor = 3;
  PlatformGdiSetScreen(1024, 768, 0xF0F0F0);
  // With 3 the area is measured on every call, so the same taskbar gives the light icon and then
  // the dark one.
  EXPECT_EQ(TaskbarCurrentIcon(taskbar_), taskbar_->icons[3]);
  PlatformGdiSetScreen(1024, 768, 0x101010);
  EXPECT_EQ(TaskbarCurrentIcon(taskbar_), taskbar_->icons[0]);
  // The mode is left as it is, unlike at the start, where the detected colour is stored in its
  // place.
  EXPECT_EQ(taskbar_->logoColor, 3);

  // Trace text as copy data lands in this process's trace file.
  const std::string trace = Path("agent-trace.txt");
  // Points the process's trace at a file for this one call; the path is emptied again right after
  // it.
  std::strcpy(ctx->trace.path, trace.c_str());
  // The length 12 counts the line feed but not the terminator.
  EXPECT_TRUE(TaskbarSendTrace("copied line\n", 12));
  ctx->trace.path[0] = 0;

  // The stop removes the icon and ends the thread.
  ServiceStop(&host_);
  EXPECT_TRUE(WaitFor([&] { return TaskbarPublished() == nullptr; }));
  EXPECT_EQ(TrayIcon(), nullptr);
  ServiceCleanup(&host_);
  // The host is already stopped and cleaned up, so TearDown must not do it again.
  started_ = false;
  EXPECT_FALSE(TaskbarSendCommand(kTaskbarRefreshCommand)) << "no window";
  EXPECT_TRUE(TaskbarSendTrace("x", 1)) << "no window: nothing to hand over";
}

TEST_F(Taskbar, MenuEdgeCases) {
  // The file appears only when the about action has run, which lets the double click be seen from
  // outside.
  const std::string about = Path("about-ran");
  // Replaces the fixture's settings completely, so ModeMenu falls back to its default. It has to
  // be written before the start.
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR
                    "/src/agent/taskbar/icons/\n[Service Taskbar]\nWaitTrayWindowExist=0\nActionList=about,mark\n"
                    "[Menu]\nTaskbarToken=view,Once;pin,Per slot\n"
                    "[Action]\n1=view application /bin/true\n2=pin application /bin/echo {token-pin-index}\n"
                    "3=mark application /usr/bin/touch " + about + "\n");
  Start(1u << kComponentTaskbar);
  // No token: About in bold and Exit all the same.
  std::vector<PlatformMenuItem> items = RightClick();
  const PlatformMenuItem* aboutItem = FindItem(items, "About");
  ASSERT_NE(aboutItem, nullptr);
  EXPECT_EQ(aboutItem->state & kMfsDefault, kMfsDefault);
  EXPECT_NE(FindItem(items, "Exit"), nullptr);
  EXPECT_EQ(FindItem(items, "Pause"), nullptr) << "not in the default ModeMenu";
  // A double click runs the about action.
  LoadUser32().SendMessageW(taskbar_->window, kTaskbarCallbackMessage, 0, kDoubleClick);
  EXPECT_TRUE(WaitFor([&] { return access(about.c_str(), F_OK) == 0; }));

  // A token of two slots: the item without "{token-pin-index}" once, the
  // other once per slot with the PIN index in its command id.
  TokenListEntry entries[2]{};
  for (u32 i = 0; i < 2; ++i) {
    entries[i].slotId = 200 + i;
    // Both slots carry the same label and serial number, which makes them one token with two PINs.
    entries[i].present = 1;
    std::strcpy(entries[i].label, "Twin (PIN)");
    std::strcpy(entries[i].serialNumber, "S-1");
  }
  ServiceSetTokenEntries(&host_, entries, 2);
  items = RightClick();
  const PlatformMenuItem* twin = FindItem(items, "Twin");
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(Utf8(twin->text), "Twin") << "the label is cut before \" (\"";
  // Three items: "Once" a single time and "Per slot" for each of the two slots.
  ASSERT_EQ(twin->submenu.size(), 3u);
  EXPECT_EQ(Utf8(twin->submenu[0].text), "Once");
  // The entry's place in the token menu starts at bit 24 and the PIN index at bit 16. "Per slot"
  // has place 1, so its ids differ only in the PIN index, 0 and then 1.
  EXPECT_EQ(twin->submenu[1].id, static_cast<u32>(kTaskbarTokenItem | (1 << 24)));
  EXPECT_EQ(twin->submenu[2].id, static_cast<u32>(kTaskbarTokenItem | (1 << 16) | (1 << 24)));
  ServiceSetTokenEntries(&host_, nullptr, 0);
}

TEST_F(Taskbar, HiddenIconRunsWithoutIconOrProgress) {
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[Service Taskbar]\nWaitTrayWindowExist=0\nIconHidden=1\n");
  // The fixture's Start is not used here, because it waits for an icon that a hidden taskbar does
  // not show.
  host_.componentMask = 1u << kComponentTaskbar;
  CConfig* config = GetConfig();
  ServiceStart(&host_, config);
  ReleaseConfig(config);
  started_ = true;
  taskbar_ = static_cast<CTaskbar*>(host_.components[kComponentTaskbar]);
  ASSERT_NE(taskbar_, nullptr);
  // Waits for the publication alone, which comes without an icon too.
  ASSERT_TRUE(WaitFor([&] { return TaskbarPublished() == taskbar_; }));
  EXPECT_TRUE(PlatformShellTrayIcons().empty());
  EXPECT_FALSE(TaskbarProgress(true)) << "no progress without an icon";
  TaskbarRound(taskbar_, false);
  EXPECT_FALSE(TaskbarIsInProgress());
  // Commands still work.
  TaskbarSendCommand(kTaskbarShowIconCommand);
  // The show command does not override the hidden setting.
  EXPECT_TRUE(PlatformShellTrayIcons().empty());
  TaskbarSendCommand(kTaskbarPause);
  EXPECT_FALSE(ServiceTokenEventsEnabled(&host_));
  TaskbarSendCommand(kTaskbarContinue);
  EXPECT_TRUE(ServiceTokenEventsEnabled(&host_));
}

TEST_F(Taskbar, MenuActionsByConfiguration) {
  const struct {
    u32 id;
    const char* action;  // null: none
  } cases[] = {
      {kTaskbarAbout, "application self -new -dialog about"},
      {kTaskbarTokenView, "application self -new -dialog viewtoken -number {token-number}"},
      {kTaskbarTokenLogon, "application self -new -dialog enterpin -number {token-number} -force"},
      {kTaskbarTokenLogout, "application self -logout -number {token-number}"},
      {kTaskbarHelp, "application /bin/true"},  // the named entry of "Action"
      {kTaskbarSupport, nullptr},                // "none"
      {kTaskbarAdmin, nullptr},                  // no default
      {kTaskbarRefreshCommand, nullptr},         // no menu action
  };
  for (const auto& c : cases) {
    // The text comes back as the configuration has it, with {token-number} still in place. The
    // caller owns it and frees it; freeing null does nothing.
    char* action = TaskbarGetAction(c.id);
    if (c.action) {
      ASSERT_NE(action, nullptr) << c.id;
      EXPECT_STREQ(action, c.action);
    } else {
      EXPECT_EQ(action, nullptr) << c.id;
    }
    std::free(action);
  }
  // Ids 4 and 7 share one name, while 0 and 150 have no name of their own and fall back to
  // "EXTERN".
  EXPECT_STREQ(TaskbarCommandName(4), "TOKEN VIEW");
  EXPECT_STREQ(TaskbarCommandName(7), "TOKEN VIEW");
  EXPECT_STREQ(TaskbarCommandName(20), "IN PROGRESS");
  EXPECT_STREQ(TaskbarCommandName(0), "EXTERN");
  EXPECT_STREQ(TaskbarCommandName(150), "EXTERN");
  const u8 der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  const u32 id = TaskbarCertificateId(der, sizeof der);
  // The command stays in the low byte and the top bit stays clear. An empty certificate gives 0,
  // so 0 can serve as "no certificate".
  EXPECT_EQ(id & 0xFF, 8u);
  EXPECT_EQ(id & 0x80000000u, 0u);
  EXPECT_EQ(TaskbarCertificateId(nullptr, 0), 0u);
}

TEST_F(Taskbar, CustomIconRunsItsDefaultItem) {
  const std::string marker = Path("default-ran");
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR
                    "/src/agent/taskbar/icons/\n[Action]\n1=first application /usr/bin/touch " + marker +
                        "\n2=second application /bin/true\n");
  // Without "-menu" nothing runs.
  EXPECT_EQ(TaskbarCustomCommand("-name Custom"), 1u);
  // The command returns only after its window has closed, so it needs a thread of its own while
  // the test works on the icon.
  std::thread icon(
      [] { TaskbarCustomCommand("-name Custom -icon 130 -tip Hello -menu \"second,Second;first,First,default\""); });
  CTaskbar* custom = nullptr;
  // Being published is not enough; the window must exist before messages can be sent to it.
  ASSERT_TRUE(WaitFor([&] { return (custom = TaskbarPublished()) != nullptr && custom->window; }));
  std::vector<PlatformTrayIcon> icons = PlatformShellTrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(Utf8(icons[0].tip), "Hello");
  EXPECT_NE(icons[0].icon, nullptr);
  LoadUser32().SendMessageW(custom->window, kTaskbarCallbackMessage, 0, kRightClick);
  const std::vector<PlatformMenuShown> shown = PlatformMenusShown();
  ASSERT_FALSE(shown.empty());
  const std::vector<PlatformMenuItem>& items = shown.back().items;
  ASSERT_EQ(items.size(), 2u) << "no About and no Exit";
  // The ids of a custom menu start at 100 and follow the order of the list, so "First" is 101.
  EXPECT_EQ(items[0].id, 100u);
  EXPECT_EQ(items[1].id, 101u);
  // The third field, "default", marks the item that a double click runs.
  EXPECT_EQ(items[1].state & kMfsDefault, kMfsDefault);
  LoadUser32().SendMessageW(custom->window, kTaskbarCallbackMessage, 0, kDoubleClick);
  EXPECT_TRUE(WaitFor([&] { return access(marker.c_str(), F_OK) == 0; }));
  // The close is posted, so this call does not wait; the join waits until the window and its
  // thread are finished.
  LoadUser32().PostMessageW(custom->window, kWmClose, 0, 0);
  icon.join();
  // Without a default item a double click does nothing.
  unlink(marker.c_str());
  std::thread plain([] { TaskbarCustomCommand("-name Plain -menu \"first,First;second,Second\""); });
  ASSERT_TRUE(WaitFor([&] { return (custom = TaskbarPublished()) != nullptr && custom->window; }));
  LoadUser32().SendMessageW(custom->window, kTaskbarCallbackMessage, 0, kDoubleClick);
  LoadUser32().PostMessageW(custom->window, kWmClose, 0, 0);
  plain.join();
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // After the join nothing is left published and no icon remains, so a custom icon cleans up after
  // itself.
  EXPECT_EQ(TaskbarPublished(), nullptr);
  EXPECT_TRUE(PlatformShellTrayIcons().empty());
}

}  // namespace
