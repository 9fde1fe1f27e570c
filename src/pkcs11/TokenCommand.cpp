#include "pkcs11/TokenCommand.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Command.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Write.h"
#include "system/OsConsole.h"

namespace {

constexpr u32 kMissing = 6;
constexpr u32 kAllOnes = 0xFFFFFFFF;
constexpr CK_USER_TYPE kUserPuk = 2;
// Room for a secret typed or piped in, whatever the command line's length.
constexpr u32 kSecretRoom = 1024;

std::atomic<TokenSelectionParser> g_selection{nullptr};

// A text option's value; wiped on release, since any of them may be a
// secret.
class OptionValue {
 public:
  explicit OptionValue(u32 size) : bytes_(size ? size : 1, 0) {}
  ~OptionValue() { SecureWipe(bytes_.data(), static_cast<u32>(bytes_.size())); }
  OptionValue(const OptionValue&) = delete;
  OptionValue& operator=(const OptionValue&) = delete;

  char* Data() { return bytes_.data(); }
  u32 Size() const { return static_cast<u32>(bytes_.size()); }
  const char* Text() const { return present_ ? bytes_.data() : nullptr; }
  bool Present() const { return present_; }
  bool Empty() const { return !present_ || bytes_[0] == 0; }
  void SetPresent(bool present) { present_ = present; }

 private:
  std::vector<char> bytes_;
  bool present_ = false;
};

// The command's text as a private copy: a secret read from it is
// overwritten there at once, so no copy of it outlives its own buffer.
class CommandText {
 public:
  explicit CommandText(const char* text) : copy_(StrDuplicate(text ? text : "")) {}
  ~CommandText() { Release(); }
  CommandText(const CommandText&) = delete;
  CommandText& operator=(const CommandText&) = delete;

  bool Valid() const { return copy_ != nullptr; }
  const char* Get() const { return copy_ ? copy_ : ""; }
  // Option values are read into buffers as long as the whole text.
  u32 ValueSize() const { return StrLength(Get()) + 1; }

  bool Has(const char* name) const { return HelperHasOption(Get(), name); }
  bool Number(const char* name, u32* value) const { return HelperGetOptionNumber(Get(), name, value); }

  void Text(const char* name, OptionValue* value) const {
    value->SetPresent(HelperGetOption(Get(), name, value->Data(), value->Size()));
  }

  // The value "-" is read from standard input instead.
  void Secret(const char* name, const char* prompt, OptionValue* value) {
    Text(name, value);
    if (!value->Present()) return;
    if (!StdinValue(name)) {
      char* masked = HelperReplaceOptionValue(Get(), name, "*");
      if (masked) {
        Release();
        copy_ = masked;
      }
      return;
    }
    if (!OsReadSecretLine(prompt, value->Data(), value->Size())) {
      TraceMessage("Token - Failed to read %s from standard input", name);
      value->SetPresent(false);
    }
  }

 private:
  bool StdinValue(const char* name) const { return HelperIsDashOptionValue(Get(), name); }
  void Release() {
    if (!copy_) return;
    SecureWipe(copy_, StrLength(copy_));
    std::free(copy_);
    copy_ = nullptr;
  }
  char* copy_;
};

u32 SecretSize(const CommandText& text) {
  const u32 size = text.ValueSize();
  return size > kSecretRoom ? size : kSecretRoom;
}

// The dialogs' selection, with the certificate it named when asked for.
bool ParseSelection(const char* text, CK_SLOT_ID* slot, u8** certificate, u32* length) {
  TokenSelectionParser parser = g_selection.load();
  *slot = 0;
  if (certificate) *certificate = nullptr;
  if (length) *length = 0;
  if (!parser) return false;
  u8* found = nullptr;
  u32 foundLength = 0;
  const bool selected = parser(text, slot, &found, &foundLength) && *slot != 0;
  if (certificate && selected) {
    *certificate = found;
    *length = foundLength;
  } else {
    std::free(found);
  }
  return selected;
}

// A token the subcommand names that is not there.
u32 NoToken() {
  CommandSetReason("no such token");
  return kMissing;
}

u32 TokenInit(CommandText& text, CK_SLOT_ID slot) {
  if (slot == 0) return NoToken();
  const u32 size = text.ValueSize();
  OptionValue soKey(SecretSize(text)), puk(SecretSize(text)), name(size), data(size), policy(size),
      number(size);
  text.Secret("-sokey", "Security officer key: ", &soKey);
  text.Secret("-puk", "PUK: ", &puk);
  text.Text("-profile-name", &name);
  text.Text("-profile-data", &data);
  text.Text("-pin-policy", &policy);
  text.Text("-number", &number);
  if (number.Present()) GuidTextToHex(number.Data());
  // Absent options are empty.
  auto value = [](const OptionValue& v) { return v.Present() ? v.Text() : ""; };
  return HelperPkcs11InitToken(slot, value(name), value(soKey), value(puk), value(data), value(policy),
                               value(number));
}

u32 TokenReset(CommandText& text, CK_SLOT_ID slot) {
  if (slot == 0) return NoToken();
  OptionValue data(text.ValueSize()), pin(SecretSize(text)), soKey(SecretSize(text));
  text.Text("-profile-data", &data);
  text.Secret("-pin", "PIN: ", &pin);
  if (!pin.Present()) text.Secret("-sokey", "Security officer key: ", &soKey);
  const char* profile = data.Present() ? data.Text() : "";
  if (pin.Present()) return HelperPkcs11ResetToken(slot, pin.Text(), profile);
  if (!soKey.Present()) {
    CommandSetReason("reset needs -pin or -sokey");
    return kMissing;
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = HelperPkcs11OpenSession(slot, &session);
  if (rv != CKR_OK) return rv;
  rv = HelperPkcs11LoginWithReport(slot, nullptr, 0, session, CKU_SO, soKey.Text(), nullptr);
  if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
  if (rv == CKR_OK) rv = HelperPkcs11ResetToken(slot, nullptr, profile);
  HelperPkcs11CloseSession(session);
  return rv;
}

u32 TokenImport(CommandText& text, CK_SLOT_ID slot) {
  const u32 size = text.ValueSize();
  OptionValue name(size), pin(SecretSize(text)), soKey(SecretSize(text)), password(SecretSize(text)),
      file(size), label(size);
  text.Text("-name", &name);
  text.Secret("-pin", "PIN: ", &pin);
  if (!pin.Present()) text.Secret("-sokey", "Security officer key: ", &soKey);
  text.Secret("-password", "Password: ", &password);
  text.Text("-file", &file);
  text.Text("-label", &label);
  const bool extractable = text.Has("-extractable");
  const bool user = pin.Present();
  const OptionValue& secret = user ? pin : soKey;
  if (secret.Empty() || !password.Present() || file.Empty()) {
    TraceMessage("Token - Import needs -pin or -sokey, -password and -file");
    CommandSetReason("import needs -pin or -sokey, -password and -file");
    return kMissing;
  }
  u8* bytes = nullptr;
  const u32 length = HelperReadFile(&bytes, file.Text());
  struct Release {
    u8* bytes;
    u32 length;
    ~Release() {
      if (bytes) SecureWipe(bytes, length);
      std::free(bytes);
    }
  } release{bytes, length};
  if (!bytes || length == 0) {
    TraceMessage("Token - Failed to read file '%s'", file.Text());
    CommandSetReason("the file cannot be read");
    return kMissing;
  }
  if (slot == 0 && !name.Empty()) {
    // A named token that does not exist yet is made for the import.
    if (HelperPkcs11CreateToken(nullptr, 0, name.Text(), kAllOnes, kAllOnes, kAllOnes, nullptr, nullptr,
                                nullptr, &slot) != CKR_OK) {
      CommandSetReason("the token cannot be created");
      return kMissing;
    }
  }
  if (slot == 0) return NoToken();
  return HelperPkcs11ImportPkcs12(slot, extractable, user, secret.Text(), password.Text(),
                                  label.Present() ? label.Text() : nullptr, bytes, length);
}

u32 TokenCreate(CommandText& text) {
  const u32 size = text.ValueSize();
  OptionValue name(size), kind(size), data(size), renew(size), policy(size), puk(SecretSize(text));
  text.Text("-name", &name);
  if (name.Empty()) {
    CommandSetReason("create needs -name");
    return kMissing;
  }
  text.Text("-token-type", &kind);
  text.Text("-token-data", &data);
  text.Text("-renew-mode", &renew);
  text.Text("-pin-policy", &policy);
  text.Secret("-puk", "PUK: ", &puk);
  u32 mode = 0;
  if (renew.Present()) {
    const char* word = renew.Text();
    if (StrCompareNoCase(word, "add") == 0) {
      mode = 1;
    } else if (StrCompareNoCase(word, "backup") == 0) {
      mode = 2;
    } else if (StrCompareNoCase(word, "remove") == 0) {
      mode = 3;
    } else {
      mode = ParseNumber(word);
    }
  }
  u32 pinMin = kAllOnes, pinMax = kAllOnes, pinType = kAllOnes;
  text.Number("-pin-min", &pinMin);
  text.Number("-pin-max", &pinMax);
  text.Number("-pin-type", &pinType);
  CK_SLOT_ID slot = 0;
  return HelperPkcs11CreateToken(kind.Empty() ? "VSC" : kind.Text(), mode, name.Text(), pinMin, pinMax,
                                 pinType, policy.Text(), puk.Text(), data.Text(), &slot);
}

u32 TokenDelete(CK_SLOT_ID slot) {
  if (slot == 0) return NoToken();
  return HelperPkcs11DeleteToken(slot);
}

bool SubcommandMatches(const char* text, const char* word) {
  const u32 n = StrLength(word);
  return StrCompareNoCaseN(text, word, n) == 0 && (text[n] == 0 || text[n] == ' ');
}

}  // namespace

void TokenCommandRegisterSelection(TokenSelectionParser parser) { g_selection.store(parser); }

CK_SLOT_ID HelperPkcs11GetCommandSlot(const char* text) {
  u32 number = 0;
  if (HelperGetOptionNumber(text, "-slotid", &number) && number != kAllOnes && number != 0) return number;
  CK_SLOT_ID slot = 0;
  if (ParseSelection(text, &slot, nullptr, nullptr)) return slot;
  std::vector<char> name(StrLength(text) + 1, 0);
  if (HelperGetOption(text, "-name", name.data(), static_cast<u32>(name.size())) && name[0])
    return HelperPkcs11FindSlotByLabel(name.data());
  return 0;
}

u32 TokenCommand(void*, const char* rest) {
  CommandText text(rest);
  if (!text.Valid()) return kMissing;
  const char* line = text.Get();
  while (*line == ' ') ++line;
  const u32 skip = static_cast<u32>(line - text.Get());
  // The subcommand's options behind its word; the selection reads the same.
  auto after = [&](const char* word) { return text.Get() + skip + StrLength(word); };
  if (SubcommandMatches(line, "init")) return TokenInit(text, HelperPkcs11GetCommandSlot(after("init")));
  if (SubcommandMatches(line, "reset")) return TokenReset(text, HelperPkcs11GetCommandSlot(after("reset")));
  if (SubcommandMatches(line, "import"))
    return TokenImport(text, HelperPkcs11GetCommandSlot(after("import")));
  if (SubcommandMatches(line, "create")) return TokenCreate(text);
  if (SubcommandMatches(line, "delete")) return TokenDelete(HelperPkcs11GetCommandSlot(after("delete")));
  TraceMessage("Token - Unknown command");
  CommandSetUnknownSubcommand(line);
  return kMissing;
}

u32 LoginCommand(void* window, const char* rest) {
  CommandText text(rest);
  if (!text.Valid()) return 0;
  OptionValue pin(SecretSize(text));
  text.Secret("-pin", "PIN: ", &pin);
  const bool pinpad = text.Has("-pinpad");
  CK_SLOT_ID slot = 0;
  u8* certificate = nullptr;
  u32 certificateLength = 0;
  if (!ParseSelection(text.Get(), &slot, &certificate, &certificateLength)) return 0;
  struct Release {
    u8* bytes;
    ~Release() { std::free(bytes); }
  } release{certificate};
  if (!pinpad && !pin.Present()) {
    TraceMessage("Token - Login without -pin or -pinpad: nothing done");
    return 0;
  }
  CK_USER_TYPE user = CKU_USER;
  if (text.Has("-user-so")) {
    user = CKU_SO;
  } else if (text.Has("-user-puk")) {
    user = kUserPuk;
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = HelperPkcs11OpenSession(slot, &session);
  if (rv != CKR_OK) return rv;
  Pkcs11LoginRecord record{slot, certificate, certificateLength, 0};
  rv = HelperPkcs11LoginSession(window, session, user, pinpad ? nullptr : pin.Text(), &record, pinpad);
  HelperPkcs11CloseSession(session);
  // A login that did not happen is no success for a script either.
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

u32 LogoutCommand(void*, const char* rest) {
  CommandText text(rest);
  if (!text.Valid()) return 0;
  if (text.Has("-all")) {
    CK_SLOT_ID* slots = nullptr;
    const u32 count = HelperPkcs11GetSlotList(true, &slots);
    for (u32 i = 0; i < count; ++i) HelperPkcs11LogoutSlot(slots[i]);
    std::free(slots);
    return 0;
  }
  CK_SLOT_ID slot = 0;
  if (ParseSelection(text.Get(), &slot, nullptr, nullptr)) HelperPkcs11LogoutSlot(slot);
  return 0;
}
