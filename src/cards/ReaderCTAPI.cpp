#include "cards/ReaderCTAPI.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "system/OsEnvironment.h"
#include "system/OsModule.h"

namespace {

constexpr const char* kSection = "SmartCardReader CTAPI";
constexpr const char* kDebugVariable = "CTAPI_DEBUG";
constexpr u32 kNameSize = 32;
constexpr u32 kPinPadAnswerMax = 258;
constexpr u32 kDumpBytes = 300;

// Process-wide state: "Mode" and the configured lines, NUL-separated.
std::mutex gGuard;
u32 gMode = 0;
std::vector<char> gList;
bool gHaveList = false;

const u8 kResetCt[] = {0x20, 0x11, 0x00, 0x00, 0x00};
const u8 kStatusManufacturer[] = {0x20, 0x13, 0x00, 0x46, 0x00};
const u8 kStatusUnits[] = {0x20, 0x13, 0x00, 0x81, 0x00};
const u8 kStatusIcc[] = {0x20, 0x13, 0x01, 0x80, 0x00};
const u8 kRequestIcc[] = {0x20, 0x12, 0x01, 0xF1, 0x00};
const u8 kResetIcc[] = {0x20, 0x11, 0x01, 0x01, 0x00};
const u8 kDummyRecord[] = {0x46, 15,  'S', 'E', 'V', 'M', 'Q', 'D', 'U', 'M',
                           'M',  'Y', 'V', '1', '.', '0', '0', 0x90, 0x00};
constexpr u8 kFunctionalUnitKeypad = 0x50;

bool EndsOk(const u8* answer, u32 length) {
  return length >= 2 && answer[length - 2] == 0x90 && answer[length - 1] == 0x00;
}

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }

bool ParseNumber(const std::string& text, u16* out) {
  if (text.empty() || text.size() > 5) return false;
  u32 value = 0;
  for (char c : text) {
    if (!IsDigit(static_cast<u8>(c))) return false;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  if (value > 0xFFFF) return false;
  *out = static_cast<u16>(value);
  return true;
}

}  // namespace

const char* CtapiResultName(CtResult code, char* scratch, u32 size) {
  switch (code) {
    case kCtOk:
      return "CT_OK";
    case kCtErrInvalid:
      return "CT_ERR_INVALID";
    case kCtErrCt:
      return "CT_ERR_CT";
    case kCtErrTrans:
      return "CT_ERR_TRANS";
    case kCtErrMemory:
      return "CT_ERR_MEMORY";
    case kCtErrHost:
      return "CT_ERR_HOST";
    case kCtErrHtsi:
      return "CT_ERR_HTSI";
    default:
      std::snprintf(scratch, size, "%d", static_cast<int>(code));
      return scratch;
  }
}

void LoadCtapiSettings(CConfig* config) {
  const u32 mode = config ? config->GetDwordDefault(kSection, "Mode", 0) : 0;
  {
    std::lock_guard<std::mutex> guard(gGuard);
    gMode = mode;
  }
  if (!(mode & kCtapiModeEnabled)) return;
  if (mode & kCtapiModeDebug) OsSetEnvironmentVariable(kDebugVariable, "1");
  std::vector<char> list;
  u32 counter = 0;
  while (const char* line = config->GetNumbered(kSection, &counter)) {
    TraceMessage("CTAPI - Configured: '%s'", line);
    const size_t length = std::strlen(line) + 1;
    if (list.size() + length >= kCtapiListCapacity) break;
    list.insert(list.end(), line, line + length);
  }
  std::lock_guard<std::mutex> guard(gGuard);
  gList = std::move(list);
  gHaveList = true;
}

void ReleaseCtapiList() {
  std::lock_guard<std::mutex> guard(gGuard);
  gList.clear();
  gList.shrink_to_fit();
  gHaveList = false;
}

u32 CtapiGetMode() {
  std::lock_guard<std::mutex> guard(gGuard);
  return gMode;
}

CK_RV GetCtapiReaderList(char* buffer, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  std::lock_guard<std::mutex> guard(gGuard);
  if (!gHaveList) return CKR_FUNCTION_FAILED;
  const u32 needed = static_cast<u32>(gList.size());
  if (!buffer) {
    *length = needed;
    return CKR_OK;
  }
  if (*length < needed) {
    *length = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (needed) std::memcpy(buffer, gList.data(), needed);
  *length = needed;
  return CKR_OK;
}

CReaderCTAPI::CReaderCTAPI(const char* line) {
  kind_ = kReaderKindCtapi;
  name_.clear();
  manufacturer_.clear();
  if (!line) return;
  const std::string text = line;
  const size_t first = text.find(',');
  if (first == std::string::npos) return;
  const size_t second = text.find(',', first + 1);
  if (second == std::string::npos) return;
  const std::string path = text.substr(second + 1);
  if (path.empty() || path.size() > kCtapiPathMax) return;
  if (!ParseNumber(text.substr(0, first), &ctn_) || !ParseNumber(text.substr(first + 1, second - first - 1), &pn_))
    return;
  std::memcpy(path_, path.c_str(), path.size() + 1);
  valid_ = true;
}

CReaderCTAPI::~CReaderCTAPI() {
  StopLockDelayThread();
  Release();
}

CtResult CReaderCTAPI::SendCommand(u16 ctn, u8 destination, u8 source, const u8* command, u32 length, u8* response,
                             u32* responseLength) {
  if (!ctData_ || !command || !response || !responseLength || length > 0xFFFF) return kCtErrInvalid;
  if (debug_ & kCtapiDebugDump) Dump("Send", destination, source, command, length, false, nullptr, 0);
  u8 dad = destination;
  u8 sad = source;
  const u16 capacity = static_cast<u16>(std::min<u32>(*responseLength, 0xFFFF));
  u16 got = capacity;
  CtResult result;
  try {
    std::lock_guard<std::mutex> guard(exchange_);
    result = ctData_(ctn, &dad, &sad, static_cast<u16>(length), command, &got, response);
  } catch (...) {
    TraceMessage("CTAPI - Exception thrown by CT_data");
    result = kCtErrInvalid;
  }
  // A library that claims more than the buffer held wrote past it or lies.
  if (result == kCtOk && got > capacity) result = kCtErrMemory;
  if (result != kCtOk) {
    char scratch[8];
    TraceMessage("CTAPI - Function CT_data failed %s", CtapiResultName(result, scratch, sizeof scratch));
    *responseLength = 0;
    return result;
  }
  *responseLength = got;
  if (debug_ & kCtapiDebugDump) Dump("Receive", destination, source, response, got, true, command, length);
  return kCtOk;
}

// PINs and keys that the card commands carry, and secret answers, show as
// their sizes only, as in the APDU trace.
void CReaderCTAPI::Dump(const char* prefix, u8 destination, u8 source, const u8* bytes, u32 length, bool answer,
                        const u8* command, u32 commandLength) {
  const bool toCard = destination == kCtAddressCard;
  bool masked = false;
  if (toCard && !answer) masked = (secretExchange_ || CardCommandDataIsSecret(bytes, length)) && length > 5;
  if (toCard && answer) masked = (secretExchange_ || CardAnswerDataIsSecret(command, commandLength)) && length > 2;
  char text[2 * kDumpBytes + 32];
  if (masked) {
    const u32 head = answer ? 0 : 5;
    int at = HexEncode(bytes, head, text, sizeof text);
    if (at < 0) at = 0;
    const u32 hidden = answer ? length - 2 : length - head;
    std::snprintf(text + at, sizeof text - static_cast<u32>(at), "%s[%u bytes]", head ? " " : "", hidden);
    if (answer) {
      const size_t end = std::strlen(text);
      text[end] = ' ';
      HexEncode(bytes + length - 2, 2, text + end + 1, static_cast<u32>(sizeof text - end - 1));
    }
  } else if (HexEncode(bytes, std::min(length, kDumpBytes), text, sizeof text) < 0) {
    text[0] = 0;
  }
  if (answer) {
    TraceMessage("CTAPI - %s: %s", prefix, text);
  } else {
    TraceMessage("CTAPI - %s: %.2X %.2X %.2X  %s", prefix, ctn_, destination, source, text);
  }
  SecureWipe(text, sizeof text);
}

bool CReaderCTAPI::Initialize() {
  if (!valid_) return false;
  if (library_) return true;
  if (const char* flags = OsGetEnvironmentVariable(kDebugVariable)) {
    char copy[9] = {};
    std::strncpy(copy, flags, 8);
    debug_ = static_cast<u32>(std::strtoul(copy, nullptr, 0));
  }
  bool ok = CReader::Initialize();
  if (!ok) TraceMessage("CTAPI - Generic initialize failed");
  if (ok) {
    library_ = OsLoadLibrary(path_);
    if (!library_) {
      TraceMessage("CTAPI - Failed to load library '%s'", path_);
      ok = false;
    }
  }
  if (ok) {
    const bool driverTrace = debug_ & kCtapiDebugDriver;
    using LogSwitch = void (*)();
    auto logs = reinterpret_cast<LogSwitch>(
        OsGetProcAddress(library_, driverTrace ? "CT_enable_logs" : "CT_disable_logs"));
    if (logs) {
      TraceMessage("CTAPI - %s driver trace", driverTrace ? "Enable" : "Disable");
      logs();
    }
    ctInit_ = reinterpret_cast<CtInitFunction>(OsGetProcAddress(library_, "CT_init"));
    ctClose_ = reinterpret_cast<CtCloseFunction>(OsGetProcAddress(library_, "CT_close"));
    ctData_ = reinterpret_cast<CtDataFunction>(OsGetProcAddress(library_, "CT_data"));
    if (!ctInit_ || !ctClose_ || !ctData_) {
      TraceMessage("CTAPI - Failed to get function addresses for library '%s'", path_);
      // The terminal was never opened: CT_close is not owed.
      ctClose_ = nullptr;
      ok = false;
    }
  }
  if (ok) return StartTerminal();
  Release();
  valid_ = false;
  return false;
}

bool CReaderCTAPI::StartTerminal() {
  bool ok = ctInit_ && ctData_;
  if (ok) {
    CtResult result;
    try {
      result = ctInit_(ctn_, pn_);
    } catch (...) {
      TraceMessage("CTAPI - Exception thrown by CT_init");
      result = kCtErrInvalid;
    }
    if (result != kCtOk) {
      char scratch[8];
      TraceMessage("CTAPI - Function CT_init failed %s", CtapiResultName(result, scratch, sizeof scratch));
      TraceMessage("CTAPI - Failed to initialize library");
      // Nothing was opened: CT_close is not owed.
      ctClose_ = nullptr;
      ok = false;
    }
  }
  if (ok) {
    u8 answer[2];
    u32 length = sizeof answer;
    if (SendCommand(ctn_, kCtAddressTerminal, kCtAddressHost, kResetCt, sizeof kResetCt, answer, &length) !=
        kCtOk) {
      TraceMessage("CTAPI - Failed to send reset card terminal command");
    } else if (length != 2 || !EndsOk(answer, length)) {
      TraceMessage("CTAPI - Bad reset response");
    }
  }
  u8 record[64];
  u32 recordLength = sizeof record;
  if (ok && SendCommand(ctn_, kCtAddressTerminal, kCtAddressHost, kStatusManufacturer, sizeof kStatusManufacturer,
                        record, &recordLength) != kCtOk) {
    TraceMessage("CTAPI - Failed to send get status command");
    TraceMessage("CTAPI - Failed to get status");
    ok = false;
  }
  if (ok && !(recordLength > 18 && u32{record[1]} + 4 == recordLength && EndsOk(record, recordLength))) {
    TraceMessage("CTAPI - Bad reader info response, will use dummy response instead");
    std::memcpy(record, kDummyRecord, sizeof kDummyRecord);
    recordLength = sizeof kDummyRecord;
  }
  u8 units[16];
  u32 unitsLength = sizeof units;
  if (ok && (SendCommand(ctn_, kCtAddressTerminal, kCtAddressHost, kStatusUnits, sizeof kStatusUnits, units,
                         &unitsLength) != kCtOk ||
             !EndsOk(units, unitsLength))) {
    TraceMessage("CTAPI - Bad data status response");
    ok = false;
  }
  if (ok) {
    TakeManufacturerRecord(record, recordLength);
    if ((CtapiGetMode() & kCtapiModeKeypad) && unitsLength >= 4 && u32{units[1]} + 4 == unitsLength) {
      for (u32 i = units[1]; i > 0; --i) {
        if (units[1 + i] == kFunctionalUnitKeypad) {
          hasPinPad_ = true;
          break;
        }
      }
    }
  }
  if (!ok) {
    Release();
    valid_ = false;
    return false;
  }
  valid_ = true;
  return true;
}

void CReaderCTAPI::TakeManufacturerRecord(const u8* record, u32 length) {
  if (length <= 16 || u32{record[1]} + 4 != length) return;
  const u8* manufacturer = record + 2;
  const u8* type = record + 7;
  const u8* version = record + 12;
  char* name = names_;
  char* maker = names_ + kNameSize;
  std::memset(names_, 0, sizeof names_);
  std::memcpy(name, manufacturer, 5);
  name[5] = ' ';
  std::memcpy(name + 6, type, 5);
  u32 end = 11;
  while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == 0)) --end;
  std::snprintf(name + end, kNameSize - end, "%u", pn_);
  std::memcpy(maker, manufacturer, 5);
  maker[5] = 0;
  // The record's bytes are the terminal's: keep the texts printable.
  for (u32 i = 0; i < sizeof names_; ++i) {
    const u8 c = static_cast<u8>(names_[i]);
    if (c && (c < 0x20 || c > 0x7E)) names_[i] = '?';
  }
  name_ = name;
  manufacturer_ = maker;
  if ((version[0] == 'V' || version[0] == 'v') && IsDigit(version[1]) && version[2] == '.' && IsDigit(version[3]) &&
      IsDigit(version[4])) {
    versionMajor_ = static_cast<u8>(version[1] - '0');
    versionMinor_ = static_cast<u8>((version[3] - '0') * 10 + (version[4] - '0'));
    TraceMessage("CTAPI - Info: '%s' '%s' %u.%u", maker, name, versionMajor_, versionMinor_);
  } else if (IsDigit(version[0]) && version[1] == '.' && IsDigit(version[2]) && version[3] == '.' &&
             IsDigit(version[4])) {
    versionMajor_ = static_cast<u8>(version[0] - '0');
    versionMinor_ = static_cast<u8>((version[2] - '0') * 10 + (version[4] - '0'));
    TraceMessage("CTAPI - Info: '%s' '%s' %u.%u.%u", maker, name, versionMajor_, version[2] - '0',
                 version[4] - '0');
  } else {
    TraceMessage("CTAPI - Info: '%s' '%s'", maker, name);
  }
}

bool CReaderCTAPI::Release() {
  if (ctClose_) {
    CtResult result;
    try {
      result = ctClose_(ctn_);
    } catch (...) {
      TraceMessage("CTAPI - Exception thrown by CT_close");
      result = kCtErrInvalid;
    }
    if (result != kCtOk) {
      char scratch[8];
      TraceMessage("CTAPI - Function CT_close failed %s", CtapiResultName(result, scratch, sizeof scratch));
    }
  }
  if (library_) {
    OsFreeLibrary(library_);
    library_ = nullptr;
  }
  ctInit_ = nullptr;
  ctClose_ = nullptr;
  ctData_ = nullptr;
  return true;
}

bool CReaderCTAPI::Connect() { return true; }

bool CReaderCTAPI::Disconnect() { return CReader::Disconnect(); }

CK_RV CReaderCTAPI::CloseCard() { return CKR_OK; }

CK_RV CReaderCTAPI::OpenCard(u8* atr, u32* atrLength, char*, u32) {
  if (!valid_ || !ctData_) return CKR_FUNCTION_FAILED;
  u8 answer[256];
  u32 length = sizeof answer;
  if (SendCommand(ctn_, kCtAddressTerminal, kCtAddressHost, kRequestIcc, sizeof kRequestIcc, answer, &length) !=
      kCtOk) {
    TraceMessage("CTAPI - Failed to send request icc command");
    return CKR_DEVICE_ERROR;
  }
  if (length <= 2) {
    length = sizeof answer;
    if (SendCommand(ctn_, kCtAddressTerminal, kCtAddressHost, kResetIcc, sizeof kResetIcc, answer, &length) !=
        kCtOk) {
      TraceMessage("CTAPI - Failed to send reset icc command");
      return CKR_DEVICE_ERROR;
    }
  }
  // The answer is the ATR and the terminal's status bytes; the card layer
  // wants the ATR alone.
  if (length <= 2) {
    TraceMessage("CTAPI - No answer to reset");
    return CKR_DEVICE_ERROR;
  }
  const u32 atrSize = length - 2;
  if (atrLength) {
    if (!atr || atrSize > *atrLength) {
      TraceMessage("CTAPI - Buffer too small (%d needed)", static_cast<int>(atrSize));
      return CKR_DEVICE_ERROR;
    }
    std::memcpy(atr, answer, atrSize);
    *atrLength = atrSize;
  }
  return CKR_OK;
}

bool CReaderCTAPI::IsCardPresent() {
  if (!valid_ || !ctData_) return false;
  u8 answer[16];
  u32 length = sizeof answer;
  if (SendCommand(ctn_, kCtAddressTerminal, kCtAddressHost, kStatusIcc, sizeof kStatusIcc, answer, &length) !=
      kCtOk)
    return false;
  return length >= 5 && (answer[2] & 0x01);
}

CK_RV CReaderCTAPI::TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) {
  if (!valid_ || !ctData_) {
    pinPadCommand_ = 0;
    return CKR_FUNCTION_FAILED;
  }
  CK_RV result;
  if (pinPadCommand_ & kPinPadVerify) {
    result = VerifyPinPad(command, length, response, responseLength);
  } else if (pinPadCommand_ & kPinPadChange) {
    result = ChangePinPad(command, length, response, responseLength);
  } else if (pinPadCommand_ & kPinPadUnlock) {
    result = UnlockPinPad(command, length, response, responseLength);
  } else if (!responseLength ||
             SendCommand(ctn_, kCtAddressCard, kCtAddressHost, command, length, response, responseLength) != kCtOk) {
    TraceMessage("CTAPI - Failed to send data");
    result = CKR_DEVICE_ERROR;
  } else {
    result = CKR_OK;
  }
  pinPadCommand_ = 0;
  return result;
}

CK_RV CReaderCTAPI::VerifyPinPad(const u8* command, u32 length, u8* response, u32* responseLength) {
  return PinPadCommand(false, command, length, response, responseLength);
}

CK_RV CReaderCTAPI::ChangePinPad(const u8* command, u32 length, u8* response, u32* responseLength) {
  return PinPadCommand(true, command, length, response, responseLength);
}

CK_RV CReaderCTAPI::UnlockPinPad(const u8*, u32, u8*, u32*) {
  TraceMessage("CTAPI - Unlock pin not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CReaderCTAPI::PinPadCommand(bool modify, const u8* command, u32 n, u8* response, u32* responseLength) {
  const char* failure = modify ? "CTAPI - Failed to change pin" : "CTAPI - Failed to perform verification";
  // The embedded command and the frame must fit one short APDU.
  if (!command || n < (modify ? 5u : 4u) || n > 240 || !response || !responseLength || *responseLength < 2) {
    TraceMessage("%s", failure);
    return CKR_DEVICE_ERROR;
  }
  const u32 minimum = modify ? 21 : 13;
  const u8 l = (n >= minimum && command[5] != command[6]) ? static_cast<u8>(command[5] & 0x0F) : 0;
  const bool bcd = pinPadCommand_ & kPinPadBcd;
  std::vector<u8> frame;
  frame.reserve(n + 13);
  frame.insert(frame.end(), {0x20, static_cast<u8>(modify ? 0x19 : 0x18), 0x01, 0x00});
  frame.push_back(static_cast<u8>(n + (modify ? 8 : 7)));
  frame.push_back(0x52);
  frame.push_back(static_cast<u8>(n + (modify ? 3 : 2)));
  frame.push_back(static_cast<u8>((l << 4) | (bcd ? 0 : 1)));
  frame.push_back(l > 0 ? 7 : 6);
  if (modify) frame.push_back(static_cast<u8>((n - 5) / 2 + (l > 0 ? 8 : 6)));
  frame.insert(frame.end(), command, command + n);
  frame.insert(frame.end(), {0x80, 0x01, 0x0A});
  u8 answer[kPinPadAnswerMax];
  u32 got = sizeof answer;
  const CtResult sent = SendCommand(ctn_, kCtAddressTerminal, kCtAddressHost, frame.data(),
                              static_cast<u32>(frame.size()), answer, &got);
  SecureWipe(frame.data(), static_cast<u32>(frame.size()));
  if (sent != kCtOk || got != 2) {
    TraceMessage("%s", failure);
    return CKR_DEVICE_ERROR;
  }
  response[0] = answer[0];
  response[1] = answer[1];
  *responseLength = 2;
  if (answer[0] == 0x64 && (answer[1] == 0x00 || answer[1] == 0x01)) {
    TraceMessage("CTAPI - Pin pad %s", answer[1] == 0x00 ? "timeout" : "cancelled");
    return 1;
  }
  return CKR_OK;
}
