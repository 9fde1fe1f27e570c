/*
 * Runs the self-test command: a selection mask from an option or the menu decides which families
 * run on a card, a temporary soft token or the minidriver provider. Run collects reader and PINs,
 * prepares a temporary configuration with its token and keys, goes through the families twice and
 * cleans up again. The first pass lists the cases as placeholders, the second overwrites them with
 * results. Cases come back through TestToolReport, which prints, counts, traces and logs them in
 * the shared g_run, so both passes must report the same cases in the same order.
 */
#include "admin/TestTool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/Console.h"
#include "admin/TestPkcs11.h"
#include "core/Config.h"
#include "core/ContextKey.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StorageDb.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/Certificate.h"
#include "system/OsConsole.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsTime.h"
#include "system/OsWindow.h"

namespace {

// Bit n of a mask stands for the family with id n: 0x3FFFFE has bits 1 to 21 set, and 0x2A07C0 has
// bits 6 to 10, 17, 19 and 21, the soft token families.
constexpr u32 kMaskAll = 0x3FFFFE;
constexpr u32 kMaskCard = 0x15F83E;
constexpr u32 kMaskSoft = 0x2A07C0;
constexpr u32 kMaskMd = 0x7800;
constexpr u32 kSessionSlot = 1000;
constexpr u32 kLastCardSlot = 90;
constexpr u32 kLineWrap = 64;
constexpr u32 kTextRoom = 256;
constexpr u32 kRootRoom = 64;
constexpr u32 kSelectionRoom = 32;
constexpr u32 kPathRoom = 260;
constexpr u32 kDayMs = 86400000;
constexpr u32 kSoftPinMax = 32;
constexpr const char* kSoftLabel = "TestSofty";
constexpr const char* kDefaultSoftPin = "[58!eEfFgG%9302]";
constexpr const char* kMdProvider = "Microsoft Base Smart Card Crypto Provider";
// CKA_ID of the minidriver key: its 8 letters.
char g_dummyKeyId[] = "DummyKey";
constexpr u32 kDummyKeyIdLength = 8;
constexpr const char* kSummaryName = "_summary.txt";

// A name accepted by "-test" with its family bits. "pkcs11 sign", for example, has 0x40000, which
// is 1 << 18, and family 18 is the signing family on the card.
struct Selection {
  const char* name;
  u32 mask;
};
// In menu order, from entry 1.
const Selection kSelections[] = {
    {"all", kMaskAll},
    {"all card", kMaskCard},
    {"all soft", kMaskSoft},
    {"all pkcs11", 0x3F0000},
    {"all csp", 0xFFFE},
    {"pkcs11 derive", 0x10000},
    {"pkcs11 derive soft", 0x20000},
    {"pkcs11 sign", 0x40000},
    {"pkcs11 sign soft", 0x80000},
    {"pkcs11 encrypt", 0x100000},
    {"pkcs11 encrypt soft", 0x200000},
    {"csp generate", 0x2},
    {"csp import", 0x4},
    {"csp encrypt", 0x8},
    {"csp derive", 0x10},
    {"csp application", 0x20},
    {"csp generate soft", 0x40},
    {"csp import soft", 0x80},
    {"csp encrypt soft", 0x100},
    {"csp derive soft", 0x200},
    {"csp application soft", 0x400},
    {"csp generate md", 0x800},
    {"csp import md", 0x1000},
    {"csp encrypt md", 0x2000},
    {"csp derive md", 0x4000},
    {"csp application md", 0x8000},
};
// Also the highest menu number, since entry 0 is quit and stands outside the table.
constexpr u32 kMenuCount = sizeof kSelections / sizeof kSelections[0];

// Written by hand in the order of kSelections: the number shown is the table index plus one, so an
// entry added to one table needs its line in the other at the same place.
const char* const kMenuLines[] = {
    "    [0] quit                 - Quit\n",
    "    [1] all                  - All tests\n",
    "    [2] all card             - All smart card tests\n",
    "    [3] all soft             - All soft token tests\n",
    "    [4] all pkcs11           - All PKCS11 tests\n",
    "    [5] all csp              - All CSP tests\n",
    "    [6] pkcs11 derive        - Derive with PKCS11\n",
    "    [7] pkcs11 derive soft   - Derive with PKCS11 (using soft token)\n",
    "    [8] pkcs11 sign          - Sign with PKCS11\n",
    "    [9] pkcs11 sign soft     - Sign with PKCS11 (using soft token)\n",
    "   [10] pkcs11 encrypt       - Encrypt with PKCS11\n",
    "   [11] pkcs11 encrypt soft  - Encrypt with PKCS11 (using soft token)\n",
    "   [12] csp generate         - Generate keys with CSP\n",
    "   [13] csp import           - Import keys with CSP\n",
    "   [14] csp encrypt          - Encrypt with CSP\n",
    "   [15] csp derive           - Derive with CSP\n",
    "   [16] csp application      - Application with CSP\n",
    "   [17] csp generate soft    - Generate keys with CSP (using soft token)\n",
    "   [18] csp import soft      - Import keys with CSP (using soft token)\n",
    "   [19] csp encrypt soft     - Encrypt with CSP (using soft token)\n",
    "   [20] csp derive soft      - Derive with CSP (using soft token)\n",
    "   [21] csp application soft - Application with CSP (using soft token)\n",
    "   [22] csp generate md      - Generate keys with CSP (using MD)\n",
    "   [23] csp import md        - Import keys with CSP (using MD)\n",
    "   [24] csp encrypt md       - Encrypt with CSP (using MD)\n",
    "   [25] csp derive md        - Derive with CSP (using MD)\n",
    "   [26] csp application md   - Application with CSP (using MD)\n",
};

// What a family runs on.
enum FamilyTarget : u32 { kOnCard, kOnSoft, kOnMd };
enum FamilyWork : u32 { kWorkCsp, kWorkDerive, kWorkSign, kWorkEncrypt };
struct Family {
  // Serves both as the family's bit number in the mask and as the id its cases report, so it must
  // stay below 32 and be unique.
  u32 id;
  FamilyTarget target;
  FamilyWork work;
  // Index into g_cspFamilies; RunFamily looks at it for kWorkCsp alone, so the 0 in the other rows
  // has no meaning.
  u32 cspKind;
  const char* title;  // of a CSP family, for its placeholder case
};
// In run order.
const Family kFamilies[] = {
    {16, kOnCard, kWorkDerive, 0, nullptr},
    {17, kOnSoft, kWorkDerive, 0, nullptr},
    {18, kOnCard, kWorkSign, 0, nullptr},
    {19, kOnSoft, kWorkSign, 0, nullptr},
    {20, kOnCard, kWorkEncrypt, 0, nullptr},
    {21, kOnSoft, kWorkEncrypt, 0, nullptr},
    {1, kOnCard, kWorkCsp, kTestCspGenerate, "CSP Generate Key"},
    {2, kOnCard, kWorkCsp, kTestCspImport, "CSP Import Key"},
    {3, kOnCard, kWorkCsp, kTestCspEncrypt, "CSP Encrypt"},
    {4, kOnCard, kWorkCsp, kTestCspDerive, "CSP Derive"},
    {5, kOnCard, kWorkCsp, kTestCspApplication, "CSP Application"},
    {6, kOnSoft, kWorkCsp, kTestCspGenerate, "CSP Generate Key"},
    {7, kOnSoft, kWorkCsp, kTestCspImport, "CSP Import Key"},
    {8, kOnSoft, kWorkCsp, kTestCspEncrypt, "CSP Encrypt"},
    {9, kOnSoft, kWorkCsp, kTestCspDerive, "CSP Derive"},
    {10, kOnSoft, kWorkCsp, kTestCspApplication, "CSP Application"},
    {11, kOnMd, kWorkCsp, kTestCspGenerate, "CSP Generate Key"},
    {12, kOnMd, kWorkCsp, kTestCspImport, "CSP Import Key"},
    {13, kOnMd, kWorkCsp, kTestCspEncrypt, "CSP Encrypt"},
    {14, kOnMd, kWorkCsp, kTestCspDerive, "CSP Derive"},
    {15, kOnMd, kWorkCsp, kTestCspApplication, "CSP Application"},
};

// Null until a family registers itself, as static storage starts zeroed; RunCsp then reports a
// placeholder case instead.
std::atomic<TestCspFamily> g_cspFamilies[kTestCspKinds];

// A buffer wiped when it goes: PINs live in these.
struct SecretText {
  char text[kTextRoom] = {};
  ~SecretText() { Wipe(); }
  // Clears the whole buffer rather than the text up to its zero, so the tail of a longer earlier
  // PIN goes too.
  void Wipe() { SecureWipe(text, sizeof text); }
};

// The run state: one per process; the tool is single-threaded.
struct RunState {
  TestToolCounters counters{};
  u32 startMs = 0;
  // Tells "no case reported yet" from a real id, because lastId is 0 after a reset.
  bool haveFamily = false;
  u32 lastId = 0;
  // An empty label is a valid one, so a flag and not an empty label1 marks the start of the first
  // group.
  bool haveLabel1 = false;
  char label1[kTestLabelMax + 1] = {};
  char label2[kTestLabelMax + 1] = {};
  // Characters in the current output line, counting the gap before a group as one; the indent is
  // left out.
  u32 lineCount = 0;
  // Stays set once a cancel key was seen, until TestToolResetState(true) starts the next round.
  bool cancelled = false;
  char root[kRootRoom] = {};
  // Line breaks printed since the listing pass began, to find its start
  // again when the screen scrolled.
  u32 lineBreaks = 0;
  // The temporary configuration, while in use.
  char configPath[kPathRoom + 32] = {};
};
RunState g_run;

// What one command works with.
struct ToolRun {
  // Borrowed from the caller of TestToolCommand and read again in each menu round, so it must
  // outlive the run.
  const char* text = "";
  bool noPrepare = false;
  // The slot's description, not its number: the slots are looked up by this text again whenever
  // one is needed.
  char reader[kTextRoom] = {};
  SecretText pin1;
  SecretText pin2;
  SecretText softPin;
  char provider[kTextRoom] = {};
  CK_SLOT_ID cardSlot = 0;
  CK_SLOT_ID softSlot = 0;
  bool createdDummyKey = false;
};

CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

void Print(const char* text) {
  ConsolePrint("%s", text);
  // Text with line breaks must pass through here during the listing, or Run will compute the wrong
  // row to return to. The status characters hold no breaks and go straight to ConsolePrint.
  for (const char* at = text; *at; ++at) g_run.lineBreaks += *at == '\n' ? 1 : 0;
}

void Copy(char* destination, u32 size, const char* text) {
  std::snprintf(destination, size, "%s", text ? text : "");
}

// Milliseconds since local midnight, 0 to 86399999, or 0 when the time can't be read. It falls
// back to 0 at midnight, which PrintSummary allows for.
u32 NowMs() {
  OsTimeRecord now{};
  if (!OsGetLocalTimeFields(&now)) return 0;
  return ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.milliseconds;
}

// The root, the file-name key and "test", then optionally the case's own
// folders; empty when it would be too long.
bool GetFolder(u32 id, const char* family, const char* label1, const char* label2, std::string* folder) {
  folder->clear();
  const char* key = ContextGetKey();
  // The 32 covers the fixed parts of the path: the slashes, "test/" and the nine characters of the
  // case number.
  u32 length = StrLength(key) + 32;
  if (family) length += StrLength(family) + StrLength(label1) + StrLength(label2);
  if (length >= kPathRoom) return false;
  char base[kPathRoom] = {};
  if (g_run.root[0]) {
    Copy(base, sizeof base, g_run.root);
  } else if (!OsGetTempDirectory(base, sizeof base)) {
    return false;
  }
  // Trailing separators go because one is appended next; a lone "/" is kept.
  u32 end = StrLength(base);
  while (end > 1 && (base[end - 1] == '/' || base[end - 1] == '\\')) base[--end] = 0;
  folder->append(base).append("/");
  if (key[0]) folder->append(key).append("/");
  folder->append("test/");
  if (family) {
    // The number is in hex: id 18 of a family F gives the folder "00000012 F", with a folder for
    // each of the two labels below it. Id 0 leaves the number out.
    if (id != 0) {
      char number[16];
      std::snprintf(number, sizeof number, "%.8X ", id);
      folder->append(number);
    }
    folder->append(family).append("/").append(label1 ? label1 : "").append("/");
    folder->append(label2 ? label2 : "").append("/");
  }
  return true;
}

// Every case traces alone into a file of its own folder; no texts: off.
void SetTrace(u32 id, const char* family, const char* label1, const char* label2) {
  // The old trace file is let go first, so tracing stays off when the new folder can't be made.
  TraceSetPath(nullptr);
  std::string path;
  if (family && GetFolder(id, family, label1, label2, &path) && OsCreateFolderPath(path.c_str(), 0700)) {
    path.append(ContextGetKey()).append(".txt");
    // Only the temporary configuration is written: the user's own keeps
    // its trace setting.
    if (g_run.configPath[0]) SetConfigValue("Trace", "Path", path.c_str(), true);
    TraceSetPath(path.c_str());
    return;
  }
  // Reached when a case ends and when its folder failed; either way the temporary configuration
  // must not keep pointing at an earlier case's file.
  if (g_run.configPath[0]) DeleteConfigValue("Trace", "Path", true);
}

void AppendSummary(u32 id, const char* family, const char* label1, const char* label2, char status) {
  std::string path;
  // With no family GetFolder gives the common "test" folder, so the cases of a run share one
  // summary.
  if (!GetFolder(0, nullptr, nullptr, nullptr, &path) || !OsCreateFolderPath(path.c_str(), 0700)) return;
  path.append(kSummaryName);
  char number[16];
  std::snprintf(number, sizeof number, "%u", id);
  std::string line;
  // Gives lines such as "SUCCESS,18,family,label1,label2". The id is decimal here, while folder
  // names and traces use hex.
  line.append(TestToolStatusName(status)).append(",").append(number).append(",").append(family);
  line.append(",").append(label1).append(",").append(label2).append("\n");
  HelperAppendFile(reinterpret_cast<const u8*>(line.data()), static_cast<u32>(line.size()), path.c_str());
}

void PrintSeparator() {
  ConsolePrintSeparator('=');
  // The separator does not go through Print, so its line breaks are added by hand.
  g_run.lineBreaks += 2;
}

// ---- console entries ----

void DiscardWaitingKeys() {
  // Keys pressed before the prompt, for example during a test run, would otherwise be taken as its
  // answer.
  while (OsPollKey() >= 0) {
  }
}

// A decimal number in low..high; false for a cancelled entry.
bool ChooseNumber(u32 low, u32 high, u32* choice) {
  // With a single possible value nothing is asked, so a lone reader is chosen without a prompt.
  if (low == high) {
    *choice = low;
    return true;
  }
  DiscardWaitingKeys();
  // The digits of the largest choice plus the ending zero: a limit of 26 gives 3, which lets two
  // digits in.
  const u32 room = high < 10 ? 2 : high < 100 ? 3 : 4;
  for (;;) {
    char text[8] = {};
    bool aborted = false;
    ConsoleReadLine("Select:", false, text, room, &aborted);
    if (aborted) return false;
    // Sends an empty or non-numeric entry back to the prompt before it is converted; in the menu a
    // 0 would mean quit.
    if (text[0] < '0' || text[0] > '9') continue;
    const i64 value = TextToNumber(text);
    if (value >= low && value <= high) {
      *choice = static_cast<u32>(value);
      return true;
    }
  }
}

// A mask and whether "-test" gave it; false ends the command.
bool Select(const char* text, u32* mask, bool* fromOption) {
  char selection[kSelectionRoom] = {};
  *fromOption = false;
  // A missing, unknown or zero selection is no error: it falls through to the menu, and the
  // command then keeps offering the menu after the run.
  if (HelperGetOption(text, "-test", selection, sizeof selection)) {
    *mask = TestToolParseSelection(selection);
    if (*mask != 0) {
      *fromOption = true;
      return true;
    }
  }
  ConsolePrint("\n Available tests:\n\n");
  for (const char* line : kMenuLines) ConsolePrint("%s", line);
  ConsolePrint("\n");
  u32 choice = 0;
  // Entry 0 and an aborted entry both end the command. Entry 8 takes kSelections[7], "pkcs11
  // sign".
  if (!ChooseNumber(0, kMenuCount, &choice) || choice == 0) return false;
  *mask = kSelections[choice - 1].mask;
  return *mask != 0;
}

// The first present slot whose description is the reader; 0 when none.
CK_SLOT_ID FindSlot(const char* reader) { return TestToolFindSlot(reader); }

bool SelectSlot(ToolRun* run) {
  // A reader named by the option is taken as it stands; a name that fits no slot shows up later,
  // when GetPins or Prepare looks for it.
  if (HelperGetOption(run->text, "-slot", run->reader, sizeof run->reader)) return true;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  std::vector<std::string> readers;
  for (u32 i = 0; i < count; ++i) {
    const CK_SLOT_ID slot = slots[i];
    if (slot == kSessionSlot) continue;
    // One entry per reader: its first slot.
    if (slot >= 1 && slot <= kLastCardSlot && GetMainSlotId(slot) != slot) continue;
    char description[kTextRoom] = {};
    HelperPkcs11GetSlotDescription(slot, description, sizeof description);
    readers.emplace_back(description);
  }
  // The slot list belongs to the caller and is freed before the early return below.
  std::free(slots);
  if (readers.empty()) {
    ConsolePrint("\n ERROR: No suitable token available\n");
    return false;
  }
  ConsolePrint("\n Available:\n\n");
  for (u32 i = 0; i < readers.size(); ++i) ConsolePrint("    [%u] '%s'\n", i, readers[i].c_str());
  ConsolePrint("\n");
  u32 choice = 0;
  // The empty list has returned above, so size() - 1 can't wrap around.
  if (!ChooseNumber(0, static_cast<u32>(readers.size()) - 1, &choice)) return false;
  Copy(run->reader, sizeof run->reader, readers[choice].c_str());
  return true;
}

bool ReadSecretOption(const char* text, const char* name, SecretText* secret) {
  return TestReadSecretOption(text, name, secret->text, sizeof secret->text);
}

// A card slot whose next slot holds a token has a second PIN there.
bool HasSecondPin(CK_SLOT_ID slot) {
  if (slot < 1 || slot > kLastCardSlot) return false;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  bool listed = false;
  // The next slot must be in the list of present slots before it is asked for its token.
  for (u32 i = 0; i < count; ++i) listed = listed || slots[i] == slot + 1;
  std::free(slots);
  CK_SLOT_INFO info{};
  return listed && W().C_GetSlotInfo(slot + 1, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

bool GetPins(ToolRun* run) {
  // PINs from options are not tried here, and "-pin2" counts only together with "-pin1". Without
  // it pin2 stays empty and RunFamily leaves the PIN2 cases out.
  if (HelperHasOption(run->text, "-pin1")) {
    if (!ReadSecretOption(run->text, "-pin1", &run->pin1)) return false;
    if (HelperHasOption(run->text, "-pin2") && !ReadSecretOption(run->text, "-pin2", &run->pin2))
      return false;
    return true;
  }
  const CK_SLOT_ID slot = FindSlot(run->reader);
  if (slot == 0) return false;
  bool aborted = false;
  if (HasSecondPin(slot)) {
    ConsoleReadLine("\n   Enter PIN1:", true, run->pin1.text, sizeof run->pin1.text, &aborted);
    if (aborted) return false;
    ConsoleReadLine("\n   Enter PIN2:", true, run->pin2.text, sizeof run->pin2.text, &aborted);
  } else {
    ConsoleReadLine("\n   Enter PIN:", true, run->pin1.text, sizeof run->pin1.text, &aborted);
  }
  if (aborted) return false;
  // Typed PINs are tried at once, so a wrong one ends the run here, before anything is prepared
  // and before the many logins of the cases.
  if (HelperPkcs11LoginSlot(slot, CKU_USER, run->pin1.text, nullptr) != CKR_OK) return false;
  // An empty PIN2 is accepted: its login is skipped here and its cases later.
  return !run->pin2.text[0] || HelperPkcs11LoginSlot(slot + 1, CKU_USER, run->pin2.text, nullptr) == CKR_OK;
}

// ---- preparation and clean-up ----

bool SetConfigFile(bool remove) {
  // Removing without a recorded path does nothing, so Cleanup may call this after a failed or
  // skipped preparation.
  if (remove) {
    // The path stays this process's local configuration; its companions
    // (the soft token's store among them) go with it.
    if (g_run.configPath[0]) {
      for (const char* companion : {"db", "cache"}) {
        char path[sizeof g_run.configPath + 16] = {};
        if (HelperGetConfigCompanionPath(companion, path, sizeof path) && HelperPathExists(path))
          HelperDeleteFileEx(path, true);
      }
      HelperDeleteFile(g_run.configPath);
    }
    // The empty path also tells SetTrace to leave the configuration alone from now on.
    g_run.configPath[0] = 0;
    return true;
  }
  std::string folder;
  if (!GetFolder(0, nullptr, nullptr, nullptr, &folder) || !OsCreateFolderPath(folder.c_str(), 0700))
    return false;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "~%s", ContextGetKey());
  char path[sizeof g_run.configPath] = {};
  if (!OsMakeTempFile(folder.c_str(), prefix, ".cfg", path, sizeof path)) return false;
  // The path is recorded in g_run only after the switch has worked; until then the file is deleted
  // right here, as Cleanup would not know of it.
  if (!OsSetConfigurationPath(true, path)) {
    HelperDeleteFile(path);
    return false;
  }
  Copy(g_run.configPath, sizeof g_run.configPath, path);
  return true;
}

// On success the caller owns the session and must close it; on failure it is closed here and the
// handle is 0.
bool OpenUserSession(CK_SLOT_ID slot, const char* pin, CK_SESSION_HANDLE* session) {
  *session = 0;
  if (slot == 0 ||
      W().C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, session) != CKR_OK)
    return false;
  CK_SESSION_INFO info{};
  // PKCS#11 shares the login among all sessions of a process on a token, so a new session may
  // already be logged in, and a second C_Login would return an error.
  if (W().C_GetSessionInfo(*session, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS) return true;
  const u32 length = StrLength(pin);
  if (W().C_Login(*session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin)), length) == CKR_OK)
    return true;
  W().C_CloseSession(*session);
  *session = 0;
  return false;
}

// The temporary soft token, with the soft PIN as its user PIN.
bool CreateSoftToken(ToolRun* run) {
  const u32 length = StrLength(run->softPin.text);
  // The user PIN must have 1 to 32 characters; another length fails the preparation before a token
  // is made.
  if (length < 1 || length > kSoftPinMax) return false;
  CK_SLOT_ID slot = 0;
  if (HelperPkcs11CreateToken(nullptr, 3, kSoftLabel, length, length, 0, nullptr, nullptr, nullptr, &slot) !=
          CKR_OK ||
      slot == 0)
    return false;
  // A new token has no PIN until the first change gives it one.
  CK_SESSION_HANDLE session = 0;
  if (W().C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return false;
  const CK_RV rv = HelperPkcs11SetPin(session, "", run->softPin.text, nullptr);
  // Closed before the result is looked at, so both outcomes release the session.
  W().C_CloseSession(session);
  return rv == CKR_OK;
}

// Needs a logged-in session, since PKCS#11 hides private objects from others.
bool HasPrivateKey(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE object = 0;
  return HelperPkcs11FindSingleObject(session, search, 2, &object);
}

// Gives the minidriver families a key to work with when the card has no private key. A failure
// here does not fail Prepare, as nothing is returned.
void CreateDummyKey(ToolRun* run) {
  CK_SESSION_HANDLE session = 0;
  if (!OpenUserSession(FindSlot(run->reader), run->pin1.text, &session)) return;
  if (!HasPrivateKey(session)) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = 1;
    CK_ULONG bits = 2048;
    // The public exponent 65537, or 0x010001, with the highest byte first as PKCS#11 wants big
    // integers.
    u8 exponent[] = {1, 0, 1};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_ID, g_dummyKeyId, kDummyKeyIdLength},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_ID, g_dummyKeyId, kDummyKeyIdLength}};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    run->createdDummyKey = W().C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 2,
                                                 &publicKey, &privateKey) == CKR_OK;
  }
  W().C_CloseSession(session);
}

void DeleteDummyKey(ToolRun* run) {
  CK_SESSION_HANDLE session = 0;
  if (!OpenUserSession(FindSlot(run->reader), run->pin1.text, &session)) return;
  // The two halves of a key pair are separate objects, so each class gets its own search. Matching
  // the CKA_ID as well keeps keys with another id on the card.
  for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_TOKEN, &yes, sizeof yes},
                             {CKA_ID, g_dummyKeyId, kDummyKeyIdLength}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (W().C_FindObjectsInit(session, search, 3) != CKR_OK) continue;
    if (W().C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1)
      W().C_DestroyObject(session, object);
    // A session allows one search at a time: without this the C_FindObjectsInit for the public key
    // would fail.
    W().C_FindObjectsFinal(session);
  }
  W().C_CloseSession(session);
}

bool Prepare(ToolRun* run, u32 mask) {
  run->cardSlot = 0;
  run->softSlot = 0;
  // Both slots stay 0 in this case, and the PKCS#11 families are handed slot 0.
  if (run->noPrepare) return true;
  // Comes before the token is created, so the soft token's store lies beside the temporary
  // configuration and not beside the user's own.
  if (!SetConfigFile(false)) return false;
  // Run has already initialized the wrapper, so this relies on nested calls returning CKR_OK. Past
  // this point failures go through ok, so that the matching C_Finalize below is reached.
  if (W().C_Initialize(nullptr) != CKR_OK) return false;
  bool ok = true;
  if (mask & kMaskSoft) ok = CreateSoftToken(run);
  // The reader is empty when no card family was ever selected; cardSlot then stays 0 without an
  // error.
  if (ok && run->reader[0]) {
    run->cardSlot = FindSlot(run->reader);
    ok = run->cardSlot != 0;
  }
  if (ok && (mask & kMaskSoft)) {
    run->softSlot = HelperPkcs11FindSlotByLabel(kSoftLabel);
    ok = run->softSlot != 0;
  }
  if (ok && (mask & kMaskMd)) CreateDummyKey(run);
  W().C_Finalize(nullptr);
  return ok;
}

// Runs after a failed Prepare too, so each step copes with a missing token, key or file. The
// configuration goes last, even when the wrapper does not start, because the soft token must be
// found and deleted while its configuration is still there.
void Cleanup(ToolRun* run, u32 mask) {
  if (W().C_Initialize(nullptr) == CKR_OK) {
    if (mask & kMaskSoft) {
      const CK_SLOT_ID slot = HelperPkcs11FindSlotByLabel(kSoftLabel);
      if (slot != 0 && W().C_Initialize(nullptr) == CKR_OK) {
        HelperPkcs11DeleteToken(slot);
        W().C_Finalize(nullptr);
      }
    }
    if ((mask & kMaskMd) && run->reader[0]) DeleteDummyKey(run);
    W().C_Finalize(nullptr);
  }
  SetConfigFile(true);
}

// ---- the run ----

void RunCsp(const Family& family, const ToolRun& run, u32 id) {
  // The CSP families get a reader name and not a slot; for the soft token its label takes that
  // place.
  const char* reader = family.target == kOnSoft ? kSoftLabel : run.reader;
  const char* provider = family.target == kOnMd ? kMdProvider : run.provider;
  const char* pin = family.target == kOnSoft ? run.softPin.text : run.pin1.text;
  // The provider is empty when "-csp" gave none and the default could not be expanded. The family
  // is then left out of both passes, and nothing is counted.
  if (!provider[0]) return;
  // Loaded once, so the pointer tested is the pointer called even if a registration comes in
  // between.
  TestCspFamily entry = g_cspFamilies[family.cspKind].load();
  if (entry) {
    entry(id, provider, reader, pin, TestToolReport);
    return;
  }
  // Without its family the provider counts as one without a registered
  // type: its case is unsupported.
  const u32 plain = id & ~kTestListing;
  // The listing pass reports the initial status alone; the run pass reports a start, which opens
  // the trace, and then the result. The id goes out without the listing bit in both, as it is also
  // printed and compared.
  if (id & kTestListing) {
    TestToolReport(plain, family.title, provider, "ALL", kTestInitial);
    return;
  }
  TestToolReport(plain, family.title, provider, "ALL", kTestStart);
  TestToolReport(plain, family.title, provider, "ALL",
                 TestToolIsCancelled() ? kTestCancel : kTestUnsupported);
}

void RunFamily(const Family& family, const ToolRun& run, u32 id) {
  const bool soft = family.target == kOnSoft;
  const CK_SLOT_ID slot = soft ? run.softSlot : run.cardSlot;
  const char* pin = soft ? run.softPin.text : run.pin1.text;
  switch (family.work) {
    case kWorkCsp:
      RunCsp(family, run, id);
      break;
    case kWorkDerive:
      // Passing true makes the family generate its first key pair instead of searching the token
      // for one.
      TestPkcs11Derive(id, true, slot, pin, TestToolReport);
      break;
    case kWorkSign:
      TestPkcs11SignWithDigest(id, slot, pin, "PIN1", TestToolReport);
      TestPkcs11DigestAndSign(id, slot, pin, "PIN1", TestToolReport);
      if (!soft && run.pin2.text[0]) {
        // PIN2 belongs to the slot after the card's. A missing card slot must stay 0, as adding
        // one would name the real slot 1.
        const CK_SLOT_ID second = slot != 0 ? slot + 1 : 0;
        TestPkcs11SignWithDigest(id, second, run.pin2.text, "PIN2", TestToolReport);
        TestPkcs11DigestAndSign(id, second, run.pin2.text, "PIN2", TestToolReport);
      }
      break;
    case kWorkEncrypt:
      TestPkcs11Encrypt(id, slot, pin, TestToolReport);
      break;
  }
}

void RunPass(const ToolRun& run, u32 mask, bool listing) {
  for (const Family& family : kFamilies) {
    // Family 18 tests 1 << 18, or 0x40000. Mask bits without a row in kFamilies have no effect.
    if ((mask & (1u << family.id)) == 0) continue;
    RunFamily(family, run, listing ? family.id | kTestListing : family.id);
  }
  // Clears the layout but keeps the counters, so the second pass breaks its lines at the same
  // places as the first and its statuses land on the placeholders.
  TestToolResetState(false);
}

// False when the run could not start.
bool Run(ToolRun* run, u32 mask) {
  W().C_Initialize(nullptr);
  PrintSeparator();
  bool started = true;
  // The order matters: GetPins looks up the slot of the reader that SelectSlot has stored.
  if ((mask & kMaskCard) && (!SelectSlot(run) || !GetPins(run))) started = false;
  if (started && !Prepare(run, mask)) {
    // Prepare may have stopped half way, with a configuration file or token already made.
    Cleanup(run, mask);
    started = false;
  }
  if (!started) {
    ConsolePrint("\n");
    W().C_Finalize(nullptr);
    return false;
  }
  // Q or X must reach the cancel check without Enter and unechoed.
  OsHoldConsoleKeys(true);
  // The run pass writes its statuses over the listing's '?': back to where
  // the listing began, counted in lines from its end, as the screen may
  // have scrolled.
  g_run.lineBreaks = 0;
  const u32 start = OsGetConsoleCursor();
  RunPass(*run, mask, true);
  const u32 after = OsGetConsoleCursor();
  const u32 rowAfter = after >> 16;
  // The row is in the upper 16 bits and the column in the lower. If the listing ends on row 24
  // after 6 breaks, it began on row 18, whatever row was read before it scrolled. A listing taller
  // than the screen goes back to row 0.
  const u32 rowStart = rowAfter >= g_run.lineBreaks ? rowAfter - g_run.lineBreaks : 0;
  if (after != 0 || start != 0) OsSetConsoleCursor(rowStart << 16 | (start & 0xFFFF));
  RunPass(*run, mask, false);
  OsHoldConsoleKeys(false);
  Cleanup(run, mask);
  ConsolePrint("\n");
  W().C_Finalize(nullptr);
  return true;
}

void PrintSummary() {
  const TestToolCounters& c = g_run.counters;
  PrintSeparator();
  ConsolePrint("\n Status: %u success %u failed %u unsupported\n", c.success, c.failed, c.unsupported);
  const u32 now = NowMs();
  // Handles a run over midnight: from 86390000 to 5000 gives 5000 + 86400000 - 86390000, or 15000
  // ms. A run of a day or longer loses the whole days.
  const u32 elapsed = now >= g_run.startMs ? now - g_run.startMs : now + kDayMs - g_run.startMs;
  char time[96] = {};
  TestToolFormatElapsed(elapsed, time, sizeof time);
  ConsolePrint("\n Time:%s", time);
  ConsolePrint("\n\n Result %u%% success\n", TestToolSuccessRate(c.success, c.failed));
}

}  // namespace

u32 TestToolFindSlot(const char* reader) {
  // Slot 0 means none, so an empty or null reader never matches a slot whose description is empty.
  if (!reader || !reader[0]) return 0;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  CK_SLOT_ID found = 0;
  // Stops at the first match, so of several slots with the same description the one listed first
  // wins.
  for (u32 i = 0; i < count && found == 0; ++i) {
    char description[kTextRoom] = {};
    if (HelperPkcs11GetSlotDescription(slots[i], description, sizeof description) &&
        std::strcmp(description, reader) == 0)
      found = slots[i];
  }
  std::free(slots);
  return static_cast<u32>(found);
}

bool TestReadSecretOption(const char* text, const char* name, char* buffer, u32 size) {
  if (!HelperGetOption(text, name, buffer, size)) return false;
  // An empty value that does not pass the dash test is kept and still counts as read.
  if (buffer[0] == 0 && HelperIsDashOptionValue(text, name)) {
    char prompt[32];
    // Skips the leading dash of the option's name: "-pin1" prompts with "pin1: ".
    std::snprintf(prompt, sizeof prompt, "%s: ", name + 1);
    if (!OsReadSecretLine(prompt, buffer, size)) return false;
  }
  return true;
}

// An unknown kind is ignored, a later registration replaces the earlier one, and null brings the
// placeholder case back.
void TestToolRegisterCspFamily(u32 kind, TestCspFamily family) {
  if (kind < kTestCspKinds) g_cspFamilies[kind].store(family);
}

const char* TestToolStatusName(char status) {
  switch (status) {
    case kTestStart:
      return "START";
    case kTestInitial:
      return "INITIAL";
    case kTestSuccess:
      return "SUCCESS";
    case kTestFailed:
      return "FAILED";
    case kTestUnsupported:
      return "UNSUPPORTED";
    case kTestSkipped:
      return "SKIPPED";
    case kTestBadConfig:
      return "BAD CONFIG";
    case kTestBadAccess:
      return "BAD ACCESS";
    case kTestCancel:
      return "CANCEL";
    default:
      return "UNKNOWN";
  }
}

u32 TestToolParseSelection(const char* text) {
  if (!text) return 0;
  // A mask may be given directly: "0x40000" selects the same as "pkcs11 sign". The x must be lower
  // case; anything else is compared with the whole names, ignoring case, and gives 0 when none
  // fits.
  if (text[0] == '0' && text[1] == 'x') return HexToNumber(text);
  for (const Selection& selection : kSelections)
    if (StrCompareNoCase(selection.name, text) == 0) return selection.mask;
  return 0;
}

void TestToolFormatElapsed(u32 milliseconds, char* buffer, u32 size) {
  if (!buffer || size == 0) return;
  // Rounds to the nearest second, in 64 bits so that adding 500 can't overflow. 3725400 ms become
  // 3725 s, printed as " 1 hours 2 minutes 5 seconds".
  const u32 seconds = static_cast<u32>((u64{milliseconds} + 500) / 1000);
  std::string text;
  char part[32];
  if (seconds >= 3600) {
    std::snprintf(part, sizeof part, " %u hours", seconds / 3600);
    text.append(part);
  }
  if (seconds >= 60) {
    std::snprintf(part, sizeof part, " %u minutes", (seconds % 3600) / 60);
    text.append(part);
  }
  std::snprintf(part, sizeof part, " %u seconds", seconds % 60);
  text.append(part);
  Copy(buffer, size, text.c_str());
}

u32 TestToolSuccessRate(u32 success, u32 failed) {
  // Also avoids a division by zero when nothing succeeded or failed.
  if (success == 0) return 0;
  // Rounds down, so 199 successes and 1 failure give 99 and a single failure keeps the rate below
  // 100. Skipped and unsupported cases don't enter into it.
  return static_cast<u32>(u64{success} * 100 / (u64{success} + failed));
}

TestToolCounters TestToolGetCounters() { return g_run.counters; }

// With all, a new round begins: counters, clock and cancel state start over. Otherwise just the
// output layout does. The root and the temporary configuration are kept in both cases.
void TestToolResetState(bool all) {
  if (all) {
    g_run.counters = {};
    g_run.startMs = NowMs();
    g_run.cancelled = false;
  }
  g_run.haveFamily = false;
  g_run.lastId = 0;
  g_run.haveLabel1 = false;
  g_run.label1[0] = 0;
  g_run.label2[0] = 0;
  g_run.lineCount = 0;
}

void TestToolSetRoot(const char* root) { Copy(g_run.root, sizeof g_run.root, root); }

bool TestToolIsCancelled() {
  if (g_run.cancelled) return true;
  // Takes waiting keys off the queue until a cancel key turns up, so other keys pressed during a
  // test are dropped.
  for (i32 key = OsPollKey(); key >= 0; key = OsPollKey()) {
    if (key == 'Q' || key == 'X') {
      g_run.cancelled = true;
      break;
    }
  }
  return g_run.cancelled;
}

// Returns true when the caller should stop. That covers a cancel, and also a missing family or a
// text too long for the label buffers, which is neither printed nor counted.
bool TestToolReport(u32 id, const char* family, const char* label1, const char* label2, char status) {
  if (!label1) label1 = "";
  if (!label2) label2 = "";
  if (!family || StrLength(family) > kTestLabelMax || StrLength(label1) > kTestLabelMax ||
      StrLength(label2) > kTestLabelMax)
    return true;
  // A start prints nothing and doesn't look for a cancel; it switches the trace to the case's own
  // file, so it must come before the work to be traced.
  if (status == kTestStart) {
    SetTrace(id, family, label1, label2);
    TraceMessage("TestTool - Test %.4X '%s' '%s' '%s' ...", id, family, label1, label2);
    return false;
  }
  // The id alone opens a new block, so the two signing groups that RunFamily starts under one id
  // share a block.
  if (!g_run.haveFamily || id != g_run.lastId) {
    g_run.haveFamily = true;
    g_run.lastId = id;
    g_run.haveLabel1 = false;
    g_run.label2[0] = 0;
    g_run.lineCount = 0;
  }
  if (!g_run.haveLabel1 || std::strcmp(label1, g_run.label1) != 0) {
    if (g_run.lineCount == 0) {
      Print("\n\n   ");
    } else if (g_run.lineCount >= kLineWrap) {
      Print("\n   ");
      g_run.lineCount = 0;
    } else {
      Print(" ");
    }
    g_run.haveLabel1 = true;
    Copy(g_run.label1, sizeof g_run.label1, label1);
    ++g_run.lineCount;
    g_run.label2[0] = 0;
  }
  Copy(g_run.label2, sizeof g_run.label2, label2);
  ConsolePrint("%c", status);
  ++g_run.lineCount;
  switch (status) {
    case kTestSuccess:
      ++g_run.counters.success;
      break;
    case kTestSkipped:
      ++g_run.counters.skipped;
      break;
    case kTestUnsupported:
      ++g_run.counters.unsupported;
      break;
    case kTestInitial:
      break;
    // The remaining statuses count as failures, a cancel and bad configuration or access among
    // them.
    default:
      ++g_run.counters.failed;
      break;
  }
  TraceMessage("TestTool - Test %.4X '%s' '%s' '%s' ... %s (%c)", id, family, label1, label2,
               TestToolStatusName(status), status);
  if (status != kTestInitial) AppendSummary(id, family, label1, label2, status);
  // The trace is switched off after the result line above, which still belongs in the case's file.
  SetTrace(0, nullptr, nullptr, nullptr);
  return TestToolIsCancelled();
}

u32 TestToolCommand(const char* text) {
  if (!text) text = "";
  char root[kRootRoom] = {};
  HelperGetOption(text, "-root", root, sizeof root);
  TestToolSetRoot(root);
  ConsolePrintBanner("Test");
  ToolRun run;
  run.text = text;
  run.noPrepare = HelperHasOption(text, "-noprepare");
  if (!HelperGetOption(text, "-csp", run.provider, sizeof run.provider)) {
    Copy(run.provider, sizeof run.provider, "{component-csp}");
    // If the name can't be expanded, the empty provider makes RunCsp leave out the card and soft
    // token CSP families; the minidriver ones name their own provider.
    if (!ExpandVariables(run.provider, sizeof run.provider)) run.provider[0] = 0;
  }
  CConfig* config = GetConfig();
  // Read before Prepare switches to the temporary configuration, so the user's own setting
  // applies. The string is a heap copy that is wiped before it is freed.
  char* softPin = config ? config->GetStringDup("TestTool", "SoftTokenPin", kDefaultSoftPin, false) : nullptr;
  if (config) ReleaseConfig(config);
  Copy(run.softPin.text, sizeof run.softPin.text, softPin ? softPin : kDefaultSoftPin);
  if (softPin) {
    SecureWipe(softPin, StrLength(softPin));
    std::free(softPin);
  }
  u32 result = 0;
  for (;;) {
    u32 mask = 0;
    bool fromOption = false;
    if (!Select(text, &mask, &fromOption)) break;
    // Also starts the clock, so the time in the summary includes choosing the reader and typing
    // the PINs.
    TestToolResetState(true);
    TestPkcs11ResetRun();
    if (!Run(&run, mask)) result = 1;
    // The result stays 1 once a round has failed, even if later rounds from the menu succeed.
    if (g_run.counters.failed != 0) result = 1;
    PrintSummary();
    if (fromOption) break;
    PrintSeparator();
    // The next round must ask for the PINs again, and a PIN2 left over would run its cases on a
    // card without one. The soft PIN stays, as it is read once before the loop.
    run.pin1.Wipe();
    run.pin2.Wipe();
  }
  return result;
}
