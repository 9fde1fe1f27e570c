// The notification-area icon's menu for the simulated PIV card behind the
// real pcscd: the card's token entry with its submenu and the card's
// end-entity certificates with their bitmaps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/ServiceHost.h"
#include "agent/taskbar/Taskbar.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"
#include "platform/Gdi32.h"
#include "platform/Shell32.h"
#include "platform/User32.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/LoadUser32.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

// Recreates by hand the state a token round leaves in the service host, starts the taskbar
// component on it, sends its window a click and examines the menu that the platform layer
// recorded. The fixture provides the card, an initialized PKCS#11 module registered with the
// helper, and a simulated screen with a tray window. Menu texts are UTF-16 and are narrowed for
// comparisons and failure messages, with a question mark for each unit outside ASCII.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

class TaskbarPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A fatal failure inside the helper would only leave the helper; the wrapper makes it end
    // SetUp too.
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, "", MainPath()));
    // Written after the reader is claimed, because its name goes into the allow list. The
    // TaskbarToken line defines the submenu entry whose text the test expects.
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
              reader_.Name() + "\nDetect=1\n[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR
              "/src/agent/taskbar/icons/\n[Service Taskbar]\nWaitTrayWindowExist=0\n"
              "[Menu]\nTaskbarToken=view,View {token-label}\n[Action]\n1=view application /bin/true\n");
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    running_ = true;
    Pkcs11WrapperCalls calls{f_};
    HelperPkcs11RegisterWrapper(&calls);
    CK_SLOT_ID slot = WaitForSlotOfReader(f_, reader_.Name());
    ASSERT_NE(slot, 0u) << "no PIV token in " << reader_.Name();
    // The window and shell state is shared by the process, so what earlier tests left is cleared
    // before the tray window is added.
    PlatformUser32Clear();
    PlatformShellClear();
    PlatformGdiSetScreen(1024, 768, 0x202020);
    PlatformWindowAdd(u"Shell_TrayWnd", u"", 1, nullptr);
    TaskbarComponentRegister();
  }
  void TearDown() override {
    // The component is stopped before the host loses its certificates and entries and before the
    // simulated windows are cleared, since it may use them while it runs.
    if (started_) {
      ServiceStop(&host_);
      ServiceCleanup(&host_);
      ServiceSetCertificates(&host_, nullptr);
      ServiceSetTokenEntries(&host_, nullptr, 0);
    }
    PlatformUser32Clear();
    PlatformShellClear();
    PlatformGdiSetScreen(1024, 768, 0x808080);
    // Taken back before C_Finalize, so the helper no longer has the function list of a finalized
    // module.
    HelperPkcs11RegisterWrapper(nullptr);
    if (running_) {
      EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool running_ = false;
  CServiceHost host_;
  bool started_ = false;
};

TEST_F(TaskbarPivPcsc, RightClickBuildsTheCardsMenu) {
  // The host's state as a token round leaves it: the token list's entries
  // and the card's certificates.
  ASSERT_TRUE(TokenListOpen(0, nullptr, nullptr));
  TokenListEntry* entries = nullptr;
  // The entries come as an array that the caller frees with delete[].
  const u32 count = TokenListGetEntries(false, &entries);
  CertListEntry* certificates = TokenListGetCertificates(0);
  // Released before the assertions, so a failing one does not leave the list open.
  TokenListRelease(nullptr);
  ASSERT_GT(count, 0u);
  ServiceSetTokenEntries(&host_, entries, count);
  // Freed right after being given to the host, which must therefore keep its own copy; the
  // certificates below are handed over and not freed here.
  delete[] entries;
  ASSERT_NE(certificates, nullptr);
  ServiceSetCertificates(&host_, certificates);

  // The bit's position is the component's index, so this mask selects the taskbar alone.
  host_.componentMask = 1u << kComponentTaskbar;
  CConfig* config = GetConfig();
  ServiceStart(&host_, config);
  ReleaseConfig(config);
  started_ = true;
  auto* taskbar = static_cast<CTaskbar*>(host_.components[kComponentTaskbar]);
  ASSERT_NE(taskbar, nullptr);
  // Polls for up to 400 times 10 ms, 4 seconds, until the component has published itself; the
  // click needs its window. The assertion below catches a timeout.
  for (int i = 0; i < 400 && TaskbarPublished() != taskbar; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(TaskbarPublished(), taskbar);

  // SendMessageW returns once the window procedure has handled the message, so the menu's record
  // can be read at once.
  LoadUser32().SendMessageW(taskbar->window, kTaskbarCallbackMessage, 0, 0x0204);
  const std::vector<PlatformMenuShown> shown = PlatformMenusShown();
  ASSERT_EQ(shown.size(), 1u);
  const std::vector<PlatformMenuItem>& items = shown[0].items;
  std::string listing;
  for (const PlatformMenuItem& item : items) listing += Utf8(item.text) + " | ";
  const PlatformMenuItem* token = nullptr;
  const PlatformMenuItem* certs = nullptr;
  // The token's text is its label, which the test does not know beforehand, so the first submenu
  // not called Certificates is taken as the token's.
  for (const PlatformMenuItem& item : items) {
    if (item.hasSubmenu && Utf8(item.text) == "Certificates") certs = &item;
    else if (item.hasSubmenu && !token) token = &item;
  }
  ASSERT_NE(token, nullptr) << listing;
  ASSERT_EQ(token->submenu.size(), 1u);
  // Follows from the configured View {token-label}: a token labelled X must offer View X.
  EXPECT_EQ(Utf8(token->submenu[0].text), "View " + Utf8(token->text));
  ASSERT_NE(certs, nullptr) << listing;
  // The card's four end-entity certificates, not its authority; every one
  // with the bitmap of its kind.
  u32 signature = 0;
  u32 other = 0;
  for (const PlatformMenuItem& item : certs->submenu) {
    if (item.type == kMftSeparator) continue;
    // Only the low byte is fixed for a certificate entry; an id of 0x108, for example, would pass.
    EXPECT_EQ(item.id & 0xFF, 8u);
    if (item.checkedBitmap == taskbar->icons[kTaskbarBitmapSignature]) ++signature;
    else if (item.checkedBitmap == taskbar->icons[kTaskbarBitmapOther]) ++other;
    else ADD_FAILURE() << "no bitmap for " << Utf8(item.text);
  }
  // How the four divide between the two bitmaps is left open. A listed authority would make the
  // sum 5 or fail the bitmap check.
  EXPECT_EQ(signature + other, 4u);
  EXPECT_EQ(items.back().text, u"Exit");
}

}  // namespace
