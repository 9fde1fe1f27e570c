// The tile's configured commands: the link ("CommandLink", shown as the
// extra link with its label) and the select command ("CommandSelect", a
// dialog shown while the tile is selected). Both name actions of section
// "Action"; their placeholders are filled one argument each when they run.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <string>

#include "core/Expand.h"
#include "core/Match.h"
#include "core/Option.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "pki/CertListEntry.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"

namespace {

// Strips spaces only, not tabs; a text of nothing but spaces becomes empty.
std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// A command buffer has three states: empty means not looked up yet, "!" means looked up and
// absent, anything else is the command itself.
bool IsRemembered(const char* buffer) { return buffer[0] != 0; }
bool IsAbsent(const char* buffer) { return std::strcmp(buffer, "!") == 0; }

}  // namespace

// The command buffer must hold 256 bytes, as must the label buffer when given. On false the
// command may already be filled, so callers must go by the result and not by the buffer.
bool CCredential::FindConfiguredAction(const char* key, char* command, char* label) const {
  char* list = CredentialGetTextDup(kCredentialSection, key, nullptr);
  if (!list) return false;
  const std::string items = list;
  std::free(list);
  const char* scenario = UsageScenarioName(scenario_);
  CertListEntry view;
  const CertListEntry* certificate = CertificateEntry(&view);
  size_t at = 0;
  // The last item has no ';' after it, so its end is the list's size and the next start lies past
  // it. For "a;b" the items start at 0 and 2, then 4 > 3 ends the loop.
  while (at <= items.size()) {
    const size_t end = std::min(items.find(';', at), items.size());
    const std::string item = items.substr(at, end - at);
    at = end + 1;
    // Only the first two commas split an item; later ones belong to the condition. "A, B ,x,y"
    // gives the name "A", the label "B" and the condition "x,y".
    const size_t first = item.find(',');
    const size_t second = first == std::string::npos ? std::string::npos : item.find(',', first + 1);
    const std::string name = Trimmed(item.substr(0, first));
    const std::string itemLabel =
        first == std::string::npos ? "" : Trimmed(item.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    const std::string condition = second == std::string::npos ? "" : Trimmed(item.substr(second + 1));
    // The scenario's name may stand anywhere in the action's name, and case matters.
    if (name.empty() || !std::strstr(name.c_str(), scenario)) continue;
    if (!condition.empty() && !EvaluateCondition(entry_, certificate, condition.c_str())) continue;
    if (!TokenEventGetAction(name.c_str(), command, 256)) continue;
    if (!label) return true;
    // The first fitting item decides, with or without its label.
    if (itemLabel.empty() || itemLabel.size() >= 256) return false;
    std::memcpy(label, itemLabel.c_str(), itemLabel.size() + 1);
    // The label is expanded in place, so the expanded text has to fit the same 256 bytes.
    return ExpandVariablesFor(label, 256, entry_, certificate, nullptr);
  }
  return false;
}

// PIN change mode is tested before the remembered command and is not itself remembered, so the
// link returns when that mode ends.
bool CCredential::HasLinkCommand() const {
  if (IsChangePinMode()) return false;
  if (!IsRemembered(linkCommand_)) {
    if (!FindConfiguredAction("CommandLink", linkCommand_, linkLabel_)) {
      std::strcpy(linkCommand_, "!");
      // A failed search may leave an unexpanded label behind.
      linkLabel_[0] = 0;
    }
  }
  return !IsAbsent(linkCommand_);
}

bool CCredential::HasSelectCommand() const {
  // The link command excludes the select command. This answer is not stored, so the select command
  // is still looked up once the link no longer applies.
  if (HasLinkCommand()) return false;
  if (!IsRemembered(selectCommand_) && !FindConfiguredAction("CommandSelect", selectCommand_, nullptr))
    std::strcpy(selectCommand_, "!");
  return !IsAbsent(selectCommand_);
}

// Hiding without a running dialog does nothing, and a dialog already running is shown or hidden
// instead of started a second time.
void CCredential::RunSelectCommand(bool show) {
  if (!entry_ || !HasSelectCommand()) return;
  if (!IsDialogRunning()) {
    // A dialog starts only to be shown.
    if (!show) return;
    CertListEntry view;
    RunLinkCommand(selectCommand_, entry_, CertificateEntry(&view));
    return;
  }
  ShowDialog(show);
}

i32 CCredential::CommandLinkClicked(u32 field) {
  return TileCall("CommandLinkClicked", [&]() -> i32 {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->CommandLinkClicked(field);
    if (!HasRole(field, RoleExtraLink) || !HasLinkCommand()) return kCredentialUnexpected;
    CertListEntry view;
    const CertListEntry* certificate = CertificateEntry(&view);
    char url[256];
    // A "-url" other than "none", in any case, makes the command a link whose result goes back to
    // LogonUI. Other commands run as token event actions, and the click then answers OK.
    if (HelperGetOption(linkCommand_, "-url", url, sizeof url) && strcasecmp(url, "none") != 0)
      return RunLinkCommand(linkCommand_, entry_, certificate);
    TokenEventRunCommand(linkCommand_, entry_, certificate, nullptr, nullptr, nullptr, nullptr);
    return kCredentialOk;
  });
}
