#include "core/WebAuthn.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/JsonText.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "system/LoadWebAuthn.h"
#include "system/OsWindow.h"

const char* const kWebAuthnClientDataTemplate =
    "{\"type\":\"webauthn.create\",\"challenge\":\"{CHALLENGE}\",\"origin\":\"{ORIGIN}\","
    "\"crossOrigin\":{CROSS-ORIGIN}}";
const char* const kWebAuthnCreateResultTemplate =
    "{\"publicKeyCredential\": {\"id\": \"{CRED-ID}\", \"response\": {\"attestationObject\": "
    "\"{ATTESTATION-OBJECT}\", \"clientDataJSON\": \"{CLIENT-DATA}\"}, \"clientExtensionResults\": "
    "{\"hmac-secret\": {HMAC-SECRET}}}, \"displayName\": \"{CRED-DISPLAY-NAME}\"}";

namespace {

constexpr u32 kMaxAlgorithms = 4;
constexpr u32 kTimeoutMilliseconds = 60000;
constexpr u32 kAttachmentCrossPlatform = 2;
constexpr u32 kUserVerificationRequired = 1;
constexpr u32 kAttestationDirect = 3;
constexpr u32 kOptionsVersion = 7;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char* CopyRange(const char* from, const char* to) {
  size_t n = static_cast<size_t>(to - from);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, from, n);
  copy[n] = 0;
  return copy;
}

// The value starting at `at`, or null.
char* ReadValue(const char* at) {
  if (*at == '"') {
    const char* end = std::strchr(at + 1, '"');
    if (!end || end == at + 1) return nullptr;
    return CopyRange(at + 1, end);
  }
  if (*at == '{' || *at == '[') {
    char open = *at;
    char close = open == '{' ? '}' : ']';
    u32 depth = 0;
    for (const char* p = at; *p; ++p) {
      if (*p == open) {
        ++depth;
      } else if (*p == close && --depth == 0) {
        return CopyRange(at, p + 1);
      }
    }
    return nullptr;
  }
  const char* end = at;
  while (*end && *end != ',' && *end != ']' && *end != '}') ++end;
  while (end > at && IsBlank(end[-1])) --end;
  if (end == at) return nullptr;
  return CopyRange(at, end);
}

std::string Escaped(std::string_view text) {
  std::string quoted = JsonEncodeString(text);
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

void ReplaceAll(std::string* text, std::string_view marker, std::string_view value) {
  size_t at = 0;
  while ((at = text->find(marker, at)) != std::string::npos) {
    text->replace(at, marker.size(), value);
    at += value.size();
  }
}

// The custom template of section "Custom" when it holds both markers.
char* TemplateOf(const char* key, const char* first, const char* second, const char* builtIn) {
  char* custom = GetConfigStringDup("Custom", key, false);
  if (custom && StrFind(custom, first) && StrFind(custom, second)) return custom;
  std::free(custom);
  return StrDuplicate(builtIn);
}

struct Owned {
  char* text = nullptr;
  Owned() = default;
  explicit Owned(char* t) : text(t) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { std::free(text); }
  void Reset(char* t) {
    std::free(text);
    text = t;
  }
  const char* Or(const char* fallback) const { return text ? text : fallback; }
};

struct Wide {
  char16_t* text = nullptr;
  explicit Wide(const char* utf8) {
    if (utf8) Utf8ToWide(utf8, &text);
  }
  Wide(const Wide&) = delete;
  Wide& operator=(const Wide&) = delete;
  ~Wide() { std::free(text); }
};

void Dump(const char* name, const char* text) {
  if (text) TraceDumpData(name, text, static_cast<u32>(std::strlen(text)));
}

char* DisplayName() {
  char* name = GetConfigStringDup("Custom", "WebAuthN_FormatCredDisplayName", false);
  if (!name) name = StrDuplicate("{product-name}: {date-string-local}");
  return name ? ExpandVariablesDup(name) : nullptr;
}

// The host of a site text ("scheme://host[:port][/...]"), lower case.
std::string SiteHost(const char* site) {
  const char* at = std::strstr(site, "://");
  at = at ? at + 3 : site;
  std::string host;
  for (; *at && *at != ':' && *at != '/'; ++at) host += static_cast<char>(std::tolower(static_cast<u8>(*at)));
  return host;
}

// The relying party of a page is its own host or a registrable suffix of
// it (one with a dot, so never a bare top-level name).
bool RelyingPartyFits(const std::string& rpId, const std::string& host) {
  if (rpId.empty() || host.empty()) return false;
  if (rpId == host) return true;
  return rpId.find('.') != std::string::npos && host.size() > rpId.size() + 1 &&
         host.compare(host.size() - rpId.size(), rpId.size(), rpId) == 0 &&
         host[host.size() - rpId.size() - 1] == '.';
}

char* ProcessJsonRequest(const char* request, const char* site) {
  Dump("webauthn_request.json", request);
  Owned challenge(JsonGetValue(request, "challenge"));
  if (!challenge.text) {
    TraceMessage("WebAuthN - Request without challenge");
    return nullptr;
  }
  Owned rp(JsonGetValue(request, "rp"));
  Owned rpId, rpName;
  if (rp.text) {
    rpId.Reset(JsonGetValue(rp.text, "id"));
    rpName.Reset(JsonGetValue(rp.text, "name"));
  }
  TraceMessage("WebAuthN - Relying party '%s' '%s'", rpId.Or(""), rpName.Or(""));
  Owned user(JsonGetValue(request, "user"));
  Owned userId, userName, userDisplay;
  if (user.text) {
    userId.Reset(JsonGetValue(user.text, "id"));
    userName.Reset(JsonGetValue(user.text, "name"));
    userDisplay.Reset(JsonGetValue(user.text, "displayName"));
  }
  TraceMessage("WebAuthN - User '%s' '%s' '%s'", userId.Or(""), userName.Or(""), userDisplay.Or(""));
  Owned params(JsonGetValue(request, "pubKeyCredParams"));
  i32 algorithms[kMaxAlgorithms] = {};
  if (params.text) {
    for (u32 i = 0; i < kMaxAlgorithms; ++i) {
      Owned alg(JsonGetNthValue(params.text, "alg", i));
      if (!alg.text) continue;
      TraceMessage("WebAuthN - Algorithm '%s'", alg.text);
      algorithms[i] = static_cast<i32>(TextToNumber(alg.text));
    }
  }
  Owned extensions(JsonGetValue(request, "extensions"));
  Owned hmac;
  if (extensions.text) hmac.Reset(JsonGetValue(extensions.text, "hmacCreateSecret"));
  TraceMessage("WebAuthN - HMAC secret '%s'", hmac.Or(""));
  i32 hmacSecret = hmac.text && std::strcmp(hmac.text, "true") == 0 ? 1 : 0;

  std::string origin = rpId.Or("");
  if (site) {
    std::string id = origin;
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<u8>(c)));
    if (!RelyingPartyFits(id, SiteHost(site))) {
      TraceMessage("WebAuthN - Relying party '%s' not allowed for '%s'", rpId.Or(""), site);
      return nullptr;
    }
    // A page's credential is for its own origin, whatever it asks.
    origin = site;
  } else if (origin.find("://") == std::string::npos) {
    origin = "https://" + origin;
  }
  Owned clientTemplate(WebAuthnClientDataTemplate());
  if (!clientTemplate.text) return nullptr;
  // The values go into JSON strings: escaped, so that none ends its string.
  std::string clientData = clientTemplate.text;
  ReplaceAll(&clientData, "{CHALLENGE}", Escaped(challenge.text));
  ReplaceAll(&clientData, "{ORIGIN}", Escaped(origin));
  ReplaceAll(&clientData, "{CROSS-ORIGIN}", "false");

  Wide wideRpId(rpId.text), wideRpName(rpName.text), wideUserName(userName.text),
      wideUserDisplay(userDisplay.text);
  u8* userIdBytes = nullptr;
  int userIdLength = userId.text ? Base64UrlDecode(&userIdBytes, userId.text, StrLength(userId.text)) : -1;
  Owned userIdOwner(reinterpret_cast<char*>(userIdBytes));
  WebAuthnRpEntity rpEntity{1, wideRpId.text, wideRpName.text, nullptr};
  WebAuthnUserEntity userEntity{1,       userIdLength > 0 ? static_cast<u32>(userIdLength) : 0u,
                                userIdBytes, wideUserName.text,
                                nullptr, wideUserDisplay.text};
  WebAuthnCoseParameter parameter[kMaxAlgorithms];
  u32 parameterCount = 0;
  for (i32 algorithm : algorithms) {
    if (algorithm != 0) parameter[parameterCount++] = {1, u"public-key", algorithm};
  }
  WebAuthnCoseParameters parameters{parameterCount, parameter};
  WebAuthnClientData client{1, static_cast<u32>(clientData.size()),
                            reinterpret_cast<const u8*>(clientData.data()), u"SHA-256"};
  WebAuthnExtension extension{u"hmac-secret", sizeof hmacSecret, &hmacSecret};
  WebAuthnMakeCredentialOptions options{};
  options.version = kOptionsVersion;
  options.timeoutMilliseconds = kTimeoutMilliseconds;
  options.extensions = {1, &extension};
  options.authenticatorAttachment = kAttachmentCrossPlatform;
  options.requireResidentKey = 1;
  options.userVerification = kUserVerificationRequired;
  options.attestationConveyance = kAttestationDirect;

  CLoadWebAuthN& loader = LoadWebAuthN();
  void* answer = nullptr;
  i32 result = loader.WebAuthNAuthenticatorMakeCredential(OsGetForegroundWindow(), &rpEntity, &userEntity,
                                                          &parameters, &client, &options, &answer);
  if (result < 0 || !answer) {
    TraceMessage("WebAuthN - Make credential failed 0x%.8X", static_cast<u32>(result));
    if (answer) loader.WebAuthNFreeCredentialAttestation(answer);
    return nullptr;
  }
  const auto* attestation = static_cast<const WebAuthnCredentialAttestation*>(answer);
  Owned credentialId(Base64UrlEncode(attestation->credentialId, attestation->credentialIdLength));
  Owned attestationObject(
      Base64UrlEncode(attestation->attestationObject, attestation->attestationObjectLength));
  Owned statement(Base64UrlEncode(attestation->attestation, attestation->attestationLength));
  Owned authData(Base64UrlEncode(attestation->authenticatorData, attestation->authenticatorDataLength));
  loader.WebAuthNFreeCredentialAttestation(answer);
  Owned clientDataText(Base64UrlEncode(clientData.data(), static_cast<u32>(clientData.size())));

  Owned display(DisplayName());
  TraceMessage("WebAuthN - New credential '%s' '%s'", credentialId.Or(""), display.Or(""));
  Dump("webauthn_clientData.txt", clientDataText.text);
  Dump("webauthn_attestationObj.txt", attestationObject.text);
  Dump("webauthn_attestation.txt", statement.text);
  Dump("webauthn_attestAuthData.txt", authData.text);
  if (!credentialId.text || !attestationObject.text || !statement.text || !authData.text ||
      !clientDataText.text) {
    TraceMessage("WebAuthN - The attestation is incomplete");
    return nullptr;
  }
  Owned resultTemplate(WebAuthnCreateResultTemplate());
  if (!resultTemplate.text) return nullptr;
  std::string response = resultTemplate.text;
  ReplaceAll(&response, "{CRED-ID}", credentialId.text);
  ReplaceAll(&response, "{CRED-DISPLAY-NAME}", Escaped(display.Or("")));
  ReplaceAll(&response, "{CLIENT-DATA}", clientDataText.text);
  ReplaceAll(&response, "{ATTESTATION-OBJECT}", attestationObject.text);
  ReplaceAll(&response, "{ATTESTATION}", statement.text);
  ReplaceAll(&response, "{ATTEST-AUTH-DATA}", authData.text);
  ReplaceAll(&response, "{HMAC-SECRET}", hmacSecret ? "true" : "false");
  Dump("webauthn_response.json", response.c_str());
  return StrDuplicate(response.c_str());
}

}  // namespace

char* JsonGetNthValue(const char* text, const char* name, u32 n) {
  if (!text || !name) return nullptr;
  std::string quoted = std::string("\"") + name + "\"";
  const char* at = text;
  while ((at = std::strstr(at, quoted.c_str())) != nullptr) {
    at += quoted.size();
    const char* p = at;
    while (IsBlank(*p)) ++p;
    if (*p != ':') continue;
    if (n > 0) {
      --n;
      continue;
    }
    ++p;
    while (IsBlank(*p)) ++p;
    return ReadValue(p);
  }
  return nullptr;
}

char* JsonGetValue(const char* text, const char* name) { return JsonGetNthValue(text, name, 0); }

char* WebAuthnClientDataTemplate() {
  return TemplateOf("WebAuthN_FormatClientData", "{CHALLENGE}", "{ORIGIN}", kWebAuthnClientDataTemplate);
}

char* WebAuthnCreateResultTemplate() {
  return TemplateOf("WebAuthN_FormatCreateResult", "{CRED-ID}", "{CLIENT-DATA}", kWebAuthnCreateResultTemplate);
}

char* WebAuthnProcessRequest(const char* text) { return WebAuthnProcessRequestForSite(text, nullptr); }

char* WebAuthnProcessRequestForSite(const char* text, const char* site) {
  if (!text) return nullptr;
  if (std::strchr(text, '{')) return ProcessJsonRequest(text, site);
  u8* decoded = nullptr;
  int length = Base64UrlDecode(&decoded, text, StrLength(text));
  if (length <= 0) {
    std::free(decoded);
    TraceMessage("WebAuthN - The request is neither JSON nor base64url");
    return nullptr;
  }
  Owned request(reinterpret_cast<char*>(decoded));
  if (std::strlen(request.text) != static_cast<size_t>(length) || !std::strchr(request.text, '{')) {
    TraceMessage("WebAuthN - The request is neither JSON nor base64url");
    return nullptr;
  }
  Owned answer(ProcessJsonRequest(request.text, site));
  if (!answer.text) return nullptr;
  char* encoded = Base64Encode(answer.text, StrLength(answer.text));
  return encoded;
}
