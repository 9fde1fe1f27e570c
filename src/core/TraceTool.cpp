/*
 * Reads a written trace file back into a linked list of entries and builds a filtered copy, one
 * file per process or thread, or an HTML report from it. The tools start from ParseToList, which
 * runs TraceParseLine over each line and keeps the order of the file. The report adds to that same
 * list: AddProcesses puts in process records, PairCalls puts a call record ahead of each finished
 * call, MoveForeignLines reorders lines, and WritePage then walks the result, so these steps must
 * keep that order. TraceCommand maps command texts to the tools. The registered service commands
 * and the test flag are the state shared between calls.
 */
#include "core/TraceTool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperTraceSwitch.h"
#include "core/NumberText.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"

namespace {

// Null until TraceRegisterServiceCommands stores a table. The release store there pairs with the
// acquire load in TraceCommand, so a reader that sees the pointer also sees what the table holds.
std::atomic<const TraceServiceCommands*> g_serviceCommands{nullptr};

// 24 * 3600000. A parsed time holds no date, so PairCalls takes durations modulo this value.
constexpr u32 kMsPerDay = 86400000;
// The process page has depth 0, so calls get pages of their own down to depth 4. On a depth 4 page
// the lines of inner calls are listed as plain lines.
constexpr u32 kMaxPageDepth = 4;

// Set while TraceHtmlReport runs in test mode; WriteReport and Page::Write then leave the disk
// alone.
std::atomic<bool> g_reportTest{false};

// ---- small text helpers ----

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// The path cut at the first "." behind its last separator; a path without
// a separator keeps its whole name.
std::string OutputBase(const std::string& path) {
  // Dots in folder names do not count: "logs.d/trace.1.txt" gives "logs.d/trace", while a bare
  // "trace.txt" stays as it is and leads to "trace.txt_grep.txt".
  size_t separator = LastSeparator(path);
  if (separator == std::string::npos) return path;
  size_t dot = path.find('.', separator);
  return dot == std::string::npos ? path : path.substr(0, dot);
}

// Declared apart from the definition because GCC takes the format attribute on a declaration only;
// with it the compiler checks the arguments against the format.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// For short results that fit the 256 byte buffer. Callers pass numbers and separator characters
// only, and join names and trace text as strings instead.
std::string Printf(const char* format, ...) {
  char buffer[256];
  va_list arguments;
  va_start(arguments, format);
  int n = StrFormatV(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Uses malloc because FreeEntry and the callers of TraceHtmlEscape release the text with
// std::free. The source needs no terminator, the copy gets one. Null when memory runs out.
char* NewText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// A trimmed copy of a path argument (blanks and quotes), empty on failure.
std::string TrimmedPath(const char* text) {
  // The trimmed text belongs to this function and is freed here. A null result becomes an empty
  // path, which the tools refuse.
  char* trimmed = HelperTrimPath(text);
  std::string path = trimmed ? trimmed : "";
  std::free(trimmed);
  return path;
}

// Part 0 is hours, 1 minutes, 2 seconds, anything else milliseconds: 3723004 gives 1, 2, 3 and 4.
// Hours are not wrapped, so callers that print two digits take them modulo 100.
u32 TimeParts(u32 time, u32 part) {
  switch (part) {
    case 0:
      return time / 3600000;
    case 1:
      return time / 60000 % 60;
    case 2:
      return time / 1000 % 60;
    default:
      return time % 1000;
  }
}

// '-' and blank belong to the set so that words in front of the time, such as a date, are scanned
// along with it; TraceParseLine then keeps the last word only.
bool IsTimeChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == ' '; }

// Takes exactly "hh:mm:ss.mmm" or the same with dots: "01:02:03.004" gives 3723004. Any other
// shape gives 0, which cannot be told from midnight. Digits are not checked against 23 or 59; even
// all nines stay far below the u32 limit.
u32 ParseTimeWord(const char* word, size_t n) {
  if (n != 12) return 0;
  if ((word[2] != '.' && word[2] != ':') || (word[5] != '.' && word[5] != ':') || word[8] != '.') return 0;
  auto digits = [&](u32 at, u32 count) {
    u32 value = 0;
    for (u32 i = 0; i < count; ++i) {
      char c = word[at + i];
      // ~0u marks a character that is no digit. It cannot collide with a value, since at most
      // three digits are read.
      if (c < '0' || c > '9') return ~0u;
      value = value * 10 + static_cast<u32>(c - '0');
    }
    return value;
  };
  u32 h = digits(0, 2), m = digits(3, 2), s = digits(6, 2), ms = digits(9, 3);
  if (h == ~0u || m == ~0u || s == ~0u || ms == ~0u) return 0;
  return h * 3600000 + m * 60000 + s * 1000 + ms;
}

// ---- the entry list ----

TraceEntry* NewEntry() { return static_cast<TraceEntry*>(std::calloc(1, sizeof(TraceEntry))); }

// Frees the entry with the texts it owns, any of which may be null. The "end" pointer is left
// alone, as it refers to another entry of the same list.
void FreeEntry(TraceEntry* entry) {
  std::free(entry->text);
  std::free(entry->name);
  std::free(entry->extra);
  std::free(entry->result);
  std::free(entry->page);
  std::free(entry);
}

// Doubly linked list that does not own its entries: there is no destructor, and a copy shares the
// same nodes. Whoever keeps the head must pass it to TraceFreeEntries. An empty list has both
// pointers null.
struct EntryList {
  TraceEntry* head = nullptr;
  TraceEntry* tail = nullptr;

  void Append(TraceEntry* entry) {
    entry->previous = tail;
    entry->next = nullptr;
    if (tail) {
      tail->next = entry;
    } else {
      head = entry;
    }
    tail = entry;
  }
  // The position must be in the list and the new entry in none. A forward walk standing at the
  // position does not meet the new entry, which lets PairCalls and AddProcesses insert while they
  // iterate.
  void InsertBefore(TraceEntry* at, TraceEntry* entry) {
    entry->next = at;
    entry->previous = at->previous;
    if (at->previous) {
      at->previous->next = entry;
    } else {
      head = entry;
    }
    at->previous = entry;
  }
  void InsertAfter(TraceEntry* at, TraceEntry* entry) {
    entry->previous = at;
    entry->next = at->next;
    if (at->next) {
      at->next->previous = entry;
    } else {
      tail = entry;
    }
    at->next = entry;
  }
  // Clears both links of the entry, so a walk has to fetch its successor before calling this.
  void Unlink(TraceEntry* entry) {
    if (entry->previous) {
      entry->previous->next = entry->next;
    } else {
      head = entry->next;
    }
    if (entry->next) {
      entry->next->previous = entry->previous;
    } else {
      tail = entry->previous;
    }
    entry->previous = entry->next = nullptr;
  }
};

// Reads the whole file and cuts it into lines in place. Lines that are empty, lack the filter text
// or do not parse are dropped. The result is empty when the file cannot be read. The kind stays at
// the zero from calloc, so kTraceEntryLine has to be zero for the report.
EntryList ParseToList(const char* path, const char* filter) {
  EntryList list;
  u8* data = nullptr;
  u32 size = HelperReadFile(&data, path);
  if (!data) return list;
  char* text = reinterpret_cast<char*>(data);
  for (u32 at = 0; at < size;) {
    char* line = text + at;
    char* feed = static_cast<char*>(std::memchr(line, '\n', size - at));
    u32 n = feed ? static_cast<u32>(feed - line) : size - at;
    // Advances before the carriage return is cut off below, because n then no longer tells where
    // the next line starts. Without a final feed this passes the size and ends the loop.
    at += n + 1;
    // For a last line without a feed this writes at text[size], so the buffer from HelperReadFile
    // needs a spare byte behind its data.
    line[n] = 0;
    if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
    if (n == 0) continue;
    // Compares with the raw line, so the filter can also match the ids, the tag or the time. A
    // null or empty filter lets every line through.
    if (filter && *filter && !std::strstr(line, filter)) continue;
    u32 processId = 0, threadId = 0, time = 0;
    char* tag = nullptr;
    char* body = nullptr;
    if (!TraceParseLine(line, &processId, &threadId, &tag, &time, &body)) continue;
    TraceEntry* entry = NewEntry();
    // The body points into the file buffer freed at the end, so it is copied. The tag is already
    // an allocation of its own and passes to the entry below; on failure it must be freed here
    // instead.
    if (!entry || !(entry->text = StrDuplicate(body))) {
      std::free(entry);
      std::free(tag);
      continue;
    }
    entry->processId = processId;
    entry->threadId = threadId;
    entry->time = time;
    entry->name = tag;
    list.Append(entry);
  }
  std::free(data);
  return list;
}

std::string EntryLine(const TraceEntry* e, char separator) {
  char line[64];
  StrFormat(line, sizeof line, "[%.8u:%.8x] %.2u%c%.2u%c%.2u.%.3u ", e->processId, e->threadId,
            TimeParts(e->time, 0) % 100, separator, TimeParts(e->time, 1), separator, TimeParts(e->time, 2),
            TimeParts(e->time, 3));
  return std::string(line) + e->text + "\n";
}

// ---- the HTML report ----

struct CallKind {
  u32 kind;
  // Stands before " - " at the start of a trace line and selects the kind.
  const char* tag;
  // Shown before the call name in the report; it plays no part in matching.
  const char* prefix;
  // The words accepted as call names behind the tag; a line with another word starts no call.
  std::vector<const char*> names;
};

// Built at the first use and shared from then on. Each kind that TraceHtmlReport hands to
// PairCalls needs a row here, since the result of FindKind is dereferenced there without a check.
const std::vector<CallKind>& CallKinds() {
  static const std::vector<CallKind> kinds = {
      {kTraceEntryPkcs11,
       "PKCS11",
       "C_",
       {"Hello",
        "Goodbye",
        "Initialize",
        "Reinitialize",
        "Finalize",
        "GetInfo",
        "GetFunctionList",
        "GetSlotList",
        "GetSlotInfo",
        "GetTokenInfo",
        "GetMechanismList",
        "GetMechanismInfo",
        "InitToken",
        "InitPIN",
        "SetPIN",
        "OpenSession",
        "CloseSession",
        "CloseAllSessions",
        "GetSessionInfo",
        "GetOperationState",
        "SetOperationState",
        "Login",
        "Logout",
        "CreateObject",
        "CopyObject",
        "DestroyObject",
        "GetObjectSize",
        "GetAttributeValue",
        "SetAttributeValue",
        "FindObjectsInit",
        "FindObjects",
        "FindObjectsFinal",
        "EncryptInit",
        "Encrypt",
        "EncryptUpdate",
        "EncryptFinal",
        "DecryptInit",
        "Decrypt",
        "DecryptUpdate",
        "DecryptFinal",
        "DigestInit",
        "Digest",
        "DigestUpdate",
        "DigestKey",
        "DigestFinal",
        "SignInit",
        "Sign",
        "SignUpdate",
        "SignFinal",
        "SignRecover",
        "SignRecoverInit",
        "VerifyInit",
        "Verify",
        "VerifyUpdate",
        "VerifyFinal",
        "VerifyRecoverInit",
        "VerifyRecover",
        "DigestEncryptUpdate",
        "DecryptDigestUpdate",
        "SignEncryptUpdate",
        "DecryptVerifyUpdate",
        "GenerateKey",
        "GenerateKeyPair",
        "WrapKey",
        "UnwrapKey",
        "DeriveKey",
        "SeedRandom",
        "GenerateRandom",
        "GetFunctionStatus",
        "CancelFunction",
        "WaitForSlotEvent",
        "HasNewEvent",
        "UnlockPIN",
        "GetDataObject",
        "SetDataObject",
        "AddExternalSlot",
        "RemoveExternalSlot",
        "AddExternalGenerator",
        "AddExternalProtector",
        "AddExternalStorage",
        "GetVariable",
        "SetVariable",
        "SetTokenTimeout",
        "GenerateChallenge",
        "PingPong"}},
      {kTraceEntryCsp, "CSP", "Crypt", {"Hello",         "Goodbye",        "AcquireContext", "CreateHash",
                                        "Decrypt",       "DeriveKey",      "DestroyHash",    "DestroyKey",
                                        "DuplicateHash", "DuplicateKey",   "Encrypt",        "ExportKey",
                                        "GenKey",        "GenRandom",      "GetHashParam",   "GetKeyParam",
                                        "GetProvParam",  "GetUserKey",     "HashData",       "HashSessionKey",
                                        "ImportKey",     "ReleaseContext", "SetHashParam",   "SetKeyParam",
                                        "SetProvParam",  "SignHash",       "VerifySignature"}},
      {kTraceEntryKsp,
       "KSP",
       "NCrypt",
       {"Hello",
        "Goodbye",
        "OpenProvider",
        "OpenKey",
        "CreatePersistedKey",
        "GetProviderProperty",
        "GetKeyProperty",
        "SetProviderProperty",
        "SetKeyProperty",
        "FinalizeKey",
        "DeleteKey",
        "FreeProvider",
        "FreeKey",
        "FreeBuffer",
        "Encrypt",
        "Decrypt",
        "IsAlgSupported",
        "EnumAlgorithms",
        "EnumKeys",
        "ImportKey",
        "ExportKey",
        "SignHash",
        "VerifySignature",
        "PromptUser",
        "NotifyChangeKey",
        "SecretAgreement",
        "DeriveKey",
        "FreeSecret"}},
      {kTraceEntryPlugin,
       "Plugin",
       "Plugin:",
       {"Hello", "Goodbye", "Initialize", "Finalize", "Clear", "AddExternalSlot", "RemoveExternalSlot",
        "AddExternalGenerator", "AddExternalProtector", "AddExternalStorage", "GetProperty", "SetProperty",
        "EnumProperty", "Invoke"}},
      {kTraceEntryCache,
       "Cache",
       "Cache:",
       {"SetValue", "GetValue", "GetNameList", "Action", "TextInsert", "TextClear", "TextFind", "TextUpdate",
        "PingPong"}},
      {kTraceEntryMiniDriver,
       "MiniDriver",
       "",
       {"CardAcquireContext",
        "CardDeleteContext",
        "CardQueryCapabilities",
        "CardDeleteContainer",
        "CardCreateContainer",
        "CardGetContainerInfo",
        "CardAuthenticatePin",
        "CardGetChallenge",
        "CardAuthenticateChallenge",
        "CardUnblockPin",
        "CardChangeAuthenticator",
        "CardDeauthenticate",
        "CardCreateDirectory",
        "CardDeleteDirectory",
        "CardCreateFile",
        "CardReadFile",
        "CardWriteFile",
        "CardDeleteFile",
        "CardEnumFiles",
        "CardGetFileInfo",
        "CardQueryFreeSpace",
        "CardQueryKeySizes",
        "CardSignData",
        "CardRSADecrypt",
        "CardConstructDHAgreement",
        "CardDeriveKey",
        "CardDestroyDHAgreement",
        "CspGetDHAgreement",
        "CardGetChallengeEx",
        "CardAuthenticateEx",
        "CardChangeAuthenticatorEx",
        "CardDeauthenticateEx",
        "CardGetContainerProperty",
        "CardSetContainerProperty",
        "CardGetProperty",
        "CardSetProperty"}},
      {kTraceEntryCredential,
       "Credential",
       "ICredentialProviderCredential:",
       {"Advise",
        "CommandLinkClicked",
        "GetBitmapValue",
        "GetCheckboxValue",
        "GetComboBoxValueAt",
        "GetComboBoxValueCount",
        "GetFieldState",
        "GetSerialization",
        "GetStringValue",
        "GetSubmitButtonValue",
        "ReportResult",
        "SetCheckboxValue",
        "SetComboBoxSelectedValue",
        "SetDeselected",
        "SetSelected",
        "SetStringValue",
        "UnAdvise",
        "Unadvise",
        "GetUserSid",
        "Connect",
        "Disconnect",
        "GetFieldOptions",
        "SetInformation"}},
      {kTraceEntryCredentialProvider,
       "CredentialProvider",
       "ICredentialProvider:",
       {"Advise", "GetCredentialAt", "GetCredentialCount", "GetFieldDescriptorAt", "GetFieldDescriptorCount",
        "SetSerialization", "SetUsageScenario", "UnAdvise", "SetUserArray", "UpdateInternalCredentials"}},
      {kTraceEntryCredentialFilter,
       "CredentialProviderFilter",
       "ICredentialProviderFilter:",
       {"Filter", "UpdateRemoteCredential"}},
      {kTraceEntrySupervisor,
       "Supervisor",
       "Vemox|Pkcs11|Supervisor|",
       {"Initialize", "Finalize", "Reinitialize", "SendEvents", "DetectReaders", "DetectCard",
        "AddExternalReader", "RemoveExternalReader", "UpdateLoginStatus"}},
  };
  return kinds;
}

const CallKind* FindKind(u32 kind) {
  for (const CallKind& k : CallKinds()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// Decides whether WritePage shows a result in red. The whole result has to equal an entry, so
// "0x00000000, OK" passes but "0x00000000" alone does not. Null counts as no success.
bool IsSuccess(const char* result) {
  static const char* const kSuccess[] = {"OK",
                                         "CKR_OK",
                                         "CKR_NO_EVENT",
                                         "CKR_OPERATION_ACTIVE",
                                         "DONE",
                                         "ERROR_NO_MORE_ITEMS",
                                         "NO_VALUE",
                                         "NO_MORE_ITEMS",
                                         "0x00000000, OK",
                                         "0"};
  if (!result) return false;
  for (const char* ok : kSuccess) {
    if (StrCompareNoCase(result, ok) == 0) return true;
  }
  return false;
}

std::string_view FirstWord(std::string_view text) {
  size_t blank = text.find(' ');
  return blank == std::string_view::npos ? text : text.substr(0, blank);
}

// Removes one enclosing pair only: "(CKR_OK)" becomes "CKR_OK", and a text without the pair stays
// unchanged.
std::string StripParentheses(std::string_view result) {
  if (result.size() >= 2 && result.front() == '(' && result.back() == ')') {
    result = result.substr(1, result.size() - 2);
  }
  return std::string(result);
}

// The call name when the line starts a call of the kind; empty otherwise.
std::string StartName(const CallKind& kind, std::string_view text) {
  std::string head = std::string(kind.tag) + " - ";
  if (!StartsWith(text, head)) return "";
  size_t dots = text.find(" ...");
  // At most one character may follow the " ..." marker. "PKCS11 - Login ..." is a start, while
  // "PKCS11 - Login ... OK" has seven characters from the marker on and is left to EndResult.
  if (dots == std::string_view::npos || text.size() - dots > 5) return "";
  std::string_view rest = text.substr(head.size());
  std::string_view word = FirstWord(rest);
  bool known = false;
  // Compares whole words, so "EncryptInit" is not taken for "Encrypt".
  for (const char* name : kind.names) known = known || word == name;
  if (!known) return "";
  std::string name(word);
  // "Plugin - Invoke Foo ..." yields "Invoke Foo", so that EndResult pairs calls with the same
  // argument. In "Plugin - Clear ..." the second word is the marker itself and the name stays
  // "Clear".
  if (kind.kind == kTraceEntryPlugin && rest.size() > word.size() + 1) {
    // Plug-in calls carry their argument as a second word.
    std::string_view second = FirstWord(rest.substr(word.size() + 1));
    if (!second.empty() && !StartsWith(second, "...")) name += " " + std::string(second);
  }
  return name;
}

// The result when the line ends the named call of the kind.
bool EndResult(const CallKind& kind, const std::string& name, std::string_view text, std::string* result) {
  std::string head = std::string(kind.tag) + " - " + name;
  // The result follows " ... " directly: "PKCS11 - Login ... (CKR_OK)" gives "CKR_OK". The blank
  // in front of the dots keeps "Encrypt" from matching a line of "EncryptInit".
  if (kind.kind != kTraceEntryPlugin) {
    head += " ... ";
    if (!StartsWith(text, head)) return false;
    *result = StripParentheses(text.substr(head.size()));
    return true;
  }
  // Other text may stand between a plug-in call's name and its result, so only the name and a
  // blank behind it are required here.
  if (!StartsWith(text, head) || text.size() <= head.size() || text[head.size()] != ' ') return false;
  // Keeps the blank behind the name, so a " ... " that follows at once is found at position 0. A
  // start line ends in " ..." without a blank and is therefore not taken for an end.
  std::string_view rest = text.substr(head.size());
  size_t dots = rest.find(" ... ");
  if (dots != std::string_view::npos) {
    *result = StripParentheses(rest.substr(dots + 5));
    return true;
  }
  // Without the marker the result begins at the first parenthesis: "Plugin - Invoke Foo (OK)"
  // gives "OK".
  size_t open = rest.find('(');
  if (open == std::string_view::npos) return false;
  *result = StripParentheses(rest.substr(open));
  return true;
}

// For each start line, searches forward for the first line of the same process and thread that
// ends this call, and puts a call record before the start. A start without an end gets no record
// and stays a plain line. The forward search repeats for each start, so the cost grows with the
// distance to the ends.
void PairCalls(EntryList& list, const CallKind& kind) {
  u32 sequence = 0;
  for (TraceEntry* start = list.head; start; start = start->next) {
    if (start->kind != kTraceEntryLine) continue;
    std::string name = StartName(kind, start->text);
    if (name.empty()) continue;
    std::string result;
    TraceEntry* end = start->next;
    for (; end; end = end->next) {
      if (end->kind != kTraceEntryLine || end->processId != start->processId ||
          end->threadId != start->threadId) {
        continue;
      }
      if (EndResult(kind, name, end->text, &result)) break;
    }
    if (!end) continue;
    TraceEntry* call = NewEntry();
    if (!call) continue;
    call->kind = kind.kind;
    // Counts the records of this kind across all processes; kind and sequence together give a page
    // name that no other call has.
    call->sequence = sequence++;
    call->processId = start->processId;
    call->threadId = start->threadId;
    call->time = start->time;
    call->name = NewText(name);
    call->result = NewText(result);
    // Adding a day before the modulo keeps the unsigned difference right over midnight: from
    // 86399000 to 500 is 1500 ms.
    call->duration = (end->time + kMsPerDay - start->time) % kMsPerDay;
    call->end = end;
    // The record must sit directly before its start line: MoveForeignLines and WritePage take
    // call->next for that line.
    list.InsertBefore(start, call);
  }
}

// Lines of other threads of the process that lie inside a call go behind
// its end, so that the process page can skip over the call as a whole.
void MoveForeignLines(EntryList& list) {
  // Call records met later in the walk, including those just moved, are treated in turn. Plain
  // lines and process records have no end and are passed over.
  for (TraceEntry* call = list.head; call; call = call->next) {
    if (call->kind < kTraceEntryPlugin || !call->end) continue;
    TraceEntry* end = call->end;
    TraceEntry* after = end;
    // Begins behind the start line, which belongs to the calling thread and must stay next to its
    // record.
    TraceEntry* e = call->next ? call->next->next : nullptr;
    while (e && e != end) {
      TraceEntry* next = e->next;
      // Lines of other processes may stay inside the call, because WritePage filters by process id
      // and they appear on their own process page.
      if (e->processId == call->processId && e->threadId != call->threadId) {
        list.Unlink(e);
        list.InsertAfter(after, e);
        // Moves the insertion point along, so the moved entries keep their order among themselves
        // and a call record stays next to its start line.
        after = e;
      }
      e = next;
    }
  }
}

// One process of the report. The record points into the entry list, so the list must live longer
// than this. WriteReport fills in the page, relative to the report folder, and the total in
// milliseconds.
struct Process {
  TraceEntry* record;
  std::string page;
  u32 total = 0;
};

// Finds "Application '...'" or "Calling application: '...'" in a line; the skips 13 and 22 are the
// lengths of these markers up to and including the quote. The first form wins when a line has
// both.
void TakeApplication(TraceEntry* record, const char* text) {
  const char* marker = std::strstr(text, "Application '");
  size_t skip = 13;
  if (const char* calling = std::strstr(text, "Calling application: '"); !marker && calling) {
    marker = calling;
    skip = 22;
  }
  if (!marker) return;
  const char* start = marker + skip;
  const char* quote = std::strchr(start, '\'');
  if (!quote) return;
  // Replaces only a missing or "UNKNOWN" name, so a tag from the first line or an application
  // found earlier is kept.
  if (!record->name || std::strcmp(record->name, "UNKNOWN") == 0) {
    std::free(record->name);
    record->name = NewText(std::string_view(start, static_cast<size_t>(quote - start)));
  }
  if (record->extra) return;
  // Text in parentheses behind the closing quote becomes the extra: "Application 'app' (abc)"
  // gives "abc". The first one found stays, even when the name was not taken from that line.
  const char* open = quote + 1;
  while (*open == ' ') ++open;
  if (*open != '(') return;
  const char* close = std::strchr(open, ')');
  if (close) record->extra = NewText(std::string_view(open + 1, static_cast<size_t>(close - open - 1)));
}

// Puts one record before the first line of each process and returns the processes in that order.
// It has to run before PairCalls: otherwise a record could land between a call record and its
// start line, and the process page would miss that call.
std::vector<Process> AddProcesses(EntryList& list) {
  std::vector<Process> processes;
  std::map<u32, TraceEntry*> byId;
  for (TraceEntry* e = list.head; e; e = e->next) {
    if (e->kind != kTraceEntryLine) continue;
    TraceEntry*& record = byId[e->processId];
    if (!record) {
      record = NewEntry();
      if (!record) {
        // Drops the empty slot, so the next line of this process tries again. The reference to the
        // slot is dead from here on.
        byId.erase(e->processId);
        continue;
      }
      record->kind = kTraceEntryProcess;
      record->processId = e->processId;
      record->threadId = e->threadId;
      record->time = e->time;
      record->name = StrDuplicate(e->name ? e->name : "UNKNOWN");
      list.InsertBefore(e, record);
      processes.push_back({record, "", 0});
    }
    // Looks at every line, since the application may be named well after the process's first line.
    TakeApplication(record, e->text);
  }
  return processes;
}

// Takes null as empty, and also turns a failed escape into an empty string.
std::string Escape(const char* text) {
  char* escaped = TraceHtmlEscape(text);
  std::string out = escaped ? escaped : "";
  std::free(escaped);
  return out;
}

std::string TimeStamp(u32 time, char separator) {
  return Printf("%.2u%c%.2u%c%.2u.%.3u", TimeParts(time, 0) % 100, separator, TimeParts(time, 1), separator,
                TimeParts(time, 2), TimeParts(time, 3));
}

// Every page line is appended whole; in test mode nothing is written.
class Page {
 public:
  explicit Page(std::string path) : path_(std::move(path)) {}
  void Line(const std::string& text) {
    content_ += text;
    content_ += '\n';
  }
  bool Write() const {
    // Reports success, so a test run goes through all pages as a real one would.
    if (g_reportTest.load()) return true;
    return HelperWriteFile(reinterpret_cast<const u8*>(content_.data()), static_cast<u32>(content_.size()),
                           path_.c_str());
  }

 private:
  std::string path_;
  std::string content_;
};

// Passed through the recursion of WritePage for one process. The folder ends in "/", and once
// false, ok stays false.
struct Report {
  std::string processFolder;
  bool ok = true;
};

// Rests on the numeric order of the kTraceEntry constants. Kinds outside the range get no page,
// and their records leave no line of their own.
bool IsCallKind(u32 kind) { return kind >= kTraceEntryPlugin && kind <= kTraceEntryCache; }

// Writes the page of a process (depth 0, from its record on) or of a call
// (from its start line up to its end, same thread only).
void WritePage(Report& report, const std::string& name, TraceEntry* first, u32 depth, TraceEntry* call) {
  Page page(report.processFolder + name);
  page.Line("<HTML>");
  page.Line("<LINK REL='stylesheet' TYPE='text/css' HREF='../style.css'>");
  page.Line("<BODY>");
  u32 processId = call ? call->processId : first->processId;
  // A null last lets a process page run to the end of the list. A call page stops after its end
  // line, which is still written.
  TraceEntry* last = call ? call->end : nullptr;
  for (TraceEntry* e = first; e; e = e->next) {
    // A process page takes all threads of the process, a call page only the calling thread.
    bool mine = e->processId == processId && (!call || e->threadId == call->threadId);
    if (mine && IsCallKind(e->kind) && depth < kMaxPageDepth) {
      // Kind 5 with sequence 12 found on the process page gives "5_12[1].html".
      std::string child = Printf("%u_%u[%u].html", e->kind, e->sequence, depth + 1);
      // Starts at the entry behind the record; starting at the record itself would open the same
      // call again at each depth.
      WritePage(report, child, e->next, depth + 1, e);
      const CallKind* kind = FindKind(e->kind);
      bool hasResult = e->result && *e->result;
      std::string result = hasResult ? Escape(e->result) : "!!! NO RETURN FOR FUNCTION !!!";
      if (!hasResult || !IsSuccess(e->result)) result = "<FONT COLOR=red>" + result + "</FONT>";
      u32 startTime = e->next ? e->next->time : e->time;
      page.Line(Printf("<SPAN CLASS=T>[%.8x] ", e->threadId) + TimeStamp(startTime, '.') +
                "</SPAN> <A HREF='" + Escape(child.c_str()) + "'>" + Escape(kind ? kind->prefix : "") +
                Escape(e->name) + " " + result + "</A> " + Printf("%u", e->duration) + " ms<BR>");
      // Goes on behind the call, whose lines are now on the child page. PairCalls gives each call
      // record an end, so this is not null.
      e = e->end;
    } else if (mine && e->kind == kTraceEntryLine) {
      page.Line(Printf("<SPAN CLASS=T>[%.8x] ", e->threadId) + TimeStamp(e->time, ':') + "</SPAN> " +
                Escape(e->text));
      page.Line("<BR>");
    }
    if (e == last) break;
  }
  page.Line("</BODY>");
  page.Line("</HTML>");
  // Writes first and combines second, so this page is still written after another one failed.
  report.ok = page.Write() && report.ok;
}

// Adds up the outermost calls only: after a call the walk resumes at its end, so an inner call of
// 30 ms within one of 100 ms adds nothing. Calls of other threads were moved behind that end and
// count as well, so the sum can exceed the time that passed.
u32 TotalCallTime(const EntryList& list, u32 processId) {
  u32 total = 0;
  for (TraceEntry* e = list.head; e; e = e->next) {
    if (e->processId != processId) continue;
    u32 k = e->kind;
    if (k == kTraceEntryPlugin || k == kTraceEntryCsp || k == kTraceEntryPkcs11 ||
        k == kTraceEntryMiniDriver || k == kTraceEntryKsp || k == kTraceEntryCache) {
      total += e->duration;
      if (e->end) e = e->end;
    }
  }
  return total;
}

// Keeps what follows the last separator and drops trailing dots: "/opt/app." is shown as "app".
std::string DisplayName(const char* name) {
  std::string text = name ? name : "";
  size_t separator = text.find_last_of("/\\");
  if (separator != std::string::npos) text = text.substr(separator + 1);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

const char* const kStyleSheet[] = {
    "BODY",
    "{",
    "    font-weight: normal;",
    "    font-size: 9px;",
    "    font-family: courier new, arial, sans-serif;",
    "    background-color: #ffffff",
    "    color: black;",
    "}",
    "A:link",
    "{",
    "    font-size: 12px;",
    "    text-decoration: none;",
    "    font-weight: bold;",
    "    color: blue;",
    "}",
    "A:visited",
    "{",
    "    font-size: 12px;",
    "    text-decoration: none;",
    "    font-weight: bold;",
    "    color: blue;",
    "}",
    "A:hover",
    "{",
    "    font-size: 12px;",
    "    text-decoration: none;",
    "    font-weight: bold;",
    "    background-color: blue;",
    "    color: white;",
    "}",
    "A:active",
    "{",
    "    font-size: 12px;",
    "    text-decoration: none;",
    "    font-weight: bold;",
    "    color: navy;",
    "}",
    ".T",
    "{",
    "    font-size: 10px;",
    "    color: grey;",
    "}",
};

// The folder must end in a separator. Process pages are written before the index, because the loop
// fills in the page links and totals that the index shows. A failed process does not stop the
// others, but makes the result false.
bool WriteReport(EntryList& list, std::vector<Process>& processes, const std::string& folder) {
  bool test = g_reportTest.load();
  Page style(folder + "style.css");
  for (const char* line : kStyleSheet) style.Line(line);
  bool ok = style.Write();
  for (Process& process : processes) {
    Report report;
    report.processFolder = folder + Printf("%u", process.record->processId) + "/";
    if (!test) {
      // The folder is named by the process id alone, so an earlier report may have used it; it is
      // removed so that old call pages do not mix with the new ones.
      HelperDeletePath(report.processFolder.c_str());
      if (!HelperCreatePath(report.processFolder.c_str())) {
        ok = false;
        continue;
      }
    }
    WritePage(report, "index.html", process.record, 0, nullptr);
    process.page = Printf("%u", process.record->processId) + "/index.html";
    process.total = TotalCallTime(list, process.record->processId);
    ok = ok && report.ok;
  }
  std::string indexPath = folder + "index.html";
  if (!test) HelperDeleteFile(indexPath.c_str());
  Page index(indexPath);
  index.Line("<HTML>");
  index.Line("<LINK REL='stylesheet' TYPE='text/css' HREF='style.css'>");
  index.Line("<BODY>");
  for (const Process& process : processes) {
    std::string line = "<A HREF='" + Escape(process.page.c_str()) + "'>" +
                       Escape(DisplayName(process.record->name).c_str()) + "</A> [" +
                       Printf("%u", process.record->processId) + "] ";
    if (process.record->extra && *process.record->extra) line += Escape(process.record->extra) + " ";
    // Processes without measured call time are listed without a figure.
    if (process.total) line += Printf("%u ms", process.total);
    index.Line(line + "<BR>");
  }
  index.Line("</BODY>");
  index.Line("</HTML>");
  return index.Write() && ok;
}

// Appends one UTF-8 character of the text, or '?' for an invalid or
// non-character sequence; returns the bytes consumed.
size_t CopyUtf8(const unsigned char* p, std::string& out) {
  unsigned char c = p[0];
  // The lead byte gives the length. A continuation byte in this place gives 0 and is refused
  // below.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // C0 and C1 could only begin overlong two-byte forms, and lead bytes above F4 only codes beyond
  // 0x10FFFF.
  if (n == 0 || c > 0xF4 || (n == 2 && c < 0xC2)) {
    out += '?';
    return 1;
  }
  // Keeps the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. C3
  // A9 thus becomes (3 << 6) | 0x29 = 0xE9.
  u32 code = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    // The terminating zero fails this test too, so a sequence cut off by the end of the text is
    // never read past it. Only one byte is consumed, and the next one is judged afresh.
    if ((p[i] & 0xC0) != 0x80) {
      out += '?';
      return 1;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  // E0 80 80 would decode to 0, for example; overlong forms of two bytes were refused by their
  // lead byte. The sequence is well formed here, so all n bytes become a single '?'.
  bool overlong = (n == 3 && code < 0x800) || (n == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) {
    out += '?';
    return n;
  }
  out.append(reinterpret_cast<const char*>(p), n);
  return n;
}

bool IsValidUtf8(const char* text) {
  std::string scratch;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    scratch.clear();
    size_t n = CopyUtf8(p, scratch);
    // A real '?' is ASCII and was skipped above, so this text can only mean a refused sequence.
    if (scratch == "?") return false;
    p += n;
  }
  return true;
}

}  // namespace

// ---- parsing ----

bool TraceParseLine(char* line, u32* processId, u32* threadId, char** tag, u32* time, char** text) {
  // Each output is optional and is cleared first, so a refused line leaves defined values. On
  // success the line is changed (the "]" becomes a terminator), the text points into it and lives
  // no longer than it, and the tag is a copy the caller must free.
  if (processId) *processId = 0;
  if (threadId) *threadId = 0;
  if (tag) *tag = nullptr;
  if (time) *time = 0;
  if (text) *text = nullptr;
  if (!line || line[0] != '[') return false;
  char* close = std::strchr(line, ']');
  if (!close || close[1] != ' ') return false;
  // The time runs over digits, '.', ':', '-' and blanks, up to another
  // character or two blanks in a row; a blank must end it.
  char* last = close + 1;
  for (char* p = close + 2; *p && IsTimeChar(*p); ++p) {
    // Two blanks end the scan, so a message that begins with digits stays whole when a second
    // blank precedes it.
    if (*p == ' ' && p[-1] == ' ') break;
    last = p;
  }
  // The scan has to end on a blank with text behind it. In "[42:1a2b:main] 01:02:03.004 Hello" it
  // stops at "H", with last on the blank before it.
  if (*last != ' ' || !last[1]) return false;
  // Nothing scanned leaves the time empty (the blank behind "]" ends it).
  size_t timeLength = last > close + 1 ? static_cast<size_t>(last - (close + 2)) : 0;
  std::string_view timePart(close + 2, timeLength);
  // Only the last word counts as the time, so a date in front is dropped.
  size_t blank = timePart.find_last_of(' ');
  std::string_view word = blank == std::string_view::npos ? timePart : timePart.substr(blank + 1);
  u32 ms = ParseTimeWord(word.data(), word.size());

  *close = 0;
  char* inner = line + 1;
  char* colon = std::strchr(inner, ':');
  // The ids are read as decimal process, hexadecimal thread and optional tag: "42:1a2b:main" gives
  // 42, 0x1a2b and "main". The text is not cut at the colon, so TextToNumber has to stop there by
  // itself.
  u32 pid = static_cast<u32>(TextToNumber(inner));
  u32 tid = 0;
  char* tagText = nullptr;
  if (colon) {
    tid = HexToNumber(colon + 1);
    char* second = std::strchr(colon + 1, ':');
    // Copied only when the caller asked for the tag, as nobody would free it otherwise.
    if (second && second[1] && tag) tagText = StrDuplicate(second + 1);
  }
  if (processId) *processId = pid;
  if (threadId) *threadId = tid;
  if (tag) *tag = tagText;
  if (time) *time = ms;
  if (text) *text = last + 1;
  return true;
}

// The caller owns the list and frees it with TraceFreeEntries. Null stands alike for a missing
// path, an unreadable file and no matching line.
TraceEntry* TraceParseFile(const char* path, const char* filter) {
  if (!path || !*path) return nullptr;
  try {
    return ParseToList(path, filter).head;
  } catch (...) {
    return nullptr;
  }
}

void TraceFreeEntries(TraceEntry* list) {
  while (list) {
    TraceEntry* next = list->next;
    FreeEntry(list);
    list = next;
  }
}

// ---- tools ----

bool TraceGrep(const char* path, const char* filter) {
  // A null filter is refused, but an empty one is accepted and copies every line that parses.
  if (!path || !*path || !filter) return false;
  try {
    std::string output = OutputBase(path) + "_grep.txt";
    // Deleted before the search, so that a run without matches leaves no result of an earlier one
    // behind.
    HelperDeleteFile(output.c_str());
    TraceEntry* list = TraceParseFile(path, filter);
    if (!list) return false;
    std::string content;
    for (TraceEntry* e = list; e; e = e->next) content += EntryLine(e, '.');
    TraceFreeEntries(list);
    return HelperWriteFile(reinterpret_cast<const u8*>(content.data()), static_cast<u32>(content.size()),
                           output.c_str());
  } catch (...) {
    return false;
  }
}

// Collects the lines per output name in memory, in file order, and then writes each file once. For
// base "/tmp/trace", process 42 and thread 0x1a2b the name is "/tmp/trace_0042_1A2B.txt"; without
// perThread it is "/tmp/trace_0042.txt".
bool TraceSplitFile(const char* path, bool perThread) {
  if (!path || !*path) return false;
  try {
    TraceEntry* list = TraceParseFile(path, nullptr);
    if (!list) return false;
    std::string base = OutputBase(path);
    // Each output file is written whole, so an earlier run's content never
    // stays behind in any of them.
    std::vector<std::pair<std::string, std::string>> outputs;
    std::map<std::string, size_t> index;
    for (TraceEntry* e = list; e; e = e->next) {
      std::string name = base + Printf("_%.4u", e->processId);
      if (perThread) name += Printf("_%.4X", e->threadId);
      name += ".txt";
      // emplace leaves a known name untouched. For a new one the stored number is the position of
      // the pair appended next.
      auto [it, fresh] = index.emplace(name, outputs.size());
      if (fresh) outputs.emplace_back(name, "");
      outputs[it->second].second += EntryLine(e, ':');
    }
    TraceFreeEntries(list);
    bool ok = true;
    for (const auto& [name, content] : outputs) {
      // The write stands before the "&&", so one failed file does not keep the rest from being
      // written.
      ok = HelperWriteFile(reinterpret_cast<const u8*>(content.data()), static_cast<u32>(content.size()),
                           name.c_str()) &&
           ok;
    }
    return ok;
  } catch (...) {
    return false;
  }
}

bool TraceReportTestMode() { return g_reportTest.load(); }

// Writes the report beside the input file, or only goes through the motions in test mode. False
// when no line parses, when the path has no separator, or when a page or folder could not be
// written.
bool TraceHtmlReport(const char* path, bool test) {
  if (!path || !*path) return false;
  g_reportTest.store(test);
  bool ok = false;
  // Declared outside the try block, so the entries are freed after an exception as well.
  EntryList list;
  try {
    list = ParseToList(path, nullptr);
    if (list.head) {
      std::vector<Process> processes = AddProcesses(list);
      for (u32 kind : {kTraceEntryPkcs11, kTraceEntryCsp, kTraceEntryKsp, kTraceEntryPlugin, kTraceEntryCache,
                       kTraceEntryMiniDriver, kTraceEntryCredential, kTraceEntryCredentialProvider,
                       kTraceEntryCredentialFilter, kTraceEntrySupervisor}) {
        PairCalls(list, *FindKind(kind));
      }
      // Needs the ends found by PairCalls for all kinds, and must come before the pages, whose
      // walk jumps from a call to its end.
      MoveForeignLines(list);
      std::string input = path;
      size_t separator = LastSeparator(input);
      if (separator != std::string::npos) ok = WriteReport(list, processes, input.substr(0, separator + 1));
    }
  } catch (...) {
    ok = false;
  }
  TraceFreeEntries(list.head);
  g_reportTest.store(false);
  return ok;
}

// The caller frees the result with std::free. Null text gives an empty string; a null result means
// the escape failed.
char* TraceHtmlEscape(const char* text) {
  if (!text) return NewText("");
  try {
    std::string source = text;
    // A text with any invalid sequence is converted from ANSI as a whole. If that fails the bytes
    // stay, and CopyUtf8 turns the invalid ones into '?'.
    if (!IsValidUtf8(text)) {
      char* converted = nullptr;
      if (AnsiToUtf8(text, &converted) && converted) source = converted;
      std::free(converted);
    }
    std::string out;
    out.reserve(source.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(source.c_str());
    while (*p) {
      unsigned char c = *p;
      if (c >= 0x80) {
        p += CopyUtf8(p, out);
        continue;
      }
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        // Needed because the report puts its link targets in single quotes.
        case '\'':
          out += "&#39;";
          break;
        default:
          // Control characters other than the tab become '?', so "a<b" followed by a line feed
          // gives "a&lt;b?".
          out += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
          break;
      }
      ++p;
    }
    return NewText(out);
  } catch (...) {
    return nullptr;
  }
}

// ---- the command ----

void TraceRegisterServiceCommands(const TraceServiceCommands* commands) {
  // Stores the pointer only, so the table must stay valid while registered; null withdraws it.
  g_serviceCommands.store(commands, std::memory_order_release);
}

// Skips one leading blank and compares verbs exactly, case included. Unknown commands are ignored,
// and neither results nor exceptions reach the caller.
void TraceCommand(const char* text) {
  if (!text) return;
  if (*text == ' ') ++text;
  try {
    struct Verb {
      const char* word;
      void (*run)(const char* rest);
    };
    // The first match wins, so longer verbs come before their shorter forms: with "parse " first,
    // "parse test /tmp/a.txt" would look for a file named "test /tmp/a.txt".
    static const Verb kPrefixed[] = {
        {"parse test ", [](const char* rest) { TraceHtmlReport(TrimmedPath(rest).c_str(), true); }},
        {"parse ", [](const char* rest) { TraceHtmlReport(TrimmedPath(rest).c_str(), false); }},
        {"split thread ", [](const char* rest) { TraceSplitFile(TrimmedPath(rest).c_str(), true); }},
        {"grep ",
         [](const char* rest) {
           // grep "filter" path
           if (*rest != '"') return;
           // The filter ends at the next quote, so it may hold blanks but no quote. A blank must
           // follow, and the path starts behind it.
           const char* close = std::strchr(rest + 1, '"');
           if (!close || close[1] != ' ') return;
           std::string filter(rest + 1, static_cast<size_t>(close - rest - 1));
           TraceGrep(TrimmedPath(close + 2).c_str(), filter.c_str());
         }},
        {"split ", [](const char* rest) { TraceSplitFile(TrimmedPath(rest).c_str(), false); }},
    };
    for (const Verb& verb : kPrefixed) {
      size_t n = std::strlen(verb.word);
      if (std::strncmp(text, verb.word, n) == 0) {
        verb.run(text + n);
        return;
      }
    }
    if (std::strcmp(text, "update") == 0) TraceReloadPath();
    if (std::strcmp(text, "enable") == 0) HelperTraceSwitch(true, nullptr);
    if (std::strcmp(text, "disable") == 0) HelperTraceSwitch(false, nullptr);
    if (std::strcmp(text, "open") == 0) HelperTraceOpen();
    if (std::strcmp(text, "clear") == 0) HelperTraceClear();
    // Loaded once, so that the checks and the calls below use the same table even if another is
    // registered meanwhile.
    const TraceServiceCommands* service = g_serviceCommands.load(std::memory_order_acquire);
    // "listen" alone hands over an empty text; with an argument the text keeps its leading blank,
    // so "listen x" passes " x".
    if (service && service->listen && (std::strcmp(text, "listen") == 0 || std::strncmp(text, "listen ", 7) == 0))
      service->listen(text + 6);
    if (service && service->quit && std::strcmp(text, "quit") == 0) service->quit();
  } catch (...) {
  }
}
