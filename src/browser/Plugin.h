// The one scriptable object behind every programmable face: four text
// operations (read a property, write one, read the n-th item of a list,
// run a method), each checked by the access base, logged and coded. Long
// methods may run on a worker thread that a page polls by "InvokeResult".
//
// Configuration read here:
//   [Plugin]  LogFile (the call log), BlockInvokeThread, InvokeThreadDelay
//             (ms, at most 100), SiteAccessUnknown ("as-parent-app" or a
//             level, default "low"), SiteAccessUntrusted (default "use"),
//             FindParentWindow (1: the dialogs' owner is the host's window)
//
// Log tag "Plugin".
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "browser/PlgAccess.h"
#include "browser/PlgObject.h"
#include "browser/PlgRegUtil.h"
#include "browser/PlgSigner.h"
#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

struct TokenListEntry;

struct OsThread;

constexpr u32 kPluginRefused = 1;
constexpr u32 kPluginStarted = 0x90;  // CKR_OPERATION_ACTIVE
constexpr u32 kPluginMaxDecoded = 16777216;

enum class PlgDirection { kOutgoing, kIncoming };

// The coding of values: an outgoing answer holding a byte outside the
// URL-safe set, a '%' or, with one of those, a '+' has each of them as
// "%XX"; an incoming value holding a '%' is decoded ('+' a blank). Null
// when the value stays as it is (or an incoming code is broken: *broken).
char* PlgEncodeValue(const char* value, PlgDirection direction, bool* broken = nullptr);

class CPlugin : public CPlgAccess, public CPlgSigner, public CPlgObject, public CPlgRegUtil {
 public:
  CPlugin();
  ~CPlugin() override;

  u32 Initialize();
  void Release();
  // The answers belong to the object until its next call; null: none.
  const char* GetProperty(const char* name) override;
  void SetProperty(const char* name, const char* value) override;
  const char* EnumProperty(const char* list, const char* index);
  u32 Invoke(const char* method);
  void Reset() override;

  u32 AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount);
  u32 RemoveExternalSlot(u32 slotId);
  u32 AddExternalGenerator(u32 kind, const char* name, void (*callback)());
  u32 AddExternalProtector(void (*protect)(), void (*unprotect)());
  u32 AddExternalStorage(void (*read)(), void (*write)());

  u8 SetServer(const char* site) override;
  bool ParseOption(const char* word, const char* value, u32* bit, bool* flag) override;
  bool IsOptionUnchanged(const char* name, const char* value) override;
  const char* GetSite() override { return CPlgAccess::GetSite(); }
  bool IsInitialised() const { return initialised_; }

  static bool IsInfoProperty(const char* name);

  CK_RV LoginToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session) override;
  bool MayReadFiles() override;
  CertListEntry* GetCertificateList(bool all, bool raw) override;

 protected:
  void ApplySiteSetting(const char* name, const char* value) override;

 private:
  static void InvokeThreadProc(void* parameter);
  bool NeedsLock(const char* name) const;
  bool StartInvokeThread(const char* method);
  void RunInvokeThread();
  void StopInvokeThread();
  u32 GetInvokeResult();

  // The token, session and PIN methods and properties.
  void SetActiveSlot(u32 slot);
  void SelectSlot(const char* text);
  void CheckActiveSlot();
  u32 GetTokenEntries(TokenListEntry** entries);
  CertListEntry* RefreshCertificates();
  bool HasSlotEvent();
  bool IsTokenPresent();
  bool IsCertificatePresent();
  bool GetSessionState(CK_SESSION_HANDLE* session, u32* slot);
  void CloseSession();
  void ClearChallenge();
  u32 Login();
  u32 Logout();
  u32 ChangePassword(bool unlock);
  u32 InitToken();
  u32 ResetToken();
  u32 GenerateChallenge();
  u32 Refresh();
  u32 LoadContent();
  char* GetRandom();
  void SeedRandom(const char* text);
  char* GetPasswordStatus();
  void SetCertificate(const char* text);
  u32 RunOwnMethod(const char* method);
  char* ReadTokenProperty(const char* name, bool* known);
  void ReuseData(const char* text) override { SetProperty("Data", text); }
  u32 RunMethod(const char* method, bool* known);
  bool EnsureCryptoki();
  void EndCryptoki();
  char* Route(const char* name);
  bool HandleWrite(const char* name, const char* value);
  char* EnumItem(const char* list, u32 index);

  // The lists and information properties.
  enum : u32 { kListSlots, kListTokens, kListKeys, kListLanguages, kListCertificates, kListCertificatesEx,
               kListImages, kListProfileInit, kListProfileReset, kListComponents, kListObjects, kListCount };
  static std::string FormatComponent(const char* path);
  static std::string FormatSlot(const TokenListEntry& entry);
  static std::string FormatToken(const TokenListEntry& entry);
  std::string FormatCertificate(CertListEntry* entry, bool detailed);
  void ListKeys(u32 slot, std::vector<std::string>* items);
  void ListComponents(std::vector<std::string>* items);
  void ListObjects(std::vector<std::string>* items);
  void RebuildList(u32 which);
  char* EnumByKind(u32 which, u32 index, u32 kinds);
  char* EnumList(const char* list, u32 index, bool* known);
  char* GetErrorText(const char* text);
  char* GetLanguageList();
  char* ExpandText(const char* text);
  char* GetImage(const char* name);
  char* ReadInfoProperty(const char* name, bool* known);

  // The desktop methods and configuration values.
  void* GetParentWindow(u32 processId);
  u32 ShowMessage();
  u32 BrowseFile(bool file, bool open);
  u32 View();
  u32 Action();
  u32 EnableTrace(bool on);
  u32 Export();
  u32 ResetUserData();
  char* GetCacheValue(const char* name);
  bool SetCacheValue(const char* name, const char* value);
  char* GetProtectedValue(const char* name);
  char* GetConfigValue(const char* name);
  bool SetConfigValue(const char* name, const char* value);
  void LogValue(const char* name, const char* value, bool write);
  void SetResult(char* text);
  void ClearTexts();
  void ApplyEnumLimit();

  bool initialised_ = false;
  bool cryptokiStarted_ = false;
  std::recursive_mutex lock_;
  char* result_ = nullptr;
  std::string profile_, browseInfo_, path_, challenge_, password_, newPassword_, confirmPassword_, policy_;
  std::string messageText_;
  u32 timeout_ = 0;
  bool pinPad_ = false;
  u32 enumLimit_ = 0;
  u32 messageType_ = 0;
  bool blockInvokeThread_ = false;
  u32 invokeThreadDelay_ = 10;
  std::atomic<bool> invokeThread_{false};
  char invokeMethod_[32] = "";
  std::atomic<u32> invokeSlot_{0};
  std::atomic<OsThread*> invokeThreadHandle_{nullptr};
  std::atomic<u32> invokeResult_{0};
  u32 maxResponse_ = 0;
  std::string moreResponse_;
  bool hasMoreResponse_ = false;
  bool passwordSet_ = false, newPasswordSet_ = false, confirmPasswordSet_ = false;
  CK_SESSION_HANDLE session_ = 0;
  u32 eventCounter_ = 0;
  std::vector<std::string> lists_[kListCount];
  u32 skipped_[kListCount] = {};
};

// Every ';' of the text as ',', for fields that may hold one.
std::string PlgReplaceSemicolons(const char* text);
// The index-th item (beginning with its slot id) of the slots of the kinds
// (a mask of slot kinds, 255 all) counting from the *skipped items passed
// over by the lower indexes, which it raises; null past the end.
const std::string* PlgItemOfKinds(const std::vector<std::string>& items, u32 index, u32 kinds, u32* skipped);

// The entries of the plug-in object for the message host and the
// embedding wrapper; called once at load.
void PluginObjectRegister();
