/*
 * Runs a configured link command on a thread of its own and steers it by running the same command
 * again with another "-url" value. RunLinkCommand checks the command, copies what a run needs into
 * a shared LinkDialogState and starts DialogThread, which stays in Run until the command returns.
 * The tile and the thread hold one reference apiece, so either may go first. Once the thread
 * exists, owner and thread are guarded by the state's lock, while running and visible are atomics
 * used without it. CloseDialog clears the owner under that lock, so that DialogEnded is not called
 * on a tile that is gone.
 */
#include "logon/CredentialDialog.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/Option.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "logon/LogonHelpers.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "system/OsError.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"

// One started dialog. The thread holds it as long as its command runs, so
// that a tile gone meanwhile leaves nothing dangling: the tile only clears
// the owner.
struct LinkDialogState {
  std::mutex lock;
  CCredentialDialog* owner = nullptr;
  std::string command;
  bool hasEntry = false;
  TokenListEntry entry{};
  CertificateRecord* certificate = nullptr;
  std::string provider, container, reader, serial;
  u32 keySpec = 0, slotId = 0, tokenFlags = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> visible{false};
  OsThread* thread = nullptr;

  // Runs when the last reference goes, on the tile's side or at the end of the thread, whichever
  // is later.
  ~LinkDialogState() {
    if (certificate) CertificateFree(certificate);
  }
  // The command with the values of the start, each as one argument.
  u32 Run(const std::string& line) {
    // The view borrows the state's strings and certificate, so it is good for this one call.
    // Without a certificate the command gets null in its place.
    CertListEntry view{};
    view.certificate = certificate;
    view.providerName = provider.data();
    view.containerName = container.data();
    view.readerName = reader.data();
    view.tokenSerial = serial.data();
    view.keySpec = keySpec;
    view.slotId = slotId;
    view.tokenFlags = tokenFlags;
    return TokenEventRunCommand(line.c_str(), hasEntry ? &entry : nullptr, certificate ? &view : nullptr, nullptr,
                                nullptr, nullptr, nullptr);
  }
};

namespace {

constexpr i32 kUnexpected = static_cast<i32>(0x8000FFFF);
constexpr u32 kCloseWaits = 10;
constexpr u32 kCloseWaitMs = 99;

// Where the "-url" value stands: [begin, end) of the value, npos without
// the option.
bool FindUrlValue(const std::string& text, size_t* begin, size_t* end) {
  size_t at = 0;
  for (;;) {
    at = text.find("-url", at);
    if (at == std::string::npos) return false;
    // The option must stand as a word of its own: "-urlbase" or "x-url" is passed over and the
    // search goes on behind it.
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t';
    const size_t after = at + 4;
    if (starts && (after == text.size() || text[after] == ' ' || text[after] == '\t')) break;
    at = after;
  }
  size_t from = at + 4;
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  size_t to = from;
  // A quoted value runs to its closing quote, both quotes included, or to the end of the text when
  // the quote is not closed.
  if (to < text.size() && text[to] == '"') {
    const size_t close = text.find('"', to + 1);
    to = close == std::string::npos ? text.size() : close + 1;
  } else {
    while (to < text.size() && text[to] != ' ' && text[to] != '\t') ++to;
  }
  *begin = from;
  *end = to;
  return true;
}

// The command with the value of its "-url" option replaced by the word, or
// without a word with the blanks inside the value as "%20"; the command
// itself without the option.
std::string LinkCommandWithUrl(const char* command, const char* word) {
  std::string text = command ? command : "";
  size_t begin = 0, end = 0;
  if (!FindUrlValue(text, &begin, &end)) return text;
  // For example dlg -url "my page" -unique has its value at [9, 18), so the word hide gives dlg
  // -url hide -unique. The quotes go with the old value.
  if (word) return text.substr(0, begin) + word + text.substr(end);
  std::string value = text.substr(begin, end - begin);
  // The search resumes 3 characters on, behind the "%20" just put in. The value "my page" becomes
  // "my%20page"; tabs are left as they are.
  for (size_t at = value.find(' '); at != std::string::npos; at = value.find(' ', at + 3))
    value.replace(at, 1, "%20");
  return text.substr(0, begin) + value + text.substr(end);
}

}  // namespace

CCredentialDialog::CCredentialDialog() = default;

CCredentialDialog::~CCredentialDialog() { CloseDialog(); }

// state_ stays set after the command has ended, so the flag has to be asked as well.
bool CCredentialDialog::IsDialogRunning() const { return state_ && state_->running; }

bool CCredentialDialog::IsDialogVisible() const { return state_ && state_->running && state_->visible; }

i32 CCredentialDialog::RunLinkCommand(const char* command, const TokenListEntry* entry,
                                      const CertListEntry* certificate) {
  // A visible dialog gets "hide" and is then marked hidden, a hidden one the reverse. No second
  // thread is started.
  if (IsDialogRunning()) {
    SendDialogAction(state_->visible ? "hide" : "show");
    state_->visible = !state_->visible;
    return kUnexpected;
  }
  // The state of a dialog that has ended may still be here; it is let go before a new one is made.
  CloseDialog();
  if (!command || !HelperHasOption(command, "-url")) {
    TraceMessage("Credential - Link command parameter '-url' is missing, check your configuration");
    return kUnexpected;
  }
  if (!HelperHasOption(command, "-unique")) {
    TraceMessage("Credential - Link command parameter '-unique' is missing, check your configuration");
    return kUnexpected;
  }
  auto state = std::make_shared<LinkDialogState>();
  state->owner = this;
  state->command = LinkCommandWithUrl(command, nullptr);
  if (entry) {
    state->hasEntry = true;
    state->entry = *entry;
  }
  if (certificate && certificate->certificate) {
    state->certificate = CertificateDuplicate(certificate->certificate);
    if (!state->certificate) return kUnexpected;
    state->provider = certificate->providerName ? certificate->providerName : "";
    state->container = certificate->containerName ? certificate->containerName : "";
    state->reader = certificate->readerName ? certificate->readerName : "";
    state->serial = certificate->tokenSerial ? certificate->tokenSerial : "";
    state->keySpec = certificate->keySpec;
    state->slotId = certificate->slotId;
    state->tokenFlags = certificate->tokenFlags;
  }
  state->visible = !HelperHasOption(command, "-hidden");
  state->running = true;
  // A thread takes one plain pointer, so its reference travels in a heap-allocated shared_ptr that
  // DialogThread deletes. If the thread does not start, it is deleted here.
  auto* held = new (std::nothrow) std::shared_ptr<LinkDialogState>(state);
  if (!held) return kUnexpected;
  // Held across the start: a command that ends at once waits for the lock in DialogThread and so
  // finds the thread field already set.
  std::lock_guard<std::mutex> guard(state->lock);
  state->thread = StartThread(&CCredentialDialog::DialogThread, held);
  if (!state->thread) {
    delete held;
    state->running = false;
    return kUnexpected;
  }
  state_ = state;
  return kCredentialOk;
}

u32 CCredentialDialog::DialogThread(void* parameter) {
  // Declared before the guard below, so the lock is released before this reference can destroy the
  // state that contains it.
  std::shared_ptr<LinkDialogState> state = std::move(*static_cast<std::shared_ptr<LinkDialogState>*>(parameter));
  delete static_cast<std::shared_ptr<LinkDialogState>*>(parameter);
  TraceMessage("Credential - Open custom dialog");
  state->Run(state->command);
  state->running = false;
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->thread) ThreadClose(state->thread);
  state->thread = nullptr;
  // Called with the state's lock held: CloseDialog needs the same lock to clear the owner, so the
  // tile cannot finish closing during the call.
  if (state->owner) state->owner->DialogEnded();
  state->visible = false;
  TraceMessage("Credential - Custom dialog done");
  return 0;
}

void CCredentialDialog::SendDialogAction(const char* action) {
  if (!IsDialogRunning() || !action) return;
  const std::string line = LinkCommandWithUrl(state_->command.c_str(), action);
  TraceMessage("Credential - Custom dialog action '%s'", action);
  state_->Run(line);
}

void CCredentialDialog::ShowDialog(bool show) {
  if (!IsDialogRunning()) return;
  SendDialogAction(show ? "show" : "hide");
  state_->visible = show;
}

void CCredentialDialog::CloseDialog() {
  if (!state_) return;
  if (state_->running) {
    SendDialogAction("stop");
    // Waits at most 10 times 99 ms, just under a second, and stops as soon as the thread has
    // cleared running.
    for (u32 i = 0; i < kCloseWaits && state_->running; ++i) OsSleep(kCloseWaitMs);
  }
  {
    // If the thread is inside DialogEnded, this waits for it to return. A thread that comes later
    // finds no owner.
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->owner = nullptr;
  }
  state_.reset();
}
