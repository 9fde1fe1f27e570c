// Hostile buffers on both sides of the credential dialog: as the logon
// that pre-fills the dialog's stand-in, whose answer must then read back
// with the entered PIN wherever the pre-filled logon read, and as the
// dialog's answer to the PIN prompt, which gives a PIN only when the
// answer holds a protected one that fits. A broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonHelpers.h"
#include "logon/PromptPin.h"
#include "platform/Credui.h"
#include "system/LoadCredui.h"
#include "system/LoadOle32.h"

namespace fuzz {

inline void CredUiRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void CredUiAnswerFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x4000) return;
  FuzzRoot();
  const u32 length = static_cast<u32>(size);
  PlatformCredUiClear();

  // The buffer pre-fills the dialog, which answers with a PIN.
  PlatformCredUiAnswerPin("4711");
  WinCredUiInfo info{sizeof(WinCredUiInfo), nullptr, u"m", u"c", nullptr};
  void* answer = nullptr;
  u32 answerSize = 0;
  const u32 result = LoadCredui().CredUIPromptForWindowsCredentialsW(
      &info, 0, nullptr, size ? data : nullptr, length, &answer, &answerSize, nullptr, kCredUiWinInCredOnly);
  CredUiRequire(result == 0 && answer);
  const bool prefillReads = ParseCertificateLogon(data, length, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr);
  char16_t* sealed = nullptr;
  const bool answerReads = ParseCertificateLogon(static_cast<const u8*>(answer), answerSize, nullptr, nullptr,
                                                 &sealed, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (prefillReads) CredUiRequire(answerReads);
  if (answerReads) {
    char16_t* plain = nullptr;
    CredUiRequire(sealed && ProtectPin(false, sealed, &plain));
    CredUiRequire(plain && std::u16string(plain) == u"4711");
    std::free(plain);
  }
  std::free(sealed);
  LoadOle32().CoTaskMemFree(answer);

  // The buffer as the dialog's answer.
  PlatformCredUiAnswerBuffer(std::vector<u8>(data, data + size));
  char pin[16];
  std::memset(pin, 'z', sizeof pin);
  const bool entered = PromptPinByCredUI(nullptr, "c", "m", nullptr, "p", "c", 0, pin, sizeof pin);
  CredUiRequire(std::memchr(pin, 0, sizeof pin) != nullptr);
  CredUiRequire(entered == (pin[0] != 0));
  PlatformCredUiClear();
}

}  // namespace fuzz
