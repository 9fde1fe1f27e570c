// The base's token initialisation from the "init" script, the default file
// contents and delete list of the "reset" content, and card numbers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/CardServices.h"
#include "cards/CardSettings.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/RandomText.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"

// One InitToken run of the current initialisation; a redirect chain is a
// list of them on the stack.
struct ProfileInitRun {
  // Holds its own copy of the name, because RunRedirect still compares the names of outer runs
  // while a nested run is in progress.
  std::string section;
  const ProfileInitRun* outer;
};

namespace {

constexpr u32 kBlobSizeWithoutContext = 1024;
// Includes the terminator that ReadVariable forces into the last byte, so 16383 characters are
// usable.
constexpr u32 kVariableMax = 0x4000;
// SectionName never returns more characters than the label has, so this surplus leaves room for
// the terminator.
constexpr u32 kSectionExtra = 32;
constexpr u32 kPukMax = 64;
constexpr u32 kPukDigits = 8;
// In order: type, size, four access rules, and hexadecimal content.
constexpr u32 kValueFields = 7;
constexpr u32 kDeleteListSize = 256;
// Fifteen characters hold at most fourteen whole digits, that is a path of seven bytes.
constexpr u32 kDeletePathChars = 15;
constexpr u32 kDeletePathBytes = 32;
constexpr u32 kAidMax = 16;
constexpr u32 kCardNumberLength = 14;
// These five colons arise when all four access rules are empty: "EF:4:::::0100" splits into EF, 4,
// four empty rules and 0100. Such an entry rewrites a file instead of creating it.
constexpr const char* kUpdateMark = ":::::";

u32 MaxBlobSize() {
  ProcessContext* ctx = ContextGet();
  return ctx ? ctx->settings.maxBlobSize : kBlobSizeWithoutContext;
}

// A PKCS#11 label comes blank-padded: the section is named after the words.
std::string SectionName(const u8* label, u32 length) {
  // Ends at the first zero byte or at the length, whichever comes first, so the label needs no
  // terminator. "My Card   " becomes "My-Card".
  u32 n = 0;
  while (n < length && label[n]) ++n;
  while (n && label[n - 1] == ' ') --n;
  std::string name(reinterpret_cast<const char*>(label), n);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // Text of blanks alone has no first position; passing npos on to substr would throw.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Empty text passes, so DecodeHex deals with it separately.
bool IsHexDigits(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Even-length hexadecimal text (an optional "0x" before it) into at most
// capacity bytes; -1 for anything else.
int DecodeHex(std::string text, u8* out, u32 capacity) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  // Length is judged after the prefix is gone: "0x3F00" counts as four digits and needs two bytes
  // of capacity.
  if (text.size() % 2 || !IsHexDigits(text) || text.size() / 2 > capacity) return -1;
  // Zero is not an error here. Content may be empty, while the callers that need a path or an AID
  // refuse zero themselves.
  if (text.empty()) return 0;
  return HexDecode(text.c_str(), static_cast<u32>(text.size()), out, capacity);
}

bool ReadVariable(const char* name, std::vector<char>* text) {
  text->assign(kVariableMax, 0);
  if (!CardServiceGetPrefixedVariable(name, text->data(), kVariableMax)) return false;
  // Ends the text even if the value filled the whole buffer.
  text->back() = 0;
  return true;
}

// An access rule: the words anywhere in the field, letter case as written.
u8 AccessRule(const std::string& field) {
  // The order decides mixed fields: NEV beats ALW, and both beat the named PINs.
  if (field.find("NEV") != std::string::npos) return 0x00;
  if (field.find("ALW") != std::string::npos) return 0xFF;
  // Bit 7 stands for SO and bits 0 to 3 for PIN1 to PIN4, so "SO PIN1" gives 0x81 and "PIN1 PIN3"
  // gives 0x05. A field with none of the words gives 0x00, the same as NEV.
  u8 rule = field.find("SO") != std::string::npos ? 0x80 : 0x00;
  const char* pins[] = {"PIN1", "PIN2", "PIN3", "PIN4"};
  for (u32 i = 0; i < 4; ++i) {
    if (field.find(pins[i]) != std::string::npos) rule |= static_cast<u8>(1u << i);
  }
  return rule;
}

u32 EntryType(const std::string& field) {
  if (StrCompareNoCase(field.c_str(), "DF") == 0) return kScriptTypeDirectory;
  if (StrCompareNoCase(field.c_str(), "EF") == 0) return kScriptTypeFile;
  if (StrCompareNoCase(field.c_str(), "SEC") == 0) return kScriptTypePin;
  if (StrCompareNoCase(field.c_str(), "KEY") == 0) return kScriptTypeKey;
  return kScriptTypeNone;
}

// Zero means that the entry names no size, and 0xFFFFFFFF means "all". Signs, blanks and
// hexadecimal digits are refused.
bool EntrySize(const std::string& field, u32* size) {
  if (field.empty() || StrCompareNoCase(field.c_str(), "auto") == 0) {
    *size = 0;
    return true;
  }
  if (StrCompareNoCase(field.c_str(), "all") == 0) {
    *size = 0xFFFFFFFF;
    return true;
  }
  // Ten digits cannot overflow the 64-bit sum, so the range test can wait until after the loop:
  // 4294967295 passes and 4294967296 fails.
  if (field.size() > 10) return false;
  u64 value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  if (value > 0xFFFFFFFF) return false;
  *size = static_cast<u32>(value);
  return true;
}

// The value split at ":" into at most seven fields, the last taking the rest.
std::vector<std::string> SplitFields(const std::string& value) {
  std::vector<std::string> fields;
  size_t at = 0;
  // Cuts at most six fields, which leaves any further colons inside the seventh.
  while (fields.size() + 1 < kValueFields) {
    const size_t colon = value.find(':', at);
    if (colon == std::string::npos) break;
    fields.push_back(value.substr(at, colon - at));
    at = colon + 1;
  }
  // Runs even for an empty value, so callers can count on fields[0].
  fields.push_back(value.substr(at));
  return fields;
}

// The PUK of new PIN objects: the "puk" variable, else an eight-byte
// security-officer PIN, else eight random digits with a check digit.
bool ChoosePuk(const PinRef* pin, char puk[kPukMax + 1]) {
  // Zeroing all 65 bytes first terminates the PUK on every path below, since the copies and the
  // random digits bring at most 64 characters.
  std::memset(puk, 0, kPukMax + 1);
  std::vector<char> variable(kPukMax + 1, 0);
  const bool set = CardServiceGetPrefixedVariable("puk", variable.data(), kPukMax + 1);
  variable[kPukMax] = 0;
  // A variable that is set but empty counts as not set.
  if (set && variable[0]) {
    std::memcpy(puk, variable.data(), kPukMax);
    SecureWipe(variable.data(), kPukMax + 1);
    return true;
  }
  SecureWipe(variable.data(), kPukMax + 1);
  // The PIN has to be exactly eight bytes with no zero among them, because a zero would cut the
  // PUK short when it is read as text.
  if (pin && pin->kind == kPinKindOfficer && pin->length == kPukDigits &&
      !std::memchr(pin->value, 0, kPukDigits)) {
    std::memcpy(puk, pin->value, kPukDigits);
    return true;
  }
  return GenerateRandomText(kRandomDigits, puk, kPukDigits) == CKR_OK;
}

// Pads the data with its last byte up to the size.
void PadWithLastByte(ByteString* content, u32 size) {
  // Needs at least one byte of content, a size no smaller than the present length, and a buffer
  // that holds that size. 01 02 FF padded to 5 gives 01 02 FF FF FF.
  const u8 last = content->value[content->length - 1];
  std::memset(content->value + content->length, last, size - content->length);
  content->length = size;
}

// Runs another section by calling InitToken again with the redirect's text as the label. The
// nested run reads the script afresh and files all its items under the new section name.
CK_RV RunRedirect(CProfile& profile, const ProfileInitRun& current, PinRef* pin, const std::string& name) {
  // Converted just as a label is, so "My Card" and "My-Card" count as the same section.
  const std::string target =
      SectionName(reinterpret_cast<const u8*>(name.data()), static_cast<u32>(name.size()));
  // A redirected run reads the same items, so it meets the item that
  // started it again: that one is passed over. Any other way back to a
  // section already run would never end.
  if (current.outer && current.section == target) {
    TraceMessage("Profile - Redirect to '%s' passed over (the section runs already)", target.c_str());
    return CKR_OK;
  }
  // Includes the current run: an outermost section that redirects to itself has no outer run, gets
  // past the test above and fails here.
  for (const ProfileInitRun* run = &current; run; run = run->outer) {
    if (run->section == target) {
      TraceMessage("Profile - Redirect to '%s' comes back to a section already run", target.c_str());
      return CKR_FUNCTION_FAILED;
    }
  }
  // The label points into this copy, which outlives the nested call.
  std::vector<u8> bytes(name.begin(), name.end());
  const ByteString label{static_cast<u32>(bytes.size()), bytes.data()};
  // The script's own run, not a family's wider initialisation around it.
  return profile.CProfile::InitToken(pin, &label);
}

// Turns one script entry into card commands: SpecialProfileHandling parses it into path, type,
// size, access bytes and content, and the type then picks the command.
CK_RV RunScriptEntry(CProfile& profile, CCard* card, PinRef* pin, const std::string& key,
                     const std::string& value, bool simpleErase, u8* buffer, u32 blobSize, const char* puk) {
  const bool update = value.find(kUpdateMark) != std::string::npos;
  TraceMessage("Profile - %s file '%s=%s'", update ? "Update" : "Create", key.c_str(), value.c_str());
  CardPath path{};
  u32 type = kScriptTypeNone;
  u32 size = 0;
  u8 access[kScriptAccessBytes] = {};
  // The length goes in as the buffer's capacity and comes back as the number of content bytes.
  ByteString content{blobSize, buffer};
  CK_RV rv =
      profile.SpecialProfileHandling(pin, key.c_str(), value.c_str(), &path, &type, &size, access, &content);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to convert '%s=%s'", key.c_str(), value.c_str());
    return rv;
  }
  // Overrides the entry's fourth access rule with the value that ALW gives.
  if (simpleErase) access[4] = 0xFF;
  // An update with less content than its stated size is filled up: "EF:4:::::0100" writes 01 00 00
  // 00. The size is first capped at the buffer, which matters for "all".
  if (update && content.length && content.length < size) {
    size = std::min(size, blobSize);
    PadWithLastByte(&content, size);
  }
  // An entry without content passes null data to the create calls.
  const ByteString* data = content.length ? &content : nullptr;
  switch (type) {
    case kScriptTypeFile:
      rv = update ? card->WriteFile(&path, &content, pin) : card->CreateFile(size, data, access, pin, &path);
      break;
    case kScriptTypeDirectory:
      rv = card->CreateDirectory(size, data, access, pin, &path);
      break;
    case kScriptTypePin:
      rv = card->CreatePinObject(size, data, access, pin, &path, puk);
      break;
    // KEY entries and unrecognised types have no command here and end the script with an error.
    default:
      rv = CKR_DEVICE_ERROR;
      break;
  }
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to create file");
    return rv;
  }
  // Applies only if the second access rule is SO alone, with no PIN bit beside it.
  if (type == kScriptTypePin && access[1] == 0x80) {
    // Creating the PIN object may have reset the card's security state.
    CardPath directory{};
    // Dropping the last two bytes, one file identifier, leaves the parent: 3F0050154401 becomes
    // 3F005015. A two-byte path leaves nothing to select.
    CardPathSet(&directory, path.value, path.length >= 2 ? path.length - 2 : 0);
    if (directory.length) card->SelectPath(&directory);
    // The answer is not looked at, so the entry still counts as done when the PIN does not verify.
    card->VerifyPinChecked(pin);
  } else if (type == kScriptTypeFile) {
    card->SelectPath(&path);
  }
  return CKR_OK;
}

// Prepares the card, resets or erases it as the section asks, then runs the entries in the order
// EnumValues gives them until one fails.
CK_RV RunScriptEntries(CProfile& profile, CCard* card, const ProfileInitRun& run, PinRef* pin,
                       CConfig* config, u8* buffer, u32 blobSize, const char* puk) {
  const char* section = run.section.c_str();
  card->PrepareInitToken(pin);
  // Reset=1 takes precedence, and Erase is then not even read. Failures in this stage are traced
  // and the entries still run.
  if (config->GetDwordDefault(section, "Reset", 0) == 1) {
    if (profile.ResetToken(pin) != CKR_OK)
      TraceMessage("Profile - Failed to reset all files, will try to continue.");
  } else {
    // 1 deletes all files, 2 only the keys; other values delete nothing.
    const u32 erase = config->GetDwordDefault(section, "Erase", 0);
    if (erase == 1 && card->EraseCard(pin) != CKR_OK) {
      TraceMessage("Profile - Failed to delete all files, will try to continue.");
    } else if (erase == 2 && card->DeleteAllKeys(pin) != CKR_OK) {
      TraceMessage("Profile - Failed to delete all keys, will try to continue.");
    }
  }
  const bool simpleErase = CardConfigBool(config, section, "SimpleErase", false);
  CK_RV rv = CKR_OK;
  bool any = false;
  u32 cursor = 0;
  const char* raw = nullptr;
  while (const char* name = config->EnumValues(section, &raw, &cursor)) {
    // Set before any filtering, so a section holding nothing but settings still counts as found.
    any = true;
    const std::string key = name;
    const std::string value = raw ? raw : "";
    // Skips the entry without failing the run. Hexadecimal content takes half its text length, so
    // values that pass here also fit the buffer once decoded.
    if (value.size() >= blobSize) {
      TraceMessage("Profile - Data too big (%s)", key.c_str());
      continue;
    }
    if (StrCompareNoCase(key.c_str(), "Redirect") == 0 && !value.empty()) {
      rv = RunRedirect(profile, run, pin, value);
      // A failed redirect ends this run too, and its error travels out through each outer run.
      if (rv != CKR_OK) break;
      continue;
    }
    // Only keys that start at 3F00 or name an application are card entries; settings such as Erase
    // and SimpleErase are passed over here.
    if (StrCompareNoCaseN(key.c_str(), "3F00", 4) != 0 && StrCompareNoCaseN(key.c_str(), "AID:", 4) != 0)
      continue;
    rv = RunScriptEntry(profile, card, pin, key, value, simpleErase, buffer, blobSize, puk);
    if (rv != CKR_OK) break;
  }
  if (!any) {
    // An empty section is an error unless it is named exactly "Default", in which case the run
    // consists of erasing the card.
    if (std::strcmp(section, "Default") != 0) {
      TraceMessage("Profile - Section '%s' not found", section);
      rv = CKR_DEVICE_ERROR;
    } else {
      rv = card->EraseCard(pin);
      if (rv != CKR_OK) TraceMessage("Profile - Failed to delete all files");
    }
  }
  // Runs after failures too, and leaves the first error in rv as the answer.
  card->ActivateApplication(pin);
  return rv;
}

}  // namespace

// Reads the script into an in-memory configuration under the label's section name, settles the
// PUK, and hands both to RunScriptEntries. A redirect re-enters this method, so each run has its
// own buffer, configuration and PUK.
CK_RV CProfile::InitToken(PinRef* pin, const ByteString* label) {
  if (!card_) return CKR_FUNCTION_FAILED;
  PinRef none{};
  // Stands in for a missing PIN, so the code below can read its fields without a null test.
  if (!pin) pin = &none;
  const u32 blobSize = MaxBlobSize();
  CBuffer buffer;
  CConfig config;
  if (buffer.Reset(blobSize) != CKR_OK || !config.OpenMemory("", 0, true)) return CKR_HOST_MEMORY;
  if (pin->kind) {
    const CK_RV rv = PreparePin(kPinModeVerify, pin);
    if (rv != CKR_OK) {
      TraceMessage("Profile - Failed to format pin");
      return rv;
    }
  }
  // A null label still gets a buffer here, but RunInitScript then refuses it.
  std::vector<char> section((label ? label->length : 0) + kSectionExtra, 0);
  CK_RV rv = RunInitScript(label, section.data(), static_cast<u32>(section.size()), &config);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed open profile configuration");
    return rv;
  }
  char puk[kPukMax + 1];
  // Chosen before RunScriptEntries erases or creates anything, so a failure here comes before
  // those steps.
  if (!ChoosePuk(pin, puk)) {
    TraceMessage("Profile - No PUK");
    return CKR_HOST_MEMORY;
  }
  const ProfileInitRun run{section.data(), initRun_};
  // Puts this run at the head of the chain that RunRedirect walks. It lives on this stack frame,
  // so the pointer has to be put back before returning; there is no exit between the two
  // assignments.
  initRun_ = &run;
  rv = RunScriptEntries(*this, card_, run, pin, &config, buffer.GetData(), blobSize, puk);
  initRun_ = run.outer;
  SecureWipe(puk, sizeof puk);
  return rv;
}

// Parses one "path=value" entry into the output arguments. An entry with an AID also selects that
// application on the card, so the call can have an effect there before any file is created.
CK_RV CProfile::SpecialProfileHandling(void* data, const char* key, const char* value, CardPath* path,
                                       u32* type, u32* size, u8* access, ByteString* content) {
  if (!key || !value || !path || !type || !size || !access || !content ||
      (content->length && !content->value)) {
    return CKR_ARGUMENTS_BAD;
  }
  *type = kScriptTypeNone;
  *size = 0;
  std::memset(access, 0, kScriptAccessBytes);
  // The capacity has to be saved before the length is cleared; once cleared, a failure leaves the
  // caller with empty content.
  const u32 capacity = content->length;
  content->length = 0;
  std::string pathText = key;
  // "AID:A0000001:3F005015" selects the four-byte AID and then goes on with 3F005015 as the path.
  if (StrCompareNoCaseN(key, "AID:", 4) == 0) {
    const std::string rest = key + 4;
    const size_t colon = rest.find(':');
    u8 aid[kAidMax];
    const int n = colon == std::string::npos ? -1 : DecodeHex(rest.substr(0, colon), aid, sizeof aid);
    // Covers a missing second colon, bad digits and an empty AID alike.
    if (n <= 0) return CKR_FUNCTION_FAILED;
    const CK_RV rv =
        card_ ? card_->SelectApplication(aid, static_cast<u32>(n), nullptr) : CKR_FUNCTION_FAILED;
    if (rv != CKR_OK) return rv;
    pathText = rest.substr(colon + 1);
  }
  u8 pathBytes[kCardPathInline];
  const int pathLength = DecodeHex(pathText, pathBytes, sizeof pathBytes);
  // A path needs at least one two-byte file identifier.
  if (pathLength < 2 || !CardPathSet(path, pathBytes, static_cast<u32>(pathLength)))
    return CKR_FUNCTION_FAILED;
  path->reference = 0;
  const std::vector<std::string> fields = SplitFields(value);
  *type = EntryType(fields[0]);
  if (fields.size() > 1 && !EntrySize(fields[1], size)) return CKR_FUNCTION_FAILED;
  u8 rules[4] = {};
  // Fields missing at the end leave their rules at 0x00.
  for (u32 i = 0; i < 4 && i + 2 < fields.size(); ++i) rules[i] = AccessRule(fields[i + 2]);
  access[0] = rules[0];
  access[1] = rules[1];
  // The third rule goes to byte 3 for a directory and byte 2 for other types.
  // "DF:0:SO:SO:PIN1:NEV" gives 80 80 00 01 00 in bytes 0 to 4.
  access[*type == kScriptTypeDirectory ? 3 : 2] = rules[2];
  access[4] = rules[3];
  if (fields.size() == kValueFields) {
    const int n = DecodeHex(fields[6], content->value, capacity);
    if (n < 0) return CKR_FUNCTION_FAILED;
    content->length = static_cast<u32>(n);
  }
  // Never more than the buffer holds, whatever size the entry asks for.
  const u32 room = std::min(*size ? *size : capacity, capacity);
  // With a capacity of 1024, size 100 gives a room of 100, while 0 and "all" both give 1024.
  const CK_RV rv = SpecialPkcs15Handling(data, path, *type, room, content);
  if (rv != CKR_OK) TraceMessage("Profile - Special profile handling failed");
  return rv;
}

// The PKCS#15 personalisation of EF(TokenInfo) plugs in here with the
// PKCS#15 profile; until then every entry passes unchanged.
CK_RV CProfile::SpecialPkcs15Handling(void*, CardPath*, u32, u32, ByteString*) { return CKR_OK; }

// Fills config with the script's items, all under the one section derived from the label, and
// writes that name to the caller's buffer.
CK_RV CProfile::RunInitScript(const ByteString* label, char* section, u32 size, CConfig* config) {
  if (!label || !label->value || !section || !config) return CKR_FUNCTION_FAILED;
  const std::string name = SectionName(label->value, label->length);
  if (name.empty() || name.size() >= size) return CKR_FUNCTION_FAILED;
  std::memcpy(section, name.c_str(), name.size() + 1);
  std::vector<char> text;
  if (!ReadVariable("init", &text)) return CKR_FUNCTION_FAILED;
  std::string script = text.data();
  SecureWipe(text.data(), static_cast<u32>(text.size()));
  // The variable may hold the script as plain text or as Base64. If decoding yields nothing, the
  // text is used as it stands.
  if (!script.empty() && IsBase64TextN(script.c_str(), static_cast<u32>(script.size()))) {
    u8* decoded = nullptr;
    const int n = Base64Decode(&decoded, script.c_str(), static_cast<u32>(script.size()));
    if (n > 0)
      script.assign(reinterpret_cast<const char*>(decoded), std::strlen(reinterpret_cast<char*>(decoded)));
    if (decoded) {
      SecureWipe(decoded, static_cast<u32>(std::max(n, 0)));
      std::free(decoded);
    }
  }
  size_t at = 0;
  while (at < script.size()) {
    size_t end = script.find(';', at);
    if (end == std::string::npos) end = script.size();
    const std::string item = Trim(script.substr(at, end - at));
    at = end + 1;
    // A blank item ends the script: "A=1;;B=2" keeps only A. An item without "=" is merely
    // skipped.
    if (item.empty()) break;
    const size_t equals = item.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trim(item.substr(0, equals));
    // Splits at the first "=", so the value may contain more of them. It is cut at a line break
    // but keeps its leading blanks, unlike the key.
    std::string value = item.substr(equals + 1);
    value = value.substr(0, value.find_first_of("\r\n"));
    if (!key.empty() && !config->SetString(section, key.c_str(), value.c_str())) {
      TraceMessage("Profile - Script item '%s' not kept", key.c_str());
    }
  }
  // Entries carry PIN values.
  SecureWipe(script.data(), static_cast<u32>(script.size()));
  return CKR_OK;
}

bool CProfile::ReadFileById(u16 fileId, ByteString* out, u8 pad) {
  // High byte first, so 0x5032 is looked up as "5032".
  u8 id[2] = {static_cast<u8>(fileId >> 8), static_cast<u8>(fileId)};
  const ByteString path{sizeof id, id};
  return ReadFile(&path, out, pad);
}

bool CProfile::ReadFile(const ByteString* path, ByteString* out, u8 pad) {
  if (!path || !path->value || !path->length) return false;
  // Two digits for each byte and one for the terminator.
  std::vector<char> text(2 * size_t{path->length} + 1);
  if (HexEncode(path->value, path->length, text.data(), static_cast<u32>(text.size())) < 0) return false;
  return RunScriptCommand(text.data(), out, pad, true);
}

// Looks the name up, ignoring case, in the comma-separated "reset" items. The first match decides
// the answer, even when its value turns out to be unusable.
bool CProfile::RunScriptCommand(const char* name, ByteString* buffer, u8 pad, bool hexadecimal) {
  if (!name || !buffer || !buffer->value || !buffer->length) return false;
  std::vector<char> text;
  if (!ReadVariable("reset", &text) || !text[0]) return false;
  const std::string content = text.data();
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find(',', at);
    if (end == std::string::npos) end = content.size();
    const std::string item = Trim(content.substr(at, end - at));
    at = end + 1;
    if (item.empty()) break;
    const size_t equals = item.find('=');
    if (equals == std::string::npos || StrCompareNoCase(Trim(item.substr(0, equals)).c_str(), name) != 0)
      continue;
    const std::string value = Trim(item.substr(equals + 1));
    const u32 capacity = buffer->length;
    if (hexadecimal) {
      const int n = DecodeHex(value, buffer->value, capacity);
      if (n <= 0) {
        TraceMessage("Profile - Reset content for '%s' is not hexadecimal or too long", name);
        return false;
      }
      // Hexadecimal content fills the whole buffer and leaves its length alone: "3B00" into four
      // bytes with pad FF gives 3B 00 FF FF.
      std::memset(buffer->value + n, pad, capacity - static_cast<u32>(n));
      return true;
    }
    // Text needs one byte more for its zero, and unlike hexadecimal content it sets the length to
    // its own size.
    if (value.size() >= capacity) return false;
    std::memcpy(buffer->value, value.c_str(), value.size() + 1);
    buffer->length = static_cast<u32>(value.size());
    return true;
  }
  return false;
}

void CProfile::DeleteFileCommand() {
  if (!card_) return;
  char list[kDeleteListSize] = {};
  ByteString text{sizeof list, reinterpret_cast<u8*>(list)};
  // The paths are separated by "|" because a comma would already end the item in the "reset"
  // content.
  if (!RunScriptCommand("delete", &text, 0, false)) return;
  const std::string paths(list, text.length);
  size_t at = 0;
  while (at < paths.size()) {
    size_t end = paths.find('|', at);
    if (end == std::string::npos) end = paths.size();
    const std::string entry = Trim(paths.substr(at, end - at)).substr(0, kDeletePathChars);
    at = end + 1;
    if (entry.empty()) break;
    TraceMessage("Profile - Delete file '%s'", entry.c_str());
    // An odd last digit of the cut text names no byte.
    u8 bytes[kDeletePathBytes];
    // "3F0050154" is tried as 3F005015.
    const int n = DecodeHex(entry.substr(0, entry.size() & ~size_t{1}), bytes, sizeof bytes);
    CardPath path{};
    if (n <= 0 || !CardPathSet(&path, bytes, static_cast<u32>(n))) {
      TraceMessage("Profile - Bad file path '%s'", entry.c_str());
      continue;
    }
    PinRef none{};
    // Deletes with an empty PIN and ignores the answer, so one failure does not stop the rest of
    // the list.
    card_->DeleteFile(&path, &none);
  }
}

// Builds "0104" followed by ten random digits. The capacity goes in as the buffer size and comes
// back as 14.
bool GenerateCardNumber(char* text, u32* capacity) {
  if (!text || !capacity || *capacity < kCardNumberLength) return false;
  std::memcpy(text, "0104", 4);
  if (GenerateRandomText(kRandomDigits, text + 4, kCardNumberLength - 4) != CKR_OK) return false;
  // A buffer of exactly 14 bytes gets no terminator, so callers have to go by the returned length.
  if (*capacity > kCardNumberLength) text[kCardNumberLength] = 0;
  *capacity = kCardNumberLength;
  return true;
}
