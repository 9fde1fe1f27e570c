// The tests' "webauthn" library: WebAuthNAuthenticatorMakeCredential as a
// cross-platform security key answers it, a fresh P-256 key with packed
// self-attestation (OpenSSL computes). What the call was given is written,
// one "name=value" line each, to the file named by VEMOX_WEBAUTHN_RECORD
// so that a test can check the structures. A request without ES256 is
// refused with NTE_NOT_SUPPORTED; VEMOX_WEBAUTHN_CANCEL answers as a user
// who cancelled.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/LoadWebAuthn.h"

namespace {

// These codes have the top bit set, so the cast to i32 turns them negative, while success is
// returned as 0.
constexpr i32 kNotSupported = static_cast<i32>(0x80090029);
constexpr i32 kCancelled = static_cast<i32>(0x800704C7);
constexpr i32 kInvalidArgument = static_cast<i32>(0x80070057);
constexpr i32 kFail = static_cast<i32>(0x80090020);
constexpr i32 kEs256 = -7;

using Bytes = std::vector<u8>;

// A null text gives "(null)", which keeps it apart from an empty one in the record. Each UTF-16
// unit from 0x80 up becomes one '?', so a surrogate pair gives two.
std::string Narrow(const char16_t* text) {
  if (!text) return "(null)";
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Two lower-case digits per byte; pair has a third place for the terminator snprintf writes. With
// n = 0 the data is not touched.
std::string Hex(const u8* data, u32 n) {
  std::string text;
  char pair[3];
  for (u32 i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    text += pair;
  }
  return text;
}

// CBOR heads and items (RFC 8949), as far as the attestation needs them.
void Head(Bytes* out, u8 major, u64 value) {
  // The major type sits in the top three bits and a value below 24 in the low five: a map of 5
  // pairs is 5 << 5 | 5 = 0xA5.
  if (value < 24) {
    out->push_back(static_cast<u8>(major << 5 | value));
  } else if (value < 0x100) {
    out->push_back(static_cast<u8>(major << 5 | 24));
    out->push_back(static_cast<u8>(value));
  } else {
    // Two length bytes, high byte first. This is the widest form written here, so callers must
    // keep the value below 0x10000.
    out->push_back(static_cast<u8>(major << 5 | 25));
    out->push_back(static_cast<u8>(value >> 8));
    out->push_back(static_cast<u8>(value));
  }
}
// CBOR stores a negative n as -1 - n under major type 1: -7 becomes 6 and is written as 0x26.
void Int(Bytes* out, i64 value) { value >= 0 ? Head(out, 0, value) : Head(out, 1, -1 - value); }
void Text(Bytes* out, const char* text) {
  Head(out, 3, std::strlen(text));
  out->insert(out->end(), text, text + std::strlen(text));
}
void Blob(Bytes* out, const Bytes& data) {
  Head(out, 2, data.size());
  out->insert(out->end(), data.begin(), data.end());
}

// Mode "w" makes each call replace the previous record. With no path set, or a file that cannot be
// opened, the record is skipped and the call goes on. The five pointers must have been checked by
// the caller.
void Record(const WebAuthnRpEntity* rp, const WebAuthnUserEntity* user, const WebAuthnCoseParameters* params,
            const WebAuthnClientData* client, const WebAuthnMakeCredentialOptions* options) {
  const char* path = std::getenv("VEMOX_WEBAUTHN_RECORD");
  if (!path) return;
  FILE* file = std::fopen(path, "w");
  if (!file) return;
  std::fprintf(file, "rp.version=%u\nrp.id=%s\nrp.name=%s\n", rp->version, Narrow(rp->id).c_str(),
               Narrow(rp->name).c_str());
  std::fprintf(file, "user.id=%s\nuser.name=%s\nuser.displayName=%s\n", Hex(user->id, user->idLength).c_str(),
               Narrow(user->name).c_str(), Narrow(user->displayName).c_str());
  std::string algorithms;
  for (u32 i = 0; i < params->count; ++i) {
    if (i) algorithms += ",";
    algorithms += std::to_string(params->parameters[i].algorithm);
    if (Narrow(params->parameters[i].credentialType) != "public-key") algorithms += "(bad type)";
  }
  std::fprintf(file, "algorithms=%s\n", algorithms.c_str());
  // The JSON is counted, not terminated, hence the explicit precision.
  std::fprintf(file, "client.hash=%s\nclient.json=%.*s\n", Narrow(client->hashAlgorithm).c_str(),
               static_cast<int>(client->jsonLength), reinterpret_cast<const char*>(client->json));
  std::fprintf(file,
               "options.version=%u\noptions.timeout=%u\noptions.attachment=%u\noptions.residentKey=%d\n"
               "options.userVerification=%u\noptions.attestation=%u\n",
               options->version, options->timeoutMilliseconds, options->authenticatorAttachment,
               options->requireResidentKey, options->userVerification, options->attestationConveyance);
  for (u32 i = 0; i < options->extensions.count; ++i) {
    const WebAuthnExtension& e = options->extensions.extensions[i];
    // A value that is not four bytes long is not read as a number and shows as -1.
    i32 value = e.length == 4 ? *static_cast<const i32*>(e.value) : -1;
    std::fprintf(file, "extension=%s:%d\n", Narrow(e.identifier).c_str(), value);
  }
  std::fclose(file);
}

Bytes Sha256(const u8* data, size_t n) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data, n, digest.data());
  return digest;
}

// Allocated with malloc because WebAuthNFreeCredentialAttestation releases it with free. Asking
// for at least one byte lets null mean a failed allocation, even for empty data.
u8* Copy(const Bytes& data) {
  u8* copy = static_cast<u8*>(std::malloc(data.size() ? data.size() : 1));
  if (copy && !data.empty()) std::memcpy(copy, data.data(), data.size());
  return copy;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) i32 WebAuthNAuthenticatorMakeCredential(
    void*, const WebAuthnRpEntity* rp, const WebAuthnUserEntity* user, const WebAuthnCoseParameters* params,
    const WebAuthnClientData* client, const WebAuthnMakeCredentialOptions* options,
    WebAuthnCredentialAttestation** answer) {
  if (!rp || !user || !params || !client || !options || !answer) return kFail;
  *answer = nullptr;
  // Recorded ahead of the cancel and the refusals below, so a test can also inspect a request that
  // gets no credential.
  Record(rp, user, params, client, options);
  if (std::getenv("VEMOX_WEBAUTHN_CANCEL")) return kCancelled;
  if (!rp->id || !client->json) return kInvalidArgument;
  bool es256 = false;
  // ES256 may stand anywhere in the list; an empty list is refused too.
  for (u32 i = 0; i < params->count; ++i) es256 = es256 || params->parameters[i].algorithm == kEs256;
  if (!es256) return kNotSupported;
  bool hmac = false;
  for (u32 i = 0; i < options->extensions.count; ++i) {
    const WebAuthnExtension& e = options->extensions.extensions[i];
    // Needs a four-byte, non-zero value. The result drives both the flag bit and the extension map
    // in the authenticator data, which have to agree.
    hmac = hmac || (Narrow(e.identifier) == "hmac-secret" && e.length == 4 && *static_cast<const i32*>(e.value));
  }

  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return kFail;
  // Uncompressed point: one format byte, 32 bytes of X, 32 of Y. The length check below guarantees
  // that both halves can be cut out later.
  u8 point[65];
  size_t pointLength = 0;
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength) ||
      pointLength != 65) {
    EVP_PKEY_free(key);
    return kFail;
  }
  Bytes credentialId(16);
  RAND_bytes(credentialId.data(), static_cast<int>(credentialId.size()));

  std::string rpId = Narrow(rp->id);
  Bytes authData = Sha256(reinterpret_cast<const u8*>(rpId.data()), rpId.size());
  // 0x45 without the extension, 0xC5 with it.
  authData.push_back(static_cast<u8>(0x01 | 0x04 | 0x40 | (hmac ? 0x80 : 0)));  // UP, UV, AT, ED
  authData.insert(authData.end(), {0, 0, 0, 0});                                // sign count
  authData.insert(authData.end(), 16, 0);                                       // AAGUID
  // The credential ID's length as two bytes, high byte first: 0x00 0x10 for 16.
  authData.push_back(0);
  authData.push_back(static_cast<u8>(credentialId.size()));
  authData.insert(authData.end(), credentialId.begin(), credentialId.end());
  // Five pairs: key type 2 (EC2), algorithm -7, curve 1 (P-256), then X and Y. The order matches
  // the canonical CBOR order of the labels 1, 3, -1, -2, -3. The map takes 77 bytes, bringing the
  // data to 148.
  Head(&authData, 5, 5);  // the COSE key
  Int(&authData, 1);
  Int(&authData, 2);
  Int(&authData, 3);
  Int(&authData, kEs256);
  Int(&authData, -1);
  Int(&authData, 1);
  Int(&authData, -2);
  Blob(&authData, Bytes(point + 1, point + 33));
  Int(&authData, -3);
  Blob(&authData, Bytes(point + 33, point + 65));
  // Follows the key directly, as a one-pair map whose value 0xF5 is CBOR true; it adds 14 bytes.
  if (hmac) {
    Head(&authData, 5, 1);
    Text(&authData, "hmac-secret");
    authData.push_back(0xF5);
  }

  // The signature covers the authenticator data followed by the hash of the client JSON, in that
  // order. A verifier rebuilds the same bytes, so authData must not change after this point.
  Bytes signedData = authData;
  Bytes clientHash = Sha256(client->json, client->jsonLength);
  signedData.insert(signedData.end(), clientHash.begin(), clientHash.end());
  // A DER-encoded P-256 signature varies in length, up to 72 bytes. signatureLength goes in as the
  // room available and comes back as the size used, to which the buffer is then cut.
  Bytes signature(80);
  size_t signatureLength = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool signedOk = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(context, signature.data(), &signatureLength, signedData.data(),
                                 signedData.size()) == 1;
  // Both are released before the result is tested, so a failed signing leaks neither; a null
  // context is accepted.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!signedOk) return kFail;
  signature.resize(signatureLength);

  // No certificate entry is included, which marks self-attestation: the credential's own key made
  // the signature.
  Bytes statement;
  Head(&statement, 5, 2);
  Text(&statement, "alg");
  Int(&statement, kEs256);
  Text(&statement, "sig");
  Blob(&statement, signature);
  Bytes object;
  Head(&object, 5, 3);
  Text(&object, "fmt");
  Text(&object, "packed");
  Text(&object, "attStmt");
  // Inserted as it is, since the statement is already an encoded map; the authenticator data below
  // is wrapped as a byte string instead.
  object.insert(object.end(), statement.begin(), statement.end());
  Text(&object, "authData");
  Blob(&object, authData);

  // Zeroed, so members not set below read as 0 or null.
  auto* result = static_cast<WebAuthnCredentialAttestation*>(std::calloc(1, sizeof(WebAuthnCredentialAttestation)));
  if (!result) return kFail;
  result->version = 2;
  // Points to a literal with static lifetime, so the free function leaves it alone.
  result->formatType = u"packed";
  result->authenticatorDataLength = static_cast<u32>(authData.size());
  result->authenticatorData = Copy(authData);
  result->attestationLength = static_cast<u32>(statement.size());
  result->attestation = Copy(statement);
  result->attestationObjectLength = static_cast<u32>(object.size());
  result->attestationObject = Copy(object);
  result->credentialIdLength = static_cast<u32>(credentialId.size());
  result->credentialId = Copy(credentialId);
  *answer = result;
  return 0;
}

// Releases the four copied buffers before the structure that holds their pointers. Null is
// accepted.
extern "C" __attribute__((visibility("default"))) void WebAuthNFreeCredentialAttestation(
    WebAuthnCredentialAttestation* attestation) {
  if (!attestation) return;
  std::free(attestation->authenticatorData);
  std::free(attestation->attestation);
  std::free(attestation->attestationObject);
  std::free(attestation->credentialId);
  std::free(attestation);
}
