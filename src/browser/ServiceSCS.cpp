/*
 * Serves signing requests that web pages send to this machine over HTTP or HTTPS. The transport
 * hands in bytes by channel; they are gathered until a request is whole, routed by its beginning
 * and answered into the caller's buffer. GET and POST signing meet in one function that checks the
 * content and the origin, sets up the plugin object, runs "Sign" and wraps the result as JSON. A
 * plain and a secure instance run side by side, each with its own settings, which must be loaded
 * before it listens. The command line uses a short-lived instance that loads settings but does not
 * listen.
 */
#include "browser/ServiceSCS.h"

#include <cstdlib>
#include <cstring>

#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "browser/PluginExports.h"
#include "browser/ScsJson.h"
#include "browser/ScsRequest.h"
#include "core/Command.h"
#include "core/Compress.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperProcess.h"
#include "core/HelperText.h"
#include "core/HelperView.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/Certificate.h"
#include "pki/CertificateName.h"
#include "pki/Der.h"
#include "pki/SignatureAlgorithm.h"
#include "system/DataStore.h"

namespace {

// Both limits count the decoded bytes behind the "origin|" prefix of an authentication request,
// not the base64 text.
constexpr u32 kNonceMin = 64;
constexpr u32 kNonceMax = 1024;
// Equal to the SHA256 entry of kHashOids; it is used when a request names no hash or one the table
// lacks.
constexpr const char* kDefaultHashOid = "2.16.840.1.101.3.4.2.1";
// What "Sign" answers beyond success, as the replies name them.
constexpr u32 kSignInternalError = 5;
// This result and kSignInvalid are both answered with 400, kSignInternalError with 500, and any
// other nonzero result with 401.
constexpr u32 kSignBadRequest = 6;
constexpr u32 kSignInvalid = 99;

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// The length test comes first, so a text shorter than the prefix is no match.
bool StartsNoCase(const std::string& text, const char* prefix) {
  const u32 n = StrLength(prefix);
  return text.size() >= n && StrCompareNoCaseN(text.c_str(), prefix, n) == 0;
}

// A null pointer stands for a member the request did not give and equals no word; an absent
// signatureType is therefore neither "signature" nor "cms".
bool EqualsNoCase(const std::string* text, const char* word) {
  return text && StrCompareNoCase(text->c_str(), word) == 0;
}

// Success means at least one decoded byte. Empty text fails without a call to the decoder, and a
// failure gives an empty vector, so callers must look at ok to tell why they got nothing.
std::vector<u8> FromBase64(const std::string& text, bool* ok) {
  u8* out = nullptr;
  const int n = text.empty() ? -1 : Base64Decode(&out, text.c_str(), static_cast<u32>(text.size()));
  *ok = n > 0;
  std::vector<u8> bytes(out, out + (n > 0 ? n : 0));
  std::free(out);
  return bytes;
}

// The encoder's buffer is copied and freed here; a null from it becomes an empty string.
std::string ToBase64(const u8* bytes, u32 length) {
  char* text = Base64Encode(bytes, length);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

struct StatusText {
  u32 code;
  const char* phrase;
  const char* description;
};
// The replies take their reasonText from here, the successful sign reply included, so the 200
// entry is in use as well.
constexpr StatusText kStatusTexts[] = {
    {200, "OK", "Signature was created successfully"},
    {400, "Bad Request", "Request was malformed"},
    {401, "Unauthorized", "End user cancelled operation"},
    {403, "Forbidden", "Request was denied"},
    {404, "Not Found", "Resource was not found"},
    {413, "Request Entity Too Large", "Request size was too big"},
    {500, "Internal Server Error", "Server is not working properly"},
    {501, "Not Implemented", "Requested functionality is not implemented"},
};

// One shape for two tables that are searched in opposite directions: kSignatureNames by OID,
// kHashOids by name.
struct OidName {
  const char* oid;
  const char* name;
};
// The names are more than labels: ScsConvertEcdsaSignature looks for "ECDSA" in them to decide
// whether a signature has to be re-encoded, so a new elliptic curve entry must contain that word.
constexpr OidName kSignatureNames[] = {
    {"1.2.840.113549.1.1.1", "RSA"},           {"1.2.840.113549.1.1.5", "SHA1withRSA"},
    {"1.2.840.113549.1.1.11", "SHA256withRSA"}, {"1.2.840.113549.1.1.12", "SHA384withRSA"},
    {"1.2.840.113549.1.1.13", "SHA512withRSA"}, {"1.2.840.113549.1.1.14", "SHA224withRSA"},
    {"1.2.840.10045.4.1", "SHA1withECDSA"},    {"1.2.840.10045.4.3.1", "SHA224withECDSA"},
    {"1.2.840.10045.4.3.2", "SHA256withECDSA"}, {"1.2.840.10045.4.3.3", "SHA384withECDSA"},
    {"1.2.840.10045.4.3.4", "SHA512withECDSA"},
};
constexpr OidName kHashOids[] = {
    {"1.3.14.3.2.26", "SHA1"},
    {"2.16.840.1.101.3.4.2.4", "SHA224"},
    {"2.16.840.1.101.3.4.2.1", "SHA256"},
    {"2.16.840.1.101.3.4.2.2", "SHA384"},
    {"2.16.840.1.101.3.4.2.3", "SHA512"},
};

// The routes: the request's beginning (letter case ignored) and its handler.
enum class Route { kOptions, kVersion, kSign, kRootCa, kWebCertificate, kIcon, kIndex, kTest, kPing };
struct RouteEntry {
  const char* prefix;
  Route route;
};
// The first matching entry wins and just the beginning is compared, so "GET /sign?content=..."
// reaches kSign. The blank at the end of "GET / " keeps the index page from catching every other
// path; a path without an entry falls through to kPing, which answers 404.
constexpr RouteEntry kRoutes[] = {
    {"OPTIONS /", Route::kOptions},      {"POST /version", Route::kVersion},
    {"GET /version", Route::kVersion},   {"POST /sign", Route::kSign},
    {"GET /sign", Route::kSign},         {"GET /ca.crt", Route::kRootCa},
    {"GET /web.crt", Route::kWebCertificate}, {"GET /favicon.ico", Route::kIcon},
    {"GET /index.html", Route::kIndex},  {"GET / ", Route::kIndex},
    {"GET /test.html", Route::kTest},
};

// What the replies that any page may read name as allowed origin: the
// page's own Origin header as the browser sent it, so that a page opened
// from a file ("null") reads the refusal too; "*" without one.
std::string AllowedOrigin(const std::string& request) {
  std::string value;
  if (ScsGetHeaderValue(request.c_str(), static_cast<u32>(request.size()), "Origin", &value) != ScsHeader::kFound ||
      value.empty())
    return "*";
  return value;
}

// A null property becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string GetPluginProperty(void* plugin, const char* name) {
  const char* value = PluginGetProperty(plugin, name);
  return value ? value : "";
}

}  // namespace

// Joins phrase and description: 403 gives "Forbidden: Request was denied".
std::string ScsGetReasonText(u32 code) {
  for (const StatusText& s : kStatusTexts)
    if (s.code == code) return std::string(s.phrase) + ": " + s.description;
  return "Unknown: Unknown error code";
}

// Null for an OID outside the table; the sign reply then writes its signatureAlgorithm as JSON
// null.
const char* ScsGetSignatureAlgorithmName(const char* oid) {
  if (!oid) return nullptr;
  for (const OidName& entry : kSignatureNames)
    if (std::strcmp(entry.oid, oid) == 0) return entry.name;
  return nullptr;
}

// An unknown name is no error but gets the default OID, just as a null name does. For digest
// content, CheckDigestContent then measures the digest against that default.
const char* ScsGetHashAlgorithmOid(const char* name) {
  if (name)
    for (const OidName& entry : kHashOids)
      if (StrCompareNoCase(entry.name, name) == 0) return entry.oid;
  return kDefaultHashOid;
}

// Turns an ECDSA signature made of two equally long halves into a DER SEQUENCE of two INTEGERs,
// base64 in and out. The form is recognised by its length alone; another algorithm, another length
// or an encoding error gives the input back unchanged.
std::string ScsConvertEcdsaSignature(const char* algorithmName, const std::string& signature) {
  if (!algorithmName || !std::strstr(algorithmName, "ECDSA")) return signature;
  bool ok = false;
  const std::vector<u8> raw = FromBase64(signature, &ok);
  // P-256, P-384, a 512-bit curve and P-521.
  const size_t n = raw.size();
  if (!ok || (n != 64 && n != 96 && n != 128 && n != 132)) return signature;
  // The 16 spare bytes cover the DER overhead. At the largest size, 132 bytes, each half of 66 can
  // grow by tag, length and sign byte to 69; the two make 138, and the outer header of 3 brings
  // 141, within 148.
  std::vector<u8> der(n + 16, 0);
  u32 used = 0;
  for (size_t half = 0; half < 2; ++half) {
    const u8* part = raw.data() + half * n / 2;
    u32 length = static_cast<u32>(n / 2);
    // INTEGERs are minimal: leading zero bytes go (the sign byte comes back
    // where the top bit needs it).
    while (length > 1 && part[0] == 0) {
      ++part;
      --length;
    }
    // written goes in as the room left behind the first INTEGER and comes back as the bytes used,
    // which moves used on for the next half.
    u32 written = static_cast<u32>(der.size()) - used;
    if (DerEncodeUnsigned(0x02, part, length, der.data() + used, &written) != 0) return signature;
    used += written;
  }
  // Here too the size goes in as the whole buffer and comes back as the length of the finished
  // SEQUENCE, header included.
  u32 total = static_cast<u32>(der.size());
  if (DerPrependHeader(0x30, used, der.data(), &total) != 0) return signature;
  return ToBase64(der.data(), total);
}

// Plain items are joined as they are; a "base64:" item is decoded as a DER name and put in as
// text. The separator is written before the item is looked at, so one that cannot be read leaves
// an empty place: "CN=A", "base64:", "CN=B" gives "CN=A;;CN=B".
std::string ScsJoinNameList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ";";
    if (!StartsNoCase(items[i], "base64:")) {
      out += items[i];
      continue;
    }
    bool ok = false;
    // Seven is the length of "base64:", which is cut off before decoding.
    const std::vector<u8> der = FromBase64(items[i].substr(7), &ok);
    char text[1024] = {};
    if (ok && CertificateNameToText(der.data(), static_cast<u32>(der.size()), text, sizeof text, true) >= 0)
      out += text;
  }
  return out;
}

// Rewrites base64 items as upper-case hex, for example "q80=" as "ABCD". As in ScsJoinNameList, an
// item that does not decode keeps its separator and leaves an empty place.
std::string ScsJoinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ";";
    bool ok = false;
    const std::vector<u8> bytes = FromBase64(items[i], &ok);
    if (!ok) continue;
    char* hex = HexEncodeDup(bytes.data(), static_cast<u32>(bytes.size()));
    if (hex) {
      for (char* c = hex; *c; ++c)
        if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
      out += hex;
    }
    std::free(hex);
  }
  return out;
}

// The flag does more than pick the name: secure_ later decides which ports ParseConnect takes,
// which origin schemes are admitted and whether Start needs a TLS identity.
CServiceSCS::CServiceSCS(bool secure)
    : CCommunicationNetwork(secure ? "SCS-https" : "SCS-http", "", false, &pkcs11_), secure_(secure ? 1 : 0) {}

// A half-gathered request must not outlive its channel, or its bytes would be put in front of
// whatever arrives later under the same channel number. The handler is static, so the instance
// comes in through self.
void CServiceSCS::ChannelEnded(void* self, u64 channel) {
  CServiceSCS* service = static_cast<CServiceSCS*>(self);
  service->LockInternal();
  service->partial_.erase(channel);
  service->UnlockInternal();
}

// Shutdown may have run already through ScsServiceStop, so each of its steps has to bear being
// repeated.
CServiceSCS::~CServiceSCS() { CServiceSCS::Shutdown(); }

// The order matters: LoadSettings fills the listen text and the handlers, the secure instance then
// needs its certificates in place, and Connect comes last. The early failures do not clean up
// here; the caller deletes the instance and the destructor does it.
bool CServiceSCS::Start(CConfig* config) {
  if (!LoadSettings(config)) return false;
  if (secure_) {
    if (!LoadIdentity(true)) {
      TraceMessage("SCS - Secure instance not started (no TLS identity)");
      return false;
    }
    SetTlsCertificates(identity_);
  }
  if (!Connect(config, true, GetMaxTransmitSize(false))) {
    TraceMessage("SCS - Unable to listen on '%s'", listen_.c_str());
    Shutdown();
    return false;
  }
  TraceMessage("SCS - Listening on '%s' (%s)", listen_.c_str(), GetName());
  return true;
}

// Gives back what Start, LoadSettings and the requests acquired. The plugin object goes before the
// transport is closed, and the PKCS#11 library is finalized last.
void CServiceSCS::Shutdown() {
  RemoveRootCa();
  rootCaInstalled_ = 0;
  ReleasePluginObject();
  Close();
  partial_.clear();
  FreeIdentity();
  // The flag pairs C_Finalize with a C_Initialize that succeeded, so a second Shutdown does not
  // finalize again.
  if (pkcs11Started_) {
    pkcs11_.C_Finalize(nullptr);
    pkcs11Started_ = false;
  }
}

// Called by Start and, without listening afterwards, by ScsCommand. False means the instance must
// not be used; what was set up before the failure is left for Shutdown.
bool CServiceSCS::LoadSettings(CConfig* config) {
  if (!config) return false;
  if (TraceIsOn()) {
    bool debug = false;
    // The service's own "Debug" is asked first, and the one in "Service" counts when that gives
    // nothing. Neither is read while tracing is off.
    if (!config->GetBool(kScsSection, "Debug", &debug, nullptr)) debug = config->GetBoolDefault("Service", "Debug", false);
    SetTrace(debug);
  }
  u32 size = config->GetDwordDefault(kScsSection, "MaxSize", kScsDefaultMaxSize);
  // A configured size outside the limits is pulled to the nearer one rather than refused.
  if (size < kScsMinMaxSize) size = kScsMinMaxSize;
  if (size > kScsMaxMaxSize) size = kScsMaxMaxSize;
  SetMaxTransmitSize(size);
  if (char* validate = config->GetStringDup(kScsSection, "ValidateContent", nullptr, false)) {
    // A given setting replaces the whole mask: a text with just "signature" turns the
    // authentication check off, and one with neither word turns both off. Without the setting the
    // mask stays as it was.
    validation_ = 0;
    if (std::strstr(validate, "signature")) validation_ |= kScsValidateSignature;
    if (std::strstr(validate, "authentication")) validation_ |= kScsValidateAuthentication;
    std::free(validate);
  }
  allowCompress_ = config->GetBoolDefault(kScsSection, "AllowCompress", true) ? 1 : 0;
  sendChain_ = config->GetBoolDefault(kScsSection, "CertificateChain", true) ? 1 : 0;
  singleUse_ = config->GetBoolDefault(kScsSection, "PluginSingleUse", true) ? 1 : 0;
  TraceMessage("SCS - Maximum transmit size:           %u bytes", size);
  TraceMessage("SCS - Validate content signature:      %s", OnOff(validation_ & kScsValidateSignature));
  TraceMessage("SCS - Validate content authentication: %s", OnOff(validation_ & kScsValidateAuthentication));
  TraceMessage("SCS - Allow compress:                  %s", OnOff(allowCompress_));
  TraceMessage("SCS - Send certificate chain:          %s", OnOff(sendChain_));
  TraceMessage("SCS - Plugin single use:               %s", OnOff(singleUse_));
  // The transport gets the same completeness rule that AccumulateRequest applies, so both agree on
  // where a request ends. The lambda captures nothing, which lets it serve as a plain function
  // pointer.
  SetCompletionCallback(
      [](void*, const u8* bytes, u32 count, u32* total) {
        return ScsIsRequestComplete(reinterpret_cast<const char*>(bytes), count, total);
      },
      this);
  // The transport forgets both at each close: set again at each start.
  SetChannelEndHandler(ChannelEnded, this);
  char* version = config->GetStringDup(kScsSection, "Version", "1.1", false);
  if (!version) return false;
  version_ = version;
  std::free(version);
  char* connect = config->GetStringDup(kScsSection, "Connect", kScsDefaultConnect, false);
  const bool parsed = connect && ParseConnect(connect);
  std::free(connect);
  if (!parsed || !InitializePkcs11(config)) return false;
  // Loading the settings again without a Shutdown in between must not initialize the library
  // twice.
  if (!pkcs11Started_) {
    if (pkcs11_.C_Initialize(nullptr) != CKR_OK) return false;
    pkcs11Started_ = true;
  }
  return true;
}

// Splits "host|ports" and keeps the ports meant for this instance. From "host|1000,2000:secure"
// the plain instance gets "host 1000" and the secure one "host 2000".
bool CServiceSCS::ParseConnect(const char* text) {
  const char* bar = text ? std::strchr(text, '|') : nullptr;
  if (!bar) return false;
  std::string ports;
  const std::string rest = bar + 1;
  for (size_t at = 0; at <= rest.size();) {
    size_t comma = rest.find(',', at);
    if (comma == std::string::npos) comma = rest.size();
    std::string entry = rest.substr(at, comma - at);
    const bool secure = entry.size() >= 8 && entry.compare(entry.size() - 7, 7, ":secure") == 0;
    if (secure) entry.resize(entry.size() - 7);
    // An entry is taken when its ":secure" mark agrees with the kind of this instance; empty
    // entries between commas are dropped.
    if (secure == (secure_ != 0) && !entry.empty()) {
      if (!ports.empty()) ports += ",";
      ports += entry;
    }
    at = comma + 1;
  }
  // Without a port of its kind the instance does not start; the other one is not affected.
  if (ports.empty()) return false;
  listen_ = std::string(text, static_cast<size_t>(bar - text)) + " " + ports;
  // arguments_ is a heap string owned by the object, so the old one is freed before the new copy
  // takes its place.
  std::free(arguments_);
  arguments_ = StrDuplicate(listen_.c_str());
  // The secure instance also admits pages loaded over http, the plain one admits http alone;
  // IsOriginAllowed reads this list.
  schemes_ = secure_ ? "http;https" : "http";
  return true;
}

// Running as system, or with the PKCS#11 component not active, counts as success: there is no
// connection to set up and LoadSettings goes on.
bool CServiceSCS::InitializePkcs11(CConfig* config) {
  if (IsRunningAsSystem() || !(ServiceReadActiveMask(false, config) & (1u << kComponentPkcs11))) return true;
  char* connection = config->GetStringDup(kScsSection, "PKCS11", "mem PKCS11", false);
  // A setting that is present but empty falls back to the same name as a missing one.
  const std::string send = connection && connection[0] ? connection : "mem PKCS11";
  std::free(connection);
  pkcs11_.SetSendName(send.c_str());
  return pkcs11_.Initialize(config, false, false);
}

// On entry *responseLength is the size of the response buffer, on return the length of the reply.
// A call without a caller is gathered under channel 0.
bool CServiceSCS::CallHandler(const CommunicationCaller* caller, const u8* request, u32 length, u8* response,
                              u32* responseLength) {
  if (TraceIsOn()) TraceDumpData("scs_data.txt", request, length);
  const bool ok = HandleRequest(request, length, response, responseLength, caller ? caller->channel : 0);
  if (TraceIsOn() && *responseLength) TraceDumpData("scs_resp.txt", response, *responseLength);
  return ok;
}

// True moves one whole request into *request. False has two meanings: more bytes are needed and
// those received stay stored, or the limit was passed and they are dropped.
bool CServiceSCS::AccumulateRequest(u64 channel, const u8* bytes, u32 count, std::string* request, u32* needed) {
  const char* text = reinterpret_cast<const char*>(bytes);
  std::string& gathered = partial_[channel];
  // A chunk that starts like a new request while older bytes are still waiting means the older
  // request will not be finished; it is dropped so that the two do not run together.
  if (!gathered.empty() && ((count > 5 && std::memcmp(text, "GET /", 5) == 0) ||
                            (count > 6 && std::memcmp(text, "POST /", 6) == 0))) {
    TraceMessage("SCS - New request arrived (will drop old unprocessed request %u bytes)",
                 static_cast<u32>(gathered.size()));
    gathered.clear();
  }
  const u32 limit = GetMaxTransmitSize(false);
  if (gathered.size() + count > limit) {
    // The erase ends the life of the string gathered refers to, so it must not be touched
    // afterwards.
    partial_.erase(channel);
    *needed = limit + 1;
    return false;
  }
  gathered.append(text, count);
  if (!ScsIsRequestComplete(gathered.data(), static_cast<u32>(gathered.size()), needed)) return false;
  // Swapping moves the text out without a copy; the entry is then removed, so the channel's next
  // bytes start a new request.
  request->swap(gathered);
  partial_.erase(channel);
  return true;
}

// Returning true with a length of 0 tells the transport to go on receiving. Once a request is
// whole, the result is false only when no reply could be written.
bool CServiceSCS::HandleRequest(const u8* bytes, u32 count, u8* replyBuffer, u32* replyLength, u64 channel) {
  Reply reply{replyBuffer, *replyLength};
  std::string request;
  u32 needed = 0;
  if (!AccumulateRequest(channel, bytes, count, &request, &needed)) {
    // After the limit was passed the channel has no entry any more; the still empty request then
    // stands in for the trace.
    const auto gathered = partial_.find(channel);
    const std::string& part = gathered == partial_.end() ? request : gathered->second;
    TraceMessage("SCS - Need more data (%u of %u received)", static_cast<u32>(part.size()), needed);
    if (TraceIsOn()) TraceHex("SCS - Uncomplete data", part.data(), static_cast<u32>(part.size()));
    *replyLength = 0;
    return true;
  }
  if (TraceIsOn()) TraceHex("SCS - Process", request.data(), static_cast<u32>(request.size()));
  const char* text = request.c_str();
  const u32 length = static_cast<u32>(request.size());
  // The cut-down origin is what signing is judged by. The version and options replies use
  // AllowedOrigin instead, which returns the header as it was sent.
  const std::string origin = ScsGetRequestOrigin(text, length);
  const size_t lineEnd = request.find("\r\n");
  if (lineEnd != std::string::npos &&
      (StartsNoCase(request, "OPTIONS /") || StartsNoCase(request, "GET /") || StartsNoCase(request, "POST /"))) {
    const std::string line = request.substr(0, lineEnd);
    TraceMessage("SCS - Site '%s' action '%s'", origin.c_str(), line.c_str());
  }
  const bool gzip = AcceptsGzip(request);
  // kPing is also the route for whatever matches no entry; HandlePing tells the real ping from the
  // rest.
  Route route = Route::kPing;
  for (const RouteEntry& entry : kRoutes)
    if (StartsNoCase(request, entry.prefix)) {
      route = entry.route;
      break;
    }
  u32 contentLength = 0;
  u32 n = 0;
  // The raw "ping" has no blank line, so these checks are left out for its route. The content
  // length is parsed just to see whether it is valid; its value is not used further.
  if (route != Route::kPing && (ScsFindBodyOffset(text, length) < 0 || ScsHasOverlongHeader(text, length) ||
                                !ScsGetContentLength(text, length, &contentLength))) {
    // Requests of the browser end with their blank line and say how long
    // their body is, once.
    n = BuildErrorResponse(400, reply);
  } else {
    switch (route) {
      case Route::kOptions:
        n = HandleOptions(AllowedOrigin(request), reply);
        break;
      case Route::kVersion:
        n = HandleVersion(AllowedOrigin(request), reply);
        break;
      case Route::kSign: {
        u32 running = 0;
        // One signing at a time for each instance: a request that arrives during another counts 2
        // and is refused with 403 instead of waiting. The code between Increment and Decrement
        // must not return, or later requests would be refused as well.
        busy_.Increment(&running);
        if (running == 1)
          n = StartsNoCase(request, "POST") ? HandleSignPost(origin, gzip, request, reply)
                                            : HandleSignGet(origin, gzip, request, reply);
        else
          n = BuildErrorResponse(403, reply);
        busy_.Decrement();
        break;
      }
      case Route::kRootCa:
        n = HandleCertificate(gzip, true, reply);
        break;
      case Route::kWebCertificate:
        n = HandleCertificate(gzip, false, reply);
        break;
      case Route::kIcon:
        n = HandleIcon(gzip, reply);
        break;
      case Route::kIndex:
        n = HandlePage(gzip, "scs.html", reply);
        break;
      case Route::kTest:
        n = HandlePage(gzip, "scs-test.html", reply);
        break;
      case Route::kPing:
        n = HandlePing(request, reply);
        break;
    }
  }
  *replyLength = n;
  return n > 0;
}

// Brings the header into the form IsNameInList expects: "gzip;q=0.8, br" becomes "gzip;q=0.8;br".
// A missing or repeated header, or compression turned off in the settings, means a plain reply.
bool CServiceSCS::AcceptsGzip(const std::string& request) {
  if (!allowCompress_) return false;
  std::string value;
  if (ScsGetHeaderValue(request.c_str(), static_cast<u32>(request.size()), "Accept-Encoding", &value) !=
      ScsHeader::kFound)
    return false;
  std::string list;
  for (char c : value)
    if (c != ' ' && c != '\t') list += c == ',' ? ';' : c;
  // Quality values ("gzip;q=0.8") stay items of their own.
  return IsNameInList("gzip", list.c_str(), false);
}

// Without a formatted version, or when the whole name reaches 64 characters, the result is empty
// and the "Server" header goes out without a value.
std::string CServiceSCS::GetServerName() {
  char version[32] = {};
  if (!HelperFormatVersion(4, true, version, sizeof version)) return std::string();
  const ProcessContext* ctx = ContextGet();
  std::string name = std::string(ctx && ctx->productName[0] ? ctx->productName : "Vemox") + " v" + version;
  return name.size() < 64 ? name : std::string();
}

// Writes head and body into the reply buffer and returns their total length. The buffer is cleared
// first, so body must not point into it.
u32 CServiceSCS::BuildResponse(const Header* headers, u32 headerCount, const u8* body, u32 bodyLength,
                               Reply reply, bool gzip, const char* origin, const char* contentType) {
  std::memset(reply.buffer, 0, reply.capacity);
  // A first estimate: 256 bytes for the fixed head lines and 16 for the extras of each added
  // header. It counts the body before compression, so a body that would fit only when packed is
  // refused too.
  u64 needed = static_cast<u64>(bodyLength) + 256;
  for (u32 i = 0; i < headerCount; ++i) needed += StrLength(headers[i].name) + headers[i].value.size() + 16;
  if (needed > reply.capacity) {
    TraceMessage("SCS - Response too big (%u %u)", static_cast<u32>(needed), reply.capacity);
    return BuildErrorResponse(413, reply);
  }
  std::vector<u8> packed;
  if (gzip && bodyLength) {
    packed.assign(body, body + bodyLength);
    // Compression works in place, so the copy gets the full reply capacity to grow into. The
    // result is used only if it is shorter than the body; otherwise the plain bytes go out and are
    // labelled "identity".
    packed.resize(reply.capacity);
    u32 packedLength = bodyLength;
    if (CompressData(packed.data(), &packedLength, reply.capacity, kCompressGzip, false) && packedLength < bodyLength) {
      packed.resize(packedLength);
      body = packed.data();
      bodyLength = packedLength;
    } else {
      gzip = false;
    }
  } else {
    gzip = false;
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += contentType ? contentType : "application/json";
  head += "\r\n";
  // "Server" goes out just with replies that bring headers of their own, which here is the options
  // reply.
  if (headerCount) {
    head += "Server: " + GetServerName() + "\r\n";
    for (u32 i = 0; i < headerCount; ++i) head += std::string(headers[i].name) + ": " + headers[i].value + "\r\n";
  }
  head += std::string("Access-Control-Allow-Origin: ") + (origin ? origin : "*") + "\r\n";
  if (bodyLength) {
    head += std::string("Content-Encoding: ") + (gzip ? "gzip" : "identity") + "\r\n";
    if (contentType && std::strcmp(contentType, "text/html") == 0) {
      char date[40] = {};
      if (HelperFormatHttpDate(date, sizeof date)) head += std::string("Last-Modified: ") + date + "\r\n";
    }
  }
  head += "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
  // The exact check. The estimate above left out the origin, which comes from the request and has
  // no fixed length, so this test is what keeps the two copies inside the buffer.
  if (head.size() + bodyLength > reply.capacity) return BuildErrorResponse(413, reply);
  std::memcpy(reply.buffer, head.data(), head.size());
  if (bodyLength) std::memcpy(reply.buffer + head.size(), body, bodyLength);
  return static_cast<u32>(head.size() + bodyLength);
}

// Failures travel in the JSON body: the HTTP status line still says 200, and the page has to read
// "status" and "reasonCode". The origin is "*" so that any page can read why it was refused.
u32 CServiceSCS::BuildErrorResponse(u32 code, Reply reply) {
  const std::string reason = ScsGetReasonText(code);
  ScsJsonMember members[3] = {{"status"}, {"reasonCode"}, {"reasonText"}};
  members[0].value = "failed";
  // Digits only, so the writer puts the code out as a bare number, 403 and not "403".
  members[1].value = std::to_string(code);
  members[2].value = reason;
  const std::string body = ScsBuildJsonObject(members, 3);
  TraceMessage("SCS - Failed %u (%s)", code, reason.c_str());
  return BuildResponse(nullptr, 0, reinterpret_cast<const u8*>(body.data()), static_cast<u32>(body.size()), reply,
                       false, "*", "application/json");
}

// Answers the browser's preflight request without a body, which also leaves out the
// Content-Encoding line. The maximum age is in seconds: 1728000 is 20 days.
u32 CServiceSCS::HandleOptions(const std::string& origin, Reply reply) {
  const Header headers[] = {{"Access-Control-Allow-Method", "GET POST OPTIONS"},
                            {"Access-Control-Allow-Headers", "content-type, accept"},
                            {"Access-Control-Max-Age", "1728000"}};
  return BuildResponse(headers, 3, nullptr, 0, reply, false, origin.c_str(), "text/plain");
}

// The lists are single strings with commas, not JSON arrays. "true" is written bare as a boolean,
// while a version such as "1.1" stays quoted because the dot makes it no plain number.
u32 CServiceSCS::HandleVersion(const std::string& origin, Reply reply) {
  ScsJsonMember members[6] = {{"version"}, {"httpMethods"}, {"contentTypes"}, {"signatureTypes"},
                              {"selectorAvailable"}, {"hashAlgorithms"}};
  members[0].value = version_;
  members[1].value = "GET, POST";
  members[2].value = "data, digest";
  members[3].value = "signature, cms";
  members[4].value = "true";
  members[5].value = "SHA1, SHA224, SHA256, SHA384, SHA512";
  const std::string body = ScsBuildJsonObject(members, 6);
  return BuildResponse(nullptr, 0, reinterpret_cast<const u8*>(body.data()), static_cast<u32>(body.size()), reply,
                       false, origin.c_str(), "application/json");
}

// sign holds pointers to the strings declared here, so they must live until SignContent returns. A
// GET request has no selector; its lists stay empty.
u32 CServiceSCS::HandleSignGet(const std::string& origin, bool gzip, const std::string& request, Reply reply) {
  std::string contentType, signatureType, hashAlgorithm, content;
  const char* text = request.c_str();
  const u32 length = static_cast<u32>(request.size());
  SignRequest sign;
  if (ScsGetQueryParameter(text, length, "contentType", &contentType)) sign.contentType = &contentType;
  if (ScsGetQueryParameter(text, length, "signatureType", &signatureType)) sign.signatureType = &signatureType;
  if (ScsGetQueryParameter(text, length, "hashAlgorithm", &hashAlgorithm)) sign.hashAlgorithm = &hashAlgorithm;
  if (ScsGetQueryParameter(text, length, "content", &content)) sign.content = &content;
  const u32 n = SignContent(gzip, origin, sign, reply);
  return n > 0 ? n : BuildErrorResponse(400, reply);
}

// A body below three bytes is refused before parsing. The members table must outlive the
// SignContent call, because sign points at the values inside it.
u32 CServiceSCS::HandleSignPost(const std::string& origin, bool gzip, const std::string& request, Reply reply) {
  const i32 body = ScsFindBodyOffset(request.c_str(), static_cast<u32>(request.size()));
  if (body < 0 || request.size() - static_cast<size_t>(body) < 3) return BuildErrorResponse(400, reply);
  ScsJsonMember members[6] = {{"version"}, {"selector"}, {"content"}, {"contentType"}, {"hashAlgorithm"},
                              {"signatureType"}};
  // Everything behind the blank line is parsed, so bytes after the object other than white space
  // make the request fail.
  if (!ScsParseJsonObject(request.c_str() + body, static_cast<u32>(request.size()) - static_cast<u32>(body), members,
                          6))
    return BuildErrorResponse(400, reply);
  SignRequest sign;
  // A member given as null is treated like one that was left out.
  const auto take = [](const ScsJsonMember& m) { return m.present && !m.isNull ? &m.value : nullptr; };
  sign.content = take(members[2]);
  sign.contentType = take(members[3]);
  sign.hashAlgorithm = take(members[4]);
  sign.signatureType = take(members[5]);
  if (members[1].present) {
    // The reader kept the selector whole as text; it is read here with a table of its own. The
    // names and the lists pair up by index, so both must keep the same order.
    ScsJsonMember selector[5] = {{"issuers"}, {"subjects"}, {"akis"}, {"keyusages"}, {"keyalgorithms"}};
    std::vector<std::string>* lists[5] = {&sign.issuers, &sign.subjects, &sign.akis, &sign.keyusages,
                                          &sign.keyalgorithms};
    bool ok = members[1].nested &&
              ScsParseJsonObject(members[1].value.data(), static_cast<u32>(members[1].value.size()), selector, 5);
    // Absent and null entries leave their list empty. One that is not an array ends the loop, and
    // the lists already filled are then emptied as well.
    for (u32 i = 0; ok && i < 5; ++i)
      if (take(selector[i])) ok = selector[i].nested && ScsParseJsonStringArray(selector[i].value, lists[i]);
    // A selector that does not read selects nothing.
    if (!ok)
      for (std::vector<std::string>* list : lists) list->clear();
  }
  const u32 n = SignContent(gzip, origin, sign, reply);
  return n > 0 ? n : BuildErrorResponse(400, reply);
}

// The digest's length leads to one mechanism and the named hash to another, and the two must be
// the same: 20 bytes sent with SHA256 are refused.
bool CServiceSCS::CheckDigestContent(const char* hashOid, const std::string& content) {
  bool ok = false;
  const std::vector<u8> digest = FromBase64(content, &ok);
  if (!ok) {
    TraceMessage("SCS - Content not base64 encoded");
    return false;
  }
  const u32 mechanism = DigestMechanismFromLength(static_cast<u32>(digest.size()));
  if (!mechanism) {
    TraceMessage("SCS - Content not digested or unknown/unsupported digest algorithm");
    return false;
  }
  if (mechanism != CertificateOidToMechanism(hashOid)) {
    TraceMessage("SCS - Digest algorithm not matching data content");
    return false;
  }
  return true;
}

bool CServiceSCS::IsOriginAllowed(const std::string& origin) {
  for (size_t at = 0; at <= schemes_.size();) {
    size_t end = schemes_.find(';', at);
    if (end == std::string::npos) end = schemes_.size();
    const std::string scheme = schemes_.substr(at, end - at) + ":";
    // An empty list item would leave a bare colon; the size test skips it.
    if (scheme.size() > 1 && StartsNoCase(origin, scheme.c_str())) return true;
    at = end + 1;
  }
  TraceMessage("SCS - Origin '%s' not allowed (%s)", origin.c_str(), schemes_.c_str());
  return false;
}

namespace {

// Key usages must be given and none may be "nonrepudiation": "digitalSignature" alone is an
// authentication, an empty list is a signature.
bool IsAuthenticationRequest(const std::vector<std::string>& keyusages) {
  if (keyusages.empty()) return false;
  for (const std::string& usage : keyusages)
    if (StrCompareNoCase(usage.c_str(), "nonrepudiation") == 0) return false;
  return true;
}

// An absent content type fails as well, although SignContent otherwise treats it like "data".
bool IsDataContent(const std::string* contentType) {
  if (EqualsNoCase(contentType, "data")) return true;
  TraceMessage("SCS - Content type not 'data'");
  return false;
}

}  // namespace

bool CServiceSCS::ValidateContent(const std::string& origin, const SignRequest& request) {
  if (IsAuthenticationRequest(request.keyusages)) {
    if (!(validation_ & kScsValidateAuthentication)) return true;
    if (!IsDataContent(request.contentType)) return false;
    bool ok = false;
    const std::vector<u8> bytes = FromBase64(*request.content, &ok);
    if (!ok) {
      TraceMessage("SCS - Content not base64 encoded");
      return false;
    }
    const std::string prefix = origin + "|";
    if (bytes.size() < prefix.size() || std::memcmp(bytes.data(), prefix.data(), prefix.size()) != 0) {
      TraceMessage("SCS - Content value not prefixed with '%s|'", origin.c_str());
      return false;
    }
    // The size test above guarantees at least the prefix, so the unsigned subtraction cannot wrap.
    const size_t nonce = bytes.size() - prefix.size();
    if (nonce < kNonceMin) {
      TraceMessage("SCS - Content value nonce too small (%u bytes required)", kNonceMin);
      return false;
    }
    if (nonce > kNonceMax) {
      TraceMessage("SCS - Content value nonce too big (%u bytes allowed)", kNonceMax);
      return false;
    }
    return true;
  }
  // For signatures just the declared content type is checked, not the content itself.
  if (validation_ & kScsValidateSignature) return IsDataContent(request.contentType);
  return true;
}

// Empty lists are set too, so a plugin object kept from an earlier request does not go on using
// that request's selection.
void CServiceSCS::SetSelectorProperties(void* plugin, const SignRequest& request) {
  PluginSetProperty(plugin, "Issuers", ScsJoinNameList(request.issuers).c_str());
  PluginSetProperty(plugin, "Subjects", ScsJoinNameList(request.subjects).c_str());
  PluginSetProperty(plugin, "AuthorityKeyId", ScsJoinList(request.akis).c_str());
  PluginSetProperty(plugin, "AllowKeyType", ScsJoinNameList(request.keyalgorithms).c_str());
  PluginSetProperty(plugin, "AllowDuplicate", "true");
  PluginSetProperty(plugin, "Authentication", IsAuthenticationRequest(request.keyusages) ? "true" : "false");
}

// The service keeps ownership: callers must not finalize the object, and its pointer is void after
// ReleasePluginObject. Null means that it could not be created, and no origin is recorded then.
void* CServiceSCS::GetPluginObject(const std::string& origin) {
  // A kept object keeps the site it was first given: another site gets
  // an object of its own.
  if (plugin_ && pluginOrigin_ != origin) ReleasePluginObject();
  if (!plugin_) {
    plugin_ = PluginInitialize(nullptr, nullptr, nullptr, nullptr);
    if (plugin_) {
      pluginOrigin_ = origin;
      PluginSetVerifiedSite(plugin_, origin.c_str());
    }
  }
  return plugin_;
}

// Does nothing without an object, so signing, a change of site and Shutdown can all call it. The
// origin is cleared together with the object it belongs to.
void CServiceSCS::ReleasePluginObject() {
  if (!plugin_) return;
  PluginInvoke(plugin_, "Abort");
  PluginFinalize(plugin_);
  plugin_ = nullptr;
  pluginOrigin_.clear();
}

// The form of the request is checked first (400), then the origin and the content rules (403); the
// plugin object is created only for a request that passed them all.
u32 CServiceSCS::SignContent(bool gzip, const std::string& origin, const SignRequest& request, Reply reply) {
  const char* hashOid = ScsGetHashAlgorithmOid(request.hashAlgorithm ? request.hashAlgorithm->c_str() : nullptr);
  const bool digest = EqualsNoCase(request.contentType, "digest");
  // Content type and signature type may be left out but must be known words when given; content is
  // required and must not be empty.
  if ((request.contentType && !digest && !EqualsNoCase(request.contentType, "data")) ||
      (request.signatureType && !EqualsNoCase(request.signatureType, "signature") &&
       !EqualsNoCase(request.signatureType, "cms")) ||
      !request.content || request.content->empty())
    return BuildErrorResponse(400, reply);
  if (digest && !CheckDigestContent(hashOid, *request.content)) return BuildErrorResponse(400, reply);
  if (!IsOriginAllowed(origin)) return BuildErrorResponse(403, reply);
  if (!ValidateContent(origin, request)) return BuildErrorResponse(403, reply);
  void* plugin = GetPluginObject(origin);
  if (!plugin) return BuildErrorResponse(500, reply);
  // An object kept from an earlier request still carries its state and is reset; with single use
  // the previous one was released after its reply.
  if (!singleUse_) PluginInvoke(plugin, "Reset");
  PluginSetProperty(plugin, "Dialog", "true");
  PluginSetProperty(plugin, "Base64", "true");
  PluginSetProperty(plugin, "UrlEncode", "false");
  PluginSetProperty(plugin, "IncludeRootCaCert", "true");
  PluginSetProperty(plugin, "IncludeCaCert", "true");
  // Only the explicit word "signature" asks for the raw form; "cms" and a missing type both give
  // "false".
  PluginSetProperty(plugin, "Raw", EqualsNoCase(request.signatureType, "signature") ? "true" : "false");
  PluginSetProperty(plugin, "Digested", digest ? "true" : "false");
  PluginSetProperty(plugin, "Algorithm", hashOid);
  PluginSetProperty(plugin, "Data", request.content->c_str());
  SetSelectorProperties(plugin, request);
  const u32 result = PluginInvoke(plugin, "Sign");
  u32 n = 0;
  if (result == 0)
    n = BuildSignResponse(plugin, gzip, origin, request.signatureType, reply);
  else if (result == kSignInternalError)
    n = BuildErrorResponse(500, reply);
  else if (result == kSignBadRequest || result == kSignInvalid)
    n = BuildErrorResponse(400, reply);
  else
    n = BuildErrorResponse(401, reply);
  // Must come after the reply is built, because BuildSignResponse still reads the results from
  // this object.
  if (singleUse_) ReleasePluginObject();
  return n;
}

// Collects the results from the plugin object, so it has to run between "Sign" and the release.
// "Algorithm" held the hash OID before signing; it is read back here and looked up as a signature
// OID.
u32 CServiceSCS::BuildSignResponse(void* plugin, bool gzip, const std::string& origin,
                                   const std::string* signatureType, Reply reply) {
  const std::string algorithm = GetPluginProperty(plugin, "Algorithm");
  const char* name = ScsGetSignatureAlgorithmName(algorithm.c_str());
  const std::string signature = ScsConvertEcdsaSignature(name, GetPluginProperty(plugin, "Signature"));
  std::string chain;
  // The chain is reported for signature type "signature" alone; otherwise the text stays empty and
  // the member is dropped below.
  if (EqualsNoCase(signatureType, "signature")) {
    std::vector<std::string> items;
    const std::string text = GetPluginProperty(plugin, "CertificateChain");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find(';', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) items.push_back(text.substr(at, end - at));
      at = end + 1;
      // With the chain turned off the first certificate is still sent: "a;b;c" gives just "a".
      if (!sendChain_ && !items.empty()) break;
    }
    chain = ScsBuildJsonArray(items);
  }
  ScsJsonMember members[8] = {{"version"}, {"signatureAlgorithm"}, {"signatureType"}, {"signature"},
                              {"chain"},   {"status"},             {"reasonCode"},    {"reasonText"}};
  members[0].value = version_;
  members[1].isNull = !name;
  if (name) members[1].value = name;
  members[2].isNull = !signatureType;
  if (signatureType) members[2].value = *signatureType;
  members[3].value = signature;
  members[4].value = chain;
  members[4].raw = true;
  members[5].value = "ok";
  members[6].value = "200";
  members[7].value = ScsGetReasonText(200);
  // "chain" only where there is one.
  ScsJsonMember ordered[8];
  u32 count = 0;
  // Written out, an empty raw value would leave nothing behind the colon and break the JSON.
  // Moving the others together also keeps the commas right, since the writer sets them by count.
  for (ScsJsonMember& m : members)
    if (!(m.raw && m.value.empty())) ordered[count++] = m;
  const std::string body = ScsBuildJsonObject(ordered, count);
  return BuildResponse(nullptr, 0, reinterpret_cast<const u8*>(body.data()), static_cast<u32>(body.size()), reply,
                       gzip, origin.c_str(), "application/json");
}

// chain_ runs from the service's own certificate at the front to the root at the back. It is
// loaded on first use, and whether it is still empty decides the answer, not the result of the
// load.
u32 CServiceSCS::HandleCertificate(bool gzip, bool root, Reply reply) {
  if (chain_.empty()) LoadIdentity(true);
  if (chain_.empty()) return BuildErrorResponse(500, reply);
  const size_t index = root ? chain_.size() - 1 : 0;
  const std::vector<u8>& der = chain_[index];
  return BuildResponse(nullptr, 0, der.data(), static_cast<u32>(der.size()), reply, gzip, "*",
                       "application/octet-stream");
}

// The service's own icon is preferred over the general one. The entry is freed after BuildResponse
// has copied its bytes.
u32 CServiceSCS::HandleIcon(bool gzip, Reply reply) {
  DataStoreEntry* icon = DataStoreGetFile("scs-icon.ico");
  if (!icon) icon = DataStoreGetFile("favicon.ico");
  if (!icon) return BuildErrorResponse(404, reply);
  const u32 n = BuildResponse(nullptr, 0, icon->data, icon->size, reply, gzip, "*", "image/ico");
  DataStoreFree(icon);
  return n;
}

bool CServiceSCS::LoadPage(const char* name, Reply reply, u32* length) {
  // The pages show the service's certificates: without its identity there
  // is no page to show.
  if (chain_.size() < 2 && !LoadIdentity(true)) return false;
  DataStoreEntry* page = DataStoreGetFile(name);
  if (!page) return false;
  // Strictly smaller, because a zero byte is put behind the text; *length does not count it.
  const bool fits = page->size < reply.capacity;
  if (fits) {
    std::memcpy(reply.buffer, page->data, page->size);
    reply.buffer[page->size] = 0;
    *length = page->size;
  }
  DataStoreFree(page);
  return fits;
}

// The page is loaded into a buffer of its own: BuildResponse clears the reply buffer before it
// copies the body.
u32 CServiceSCS::HandlePage(bool gzip, const char* name, Reply reply) {
  std::vector<u8> page(reply.capacity, 0);
  u32 length = 0;
  if (!LoadPage(name, Reply{page.data(), static_cast<u32>(page.size())}, &length))
    return BuildErrorResponse(404, reply);
  return BuildResponse(nullptr, 0, page.data(), length, reply, gzip, "*", "text/html");
}

// The match is exact, letter case included, and the answer is four bare bytes without an HTTP
// head. Any request without a route ends here with 404.
u32 CServiceSCS::HandlePing(const std::string& request, Reply reply) {
  if (request != "ping") return BuildErrorResponse(404, reply);
  if (reply.capacity < 4) return 0;
  std::memcpy(reply.buffer, "pong", 4);
  return 4;
}

// Needs the settings loaded, since "site" builds its address from listen_. An unknown word returns
// false without a trace message.
bool CServiceSCS::RunCommand(const char* word, void (*callback)(const u8* certificate, u32 length)) {
  if (!word) return false;
  if (StrCompareNoCase(word, "site") == 0) {
    std::string url = "http://" + listen_ + "/";
    const size_t blank = url.find(' ');
    if (blank != std::string::npos) url[blank] = ':';
    // Only the first port names the site.
    const size_t comma = url.find(',');
    if (comma != std::string::npos) url.erase(comma, url.size() - 1 - comma);
    if (HelperViewFile(url.c_str())) return true;
    TraceMessage("SCS - Unable to view '%s'", url.c_str());
    return false;
  }
  if (StrCompareNoCase(word, "certificate") == 0 || StrCompareNoCase(word, "root-ca") == 0) {
    if (!LoadIdentity(false)) {
      TraceMessage("SCS - Unable to load secure info");
      return false;
    }
    const TlsCertificate* node = StrCompareNoCase(word, "root-ca") == 0 ? GetRootCertificate() : identity_;
    // A missing node gives a null record and ends below, so the callback gets a node that could be
    // read as a certificate. The record is freed here, while the node stays with the identity.
    CertificateRecord* record = node ? CertificateCreate(node->certificate, node->length) : nullptr;
    if (!record) {
      TraceMessage("SCS - Bad secure info");
      return false;
    }
    if (callback) callback(node->certificate, node->length);
    const bool shown = CertificateShow(record) == 0;
    CertificateFree(record);
    if (!shown) TraceMessage("SCS - Unable to view certificate");
    return shown;
  }
  return false;
}

// Starts nothing unless the slot list contains kScsSessionSlot. One running instance is enough for
// a handle; null means that neither came up.
ScsServiceHandle* ScsServiceStart(CServiceHost*, CConfig* config) {
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  bool session = false;
  for (u32 i = 0; i < count; ++i) session = session || slots[i] == kScsSessionSlot;
  std::free(slots);
  if (!session) {
    TraceMessage("SCS - Session token missing (will not start");
    return nullptr;
  }
  CServiceSCS* instances[2] = {};
  for (int secure = 0; secure < 2; ++secure) {
    CServiceSCS* instance = new (std::nothrow) CServiceSCS(secure != 0);
    // An instance that fails to start is deleted at once and its place stays null, so the
    // functions below must test both pointers.
    if (instance && !instance->Start(config)) {
      delete instance;
      instance = nullptr;
    }
    instances[secure] = instance;
  }
  if (!instances[0] && !instances[1]) return nullptr;
  ScsServiceHandle* handle = new (std::nothrow) ScsServiceHandle{instances[0], instances[1]};
  // Without a handle there would be no owner left for the running instances; deleting one that is
  // null does nothing.
  if (!handle) {
    delete instances[0];
    delete instances[1];
  }
  return handle;
}

void ScsServiceUpdate(ScsServiceHandle* handle, bool) {
  if (!handle) return;
  if (handle->plain) handle->plain->CheckCertificateRenewal();
  if (handle->secure) handle->secure->CheckCertificateRenewal();
}

// Stops both instances but keeps the objects, so the handle stays valid until ScsServiceFree.
void ScsServiceStop(ScsServiceHandle* handle) {
  if (!handle) return;
  if (handle->plain) handle->plain->Shutdown();
  if (handle->secure) handle->secure->Shutdown();
}

// Deleting an instance shuts it down, so this also works for a handle that was not stopped before.
void ScsServiceFree(ScsServiceHandle* handle) {
  if (!handle) return;
  delete handle->plain;
  delete handle->secure;
  delete handle;
}

// Uses a plain instance that loads the settings but is not started, so it opens no port. The inner
// block destroys it before the configuration is released.
bool ScsCommand(const char* word, void (*callback)(const u8* certificate, u32 length)) {
  CConfig* config = GetConfig();
  if (!config) return false;
  bool ok = false;
  {
    CServiceSCS instance(false);
    if (instance.LoadSettings(config)) ok = instance.RunCommand(word, callback);
    instance.Shutdown();
  }
  ReleaseConfig(config);
  return ok;
}

namespace {

// The component table works with untyped pointers; these lambdas cast back to the handle that the
// first of them returned.
const ServiceComponentCalls kCalls = {
    [](CServiceHost* host, CConfig* config) -> void* { return ScsServiceStart(host, config); },
    [](void* object) { ScsServiceStop(static_cast<ScsServiceHandle*>(object)); },
    [](void* object) { ScsServiceFree(static_cast<ScsServiceHandle*>(object)); },
    [](void* object, bool complete) { ScsServiceUpdate(static_cast<ScsServiceHandle*>(object), complete); },
    nullptr,
    nullptr,
};

// Blanks around the word are trimmed because RunCommand compares it whole. Without a word no
// command matches and the result is kCommandFailed.
u32 RunScsCommand(void*, const char*, const char* rest) {
  std::string word = rest ? rest : "";
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.erase(word.begin());
  return ScsCommand(word.c_str(), nullptr) ? 0 : kCommandFailed;
}

// Registration runs as a side effect of initializing this constant, before main in the usual case.
// It must stay below kCalls, because objects in one source file are initialized in the order they
// are written.
[[maybe_unused]] const bool g_registered =
    (ServiceRegisterComponent(kComponentScs, &kCalls), CommandRegister("-scs ", RunScsCommand), true);

}  // namespace
