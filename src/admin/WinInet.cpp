/*
 * Implements the HTTP and FTP calls of wininet on plain sockets, with the TLS engine on top when
 * the secure flag is set, and registers them as a built-in library. Handles form a tree of
 * session, connection and request or file, linked by bare pointers, so children must be closed
 * before their parents. Received bytes pass from the socket, through `raw` and the engine under
 * TLS, into `in`, where the parsers look for a whole head or reply before it is consumed. An HTTP
 * request opens its own connection when sent; an FTP connection logs in at once and keeps its
 * control stream for later commands.
 */
#include "admin/WinInet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "faces/WrapperPKCS11.h"
#include "platform/CertStore.h"
#include "platform/PlatformLibrary.h"
#include "rpc/TlsCertificate.h"
#include "rpc/TlsContext.h"
#include "system/Load.h"
#include "system/LoadCrypt32.h"
#include "system/LoadNetwork.h"
#include "system/OsError.h"

namespace {

constexpr u32 kMagic = 0x494E4554;  // "INET"
// A peer that says nothing for this long has failed.
constexpr u32 kWaitMilliseconds = 30000;
// Also the largest plaintext one TLS record may hold, so a chunk given to TlsWrite fits a single
// record.
constexpr u32 kBlock = 16384;
constexpr u32 kReceiveBlock = 65536;

// The kind decides which of Handle's two owned pointers is set: kConnection has `connection`,
// kRequest and kFtpFile have `request`, kSession has neither.
enum class Kind : u8 { kSession, kConnection, kRequest, kFtpFile };

// One TCP connection, plain or under TLS; `in` holds received plain bytes
// not yet taken.
struct Stream {
  i32 socket = -1;
  TlsContext* tls = nullptr;
  std::string raw;  // TLS records not yet processed
  std::string in;
  // Set when the peer has closed or the TLS session is over; bytes may still be waiting in `in`.
  bool ended = false;
  // The engine's output, kept for the stream's life.
  std::vector<u8> out;

  // The socket layer was started for this stream (one Cleanup owed).
  bool started = false;

  ~Stream() { Close(); }
  // May be called repeatedly, since each resource is reset once released. Cleanup comes last
  // because closesocket still needs the socket layer.
  void Close() {
    if (tls) TlsFree(tls);
    tls = nullptr;
    if (socket >= 0) LoadNetwork().closesocket(socket);
    socket = -1;
    if (started) LoadNetwork().Cleanup();
    started = false;
    raw.clear();
    ended = false;
  }
};

// The last FTP reply, per thread, for InternetGetLastResponseInfoW.
thread_local std::string g_lastResponse;
thread_local u32 g_lastResponseCode = 0;

struct Handle;

// What InternetConnectW was given. For HTTP it is only remembered, and each request connects with
// it; for FTP `control` is the live command channel, and `flags` also governs the data
// connections.
struct Connection {
  std::string host;
  u16 port = 0;
  std::string user;
  std::string password;
  u32 service = 0;
  u32 flags = 0;
  Stream control;  // FTP
  bool loggedIn = false;
  ~Connection() {
    if (!password.empty()) SecureWipe(password.data(), static_cast<u32>(password.size()));
  }
};

// Serves both an HTTP request and an FTP file. For HTTP the state moves from `sent` to `headRead`,
// which tell the query and read calls whether the answer must still be fetched; for FTP those two
// stay false.
struct Request {
  Handle* connection = nullptr;
  std::string verb;
  std::string object;
  u32 flags = 0;
  Stream stream;
  bool sent = false;
  bool headRead = false;
  WinInetResponseHead head;
  std::string rawHeaders;  // CRLF lines, as received
  u64 bodyRead = 0;
  u64 size = 0;  // FTP: the file's size when the server told it
  bool sizeKnown = false;
  bool writing = false;
  std::vector<u8> clientCertificate;
};

struct Handle {
  u32 magic = kMagic;
  Kind kind = Kind::kSession;
  std::string agent;
  Handle* parent = nullptr;
  Connection* connection = nullptr;
  Request* request = nullptr;
  // Frees what the handle owns; `parent` is only borrowed. Deleting the request also closes its
  // stream.
  ~Handle() {
    delete connection;
    delete request;
    magic = 0;
  }
};

std::mutex g_handles;
// The handles a caller may use. Being in this list is the test of validity.
std::vector<Handle*> g_live;

// Compares addresses before reading anything, so a pointer that is not in the list gives
// kErrorInvalidHandle and is not followed. The lock covers the lookup only: a handle must not be
// closed while another thread still works with it.
Handle* Find(void* handle, Kind kind) {
  std::lock_guard<std::mutex> guard(g_handles);
  for (Handle* h : g_live) {
    if (h == handle) {
      if (h->kind == kind) return h;
      OsSetLastError(kErrorInternetIncorrectHandleType);
      return nullptr;
    }
  }
  OsSetLastError(kErrorInvalidHandle);
  return nullptr;
}

// An HTTP request or an FTP file: the handles that carry data.
Handle* FindTransfer(void* handle) {
  std::lock_guard<std::mutex> guard(g_handles);
  for (Handle* h : g_live) {
    if (h != handle) continue;
    if (h->kind == Kind::kRequest || h->kind == Kind::kFtpFile) return h;
    OsSetLastError(kErrorInternetIncorrectHandleType);
    return nullptr;
  }
  OsSetLastError(kErrorInvalidHandle);
  return nullptr;
}

// Called last, when a handle is complete, so a half-built one cannot be found; callers that fail
// earlier delete it themselves.
Handle* Keep(Handle* h) {
  std::lock_guard<std::mutex> guard(g_handles);
  g_live.push_back(h);
  return h;
}

// Takes at most `units` characters and stops earlier at a null, so the default suits a
// null-terminated text. A null pointer or a failed conversion gives an empty string.
std::string Narrow(const char16_t* text, u32 units = 0xFFFFFFFF) {
  std::string out;
  if (!text) return out;
  std::u16string wide;
  for (u32 i = 0; i < units && text[i]; ++i) wide.push_back(text[i]);
  char* utf8 = nullptr;
  if (WideToUtf8(wide.c_str(), &utf8) > 0 && utf8) out = utf8;
  std::free(utf8);
  return out;
}

// Returns 0, the failure value of these calls, so an error can be set and returned in one
// statement.
i32 Fail(u32 error) {
  OsSetLastError(error);
  return 0;
}

// ---- streams ----

bool WaitReadable(i32 socket) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval timeout{kWaitMilliseconds / 1000, 0};
  // Zero (30 seconds passed) and a negative result (select failed) both give false, and ReceiveRaw
  // reports either as a timeout.
  return LoadNetwork().select(socket + 1, &set, nullptr, nullptr, &timeout) > 0;
}

// send may take fewer bytes than offered, so the loop advances by what was accepted. MSG_NOSIGNAL
// keeps a connection closed by the peer from raising SIGPIPE, which would end the process by
// default; the send fails instead.
bool SendRaw(Stream* s, const void* bytes, size_t n, u32* error) {
  const char* at = static_cast<const char*>(bytes);
  while (n > 0) {
    i32 chunk = static_cast<i32>(n > kBlock ? kBlock : n);
    i32 sent = LoadNetwork().send(s->socket, at, chunk, MSG_NOSIGNAL);
    if (sent <= 0) {
      *error = kErrorInternetConnectionReset;
      return false;
    }
    at += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveRaw(Stream* s, std::string* into, u32* error) {
  if (!WaitReadable(s->socket)) {
    *error = kErrorInternetTimeout;
    return false;
  }
  // Straight into the string's room: a block of up to four TLS records.
  const size_t before = into->size();
  // Grown by the full block first and cut back to what arrived, also on failure, so no filler
  // bytes stay behind in the string.
  into->resize(before + kReceiveBlock);
  i32 n = LoadNetwork().recv(s->socket, into->data() + before, static_cast<i32>(kReceiveBlock), 0);
  into->resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0) {
    *error = kErrorInternetConnectionReset;
    return false;
  }
  // Zero bytes is an orderly close: no error, but callers must look at `ended` to tell it from
  // data.
  if (n == 0) {
    s->ended = true;
    return true;
  }
  return true;
}

// Called by TlsProcess with decrypted data, which gathers in `in` until a parser or reader takes
// it.
bool Collect(void* object, const u8* data, u32 length, u8*, u32* size) {
  static_cast<Stream*>(object)->in.append(reinterpret_cast<const char*>(data), length);
  *size = 0;
  return true;
}

// Runs the whole records received so far through the engine and sends
// what it answers.
std::vector<u8>& OutputOf(Stream* s) {
  if (s->out.size() < kTlsMinimumBuffer) s->out.resize(kTlsMinimumBuffer);
  return s->out;
}

bool PumpTls(Stream* s, u32* error) {
  std::vector<u8>& out = OutputOf(s);
  while (s->raw.size() >= kTlsRecordHeader) {
    // Counts the bytes that form complete records; the body length is big-endian in header bytes 3
    // and 4. With bodies of 100 and 50 bytes and three stray bytes behind them, whole is 5 + 100 +
    // 5 + 50 = 160, and the three bytes wait for the next receive.
    size_t whole = 0;
    while (whole + kTlsRecordHeader <= s->raw.size()) {
      size_t length = (static_cast<u8>(s->raw[whole + 3]) << 8) | static_cast<u8>(s->raw[whole + 4]);
      if (length > kTlsMaximumRecord) {
        *error = kErrorInternetSecurityChannelError;
        return false;
      }
      if (whole + kTlsRecordHeader + length > s->raw.size()) break;
      whole += kTlsRecordHeader + length;
    }
    if (whole == 0) return true;
    bool more = false;
    u32 outLength = static_cast<u32>(out.size());
    bool ok = TlsProcess(s->tls, reinterpret_cast<const u8*>(s->raw.data()), static_cast<u32>(whole), out.data(),
                         &outLength, &more, Collect, s);
    s->raw.erase(0, whole);
    // Output is sent before `ok` is examined, so whatever the engine produced on a failure still
    // reaches the peer. While `more` is set, it is called without input to hand over the rest.
    for (;;) {
      if (outLength > 0 && !SendRaw(s, out.data(), outLength, error)) return false;
      if (!ok || !more) break;
      outLength = static_cast<u32>(out.size());
      ok = TlsProcess(s->tls, nullptr, 0, out.data(), &outLength, &more, Collect, s);
    }
    if (!ok || TlsIsClosed(s->tls)) {
      // A close from the peer ends the data; a failure in the handshake is
      // the channel's.
      if (s->tls->stage == kTlsStageApplication) {
        s->ended = true;
        return true;
      }
      *error = s->tls->failure == kTlsBadCertificate ? kErrorInternetInvalidCa
               : s->tls->failure == kTlsHandshakeFailure && s->tls->stage == kTlsStageKeyExchange
                   ? kErrorInternetClientAuthCertNeeded
                   : kErrorInternetSecurityChannelError;
      TraceMessage("Internet - TLS failed 0x%X at stage %u", s->tls->failure, s->tls->stage);
      return false;
    }
  }
  return true;
}

// More plain bytes into s->in; false on an error (*error set). At the end
// of the data s->ended is set.
bool Fill(Stream* s, u32* error) {
  size_t before = s->in.size();
  // Several rounds may be needed under TLS, because a receive can bring only part of a record, or
  // records without application data. True does not promise new bytes: the stream may have ended.
  while (s->in.size() == before && !s->ended) {
    if (!s->tls) return ReceiveRaw(s, &s->in, error);
    if (!ReceiveRaw(s, &s->raw, error) || !PumpTls(s, error)) return false;
  }
  return true;
}

// Without TLS the bytes go straight out. With it they are cut into blocks, each encrypted and sent
// before the next: 40000 bytes go as 16384, 16384 and 7232.
bool Send(Stream* s, const void* bytes, size_t n, u32* error) {
  if (!s->tls) return SendRaw(s, bytes, n, error);
  std::vector<u8>& out = OutputOf(s);
  const u8* at = static_cast<const u8*>(bytes);
  while (n > 0) {
    u32 chunk = static_cast<u32>(n > kBlock ? kBlock : n);
    bool more = false;
    u32 outLength = static_cast<u32>(out.size());
    if (!TlsWrite(s->tls, at, chunk, out.data(), &outLength, &more)) {
      *error = kErrorInternetSecurityChannelError;
      return false;
    }
    for (;;) {
      if (outLength > 0 && !SendRaw(s, out.data(), outLength, error)) return false;
      if (!more) break;
      outLength = static_cast<u32>(out.size());
      if (!TlsProcess(s->tls, nullptr, 0, out.data(), &outLength, &more, Collect, s)) {
        *error = kErrorInternetSecurityChannelError;
        return false;
      }
    }
    at += chunk;
    n -= chunk;
  }
  return true;
}

bool SendText(Stream* s, const std::string& text, u32* error) { return Send(s, text.data(), text.size(), error); }

// Accepts an IPv4 text, an IPv6 text with or without brackets, or a name, which is resolved to an
// address text and parsed by a second call. The length returned tells connect which of the two
// address forms was filled.
bool ParseAddress(const std::string& host, u16 port, sockaddr_storage* address, u32* length) {
  std::memset(address, 0, sizeof *address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  std::string text = host;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof *v6;
    return true;
  }
  char resolved[kNetIPv6TextSize];
  if (!LoadNetwork().GetHostAddress(text.c_str(), resolved, sizeof resolved)) return false;
  return ParseAddress(resolved, port, address, length) && resolved != text;
}

bool Connect(Stream* s, const std::string& host, u16 port, u32* error) {
  // A reused stream gives up its old socket and TLS state first, or they would leak. After Startup
  // a failure may simply return, because Close pays the Cleanup and closes the socket.
  s->Close();
  LoadNetwork().Startup();
  s->started = true;
  sockaddr_storage address;
  u32 length = 0;
  if (!ParseAddress(host, port, &address, &length)) {
    *error = kErrorInternetNameNotResolved;
    return false;
  }
  s->socket = LoadNetwork().socket(address.ss_family, SOCK_STREAM, 0);
  if (s->socket < 0 ||
      LoadNetwork().connect(s->socket, reinterpret_cast<sockaddr*>(&address), static_cast<u16>(length)) != 0) {
    TraceMessage("Internet - Cannot connect to '%s' port %u", host.c_str(), port);
    *error = kErrorInternetCannotConnect;
    return false;
  }
  return true;
}

// The certificates of the "Root" store as the anchors of a server chain.
TlsCertificate* RootAnchors() {
  CLoadCrypt32& crypt32 = LoadCrypt32();
  void* store = crypt32.CertOpenSystemStoreW(0, "Root");
  if (!store) return nullptr;
  TlsCertificate* list = nullptr;
  // Passing the previous context back makes the store release it, so the loop frees nothing
  // itself; leaving the loop early would leak the current one.
  for (const WinCertContext* c = crypt32.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt32.CertEnumCertificatesInStore(store, c)) {
    TlsCertificate* grown = TlsCertificateAdd(list, 0, nullptr, nullptr, c->pbCertEncoded, c->cbCertEncoded);
    if (grown) list = grown;
  }
  crypt32.CertCloseStore(store, 0);
  u32 count = 0;
  for (const TlsCertificate* node = list; node; node = node->next) ++count;
  TraceMessage("Internet - %u trusted roots", count);
  return list;
}

// Runs the whole client handshake before returning, so callers can use Send and Fill at once. The
// host name and the root certificates are set before TlsStart, because the server's certificate is
// judged during the handshake.
bool StartTls(Stream* s, const std::string& host, u32* error) {
  *error = kErrorInternetSecurityChannelError;
  s->tls = TlsCreate(kTlsRoleClient, "", nullptr, 0, &WrapperPkcs11Get());
  if (!s->tls) return false;
  TlsCertificate* anchors = RootAnchors();
  bool peer = TlsSetPeer(s->tls, host.c_str(), anchors);
  TlsCertificateFree(anchors);
  std::vector<u8>& out = OutputOf(s);
  u32 outLength = static_cast<u32>(out.size());
  if (!peer || !TlsStart(s->tls, out.data(), &outLength) || !SendRaw(s, out.data(), outLength, error)) return false;
  while (s->tls->stage != kTlsStageApplication) {
    if (!ReceiveRaw(s, &s->raw, error)) return false;
    // A peer that closes before the application stage has not finished the handshake, so this is a
    // failure and not an end of data.
    if (s->ended) {
      *error = kErrorInternetSecurityChannelError;
      return false;
    }
    if (!PumpTls(s, error)) return false;
  }
  return true;
}

// ---- HTTP ----

bool ReadHead(Request* r, u32* error) {
  // On each round the parser sees everything received so far and answers 0 until the blank line
  // has arrived. A stream that ends before that is an invalid response.
  for (;;) {
    int parsed = WinInetParseResponseHead(r->stream.in.data(), static_cast<u32>(r->stream.in.size()), &r->head);
    if (parsed < 0) {
      *error = kErrorHttpInvalidServerResponse;
      return false;
    }
    if (parsed > 0) break;
    if (r->stream.ended) {
      *error = kErrorHttpInvalidServerResponse;
      return false;
    }
    if (!Fill(&r->stream, error)) return false;
  }
  // Cuts off exactly the head; body bytes received with it stay in `in` for InternetReadFile.
  r->rawHeaders = r->stream.in.substr(0, r->head.headLength);
  r->stream.in.erase(0, r->head.headLength);
  r->headRead = true;
  TraceMessage("Internet - Response %u", r->head.status);
  return true;
}

bool SendHead(Handle* h, const std::string& headers, u64 bodyLength, bool withLength, u32* error) {
  Request* r = h->request;
  Connection* c = r->connection->connection;
  if (!Connect(&r->stream, c->host, c->port, error)) return false;
  if ((r->flags & kInternetFlagSecure) && !StartTls(&r->stream, c->host, error)) return false;
  // HTTP/1.0 keeps a server from answering with chunked transfer coding, which nothing here
  // decodes; the body ends by its length or by the close of the connection.
  std::string head = r->verb + " /" + r->object + " HTTP/1.0\r\nHost: " + c->host;
  // Host carries the port only when it is not the scheme's own: 443 on a secure request adds
  // nothing, 8443 adds ":8443".
  bool defaultPort = c->port == ((r->flags & kInternetFlagSecure) ? 443 : 80);
  if (!defaultPort) head += ":" + std::to_string(c->port);
  head += "\r\n";
  const std::string& agent = r->connection->parent->agent;
  if (!agent.empty()) head += "User-Agent: " + agent + "\r\n";
  if (!c->user.empty()) {
    // The pair, its Base64 text and later the whole head contain the password, so these buffers
    // are overwritten once used.
    std::string pair = c->user + ":" + c->password;
    char* basic = Base64Encode(pair.data(), static_cast<u32>(pair.size()));
    SecureWipe(pair.data(), static_cast<u32>(pair.size()));
    if (basic) head += std::string("Authorization: Basic ") + basic + "\r\n";
    if (basic) SecureWipe(basic, StrLength(basic));
    std::free(basic);
  }
  // The caller's trailing line breaks are removed and one is put back; an extra one would end the
  // head early and push the next header into the body.
  std::string extra = headers;
  while (!extra.empty() && (extra.back() == '\r' || extra.back() == '\n')) extra.pop_back();
  if (!extra.empty()) head += extra + "\r\n";
  // A length named by the caller wins, so the header is not sent twice.
  if (withLength && !StrFindNoCase(extra.c_str(), "Content-Length:")) {
    head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  }
  head += "\r\n";
  bool sent = SendText(&r->stream, head, error);
  if (!head.empty()) SecureWipe(head.data(), static_cast<u32>(head.size()));
  r->sent = sent;
  return sent;
}

// The length a header text announces, when it names one.
bool AnnouncedLength(const std::string& headers, u64* length) {
  // Fifteen is the length of "Content-Length:"; strtoull skips the blanks behind it and gives 0
  // when no number follows.
  const char* at = StrFindNoCase(headers.c_str(), "Content-Length:");
  if (!at) return false;
  *length = std::strtoull(at + 15, nullptr, 10);
  return true;
}

i32 WINAPI_HttpSendRequestW(void* request, const char16_t* headers, u32 headersLength, void* optional,
                            u32 optionalLength) {
  Handle* h = Find(request, Kind::kRequest);
  if (!h) return 0;
  Request* r = h->request;
  std::string text = Narrow(headers, headersLength == 0xFFFFFFFF ? 0xFFFFFFFF : headersLength);
  u64 announced = 0;
  // The caller announces more than it passes here: with 1000 announced and 200 given, the other
  // 800 follow through InternetWriteFile, and HttpEndRequestW fetches the answer.
  bool streaming = AnnouncedLength(text, &announced) && announced > optionalLength;
  u32 error = 0;
  // POST and PUT state their length even when it is 0, so the server need not guess whether a body
  // follows.
  bool withLength = optionalLength > 0 || r->verb == "POST" || r->verb == "PUT";
  if (!SendHead(h, text, optionalLength, withLength, &error) ||
      (optionalLength > 0 && !Send(&r->stream, optional, optionalLength, &error))) {
    return Fail(error);
  }
  if (streaming) {
    // The caller writes the rest of the body; the answer comes at the end.
    r->writing = true;
    return 1;
  }
  if (!ReadHead(r, &error)) return Fail(error);
  return 1;
}

i32 WINAPI_HttpSendRequestExW(void* request, void* buffersIn, void*, u32, uintptr_t) {
  Handle* h = Find(request, Kind::kRequest);
  if (!h) return 0;
  auto* b = static_cast<WinInternetBuffers*>(buffersIn);
  if (b && b->structSize != sizeof(WinInternetBuffers)) return Fail(kErrorInvalidParameter);
  std::string headers = b ? Narrow(b->header, b->headersLength ? b->headersLength : 0xFFFFFFFF) : std::string();
  // The larger of the two counts, so the computed length does not fall below what is sent right
  // away. A total of 1000 with a first buffer of 200 gives 1000.
  u64 total = b ? (b->bufferTotal > b->bufferLength ? b->bufferTotal : b->bufferLength) : 0;
  u32 error = 0;
  if (!SendHead(h, headers, total, true, &error) ||
      (b && b->buffer && b->bufferLength && !Send(&h->request->stream, b->buffer, b->bufferLength, &error))) {
    return Fail(error);
  }
  h->request->writing = true;
  return 1;
}

i32 WINAPI_HttpEndRequestW(void* request, void*, u32, uintptr_t) {
  Handle* h = Find(request, Kind::kRequest);
  if (!h) return 0;
  Request* r = h->request;
  if (!r->sent) return Fail(kErrorInvalidParameter);
  u32 error = 0;
  if (!r->headRead && !ReadHead(r, &error)) return Fail(error);
  r->writing = false;
  // A server that refused what was sent: the request failed.
  if (r->head.status < 200 || r->head.status > 299) {
    TraceMessage("Internet - The server answered %u", r->head.status);
    return Fail(kErrorHttpInvalidServerResponse);
  }
  return 1;
}

i32 WINAPI_HttpQueryInfoW(void* request, u32 level, void* buffer, u32* bufferLength, u32*) {
  Handle* h = Find(request, Kind::kRequest);
  if (!h) return 0;
  Request* r = h->request;
  if (!bufferLength) return Fail(kErrorInvalidParameter);
  u32 error = 0;
  // The answer is fetched on demand, but only for a request that was sent. An error still at 0
  // means there was nothing to wait for.
  if (!r->headRead && (!r->sent || !ReadHead(r, &error))) return Fail(error ? error : kErrorHttpHeaderNotFound);
  std::string text;
  // Only the low 16 bits select the item; flag bits above them are ignored.
  switch (level & 0xFFFF) {
    case kHttpQueryRawHeadersCrlf: text = r->rawHeaders; break;
    case kHttpQueryStatusCode: text = std::to_string(r->head.status); break;
    default: return Fail(kErrorHttpHeaderNotFound);
  }
  char16_t* wide = nullptr;
  u32 units = Utf8ToWide(text.c_str(), &wide);
  if (!wide && !text.empty()) return Fail(kErrorInvalidParameter);
  // Lengths are in bytes. Status 200 needs (3 + 1) * 2 = 8 with its terminator; a smaller or null
  // buffer gets 8 back, while success reports 6, without the terminator.
  u32 need = (units + 1) * sizeof(char16_t);
  if (!buffer || *bufferLength < need) {
    std::free(wide);
    *bufferLength = need;
    return Fail(kErrorInsufficientBuffer);
  }
  if (units) std::memcpy(buffer, wide, units * sizeof(char16_t));
  static_cast<char16_t*>(buffer)[units] = 0;
  *bufferLength = units * sizeof(char16_t);
  std::free(wide);
  return 1;
}

// ---- FTP ----

void KeepReply(const std::string& text, u32 code) {
  g_lastResponse = text;
  g_lastResponseCode = code;
}

bool ReadReply(Stream* s, u32* code, std::string* text, u32* error) {
  for (;;) {
    u32 consumed = 0;
    int parsed = WinInetParseFtpReply(s->in.data(), static_cast<u32>(s->in.size()), code, &consumed);
    if (parsed < 0) {
      // Up to 255 bytes of what came are kept with code 0, so InternetGetLastResponseInfoW can
      // still show them.
      KeepReply(s->in.substr(0, s->in.size() > 255 ? 255 : s->in.size()), 0);
      TraceMessage("FTP - Bad reply");
      *error = kErrorInternetExtendedError;
      return false;
    }
    if (parsed > 0) {
      *text = s->in.substr(0, consumed);
      // Only this reply is removed; another that arrived in the same receive stays for the next
      // call.
      s->in.erase(0, consumed);
      KeepReply(*text, *code);
      return true;
    }
    if (s->ended) {
      *error = kErrorInternetConnectionReset;
      return false;
    }
    if (!Fill(s, error)) return false;
  }
}

// Sends a command and reads its reply; true when the code's first digit is
// one of the expected ones.
bool Command(Connection* c, const std::string& command, const char* expected, u32* code, std::string* reply,
             u32* error) {
  // The line may be a PASS command, so the copy built here is wiped after sending.
  std::string line = command + "\r\n";
  bool sent = SendText(&c->control, line, error);
  SecureWipe(line.data(), static_cast<u32>(line.size()));
  if (!sent || !ReadReply(&c->control, code, reply, error)) return false;
  // Compares the first digit: 331 / 100 gives '3', which "23" accepts and "2" does not.
  if (!std::strchr(expected, static_cast<char>('0' + *code / 100))) {
    *error = kErrorInternetExtendedError;
    return false;
  }
  return true;
}

bool FtpLogin(Connection* c, u32* error) {
  u32 code = 0;
  std::string reply;
  // The server speaks first. Its greeting must be read before any command, or each later reply
  // would be taken for the answer to the wrong command.
  if (!Connect(&c->control, c->host, c->port, error) || !ReadReply(&c->control, &code, &reply, error)) return false;
  if (code / 100 != 2) {
    *error = kErrorInternetExtendedError;
    return false;
  }
  // TLS starts before USER, so that name and password travel encrypted.
  if (c->flags & kInternetFlagSecure) {
    if (!Command(c, "AUTH TLS", "2", &code, &reply, error) || !StartTls(&c->control, c->host, error)) return false;
  }
  std::string user = c->user.empty() ? "anonymous" : c->user;
  // A 2xx reply means no password is needed, a 3xx reply that one is wanted. Only a refusal by the
  // server becomes kErrorInternetLoginFailure; timeouts and lost connections keep their own code.
  if (!Command(c, "USER " + user, "23", &code, &reply, error)) {
    if (*error == kErrorInternetExtendedError) *error = kErrorInternetLoginFailure;
    return false;
  }
  if (code == 331 || code / 100 == 3) {
    // "anonymous@" belongs to the login without a user name; a named user with an empty password
    // sends it empty.
    std::string password = c->password.empty() && c->user.empty() ? std::string("anonymous@") : c->password;
    bool ok = Command(c, "PASS " + password, "2", &code, &reply, error);
    if (!password.empty()) SecureWipe(password.data(), static_cast<u32>(password.size()));
    if (!ok) {
      if (*error == kErrorInternetExtendedError) *error = kErrorInternetLoginFailure;
      return false;
    }
  }
  // PBSZ must precede PROT. PROT P asks for TLS on the data connections, which OpenFtpFile then
  // starts.
  if (c->flags & kInternetFlagSecure) {
    if (!Command(c, "PBSZ 0", "2", &code, &reply, error) || !Command(c, "PROT P", "2", &code, &reply, error)) {
      return false;
    }
  }
  // Binary type, so the bytes of a file are not altered by line-end conversion.
  if (!Command(c, "TYPE I", "2", &code, &reply, error)) return false;
  c->loggedIn = true;
  return true;
}

// Active mode: a listener on the loopback address at a free port.
i32 ListenActive(u16* port) {
  CLoadNetwork& network = LoadNetwork();
  for (u32 attempt = 0; attempt < 64; ++attempt) {
    u16 random = 0;
    RandomBytes(&random, sizeof random);
    // Gives 20000 to 59999. A port already taken makes bind or listen fail, and another number is
    // drawn, up to 64 times in all.
    u16 candidate = static_cast<u16>(20000 + random % 40000u);
    i32 s = network.socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(candidate);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (network.bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && network.listen(s, 1) == 0) {
      *port = candidate;
      return s;
    }
    network.closesocket(s);
  }
  return -1;
}

// The order matters: the data channel is prepared first (PASV and connect, or listen and PORT),
// then STOR or RETR must bring a 1xx reply, then an active connection is accepted, and TLS comes
// last. The reply that ends the transfer stays unread until FinishFtpFile.
void* OpenFtpFile(Handle* connection, const std::string& name, u32 access, u32 flags) {
  Connection* c = connection->connection;
  u32 error = 0;
  u32 code = 0;
  std::string reply;
  auto* file = new (std::nothrow) Handle;
  auto* r = new (std::nothrow) Request;
  if (!file || !r) {
    delete file;
    delete r;
    OsSetLastError(14);
    return nullptr;
  }
  file->kind = Kind::kFtpFile;
  file->parent = connection;
  file->request = r;
  r->connection = connection;
  r->object = name;
  r->flags = flags;
  r->writing = (access & kGenericWrite) != 0;
  bool ok = true;
  // The size is optional: a server that refuses SIZE merely leaves sizeKnown false, and the reset
  // below drops the error. A reply "213 1234" is read from offset 4, behind the code and the
  // blank.
  if (!r->writing && Command(c, "SIZE " + name, "2", &code, &reply, &error)) {
    r->size = std::strtoull(reply.c_str() + 4, nullptr, 10);
    r->sizeKnown = true;
  }
  error = 0;
  i32 listener = -1;
  if (c->flags & kInternetFlagPassive) {
    u8 address[4];
    u16 port = 0;
    // A reply that does not parse leaves error at 0, which the else branch below turns into
    // kErrorInternetExtendedError.
    ok = Command(c, "PASV", "2", &code, &reply, &error) && WinInetParsePassive(reply.c_str(), address, &port);
    if (ok) {
      char text[kNetIPv4TextSize];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
      ok = Connect(&r->stream, text, port, &error);
    } else if (!error) {
      error = kErrorInternetExtendedError;
    }
  } else {
    u16 port = 0;
    listener = ListenActive(&port);
    ok = listener >= 0;
    if (!ok) error = kErrorInternetCannotConnect;
    // The port goes as two decimal bytes: 20020 is sent as 78,52, because 78 * 256 + 52 = 20020.
    ok = ok && Command(c, "PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF), "2",
                       &code, &reply, &error);
  }
  ok = ok && Command(c, (r->writing ? "STOR " : "RETR ") + name, "1", &code, &reply, &error);
  if (ok && listener >= 0) {
    // The accepted socket bypasses Connect, so the stream's own Startup is made here to match the
    // Cleanup in Close.
    LoadNetwork().Startup();
    r->stream.started = true;
    ok = WaitReadable(listener);
    if (ok) r->stream.socket = LoadNetwork().accept(listener, nullptr, nullptr);
    ok = r->stream.socket >= 0;
    if (!ok) error = kErrorInternetTimeout;
  }
  if (listener >= 0) LoadNetwork().closesocket(listener);
  if (ok && (c->flags & kInternetFlagSecure)) ok = StartTls(&r->stream, c->host, &error);
  if (!ok) {
    // Deleting the handle frees the request too, which closes the data stream.
    delete file;
    OsSetLastError(error ? error : kErrorInternetExtendedError);
    return nullptr;
  }
  return Keep(file);
}

// Ends a transfer: the data connection closed, then the server's verdict.
bool FinishFtpFile(Handle* file) {
  Request* r = file->request;
  Connection* c = r->connection->connection;
  // Closing first matters for uploads: the end of the data connection tells the server that the
  // file is complete, and its final reply comes after that.
  r->stream.Close();
  u32 code = 0, error = 0;
  std::string reply;
  if (!ReadReply(&c->control, &code, &reply, &error)) return Fail(error) != 0;
  if (code / 100 != 2) return Fail(kErrorInternetExtendedError) != 0;
  return true;
}

// ---- the exported functions ----

void* WINAPI_InternetOpenW(const char16_t* agent, u32, const char16_t*, const char16_t*, u32) {
  auto* h = new (std::nothrow) Handle;
  if (!h) {
    OsSetLastError(14);
    return nullptr;
  }
  h->kind = Kind::kSession;
  h->agent = Narrow(agent);
  return Keep(h);
}

void* WINAPI_InternetConnectW(void* session, const char16_t* server, u16 port, const char16_t* user,
                              const char16_t* password, u32 service, u32 flags, uintptr_t) {
  Handle* s = Find(session, Kind::kSession);
  if (!s) return nullptr;
  if (!server || !server[0] || (service != kInternetServiceFtp && service != kInternetServiceHttp)) {
    OsSetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* h = new (std::nothrow) Handle;
  auto* c = new (std::nothrow) Connection;
  if (!h || !c) {
    delete h;
    delete c;
    OsSetLastError(14);
    return nullptr;
  }
  h->kind = Kind::kConnection;
  h->parent = s;
  h->connection = c;
  c->host = Narrow(server);
  c->user = Narrow(user);
  c->password = Narrow(password);
  c->service = service;
  c->flags = flags;
  // An explicit port wins; 0 selects 21 for FTP, 443 for secure HTTP and 80 for plain HTTP.
  c->port = port ? port : service == kInternetServiceFtp ? 21 : (flags & kInternetFlagSecure) ? 443 : 80;
  // FTP logs in here, so a refused password shows at once; HTTP touches no network until a request
  // is sent.
  if (service == kInternetServiceFtp) {
    u32 error = 0;
    if (!FtpLogin(c, &error)) {
      delete h;
      OsSetLastError(error);
      return nullptr;
    }
  }
  return Keep(h);
}

void* WINAPI_HttpOpenRequestW(void* connection, const char16_t* verb, const char16_t* object, const char16_t*,
                              const char16_t*, const char16_t**, u32 flags, uintptr_t) {
  Handle* c = Find(connection, Kind::kConnection);
  if (!c) return nullptr;
  if (c->connection->service != kInternetServiceHttp) {
    OsSetLastError(kErrorInternetIncorrectHandleType);
    return nullptr;
  }
  auto* h = new (std::nothrow) Handle;
  auto* r = new (std::nothrow) Request;
  if (!h || !r) {
    delete h;
    delete r;
    OsSetLastError(14);
    return nullptr;
  }
  h->kind = Kind::kRequest;
  h->parent = c;
  h->request = r;
  r->connection = c;
  r->verb = verb && verb[0] ? Narrow(verb) : "GET";
  // SendHead writes the slash itself, so leading ones are dropped: "/a b" becomes "a+b" and is
  // requested as "/a+b".
  r->object = Narrow(object);
  while (!r->object.empty() && r->object.front() == '/') r->object.erase(0, 1);
  r->flags = flags;
  // Request line texts must not carry line breaks or blanks of their own.
  for (char& ch : r->object) {
    if (ch == ' ' || ch == '\r' || ch == '\n') ch = '+';
  }
  return Keep(h);
}

void* WINAPI_FtpOpenFileW(void* connection, const char16_t* name, u32 access, u32 flags, uintptr_t) {
  Handle* c = Find(connection, Kind::kConnection);
  if (!c) return nullptr;
  if (c->connection->service != kInternetServiceFtp || !name || !name[0]) {
    OsSetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::string file = Narrow(name);
  // A line break in the name would end the command early and turn the rest into a second one.
  if (file.find_first_of("\r\n") != std::string::npos) {
    OsSetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return OpenFtpFile(c, file, access, flags);
}

u32 WINAPI_FtpGetFileSize(void* file, u32* high) {
  Handle* h = Find(file, Kind::kFtpFile);
  if (high) *high = 0;
  if (!h) return 0xFFFFFFFF;
  // The size is unknown for files opened for writing and where the server refused SIZE.
  if (!h->request->sizeKnown) {
    OsSetLastError(kErrorInternetExtendedError);
    return 0xFFFFFFFF;
  }
  if (high) *high = static_cast<u32>(h->request->size >> 32);
  return static_cast<u32>(h->request->size);
}

i32 WINAPI_FtpCreateDirectoryW(void* connection, const char16_t* directory) {
  Handle* c = Find(connection, Kind::kConnection);
  if (!c) return 0;
  std::string name = Narrow(directory);
  if (c->connection->service != kInternetServiceFtp || name.empty() ||
      name.find_first_of("\r\n") != std::string::npos) {
    return Fail(kErrorInvalidParameter);
  }
  u32 code = 0, error = 0;
  std::string reply;
  if (!Command(c->connection, "MKD " + name, "2", &code, &reply, &error)) return Fail(error);
  return 1;
}

i32 WINAPI_InternetReadFile(void* file, void* buffer, u32 toRead, u32* read) {
  if (!read || (!buffer && toRead)) return Fail(kErrorInvalidParameter);
  *read = 0;
  Handle* h = FindTransfer(file);
  if (!h) return 0;
  Request* r = h->request;
  u32 error = 0;
  // A request whose answer has not been looked at gets its head read now; an FTP file has none.
  if (h->kind == Kind::kRequest && !r->headRead && (!r->sent || !ReadHead(r, &error))) {
    return Fail(error ? error : kErrorInvalidParameter);
  }
  // All ones means no known length: the data runs until the connection closes. With 100 bytes
  // announced and 60 read, 40 are left.
  u64 left = ~u64{0};
  if (h->kind == Kind::kRequest && r->head.hasLength) left = r->head.length - r->bodyRead;
  if (left == 0 || toRead == 0) return 1;
  // Waits only when nothing is buffered, so a call may return fewer bytes than asked. Success with
  // *read at 0, for a toRead above 0, means the end of the data.
  if (r->stream.in.empty() && !r->stream.ended && !Fill(&r->stream, &error)) return Fail(error);
  if (r->stream.in.empty()) {
    // The end of the data: short of an announced length it is a break.
    if (left != ~u64{0}) {
      TraceMessage("Internet - The connection ended %llu bytes short", static_cast<unsigned long long>(left));
      return Fail(kErrorInternetConnectionReset);
    }
    return 1;
  }
  u64 n = r->stream.in.size();
  if (n > toRead) n = toRead;
  if (n > left) n = left;
  std::memcpy(buffer, r->stream.in.data(), static_cast<size_t>(n));
  r->stream.in.erase(0, static_cast<size_t>(n));
  r->bodyRead += n;
  *read = static_cast<u32>(n);
  return 1;
}

i32 WINAPI_InternetWriteFile(void* file, const void* buffer, u32 toWrite, u32* written) {
  if (!written || (!buffer && toWrite)) return Fail(kErrorInvalidParameter);
  *written = 0;
  Handle* h = FindTransfer(file);
  if (!h) return 0;
  Request* r = h->request;
  // Refuses files opened for reading and requests whose body is not being streamed.
  if (!r->writing || r->stream.socket < 0) return Fail(kErrorInvalidParameter);
  u32 error = 0;
  // Send works through the whole buffer or fails, so success reports the full count and failure
  // leaves 0, even if part of it went out.
  if (toWrite && !Send(&r->stream, buffer, toWrite, &error)) return Fail(error);
  *written = toWrite;
  return 1;
}

i32 WINAPI_InternetCloseHandle(void* handle) {
  Handle* h = nullptr;
  {
    // The handle leaves the list first, so a second close finds nothing, and the lock is not held
    // during the network traffic below.
    std::lock_guard<std::mutex> guard(g_handles);
    for (auto it = g_live.begin(); it != g_live.end(); ++it) {
      if (*it == handle) {
        h = *it;
        g_live.erase(it);
        break;
      }
    }
  }
  if (!h) return Fail(kErrorInvalidHandle);
  bool ok = true;
  // The server's final reply decides the result, yet the handle is gone either way.
  if (h->kind == Kind::kFtpFile) ok = FinishFtpFile(h);
  if (h->kind == Kind::kConnection && h->connection->loggedIn) {
    u32 code = 0, error = 0;
    std::string reply;
    Command(h->connection, "QUIT", "2", &code, &reply, &error);
  }
  delete h;
  return ok ? 1 : 0;
}

u32 WINAPI_InternetErrorDlg(void*, void* request, u32 error, u32, void**) {
  // No window to ask in: the error stands.
  if (!FindTransfer(request)) return kErrorInvalidHandle;
  // The certificate case counts as a dialog the user cancelled; other codes go back unchanged for
  // the caller to handle.
  return error == kErrorInternetClientAuthCertNeeded ? kErrorCancelled : error;
}

i32 WINAPI_InternetGetLastResponseInfoW(u32* code, char16_t* buffer, u32* length) {
  if (!length) return Fail(kErrorInvalidParameter);
  if (code) *code = g_lastResponseCode;
  std::string text = g_lastResponse;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  char16_t* wide = nullptr;
  u32 units = text.empty() ? 0 : Utf8ToWide(text.c_str(), &wide);
  // Lengths here are in characters, not in bytes as in HttpQueryInfoW. A text of 10 needs room for
  // 11: a smaller buffer gets 11 back, while success reports 10.
  if (!buffer || *length <= units) {
    std::free(wide);
    *length = units + 1;
    return Fail(kErrorInsufficientBuffer);
  }
  if (units) std::memcpy(buffer, wide, units * sizeof(char16_t));
  buffer[units] = 0;
  *length = units;
  std::free(wide);
  return 1;
}

i32 WINAPI_InternetSetOptionW(void* handle, u32 option, void* buffer, u32) {
  if (option != kInternetOptionClientCertContext) return 1;
  Handle* h = Find(handle, Kind::kRequest);
  if (!h) return 0;
  const auto* context = static_cast<const WinCertContext*>(buffer);
  if (!context || !context->pbCertEncoded) return Fail(kErrorInvalidParameter);
  h->request->clientCertificate.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
  return 1;
}

// The names are those of the Windows exports, so code that asks for them by name can be given
// these functions.
const PlatformFunction kFunctions[] = {
    {"FtpCreateDirectoryW", PlatformAddress(WINAPI_FtpCreateDirectoryW)},
    {"FtpGetFileSize", PlatformAddress(WINAPI_FtpGetFileSize)},
    {"FtpOpenFileW", PlatformAddress(WINAPI_FtpOpenFileW)},
    {"HttpEndRequestW", PlatformAddress(WINAPI_HttpEndRequestW)},
    {"HttpOpenRequestW", PlatformAddress(WINAPI_HttpOpenRequestW)},
    {"HttpQueryInfoW", PlatformAddress(WINAPI_HttpQueryInfoW)},
    {"HttpSendRequestW", PlatformAddress(WINAPI_HttpSendRequestW)},
    {"HttpSendRequestExW", PlatformAddress(WINAPI_HttpSendRequestExW)},
    {"InternetCloseHandle", PlatformAddress(WINAPI_InternetCloseHandle)},
    {"InternetConnectW", PlatformAddress(WINAPI_InternetConnectW)},
    {"InternetErrorDlg", PlatformAddress(WINAPI_InternetErrorDlg)},
    {"InternetGetLastResponseInfoW", PlatformAddress(WINAPI_InternetGetLastResponseInfoW)},
    {"InternetOpenW", PlatformAddress(WINAPI_InternetOpenW)},
    {"InternetReadFile", PlatformAddress(WINAPI_InternetReadFile)},
    {"InternetSetOptionW", PlatformAddress(WINAPI_InternetSetOptionW)},
    {"InternetWriteFile", PlatformAddress(WINAPI_InternetWriteFile)},
};

const LoadBuiltinLibrary kLibrary = {"wininet", kFunctions, sizeof kFunctions / sizeof kFunctions[0]};

// The comma expression gives the initialiser a value, so the registration runs during static
// initialisation.
[[maybe_unused]] const bool g_registered = (LoadRegisterBuiltin(&kLibrary), true);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Returns 1 when the head is complete, 0 when more bytes are needed and -1 when it is refused.
// Each call starts over from the first byte and keeps no state, so the caller must pass the whole
// buffer again.
int WinInetParseResponseHead(const char* bytes, u32 length, WinInetResponseHead* head) {
  if (!head || (!bytes && length)) return -1;
  *head = WinInetResponseHead{};
  u32 lines = 0;
  u32 at = 0;
  bool lengthSeen = false;
  while (at < length) {
    u32 end = at;
    while (end < length && bytes[end] != '\n') ++end;
    if (end == length) break;  // no whole line yet
    // Both CRLF and a bare LF end a line.
    u32 lineEnd = end > at && bytes[end - 1] == '\r' ? end - 1 : end;
    std::string line(bytes + at, lineEnd - at);
    at = end + 1;
    if (++lines > kWinInetMaxHeadLines) return -1;
    if (lines == 1) {
      // Positions 9 to 11 hold the status: "HTTP/1.1 200 OK" gives 200. A reason text may follow
      // only behind another blank.
      if (line.size() < 12 || StrCompareNoCaseN(line.c_str(), "HTTP/1.", 7) != 0 || line[8] != ' ' ||
          !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
          (line.size() > 12 && line[12] != ' ')) {
        return -1;
      }
      head->status = static_cast<u32>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
      if (head->status < 100) return -1;
      continue;
    }
    if (line.empty()) {
      head->headLength = at;
      return 1;
    }
    if (line.size() >= 15 && StrCompareNoCaseN(line.c_str(), "Content-Length:", 15) == 0) {
      size_t i = 15;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i == line.size()) return -1;
      u64 value = 0;
      for (; i < line.size() && IsDigit(line[i]); ++i) {
        // Refused before value * 10 + 9 could pass 64 bits.
        if (value > (~u64{0} - 9) / 10) return -1;
        value = value * 10 + static_cast<u64>(line[i] - '0');
      }
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      // Only blanks may follow the number, and a repeated header must name the same length, since
      // two different ones would leave the end of the body undecided.
      if (i != line.size() || (lengthSeen && value != head->length)) return -1;
      head->length = value;
      head->hasLength = lengthSeen = true;
    }
  }
  // Reached only while the closing blank line is missing, so a head that never ends cannot make
  // the buffer grow without bound.
  if (length > kWinInetMaxHead || at > kWinInetMaxHead) return -1;
  // A status line that cannot become one is refused at once.
  if (lines == 0 && length >= 7 && StrCompareNoCaseN(bytes, "HTTP/1.", 7) != 0) return -1;
  return 0;
}

// Same return values as the head parser. The lines "230-Hi" and "230 Done", each ended by CRLF,
// take 8 + 10 bytes and give code 230 with consumed at 18; without the second line the result is
// 0.
int WinInetParseFtpReply(const char* bytes, u32 length, u32* code, u32* consumed) {
  if (!code || !consumed || (!bytes && length)) return -1;
  u32 at = 0;
  u32 lines = 0;
  int first = -1;
  while (at < length) {
    u32 end = at;
    while (end < length && bytes[end] != '\n') ++end;
    if (end == length) break;
    u32 n = end - at;
    const char* line = bytes + at;
    at = end + 1;
    if (++lines > kWinInetMaxReplyLines || at > kWinInetMaxReply) return -1;
    bool coded = n >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
    int value = coded ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : -1;
    if (first < 0) {
      // The first line opens with a code and a blank, dash or the end.
      if (!coded || value < 100 || (n > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\r')) return -1;
      first = value;
      if (n == 3 || line[3] != '-') {
        *code = static_cast<u32>(value);
        *consumed = at;
        return 1;
      }
      continue;
    }
    // Inside a multi-line reply only "NNN " with the same code ends it.
    if (coded && value == first && (n == 3 || line[3] == ' ' || line[3] == '\r')) {
      *code = static_cast<u32>(value);
      *consumed = at;
      return 1;
    }
  }
  // The unfinished last line and the whole buffer are bounded separately, so a server that never
  // completes its reply is cut off.
  if (length - at > kWinInetMaxReply || length > kWinInetMaxReply * 2) return -1;
  // No whole line has come, so `at` is 0 and these are the reply's first bytes. Without three
  // digits they cannot open one, and waiting for more would be pointless.
  if (first < 0 && length - at >= 3 && !(IsDigit(bytes[at]) && IsDigit(bytes[at + 1]) && IsDigit(bytes[at + 2]))) {
    return -1;
  }
  return 0;
}

// Reads the six numbers between the parentheses: four address bytes, then the port's high and low
// byte, so 78,52 gives 20020. A missing comma, more than three digits, a value above 255 or port 0
// refuses the reply. The address is written only after all six have been read.
bool WinInetParsePassive(const char* text, u8 address[4], u16* port) {
  if (!text || !address || !port) return false;
  const char* open = std::strchr(text, '(');
  if (!open) return false;
  u32 values[6];
  const char* at = open + 1;
  for (u32 i = 0; i < 6; ++i) {
    if (!IsDigit(*at)) return false;
    u32 v = 0;
    for (u32 digits = 0; IsDigit(*at); ++at) {
      if (++digits > 3) return false;
      v = v * 10 + static_cast<u32>(*at - '0');
    }
    if (v > 255) return false;
    values[i] = v;
    if (i < 5 && *at++ != ',') return false;
  }
  if (*at != ')') return false;
  for (u32 i = 0; i < 4; ++i) address[i] = static_cast<u8>(values[i]);
  *port = static_cast<u16>(values[4] << 8 | values[5]);
  return *port != 0;
}
