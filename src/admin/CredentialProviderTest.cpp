#include "admin/CredentialProviderTest.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Command.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateSources.h"
#include "logon/PromptPin.h"
#include "pki/Certificate.h"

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
  if (StartsWith(text, "credui") || StartsWith(text, "crt")) {
    // The Windows credential and certificate dialogs have no stand-in.
    TraceMessage("CredentialProvider - Test '%s' not available", text);
    return 1;
  }
  CommandSetUnknownSubcommand(text);
  return kCommandFailed;
}
