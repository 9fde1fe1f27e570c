// Stand-in for the wininet functions that the network commands use, known
// to the loader as the built-in "wininet": sessions, connections and
// requests as handles; HTTP/1.0 and FTP (passive and active, binary) over
// the socket facade, HTTPS and FTPS (explicit, "AUTH TLS") through the
// system's TLS client, whose server chain must lead to a certificate of the
// "Root" store (else ERROR_INTERNET_INVALID_CA). Texts are UTF-16 at the
// boundary; failures set the last error as wininet does. Not done: proxies
// (every session connects directly), caching, redirects, keep-alive, and
// client certificates in the handshake: a server that asks for one gets
// none and the send fails with ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED.
#pragma once

#include "core/Types.h"

// INTERNET_BUFFERSW of the 64-bit layout (56 bytes).
struct WinInternetBuffers {
  u32 structSize;
  WinInternetBuffers* next;
  const char16_t* header;
  u32 headersLength;
  u32 headersTotal;
  void* buffer;
  u32 bufferLength;
  u32 bufferTotal;
  u32 offsetLow;
  u32 offsetHigh;
};
static_assert(sizeof(WinInternetBuffers) == 56, "the INTERNET_BUFFERSW layout");

constexpr u32 kInternetServiceFtp = 1;
constexpr u32 kInternetServiceHttp = 3;
constexpr u32 kInternetOpenTypePreconfig = 0;
constexpr u32 kInternetFlagReload = 0x80000000;
constexpr u32 kInternetFlagSecure = 0x00800000;
constexpr u32 kInternetFlagPassive = 0x08000000;
constexpr u32 kInternetFlagNoCacheWrite = 0x04000000;
constexpr u32 kFtpTransferTypeBinary = 0x2;
constexpr u32 kInternetOptionClientCertContext = 84;
constexpr u32 kHttpQueryStatusCode = 19;
constexpr u32 kHttpQueryRawHeadersCrlf = 22;
constexpr u32 kGenericRead = 0x80000000;
constexpr u32 kGenericWrite = 0x40000000;

constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorInsufficientBuffer = 122;
constexpr u32 kErrorCancelled = 1223;
constexpr u32 kErrorInternetTimeout = 12002;
constexpr u32 kErrorInternetExtendedError = 12003;
constexpr u32 kErrorInternetNameNotResolved = 12007;
constexpr u32 kErrorInternetIncorrectHandleType = 12018;
constexpr u32 kErrorInternetCannotConnect = 12029;
constexpr u32 kErrorInternetConnectionReset = 12031;
constexpr u32 kErrorInternetClientAuthCertNeeded = 12044;
constexpr u32 kErrorInternetInvalidCa = 12045;
constexpr u32 kErrorInternetLoginFailure = 12015;
constexpr u32 kErrorHttpHeaderNotFound = 12150;
constexpr u32 kErrorHttpInvalidServerResponse = 12152;
constexpr u32 kErrorInternetSecurityChannelError = 12157;

// A response head longer than this, or with more lines, is refused.
constexpr u32 kWinInetMaxHead = 65536;
constexpr u32 kWinInetMaxHeadLines = 256;
// An FTP reply longer than this, or with more lines, is refused.
constexpr u32 kWinInetMaxReply = 8192;
constexpr u32 kWinInetMaxReplyLines = 64;

// The parsed head of an HTTP response.
struct WinInetResponseHead {
  u32 status = 0;
  bool hasLength = false;
  u64 length = 0;
  u32 headLength = 0;  // the bytes of the head, the empty line included
};
// 1 with the head filled once the bytes hold a whole head, 0 while more
// bytes are needed, -1 for a head that breaks the rules (no "HTTP/1."
// status line, a status outside 100 to 999, a Content-Length that is no
// number or disagrees with another, too long or too many lines).
int WinInetParseResponseHead(const char* bytes, u32 length, WinInetResponseHead* head);

// 1 with the code and the reply's byte count once the bytes hold a whole
// reply (single-line "NNN text" or multi-line "NNN-" ... "NNN "), 0 while
// more are needed, -1 for a reply that breaks the rules.
int WinInetParseFtpReply(const char* bytes, u32 length, u32* code, u32* consumed);
// The address and port of a "227" reply's "(h1,h2,h3,h4,p1,p2)".
bool WinInetParsePassive(const char* text, u8 address[4], u16* port);
