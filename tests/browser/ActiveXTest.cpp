// The library as Internet Explorer and other COM clients meet it: the COM
// exports and the credential provider's factory, the control's
// registration in the registry stand-in, the COM stand-in creating the
// registered control from vemox.so, signing through IDispatch on a page of
// an allowed site, the site rules, and hostile dispatch calls.
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/ActiveXSetup.h"
#include "browser/ComServer.h"
#include "browser/CredentialProviderFactory.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialProviderFilter.h"
#include "browser/PlgAccess.h"
#include "browser/Plugin.h"
#include "browser/PluginTestPki.h"
#include "browser/PluginCtl.h"
#include "browser/PluginExports.h"
#include "browser/IeHost.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/PluginMessage.h"
#include "core/StorageDb.h"
#include "core/Trace.h"
#include "faces/WrapperPlugin.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "platform/ComClassStore.h"
#include "platform/Registry.h"
#include "system/LoadRegistry.h"
#include "system/OsModule.h"
#include "system/Registry.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

using iehost::StringArgument;
using plugintest::FromBase64;
using plugintest::SignPki;
using plugintest::ToBase64;
using testbytes::Bytes;

constexpr char kPin[] = "2468";
constexpr char kClsidText[] = "{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D4718}";
constexpr char kLibidText[] = "{A4D20F63-8C1B-47E5-9B06-D17E3A5C28F0}";

// Every key and value of a hive as "key" and "key|name=value" lines.
void DumpKey(OsHandle root, const std::string& path, std::set<std::string>* lines) {
  OsHandle key = nullptr;
  // A key that cannot be opened adds nothing, so a missing branch looks the same as an absent one.
  if (!RegistryOpenKey(root, path.c_str(), &key)) return;
  lines->insert(path);
  std::vector<std::string> children;
  char name[512];
  u32 type = 0;
  // The enumeration advances the index itself, which is why the loop has no step. The default
  // value has an empty name and appears as "key|=value".
  for (u32 index = 0; RegistryEnumValue(key, name, sizeof name, &type, &index);) {
    char value[1024] = "";
    u32 length = sizeof value;
    RegistryReadString(root, path.c_str(), name, value, &length);
    lines->insert(path + "|" + name + "=" + value);
  }
  for (u32 index = 0; RegistryEnumKey(key, name, sizeof name, &index);) children.push_back(name);
  // The children's names are collected first and the key is closed before the descent, so the
  // recursion holds no handles open however deep the tree is.
  RegistryCloseKey(key);
  for (const std::string& child : children) DumpKey(root, path.empty() ? child : path + "\\" + child, lines);
}

std::set<std::string> Snapshot() {
  std::set<std::string> lines;
  std::set<std::string> machine;
  DumpKey(kWinHkeyClassesRoot, "", &lines);
  DumpKey(kWinHkeyLocalMachine, "", &machine);
  // The prefix keeps machine keys apart from class keys with the same path and lets the tests pick
  // them out again.
  for (const std::string& line : machine) lines.insert("HKLM\\" + line);
  return lines;
}

std::vector<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  // A set is walked in sorted order, so the result is sorted too and can be compared with a fixed
  // list.
  for (const std::string& line : a) {
    if (!b.count(line)) out.push_back(line);
  }
  return out;
}

// What a run of the host in its own process found wrong, one line each.
struct Failures {
  std::string text;
  void Expect(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
  void Equal(const std::string& got, const std::string& wanted, const std::string& what) {
    if (got != wanted) text += what + ": '" + got + "', not '" + wanted + "'\n";
  }
  void Equal(i64 got, i64 wanted, const std::string& what) {
    if (got != wanted) text += what + ": " + std::to_string(got) + ", not " + std::to_string(wanted) + "\n";
  }
  void Equal(const std::vector<std::string>& got, const std::vector<std::string>& wanted, const std::string& what) {
    std::string list;
    for (const std::string& item : got) list += " '" + item + "'";
    // Lists only what was found. The wanted items have to be looked up at the call.
    if (got != wanted) text += what + ":" + list + "\n";
  }
};

// Runs the host's part in a child process, where the COM stand-in loads
// vemox.so from the registration as Internet Explorer's would; the child
// reports what differed on its standard error.
template <typename Body>
void InHost(Body body) {
  // The body runs in a child process, so variables it changes keep their old values in the test,
  // and results have to travel through files. The empty pattern accepts any error output; the exit
  // code alone decides. _Exit leaves without running destructors or exit handlers of the copied
  // process.
  EXPECT_EXIT(
      {
        Failures failures;
        LoadOle32().CoInitialize(nullptr);
        body(failures);
        std::fputs(failures.text.c_str(), stderr);
        std::_Exit(failures.text.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

using CanUnloadNowFn = i32 (*)();

// The module's DllCanUnloadNow as the stand-in loaded it.
CanUnloadNowFn LoadedCanUnloadNow() {
  // RTLD_NOLOAD gives a handle only if the module is already loaded, so this cannot load it by
  // accident and returns null otherwise. The handle is not closed, which keeps the returned
  // function callable.
  void* module = dlopen(VEMOX_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  return module ? reinterpret_cast<CanUnloadNowFn>(dlsym(module, "DllCanUnloadNow")) : nullptr;
}

class ActiveX : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (HasFatalFailure()) return;
    char library[kMaxPath] = "";
    OsGetLibraryPath(library, sizeof library);
    savedLibrary_ = library;
    char resolved[PATH_MAX];
    // The registration is compared with this text, so relative parts and links are resolved
    // beforehand.
    ASSERT_NE(realpath(VEMOX_LIBRARY, resolved), nullptr);
    library_ = resolved;
    ASSERT_TRUE(OsSetLibraryPath(library_.c_str()));
    WriteMain("");
    PlatformComClear();
    PluginObjectRegister();
  }
  void TearDown() override {
    // Set only while MakeToken has the PKCS#11 wrapper initialised. It is still true here when one
    // of the assertions in between ended MakeToken early.
    if (started_) {
      WrapperPkcs11Get().C_Finalize(nullptr);
      WrapperPkcs11Get().Unload();
    }
    OsSetLibraryPath(savedLibrary_.c_str());
    PluginRegisterEntries(nullptr);
    WrapperPluginRegisterExternal(nullptr);
    PlgSetSiteFloors(PlgSiteFloors{});
    SoftTokenFixture::TearDown();
  }
  void WriteMain(const std::string& more) {
    // ReferenceCountMode is 4, which is bit 2 alone; the unload checks in the tests below depend
    // on it.
    const std::string text = "[General]\nDataStoreUseConfiguration=0\nReferenceCountMode=4\n[PKCS11]\nSessionToken=0\n"
                      "[TokenVSC]\nPinFailMode=0x00000A03\n[Plugin]\nLogFile=" +
                          Path("calls.log") +
                          "\n[Plugin AllowURL]\n1=https://sign.example,full\n2=file:///srv/pages,full\n[Trace]\nPath=" + Path("trace.txt") + "\n" + more;
    Write(MainPath(), text);
    // The module names its configuration after itself.
    Write(Path("Vemox/vemox.cfg"), text);
    // Without dropping the cached paths and configuration, the process would go on with what it
    // read before the files were written.
    ClearPathCaches();
    ReleaseCachedConfig();
  }
  // A soft token holding the signer's key and certificate.
  void MakeToken() {
    // The skip leaves only this function. Callers therefore test IsSkipped and HasFatalFailure
    // themselves before they go on.
    if (!SignPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    ASSERT_NE(Ready("CtlToken", 0x40, kPin), nullptr);
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    started_ = true;
    const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
    ASSERT_NE(f, nullptr);
    CK_SLOT_ID slot = 0;
    // On the way in the count is the room for one slot, on the way out the number found. The
    // assertion on 1 makes sure that the key goes to the token just made.
    CK_ULONG count = 1;
    ASSERT_EQ(f->C_GetSlotList(true, &slot, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    ASSERT_EQ(plugintest::ImportLeaf(f, session, "rsa"), CKR_OK);
    f->C_Logout(session);
    f->C_CloseSession(session);
    // The wrapper is shut down before the store is copied, and started_ is cleared so that
    // TearDown does not shut it down a second time.
    WrapperPkcs11Get().C_Finalize(nullptr);
    WrapperPkcs11Get().Unload();
    started_ = false;
    // The module keeps its data store, and so the token, in a folder and
    // file named after itself.
    char store[kMaxPath] = "";
    ASSERT_TRUE(HelperGetConfigCompanionPath("db", store, sizeof store));
    const std::string from = store;
    // Cuts the last two parts off the path and keeps the slash: "/u/app/app_db.cfg" becomes "/u/".
    // The module's folder is then created beside that of the test program.
    const std::string user = from.substr(0, from.rfind('/', from.rfind('/') - 1) + 1);
    mkdir((user + "vemox").c_str(), 0700);
    Write(user + "vemox/vemox_db.cfg", Read(from));
    chmod((user + "vemox/vemox_db.cfg").c_str(), 0600);
  }
  std::string Value(OsHandle root, const std::string& key, const char* name) {
    char text[1024] = "";
    u32 length = sizeof text;
    // A marker instead of an empty text, so that a missing value cannot be taken for an empty one.
    if (RegistryGetString(root, key.c_str(), name, text, &length) != 0) return "<none>";
    return text;
  }

  std::string savedLibrary_;
  std::string library_;
  bool started_ = false;
};

TEST_F(ActiveX, RegistrationWritesTheControlAndRemovalTakesBackExactlyThat) {
  // The class folder and the standard categories exist on every Windows;
  // the removal leaves them.
  OsHandle classes = nullptr;
  ASSERT_EQ(LoadRegistry().RegCreateKeyExW(kWinHkeyClassesRoot, "CLSID", 0, nullptr, 0, kWinKeyWrite, nullptr, &classes,
                                           nullptr),
            0);
  LoadRegistry().RegCloseKey(classes);
  ASSERT_EQ(LoadOle32().CoInitialize(nullptr), kComOk);
  ASSERT_EQ(CreateComponentCategory(kCatidSafeForScripting, "Controls that are safely scriptable"), kComOk);
  ASSERT_EQ(CreateComponentCategory(kCatidSafeForInitializing, "Controls safely initializable from persistent data"),
            kComOk);
  LoadOle32().CoUninitialize();
  // Taken after the class folder and the categories were created, so that these count as existing.
  // Otherwise they would show up as written by the registration.
  const std::set<std::string> before = Snapshot();
  ASSERT_EQ(RegisterActiveX(nullptr), kComOk);
  // RegisterActiveX was called without COM on the thread; whatever it initialises for itself must
  // be given back by the time it returns.
  EXPECT_EQ(PlatformComThreadInitialised(), 0u);
  const std::string cls = std::string("CLSID\\") + kClsidText;
  const std::vector<std::string> written = Minus(Snapshot(), before);
  // The list has to stay in byte order, because Minus returns sorted lines. The backslash sorts
  // before the bar, so subkeys precede a key's own values: "MiscStatus\1" comes before
  // "MiscStatus|=0".
  const std::vector<std::string> wanted = {
      cls,
      cls + "\\Implemented Categories",
      cls + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
      cls + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}",
      cls + "\\InprocServer32",
      cls + "\\InprocServer32|=" + library_,
      cls + "\\InprocServer32|ThreadingModel=Apartment",
      cls + "\\MiscStatus",
      cls + "\\MiscStatus\\1",
      cls + "\\MiscStatus\\1|=131473",
      cls + "\\MiscStatus|=0",
      cls + "\\ProgID",
      cls + "\\ProgID|=Vemox.Plugin.1",
      cls + "\\Programmable",
      cls + "\\TypeLib",
      cls + "\\TypeLib|=" + kLibidText,
      cls + "\\VersionIndependentProgID",
      cls + "\\VersionIndependentProgID|=Vemox.Plugin",
      cls + "|=Vemox Plugin Class",
      std::string("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\") + kClsidText,
      std::string("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\") + kClsidText +
          "|=Vemox",
      "Vemox.Plugin",
      "Vemox.Plugin.1",
      "Vemox.Plugin.1\\CLSID",
      std::string("Vemox.Plugin.1\\CLSID|=") + kClsidText,
      "Vemox.Plugin.1|=Vemox Plugin Class",
      "Vemox.Plugin\\CLSID",
      std::string("Vemox.Plugin\\CLSID|=") + kClsidText,
      "Vemox.Plugin\\CurVer",
      "Vemox.Plugin\\CurVer|=Vemox.Plugin.1",
      "Vemox.Plugin|=Vemox Plugin Class",
  };
  std::vector<std::string> keys;
  for (const std::string& line : written) {
    // Parent keys the stand-in created on the way (the Ext folders) are not
    // the registration's; only its own entries are listed.
    if (line.rfind("HKLM\\", 0) == 0 && line.find("PreApproved\\") == std::string::npos) continue;
    keys.push_back(line);
  }
  EXPECT_EQ(keys, wanted);
  ASSERT_FALSE(PlatformTypeLibraryRecords().empty());
  EXPECT_EQ(PlatformToUtf8(PlatformTypeLibraryRecords().back().c_str()), "+" + library_);

  ASSERT_EQ(UnregisterActiveX(), kComOk);
  const std::vector<std::string> left = Minus(Snapshot(), before);
  for (const std::string& line : left) EXPECT_EQ(line.rfind("HKLM\\", 0), 0u) << "left behind: " << line;
  for (const std::string& line : left) EXPECT_EQ(line.find("PreApproved\\"), std::string::npos) << line;
  // The comparison the other way round: nothing that existed before the registration may be gone
  // after the removal.
  EXPECT_TRUE(Minus(before, Snapshot()).empty());
  EXPECT_EQ(PlatformToUtf8(PlatformTypeLibraryRecords().back().c_str()), std::string("-") + kLibidText);
  // Removing what is gone is no failure.
  EXPECT_EQ(UnregisterActiveX(), kComOk);
}

TEST_F(ActiveX, CategoriesAreWrittenAsWindowsDoes) {
  ASSERT_EQ(LoadOle32().CoInitialize(nullptr), kComOk);
  const std::string description(200, 'd');
  ASSERT_EQ(CreateComponentCategory(kCatidSafeForScripting, description.c_str()), kComOk);
  ASSERT_EQ(RegisterClassInCategory(kClsidPluginCtl, kCatidSafeForScripting), kComOk);
  LoadOle32().CoUninitialize();
  // Of the 200 characters given, 127 are stored, under a value named after the locale, 409.
  EXPECT_EQ(Value(kWinHkeyClassesRoot, "Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "409"),
            std::string(127, 'd'));
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyClassesRoot, (std::string("CLSID\\") + kClsidText +
                                                      "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}")
                                                         .c_str()));
  // Without COM on the thread the manager cannot be created.
  EXPECT_EQ(CreateComponentCategory(kCatidSafeForScripting, "x"), static_cast<i32>(0x800401F0));
}

TEST_F(ActiveX, OnlyRegisteredClassesAreCreated) {
  ASSERT_EQ(LoadOle32().CoInitialize(nullptr), kComOk);
  void* object = nullptr;
  // Nothing is registered yet, so the creation must fail even though the class is part of the
  // library under test.
  EXPECT_EQ(LoadOle32().CoCreateInstance(&kClsidPluginCtl, nullptr, 1, &kIidDispatch, &object), kClassNotRegistered);
  EXPECT_EQ(object, nullptr);
  // A class whose server does not load.
  const std::string cls = "CLSID\\{11111111-2222-3333-4444-555555555555}";
  // The key exists but names a file that is not there. The result must differ from that of an
  // unregistered class, and no server may be listed as loaded afterwards.
  RegistrySetTypedValue(kWinHkeyClassesRoot, (cls + "\\InprocServer32").c_str(), "@", Path("missing.so").c_str());
  const GUID missing = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  EXPECT_EQ(LoadOle32().CoCreateInstance(&missing, nullptr, 1, &kIidDispatch, &object),
            static_cast<i32>(0x800401F8));
  EXPECT_EQ(LoadOle32().CoGetClassObject(&kClsidPluginCtlCompatibility, 1, nullptr, &kIidClassFactory, &object),
            kClassNotRegistered);
  EXPECT_TRUE(PlatformComLoadedServers().empty());
  LoadOle32().CoUninitialize();
}

TEST_F(ActiveX, IeSignsThroughDispatchOnAnAllowedPage) {
  MakeToken();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(RegisterActiveX(nullptr), kComOk);
  const std::string signature = Path("signature.b64");
  const std::string certificate = ToBase64(cryptotest::ReadFile(SignPki::Get().Path("rsa.der")));
  const std::string library = library_;
  // The child signs and leaves the signature in a file; the test process verifies it afterwards
  // with the openssl program.
  InHost([&](Failures& failures) {
    CanUnloadNowFn canUnload = nullptr;
    auto ie = std::make_unique<iehost::Host>("https://sign.example/shop/pay.html?order=17#top");
    failures.Equal(ie->Create(kClsidPluginCtl), kComOk, "create by class id");
    // Without a control the remaining calls have nothing to work on. The failed creation is
    // already noted, so the child still reports an error.
    if (!ie->Control()) return;
    failures.Equal(PlatformComLoadedServers(), std::vector<std::string>{library}, "the server loaded");
    canUnload = LoadedCanUnloadNow();
    if (!canUnload) return failures.Expect(false, "the loaded module answers");
    failures.Equal(ie->GetProperty("AccessLevel"), std::string("use"), "level of the allowed site");
    ie->SetProperty("Certificate", certificate);
    ie->SetProperty("Password", kPin);
    failures.Equal(ie->Put("DataToBeSigned", "abc"), kComOk, "put DataToBeSigned");
    // DataToBeSigned can be put but not read back. The get succeeds and returns this text instead
    // of the data.
    failures.Equal(ie->Get("Format"), std::string("(null)"), "a written property reads nothing");
    failures.Equal(ie->Invoke("Sign"), 0, "Sign");
    const std::string signed_ = ie->Get("Signature");
    cryptotest::WriteFile(signature, Bytes(signed_.begin(), signed_.end()));
    // Bit 2 of ReferenceCountMode is set: a living control still keeps
    // the library.
    failures.Equal(canUnload(), kComFalse, "DllCanUnloadNow with a living control");
    // The order matters: the control must be released before the module may agree to its
    // unloading, and CoFreeUnusedLibraries unloads only servers that agree.
    failures.Equal(ie->ReleaseControl(), 0u, "the last reference");
    failures.Equal(canUnload(), kComOk, "DllCanUnloadNow after the release");
    LoadOle32().CoFreeUnusedLibraries();
    failures.Expect(PlatformComLoadedServers().empty(), "unloaded");
    failures.Equal(PlatformComUnloadedServers(), std::vector<std::string>{library}, "the unload");
  });
  const Bytes text = cryptotest::ReadFile(signature);
  const Bytes der = FromBase64(std::string(text.begin(), text.end()));
  ASSERT_FALSE(der.empty()) << Read(Path("trace.txt")).substr(0, 20000);
  cryptotest::WriteFile(Path("signature.p7s"), der);
  // On success the tool prints the signed content, so the comparison with "abc" covers the
  // signature, the chain up to the test root and the embedded data at once.
  EXPECT_EQ(cryptotest::Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", Path("signature.p7s"), "-CAfile",
                                 SignPki::Get().Path("root.pem"), "-purpose", "any"}),
            "abc");
  // The object got the page's site, not its path or query.
  const std::string calls = Read(Path("calls.log"));
  // The line break after the host shows that the logged site ends there. The checks below add that
  // neither path, query nor PIN reaches the log.
  EXPECT_NE(calls.find("https://sign.example\n"), std::string::npos) << calls.substr(0, 2000);
  EXPECT_EQ(calls.find("order=17"), std::string::npos);
  EXPECT_EQ(calls.find("/shop"), std::string::npos);
  EXPECT_EQ(calls.find(kPin), std::string::npos);
}

struct SiteCase {
  const char* location;  // "" for a control without a client site
  bool compatibility;
  const char* level;
};

TEST_F(ActiveX, SitesGiveTheirLevelsAndTheOlderClassItsVersion) {
  ASSERT_EQ(RegisterActiveX(nullptr), kComOk);
  // The older class id reaches the same server.
  RegistrySetTypedValue(kWinHkeyClassesRoot, "CLSID\\{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D4716}\\InprocServer32", "@",
                        library_.c_str());
  InHost([&](Failures& failures) {
    // The third address begins with the allowed host name but belongs to another host, so
    // comparing only the beginning would admit it. The older class has to come last, because
    // creating it switches the whole process to its behaviour.
    const SiteCase cases[] = {
        {"https://sign.example/a/b.html?c=d", false, "use"},
        {"https://other.example/", false, "block"},
        {"https://sign.example.evil.example/", false, "block"},
        {"file:///srv/pages/sign.html?x=1", false, "use"},
        {"about:blank", false, "block"},
        {"", false, "block"},
        {"https://sign.example/", true, "use"},
    };
    std::string version;
    for (const SiteCase& c : cases) {
      // A new host per case, so that the site and level of one control cannot carry over to the
      // next.
      iehost::Host ie(c.location);
      const std::string name = std::string(c.location) + (c.compatibility ? " (older class)" : "");
      if (ie.Create(c.compatibility ? kClsidPluginCtlCompatibility : kClsidPluginCtl) != kComOk) {
        failures.Expect(false, name + ": created");
        continue;
      }
      // A page that names a site of its own after the control took its
      // own gains nothing.
      ie.SetProperty("Server", "https://sign.example");
      failures.Equal(ie.GetProperty("AccessLevel"), std::string(c.level), name + ": level");
      const std::string got = ie.GetProperty("Version");
      if (!c.compatibility) {
        // The version of the current class is kept for the last case, which needs it for
        // comparison.
        version = got;
      } else if (version.size() == 8) {
        // The older class replaces the first four digits and keeps the rest: "01020304" would
        // become "07000304".
        failures.Equal(got, "0700" + version.substr(4), name + ": version " + got + " of " + version);
      }
    }
  });
}

TEST_F(ActiveX, TheOlderClassShortensTheDetailedCertificateItems) {
  MakeToken();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(RegisterActiveX(nullptr), kComOk);
  RegistrySetTypedValue(kWinHkeyClassesRoot, "CLSID\\{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D4716}\\InprocServer32", "@",
                        library_.c_str());
  InHost([&](Failures& failures) {
    const auto fields = [](const std::string& item) {
      std::vector<std::string> out;
      size_t at = 0;
      // Splits at semicolons and keeps empty fields, including a last one: "a;b;" gives "a", "b"
      // and an empty text. Field numbers therefore stay the same for both classes.
      for (size_t end; (end = item.find(';', at)) != std::string::npos; at = end + 1) out.push_back(item.substr(at, end - at));
      out.push_back(item.substr(at));
      return out;
    };
    // The current class first: the older one switches the process over.
    std::vector<std::string> items[2];
    for (int older = 0; older < 2; ++older) {
      iehost::Host ie("https://sign.example/");
      if (ie.Create(older ? kClsidPluginCtlCompatibility : kClsidPluginCtl) != kComOk) {
        failures.Expect(false, older ? "older class created" : "class created");
        return;
      }
      items[older] = fields(ie.EnumProperty("CertificateEx", "0"));
    }
    const std::vector<std::string>& full = items[0];
    const std::vector<std::string>& shortened = items[1];
    // The count is checked first, since the comparison below uses the index of one list in the
    // other and reads field 6 directly.
    if (full.size() != 17 || shortened.size() != 17) {
      failures.Expect(false, "detailed items of 17 fields, got " + std::to_string(full.size()) + " and " +
                                 std::to_string(shortened.size()));
      return;
    }
    // The validity texts lose what follows their first blank; the rest stays.
    for (size_t i = 0; i < full.size(); ++i) {
      // Fields 6 and 7 are cut at their first blank, so "2024-01-02 10:11:12" is expected as
      // "2024-01-02". A text without a blank is expected unchanged.
      const std::string expected = i == 6 || i == 7 ? full[i].substr(0, full[i].find(' ')) : full[i];
      failures.Equal(shortened[i], expected, "field " + std::to_string(i));
    }
    // If the current class gave no time either, the two lists would be equal and the comparison
    // above would prove nothing.
    failures.Expect(full[6].find(' ') != std::string::npos, "the current class keeps the time: " + full[6]);
  });
}

TEST(PluginCtlText, SitesAddressesAndCompatibleItems) {
  // Web addresses are cut after host and port, also when a query follows the host directly. File
  // addresses keep their path and lose only the query, and the scheme is recognised in any case.
  const struct {
    const char* url;
    const char* site;
  } sites[] = {
      {"https://sign.example/shop/pay.html?order=17", "https://sign.example"},
      {"http://port.example:8080/a?b=/c", "http://port.example:8080"},
      {"https://sign.example?x=/y", "https://sign.example"},
      {"FILE:///srv/pages/sign.html?x=1", "FILE:///srv/pages/sign.html"},
      {"file:///srv/pages/a/b.html", "file:///srv/pages/a/b.html"},
      {"about:blank", "about:blank"},
      {"", ""},
  };
  for (const auto& c : sites) {
    std::string text = c.url;
    // SiteOfUrl works in place and can only shorten. The string object keeps its old length, so
    // the result is read as a C string up to the new end.
    CPluginCtl::SiteOfUrl(text.data());
    EXPECT_STREQ(text.c_str(), c.site) << c.url;
  }
  const struct {
    const char* base;
    const char* relative;
    const char* url;
  } combined[] = {
      {"https://a.example/dir/page.html", "data.bin", "https://a.example/dir/data.bin"},
      {"https://a.example/dir/page.html", "https://b.example/x", "https://b.example/x"},
      {"page.html", "data.bin", "data.bin"},
  };
  for (const auto& c : combined) {
    char* url = CPluginCtl::CombineUrl(c.base, c.relative);
    EXPECT_STREQ(url, c.url);
    // CombineUrl returns memory that the caller has to release with free.
    std::free(url);
  }
  // Blanks are cut in the seventh and eighth field, while "rest x" in the ninth stays. A leading
  // semicolon is not counted as a field: in the second item the count starts at "b", so "h i" and
  // "j k" are the two that are shortened. Items with too few fields stay as they are.
  const struct {
    const char* item;
    const char* shortened;
  } items[] = {
      {"a;b;c;d;e;f;2024-01-02 10:11:12;2025-01-02 10:11:12;rest x", "a;b;c;d;e;f;2024-01-02;2025-01-02;rest x"},
      {";b;c;d;e;f;g;h i;j k", ";b;c;d;e;f;g;h;j"},
      {"x;b;c;d;e;f;g h", "x;b;c;d;e;f;g"},
      {"too;few;fields 1", "too;few;fields 1"},
  };
  for (const auto& c : items) {
    std::string text = c.item;
    CPluginCtl::ShortenCertificateItem(text.data());
    EXPECT_STREQ(text.c_str(), c.shortened) << c.item;
    // The freed tail is zeroed.
    EXPECT_EQ(text.find_first_not_of('\0', std::strlen(text.c_str())), std::string::npos) << c.item;
  }
}

struct DispatchCase {
  const char* what;
  i32 id;
  u16 flags;
  // A property put is given as {value} with one named argument, and a two-argument method takes
  // its second argument first.
  std::vector<WinVariant> arguments;  // last first, as Invoke takes them
  u32 named;                          // DISPID_PROPERTYPUT named arguments
  i32 result;
};

WinVariant Of(u16 type) {
  // The payload is zero, so a text or reference type made here carries a null pointer until a
  // caller fills it in.
  WinVariant v{};
  v.vt = type;
  return v;
}

TEST_F(ActiveX, HostileDispatchCallsGetErrorsNeverACrash) {
  CPluginCtl* control = CPluginCtl::Create();
  ASSERT_NE(control, nullptr);
  char16_t* text = iehost::Bstr("Version");
  // One character more than the control accepts, with the length given in bytes.
  char16_t* huge = LoadOleAut32().SysAllocStringByteLen(nullptr, (kPluginCtlMaxText + 1) * 2);
  char16_t* odd = LoadOleAut32().SysAllocStringByteLen("\xFF\xD8", 2);  // a lone surrogate
  WinVariant bstr = Of(kVtBstr);
  bstr.bstrVal = text;
  WinVariant nullText = Of(kVtBstr);
  WinVariant longText = Of(kVtBstr);
  longText.bstrVal = huge;
  WinVariant surrogate = Of(kVtBstr);
  surrogate.bstrVal = odd;
  WinVariant number = Of(kVtI4);
  number.lVal = 42;
  WinVariant byRefNull = Of(kVtBstr | kVtByRef);
  // The expected codes separate the stages of a call: first whether the id exists for this kind of
  // access, then the number and naming of the arguments, then their types and contents. A null
  // text, a lone surrogate, a number and an empty variant are all accepted as text arguments.
  const std::vector<DispatchCase> cases = {
      {"unknown DISPID", 0x99, kDispatchMethod, {}, 0, kDispMemberNotFound},
      {"DISPID 0", 0, kDispatchPropertyGet, {}, 0, kDispMemberNotFound},
      {"method without its argument", kDispidGetProperty, kDispatchMethod, {}, 0, kDispBadParamCount},
      {"method with an extra argument", kDispidGetProperty, kDispatchMethod, {bstr, bstr}, 0, kDispBadParamCount},
      {"method with a named argument", kDispidSetProperty, kDispatchMethod, {bstr, bstr}, 1, kDispNoNamedArgs},
      {"method put", kDispidInvoke, kDispatchPropertyPut, {bstr}, 1, kDispMemberNotFound},
      {"property put without a value", 3, kDispatchPropertyPut, {}, 0, kDispBadParamCount},
      {"property put without its name", 3, kDispatchPropertyPut, {bstr}, 0, kDispParamNotFound},
      {"property get with an argument", 3, kDispatchPropertyGet, {bstr}, 0, kDispBadParamCount},
      {"property as a method", 3, kDispatchMethod, {}, 0, kDispMemberNotFound},
      {"a dispatch object for a text", kDispidGetProperty, kDispatchMethod, {Of(9)}, 0, kDispTypeMismatch},
      {"an array for a text", kDispidGetProperty, kDispatchMethod, {Of(0x2008)}, 0, kDispTypeMismatch},
      {"no variant type at all", kDispidGetProperty, kDispatchMethod, {Of(0x0FFF)}, 0, kDispBadVarType},
      {"a null reference", kDispidGetProperty, kDispatchMethod, {byRefNull}, 0, kComInvalidArgument},
      {"an over-long text", kDispidGetProperty, kDispatchMethod, {longText}, 0, kComInvalidArgument},
      {"a null text", kDispidGetProperty, kDispatchMethod, {nullText}, 0, kComOk},
      {"a lone surrogate", kDispidSetProperty, kDispatchMethod, {surrogate, surrogate}, 0, kComOk},
      {"a number for a text", kDispidGetProperty, kDispatchMethod, {number}, 0, kComOk},
      {"an empty variant", kDispidInvoke, kDispatchMethod, {Of(kVtEmpty)}, 0, kComOk},
      {"a put of Signature", 21, kDispatchPropertyPut, {bstr}, 1, kComOk},
  };
  const GUID null{};
  // Copied per round, because the parameter record needs a pointer to arguments that may be
  // changed.
  for (DispatchCase c : cases) {
    i32 named = kDispidPropertyPut;
    WinDispParams params{c.arguments.empty() ? nullptr : c.arguments.data(), c.named ? &named : nullptr,
                         static_cast<u32>(c.arguments.size()), c.named};
    WinVariant result{};
    u32 error = 0;
    EXPECT_EQ(control->Invoke(c.id, &null, 1033, c.flags, &params, &result, nullptr, &error), c.result) << c.what;
    // Frees a text the call may have returned. The argument texts are shared by several cases and
    // are freed once, at the end of the test.
    LoadOleAut32().VariantClear(&result);
  }
  // The records themselves.
  WinDispParams none{nullptr, nullptr, 1, 0};
  EXPECT_EQ(control->Invoke(kDispidInvoke, &null, 0, kDispatchMethod, nullptr, nullptr, nullptr, nullptr),
            kComInvalidArgument);
  EXPECT_EQ(control->Invoke(kDispidInvoke, &null, 0, kDispatchMethod, &none, nullptr, nullptr, nullptr),
            kComInvalidArgument);
  // The same faulty record as above, yet the answer is about the interface id: that is checked
  // before the parameters are looked at.
  EXPECT_EQ(control->Invoke(kDispidInvoke, &kIidDispatch, 0, kDispatchMethod, &none, nullptr, nullptr, nullptr),
            kDispUnknownInterface);
  // Names: any case, unknown ones and named parameters refused.
  char16_t* names[2] = {iehost::Bstr("dataToBeSigned"), iehost::Bstr("value")};
  i32 ids[2] = {};
  EXPECT_EQ(control->GetIDsOfNames(&null, names, 1, 1033, ids), kComOk);
  // The name was given with a small first letter and still finds the property, whose id is 6.
  EXPECT_EQ(ids[0], 6);
  // Two names ask for a member and a parameter of it. The call fails as a whole, and the id of the
  // parameter is marked as unknown.
  EXPECT_EQ(control->GetIDsOfNames(&null, names, 2, 1033, ids), kDispUnknownName);
  EXPECT_EQ(ids[1], kDispidUnknown);
  // Changes the text in place, so the first name no longer matches a member.
  names[0][0] = u'X';
  EXPECT_EQ(control->GetIDsOfNames(&null, names, 1, 1033, ids), kDispUnknownName);
  EXPECT_EQ(ids[0], kDispidUnknown);
  EXPECT_EQ(control->GetIDsOfNames(&null, nullptr, 1, 1033, ids), kComInvalidArgument);
  for (char16_t* name : names) LoadOleAut32().SysFreeString(name);
  // Without a client site the object gets a site no rule admits.
  i32 code = 0;
  char16_t* level = nullptr;
  char16_t* access = iehost::Bstr("AccessLevel");
  EXPECT_EQ(control->CtlGetProperty(access, &level), kComOk);
  EXPECT_EQ(iehost::Text(level), "block");
  // A null method name is no error for the call itself; the outcome is given through the code.
  EXPECT_EQ(control->CtlInvoke(nullptr, &code), kComOk);
  EXPECT_EQ(control->InterfaceSupportsErrorInfo(&kIidPluginCtl), kComOk);
  EXPECT_EQ(control->InterfaceSupportsErrorInfo(&kIidDispatch), kComFalse);
  LoadOleAut32().SysFreeString(level);
  LoadOleAut32().SysFreeString(access);
  LoadOleAut32().SysFreeString(text);
  LoadOleAut32().SysFreeString(huge);
  LoadOleAut32().SysFreeString(odd);
  // The control made at the beginning is still alive, so it must be counted until the release
  // below.
  EXPECT_GE(ActiveXHasReferences(), 1u);
  EXPECT_EQ(control->Release(), 0u);
}

// A logon object as the logon face's creator makes it: only its type and
// the interface asked are kept.
struct Created {
  u32 instanceType = 0;
  bool filter = false;
};
// Both creators hand out a pointer to this record. It is no COM object, so a test must read its
// members and not call Release on what the factory returns for it.
Created g_created;
i32 CreateProvider(u32 type, const GUID*, void** object) {
  g_created = {type, false};
  *object = &g_created;
  return kComOk;
}
i32 CreateFilter(u32 type, const GUID*, void** object) {
  g_created = {type, true};
  *object = &g_created;
  return kComOk;
}

TEST_F(ActiveX, TheFactoryServesTheProviderFamilyAndTheExportsChooseTheClass) {
  void* object = nullptr;
  EXPECT_EQ(DllGetClassObject(&kClsidPluginCtl, &kIidClassFactory, nullptr), kComClassNotAvailable);
  GUID other = kClsidCredentialProvider;
  // A change in the last byte leaves the provider family, whereas the different Data1 below is
  // still accepted.
  other.Data4[7] ^= 1;
  EXPECT_EQ(DllGetClassObject(&other, &kIidClassFactory, &object), kComClassNotAvailable);
  EXPECT_EQ(object, nullptr);
  GUID family = kClsidCredentialProvider;
  family.Data1 = 0x12345678;
  EXPECT_EQ(CreateCredentialProviderClassObject(&family, &kIidClassFactory, nullptr), kComUnexpected);
  ASSERT_EQ(DllGetClassObject(&family, &kIidClassFactory, &object), kComOk);
  auto* factory = static_cast<WinClassFactory*>(object);
  void* instance = nullptr;
  // The logon face's own provider by default; no creator, no object.
  ASSERT_EQ(factory->CreateInstance(nullptr, &kIidUnknown, &instance), kComOk);
  EXPECT_EQ(static_cast<WinUnknown*>(instance)->Release(), 0u);
  CredentialProviderSetCreators(nullptr, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, &kIidUnknown, &instance), kComClassNotAvailable);
  CredentialProviderSetCreators(CreateProvider, CreateFilter);
  // The factory serves only as a pointer that is not null. Any outer object must be refused.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<WinUnknown*>(factory), &kIidUnknown, &instance),
            kComNoAggregation);
  // The interface asked for chooses the creator: the filter interface leads to CreateFilter,
  // another one to CreateProvider.
  ASSERT_EQ(factory->CreateInstance(nullptr, &kIidCredentialProviderFilter, &instance), kComOk);
  EXPECT_TRUE(g_created.filter);
  ASSERT_EQ(factory->CreateInstance(nullptr, &kIidUnknown, &instance), kComOk);
  EXPECT_FALSE(g_created.filter);
  EXPECT_EQ(g_created.instanceType, kCredentialProviderStandardInstance);
  // The creators are shared by the whole process, so the real ones have to be put back for
  // whatever runs later.
  CredentialProviderSetCreators(CreateCredentialProvider, CreateCredentialProviderFilter);
  // The lock is accepted but holds nothing: the factory's last release still gives 0, and the
  // module then agrees to be unloaded.
  EXPECT_EQ(factory->LockServer(1), kComOk);
  EXPECT_EQ(factory->Release(), 0u);

  // A living logon object keeps the library, whatever the setting says.
  EXPECT_EQ(DllCanUnloadNow(), kComOk);
  CredentialProviderGlobalAddRef("provider");
  // Bit 1: each process's use is written while a logon object lives.
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  const u32 mode = ctx->settings.referenceCountMode;
  // The value 2 sets bit 1 and clears bit 2. The living logon object must hold the module even so.
  ctx->settings.referenceCountMode = 2;
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  EXPECT_EQ(DllCanUnloadNow(), kComFalse);
  TraceSetCallback(nullptr);
  ctx->settings.referenceCountMode = mode;
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Global reference count 1"), 1u) << TraceLines::Dump();
  EXPECT_GE(TraceLines::Count("Helper - Process use"), 1u) << TraceLines::Dump();
  CredentialProviderGlobalRelease("provider");
  // One release too many must leave the count at 0. If it wrapped round, the module could never be
  // unloaded again.
  CredentialProviderGlobalRelease("unbalanced");
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), kComOk);
  // The control's class object holds the module while it lives.
  ASSERT_EQ(DllGetClassObject(&kClsidPluginCtl, &kIidClassFactory, &object), kComOk);
  EXPECT_EQ(DllCanUnloadNow(), kComFalse);
  static_cast<WinClassFactory*>(object)->Release();
  EXPECT_EQ(DllCanUnloadNow(), kComOk);
}

std::vector<std::pair<bool, std::string>> g_setups;
bool g_markedDuringSetup = false;
bool RecordSetup(bool install, const char* directory) {
  g_setups.emplace_back(install, directory);
  // The mark exists only while an export runs the setup, so it has to be sampled here; the test
  // checks afterwards that it is gone.
  g_markedDuringSetup = ComIsExportRegistration();
  // Returns true for an installation and false for a removal. DllUnregisterServer is still
  // expected to succeed, so the false must not turn into an error there.
  return install;
}

TEST_F(ActiveX, RegistrationExportsRunTheSetupOnceItIsThere) {
  ASSERT_EQ(RegisterActiveX(nullptr), kComOk);
  // Without a setup function both exports report an error, although they have done their part for
  // the control by then.
  EXPECT_EQ(DllRegisterServer(), kComUnexpected);
  EXPECT_EQ(DllUnregisterServer(), kComUnexpected);
  // The removal of the control ran all the same.
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyClassesRoot, "Vemox.Plugin"));
  ComSetSetupAll(RecordSetup);
  EXPECT_EQ(DllRegisterServer(), kComOk);
  EXPECT_TRUE(g_markedDuringSetup);
  EXPECT_FALSE(ComIsExportRegistration());
  EXPECT_EQ(DllUnregisterServer(), kComOk);
  ComSetSetupAll(nullptr);
  // Keeps the trailing slash, because the setup is given the library's folder in that form.
  const std::string folder = library_.substr(0, library_.rfind('/') + 1);
  const std::vector<std::pair<bool, std::string>> wanted = {{true, folder}, {false, folder}};
  EXPECT_EQ(g_setups, wanted);
}

}  // namespace
