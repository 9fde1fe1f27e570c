// The system's own TLS 1.2 engine: a byte-in, byte-out context that never
// touches a socket. Records are CBC with HMAC (MAC-then-encrypt, explicit
// IV); every operation with a token key runs as PKCS#11 calls through the
// context's wrapper; digests, HMAC, the PRF and the record cipher (whose
// keys live in the connection's key state) in software.
#pragma once

#include "core/Types.h"
#include "crypto/Aes.h"
#include "crypto/SoftDigest.h"

class CMutex;
class CEccKey;
class CSerializePKCS11;
class CTlsServerKey;

constexpr u32 kTlsRoleClient = 0;
constexpr u32 kTlsRoleServer = 1;
constexpr u32 kTlsMinimumBuffer = 131072;
constexpr u32 kTlsMaximumFragment = 16384;
constexpr u32 kTlsRecordHeader = 5;
constexpr u32 kTlsRandomLength = 32;
constexpr u32 kTlsMasterLength = 48;
constexpr u32 kTlsFinishedLength = 12;

constexpr u8 kTlsChangeCipherSpec = 20;
constexpr u8 kTlsAlert = 21;
constexpr u8 kTlsHandshake = 22;
constexpr u8 kTlsApplicationData = 23;

// Failure codes: alert level in the high byte, description in the low one.
constexpr u16 kTlsDecodeError = 0x232;
constexpr u16 kTlsDecryptionFailed = 0x215;
constexpr u16 kTlsProtocolVersion = 0x246;
constexpr u16 kTlsIllegalParameter = 0x22F;
constexpr u16 kTlsUnexpectedMessage = 0x20A;
constexpr u16 kTlsBadRecordMac = 0x214;
constexpr u16 kTlsRecordOverflow = 0x216;
constexpr u16 kTlsHandshakeFailure = 0x228;
constexpr u16 kTlsBadCertificate = 0x22A;
constexpr u16 kTlsDecryptError = 0x233;
constexpr u16 kTlsInternalError = 0x250;

// A received record longer than this is refused.
constexpr u32 kTlsMaximumRecord = 16384 + 2048;

// Progress of the handshake; each role accepts only the messages of its
// stage, anything else is a fatal unexpected_message.
enum TlsStage : u8 {
  kTlsStageStart = 0,      // server: waits for ClientHello; client: nothing sent yet
  kTlsStageServerHello,    // client: ClientHello sent
  kTlsStageCertificate,    // client: ServerHello read
  kTlsStageKeyExchange,    // client: chain read; server: first flight sent, waits for ClientKeyExchange
  kTlsStageHelloDone,      // client: ServerKeyExchange read
  kTlsStageFlight,         // the own flight is due (server after ClientHello, client after ServerHelloDone)
  kTlsStageChangeCipher,   // waits for the peer's change cipher spec
  kTlsStageFinished,       // waits for the peer's Finished
  kTlsStageReply,          // server: the client's Finished read, its own change cipher spec and Finished due
  kTlsStageApplication,    // both Finished exchanged
};

// Secret bytes with their length; wiped when released.
struct TlsBytes {
  u8 bytes[80];  // the longest: a P-521 premaster of 66 bytes
  u32 length;
};

struct TlsCertificate {
  u32 slot;
  u8* certificate;
  u32 length;
  char* pin;
  char* access;
  TlsCertificate* next;
};

struct TlsKeyState {
  u8 sessionId[32];
  u32 sessionIdLength;
  CEccKey* ephemeral;
  char* alpn;
  CSoftDigest handshakeHash;
  bool handshakeHashStarted;
  CSoftDigest sessionHash;
  bool sessionHashStarted;
  bool sessionHashFrozen;
  TlsBytes premaster;
  TlsBytes master;
  // The keys are derived once; each direction is protected from its own
  // change cipher spec on: the peer's read, and the own sent.
  bool keysDerived;
  bool readActive;
  bool writeActive;
  TlsBytes clientMacKey, clientKey, clientIv;
  u32 clientCounter;
  TlsBytes serverMacKey, serverKey, serverIv;
  u32 serverCounter;
  // The record cipher's expanded keys.
  AesKey clientCipher, serverCipher;
};

struct TlsSignature {
  u8 signature;
  u8 hash;
  u32 mechanism;
};

// Called with the plain content of each received application-data record;
// *length holds the capacity on entry and the response length on return.
using TlsRequestHandler = bool (*)(void* object, const u8* request, u32 requestLength, u8* response,
                                   u32* length);

struct TlsContext {
  char* hostName;
  char* settings;
  u16 versions[4];
  u16 selectedVersion;
  u16 suites[16];
  u16 selectedSuite;
  u16 groups[4];
  u16 selectedGroup;
  TlsSignature signatures[4];
  u8 selectedSignature;
  u8 selectedHash;
  bool extendedMasterSecret;
  u8 role;
  bool cryptokiInitialised;
  bool applicationPhase;
  bool debug;
  TlsKeyState* keys;
  CMutex* lock;
  CSerializePKCS11* wrapper;
  intptr_t socket;
  u8 clientRandom[kTlsRandomLength];
  u8 serverRandom[kTlsRandomLength];
  TlsCertificate* certificates;
  u8 keyKind;
  u8 certificateHash;
  TlsRequestHandler handler;
  void* handlerObject;
  u8* application;
  u32 pending;
  u32 capacity;
  // The bytes of the application buffer ever written: all that is wiped.
  u32 applicationUsed;
  u32 maximumFragment;
  bool offerExtendedMasterSecret, offerTimestamps, offerAlpn;
  TlsContext* next;
  // The failure code of the step under way (see the codes above).
  u16 failure;
  u8 stage;
  // Server role: the version bytes of the ClientHello, which an RSA
  // premaster repeats.
  u16 helloVersion;
  // Client role: the roots a server's chain must lead to.
  TlsCertificate* anchors;
  // A fatal alert was sent or received, or the peer closed: the connection
  // is over.
  bool closed;
  // Server role: the certificate's private key, shared with the clones of
  // the listening context and kept while they serve.
  CTlsServerKey* serverKey;
  // Server role: the ClientHello listed its supported groups.
  bool helloGroups;
  // Client role without a handler: the application buffer holds received
  // data, which is not sent back.
  bool inbound;
};

// The process's own wrapper for contexts created without one: the face that
// owns it registers it; until then such a creation fails.
using TlsWrapperSource = CSerializePKCS11* (*)();
void TlsSetDefaultWrapper(TlsWrapperSource source);

// Role kTlsRoleServer or kTlsRoleClient; a server keeps a copy of the first
// certificate of the list. Null on any failure.
TlsContext* TlsCreate(u32 role, const char* settings, const TlsCertificate* certificates, u32 bufferSize,
                      CSerializePKCS11* wrapper);
TlsContext* TlsClone(const TlsContext* context);
void TlsFree(TlsContext* context);
bool TlsIsRecord(const u8* bytes, u32 length);
// True once a fatal alert was sent or received or the peer's close_notify
// came after the handshake; the caller then closes the connection.
bool TlsIsClosed(const TlsContext* context);
// Client role: the host name the server's certificate must name (sent as
// server_name) and the trust anchors of its chain; copies both.
bool TlsSetPeer(TlsContext* context, const char* hostName, const TlsCertificate* anchors);
// Client role: the first record to send (the ClientHello); once only.
bool TlsStart(TlsContext* context, u8* output, u32* outputLength);
// Client role, after the handshake: queues the bytes and returns their
// first record; *more while records remain (fetch them with TlsProcess and
// an empty input).
bool TlsWrite(TlsContext* context, const u8* data, u32 length, u8* output, u32* outputLength, bool* more);
// One block of whole records in, the bytes to send back out; *more is set
// while response data is still pending (call again with empty input).
bool TlsProcess(TlsContext* context, const u8* input, u32 inputLength, u8* output, u32* outputLength, bool* more,
                TlsRequestHandler handler, void* object);

// Record layer pieces shared with the handshake.
bool TlsReadRecords(TlsContext* context, const u8* input, u32 length);
// Wraps the bytes at buffer + 5 (length bytes) in a record header; the
// buffer must hold 5 more bytes than the content.
bool TlsEncodeRecord(TlsContext* context, u8 type, u8* buffer, u32 length, u32 capacity, u32* written);
// Protects content in place: room for content, MAC and two IV lengths.
bool TlsProtect(TlsContext* context, u8 type, u8* buffer, u32* length, u32 capacity);
// Decrypts and checks a protected fragment in place; *length becomes the
// content length, the content starting at buffer + IV length.
bool TlsUnprotect(TlsContext* context, u8 type, u8* buffer, u32* length, u32* contentOffset);
bool TlsEncryptApplicationData(TlsContext* context, u8* output, u32* outputLength, bool* more);
// CBC of an AES key in software: encrypting appends the record padding,
// decrypting leaves it (the record layer checks it).
bool TlsCbcCipher(TlsContext* context, bool encrypt, u32 keyType, u32 mechanism, const u8* iv, u32 ivLength,
                  const u8* key, u32 keyLength, u8* data, u32* length, u32 capacity);

const char* TlsContentName(u8 type);
// Alert level and description names; unknown values as "0x" and two
// upper-case hex digits in the given buffer.
const char* TlsAlertLevelName(u8 level, char* buffer);
const char* TlsAlertName(u8 description, char* buffer);

// Filled by the handshake; the record layer calls them.
bool TlsDecodeHandshake(TlsContext* context, const u8* body, u32 length);
bool TlsRespond(TlsContext* context, u8* output, u32* outputLength, bool* more);
bool TlsParseSettings(TlsContext* context, const char* settings);
// The key kind and certificate hash of the own certificate from its token.
bool TlsCheckCertificateKey(TlsContext* context);
