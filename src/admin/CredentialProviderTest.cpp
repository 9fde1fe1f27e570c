#include "admin/CredentialProviderTest.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Command.h"
#include "core/Option.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateSources.h"
#include "logon/PromptPin.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCredui.h"
#include "system/LoadCrypt32.h"
#include "system/LoadOle32.h"
#include "system/OsError.h"
#include "winprov/CspSettings.h"

namespace {

// A logon buffer is far below this.
constexpr u32 kMaxBufferFile = 1024 * 1024;
constexpr u32 kPinRoom = 64;

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The PIN prompt for "CSP,container", or for the certificate of a
// thumbprint in the credential provider's certificate list.
u32 TestPinPrompt(const char* argument) {
  while (*argument == ' ') ++argument;
  const char* comma = std::strchr(argument, ',');
  const std::string provider = comma ? std::string(argument, comma) : std::string();
  CertificateRecord* certificate = comma ? nullptr : FindCertificateEntry(argument);
  if (!comma && !certificate) {
    TraceMessage("CredentialProvider - No certificate '%s'", argument);
    return 1;
  }
  char pin[kPinRoom] = {};
  const bool ok = PromptPinByCredUI(nullptr, "My title", "My subtitle", certificate,
                                    comma ? provider.c_str() : nullptr, comma ? comma + 1 : nullptr, 0, pin,
                                    sizeof pin);
  SecureWipe(pin, sizeof pin);
  if (certificate) CertificateFree(certificate);
  return ok ? 0 : 1;
}

constexpr u32 kCredUiInfoSize = 40;
constexpr u32 kProvRsaFull = 1;
constexpr u32 kErrorNotSupported = 50;

// The credential dialog with the test's caption and message and nothing
// else; a missing dialog library does nothing.
u32 TestCredUIPrompt() {
  TraceMessage("CredentialProvider - Test credential ...");
  WinCredUiInfo info{kCredUiInfoSize, nullptr, u"My credential message", u"My credential caption", nullptr};
  u32 package = 0, size = 0;
  void* answer = nullptr;
  i32 save = 0;
  const u32 result =
      LoadCredui().CredUIPromptForWindowsCredentialsW(&info, 0, &package, nullptr, 0, &answer, &size, &save, 0);
  if (result == kErrorNotSupported) return 1;
  if (result == 0 && answer) {
    SecureWipe(answer, size);
    LoadOle32().CoTaskMemFree(answer);
  }
  TraceMessage("CredentialProvider - Test credential ... DONE");
  return result == 0 ? 0 : 1;
}

// The user certificate store of a provider's verification context, traced.
// The certificate selection dialog has no stand-in: it is left out as for
// a missing dialog library.
u32 TestCspCertificates(const char* text) {
  char provider[256] = {};
  u32 type = kProvRsaFull;
  if ((!HelperGetOption(text, "-csp", provider, sizeof provider) || !provider[0]) &&
      !CspGetProviderName(provider, sizeof provider, &type))
    return 1;
  WinCryptProv context = 0;
  if (!LoadAdvapi32().CryptAcquireContextW(&context, nullptr, provider, kProvRsaFull, kWinCryptVerifyContext)) {
    TraceMessage("CredentialProvider - Unable to open '%s' (0x%08X)", provider, OsGetLastError());
    return 1;
  }
  u64 handle = 0;
  u32 length = sizeof handle;
  const bool read =
      LoadAdvapi32().CryptGetProvParam(context, kWinPpUserCertStore, reinterpret_cast<u8*>(&handle), &length, 0) != 0;
  LoadAdvapi32().CryptReleaseContext(context, 0);
  void* store = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  if (!read || !store) {
    TraceMessage("CredentialProvider - No certificate store of '%s'", provider);
    return 1;
  }
  const u32 count = CertStoreTrace(store);
  TraceMessage("CredentialProvider - %u certificates of '%s'", count, provider);
  LoadCrypt32().CertCloseStore(store, 0);
  return 0;
}

u32 RunCommand(void*, const char*, const char* rest) { return CredentialProviderTest(rest); }

[[maybe_unused]] const bool g_registered = CommandRegister("-cp test ", RunCommand);

}  // namespace

bool TestDecodeLogonBuffer(const char* file) {
  u8* content = nullptr;
  const u32 length = file && *file ? HelperReadFile(&content, file) : 0;
  if (!content) {
    TraceMessage("CredentialProvider - Unable to read '%s'", file ? file : "");
    return false;
  }
  std::string digits;
  if (length <= kMaxBufferFile) {
    for (u32 i = 0; i < length; ++i)
      if (std::isxdigit(content[i])) digits.push_back(static_cast<char>(content[i]));
  }
  std::free(content);
  u8* buffer = nullptr;
  u32 size = 0;
  if (digits.size() % 2 || !HexDecodeDup(digits.c_str(), &buffer, &size)) {
    TraceMessage("CredentialProvider - No logon buffer in '%s'", file);
    return false;
  }
  TraceLogonBuffer(buffer, size);
  char *csp = nullptr, *container = nullptr, *card = nullptr, *reader = nullptr, *pin = nullptr;
  u32 keySpec = 0;
  const bool ok = ParseLogonBufferNoUser(buffer, size, &csp, &container, &card, &reader, &keySpec, &pin);
  if (ok)
    TraceMessage("CredentialProvider - Logon buffer CSP '%s', container '%s', card '%s', reader '%s', key spec %u",
                 csp ? csp : "", container ? container : "", card ? card : "", reader ? reader : "", keySpec);
  else
    TraceMessage("CredentialProvider - Logon buffer not parsed");
  if (pin) SecureWipe(pin, StrLength(pin));
  for (char* text : {csp, container, card, reader, pin}) std::free(text);
  SecureWipe(buffer, size);
  std::free(buffer);
  return ok;
}

u32 CredentialProviderTest(const char* text) {
  if (!text) text = "";
  if (StartsWith(text, "decode ")) return TestDecodeLogonBuffer(text + 7) ? 0 : 1;
  if (StartsWith(text, "pin")) return TestPinPrompt(text[3] ? text + 4 : "");
  if (StartsWith(text, "credui")) return TestCredUIPrompt();
  if (StartsWith(text, "crt")) return TestCspCertificates(text);
  CommandSetUnknownSubcommand(text);
  return kCommandFailed;
}
