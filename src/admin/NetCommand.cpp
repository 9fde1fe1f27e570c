#include "admin/NetCommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/WinInet.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperRun.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pki/CapiStores.h"
#include "pki/Certificate.h"
#include "platform/CertStore.h"
#include "rpc/CommunicationNetwork.h"
#include "system/LoadCrypt32.h"
#include "system/LoadInternet.h"
#include "system/OsConsole.h"
#include "system/OsError.h"

namespace {

constexpr u32 kBlock = 16384;
constexpr u32 kOptionSize = 260;
constexpr u32 kErrorBadUrl = 13;
constexpr u32 kErrorNoMemory = 14;
constexpr u32 kErrorBadPostUrl = 160;
constexpr u32 kErrorNoLength = 24;
constexpr u32 kFlagsNoUi = 8;
constexpr u32 kForceRetry = 0x2F00;

struct Scheme {
  const char* prefix;
  u32 service;
  u16 port;
  u32 flags;
  bool secure;
};
constexpr Scheme kSchemes[] = {
    {"http://", kInternetServiceHttp, 80, kInternetFlagReload, false},
    {"https://", kInternetServiceHttp, 443, kInternetFlagReload | kInternetFlagSecure, true},
    {"ftp://", kInternetServiceFtp, 21, kInternetFlagReload | kFtpTransferTypeBinary, false},
    {"ftps://", kInternetServiceFtp, 21, kInternetFlagReload | kInternetFlagSecure | kFtpTransferTypeBinary, true},
};

// The session, connection and request of one transfer, closed in reverse.
struct Transfer {
  CLoadWinInet& inet = LoadWinInet();
  InternetHandle session = nullptr;
  InternetHandle connection = nullptr;
  InternetHandle request = nullptr;
  const WinCertContext* certificate = nullptr;
  // The verdict of closing the request (an FTP upload's last reply).
  bool closeRequest() {
    if (!request) return true;
    bool ok = inet.InternetCloseHandle(request) != 0;
    request = nullptr;
    return ok;
  }
  ~Transfer() {
    closeRequest();
    if (connection) inet.InternetCloseHandle(connection);
    if (session) inet.InternetCloseHandle(session);
    if (certificate) LoadCrypt32().CertFreeCertificateContext(certificate);
  }
};

u32 LastError() {
  u32 error = OsGetLastError();
  return error ? error : kErrorInternetExtendedError;
}

// The server's last words, logged with the error.
u32 ConnectError() {
  u32 error = LastError();
  char text[257];
  u32 length = sizeof text;
  u32 code = 0;
  if (LoadWinInet().InternetGetLastResponseInfoW(&code, text, &length) && (code || text[0])) {
    TraceMessage("Helper - Connect error: %u, 0x%.4X, '%s'", code, code, text);
  }
  OsSetLastError(error);
  return error;
}

void SetClientCertificate(Transfer* t) {
  if (t->certificate && t->request) {
    t->inet.InternetSetOptionW(t->request, kInternetOptionClientCertContext, const_cast<WinCertContext*>(t->certificate),
                               sizeof(WinCertContext));
  }
}

// Only the error that asks for a client certificate can be answered, and
// only by the dialog of wininet.
bool RetryWithCertificate(Transfer* t) {
  if (OsGetLastError() != kErrorInternetClientAuthCertNeeded) return false;
  u32 answer = t->inet.InternetErrorDlg(nullptr, t->request, kErrorInternetClientAuthCertNeeded, kFlagsNoUi, nullptr);
  return answer == 0 || answer == kForceRetry;
}

bool FindCertificate(Transfer* t, const char* text) {
  if (!text || !text[0]) return true;
  CertificateRecord* record = CertificateFindInStore("MY", text);
  if (!record) {
    TraceMessage("Helper - No certificate '%s' in MY", text);
    return false;
  }
  t->certificate = CertificateToContext(record);
  CertificateFree(record);
  return t->certificate != nullptr;
}

bool OpenSession(Transfer* t, const char* agent) {
  t->session = t->inet.InternetOpenW(agent, kInternetOpenTypePreconfig, nullptr, nullptr, 0);
  return t->session != nullptr;
}

bool OpenConnection(Transfer* t, const NetUrl& url, const char* user, const char* password, u32 flags) {
  // The secure flag reaches an FTP connection, which logs in at once.
  if (url.service == kInternetServiceFtp && url.secure) flags |= kInternetFlagSecure;
  t->connection = t->inet.InternetConnectW(t->session, url.host, url.port, user, password, url.service, flags, 0);
  return t->connection != nullptr;
}

// The status and Content-Length of the response, 0 unless the status is
// 200; *status gets the status number.
u64 HttpContentLength(Transfer* t, u32* status, std::string* headers) {
  *status = 0;
  u32 bytes = 0;
  if (t->inet.HttpQueryInfoW(t->request, kHttpQueryRawHeadersCrlf, nullptr, &bytes, nullptr) ||
      OsGetLastError() != kErrorInsufficientBuffer || bytes == 0) {
    return 0;
  }
  std::u16string wide(bytes / 2 + 1, u'\0');
  if (!t->inet.HttpQueryInfoW(t->request, kHttpQueryRawHeadersCrlf, wide.data(), &bytes, nullptr)) return 0;
  std::string text;
  for (u32 i = 0; i < bytes / 2; ++i) text.push_back(wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?');
  if (headers) *headers = text;
  if (text.size() < 15 || StrCompareNoCaseN(text.c_str(), "HTTP/1.", 7) != 0) return 0;
  *status = static_cast<u32>(std::strtoul(text.c_str() + 9, nullptr, 10));
  if (*status != 200) return 0;
  const char* at = StrFindNoCase(text.c_str(), "Content-length:");
  if (!at) return 0;
  at += 15;
  while (*at == ' ') ++at;
  return std::strtoull(at, nullptr, 10);
}

u32 DownloadDirect(const char* address, const char* file, const char* user, const char* password,
                   const char* certificate, bool passive) {
  NetUrl url;
  if (!NetParseUrl(address, &url)) return kErrorBadUrl;
  Transfer t;
  if (!FindCertificate(&t, certificate)) return kErrorInternetExtendedError;
  if (!HelperCreateParentPath(file)) TraceMessage("Helper - Cannot create the folders of '%s'", file);
  FILE* out = HelperOpenFile(file, false, true);
  if (!out) {
    TraceMessage("Helper - Cannot write '%s'", file);
    return OsGetLastError() ? OsGetLastError() : 5;
  }
  u32 error = 0;
  u64 expected = 0;
  u64 total = 0;
  bool lengthKnown = false;
  const char* agent = ContextGet() ? ContextGet()->productName : "Vemox";
  if (!OpenSession(&t, agent) || !OpenConnection(&t, url, user, password, passive ? kInternetFlagPassive : 0)) {
    error = ConnectError();
  } else if (url.service == kInternetServiceHttp) {
    t.request = t.inet.HttpOpenRequestW(t.connection, "GET", url.object, "HTTP/1.0", nullptr, nullptr,
                                        url.requestFlags, 0);
    if (!t.request) {
      error = LastError();
    } else {
      SetClientCertificate(&t);
      bool sent = t.inet.HttpSendRequestW(t.request, nullptr, 0, nullptr, 0) != 0;
      if (!sent && RetryWithCertificate(&t)) sent = t.inet.HttpSendRequestW(t.request, nullptr, 0, nullptr, 0) != 0;
      if (!sent) {
        error = LastError();
      } else {
        u32 status = 0;
        std::string headers;
        expected = HttpContentLength(&t, &status, &headers);
        lengthKnown = StrFindNoCase(headers.c_str(), "Content-length:") != nullptr;
        // Only the file itself is a download: an error page is not.
        if (status != 200) {
          TraceMessage("Helper - Download status %u", status);
          error = kErrorHttpInvalidServerResponse;
        }
      }
    }
  } else {
    t.request = t.inet.FtpOpenFileW(t.connection, url.object, kGenericRead, url.requestFlags, 0);
    if (!t.request) {
      error = ConnectError();
    } else {
      u32 high = 0;
      u32 low = t.inet.FtpGetFileSize(t.request, &high);
      if (low != 0xFFFFFFFF || high != 0) {
        expected = static_cast<u64>(high) << 32 | low;
        lengthKnown = true;
      }
    }
  }
  u8* buffer = error ? nullptr : static_cast<u8*>(std::malloc(kBlock));
  if (!error && !buffer) error = kErrorNoMemory;
  while (!error) {
    SetClientCertificate(&t);
    u32 read = 0;
    bool ok = t.inet.InternetReadFile(t.request, buffer, kBlock, &read) != 0;
    if (!ok && RetryWithCertificate(&t)) ok = t.inet.InternetReadFile(t.request, buffer, kBlock, &read) != 0;
    if (!ok) {
      error = LastError();
      break;
    }
    if (read == 0) break;
    total += read;
    u32 written = 0;
    if (!HelperWriteChunk(out, buffer, read, &written) || written != read) {
      TraceMessage("Helper - Failed to write '%s'", file);
      error = OsGetLastError() ? OsGetLastError() : 29;
    }
  }
  std::free(buffer);
  if (!error && !t.closeRequest() && url.service == kInternetServiceFtp) error = ConnectError();
  HelperCloseFile(out);
  if (!error && lengthKnown && total != expected) {
    TraceMessage("Helper - Download of %llu bytes, %llu announced", static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(expected));
    error = kErrorInternetConnectionReset;
  }
  if (!error && total == 0) error = kErrorInternetExtendedError;
  return error;
}

bool GetOption(const char* text, const char* name, char* buffer, u32 size) {
  buffer[0] = 0;
  return HelperGetOption(text, name, buffer, size) && buffer[0];
}

// A password "-" is read from standard input, so that it shows in no
// process list; the buffer is the caller's to wipe.
bool ReadPassword(const char* text, char* password, u32 size) {
  if (!HelperIsDashOptionValue(text, "-password")) return true;
  return OsReadSecretLine("Password: ", password, size);
}

bool TransferCommand(const char* text, bool upload) {
  char url[kOptionSize], file[kOptionSize], user[kOptionSize], password[kOptionSize], certificate[kOptionSize],
      flags[kOptionSize];
  if (!GetOption(text, "-url", url, sizeof url) || (!upload && !GetOption(text, "-file", file, sizeof file))) {
    CommandSetReason("\"-url\" and \"-file\" are required");
    return false;
  }
  if (upload) GetOption(text, "-file", file, sizeof file);
  GetOption(text, "-username", user, sizeof user);
  GetOption(text, "-password", password, sizeof password);
  GetOption(text, "-certificate", certificate, sizeof certificate);
  GetOption(text, "-flags", flags, sizeof flags);
  u32 size = 0;
  HelperGetOptionNumber(text, "-size", &size);
  if (HelperHasOption(text, "-gui")) {
    SecureWipe(password, sizeof password);
    CommandSetReason("a windowed transfer is not provided");
    return false;
  }
  if (!ReadPassword(text, password, sizeof password)) {
    CommandSetReason("no password on standard input");
    return false;
  }
  bool passive = StrFindNoCase(flags, "passive") != nullptr;
  u32 error = upload ? NetUpload(url, file[0] ? file : nullptr, user, password, certificate, passive)
                     : NetDownload(url, file, user, password, certificate, passive);
  SecureWipe(password, sizeof password);
  if (error) CommandSetReason("%s", OsGetErrorText(error));
  return error == 0;
}

bool PostCommand(const char* text) {
  char url[512], headers[512], type[498], content[512], file[512];
  if (!GetOption(text, "-url", url, sizeof url)) {
    CommandSetReason("\"-url\" is required");
    return false;
  }
  std::string head;
  if (GetOption(text, "-headers", headers, sizeof headers)) {
    // The data entry's text is the header block.
    u8* bytes = nullptr;
    u32 length = 0;
    if (!GetConfigData(headers, &bytes, &length, false) || !bytes) {
      CommandSetReason("no data entry '%s'", headers);
      return false;
    }
    head.assign(reinterpret_cast<const char*>(bytes), length > 511 ? 511 : length);
    std::free(bytes);
  } else if (GetOption(text, "-type", type, sizeof type)) {
    head = std::string("Content-Type: ") + type;
  } else {
    CommandSetReason("\"-headers\" or \"-type\" is required");
    return false;
  }
  u8* body = nullptr;
  u32 length = 0;
  if (GetOption(text, "-content", content, sizeof content)) {
    if (!GetConfigData(content, &body, &length, false)) {
      CommandSetReason("no data entry '%s'", content);
      return false;
    }
  } else if (GetOption(text, "-file", file, sizeof file)) {
    length = HelperReadFile(&body, file);
    if (!body) {
      CommandSetReason("the file '%s' cannot be read", file);
      return false;
    }
  }
  u32 error = NetPost(url, head.c_str(), body, length);
  std::free(body);
  if (error) CommandSetReason("%s", OsGetErrorText(error));
  return error == 0;
}

bool SnifferCommand(const char* text) {
  ProcessContext* context = ContextGet();
  if (!context || !DiagnosticMode()) {
    TraceMessage("Helper - The sniffer runs only with detail tracing");
    CommandSetReason("the sniffer runs only with detail tracing");
    return false;
  }
  char listen[256], connect[256], directory[kOptionSize], host[256], name[256], parameters[256];
  if (!GetOption(text, "-listen", listen, sizeof listen) || !GetOption(text, "-connect", connect, sizeof connect) ||
      !GetOption(text, "-directory", directory, sizeof directory)) {
    CommandSetReason("\"-listen\", \"-connect\" and \"-directory\" are required");
    return false;
  }
  GetOption(text, "-host", host, sizeof host);
  if (!GetOption(text, "-name", name, sizeof name)) StrCopy(name, "Sniffer");
  GetOption(text, "-parameters", parameters, sizeof parameters);
  if (!HelperExpandPathEx(directory, sizeof directory, false)) return false;
  HelperCreatePath(directory);
  CCommunicationNetwork relay(name, parameters, HelperHasOption(text, "-debug"));
  relay.Relay(listen, connect, directory, host[0] ? host : nullptr);
  relay.Close();
  // The relay has no outcome of its own.
  CommandSetReason("the relay ended");
  return false;
}

u32 RunNet(void*, const char*, const char* rest) { return NetCommand(rest) ? 0 : kCommandFailed; }

[[maybe_unused]] const bool g_registered = CommandRegister("-net", RunNet);

}  // namespace

bool NetParseUrl(const char* url, NetUrl* out) {
  if (!url || !out) return false;
  *out = NetUrl{};
  for (const Scheme& scheme : kSchemes) {
    u32 n = StrLength(scheme.prefix);
    if (StrCompareNoCaseN(url, scheme.prefix, n) != 0) continue;
    const char* host = url + n;
    const char* slash = std::strchr(host, '/');
    size_t hostLength = slash ? static_cast<size_t>(slash - host) : std::strlen(host);
    if (hostLength == 0 || hostLength >= sizeof out->host) return false;
    std::memcpy(out->host, host, hostLength);
    out->host[hostLength] = 0;
    const char* object = slash ? slash + 1 : "";
    if (std::strlen(object) >= sizeof out->object) return false;
    StrCopy(out->object, object);
    out->service = scheme.service;
    out->requestFlags = scheme.flags;
    out->secure = scheme.secure;
    out->port = scheme.port;
    char* colon = const_cast<char*>(StrFindLastChar(out->host, ':'));
    const char* bracket = StrFindLastChar(out->host, ']');
    // A bracketed IPv6 literal keeps its colons.
    if (colon && !(bracket && bracket > colon)) {
      if (colon[1]) {
        i64 port = TextToNumber(colon + 1);
        if (port <= 0 || port > 0xFFFF) return false;
        out->port = static_cast<u16>(port);
      }
      *colon = 0;
    }
    return out->host[0] != 0;
  }
  return false;
}

u32 NetDownload(const char* url, const char* file, const char* user, const char* password, const char* certificate,
                bool passive) {
  if (!url || !file) return kErrorInvalidParameter;
  if ((!user || !user[0]) && (!password || !password[0]) && (!certificate || !certificate[0])) {
    u32 answer = 0;
    if (HelperRunUtility("Download", url, file, &answer)) {
      TraceMessage("Helper - Download utility answered %u", answer);
      return answer != 0 ? 0 : kErrorInternetExtendedError;
    }
  }
  u32 error = DownloadDirect(url, file, user, password, certificate, passive);
  TraceMessage("Helper - Download '%s' %s", url, OsGetErrorText(error));
  return error;
}

u32 NetUpload(const char* address, const char* file, const char* user, const char* password,
              const char* certificate, bool passive) {
  TraceMessage("Upload '%s'", address ? address : "");
  NetUrl url;
  if (!NetParseUrl(address, &url)) return kErrorBadUrl;
  Transfer t;
  if (!FindCertificate(&t, certificate)) return kErrorInternetExtendedError;
  u64 size = 0;
  FILE* in = nullptr;
  if (file && file[0]) {
    size = HelperGetFileSize(file);
    in = HelperOpenFile(file, true, false);
    if (!in) {
      u32 error = OsGetLastError() ? OsGetLastError() : 2;
      TraceMessage("Upload ... %s", OsGetErrorText(error));
      return error;
    }
  }
  u32 error = 0;
  const char* agent = ContextGet() ? ContextGet()->productName : "Vemox";
  if (!OpenSession(&t, agent) || !OpenConnection(&t, url, user, password, passive ? kInternetFlagPassive : 0)) {
    error = ConnectError();
  } else if (in && url.service == kInternetServiceHttp) {
    t.request = t.inet.HttpOpenRequestW(t.connection, "POST", url.object, "HTTP/1.0", nullptr, nullptr,
                                        url.requestFlags, 0);
    if (!t.request) {
      error = LastError();
    } else {
      // The length goes ahead so that the body can follow in blocks.
      std::string head = "Content-Length: " + std::to_string(size);
      SetClientCertificate(&t);
      bool sent = t.inet.HttpSendRequestW(t.request, head.c_str(), 0, nullptr, 0) != 0;
      if (!sent && RetryWithCertificate(&t)) sent = t.inet.HttpSendRequestW(t.request, head.c_str(), 0, nullptr, 0) != 0;
      if (!sent) error = LastError();
    }
  } else if (in) {
    // The remote folders first; one that exists already answers 550.
    std::string object = url.object;
    for (size_t slash = object.find('/'); slash != std::string::npos; slash = object.find('/', slash + 1)) {
      std::string folder = object.substr(0, slash);
      if (folder.empty()) continue;
      if (t.inet.FtpCreateDirectoryW(t.connection, folder.c_str())) continue;
      u32 failure = OsGetLastError();
      char text[257];
      u32 length = sizeof text;
      u32 code = 0;
      text[0] = 0;
      t.inet.InternetGetLastResponseInfoW(&code, text, &length);
      if (failure == kErrorInternetExtendedError && std::strtoul(text, nullptr, 10) == 550) continue;
      TraceMessage("FTP - Create failed: '%s'", text);
      break;
    }
    t.request = t.inet.FtpOpenFileW(t.connection, url.object, kGenericWrite, url.requestFlags, 0);
    if (!t.request) error = ConnectError();
  }
  u8* buffer = in && !error ? static_cast<u8*>(std::malloc(kBlock)) : nullptr;
  if (in && !error && !buffer) error = kErrorNoMemory;
  u64 done = 0;
  while (buffer && !error && done < size) {
    u32 read = 0;
    if (!HelperReadChunk(in, buffer, kBlock, &read)) {
      error = OsGetLastError() ? OsGetLastError() : 30;
      TraceMessage("Http - Failed to read file");
      break;
    }
    if (read == 0) break;
    SetClientCertificate(&t);
    u32 written = 0;
    bool ok = t.inet.InternetWriteFile(t.request, buffer, read, &written) != 0;
    if (!ok && RetryWithCertificate(&t)) ok = t.inet.InternetWriteFile(t.request, buffer, read, &written) != 0;
    if (!ok) {
      error = LastError();
      TraceMessage("Http - Failed to write file");
      break;
    }
    if (written == 0) break;
    done += written;
  }
  std::free(buffer);
  if (in && !error && done < size) error = kErrorInternetConnectionReset;
  // The server's verdict on what it received.
  if (in && !error && url.service == kInternetServiceHttp && !t.inet.HttpEndRequestW(t.request, nullptr, 0, 0)) {
    error = LastError();
  }
  if (in && !error && !t.closeRequest()) error = ConnectError();
  if (in) HelperCloseFile(in);
  TraceMessage("Upload ... %s", OsGetErrorText(error));
  return error;
}

u32 NetPost(const char* address, const char* headers, const u8* body, u32 length) {
  TraceMessage("Helper - Post '%s'", address ? address : "");
  NetUrl url;
  if (!NetParseUrl(address, &url) || url.service != kInternetServiceHttp) return kErrorBadPostUrl;
  char agent[256];
  char version[32];
  const char* product = ContextGet() ? ContextGet()->productName : "Vemox";
  bool named = HelperFormatVersion(3, true, version, sizeof version) &&
               std::snprintf(agent, sizeof agent, "%s/%s", product, version) < static_cast<int>(sizeof agent);
  Transfer t;
  u32 error = 0;
  if (!OpenSession(&t, named ? agent : nullptr) || !OpenConnection(&t, url, "", "", 0)) {
    error = ConnectError();
  } else {
    t.request = t.inet.HttpOpenRequestW(t.connection, "POST", url.object, "HTTP/1.0", nullptr, nullptr,
                                        url.requestFlags | kInternetFlagNoCacheWrite, 0);
    char16_t* wide = nullptr;
    u32 units = headers ? Utf8ToWide(headers, &wide) : 0;
    WinInternetBuffers buffers{};
    buffers.structSize = sizeof buffers;
    buffers.header = wide;
    buffers.headersLength = buffers.headersTotal = units;
    buffers.buffer = const_cast<u8*>(body);
    buffers.bufferLength = buffers.bufferTotal = body ? length : 0;
    if (!t.request || !t.inet.HttpSendRequestExW(t.request, &buffers, nullptr, 0, 0) ||
        !t.inet.HttpEndRequestW(t.request, nullptr, 0, 0)) {
      error = LastError();
    }
    std::free(wide);
  }
  if (!error) {
    u32 status = 0;
    std::string head;
    u64 announced = HttpContentLength(&t, &status, &head);
    if (announced == 0) {
      error = kErrorNoLength;
    } else if (DiagnosticMode()) {
      std::string response = head;
      std::string part(announced > (1u << 24) ? (1u << 24) : static_cast<size_t>(announced), '\0');
      u32 read = 0;
      if (t.inet.InternetReadFile(t.request, part.data(), static_cast<u32>(part.size()), &read)) {
        response.append(part.data(), read);
      }
      TraceDumpData("resp.txt", response.data(), static_cast<u32>(response.size()));
    }
  }
  TraceMessage("Helper - Post ... %s", OsGetErrorText(error));
  return error;
}

bool NetCommand(const char* text) {
  if (!text) return false;
  if (StrCompareN(text, "download ", 9) == 0) return TransferCommand(text + 9, false);
  if (StrCompareN(text, "upload ", 7) == 0) return TransferCommand(text + 7, true);
  if (StrCompareN(text, "post ", 5) == 0) return PostCommand(text + 5);
  if (StrCompareN(text, "sniffer ", 8) == 0) return SnifferCommand(text + 8);
  CommandSetUnknownSubcommand(text);
  return false;
}
