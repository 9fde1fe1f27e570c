// The base of every HTML dialog: its name, token and certificate, the
// dialog's line of the configuration, the arguments that tell the page what
// to show and the command line of the host program that renders it.
#pragma once

#include <atomic>

#include "core/Types.h"
#include "tokens/TokenList.h"

class CConfig;
struct CertificateRecord;
struct CertListEntry;

// Results of Show.
constexpr u32 kDlgOk = 1;
constexpr u32 kDlgCancel = 2;

// The token options of a command text as a slot id and a new certificate
// (CertificateFree'd by the taker); either may stay 0 or null. The dialog
// front end registers the reader.
using DlgTokenOptionsReader = bool (*)(const char* options, u32* slotId, CertificateRecord** certificate);
void DlgSetTokenOptionsReader(DlgTokenOptionsReader reader);

// What the system's PIN prompt of a dialog asks with and answers into.
class CDlgWeb;
struct DlgNativePrompt {
  CDlgWeb* dialog = nullptr;
  const TokenListEntry* token = nullptr;
  CertificateRecord* certificate = nullptr;  // its tag is the token's slot id
  u32 waitTime = 0;
  char* title = nullptr;
  char* text = nullptr;  // "text2" of the parameters
  char pin[64]{};
  u32 pinSize = sizeof pin;
};

// Default size word: 0x140 wide, 0x200 high.
constexpr u32 kDlgDefaultSize = 0x1400200;
constexpr u32 kDlgDefaultTimeout = 600;
constexpr u32 kDlgContextSize = 33;

class CDlgWeb {
 public:
  explicit CDlgWeb(const char* name);
  virtual ~CDlgWeb();
  CDlgWeb(const CDlgWeb&) = delete;
  CDlgWeb& operator=(const CDlgWeb&) = delete;

  // Builds the arguments and the host command line; a slot id (0 = none)
  // loads the token, certificate bytes replace the certificate.
  virtual bool LoadDialog(u32 slotId, const u8* certificate, u32 length);
  // The host command line; a null buffer gives the length it needs.
  virtual bool GetParameters(char* buffer, u32* length);
  virtual bool LoadSlot(u32 slotId);
  // Token options become the slot id and the certificate, then LoadSlot;
  // true at once when either is known already.
  virtual bool LoadTokenOptions(const char* options);
  virtual bool GetResult();
  // The PKCS#11 layer's "system-info" text, URL-encoded; null without one.
  virtual char* GetSystemInfo();
  // Takes the token of a known entry; a PIN dialog on a token with a
  // protected authentication path becomes the "-PAD" dialog.
  void UseToken(const TokenListEntry& entry);

  // Shows the dialog: kDlgOk with the answer, kDlgCancel, or the result of
  // a redirected request.
  virtual u32 Show(void* owner, char* answer, u32 size);
  virtual u32 GetMode();
  virtual bool FindFile(const char* name, char* buffer, u32 size);
  virtual bool FindHost(char* buffer, u32 size);
  virtual u32 ShowInHost(u32 mode, const char* host, char* answer, u32 size);
  virtual u32 ShowInLibrary(void* owner, u32 mode, char* answer, u32 size);
  virtual u32 GetSecureMode() { return secureMode_; }

  // ---- the system's PIN prompt ----

  // Null here; the PIN dialogs make one (and clear the protect-result flag).
  virtual DlgNativePrompt* CreateNativePrompt() { return nullptr; }
  // The prompt's PIN when it fits, else empty.
  virtual bool GetNativeResult(DlgNativePrompt* prompt, char* buffer, u32 size);
  // True ends the prompt's repetition with the result.
  virtual bool IsNativeDone(u32* result) {
    (void)result;
    return false;
  }
  // 0 accepts the PIN; anything else is the error the next prompt shows.
  virtual u32 VerifyNativePin(const char* pin) {
    (void)pin;
    return 1;
  }
  // A prompt with the title and "text2" of the parameters.
  DlgNativePrompt* NewNativePrompt();
  static void FreeNativePrompt(DlgNativePrompt* prompt);
  virtual void DeleteResponseStore();
  void SetWindowStation(const char* name);
  void SetProtectResult(bool on) { protectResult_ = on; }
  // Ends the wait for the host (from another thread).
  void Close() { closed_.store(true); }
  bool IsOpen() const { return !closed_.load(); }
  // DeleteResponseStore with the dialog list's lock held.
  void DeleteResponseStoreLocked();

  const char* Name() const { return name_; }
  const char* Context() const { return context_; }
  const char* Arguments() const { return arguments_; }
  u32 WaitTime() const { return waitTime_; }
  u32 SecureMode() const { return secureMode_; }
  u32 Size() const { return size_; }
  void SetSize(u32 size) { size_ = size; }
  void SetMode(u32 mode) { mode_ = mode; }
  void SetNoClose(bool on) { noClose_ = on; }
  void SetCertificateCount(u32 count) { certificateCount_ = count; }
  const TokenListEntry* Token() const { return hasToken_ ? &token_ : nullptr; }
  u32 SlotId() const { return slotId_; }
  CertificateRecord* Certificate() const { return certificate_; }
  CertListEntry* Certificates() const { return certificates_; }
  u32 TitleId() const { return titleId_; }
  u32 SubtitleId() const { return subtitleId_; }
  u32 PinFieldMask() const { return pinFieldMask_; }
  u32 ModeWord() const { return mode_; }

  // Appends "&key=value" (no "&" into an empty buffer, only the value
  // without key); an empty value appends nothing. False when it does not fit.
  static bool AppendArgument(const char* key, const char* value, char* buffer, u32 size);
  // Every "&", ";", ":" and "," becomes a blank.
  static void CleanText(char* text);
  // Upper-case hexadecimal of (size - 1) / 2 random bytes.
  static bool MakeContext(char* buffer, u32 size);
  // The low 16 bits of the size grow by step per certificate beyond the
  // base count.
  static u32 AdjustSize(u32 adjust, u32 size, u32 count);
  // The size of the dialog's line under its adjust word.
  virtual u32 AdjustDialogSize(u32 adjust, u32 size) { return AdjustSize(adjust, size, certificateCount_); }
  // The text as one argument of a Windows command line that no value can
  // end early: in quotes, inner quotes and their backslashes escaped.
  static void AppendQuoted(const char* text, char** line);

 // ---- what the pages of the dialog classes are given ----

  // URL-encoding; empty for a null or empty text.
  static char* Encode(const char* text);
  // Translated text id (with " - " and the product name for a title),
  // separators cleaned, optionally URL-encoded.
  char* GetText(u32 id, bool encode, bool title);
  // Placeholders expanded with alternatives for the token, optionally
  // URL-encoded.
  char* ExpandText(const char* text, bool encode);
  // The button texts 1100 to 1104, each followed by ";", URL-encoded.
  char* GetButtons();
  // "buttons", "title", "subtitle", "language" and "certificate".
  char* GetCommonArguments();
  // The name of the token's image, URL-encoded.
  char* GetImage(const CertListEntry* certificate);
  // The certificate's thumbprint text, or null.
  char* GetThumbprint(CertificateRecord* certificate);
  // The field texts of "dlg-" + name, then the PIN-field labels of the mask;
  // null without any text. Each entry and the array are std::free'd.
  char** GetFieldTexts(u32* count) { return GetFieldTextsFor(nullptr, count); }
  char** GetFieldTextsFor(const CertListEntry* node, u32* count);
  // The field texts as "text0", "text1" ... arguments.
  bool AppendFieldTexts(char* buffer, u32 size);
  // "image" (the token's) and the field texts.
  void AppendImageAndTexts(char* buffer, u32 size);
  // The common arguments behind the buffer's own.
  bool AppendCommonArguments(char* buffer, u32 size);
  // The argument text as a new copy for BuildArguments.
  static bool TakeArguments(const char* buffer, char** arguments);

  // ---- the certificate list of the Select and ViewToken dialogs ----

  // Sorts and keeps the (borrowed) list, then LoadDialog.
  virtual bool LoadCertificates(u32 slotId, CertListEntry** list);
  // Other certificates first, then those with non-repudiation, then CA
  // certificates, each group in its old order; the new head.
  static CertListEntry* SortCertificates(CertListEntry* list);
  // Thumbprint, key usage, the field texts and the image name, by ",".
  char* GetCertificateEntry(const CertListEntry* node);
  // Every entry followed by ";"; false when they do not fit.
  bool GetCertificateList(char* buffer, u32 size);
  // The entry whose certificate has the answer as its thumbprint.
  CertListEntry* FindCertificate(const char* answer);
  u32 CertificateCount() const { return certificateCount_; }
  void SetPinFieldMask(u32 mask) { pinFieldMask_ = mask; }
  void SetTitleIds(u32 title, u32 subtitle) {
    titleId_ = title;
    subtitleId_ = subtitle;
  }

 protected:
  virtual bool BuildArguments(char** arguments);
  virtual bool BuildParameters(const char* arguments, char** parameters);
  virtual bool ApplyOptions(char* options, u32 size);
  virtual bool ResolvePage(char* path, u32 size);
  virtual bool ExpandPath(char* path, u32 size);
  bool CheckPage(const char* path);
  bool GetResourceRoot(char* buffer, u32 size);
  void OpenConfiguration();
  bool PrepareResponseStore();
  // The response file's content, the file deleted; null when none.
  char* ReadResponseStore(u32* length);

  CConfig* config_ = nullptr;
  u32 size_ = 0;
  bool foreground_ = false;
  u32 secureMode_ = 0;
  u32 mode_ = 0;
  char name_[32]{};
  char theme_[32]{};
  char type_[32]{};
  u32 titleId_ = 0;
  char* title_ = nullptr;
  u32 subtitleId_ = 0;
  u32 pinFieldMask_ = 0;
  bool noClose_ = false;
  TokenListEntry token_{};
  bool hasToken_ = false;
  CertificateRecord* certificate_ = nullptr;
  u32 slotId_ = 0;
  CertListEntry* certificates_ = nullptr;
  u32 certificateCount_ = 0;
  u32 waitTime_ = kDlgDefaultTimeout;
  char* arguments_ = nullptr;
  char* parameters_ = nullptr;
  char context_[kDlgContextSize]{};
  char* responseStore_ = nullptr;
  char* windowStation_ = nullptr;
  bool protectResult_ = false;
  bool noResponseStore_ = false;
  bool setup_ = false;  // the Setup dialog: the built-in configuration
  DlgNativePrompt* nativePrompt_ = nullptr;
  std::atomic<bool> closed_{false};
};

// Every live dialog of the process.
u32 DlgCount();
