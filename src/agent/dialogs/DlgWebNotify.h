// The notification: an error, an information, a question or a notice of
// the program's own, with its texts, image and buttons.
#pragma once

#include "agent/dialogs/DlgWeb.h"

constexpr u32 kDlgYes = 6;
constexpr u32 kDlgNo = 7;

class CDlgWebNotify : public CDlgWeb {
 public:
  CDlgWebNotify();
  ~CDlgWebNotify() override;

  // The notification options of a "notify " command text.
  bool LoadTokenOptions(const char* options) override;
  bool SetError(const char* text);
  bool SetInformation(const char* text);
  bool SetQuestion(const char* text);
  // OK only for the answer "OK" or "CKR_OK"; a question answers YES or NO.
  u32 ShowNotify(void* owner);
  // The image and cancel texts widen the size by the adjust word's halves.
  static u32 AdjustNotifySize(u32 adjust, u32 size, bool hasImage, bool hasCancel);
  u32 AdjustDialogSize(u32 adjust, u32 size) override {
    return AdjustNotifySize(adjust, size, GetNotifyText(kImage)[0] != 0, GetNotifyText(kCancel)[0] != 0);
  }

  enum Text { kKind, kAction, kId, kTitle, kText, kImage, kOk, kCancel, kTextCount };
  const char* GetNotifyText(Text which) const { return texts_[which] ? texts_[which] : ""; }

 protected:
  bool BuildArguments(char** arguments) override;

 private:
  bool SetKind(const char* kind, const char* text, u32 title, u32 ok, u32 cancel);
  void SetText(Text which, char* value);

  char* texts_[kTextCount] = {};
};
