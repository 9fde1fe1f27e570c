/*
 * Shows a message with its own texts and buttons, filled either from an option string by
 * LoadTokenOptions or from fixed text ids by SetKind. Both store heap strings in texts_ through
 * SetText and then load the dialog; BuildArguments sends them to the page, and ShowNotify reduces
 * the answer to a button result.
 */
#include "agent/dialogs/DlgWebNotify.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Option.h"

CDlgWebNotify::CDlgWebNotify() : CDlgWeb("Notify") {}

CDlgWebNotify::~CDlgWebNotify() {
  for (char*& text : texts_) std::free(text);
}

// Takes ownership of value, which must come from malloc or be null; the former text is freed.
void CDlgWebNotify::SetText(Text which, char* value) {
  std::free(texts_[which]);
  texts_[which] = value;
}

bool CDlgWebNotify::LoadTokenOptions(const char* options) {
  if (!options) return false;
  // Without a token the notification still shows.
  CDlgWeb::LoadTokenOptions(options);
  // Sized from the whole option string, so one buffer serves for each value read below.
  std::vector<char> value(std::strlen(options) + 257, 0);
  const u32 capacity = static_cast<u32>(value.size());
  if (HelperGetOption(options, "-type", value.data(), capacity) && value[0] &&
      std::strlen(name_) + std::strlen(value.data()) < sizeof name_) {
    std::strcat(name_, value.data());
  }
  u32 size = 0;
  // A missing, unreadable or 0xFFFFFFFF size becomes 0.
  SetSize(HelperGetOptionNumber(options, "-size", &size) && size != 0xFFFFFFFFu ? size : 0);
  // The order must match the Text enum, because the index is cast to Text below.
  static const char* const kOptions[kTextCount] = {"-kind", "-action", "-id",  "-title",
                                                   "-text", "-image",  "-ok",  "-cancel"};
  for (u32 i = 0; i < kTextCount; ++i) {
    // An option that is absent leaves the text already stored in place.
    if (HelperGetOption(options, kOptions[i], value.data(), capacity)) {
      SetText(static_cast<Text>(i), ExpandText(value.data(), true));
    }
  }
  return LoadDialog(slotId_, nullptr, 0);
}

bool CDlgWebNotify::SetKind(const char* kind, const char* text, u32 title, u32 ok, u32 cancel) {
  SetText(kKind, Encode(kind));
  SetText(kText, ExpandText(text, true));
  SetText(kTitle, GetText(title, true, false));
  SetText(kOk, GetText(ok, true, false));
  // An id of 0 means no cancel text, as for errors and information.
  SetText(kCancel, cancel ? GetText(cancel, true, false) : nullptr);
  return LoadDialog(0, nullptr, 0);
}

bool CDlgWebNotify::SetError(const char* text) { return SetKind("error", text, 1002, 1100, 0); }
bool CDlgWebNotify::SetInformation(const char* text) { return SetKind("information", text, 1000, 1100, 0); }
bool CDlgWebNotify::SetQuestion(const char* text) { return SetKind("question", text, 1001, 1103, 1104); }

// The high half of adjust counts for the image, the low half for the cancel button. With adjust
// 0x00280010 and size 400, an image adds 40 and a cancel text 16, giving 456.
u32 CDlgWebNotify::AdjustNotifySize(u32 adjust, u32 size, bool hasImage, bool hasCancel) {
  if (hasImage && adjust > 0xFFFF) size += adjust >> 16;
  if (hasCancel && (adjust & 0xFFFF)) size += adjust & 0xFFFF;
  return size;
}

bool CDlgWebNotify::BuildArguments(char** arguments) {
  char buffer[8192] = "";
  static const struct {
    const char* key;
    Text text;
  } kKeys[] = {{"kind", kKind}, {"id", kId},     {"title", kTitle}, {"text", kText},
               {"image", kImage}, {"ok", kOk}, {"cancel", kCancel}};
  // The kAction text is not sent; callers can read it through GetNotifyText.
  for (const auto& key : kKeys) AppendArgument(key.key, GetNotifyText(key.text), buffer, sizeof buffer);
  AppendCommonArguments(buffer, sizeof buffer);
  return TakeArguments(buffer, arguments);
}

u32 CDlgWebNotify::ShowNotify(void* owner) {
  char answer[16] = "";
  u32 result = Show(owner, answer, sizeof answer);
  // The page can end with kDlgOk and still name another button, so the answer decides. This must
  // precede the question mapping, which turns whatever is not kDlgOk into kDlgNo.
  if (result == kDlgOk && strcasecmp(answer, "OK") != 0 && strcasecmp(answer, "CKR_OK") != 0) result = kDlgCancel;
  if (strcasecmp(GetNotifyText(kKind), "question") == 0) result = result == kDlgOk ? kDlgYes : kDlgNo;
  return result;
}
