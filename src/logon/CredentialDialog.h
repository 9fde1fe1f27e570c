// A tile's link dialog: a configured command (holding "-url" and "-unique")
// that runs in a thread of its own while the tile lives, shown, hidden and
// stopped by running the same command with the "-url" value replaced by
// the action word. The token entry and certificate of the start are kept
// with the dialog, so that every run fills the same values; each fills
// exactly one argument.
#pragma once

#include <memory>

#include "core/Types.h"

struct TokenListEntry;
struct CertListEntry;
struct LinkDialogState;

class CCredentialDialog {
 public:
  CCredentialDialog();
  CCredentialDialog(const CCredentialDialog&) = delete;
  CCredentialDialog& operator=(const CCredentialDialog&) = delete;
  virtual ~CCredentialDialog();

  bool IsDialogRunning() const;
  bool IsDialogVisible() const;
  // A running dialog toggles its visibility and answers E_UNEXPECTED all
  // the same; a command without "-url" or "-unique" is refused with
  // E_UNEXPECTED; otherwise the dialog thread starts.
  i32 RunLinkCommand(const char* command, const TokenListEntry* entry, const CertListEntry* certificate);
  void ShowDialog(bool show);
  // "stop" while the dialog runs, a bounded wait for its end, then the
  // dialog is forgotten (a thread still running no longer calls the tile).
  void CloseDialog();
  // Called from the dialog thread when its command has ended, while the
  // tile may hold its own lock on another thread: it must not take it.
  virtual void DialogEnded() {}

 protected:
  // Runs the stored command with the action word as its "-url" value.
  void SendDialogAction(const char* action);

 private:
  static u32 DialogThread(void* parameter);
  std::shared_ptr<LinkDialogState> state_;
};
