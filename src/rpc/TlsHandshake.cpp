// The TLS handshake: settings, the server certificate and its token key, the
// hello messages and extensions, the key exchanges and Finished, and the
// choice of the next output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Memory.h"
#include "core/Mutex.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/Random.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pki/Certificate.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "rpc/TlsCertificate.h"
#include "rpc/SerializePKCS11.h"
#include "rpc/TlsContext.h"
#include "rpc/TlsKeySchedule.h"
#include "rpc/TlsServerKey.h"

namespace {

// Carries a TLS 1.2 connection through its handshake in either role, driven by the stage kept in
// the context. TlsParseSettings fills the lists of versions, suites, groups and signature pairs
// from which the hello code picks. For incoming bytes TlsDecodeHandshake checks each message
// against the stage, hashes it, lets a reader store its findings in the context and its key state,
// then moves the stage on. TlsRespond looks at the stage the input left behind and builds the
// flight that is due, or application data once the handshake is over. A client calls TlsStart
// first, and TlsWrite works only at the application stage.
constexpr u16 kVersionRows[] = {0x0303};
// One curve as its users need it: the number on the wire, the name used both in the settings and
// for the EC functions, and the size of one coordinate. 521 bits take 66 bytes, so a secp521r1
// point has 2 * 66 + 1 = 133 bytes on the wire.
struct GroupRow {
  u16 group;
  const char* name;
  u32 bytes;
};
const GroupRow kGroupRows[] = {{23, "secp256r1", 32}, {24, "secp384r1", 48}, {25, "secp521r1", 66}};
// The columns are the TLS signature number, the TLS hash number and the PKCS#11 mechanism that
// hashes and signs in one call. The order matters: "any" copies the rows as they stand, and
// BuildClientHello offers them in that order. Every row is rsa, so a lookup for another key kind
// finds nothing.
const TlsSignature kSignatureRows[] = {
    {1, 4, CKM_SHA256_RSA_PKCS}, {1, 5, CKM_SHA384_RSA_PKCS}, {1, 6, CKM_SHA512_RSA_PKCS}, {1, 2, CKM_SHA1_RSA_PKCS}};

// The buffer must hold 8 bytes: "0x", four digits and the terminator take 7. The result may point
// into it, so it is good only as long as the buffer lives.
const char* VersionName(u16 version, char* buffer) {
  switch (version) {
    case 0x0301: return "v1.0";
    case 0x0302: return "v1.1";
    case 0x0303: return "v1.2";
    case 0x0304: return "v1.3";
    default: std::snprintf(buffer, 8, "0x%04X", version); return buffer;
  }
}

const char* GroupName(u16 group, char* buffer) {
  switch (group) {
    case 0: return "none";
    case 23: return "secp256r1";
    case 24: return "secp384r1";
    case 25: return "secp521r1";
    case 29: return "x25519";
    case 30: return "x448";
    case 256: return "ffdhe2048";
    case 257: return "ffdhe3072";
    case 258: return "ffdhe4096";
    case 259: return "ffdhe6144";
    case 260: return "ffdhe8192";
    default: std::snprintf(buffer, 8, "0x%04X", group); return buffer;
  }
}

// Both name tables are indexed by the TLS numbers, the same ones that keyKind and certificateHash
// hold, so the order of the entries is fixed.
const char* kSignatureNames[] = {"anonymous", "rsa", "dsa", "ecdsa"};
const char* kHashNames[] = {"none", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"};

// Null for a number without a name, which makes PairName fall back to hex.
const char* SignatureName(u8 signature) {
  if (signature < 4) return kSignatureNames[signature];
  return signature == 8 ? "rsa-pss" : nullptr;
}

// Takes the signature first although the wire carries the hash first, so callers pass the second
// byte before the first: wire bytes 04 01 become PairName(1, 4), "rsa-sha256". The buffer must
// hold 20 bytes. ParseField compares the settings with this text, so a changed spelling also
// changes which settings are accepted.
const char* PairName(u8 signature, u8 hash, char* buffer) {
  const char* s = SignatureName(signature);
  const char* h = hash < 7 ? kHashNames[hash] : nullptr;
  const size_t sl = s ? std::strlen(s) : 0;
  const size_t hl = h ? std::strlen(h) : 0;
  if (s && h && sl + 1 + hl < 20) {
    std::memcpy(buffer, s, sl);
    buffer[sl] = '-';
    std::memcpy(buffer + sl + 1, h, hl + 1);
  } else {
    std::snprintf(buffer, 20, "0x%02X%02X", signature, hash);
  }
  return buffer;
}

const char* HandshakeName(u8 type, char* buffer) {
  switch (type) {
    case 0: return "HELLO_REQUEST";
    case 1: return "CLIENT_HELLO";
    case 2: return "SERVER_HELLO";
    case 11: return "CERTIFICATE";
    case 12: return "SERVER_KEY_EXCHANGE";
    case 13: return "CERTIFICATE_REQUEST";
    case 14: return "SERVER_HELLO_DONE";
    case 15: return "CERTIFICATE_VERIFY";
    case 16: return "CLIENT_KEY_EXCHANGE";
    case 20: return "FINISHED";
    case 22: return "STATUS_RESPONSE";
    default: std::snprintf(buffer, 8, "0x%02X", type); return buffer;
  }
}

struct ExtensionName {
  u16 number;
  const char* name;
};
const ExtensionName kExtensionNames[] = {
    {0, "SERVER_NAME"},
    {1, "MAX_FRAGMENT_LENGTH"},
    {2, "CLIENT_CERTIFICATE_URL"},
    {3, "TRUSTED_CA_KEYS"},
    {4, "TRUNCATED_HMAC"},
    {5, "STATUS_REQUEST"},
    {6, "USER_MAPPING"},
    {7, "CLIENT_AUTHZ"},
    {8, "SERVER_AUTHZ"},
    {9, "CERT_TYPE"},
    {10, "SUPPORTED_GROUPS"},
    {11, "EC_POINT_FORMATS"},
    {12, "SRP"},
    {13, "SIGNATURE_ALGORITHMS"},
    {14, "USE_SRTP"},
    {15, "HEARTBEAT"},
    {16, "APP_LAYER_PROTO_NEGOTIATION"},
    {17, "STATUS_REQUEST_V2"},
    {18, "SIGNED_CERTIFICATE_TIMESTAMP"},
    {19, "CLIENT_CERTIFICATE_TYPE"},
    {20, "SERVER_CERTIFICATE_TYPE"},
    {21, "PADDING"},
    {22, "ENCRYPT_THEN_MAC"},
    {23, "EXTENDED_MASTER_SECRET"},
    {24, "TOKEN_BINDING"},
    {25, "CACHED_INFO"},
    {26, "TLS_LTS"},
    {27, "COMPRESS_CERTIFICATE"},
    {28, "RECORD_SIZE_LIMIT"},
    {29, "PWD_PROTECT"},
    {30, "PWD_CLEAR"},
    {31, "PASSWORD_SALT"},
    {32, "PASSWORD_PINNING"},
    {33, "CERT_WITH_EXTERN_PSK"},
    {34, "DELEGATED_CREDENTIALS"},
    {35, "SESSION_TICKET"},
    {36, "TLMSP"},
    {37, "TLMSP_PROXYING"},
    {38, "TLMSP_DELEGATE"},
    {39, "SUPPORTED_EKT_CIPHERS"},
    {41, "PRE_SHARED_KEYS"},
    {42, "EARLY_DATA"},
    {43, "SUPPORTED_VERSIONS"},
    {44, "COOKIE"},
    {45, "PSK_KEY_EXCHANGE_MODES"},
    {47, "CERTIFICATE_AUTHORITIES"},
    {48, "OID_FILTERS"},
    {49, "POST_HANDSHAKE_AUTH"},
    {50, "SIGNATURE_ALGORITMS_CERT"},
    {51, "KEY_SHARE"},
    {52, "TRANSPARENCY_INFO"},
    {53, "CONNECTION_ID"},
    {55, "EXTERNAL_ID_HASH"},
    {56, "EXTERNAL_SESSION_ID"},
    {0xFF01, "RENEGOTIATION_INFO"},
};

// A number missing from the table, such as 40, comes out as "0x0028" in the caller's 8-byte
// buffer. The names serve the trace only; ReadExtension decides by number.
const char* ExtensionNameOf(u16 number, char* buffer) {
  for (const ExtensionName& row : kExtensionNames)
    if (row.number == number) return row.name;
  std::snprintf(buffer, 8, "0x%04X", number);
  return buffer;
}

const GroupRow* FindGroup(u16 group) {
  for (const GroupRow& row : kGroupRows)
    if (row.group == group) return &row;
  return nullptr;
}

const TlsSignature* FindSignature(u8 signature, u8 hash) {
  for (const TlsSignature& row : kSignatureRows)
    if (row.signature == signature && row.hash == hash) return &row;
  return nullptr;
}

bool VersionKnown(u16 version) {
  for (u16 row : kVersionRows)
    if (row == version) return true;
  return false;
}

// Network byte order and no length check: the caller must have made sure that both bytes are
// there.
u16 Read16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
// Three bytes, high one first, again unchecked: 00 01 2C gives 300.
u32 Read24(const u8* p) { return static_cast<u32>(p[0]) << 16 | static_cast<u32>(p[1]) << 8 | p[2]; }

// Bounds-checked writer of message bodies.
struct Writer {
  // Moves on with each write, so the bytes written so far are this pointer minus the start of the
  // buffer; the builders derive their lengths that way.
  u8* at;
  u32 left;
  // Sticky: after one write that does not fit, all later ones do nothing. A builder can therefore
  // write a whole message and check once at the end.
  bool ok = true;
  void Bytes(const void* data, u32 n) {
    if (!ok || n > left) {
      ok = false;
      return;
    }
    // An empty extension passes a null pointer with length 0, which must not reach memcpy.
    if (n) std::memcpy(at, data, n);
    at += n;
    left -= n;
  }
  void U8(u32 v) {
    const u8 b = static_cast<u8>(v);
    Bytes(&b, 1);
  }
  void U16(u32 v) {
    const u8 b[2] = {static_cast<u8>(v >> 8), static_cast<u8>(v)};
    Bytes(b, 2);
  }
  void U24(u32 v) {
    const u8 b[3] = {static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
    Bytes(b, 3);
  }
};

// Costs 4 bytes more than its data: two for the number and two for the length. The fixed block
// sizes of the hello builders rest on this.
void Extension(Writer& w, u16 number, const u8* data, u32 length) {
  char buffer[8];
  w.U16(number);
  w.U16(length);
  w.Bytes(data, length);
  TraceMessage("TLS - Encode extension '%s' (%u bytes)", ExtensionNameOf(number, buffer), length);
}

// ---- Settings ---------------------------------------------------------------

// Each name of a comma list that begins with a row's full name.
template <typename Match>
u32 ParseList(const char* text, u32 length, u32 limit, Match match) {
  // Only matches count against the limit, and the matchers return true exactly when they have
  // stored an entry. Their own index therefore stays below the limit, which is the size of the
  // array being filled.
  u32 taken = 0;
  for (u32 at = 0; at < length && taken < limit;) {
    u32 end = at;
    while (end < length && text[end] != ',') ++end;
    if (match(text + at, end - at)) ++taken;
    // Steps over the comma. An empty name between two commas reaches the matcher with length 0 and
    // matches nothing.
    at = end + 1;
  }
  return taken;
}

// A prefix test, so "secp256r1-x" also counts as "secp256r1". The text runs on after the name
// without a terminator, hence the explicit length.
bool Begins(const char* text, u32 length, const char* name) {
  const u32 n = static_cast<u32>(std::strlen(name));
  return length >= n && std::memcmp(text, name, n) == 0;
}

bool IsAny(const char* text, u32 length) { return length == 3 && std::memcmp(text, "any", 3) == 0; }

// The array is zeroed first because a zero entry means unused: the groups become 23, 24, 25, 0. A
// table must not outgrow its array in the context; the suites have 16 places.
void SetAny(TlsContext* c, u32 field) {
  if (field == 0) {
    std::memset(c->versions, 0, sizeof c->versions);
    for (u32 i = 0; i < sizeof kVersionRows / sizeof *kVersionRows; ++i) c->versions[i] = kVersionRows[i];
  } else if (field == 1) {
    std::memset(c->suites, 0, sizeof c->suites);
    for (u32 i = 0; i < kTlsSuiteRows; ++i) c->suites[i] = kTlsSuites[i].suite;
  } else if (field == 2) {
    std::memset(c->groups, 0, sizeof c->groups);
    for (u32 i = 0; i < 3; ++i) c->groups[i] = kGroupRows[i].group;
  } else {
    std::memset(c->signatures, 0, sizeof c->signatures);
    for (u32 i = 0; i < 4; ++i) c->signatures[i] = kSignatureRows[i];
  }
}

// Except for "any", the field is cleared before parsing, so its defaults are gone even if no name
// is recognised. Unknown names are skipped without an error. A suite, group or signature list that
// ends up empty is refused later by CheckSettings.
void ParseField(TlsContext* c, u32 field, const char* text, u32 length) {
  if (IsAny(text, length)) return SetAny(c, field);
  if (field == 0) {
    std::memset(c->versions, 0, sizeof c->versions);
    const char* names[] = {"v1.0", "v1.1", "v1.2", "v1.3"};
    u32 n = 0;
    ParseList(text, length, 4, [&](const char* name, u32 size) {
      for (u32 i = 0; i < 4; ++i)
        if (Begins(name, size, names[i])) {
          // The index yields the number: "v1.2" is i = 2, and 0x0301 + 2 = 0x0303. The other names
          // are recognised but not stored, as kVersionRows does not hold them.
          if (VersionKnown(static_cast<u16>(0x0301 + i))) {
            c->versions[n++] = static_cast<u16>(0x0301 + i);
            return true;
          }
          return false;
        }
      return false;
    });
  } else if (field == 1) {
    std::memset(c->suites, 0, sizeof c->suites);
    u32 n = 0;
    ParseList(text, length, 16, [&](const char* name, u32 size) {
      for (u32 i = 0; i < kTlsSuiteRows && kTlsSuites[i].suite; ++i)
        if (Begins(name, size, kTlsSuiteTableNames[i])) {
          // The longest matching name wins, so that "rsa-aes128cbc-sha256"
          // is not read as "rsa-aes128cbc-sha1".
          u32 best = i;
          for (u32 j = 0; j < kTlsSuiteRows && kTlsSuites[j].suite; ++j)
            if (Begins(name, size, kTlsSuiteTableNames[j]) &&
                std::strlen(kTlsSuiteTableNames[j]) > std::strlen(kTlsSuiteTableNames[best]))
              best = j;
          c->suites[n++] = kTlsSuites[best].suite;
          return true;
        }
      return false;
    });
  } else if (field == 2) {
    std::memset(c->groups, 0, sizeof c->groups);
    u32 n = 0;
    ParseList(text, length, 4, [&](const char* name, u32 size) {
      for (const GroupRow& row : kGroupRows)
        if (Begins(name, size, row.name)) {
          c->groups[n++] = row.group;
          return true;
        }
      return false;
    });
  } else {
    std::memset(c->signatures, 0, sizeof c->signatures);
    u32 n = 0;
    ParseList(text, length, 4, [&](const char* name, u32 size) {
      for (const TlsSignature& row : kSignatureRows) {
        char pair[20];
        if (Begins(name, size, PairName(row.signature, row.hash, pair))) {
          c->signatures[n++] = row;
          return true;
        }
      }
      return false;
    });
  }
}

// Zero entries are skipped. Every other entry must be found in its table, and each of the three
// lists needs at least one, so later table lookups of a configured entry succeed.
bool CheckSettings(TlsContext* c) {
  bool suite = false, group = false, signature = false;
  for (u16 s : c->suites)
    if (s) {
      if (!TlsFindSuite(s)) return false;
      suite = true;
    }
  for (u16 g : c->groups)
    if (g) {
      if (!FindGroup(g)) return false;
      group = true;
    }
  for (const TlsSignature& s : c->signatures)
    if (s.signature) {
      if (!FindSignature(s.signature, s.hash)) return false;
      signature = true;
    }
  return suite && group && signature;
}

// ---- Extensions read --------------------------------------------------------

bool SelectVersions(TlsContext* c, const u8* data, u32 length) {
  c->selectedVersion = 0;
  // One length byte and then two bytes for each version, so the whole has an odd length: a list
  // with 1.2 alone is 02 03 03.
  if (length < 1 || data[0] + 1u != length || data[0] % 2) return false;
  char buffer[8];
  for (u32 i = 1; i + 1 < length; i += 2) TraceMessage("TLS - Wanted version '%s'", VersionName(Read16(data + i), buffer));
  // The outer loop runs over the own list, so the own order of preference decides and not the
  // client's. The first zero ends the list.
  for (u16 version : c->versions) {
    if (!version) break;
    for (u32 i = 1; i + 1 < length; i += 2)
      if (Read16(data + i) == version) {
        c->selectedVersion = version;
        TraceMessage("TLS - Selected version '%s'", VersionName(version, buffer));
        return true;
      }
  }
  return false;
}

// The first own group the client lists; none in common leaves the key
// exchange to RSA (the suite is chosen after the extensions are read).
bool SelectGroup(TlsContext* c, const u8* data, u32 length) {
  if (length < 2 || Read16(data) + 2u != length || Read16(data) % 2) return true;  // malformed: ignored
  // Set before the search, so that SelectServerSuite can tell two cases apart: a list without a
  // common group leaves selectedGroup at 0 and rules ECDHE out, while a hello without the list
  // gets the first configured group.
  c->helloGroups = true;
  char buffer[8];
  for (u32 i = 2; i + 1 < length; i += 2) TraceMessage("TLS - Wanted key exchange '%s'", GroupName(Read16(data + i), buffer));
  for (u16 group : c->groups) {
    if (!group) continue;
    for (u32 i = 2; i + 1 < length; i += 2)
      if (Read16(data + i) == group) {
        c->selectedGroup = group;
        return true;
      }
  }
  return true;
}

// Two passes over the client's list. The first looks for the pair the own certificate was signed
// with, the second takes the client's first pair that fits the own key kind and is configured.
// With certificateHash 4 and the wire bytes 05 01 04 01, the first pass picks rsa-sha256 although
// rsa-sha384 comes earlier. No match fails the extension, and with it the hello.
bool SelectSignature(TlsContext* c, const u8* data, u32 length) {
  if (length < 2 || Read16(data) + 2u != length || Read16(data) % 2) return false;
  char buffer[20];
  for (u32 i = 2; i + 1 < length; i += 2)
    TraceMessage("TLS - Wanted signature algorithm '%s'", PairName(data[i + 1], data[i], buffer));
  const TlsSignature* chosen = nullptr;
  for (u32 i = 2; i + 1 < length && !chosen; i += 2)
    if (data[i + 1] == c->keyKind && data[i] == c->certificateHash) chosen = FindSignature(data[i + 1], data[i]);
  for (u32 i = 2; i + 1 < length && !chosen; i += 2) {
    if (data[i + 1] != c->keyKind) continue;
    for (const TlsSignature& own : c->signatures)
      if (own.signature && own.signature == data[i + 1] && own.hash == data[i]) chosen = &own;
  }
  if (!chosen) return false;
  c->selectedSignature = chosen->signature;
  c->selectedHash = chosen->hash;
  TraceMessage("TLS - Selected signature algorithm '%s'", PairName(chosen->signature, chosen->hash, buffer));
  return true;
}

// The list is a 2-byte length and then names with one length byte each; "http/1.1" alone makes 2 +
// 1 + 8 = 11 bytes. The walk goes on after a hit, so the lengths of the remaining names are
// checked too. A list without "http/1.1" returns false and so ends the hello.
bool SelectAlpn(TlsContext* c, const u8* data, u32 length) {
  if (length < 2 || Read16(data) + 2u != length) return false;
  bool found = false;
  for (u32 at = 2; at < length;) {
    const u32 n = data[at];
    if (at + 1 + n > length) return false;
    TraceMessage("TLS - Wanted application layer protocol '%.*s'", static_cast<int>(n), data + at + 1);
    if (n == 8 && std::memcmp(data + at + 1, "http/1.1", 8) == 0) found = true;
    at += 1 + n;
  }
  if (!found) return false;
  // Eight characters and the terminator. The new string is allocated before the old one is freed,
  // so a failed allocation leaves the key state as it was.
  char* alpn = static_cast<char*>(std::malloc(9));
  if (!alpn) return false;
  std::memcpy(alpn, "http/1.1", 9);
  std::free(c->keys->alpn);
  c->keys->alpn = alpn;
  TraceMessage("TLS - Selected application layer protocol '%s'", alpn);
  return true;
}

// Serves both hellos, which is why some cases look at the role. False makes the whole hello fail,
// whereas an extension that is not handled here counts as accepted.
bool ReadExtension(TlsContext* c, u16 number, const u8* data, u32 length) {
  switch (number) {
    case 0: {
      // Length 0 is accepted because a server acknowledges the name with an empty extension.
      if (length < 2 || Read16(data) + 2u != length) return length == 0;
      // After the list length come one type byte, 0 for a host name, and a 2-byte name length, so
      // at least 5 bytes. The name is traced and not stored.
      if (length < 5 || data[2] != 0 || Read16(data + 3) + 5u > length) return false;
      TraceMessage("TLS - Server name '%.*s'", static_cast<int>(Read16(data + 3)), data + 5);
      return true;
    }
    case 5: {
      if (length == 0) return true;
      // The shortest form is 01 00 00 00 00, which BuildClientHello sends. Both inner lengths are
      // 0 there, so the checks read 3 + 0 + 2 = 5 and 5 + 0 + 0 = 5.
      if (length < 5 || data[0] != 1) return false;
      const u32 responders = Read16(data + 1);
      if (3 + responders + 2 > length) return false;
      const u32 extensions = Read16(data + 3 + responders);
      if (5 + responders + extensions != length) return false;
      if (responders) TraceHex("TLS - Responder list", data + 3, responders);
      if (extensions) TraceHex("TLS - Responder extension", data + 5 + responders, extensions);
      return true;
    }
    case 10: return c->role == kTlsRoleServer ? SelectGroup(c, data, length) : true;
    case 11:
      for (u32 i = 1; i < length; ++i) {
        if (data[i] == 0)
          TraceMessage("TLS - EC point format 'uncompressed'");
        else
          TraceMessage("TLS - EC point format '0x%.2X'", data[i]);
      }
      return true;
    case 13: return SelectSignature(c, data, length);
    case 16: return SelectAlpn(c, data, length);
    case 18: return true;
    case 23:
      if (length != 0) return false;
      c->extendedMasterSecret = true;
      return true;
    case 43:
      // In a ServerHello the extension holds the one chosen version.
      if (c->role == kTlsRoleClient) return length == 2 && (c->selectedVersion = Read16(data)) != 0;
      return SelectVersions(c, data, length);
    case 51: TraceHex("TLS - KEY-SHARE", data, length); return true;
    // One length byte and that many bytes after it; in a first handshake this is a single zero
    // byte.
    case 0xFF01: return length >= 1 && data[0] + 1u == length;
    default: {
      char buffer[8];
      TraceMessage("TLS - Extension %s ignored", ExtensionNameOf(number, buffer));
      return true;
    }
  }
}

bool ReadExtensions(TlsContext* c, const u8* data, u32 length) {
  // A hello may end without any extension block.
  if (length == 0) return true;
  if (length < 2 || Read16(data) + 2u > length) {
    TraceMessage("TLS - Bad extension data");
    return false;
  }
  const u32 end = 2 + Read16(data);
  bool ok = true;
  for (u32 at = 2; at < end;) {
    // The test for 4 header bytes must come first: it keeps end - at - 4 in the second test from
    // wrapping below zero.
    if (end - at < 4 || Read16(data + at + 2) > end - at - 4) {
      TraceMessage("TLS - Bad extension data");
      return false;
    }
    const u16 number = Read16(data + at);
    const u32 size = Read16(data + at + 2);
    // A refused extension does not stop the walk, so the ones after it are still read and traced
    // before the result is false. A broken length does stop it, because the start of the next
    // extension is then unknown.
    if (!ReadExtension(c, number, data + at + 4, size)) {
      TraceMessage("TLS - Decode extension failed");
      ok = false;
    }
    at += 4 + size;
  }
  return ok;
}

// ---- Messages read ----------------------------------------------------------

// The server's suite: an offered ECDHE suite before any RSA key transport
// (forward secrecy), in the configured order within each kind. ECDHE needs
// a group (a client that lists none may take any, RFC 8422 section 4) and
// a signature pair (without the extension rsa with sha1, RFC 5246
// 7.4.1.4.1).
bool SelectServerSuite(TlsContext* c, const u8* offered, u32 length) {
  bool defaultPair = false;
  for (const TlsSignature& own : c->signatures) defaultPair = defaultPair || (own.signature == 1 && own.hash == 2);
  const u16 group = c->helloGroups ? c->selectedGroup : c->groups[0];
  const bool signable = c->selectedSignature != 0 || (c->keyKind == 1 && defaultPair);
  // The first pass looks at ECDHE suites only, the second at RSA key transport. Once selectedSuite
  // is set the remaining suites are skipped, so the first configured match wins. This relies on
  // ReadClientHello having set it to 0.
  for (const bool ecdhe : {true, false}) {
    if (ecdhe && (!group || !signable)) continue;
    for (u16 suite : c->suites) {
      const TlsSuite* row = TlsFindSuite(suite);
      if (!row || (row->ecdhe != 0) != ecdhe || c->selectedSuite) continue;
      for (u32 i = 0; i + 1 < length; i += 2)
        if (Read16(offered + i) == suite) c->selectedSuite = suite;
    }
    if (!c->selectedSuite) continue;
    char name[8];
    TraceMessage("TLS - Selected cipher suite '%s'", TlsSuiteName(c->selectedSuite, name));
    if (ecdhe) {
      c->selectedGroup = group;
      if (!c->selectedSignature) {
        c->selectedSignature = 1;
        c->selectedHash = 2;
      }
      TraceMessage("TLS - Selected key exchange '%s'", GroupName(group, name));
    } else {
      // Group 0 is the mark of RSA key transport: TlsRespond then leaves out the
      // ServerKeyExchange, and ReadClientKeyExchange unwraps a premaster instead of computing one.
      c->selectedGroup = 0;
    }
    return true;
  }
  return false;
}

// Walks the hello front to back and checks each length before reading what it covers. The suite is
// chosen last because it depends on the group and signature pair found in the extensions. The
// client's session id is skipped and BuildServerHello sends an empty one, so no session is
// resumed.
bool ReadClientHello(TlsContext* c, const u8* body, u32 length) {
  if (length < 36) return false;
  const u16 helloVersion = Read16(body);
  // A client of 1.0 or 1.1 bytes that lists 1.2 among its supported
  // versions (our own client does) is served; older bytes are refused.
  if (helloVersion < 0x0301 || helloVersion > 0x0303) {
    c->failure = kTlsProtocolVersion;
    return false;
  }
  c->helloVersion = helloVersion;
  std::memcpy(c->clientRandom, body + 2, kTlsRandomLength);
  u32 at = 34;
  const u32 idLength = body[at];
  // The id may fill at most 32 bytes, and two more must follow for the length of the suite list.
  // With an empty id that asks for 34 + 1 + 0 + 2 = 37 bytes.
  if (idLength > 32 || at + 1 + idLength + 2 > length) return false;
  at += 1 + idLength;
  const u32 suitesLength = Read16(body + at);
  at += 2;
  if (suitesLength % 2 || at + suitesLength + 1 > length) return false;
  char name[8];
  for (u32 i = 0; i < suitesLength; i += 2)
    TraceMessage("TLS - Wanted cipher suite '%s'", TlsSuiteName(Read16(body + at + i), name));
  const u8* offered = body + at;
  at += suitesLength;
  // The selections start from zero before the extensions are read, since a value left in them
  // would pass for a choice made from this hello.
  c->selectedSuite = 0;
  c->selectedGroup = 0;
  c->selectedSignature = c->selectedHash = 0;
  c->helloGroups = false;
  const u32 compressions = body[at];
  if (at + 1 + compressions > length) return false;
  bool plain = false;
  for (u32 i = 0; i < compressions; ++i) plain = plain || body[at + 1 + i] == 0;
  // The client must offer compression method 0, as it is the one BuildServerHello answers with.
  if (!plain) return false;
  TraceMessage("TLS - Selected compression 'uncompressed'");
  at += 1 + compressions;
  c->selectedVersion = 0;
  if (!ReadExtensions(c, body + at, length - at)) return false;
  if (!SelectServerSuite(c, offered, suitesLength)) return false;
  // Without a versions extension the version bytes of the hello count themselves. As 0x0303 is the
  // only version the settings can store, a hello with 0x0301 and no such extension ends here with
  // a protocol version failure.
  if (!c->selectedVersion) {
    for (u16 version : c->versions)
      if (version && version == helloVersion) c->selectedVersion = version;
    if (!c->selectedVersion) {
      c->failure = kTlsProtocolVersion;
      return false;
    }
    char buffer[8];
    TraceMessage("TLS - Selected version '%s'", VersionName(c->selectedVersion, buffer));
  }
  return true;
}

bool ReadClientKeyExchange(TlsContext* c, const u8* body, u32 length) {
  TlsKeyState* keys = c->keys;
  TlsDropKeyMaterial(c);
  if (c->selectedGroup) {
    const GroupRow* group = FindGroup(c->selectedGroup);
    // The first byte is the length of the point and must cover the rest exactly: a secp256r1 point
    // has 65 bytes, so the body has 66.
    if (!group || !keys->ephemeral || length < 1 || body[0] < 1 || body[0] + 1u != length) return false;
    CEccKey peer;
    if (!peer.SetPublicPoint(group->name, body + 1, body[0])) return false;
    u8* shared = nullptr;
    u32 sharedLength = 0;
    if (!EcdhCompute(keys->ephemeral, &peer, &shared, &sharedLength)) return false;
    // The premaster is the X coordinate.
    const bool ok = sharedLength == 2 * group->bytes;
    // EcdhCompute returns both coordinates one after the other: 64 bytes for secp256r1, of which
    // the first 32 become the premaster. Another length means that the result does not belong to
    // this group.
    if (ok) {
      std::memcpy(keys->premaster.bytes, shared, group->bytes);
      keys->premaster.length = group->bytes;
    }
    SecureWipe(shared, sharedLength);
    std::free(shared);
    return ok;
  }
  if (length < 2 || Read16(body) + 2u != length || c->keyKind != 1 || !c->serverKey) return false;
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL no = 0, yes = 1;
  // The premaster is read back from the key: a token would otherwise make
  // an unwrapped secret sensitive.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                          {CKA_KEY_TYPE, &generic, sizeof generic},
                          {CKA_TOKEN, &no, sizeof no},
                          {CKA_SENSITIVE, &no, sizeof no},
                          {CKA_EXTRACTABLE, &yes, sizeof yes}};
  // A premaster that fails to unwrap, or has the wrong length or version,
  // is replaced by a random one, so that the peer learns nothing from how
  // the handshake goes on (it fails at Finished).
  u8 random[kTlsMasterLength];
  // Drawn before the unwrap and whatever its outcome, so that the replacement is ready and no
  // extra step marks the failing case.
  RandomBytes(random, sizeof random);
  u8 unwrapped[kTlsMasterLength] = {};
  CK_ULONG unwrappedLength = 0;
  const CK_RV rv = c->serverKey->Run([&](CSerializePKCS11* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_OBJECT_HANDLE secret = 0;
    CK_RV result = p11->C_UnwrapKey(session, &mechanism, key, const_cast<u8*>(body + 2), Read16(body), templ, 5,
                                    &secret);
    if (result != CKR_OK) return result;
    CK_ATTRIBUTE value{CKA_VALUE, unwrapped, kTlsMasterLength};
    result = p11->C_GetAttributeValue(session, secret, &value, 1);
    unwrappedLength = value.ulValueLen;
    // The secret lives in the token's session, so it is destroyed as soon as it was read, also
    // when reading it failed.
    p11->C_DestroyObject(session, secret);
    return result;
  });
  const bool ok = rv == CKR_OK && unwrappedLength == kTlsMasterLength;
  u8 good = static_cast<u8>(ok ? 0xFF : 0);
  // The comparison gives 1 or 0, and the negation turns 1 into 0xFF and leaves 0. After a
  // ClientHello with 0x0303 the premaster must start with 03 03. The mask stays 0xFF only if the
  // unwrap, the length and both version bytes are right.
  good &= static_cast<u8>(-static_cast<u8>(unwrapped[0] == (c->helloVersion >> 8) &&
                                           unwrapped[1] == static_cast<u8>(c->helloVersion)));
  // Blends the two candidates byte by byte without a branch: mask 0xFF keeps the unwrapped byte,
  // mask 0 takes the random one.
  for (u32 i = 0; i < kTlsMasterLength; ++i)
    keys->premaster.bytes[i] = static_cast<u8>((unwrapped[i] & good) | (random[i] & static_cast<u8>(~good)));
  keys->premaster.length = kTlsMasterLength;
  SecureWipe(unwrapped, sizeof unwrapped);
  SecureWipe(random, sizeof random);
  return true;
}

// The flag of TlsComputeFinished says whose Finished is meant, true for the server's. A client
// reading passes true here, and BuildFinished passes the reverse for the own message. The
// comparison takes constant time, so its duration does not show how many bytes agreed.
bool ReadFinished(TlsContext* c, const u8* body, u32 length) {
  u8 expected[kTlsFinishedLength];
  if (length != kTlsFinishedLength || !TlsComputeFinished(c, c->role == kTlsRoleClient, expected, sizeof expected))
    return false;
  return MemEqualConstantTime(expected, body, kTlsFinishedLength);
}

bool ReadServerHello(TlsContext* c, const u8* body, u32 length) {
  if (length <= 34) return false;
  const u16 helloVersion = Read16(body);
  if (!VersionKnown(helloVersion)) {
    c->failure = kTlsProtocolVersion;
    return false;
  }
  std::memcpy(c->serverRandom, body + 2, kTlsRandomLength);
  u32 at = 34;
  const u32 idLength = body[at];
  // Behind the session id there must be room for the suite, 2 bytes, and the compression method, 1
  // byte. The limit of 32 also protects the copy into sessionId.
  if (idLength > 32 || at + 1 + idLength + 3 > length) return false;
  std::memcpy(c->keys->sessionId, body + at + 1, idLength);
  c->keys->sessionIdLength = idLength;
  at += 1 + idLength;
  c->selectedSuite = Read16(body + at);
  if (body[at + 2] != 0) return false;
  at += 3;
  c->selectedVersion = 0;
  if (!ReadExtensions(c, body + at, length - at)) return false;
  char buffer[8];
  if (!c->selectedVersion) {
    for (u16 version : c->versions)
      if (version && version == helloVersion) c->selectedVersion = version;
  }
  if (!c->selectedVersion) {
    TraceMessage("TLS - Unsupported version '%s'", VersionName(helloVersion, buffer));
    c->failure = kTlsProtocolVersion;
    return false;
  }
  bool offered = false;
  // Unused places in the list are 0 and are left out, so a server answering with suite 0 does not
  // match one of them.
  for (u16 suite : c->suites) offered = offered || (suite && suite == c->selectedSuite);
  if (!TlsFindSuite(c->selectedSuite) || !offered) {
    TraceMessage("TLS - Unsupported cipher suite '%s'", TlsSuiteName(c->selectedSuite, buffer));
    c->failure = kTlsIllegalParameter;
    return false;
  }
  TraceMessage("TLS - Selected cipher suite '%s'", TlsSuiteName(c->selectedSuite, buffer));
  return true;
}

// Client role: the server's chain replaces the certificate list and must
// lead to a trust anchor and name the host.
bool ReadCertificate(TlsContext* c, const u8* body, u32 length) {
  // The list length must cover the rest of the message: a single certificate of 1000 bytes gives a
  // list of 3 + 1000 = 1003 and a message of 1006.
  if (length < 3 || Read24(body) + 3 != length) return false;
  TlsCertificate* chain = nullptr;
  for (u32 at = 3; at < length;) {
    // Size 0 stands for two cases, fewer than 3 bytes left for the length and an empty
    // certificate. Both are refused, and the part of the chain built so far is freed.
    const u32 size = length - at >= 3 ? Read24(body + at) : 0;
    if (size == 0 || size > length - at - 3) {
      TlsCertificateFree(chain);
      return false;
    }
    TlsCertificate* longer = TlsCertificateAdd(chain, 0, nullptr, nullptr, body + at + 3, size);
    if (!longer) {
      TlsCertificateFree(chain);
      return false;
    }
    chain = longer;
    at += 3 + size;
  }
  // The context owns the new chain from here on, even if the check below refuses it; it must not
  // be freed here as well. An empty list leaves chain null and is treated as a bad certificate.
  TlsCertificateFree(c->certificates);
  c->certificates = chain;
  if (!chain || !TlsCertificateCheckChain(chain, c->anchors, c->hostName)) {
    c->failure = kTlsBadCertificate;
    return false;
  }
  // The suites of the table are all RSA-authenticated.
  CDerCertificate leaf;
  if (leaf.Load(chain->certificate, chain->length) != 0 || leaf.GetKeyType() != 0) {
    c->failure = kTlsBadCertificate;
    return false;
  }
  c->keyKind = 1;
  return true;
}

// A session object of the server certificate's RSA public key on the
// session token, through the context's wrapper; the caller destroys it.
bool ServerPublicKey(TlsContext* c, CK_SESSION_HANDLE* sessionOut, CK_OBJECT_HANDLE* keyOut) {
  if (!c->certificates) return false;
  CDerCertificate leaf;
  CDerKeyPair pair;
  if (leaf.Load(c->certificates->certificate, c->certificates->length) != 0 || leaf.GetPublicKey(pair) != 0 ||
      !pair.modulus.value.data || !pair.publicExp.value.data)
    return false;
  CSerializePKCS11* p11 = c->wrapper;
  CK_SESSION_HANDLE session = 0;
  if (p11->C_OpenSession(1000, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_BBOOL no = 0, yes = 1;
  // CKA_TOKEN is false, so the key is a session object and leaves nothing permanent on the token.
  // It is allowed to encrypt for BuildClientKeyExchange and to verify for ReadServerKeyExchange.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                          {CKA_KEY_TYPE, &keyType, sizeof keyType},
                          {CKA_TOKEN, &no, sizeof no},
                          {CKA_MODULUS, const_cast<u8*>(pair.modulus.value.data), pair.modulus.value.length},
                          {CKA_PUBLIC_EXPONENT, const_cast<u8*>(pair.publicExp.value.data), pair.publicExp.value.length},
                          {CKA_ENCRYPT, &yes, sizeof yes},
                          {CKA_VERIFY, &yes, sizeof yes}};
  CK_OBJECT_HANDLE key = 0;
  // On failure the session is closed here and the out parameters stay untouched. On success both
  // handles belong to the caller, who destroys the key first and then closes the session.
  if (p11->C_CreateObject(session, templ, 7, &key) != CKR_OK) {
    p11->C_CloseSession(session);
    return false;
  }
  *sessionOut = session;
  *keyOut = key;
  return true;
}

// Client role: the server's ephemeral point, signed with its certificate's
// key; the own ephemeral key and the premaster follow from it.
bool ReadServerKeyExchange(TlsContext* c, const u8* body, u32 length) {
  // Curve type 3 is a named curve, the one form handled; two bytes of group number and one byte of
  // point length follow.
  if (length < 4 || body[0] != 3) return false;
  const u16 groupNumber = Read16(body + 1);
  bool configured = false;
  for (u16 g : c->groups) configured = configured || (g && g == groupNumber);
  const GroupRow* group = FindGroup(groupNumber);
  if (!group || !configured) {
    c->failure = kTlsIllegalParameter;
    return false;
  }
  const u32 pointLength = body[3];
  // After the point come the hash, the signature number and a 2-byte signature length, 4 bytes in
  // all. For secp256r1 the parameters take 4 + 65 = 69 bytes, and with a 256-byte signature the
  // message must be exactly 69 + 4 + 256 = 329 bytes long.
  if (pointLength < 1 || 4 + pointLength + 4 > length) return false;
  const u32 paramsLength = 4 + pointLength;
  const u8 hash = body[paramsLength], signature = body[paramsLength + 1];
  const u32 signatureLength = Read16(body + paramsLength + 2);
  if (paramsLength + 4 + signatureLength != length) return false;
  const TlsSignature* pair = nullptr;
  for (const TlsSignature& own : c->signatures)
    if (own.signature && own.signature == signature && own.hash == hash) pair = &own;
  if (!pair) {
    c->failure = kTlsIllegalParameter;
    return false;
  }
  c->selectedGroup = groupNumber;
  c->selectedSignature = signature;
  c->selectedHash = hash;
  // The signature covers both hello randoms followed by the parameters as received, for secp256r1
  // 64 + 69 = 133 bytes. The randoms tie it to this handshake, so a signature from another
  // connection does not verify.
  u8* signed_ = static_cast<u8*>(std::malloc(64 + paramsLength));
  if (!signed_) return false;
  std::memcpy(signed_, c->clientRandom, 32);
  std::memcpy(signed_ + 32, c->serverRandom, 32);
  std::memcpy(signed_ + 64, body, paramsLength);
  CSerializePKCS11* p11 = c->wrapper;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  bool ok = ServerPublicKey(c, &session, &key);
  if (ok) {
    CK_MECHANISM mechanism{pair->mechanism, nullptr, 0};
    ok = p11->C_VerifyInit(session, &mechanism, key) == CKR_OK &&
         p11->C_Verify(session, signed_, 64 + paramsLength, const_cast<u8*>(body + paramsLength + 4),
                       signatureLength) == CKR_OK;
    p11->C_DestroyObject(session, key);
    p11->C_CloseSession(session);
  }
  std::free(signed_);
  // The server's point is not touched before its signature has been verified.
  if (!ok) {
    TraceMessage("TLS - Server key exchange signature failed");
    c->failure = kTlsDecryptError;
    return false;
  }
  CEccKey peer;
  if (!peer.SetPublicPoint(group->name, body + 4, pointLength)) {
    c->failure = kTlsIllegalParameter;
    return false;
  }
  CEccKey* own = new (std::nothrow) CEccKey();
  if (!own || EcGenerateKeyPair(group->name, own) != CKR_OK || own->bytes != group->bytes) {
    delete own;
    return false;
  }
  // The key state owns the ephemeral key. The previous one is deleted only now that the new pair
  // has been generated, so a failure above leaves the old pointer valid.
  delete c->keys->ephemeral;
  c->keys->ephemeral = own;
  // Comes before the new premaster is stored, as in the other two places that set one.
  TlsDropKeyMaterial(c);
  u8* shared = nullptr;
  u32 sharedLength = 0;
  if (!EcdhCompute(own, &peer, &shared, &sharedLength)) return false;
  ok = sharedLength == 2 * group->bytes;
  if (ok) {
    std::memcpy(c->keys->premaster.bytes, shared, group->bytes);
    c->keys->premaster.length = group->bytes;
  }
  SecureWipe(shared, sharedLength);
  std::free(shared);
  return ok;
}

// Client role: the server asks for a certificate. Only an RSA key signing
// SHA-256 (the hash the handshake runs anyway) answers; a server that offers
// none of that gets an empty Certificate and decides itself.
bool ReadCertificateRequest(TlsContext* c, const u8* body, u32 length) {
  // The HelloDone stage accepts a request even directly after another request, so this flag is
  // what refuses the second one.
  if (c->certificateRequested) {
    c->failure = kTlsUnexpectedMessage;
    return false;
  }
  // The message holds a counted list of certificate types, the signature pairs and the list of
  // authorities, the last two with 2-byte lengths. In 01 01 00 02 04 01 00 00 the pairs start at
  // offset 4 and the authorities' length stands at 6, where 0 + 2 equals the 2 bytes left.
  if (length < 1 || 1u + body[0] + 2 > length) return false;
  u32 at = 1 + body[0];
  const u32 pairsLength = Read16(body + at);
  at += 2;
  if (pairsLength % 2 || pairsLength > length - at || length - at - pairsLength < 2) return false;
  const u8* pairs = body + at;
  at += pairsLength;
  if (Read16(body + at) + 2u != length - at) return false;
  c->certificateRequested = true;
  char buffer[20];
  bool offered = false;
  for (u32 i = 0; i + 1 < pairsLength; i += 2) {
    TraceMessage("TLS - Requested signature algorithm '%s'", PairName(pairs[i + 1], pairs[i], buffer));
    // The wire order is hash and then signature, so 04 01 is the pair wanted, RSA with SHA-256.
    offered = offered || (pairs[i + 1] == 1 && pairs[i] == 4);
  }
  if (!c->clientCertificate) {
    TraceMessage("TLS - Certificate requested, none set");
    return true;
  }
  CDerCertificate own;
  const bool rsa = own.Load(c->clientCertificate->certificate, c->clientCertificate->length) == 0 &&
                   own.GetKeyType() == 0;
  if (!rsa || !offered) {
    TraceMessage("TLS - Client certificate not usable here (%s)", !rsa ? "not an RSA key" : "no RSA SHA-256 offered");
    // Dropping the certificate steers the later flight: BuildClientCertificate then sends an empty
    // list, and TlsRespond leaves the CertificateVerify out.
    TlsCertificateFree(c->clientCertificate);
    c->clientCertificate = nullptr;
  }
  return true;
}

bool ReadCertificateStatus(TlsContext* c, const u8* body, u32 length) {
  if (length < 4 || body[0] != 1 || Read24(body + 1) + 4 != length) return false;
  if (c->debug) TraceHex("TLS - Status response", body + 4, length - 4);
  return true;
}

// Dispatches by type alone. It relies on TlsDecodeHandshake having asked Expected first, which
// keeps a ClientHello, for example, from reaching its reader in a client.
bool HandleMessage(TlsContext* c, u8 type, const u8* body, u32 length) {
  char buffer[8];
  switch (type) {
    case 0: TraceHex("TLS - HELLO REQUEST", body, length); return false;
    case 1: return ReadClientHello(c, body, length);
    case 2: return ReadServerHello(c, body, length);
    case 11: return ReadCertificate(c, body, length);
    case 12: return ReadServerKeyExchange(c, body, length);
    case 13: return c->role == kTlsRoleClient && ReadCertificateRequest(c, body, length);
    case 15: return false;
    case 14: return length == 0;
    case 16: return ReadClientKeyExchange(c, body, length);
    case 20: return ReadFinished(c, body, length);
    case 22: return ReadCertificateStatus(c, body, length);
    default: TraceMessage("TLS - Unsupported handshake '%s'", HandshakeName(type, buffer)); return false;
  }
}

// ---- Messages built ---------------------------------------------------------

bool BuildServerHello(TlsContext* c, Writer& w) {
  // The fixed part takes 2 + 32 + 1 + 2 + 1 + 2 = 40 bytes, and the extensions at most 5 + 4 + 15
  // = 24. The 64 bytes that can result fit the 72 asked for.
  if (w.left < 72) return false;
  TlsHelloRandom(c->serverRandom);
  w.U16(c->selectedVersion);
  w.Bytes(c->serverRandom, kTlsRandomLength);
  w.U8(0);
  w.U16(c->selectedSuite);
  w.U8(0);
  u8 block[64];
  Writer e{block, sizeof block};
  const u8 zero = 0;
  // The single zero byte is the length of an empty value, the form a first handshake uses.
  Extension(e, 0xFF01, &zero, 1);
  if (c->extendedMasterSecret) Extension(e, 23, nullptr, 0);
  if (c->keys->alpn) {
    // The list length 9 covers the name's length byte, 8, and the eight characters.
    const u8 alpn[] = {0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    Extension(e, 16, alpn, sizeof alpn);
  }
  const u32 used = static_cast<u32>(e.at - block);
  w.U16(used);
  w.Bytes(block, used);
  return w.ok && e.ok;
}

bool BuildClientHello(TlsContext* c, Writer& w) {
  if (w.left <= 105) return false;
  TlsHelloRandom(c->clientRandom);
  // The legacy version bytes; the versions offered are in extension 43.
  w.U8(3);
  w.U8(1);
  w.Bytes(c->clientRandom, kTlsRandomLength);
  w.U8(0);
  u32 suites = 0;
  bool ecdhe = false;
  for (u16 suite : c->suites)
    if (suite) {
      ++suites;
      const TlsSuite* row = TlsFindSuite(suite);
      // Groups and point formats are offered below only if at least one configured suite is ECDHE;
      // for RSA key transport they have no meaning.
      ecdhe = ecdhe || (row && row->ecdhe);
    }
  w.U16(2 * suites);
  for (u16 suite : c->suites)
    if (suite) w.U16(suite);
  w.U8(1);
  w.U8(0);
  // Large enough for the longest case: a host name of 255 characters takes 264 bytes with its
  // headers, and all the other extensions together take at most 84.
  u8 block[640];
  Writer e{block, sizeof block};
  u8 data[300];
  Writer d{data, sizeof data};
  u32 versions = 0;
  while (versions < 4 && c->versions[versions]) ++versions;
  // The length byte counts bytes and not entries: with 1.2 alone the data is 02 03 03.
  d.U8(2 * versions);
  for (u32 i = 0; i < versions; ++i) d.U16(c->versions[i]);
  Extension(e, 43, data, static_cast<u32>(d.at - data));
  if (c->hostName && c->hostName[0]) {
    const u32 n = static_cast<u32>(std::strlen(c->hostName));
    // With this limit the name extension needs at most 5 + 255 = 260 of the 300 bytes in data.
    if (n > 255) return false;
    d = Writer{data, sizeof data};
    // Three nested parts: for a host name of 11 characters the list length is 14, then come the
    // type 0, the name length 11 and the name, 16 bytes in all.
    d.U16(n + 3);
    d.U8(0);
    d.U16(n);
    d.Bytes(c->hostName, n);
    Extension(e, 0, data, static_cast<u32>(d.at - data));
  }
  const u8 status[] = {1, 0, 0, 0, 0};
  Extension(e, 5, status, sizeof status);
  if (ecdhe) {
    d = Writer{data, sizeof data};
    u32 groups = 0;
    for (u16 g : c->groups) groups += g != 0;
    d.U16(2 * groups);
    for (u16 g : c->groups)
      if (g) d.U16(g);
    Extension(e, 10, data, static_cast<u32>(d.at - data));
    const u8 formats[] = {1, 0};
    Extension(e, 11, formats, sizeof formats);
  }
  d = Writer{data, sizeof data};
  u32 pairs = 0;
  while (pairs < 4 && c->signatures[pairs].signature) ++pairs;
  d.U16(2 * pairs);
  for (u32 i = 0; i < pairs; ++i) {
    // On the wire the hash goes before the signature, the reverse of the order in TlsSignature.
    d.U8(c->signatures[i].hash);
    d.U8(c->signatures[i].signature);
  }
  Extension(e, 13, data, static_cast<u32>(d.at - data));
  const u8 zero = 0;
  Extension(e, 0xFF01, &zero, 1);
  if (c->offerTimestamps) Extension(e, 18, nullptr, 0);
  if (c->offerExtendedMasterSecret) Extension(e, 23, nullptr, 0);
  if (c->offerAlpn) {
    const u8 alpn[] = {0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    Extension(e, 16, alpn, sizeof alpn);
  }
  const u32 used = static_cast<u32>(e.at - block);
  w.U16(used);
  w.Bytes(block, used);
  return w.ok && e.ok && d.ok;
}

// Client role: the own ECDHE point, or an RSA premaster encrypted under the
// server certificate's key on the session token.
bool BuildClientKeyExchange(TlsContext* c, Writer& w) {
  TlsKeyState* keys = c->keys;
  if (c->selectedGroup) {
    const CEccKey* own = keys->ephemeral;
    // Both were left by ReadServerKeyExchange, so this branch only writes out the public half of
    // the key.
    if (!own || keys->premaster.length == 0) return false;
    // The point's length, with the leading 4 of the uncompressed form included: 65 for secp256r1,
    // and 133 for secp521r1, which still fits the one byte.
    w.U8(2 * own->bytes + 1);
    w.U8(4);
    w.Bytes(own->x, own->bytes);
    w.Bytes(own->y, own->bytes);
    return w.ok;
  }
  if (w.left <= kTlsMasterLength) return false;
  TlsDropKeyMaterial(c);
  // These must be the version bytes that BuildClientHello sends, not the version negotiated: the
  // server compares them with the hello, as ReadClientKeyExchange does. Changing one place without
  // the other breaks RSA key transport.
  keys->premaster.bytes[0] = 3;
  keys->premaster.bytes[1] = 1;
  RandomBytes(keys->premaster.bytes + 2, kTlsMasterLength - 2);
  keys->premaster.length = kTlsMasterLength;
  CSerializePKCS11* p11 = c->wrapper;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (!ServerPublicKey(c, &session, &key)) return false;
  // Has room for the result of an RSA key of up to 8192 bits, since the result is as long as the
  // modulus.
  u8 encrypted[1024];
  CK_ULONG encryptedLength = sizeof encrypted;
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  const bool ok = p11->C_EncryptInit(session, &mechanism, key) == CKR_OK &&
                  p11->C_Encrypt(session, keys->premaster.bytes, kTlsMasterLength, encrypted, &encryptedLength) ==
                      CKR_OK;
  p11->C_DestroyObject(session, key);
  p11->C_CloseSession(session);
  if (!ok || encryptedLength > sizeof encrypted) return false;
  w.U16(static_cast<u32>(encryptedLength));
  w.Bytes(encrypted, static_cast<u32>(encryptedLength));
  return w.ok;
}

// Client role: the own certificate alone, or an empty list.
bool BuildClientCertificate(TlsContext* c, Writer& w) {
  const TlsCertificate* own = c->clientCertificate;
  if (own && own->length > 0xFFFFF) return false;
  // Without a certificate the body is just the 3-byte list length 0. With one, the list length
  // counts the certificate's own 3-byte length as well.
  w.U24(own ? 3 + own->length : 0);
  if (own) {
    w.U24(own->length);
    w.Bytes(own->certificate, own->length);
  }
  return w.ok;
}

// Client role: the handshake so far, signed with the own certificate's
// token key. Logs in once when the token is not yet logged in: with the
// certificate's PIN, else through the token's own PIN path.
bool BuildCertificateVerify(TlsContext* c, Writer& w) {
  const TlsCertificate* own = c->clientCertificate;
  if (!own) return false;
  u8 hash[32];
  u8 info[64];
  u32 infoLength = sizeof info;
  // The hash must be taken at this point: EncodeHandshake has already added the Certificate and
  // ClientKeyExchange before it, and adds this message only after it is built.
  if (!TlsHandshakeHashValue(c, hash) || !HelperPkcs11BuildDigestInfo(CKM_SHA256, hash, sizeof hash, info, &infoLength))
    return false;
  CSerializePKCS11* p11 = c->wrapper;
  // Opened for the login and kept open until the signature is done. A PKCS#11 login counts for all
  // of the application's sessions with the token and ends with the last of them, so the session
  // from TlsFindKey shares it.
  CK_SESSION_HANDLE login = 0;
  if (p11->C_OpenSession(own->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &login) != CKR_OK) return false;
  CK_SESSION_INFO state{};
  CK_RV rv = p11->C_GetSessionInfo(login, &state);
  if (rv == CKR_OK && state.state != CKS_RO_USER_FUNCTIONS && state.state != CKS_RW_USER_FUNCTIONS) {
    // A null PIN with length 0 asks the token to collect the PIN itself, over its protected
    // authentication path.
    if (own->pin || !HelperPkcs11GetFunctions()) {
      rv = p11->C_Login(login, CKU_USER, reinterpret_cast<u8*>(own->pin),
                        own->pin ? static_cast<CK_ULONG>(std::strlen(own->pin)) : 0);
    } else {
      // The process's own provider list: its PIN dialog, which names the
      // certificate the PIN is for.
      Pkcs11LoginRecord record{own->slot, own->certificate, own->length, 0};
      rv = HelperPkcs11LoginSession(nullptr, login, CKU_USER, nullptr, &record, false);
    }
    // Another session may have logged in between the query and this login, which serves just as
    // well.
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
  }
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  u8 signature[1024];
  CK_ULONG signatureLength = sizeof signature;
  bool ok = rv == CKR_OK && TlsFindKey(p11, own, false, &session, &key, nullptr);
  if (ok) {
    // This mechanism only pads and signs. The hash was computed in software, so the DigestInfo
    // built above has to name the algorithm.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ok = p11->C_SignInit(session, &mechanism, key) == CKR_OK &&
         p11->C_Sign(session, info, infoLength, signature, &signatureLength) == CKR_OK &&
         signatureLength <= sizeof signature;
    p11->C_CloseSession(session);
  }
  p11->C_CloseSession(login);
  if (!ok) {
    TraceMessage("TLS - Client certificate signature failed (0x%lX)", static_cast<unsigned long>(rv));
    return false;
  }
  // Hash 4 and signature 1, SHA-256 with RSA, must agree with the DigestInfo signed above and with
  // the pair that ReadCertificateRequest looked for.
  w.U8(4);
  w.U8(1);
  w.U16(static_cast<u32>(signatureLength));
  w.Bytes(signature, static_cast<u32>(signatureLength));
  return w.ok;
}

bool BuildCertificate(TlsContext* c, Writer& w) {
  if (c->role == kTlsRoleClient) return BuildClientCertificate(c, w);
  u32 total = 0;
  // The list length goes in front of the certificates, so one pass adds up the sizes and a second
  // writes. Each certificate counts 3 bytes more for its own length.
  for (const TlsCertificate* n = c->certificates; n; n = n->next) {
    if (n->length > 32766) return false;
    total += 3 + n->length;
  }
  if (!c->certificates) return false;
  w.U24(total);
  for (const TlsCertificate* n = c->certificates; n; n = n->next) {
    w.U24(n->length);
    w.Bytes(n->certificate, n->length);
  }
  return w.ok;
}

bool BuildServerKeyExchange(TlsContext* c, Writer& w) {
  const GroupRow* group = FindGroup(c->selectedGroup);
  const TlsSignature* pair = FindSignature(c->selectedSignature, c->selectedHash);
  if (!group || !c->certificates) return false;
  const u32 n = group->bytes;
  // The parameters take 2 * n + 5 bytes, the pair and the signature length 4, and the signature at
  // most 512. For secp256r1 this asks for 512 + 64 + 9 = 585 bytes.
  if (w.left < 512 + 2 * n + 9) return false;
  CEccKey* key = new (std::nothrow) CEccKey();
  if (!key || EcGenerateKeyPair(group->name, key) != CKR_OK || key->bytes != n) {
    delete key;
    return false;
  }
  // The private half is needed again when the client's point arrives, so the key state keeps the
  // pair for ReadClientKeyExchange.
  delete c->keys->ephemeral;
  c->keys->ephemeral = key;
  // Remembers where the parameters start in the output, so that the signature covers exactly the
  // bytes that are sent.
  u8* params = w.at;
  w.U8(3);
  w.U16(group->group);
  w.U8(2 * n + 1);
  w.U8(4);
  w.Bytes(key->x, n);
  w.Bytes(key->y, n);
  if (!pair || !w.ok) return false;
  const u32 paramsLength = static_cast<u32>(w.at - params);
  u8* signed_ = static_cast<u8*>(std::malloc(64 + paramsLength));
  if (!signed_) return false;
  std::memcpy(signed_, c->clientRandom, 32);
  std::memcpy(signed_ + 32, c->serverRandom, 32);
  std::memcpy(signed_ + 64, params, paramsLength);
  u8 signature[512];
  CK_ULONG signatureLength = sizeof signature;
  CK_MECHANISM mechanism{pair->mechanism, nullptr, 0};
  const bool ok = c->serverKey &&
                  c->serverKey->Run([&](CSerializePKCS11* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
                    // C_Sign uses the length both ways, so every run of this callback has to start
                    // with the full room again.
                    signatureLength = sizeof signature;
                    const CK_RV rv = p11->C_SignInit(session, &mechanism, key);
                    return rv != CKR_OK ? rv : p11->C_Sign(session, signed_, 64 + paramsLength, signature,
                                                           &signatureLength);
                  }) == CKR_OK;
  std::free(signed_);
  if (!ok) return false;
  w.U8(pair->hash);
  w.U8(pair->signature);
  w.U16(static_cast<u32>(signatureLength));
  w.Bytes(signature, static_cast<u32>(signatureLength));
  return w.ok;
}

bool BuildFinished(TlsContext* c, Writer& w) {
  u8 verify[kTlsFinishedLength];
  if (!TlsComputeFinished(c, c->role == kTlsRoleServer, verify, sizeof verify)) return false;
  w.Bytes(verify, sizeof verify);
  return w.ok;
}

// Builds one message at buffer (header and body), hashes and, with the keys
// active, protects it; *length: room in, bytes out.
bool EncodeHandshake(TlsContext* c, u8 type, u8* buffer, u32* length) {
  char name[8];
  const u32 capacity = *length;
  if (capacity < 4) return false;
  // The body is built first, 4 bytes into the buffer, because its length is known only afterwards;
  // the header is filled in below.
  Writer w{buffer + 4, capacity - 4};
  bool ok;
  switch (type) {
    case 1: ok = BuildClientHello(c, w); break;
    case 2: ok = BuildServerHello(c, w); break;
    case 16: ok = BuildClientKeyExchange(c, w); break;
    case 11: ok = BuildCertificate(c, w); break;
    case 12: ok = BuildServerKeyExchange(c, w); break;
    case 14: ok = true; break;
    case 15: ok = BuildCertificateVerify(c, w); break;
    case 20: ok = BuildFinished(c, w); break;
    default: TraceMessage("TLS - Unknown handshake '%s'", HandshakeName(type, name)); return false;
  }
  if (!ok || !w.ok) return false;
  // Goes into the header as three bytes, high one first: a body of 300 bytes gives 00 01 2C.
  const u32 body = static_cast<u32>(w.at - buffer - 4);
  buffer[0] = type;
  buffer[1] = static_cast<u8>(body >> 16);
  buffer[2] = static_cast<u8>(body >> 8);
  buffer[3] = static_cast<u8>(body);
  *length = body + 4;
  // Hashing comes after the builder and before protection. A Finished or CertificateVerify
  // therefore does not cover itself, and both sides hash the same plain bytes. The own Finished is
  // hashed too, because the peer's later one covers it.
  TlsHashHandshake(c, buffer, *length);
  TlsHashSession(c, buffer, *length);
  if (c->keys->writeActive && !TlsProtect(c, kTlsHandshake, buffer, length, capacity)) return false;
  TraceMessage("TLS - Encode handshake '%s' (%u bytes)", HandshakeName(type, name), *length);
  return true;
}

// One record of the given messages at output; *length: room in, bytes out.
bool HandshakeRecord(TlsContext* c, const u8* types, u32 count, u8* output, u32* length) {
  const u32 capacity = *length;
  if (capacity < kTlsRecordHeader) return false;
  u32 used = 0;
  // Several messages share one record only while it is plain. Once writeActive is set,
  // EncodeHandshake protects each message by itself, so a protected record must hold a single one;
  // TlsRespond passes the Finished alone.
  for (u32 i = 0; i < count; ++i) {
    u32 room = capacity - kTlsRecordHeader - used;
    if (!EncodeHandshake(c, types[i], output + kTlsRecordHeader + used, &room)) return false;
    used += room;
  }
  return TlsEncodeRecord(c, kTlsHandshake, output, used, capacity, length);
}

bool ChangeCipherSpecRecord(TlsContext* c, u8* output, u32* length) {
  // The own records are protected from here on.
  if (!c->keys->keysDerived) {
    // The premaster must be in place by now. The flag keeps the derivation to one time, whichever
    // direction needs the keys first.
    if (!TlsDeriveKeys(c)) return false;
    c->keys->keysDerived = true;
  }
  // EncodeHandshake looks at this flag, so messages built before this call go out plain and the
  // Finished built after it is protected.
  c->keys->writeActive = true;
  if (*length < kTlsRecordHeader + 1) return false;
  // The content is the single byte 1, placed behind the 5 bytes that TlsEncodeRecord fills with
  // the header.
  output[5] = 1;
  return TlsEncodeRecord(c, kTlsChangeCipherSpec, output, 1, *length, length);
}

// Whether a handshake message of the type belongs to the stage.
bool Expected(const TlsContext* c, u8 type) {
  // Neither role accepts any handshake message at the ChangeCipher stage, so a Finished that
  // arrives before the peer's change cipher spec is refused.
  if (c->role == kTlsRoleServer) {
    switch (c->stage) {
      case kTlsStageStart: return type == 1;
      case kTlsStageKeyExchange: return type == 16;
      case kTlsStageFinished: return type == 20;
      default: return false;
    }
  }
  const TlsSuite* suite = TlsFindSuite(c->selectedSuite);
  const bool ecdhe = suite && suite->ecdhe;
  switch (c->stage) {
    case kTlsStageServerHello: return type == 2;
    case kTlsStageCertificate: return type == 11;
    // A status response may come first in either case. With ECDHE the ServerKeyExchange has to
    // follow, and a certificate request is taken only after it. With RSA key transport there is
    // none, so the request or the ServerHelloDone may come at once.
    case kTlsStageKeyExchange: return type == 22 || type == (ecdhe ? 12 : 14) || (!ecdhe && type == 13);
    case kTlsStageHelloDone: return type == 13 || type == 14;
    case kTlsStageFinished: return type == 20;
    default: return false;
  }
}

// Runs only after the message was handled successfully. The move from ChangeCipher to Finished is
// not made here, since a change cipher spec is not a handshake message. After a Finished the
// server still owes its own, while the client has already sent one and is done.
void Advance(TlsContext* c, u8 type) {
  switch (type) {
    case 1: c->stage = kTlsStageFlight; break;
    case 2: c->stage = kTlsStageCertificate; break;
    case 11: c->stage = kTlsStageKeyExchange; break;
    case 12: c->stage = kTlsStageHelloDone; break;
    case 13: c->stage = kTlsStageHelloDone; break;
    case 14: c->stage = kTlsStageFlight; break;
    case 16: c->stage = kTlsStageChangeCipher; break;
    case 20: c->stage = c->role == kTlsRoleServer ? kTlsStageReply : kTlsStageApplication; break;
    default: break;  // a status response keeps the stage
  }
}

}  // namespace

bool TlsCheckCertificateKey(TlsContext* c) {
  const TlsCertificate* certificate = c->certificates;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  CK_KEY_TYPE type = 0;
  if (!certificate || !TlsFindKey(c->wrapper, certificate, true, &session, &key, &type)) return false;
  // The key was needed only for its type, so the session is closed at once.
  c->wrapper->C_CloseSession(session);
  switch (type) {
    case CKK_RSA: c->keyKind = 1; break;
    case CKK_DSA: c->keyKind = 2; break;
    case CKK_EC: c->keyKind = 3; break;
    default: return false;
  }
  u32 digest = 0, raw = 0;
  // Stays 0 if the signature algorithm is not recognised, which is no error: the first pass of
  // SelectSignature then finds no pair, and the configured list decides.
  c->certificateHash = 0;
  if (CertificateGetSignatureMechanisms(certificate->certificate, certificate->length, &digest, &raw)) {
    switch (digest) {
      case CKM_MD5: c->certificateHash = 1; break;
      case CKM_SHA_1: c->certificateHash = 2; break;
      case CKM_SHA224: c->certificateHash = 3; break;
      case CKM_SHA256: c->certificateHash = 4; break;
      case CKM_SHA384: c->certificateHash = 5; break;
      case CKM_SHA512: c->certificateHash = 6; break;
      default: break;
    }
  }
  return true;
}

bool TlsParseSettings(TlsContext* c, const char* settings) {
  for (u32 field = 0; field < 4; ++field) SetAny(c, field);
  c->offerExtendedMasterSecret = c->offerTimestamps = c->offerAlpn = true;
  c->debug = false;
  const char* text = settings ? settings : "";
  const u32 length = static_cast<u32>(std::strlen(text));
  u32 at = 0;
  // The fields are told apart by position: versions, suites, groups, signatures, with one space
  // between them. "v1.2 any secp384r1 any debug" leaves group 24 alone and turns debug on. In
  // "v1.2 any debug" the last word is read as the groups, matches none, and CheckSettings refuses
  // the settings. Two spaces in a row make an empty field.
  for (u32 field = 0; field < 4 && at < length; ++field) {
    u32 end = at;
    while (end < length && text[end] != ' ') ++end;
    ParseField(c, field, text + at, end - at);
    at = end < length ? end + 1 : end;
    if (field == 0 && !c->versions[0]) {
      // Without a version the other fields keep "any".
      at = length;
      break;
    }
  }
  // Whatever follows the fourth field must be exactly "debug", and it has an effect only while
  // tracing is on.
  c->debug = at < length && std::strcmp(text + at, "debug") == 0 && TraceIsOn();
  return CheckSettings(c);
}

bool TlsDecodeHandshake(TlsContext* c, const u8* body, u32 length) {
  bool ok = true;
  char name[8];
  // One call may bring several messages, but each must be complete: a message that continues
  // beyond the given bytes is a decode error.
  for (u32 at = 0; at < length;) {
    if (length - at < 4) {
      TraceMessage("TLS - Bad handshake content");
      c->failure = kTlsDecodeError;
      return false;
    }
    const u8 type = body[at];
    const u32 size = Read24(body + at + 1);
    // Compared by subtraction, which the test for 4 bytes above keeps from wrapping; adding a
    // large size to the offset is avoided.
    if (size > length - at - 4) {
      TraceMessage("TLS - Bad handshake content length");
      c->failure = kTlsDecodeError;
      return false;
    }
    TraceMessage("TLS - Decode handshake %s (%u bytes)", HandshakeName(type, name), size);
    if (!Expected(c, type)) {
      TraceMessage("TLS - Unexpected handshake '%s'", HandshakeName(type, name));
      c->failure = kTlsUnexpectedMessage;
      return false;
    }
    // The session hash takes the message in before it is handled, the handshake hash only
    // afterwards. ReadFinished depends on the second: a Finished covers the messages before it and
    // not itself.
    TlsHashSession(c, body + at, 4 + size);
    // A reader sets a failure code only where it has a specific one; otherwise the value already
    // in the context stays.
    if (!HandleMessage(c, type, body + at + 4, size)) return false;
    TlsHashHandshake(c, body + at, 4 + size);
    Advance(c, type);
    at += 4 + size;
  }
  return ok;
}

bool TlsRespond(TlsContext* c, u8* output, u32* outputLength, bool* more) {
  // The lock is held until the single exit at the end, so no branch may return early. A context
  // without a lock is used as it is.
  if (c->lock) c->lock->Lock();
  *more = false;
  bool ok = true;
  const bool server = c->role == kTlsRoleServer;
  if (c->stage == kTlsStageApplication && server) {
    // A handler that waits for the rest of its request answers nothing: an
    // empty record would leave a blocking client reading for the next one.
    if (c->pending)
      ok = TlsEncryptApplicationData(c, output, outputLength, more);
    else
      *outputLength = 0;
  } else if (c->stage == kTlsStageApplication) {
    // A client sends only what it was given, never what it received.
    if (c->pending && !c->inbound)
      ok = TlsEncryptApplicationData(c, output, outputLength, more);
    else
      *outputLength = 0;
  } else if (c->stage == kTlsStageFlight && server) {
    // ServerHello, Certificate, the ServerKeyExchange for ECDHE only, and ServerHelloDone, all in
    // one record; four entries are the most there can be.
    u8 types[4] = {2, 11};
    u32 count = 2;
    if (c->selectedGroup) types[count++] = 12;
    types[count++] = 14;
    ok = c->selectedSuite && HandshakeRecord(c, types, count, output, outputLength);
    // As in the other branches, the stage moves on only when the whole output was built.
    if (ok) c->stage = kTlsStageKeyExchange;
  } else if (c->stage == kTlsStageReply) {
    const u32 capacity = *outputLength;
    // Goes in as the room available and comes back as the bytes used, so it is also the offset at
    // which the next record starts.
    u32 first = capacity;
    ok = ChangeCipherSpecRecord(c, output, &first);
    u32 second = capacity - first;
    const u8 finished = 20;
    ok = ok && HandshakeRecord(c, &finished, 1, output + first, &second);
    if (ok) {
      *outputLength = first + second;
      c->applicationPhase = true;
      // The client's Finished was checked before this stage was entered, so with the own one sent
      // the server's handshake is complete.
      c->stage = kTlsStageApplication;
    }
  } else if (c->stage == kTlsStageFlight) {
    const u32 capacity = *outputLength;
    const u8 finished = 20;
    u8 flight[3];
    u32 count = 0;
    // The order is fixed by the protocol: Certificate, ClientKeyExchange, CertificateVerify. The
    // CertificateVerify signs the two before it, and is left out when the list sent was empty.
    if (c->certificateRequested) flight[count++] = 11;
    flight[count++] = 16;
    if (c->certificateRequested && c->clientCertificate) flight[count++] = 15;
    u32 first = capacity;
    ok = HandshakeRecord(c, flight, count, output, &first);
    // Three records follow each other in one output. With ECDHE on secp256r1 and no certificate
    // request the first takes 5 + 4 + 66 = 75 bytes and the change cipher spec 6, so the Finished
    // starts at offset 81.
    u32 second = ok ? capacity - first : 0;
    ok = ok && ChangeCipherSpecRecord(c, output + first, &second);
    u32 third = ok ? capacity - first - second : 0;
    ok = ok && HandshakeRecord(c, &finished, 1, output + first + second, &third);
    if (ok) {
      *outputLength = first + second + third;
      c->applicationPhase = true;
      // The client has sent its Finished but not yet seen the server's, so TlsWrite stays refused
      // until that one has been read.
      c->stage = kTlsStageChangeCipher;
    }
  } else {
    // The peer's flight is not complete yet: nothing to send.
    *outputLength = 0;
  }
  if (c->lock) c->lock->Unlock();
  return ok;
}

bool TlsStart(TlsContext* c, u8* output, u32* outputLength) {
  // The stage test makes this work once per context. A failed attempt leaves the stage alone and
  // may be repeated.
  if (!c || !output || !outputLength || c->role != kTlsRoleClient || c->stage != kTlsStageStart) return false;
  if (c->lock) c->lock->Lock();
  const u8 hello = 1;
  const bool ok = HandshakeRecord(c, &hello, 1, output, outputLength);
  if (ok) c->stage = kTlsStageServerHello;
  if (c->lock) c->lock->Unlock();
  return ok;
}

bool TlsWrite(TlsContext* c, const u8* data, u32 length, u8* output, u32* outputLength, bool* more) {
  if (!c || !outputLength || !more || c->role != kTlsRoleClient || c->stage != kTlsStageApplication || c->closed ||
      length > c->capacity || (length && !data))
    return false;
  if (c->lock) c->lock->Lock();
  if (length) std::memcpy(c->application, data, length);
  // Keeps the highest fill level ever reached, so it must not shrink when a shorter write follows.
  if (length > c->applicationUsed) c->applicationUsed = length;
  // Replaces both the buffer and its count, so the records of an earlier write have to be fetched
  // until *more is false before the next call.
  c->pending = length;
  // Marks the buffer as own data to send; without this TlsRespond would hold back the remaining
  // records.
  c->inbound = false;
  const bool ok = TlsEncryptApplicationData(c, output, outputLength, more);
  if (c->lock) c->lock->Unlock();
  return ok;
}
