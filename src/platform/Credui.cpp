#include "platform/Credui.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/Memory.h"
#include "platform/DataProtection.h"
#include "platform/MessageTable.h"
#include "platform/PlatformText.h"

namespace {

constexpr u32 kInfoSize = 40;
constexpr u32 kLogonHeader = 72;
constexpr u32 kCertificateLogon = 13;
constexpr u32 kCertificateUnlockLogon = 15;
constexpr u32 kPinField = 40;
constexpr u32 kPinMax = 256;

struct Answer {
  enum Kind { Pin, Cancel, Buffer } kind;
  std::string pin;
  std::vector<u8> buffer;
  ~Answer() {
    if (!pin.empty()) SecureWipe(pin.data(), static_cast<u32>(pin.size()));
  }
};

struct State {
  std::mutex lock;
  std::deque<Answer> answers;
  std::vector<PlatformCredUiPrompt> prompts;
};

State& Shared() {
  // Never destroyed: a prompt may come after the statics.
  static State* state = new State;
  return *state;
}

std::atomic<PlatformPinPrompt> g_prompt{nullptr};
thread_local u32 t_timeLimit = 0;

u32 Get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 Get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u64 Get64(const u8* p) { return Get32(p) | (static_cast<u64>(Get32(p + 4)) << 32); }
void Put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void Put64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The text the dialog shows for the error of the last try.
std::string ErrorText(u32 code) {
  if (code == 0) return {};
  char text[512];
  if (MessageTableFormat(code, text, sizeof text) == 0) {
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
  }
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The pre-filled logon with the protected PIN placed behind it, or a bare
// type-13 logon. The old PIN bytes, if any, are wiped.
u32 PackAnswer(const u8* input, u32 inputSize, const std::u16string& protectedPin, void** out, u32* outSize) {
  std::vector<u8> logon;
  if (input && inputSize >= kLogonHeader && inputSize < 0x100000 &&
      (Get32(input) == kCertificateLogon || Get32(input) == kCertificateUnlockLogon)) {
    logon.assign(input, input + inputSize);
    const u64 at = Get64(&logon[kPinField + 8]);
    const u32 length = Get16(&logon[kPinField]);
    if (at >= kLogonHeader && at <= logon.size() && length <= logon.size() - at) SecureWipe(&logon[at], length);
  } else {
    logon.assign(kLogonHeader, 0);
    Put32(logon.data(), kCertificateLogon);
  }
  const u32 bytes = static_cast<u32>(protectedPin.size() * 2);
  Put16(&logon[kPinField], bytes);
  Put16(&logon[kPinField + 2], bytes ? bytes + 2 : 0);
  Put64(&logon[kPinField + 8], 0);
  if (bytes) {
    if (logon.size() % 2) logon.push_back(0);
    Put64(&logon[kPinField + 8], logon.size());
    const u8* units = reinterpret_cast<const u8*>(protectedPin.c_str());
    logon.insert(logon.end(), units, units + bytes + 2);
  }
  // The COM task allocator's memory (CoTaskMemFree).
  void* buffer = std::malloc(logon.size());
  if (!buffer) return kCredUiErrorNoMemory;
  std::memcpy(buffer, logon.data(), logon.size());
  *out = buffer;
  *outSize = static_cast<u32>(logon.size());
  return 0;
}

u32 CredUIPromptForWindowsCredentialsW(const WinCredUiInfo* info, u32 authError, u32* authPackage,
                                       const void* inBuffer, u32 inSize, void** outBuffer, u32* outSize,
                                       i32* save, u32 flags) {
  if (!outBuffer || !outSize || (info && info->size != kInfoSize) || (inSize && !inBuffer))
    return kCredUiErrorInvalidParameter;
  *outBuffer = nullptr;
  *outSize = 0;
  if ((flags & kCredUiWinGeneric) && (flags & kCredUiWinAuthPackageOnly)) return kCredUiErrorInvalidFlags;
  if (save) *save = 0;
  (void)authPackage;
  PlatformCredUiPrompt prompt{};
  if (info) {
    prompt.parent = info->parent;
    if (info->caption) prompt.caption = info->caption;
    if (info->message) prompt.message = info->message;
  }
  prompt.authError = authError;
  prompt.flags = flags;
  const u8* input = static_cast<const u8*>(inBuffer);
  if (inSize) prompt.input.assign(input, input + inSize);
  Answer answer{Answer::Cancel, {}, {}};
  bool given = false;
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    s.prompts.push_back(prompt);
    if (!s.answers.empty()) {
      answer.kind = s.answers.front().kind;
      answer.pin.swap(s.answers.front().pin);
      answer.buffer.swap(s.answers.front().buffer);
      s.answers.pop_front();
      given = true;
    }
  }
  if (!given) {
    PlatformPinPrompt ask = g_prompt.load();
    char pin[kPinMax] = {};
    if (ask && ask(PlatformToUtf8(info ? info->caption : nullptr).c_str(),
                   PlatformToUtf8(info ? info->message : nullptr).c_str(), ErrorText(authError).c_str(),
                   t_timeLimit, pin, sizeof pin)) {
      answer.kind = Answer::Pin;
      answer.pin = pin;
    }
    SecureWipe(pin, sizeof pin);
  }
  if (answer.kind == Answer::Cancel) return kCredUiErrorCancelled;
  if (answer.kind == Answer::Buffer) {
    void* buffer = std::malloc(answer.buffer.empty() ? 1 : answer.buffer.size());
    if (!buffer) return kCredUiErrorNoMemory;
    if (!answer.buffer.empty()) std::memcpy(buffer, answer.buffer.data(), answer.buffer.size());
    *outBuffer = buffer;
    *outSize = static_cast<u32>(answer.buffer.size());
    return 0;
  }
  std::u16string wide = PlatformToUtf16(answer.pin);
  std::u16string sealed;
  if (!wide.empty()) {
    std::vector<char16_t> output(wide.size() * 2 + 512, 0);
    u32 count = static_cast<u32>(output.size());
    const bool ok =
        PlatformCredProtect(false, wide.c_str(), static_cast<u32>(wide.size() + 1), output.data(), &count);
    SecureWipe(wide.data(), static_cast<u32>(wide.size() * 2));
    if (!ok) return kCredUiErrorCancelled;
    sealed.assign(output.data());
  }
  return PackAnswer(input, inSize, sealed, outBuffer, outSize);
}

const PlatformFunction kCredui[] = {
    {"CredUIPromptForWindowsCredentialsW", PlatformAddress(CredUIPromptForWindowsCredentialsW)},
};

}  // namespace

std::vector<PlatformCredUiPrompt> PlatformCredUiPrompts() {
  std::lock_guard<std::mutex> guard(Shared().lock);
  return Shared().prompts;
}

void PlatformCredUiAnswerPin(const std::string& pin) {
  std::lock_guard<std::mutex> guard(Shared().lock);
  Shared().answers.push_back(Answer{Answer::Pin, pin, {}});
}

void PlatformCredUiAnswerCancel() {
  std::lock_guard<std::mutex> guard(Shared().lock);
  Shared().answers.push_back(Answer{Answer::Cancel, {}, {}});
}

void PlatformCredUiAnswerBuffer(const std::vector<u8>& buffer) {
  std::lock_guard<std::mutex> guard(Shared().lock);
  Shared().answers.push_back(Answer{Answer::Buffer, {}, buffer});
}

void PlatformCredUiClear() {
  std::lock_guard<std::mutex> guard(Shared().lock);
  Shared().answers.clear();
  Shared().prompts.clear();
}

void PlatformCredUiSetPinPrompt(PlatformPinPrompt prompt) { g_prompt.store(prompt); }

u32 PlatformCredUiSetTimeLimit(u32 seconds) {
  const u32 old = t_timeLimit;
  t_timeLimit = seconds;
  return old;
}

const PlatformFunction* PlatformCreduiFunctions(u32* count) {
  *count = sizeof kCredui / sizeof kCredui[0];
  return kCredui;
}
