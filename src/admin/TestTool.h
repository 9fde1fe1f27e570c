// The self-test tool of "-test tool": a menu of 21 test families (or one
// selection run once), the card slot and its PINs, a temporary
// configuration with the soft token "TestSofty" (and the minidriver key on
// the card), a listing pass whose '?' the run pass overwrites, one trace
// file per case, the summary file "_summary.txt" and the counters, time and
// success rate of each run.
//
// Options: "-root", "-test", "-slot", "-pin1", "-pin2" (either PIN given as
// "-" is read from standard input), "-noprepare", "-csp".
//
// Configuration read here:
//   [TestTool]  SoftTokenPin  the PIN of the temporary soft token
//                             (default "[58!eEfFgG%9302]", 1..32 characters)
#pragma once

#include "core/Types.h"

// Case statuses.
constexpr char kTestStart = '#';
constexpr char kTestInitial = '?';
constexpr char kTestSuccess = '0';
constexpr char kTestFailed = '1';
constexpr char kTestUnsupported = '-';
constexpr char kTestSkipped = '_';
constexpr char kTestBadConfig = '2';
constexpr char kTestBadAccess = '3';
constexpr char kTestCancel = 'X';

// A family called with this bit in its id only lists its cases.
constexpr u32 kTestListing = 0x80000000;
// Labels and family titles longer than this stop the family.
constexpr u32 kTestLabelMax = 63;

// How a family reports a case; true when the run must stop.
using TestReportCallback = bool (*)(u32 id, const char* family, const char* label1, const char* label2,
                                    char status);

// The CryptoAPI families (generate, import, encrypt, derive, application),
// each called with its id, the provider, the reader, the PIN and the report.
// A higher floor registers them; a family without one reports a single
// case '-', as for a provider without a registered type.
using TestCspFamily = bool (*)(u32 id, const char* provider, const char* reader, const char* pin,
                               TestReportCallback report);
enum TestCspKind : u32 {
  kTestCspGenerate = 0,
  kTestCspImport = 1,
  kTestCspEncrypt = 2,
  kTestCspDerive = 3,
  kTestCspApplication = 4,
  kTestCspKinds = 5,
};
// Null withdraws.
void TestToolRegisterCspFamily(u32 kind, TestCspFamily family);

// The slot whose description is the reader (a present token's); 0 when
// none. The wrapper is initialised by the caller.
u32 TestToolFindSlot(const char* reader);

// A secret option's value of the test commands; a value "-" is read from
// standard input without echo. False when the option is missing or the
// reading failed.
bool TestReadSecretOption(const char* text, const char* name, char* buffer, u32 size);

// 0, or 1 when a run failed a case or could not start (no slot, a PIN or
// the preparation failed).
u32 TestToolCommand(const char* text);

bool TestToolReport(u32 id, const char* family, const char* label1, const char* label2, char status);
// Set by 'Q' or 'X' waiting at the console; stays set until the next run.
bool TestToolIsCancelled();

// "SUCCESS", "FAILED", ... "UNKNOWN".
const char* TestToolStatusName(char status);
// A selection name or "0x" and a mask; 0 when unknown.
u32 TestToolParseSelection(const char* text);
// " 1 hours 2 minutes 5 seconds" of the elapsed milliseconds.
void TestToolFormatElapsed(u32 milliseconds, char* buffer, u32 size);
// success * 100 / (success + failed); 0 without a success.
u32 TestToolSuccessRate(u32 success, u32 failed);

struct TestToolCounters {
  u32 success;
  u32 skipped;
  u32 unsupported;
  u32 failed;
};
TestToolCounters TestToolGetCounters();
// With all the counters, the start time and the cancel flag too; else only
// the last family, its labels and the line count.
void TestToolResetState(bool all);
// The root of the test folders ("-root"; empty: the temporary folder).
void TestToolSetRoot(const char* root);
