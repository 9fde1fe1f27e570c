/*
 * Replays, call by call, what logon, SSL, mail and VPN clients ask of a CryptoAPI provider, using
 * a key and certificate in a container. TestCspApplications imports a test PFX into a fresh
 * container for each key configuration, runs the matching cases through CTestCspFamily and removes
 * the container again. TestAppCommand runs one application repeatedly against a container that
 * already exists; both meet in TestCspApplication. The import decodes the PFX through the PKCS#11
 * library into a private key blob and a certificate, then hands them to the provider, so the
 * decode has to finalize the library before control goes on. Context and Key release the handles
 * on early returns.
 */
#include "admin/TestCspApps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/TestCredentials.h"
#include "admin/TestCsp.h"
#include "agent/dialogs/DlgFrontEnd.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CapiNames.h"
#include "system/LoadAdvapi32.h"
#include "winprov/csp/CspContainers.h"
#include "winprov/certs/KeyBlob.h"

namespace {

// Type of every context opened here except the software one in Vpn. CryptoAPI refuses a provider
// name whose registered type differs from the one asked for, so the type and the name must be
// changed together.
constexpr u32 kProvRsaFull = 1;
constexpr u32 kProvRsaAes = 24;
constexpr const char* kAesProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
// Starts an enumeration at its first entry; the loops below pass 0 afterwards to move on to the
// next one.
constexpr u32 kCryptFirst = 1;
constexpr u32 kCryptExportable = 1;
constexpr u32 kCryptUserProtected = 2;
// What a mail client passes with an AES content key.
constexpr u32 kAesFlag = 0x40;
constexpr u32 kCryptDeleteKeyset = 0x10;
constexpr u32 kPpEnumAlgs = 1;
constexpr u32 kPpEnumContainers = 2;
constexpr u32 kPpImpType = 3;
constexpr u32 kPpName = 4;
constexpr u32 kPpVersion = 5;
constexpr u32 kPpContainer = 6;
constexpr u32 kPpEnumAlgsEx = 22;
constexpr u32 kPpUseHardwareRng = 38;
constexpr u32 kPpKeySpec = 39;
constexpr u32 kSimpleBlob = 1;
constexpr u32 kPublicKeyBlob = 6;
// Row sizes of the two enumerations: 4 + 4 + 4 + 20 = 32 bytes for the short form, 5 * 4 + 4 + 20
// + 4 + 40 = 88 for the extended one. Both begin with the algorithm identifier.
constexpr u32 kEnumAlgsSize = 32;
constexpr u32 kEnumAlgsExSize = 88;
// Bounds the enumeration loops, so a provider that never reports the end of its list cannot hang
// the test.
constexpr u32 kMaxRows = 256;
constexpr CK_OBJECT_CLASS kPkcs12Class = 0xFFFF0001;

CLoadAdvapi32& A() { return LoadAdvapi32(); }
CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

// Decides between the two import and delete paths: for this one provider the steps go to our own
// provider in process, for others through advapi32. A null name counts as another provider.
bool IsMd(const char* provider) { return provider && std::strcmp(provider, kTestMdProvider) == 0; }
bool IsAes(u32 cipher) { return cipher == kCalgAes128 || cipher == kCalgAes192 || cipher == kCalgAes256; }

const char* const kApplications[] = {"LOGON", "SSL", "MAIL_SIGN", "MAIL_ENCRYPT", "VPN"};
// The leading 0 stands for "no hash", and in the next table for "no cipher". AppIsCase relies on
// it to tell the applications apart, and the lists are walked in this order when cases are
// reported.
const u32 kAppHashes[] = {0, kCalgSha1, kCalgSha256, kCalgSha384, kCalgSha512};
const u32 kAppCiphers[] = {0, kCalgDes, kCalg3Des, kCalgRc2, kCalgRc4, kCalgAes128, kCalgAes192, kCalgAes256};

struct Configuration {
  u32 algorithm, bits;
};
// The index of an entry becomes the two digits of its container name, so entry 2 lives in APP_02.
// Adding an entry adds a container and its cases; a credential for it must exist, or its import
// fails.
const Configuration kConfigurations[] = {
    {kCalgRsaSign, 1024}, {kCalgRsaSign, 2048}, {kCalgRsaKeyx, 1024}, {kCalgRsaKeyx, 2048}};

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool Exchange(u32 algorithm) { return algorithm == kCalgRsaKeyx || algorithm == kCalgEcdh; }

// Which combinations are cases at all.
bool AppIsCase(const char* application, u32 algorithm, u32 hash, u32 cipher) {
  // Logon and SSL choose their algorithms themselves, so they form one case per exchange key
  // instead of one for each hash and cipher.
  if (Is(application, "LOGON") || Is(application, "SSL")) return Exchange(algorithm) && !hash && !cipher;
  if (Is(application, "MAIL_SIGN")) return hash && !cipher;
  if (Is(application, "MAIL_ENCRYPT")) {
    // With RSA the content key is wrapped directly and no hash takes part. With ECDH a hash is
    // required as well, so the same application has a case only for a hash and cipher pair.
    if (algorithm == kCalgRsaKeyx) return !hash && cipher;
    return algorithm == kCalgEcdh && hash && cipher;
  }
  if (Is(application, "VPN")) return Exchange(algorithm) && hash && cipher;
  return false;
}

// Whether the key type can serve the application at all. For the entries of kConfigurations it is
// true of each combination that AppIsCase lets through; signing takes any of the four key types,
// the rest need an exchange key.
bool AppApplies(const char* application, u32 algorithm) {
  if (Is(application, "MAIL_SIGN"))
    return algorithm == kCalgRsaSign || algorithm == kCalgRsaKeyx || algorithm == kCalgEcdh ||
           algorithm == kCalgEcdsa;
  return Exchange(algorithm);
}

// A context released on every path.
struct Context {
  WinCryptProv handle = 0;
  ~Context() {
    if (handle) A().CryptReleaseContext(handle, 0);
  }
  bool Acquire(const char* container, const char* provider, u32 type, u32 flags) {
    if (handle) A().CryptReleaseContext(handle, 0);
    // Cleared before the new attempt, so that after a failed acquire the destructor does not
    // release the old handle a second time.
    handle = 0;
    return A().CryptAcquireContextW(&handle, container, provider, type, flags) != 0;
  }
};
struct Key {
  // Owns one key handle. Code that destroys the key itself to check the result must set the handle
  // to 0 afterwards, as Logon does.
  WinCryptKey handle = 0;
  ~Key() {
    if (handle) A().CryptDestroyKey(handle);
  }
};

// Logs the failing step.
bool Step(bool ok, const char* message) {
  if (!ok) TraceMessage("%s", message);
  return ok;
}

// The signature of the hash (length query, then the signature).
bool Sign(WinCryptHash hash, u32 keySpec) {
  u32 length = 0;
  if (!A().CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length) || length == 0) return false;
  std::vector<u8> signature(length);
  return A().CryptSignHashW(hash, keySpec, nullptr, 0, signature.data(), &length) != 0;
}

// The hash of the value of 64 bytes of 0xAA, signed with the key spec.
bool SignHashValue(WinCryptProv context, u32 keySpec, u32 hash) {
  u8 value[64];
  std::memset(value, 0xAA, sizeof value);
  WinCryptHash handle = 0;
  bool ok = A().CryptCreateHash(context, hash, 0, 0, &handle) &&
            A().CryptSetHashParam(handle, kWinHpHashVal, value, 0) && Sign(handle, keySpec);
  // Destroying the hash is part of the test: a provider that signs but cannot release the hash
  // fails the case.
  if (handle && !A().CryptDestroyHash(handle)) ok = false;
  return ok;
}

// The SHA-1 hash of the data signed with AT_KEYEXCHANGE.
bool SignSha1(WinCryptProv context, const u8* data, u32 length, const char* message) {
  WinCryptHash hash = 0;
  const bool ok = A().CryptCreateHash(context, kCalgSha1, 0, 0, &hash) && A().CryptHashData(hash, data, length, 0) &&
                  Sign(hash, kCapiAtKeyExchange);
  if (hash) A().CryptDestroyHash(hash);
  return Step(ok, message);
}

// A provider parameter of two calls into a text.
bool ReadText(WinCryptProv context, u32 parameter, std::string* text) {
  u32 length = 0;
  if (!A().CryptGetProvParam(context, parameter, nullptr, &length, 0) || length == 0) return false;
  // One byte more than reported and zero-filled, so the text ends properly even if the provider
  // does not count or write a terminator.
  std::vector<char> buffer(length + 1, 0);
  if (!A().CryptGetProvParam(context, parameter, reinterpret_cast<u8*>(buffer.data()), &length, 0)) return false;
  text->assign(buffer.data());
  return true;
}

// Reads the certificate stored with the key by a size query and a second call. It fails for a key
// without one, which makes a container that holds only a key unfit for Logon and SetPinAnswer.
bool ReadCertificate(WinCryptKey key, std::vector<u8>* certificate) {
  u32 length = 0;
  if (!A().CryptGetKeyParam(key, kWinKpCertificate, nullptr, &length, 0) || length == 0) return false;
  certificate->resize(length);
  return A().CryptGetKeyParam(key, kWinKpCertificate, certificate->data(), &length, 0) != 0;
}

bool ExportPublic(WinCryptKey key, std::vector<u8>* blob) {
  u32 length = 0;
  if (!A().CryptExportKey(key, 0, kPublicKeyBlob, 0, nullptr, &length) || length == 0) return false;
  blob->resize(length);
  if (!A().CryptExportKey(key, 0, kPublicKeyBlob, 0, blob->data(), &length)) return false;
  // Cut to the length that was really written, because the size query may report more than the
  // export needs and the blob's size is later passed to CryptImportKey.
  blob->resize(length);
  return true;
}

bool Logon(const char* provider, const char* container, const char* pin) {
  const bool withPin = pin && *pin;
  // With a PIN the provider must work without any dialog, as the PIN is set by parameter. Without
  // one the silent flag is left out, so that the provider can ask for it.
  const u32 flags = kWinCryptMachineKeyset | (withPin ? kWinCryptSilent : 0);
  char message[512];
  std::snprintf(message, sizeof message, "TestCSP - Failed to open '%s' - '%s'", provider, container);
  Context first;
  if (!Step(first.Acquire(container, provider, kProvRsaFull, flags), message)) return false;
  // The second context is opened with the names the provider itself reports, not with the
  // caller's. This checks that both are good for finding the container again.
  std::string containerName, providerName;
  {
    Key key;
    std::vector<u8> certificate;
    if (!Step(A().CryptGetUserKey(first.handle, kCapiAtKeyExchange, &key.handle) != 0,
              "TestCSP - Failed to get AT_KEYEXCHANGE key") ||
        !Step(ReadCertificate(key.handle, &certificate), "TestCSP - Failed to get key parameter KP_CERTIFICATE") ||
        !Step(ReadText(first.handle, kPpContainer, &containerName),
              "TestCSP - Failed to get provider parameter PP_CONTAINER") ||
        !Step(ReadText(first.handle, kPpName, &providerName), "TestCSP - Failed to get provider parameter PP_NAME"))
      return false;
    // Destroyed by hand because the result is checked. The handle is zeroed at once, whatever the
    // result, so that the destructor does not destroy it again.
    const bool destroyed = A().CryptDestroyKey(key.handle) != 0;
    key.handle = 0;
    if (!Step(destroyed, "TestCSP - Failed to destroy AT_KEYEXCHANGE key")) return false;
  }
  std::snprintf(message, sizeof message, "TestCSP - Failed to open '%s' - '%s'", providerName.c_str(),
                containerName.c_str());
  Context second;
  if (!Step(second.Acquire(containerName.c_str(), providerName.c_str(), kProvRsaFull, flags), message)) return false;
  // The enumeration a logon makes looking for 3DES; its end is no failure.
  u8 row[kEnumAlgsSize];
  for (u32 enumFlags = kCryptFirst, rows = 0; rows < kMaxRows; enumFlags = 0, ++rows) {
    u32 length = sizeof row;
    if (!A().CryptGetProvParam(second.handle, kPpEnumAlgs, row, &length, enumFlags) || length < 4) break;
    // The identifier is stored low byte first and only its lower 16 bits are compared: CALG_3DES
    // is 0x6603, so the row starts with 03 66.
    if ((static_cast<u32>(row[0]) | static_cast<u32>(row[1]) << 8) == kCalg3Des) break;
  }
  u8 buffer[8] = {};
  // Sets the PIN on the second context and is called three times on the way, so a provider must
  // accept the same PIN again in the middle of its work. Without a PIN it does nothing and
  // succeeds.
  auto setPin = [&] {
    return !withPin || Step(A().CryptSetProvParam(second.handle, kWinPpKeyExchangePin,
                                                  reinterpret_cast<const u8*>(pin), 0) != 0,
                            "TestCSP - Failed to set provider parameter PP_KEYEXCHANGE_PIN");
  };
  if (!setPin()) return false;
  {
    WinCryptHash hash = 0;
    u32 size = 0;
    if (!Step(A().CryptCreateHash(second.handle, kCalgSha1, 0, 0, &hash) != 0, "TestCSP - Failed to create SHA-1 hash"))
      return false;
    // Only the signature's length is asked for, no signature is made. The hash is destroyed before
    // the result is looked at, so it is also released when one of these steps fails.
    const bool ok = Step(A().CryptHashData(hash, buffer, sizeof buffer, 0) != 0, "TestCSP - Failed to hash data") &&
                    Step(A().CryptSignHashW(hash, kCapiAtKeyExchange, nullptr, 0, nullptr, &size) != 0,
                         "TestCSP - Failed to get signature length");
    const bool destroyed = A().CryptDestroyHash(hash) != 0;
    if (!ok || !Step(destroyed, "TestCSP - Failed to get destroy hash")) return false;
  }
  if (!setPin()) return false;
  {
    // A hash value carried over into a new hash, as the logon does.
    WinCryptHash hash = 0;
    u8 value[64];
    u32 valueLength = 0;
    // Hashes 7 of the 8 bytes and reads the value back. The length is checked against the buffer
    // before the second call writes into it; SHA-1 needs 20 of the 64 bytes.
    bool ok = A().CryptCreateHash(second.handle, kCalgSha1, 0, 0, &hash) && A().CryptHashData(hash, buffer, 7, 0) &&
              A().CryptGetHashParam(hash, kWinHpHashVal, nullptr, &valueLength, 0) && valueLength <= sizeof value &&
              A().CryptGetHashParam(hash, kWinHpHashVal, value, &valueLength, 0);
    if (hash) A().CryptDestroyHash(hash);
    // Zeroed because the variable is used again: if the next create fails, the code below must not
    // destroy the old hash a second time.
    hash = 0;
    if (!Step(ok, "TestCSP - Failed to get hash value")) return false;
    // The PIN is set between placing the value and signing, so the hash object has to survive a
    // PIN change in its context.
    ok = Step(A().CryptCreateHash(second.handle, kCalgSha1, 0, 0, &hash) &&
                  A().CryptSetHashParam(hash, kWinHpHashVal, value, 0),
              "TestCSP - Failed to set hash value") &&
         setPin();
    if (ok) ok = Step(Sign(hash, kCapiAtKeyExchange), "TestCSP - Failed to get signature 1");
    const bool destroyed = !hash || A().CryptDestroyHash(hash);
    if (!ok || !Step(destroyed, "TestCSP - Failed to destroy hash")) return false;
  }
  // The buffer is also an input of CryptGenRandom, so the second round passes the first round's
  // output as extra seed. The 8 bytes left at the end are what the last two signatures cover.
  for (int round = 0; round < 2; ++round) {
    if (!Step(A().CryptGenRandom(second.handle, sizeof buffer, buffer) != 0, "TestCSP - Failed to generate random"))
      return false;
  }
  return SignSha1(second.handle, buffer, sizeof buffer, "TestCSP - Failed to get signature 2") &&
         SignSha1(second.handle, buffer, sizeof buffer, "TestCSP - Failed to get signature 3");
}

bool Ssl(const char* provider, const char* container, u32 algorithm, u32 bits) {
  {
    // The provider is questioned in a context without a container, which is released at the end of
    // the block, before the container is opened.
    Context verify;
    if (!Step(verify.Acquire(nullptr, provider, kProvRsaFull, kWinCryptVerifyContext),
              "TestCSP - Failed to open context"))
      return false;
    u8 value[4];
    u32 length = sizeof value;
    if (!Step(A().CryptGetProvParam(verify.handle, kPpVersion, value, &length, 0) != 0,
              "TestCSP - Failed to get PP_VERSION"))
      return false;
    length = sizeof value;
    if (!Step(A().CryptGetProvParam(verify.handle, kPpImpType, value, &length, 0) != 0,
              "TestCSP - Failed to get PP_IMPTYPE"))
      return false;
    length = sizeof value;
    if (!Step(A().CryptGetProvParam(verify.handle, kPpKeySpec, value, &length, 0) != 0,
              "TestCSP - Failed to get PP_KEYSPEC"))
      return false;
    length = 0;
    // The result is ignored on purpose: a provider need not know this parameter. The length is
    // reset afterwards because the call may have changed it.
    A().CryptGetProvParam(verify.handle, kPpUseHardwareRng, nullptr, &length, 0);
    length = 0;
    // Must succeed even though no buffer is passed. A failure ends the case without a trace line
    // of its own.
    if (!A().CryptGetProvParam(verify.handle, kPpEnumContainers, nullptr, &length, kCryptFirst)) return false;
    u8 row[kEnumAlgsExSize];
    for (u32 flags = kCryptFirst, rows = 0; rows < kMaxRows; flags = 0, ++rows) {
      length = sizeof row;
      // The enumeration has to be walked but its content does not matter. A failing call is the
      // normal end of the list and so not a failure of the case.
      if (!A().CryptGetProvParam(verify.handle, kPpEnumAlgsEx, row, &length, flags)) break;
    }
  }
  // Two contexts on the same container are open at once. Only the second one signs; the first just
  // stays open, so the provider has to cope with both.
  Context one, two;
  if (!Step(one.Acquire(container, provider, kProvRsaFull, 0), "TestCSP - Failed to open context") ||
      !Step(two.Acquire(container, provider, kProvRsaFull, 0), "TestCSP - Failed to open context"))
    return false;
  // An RSA exchange key signs the 36 byte SHA-1 and MD5 pair of the older protocol. For other keys
  // the size decides: 521 bits give SHA-512, 384 give SHA-384, 256 give SHA-256 and 192 give
  // SHA-1.
  const u32 hashAlgorithm = algorithm == kCalgRsaKeyx ? kCalgSsl3ShaMd5
                            : bits >= 512             ? kCalgSha512
                            : bits >= 384             ? kCalgSha384
                            : bits < 256              ? kCalgSha1
                                                      : kCalgSha256;
  u8 value[64];
  std::memset(value, 0xAA, sizeof value);
  WinCryptHash hash = 0;
  if (!Step(A().CryptCreateHash(two.handle, hashAlgorithm, 0, 0, &hash) != 0, "TestCSP - Failed to create hash"))
    return false;
  const u32 keySpec = CapiKeySpecFromAlg(algorithm, bits);
  bool ok = Step(A().CryptSetHashParam(hash, kWinHpHashVal, value, 0) != 0, "TestCSP - Failed to set hash value");
  if (ok) ok = Step(Sign(hash, keySpec), "TestCSP - Failed to get signature");
  // Destroyed before the result is evaluated, so the hash does not stay behind when setting the
  // value or signing has failed.
  const bool destroyed = A().CryptDestroyHash(hash) != 0;
  return ok && Step(destroyed, "TestCSP - Failed to destroy hash");
}

// Opens the container without the silent flag and sets no PIN, so the provider may ask for one
// during the signature.
bool MailSign(const char* provider, const char* container, u32 algorithm, u32 bits, u32 hash) {
  Context context;
  return context.Acquire(container, provider, kProvRsaFull, 0) &&
         SignHashValue(context.handle, CapiKeySpecFromAlg(algorithm, bits), hash);
}

// Plays both sides of an encrypted mail. The public key is exported from the container, a verify
// context of the same provider encrypts and wraps a new content key, and the container's private
// key unwraps it. Each stage uses its own context, so only the blobs and the cipher text pass
// between them.
bool MailDecrypt(const char* provider, const char* container, u32 keySpec, u32 cipher) {
  static const u8 kMessage[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  const u32 flags = IsAes(cipher) ? kAesFlag : 0;
  std::vector<u8> publicBlob, simpleBlob;
  {
    Context context;
    Key key;
    if (!context.Acquire(container, provider, kProvRsaFull, kWinCryptSilent) ||
        !A().CryptGetUserKey(context.handle, keySpec, &key.handle) || !ExportPublic(key.handle, &publicBlob))
      return false;
  }
  u8 cipherText[64] = {};
  u32 cipherLength = sizeof kMessage;
  {
    Context verify;
    Key content, recipient;
    if (!verify.Acquire(nullptr, provider, kProvRsaFull, kWinCryptVerifyContext) ||
        !A().CryptGenKey(verify.handle, cipher, kCryptExportable, &content.handle) ||
        !A().CryptImportKey(verify.handle, publicBlob.data(), static_cast<u32>(publicBlob.size()), 0, 0,
                            &recipient.handle) ||
        !A().CryptEncrypt(content.handle, 0, 1, flags, nullptr, &cipherLength, 0) || cipherLength > sizeof cipherText)
      return false;
    std::memcpy(cipherText, kMessage, sizeof kMessage);
    // Set back to the plain length, since the query above has overwritten it and the next call
    // takes it as the number of bytes to encrypt.
    cipherLength = sizeof kMessage;
    u32 length = 0;
    if (!A().CryptEncrypt(content.handle, 0, 1, flags, cipherText, &cipherLength, sizeof cipherText) ||
        !A().CryptExportKey(content.handle, recipient.handle, kSimpleBlob, 0, nullptr, &length) || length == 0)
      return false;
    simpleBlob.resize(length);
    if (!A().CryptExportKey(content.handle, recipient.handle, kSimpleBlob, 0, simpleBlob.data(), &length))
      return false;
    simpleBlob.resize(length);
  }
  Context context;
  Key user, content;
  // Goes in as the length of the cipher text and comes out as that of the plain text, which must
  // be 7 again. The flags must equal those used to encrypt.
  u32 plain = cipherLength;
  return context.Acquire(container, provider, kProvRsaFull, 0) &&
         A().CryptGetUserKey(context.handle, keySpec, &user.handle) &&
         A().CryptImportKey(context.handle, simpleBlob.data(), static_cast<u32>(simpleBlob.size()), user.handle, 0,
                            &content.handle) &&
         A().CryptDecrypt(content.handle, 0, 1, flags, cipherText, &plain) && plain == sizeof kMessage &&
         std::memcmp(cipherText, kMessage, sizeof kMessage) == 0;
}

bool Vpn(const char* provider, const char* container, const char* pin, u32 algorithm, u32 bits, u32 hash,
         u32 cipher) {
  const u32 keySpec = CapiKeySpecFromAlg(algorithm, bits);
  std::vector<u8> publicBlob;
  // Opens, exports and sets the PIN twice, releasing the context each time. The context used
  // afterwards is silent and sets no PIN, so a key that needs one works only if the provider still
  // honours the PIN given here.
  for (int round = 0; round < 2; ++round) {
    Context context;
    Key key;
    if (!context.Acquire(container, provider, kProvRsaFull, kWinCryptSilent) ||
        !A().CryptGetUserKey(context.handle, keySpec, &key.handle) || !ExportPublic(key.handle, &publicBlob) ||
        !TestCspSetPin(context.handle, keySpec, pin))
      return false;
  }
  Context context;
  if (!context.Acquire(container, provider, kProvRsaFull, kWinCryptSilent)) return false;
  // The cipher has to appear in the provider's own enumeration, otherwise the case fails before
  // anything is signed or encrypted.
  bool listed = false;
  u8 row[kEnumAlgsSize];
  for (u32 flags = kCryptFirst, rows = 0; rows < kMaxRows && !listed; flags = 0, ++rows) {
    u32 length = sizeof row;
    if (!A().CryptGetProvParam(context.handle, kPpEnumAlgs, row, &length, flags) || length < 4) break;
    listed = (static_cast<u32>(row[0]) | static_cast<u32>(row[1]) << 8) == cipher;
  }
  if (!listed || !SignHashValue(context.handle, keySpec, hash)) return false;
  u8 iv[16];
  std::memset(iv, 0x33, sizeof iv);
  // 99 bytes of content in a buffer of 128. Padding brings them to 104 with an 8 byte block or 112
  // with a 16 byte block, so the encryption can work in place.
  std::vector<u8> data(128, 0);
  std::memset(data.data(), 0x17, 99);
  u32 dataLength = 99;
  std::vector<u8> simpleBlob;
  {
    // The peer's side runs in the Microsoft software provider, not in the tested one. An error
    // that the tested provider made in both directions would therefore not cancel itself out.
    Context software;
    Key recipient, content;
    u32 length = 0;
    if (!software.Acquire(nullptr, kAesProvider, kProvRsaAes, kWinCryptVerifyContext) ||
        !A().CryptImportKey(software.handle, publicBlob.data(), static_cast<u32>(publicBlob.size()), 0, 0,
                            &recipient.handle) ||
        !A().CryptGenKey(software.handle, cipher, kCryptExportable, &content.handle) ||
        !A().CryptExportKey(content.handle, recipient.handle, kSimpleBlob, 0, nullptr, &length) || length == 0)
      return false;
    simpleBlob.resize(length);
    if (!A().CryptExportKey(content.handle, recipient.handle, kSimpleBlob, 0, simpleBlob.data(), &length) ||
        !A().CryptSetKeyParam(content.handle, kWinKpIv, iv, 0))
      return false;
    simpleBlob.resize(length);
    // The query gets a copy, because it overwrites the length it is given and dataLength must
    // still be 99 for the real call.
    u32 needed = dataLength;
    if (!A().CryptEncrypt(content.handle, 0, 1, 0, nullptr, &needed, 0) || needed > data.size() ||
        !A().CryptEncrypt(content.handle, 0, 1, 0, data.data(), &dataLength, static_cast<u32>(data.size())))
      return false;
  }
  Key user, content;
  if (!A().CryptGetUserKey(context.handle, keySpec, &user.handle) ||
      !A().CryptImportKey(context.handle, simpleBlob.data(), static_cast<u32>(simpleBlob.size()), user.handle, 0,
                          &content.handle) ||
      !A().CryptSetKeyParam(content.handle, kWinKpIv, iv, 0) ||
      !A().CryptDecrypt(content.handle, 0, 1, 0, data.data(), &dataLength) || dataLength != 99)
    return false;
  for (u32 i = 0; i < 99; ++i)
    if (data[i] != 0x17) return false;
  return true;
}

// ---- the test credentials in a container ----

// Every session object of the id (keys and certificate) destroyed.
void DestroyObjects(CK_SESSION_HANDLE session, const u8* id, u32 idLength) {
  CK_BBOOL no = 0;
  for (CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_TOKEN, &no, 1},
                             {CKA_ID, const_cast<u8*>(id), idLength}};
    for (int round = 0; round < 16; ++round) {
      CK_OBJECT_HANDLE object = 0;
      CK_ULONG found = 0;
      if (W().C_FindObjectsInit(session, search, 3) != CKR_OK) break;
      W().C_FindObjects(session, &object, 1, &found);
      W().C_FindObjectsFinal(session);
      if (found == 0 || W().C_DestroyObject(session, object) != CKR_OK) break;
    }
  }
}

// Has the PKCS#11 library unpack the file by creating a session object from it, then picks up the
// private key by the id both share. On entry idLength is the room in id, on success the length
// used. The caller destroys the session objects.
bool Decode(CK_SESSION_HANDLE session, const u8* pfx, u32 length, const char* password, const char* pin, u32 keySpec,
            std::vector<u8>* blob, std::vector<u8>* certificate, u8* id, u32* idLength) {
  CK_OBJECT_CLASS objectClass = kPkcs12Class;
  CK_BBOOL no = 0, yes = 1;
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_TOKEN, &no, 1},
                           {CKA_VALUE, const_cast<u8*>(pfx), length},
                           {CKA_PASSWORD, const_cast<char*>(password), StrLength(password)},
                           {CKA_EXTRACTABLE, &yes, 1},
                           // Only so can the key's values be read for the blob.
                           {CKA_SENSITIVE, &no, 1}};
  CK_OBJECT_HANDLE handle = 0;
  CK_RV rv = W().C_CreateObject(session, object, 6, &handle);
  // The login is tried only when the library asks for it and a PIN is there, and the creation is
  // then repeated once.
  if (rv == CKR_USER_NOT_LOGGED_IN && pin && *pin &&
      W().C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin)), StrLength(pin)) == CKR_OK)
    rv = W().C_CreateObject(session, object, 6, &handle);
  if (rv != CKR_OK) return false;
  CK_ATTRIBUTE readId{CKA_ID, id, *idLength};
  if (W().C_GetAttributeValue(session, handle, &readId, 1) != CKR_OK) return false;
  *idLength = static_cast<u32>(readId.ulValueLen);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                           {CKA_TOKEN, &no, 1},
                           {CKA_ID, id, *idLength}};
  // Room for two, although one is wanted: a second match shows that the id is ambiguous, and the
  // decode then fails instead of taking an arbitrary key. If the search fails, found stays 0.
  CK_OBJECT_HANDLE keys[2] = {};
  CK_ULONG found = 0;
  if (W().C_FindObjectsInit(session, search, 3) != CKR_OK) return false;
  W().C_FindObjects(session, keys, 2, &found);
  W().C_FindObjectsFinal(session);
  if (found != 1) return false;
  u32 size = 0;
  if (!KeyBlobExportPrivate(static_cast<u32>(session), static_cast<u32>(keys[0]), keySpec, nullptr, &size) ||
      size == 0)
    return false;
  blob->resize(size);
  if (!KeyBlobExportPrivate(static_cast<u32>(session), static_cast<u32>(keys[0]), keySpec, blob->data(), &size))
    return false;
  blob->resize(size);
  // The certificate is read from the object that was created from the file, not from a separate
  // certificate object. A null pointer asks for the length first.
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  if (W().C_GetAttributeValue(session, handle, &value, 1) != CKR_OK || value.ulValueLen == 0) return false;
  certificate->resize(value.ulValueLen);
  value.pValue = certificate->data();
  return W().C_GetAttributeValue(session, handle, &value, 1) == CKR_OK;
}

// Needs a container that does not exist yet, as it is created with the new keyset flag. The PIN is
// set before the key is imported and the certificate is attached last, since that needs the key's
// handle.
bool ImportPfx(const char* provider, const char* container, const char* pin, u32 keySpec, const char* text,
               const char* password) {
  TraceMessage("Test - Import PFX ...");
  std::vector<u8> blob, certificate;
  // The container's own token decodes the file.
  u32 slot = 0;
  const char* rest = nullptr;
  const std::string reader = CspReaderOfName(container, &rest);
  // Initialized only to look up the slot and finalized right away, because TestPkcs12Decode
  // initializes the library itself and accepts nothing but CKR_OK. If no slot is found it stays 0
  // and the decode picks one.
  if (!reader.empty() && W().C_Initialize(nullptr) == CKR_OK) {
    slot = TestToolFindSlot(reader.c_str());
    if (!slot) slot = static_cast<u32>(HelperPkcs11FindSlotByLabel(reader.c_str()));
    W().C_Finalize(nullptr);
  }
  bool ok = TestPkcs12Decode(text, password, keySpec, slot, pin, &blob, &certificate) && blob.size() > 8;
  const u32 pinParameter = CapiIsSignatureKeySpec(keySpec) ? kWinPpSignaturePin : kWinPpKeyExchangePin;
  if (ok && !IsMd(provider)) {
    Context context;
    Key session, copy, key;
    // The first 8 bytes are the blob header, which must stay readable; only the rest is encrypted.
    // The size check above makes sure that something is left.
    u32 length = static_cast<u32>(blob.size()) - 8;
    // Makes room for the padding. A blob of 1172 bytes has 1164 to encrypt, which become 1168, so
    // 1176 bytes of the 1188 are then imported.
    blob.resize(blob.size() + 16);
    ok = context.Acquire(container, provider, kProvRsaFull, kWinCryptNewKeyset | kWinCryptSilent) &&
         TestCspSetPin(context.handle, keySpec, pin) &&
         A().CryptGenKey(context.handle, kCalg3Des, 0, &session.handle) &&
         A().CryptDuplicateKey(session.handle, nullptr, 0, &copy.handle) &&
         A().CryptEncrypt(copy.handle, 0, 1, 0, blob.data() + 8, &length, static_cast<u32>(blob.size()) - 8) &&
         A().CryptImportKey(context.handle, blob.data(), length + 8, session.handle, kCryptUserProtected,
                            &key.handle) &&
         A().CryptSetKeyParam(key.handle, kWinKpCertificate, certificate.data(), 0);
  } else if (ok) {
    // The system's smart-card provider: the same steps go to our own
    // provider in process, as its minidriver would take them.
    CWrapperCSP& csp = WrapperCspGet();
    CspHandle context = 0, key = 0;
    // The blob is imported in plain, without a session key, since it does not leave the process on
    // its way to the provider.
    ok = csp.CPAcquireContext(&context, container, kWinCryptNewKeyset | kWinCryptSilent, nullptr) &&
         (!pin || !*pin || csp.CPSetProvParam(context, pinParameter, reinterpret_cast<const u8*>(pin), 0)) &&
         csp.CPImportKey(context, blob.data(), static_cast<u32>(blob.size()), 0, kCryptUserProtected, &key) &&
         csp.CPSetKeyParam(context, key, kWinKpCertificate, certificate.data(), 0);
    // These handles have no owning object, so they are released by hand on success and failure
    // alike, the key before its context.
    if (key) csp.CPDestroyKey(context, key);
    if (context) csp.CPReleaseContext(context, 0);
  }
  // The blob held the private key, and on the in-process path it still does, so it is wiped
  // whatever the outcome.
  SecureWipe(blob.data(), static_cast<u32>(blob.size()));
  TraceMessage("Test - Import PFX ... %s", ok ? "OK" : "FAILED");
  return ok;
}

// Opens the container and sets the PIN first, and deletes it while that context is still open. If
// either step fails the container stays; nothing is reported to the caller.
void DeletePfx(const char* provider, const char* container, const char* pin, u32 keySpec) {
  TraceMessage("Test - Delete PFX ...");
  if (!IsMd(provider)) {
    Context context;
    if (context.Acquire(container, provider, kProvRsaFull, kWinCryptSilent) &&
        TestCspSetPin(context.handle, keySpec, pin))
      TestCspDeleteContainer(provider, container);
  } else {
    CWrapperCSP& csp = WrapperCspGet();
    CspHandle context = 0, gone = 0;
    const u32 pinParameter = CapiIsSignatureKeySpec(keySpec) ? kWinPpSignaturePin : kWinPpKeyExchangePin;
    // The acquire that deletes leaves no usable context in gone, so only the first context is
    // released below.
    if (csp.CPAcquireContext(&context, container, kWinCryptSilent, nullptr) &&
        (!pin || !*pin || csp.CPSetProvParam(context, pinParameter, reinterpret_cast<const u8*>(pin), 0)))
      csp.CPAcquireContext(&gone, container, kCryptDeleteKeyset | kWinCryptSilent, nullptr);
    if (context) csp.CPReleaseContext(context, 0);
  }
  TraceMessage("Test - Delete PFX ... done");
}

// Sets (pin) or removes (null) the simulated PIN of the container's
// certificate.
void SetPinAnswer(const char* provider, const char* container, const char* pin, u32 keySpec) {
  Context context;
  Key key;
  std::vector<u8> certificate;
  if (context.Acquire(container, provider, kProvRsaFull, kWinCryptSilent) &&
      A().CryptGetUserKey(context.handle, keySpec, &key.handle) && ReadCertificate(key.handle, &certificate))
    DlgSetSimulatedPin(pin, certificate.data(), static_cast<u32>(certificate.size()));
}

std::string Label1(u32 algorithm, u32 bits, u32 hash) {
  std::string label = TestCspKeyLabel(algorithm, bits);
  if (hash) label.append(" ").append(CapiAlgShortName(hash));
  return label;
}

}  // namespace

// Turns the Base64 text of a PFX into a private key blob and the certificate. The library must not
// be initialized by the caller, because it is opened and finalized here. A slot of 0 lets the
// helper choose one.
bool TestPkcs12Decode(const char* text, const char* password, u32 keySpec, u32 slot, const char* pin,
                      std::vector<u8>* blob, std::vector<u8>* certificate) {
  if (!text || !password || !blob || !certificate) return false;
  u8* pfx = nullptr;
  const int length = Base64Decode(&pfx, text, StrLength(text));
  if (length <= 0 || !pfx) return false;
  bool ok = false;
  if (W().C_Initialize(nullptr) == CKR_OK) {
    CK_SESSION_HANDLE session = 0;
    if (!slot) slot = static_cast<u32>(HelperPkcs11SelectSlot());
    if (slot && W().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK) {
      u8 id[64] = {};
      u32 idLength = sizeof id;
      ok = Decode(session, pfx, static_cast<u32>(length), password, pin, keySpec, blob, certificate, id, &idLength);
      // Runs after a failed decode too, since objects may have been created by then. A length of 0
      // is left out, because the search would then match objects that have an empty id.
      if (idLength && idLength <= sizeof id) DestroyObjects(session, id, idLength);
      W().C_CloseSession(session);
    }
    W().C_Finalize(nullptr);
  }
  // The decoded file contains the private key, so it is wiped before the buffer is given back; the
  // buffer belongs to this function.
  SecureWipe(pfx, static_cast<u32>(length));
  std::free(pfx);
  return ok;
}

// Finds the built-in credential for the key type and size and imports it; without a matching one
// nothing is touched and the result is false. The PIN answer can be set only after the import, as
// it needs the certificate from the container.
bool TestCspImportCredential(const char* provider, const char* container, const char* pin, u32 algorithm,
                             u32 bits) {
  std::string password;
  const TestCredential* row = TestCredentialFind(algorithm, bits, 1, &password);
  if (!row) return false;
  const u32 keySpec = CapiKeySpecFromAlg(algorithm, bits);
  const bool ok = ImportPfx(provider, container, pin, keySpec, row->text, password.c_str());
  SecureWipe(password.data(), static_cast<u32>(password.size()));
  if (ok) SetPinAnswer(provider, container, pin, keySpec);
  return ok;
}

void TestCspRemoveCredential(const char* provider, const char* container, const char* pin, u32 algorithm,
                             u32 bits) {
  const u32 keySpec = CapiKeySpecFromAlg(algorithm, bits);
  // Has to come before the deletion: afterwards the certificate could no longer be read and the
  // answer would stay set.
  SetPinAnswer(provider, container, nullptr, keySpec);
  DeletePfx(provider, container, pin, keySpec);
}

// Common entry of the family and the command. Logon and mail encryption work only with an RSA
// exchange key and fail for others; an application ignores the arguments it has no use for, and an
// unknown name fails. The PIN may be null.
bool TestCspApplication(const char* application, const char* provider, const char* container, const char* pin,
                        u32 algorithm, u32 bits, u32 hash, u32 cipher) {
  if (!application || !provider || !container) return false;
  if (Is(application, "LOGON")) return algorithm == kCalgRsaKeyx && Logon(provider, container, pin);
  if (Is(application, "MAIL_ENCRYPT"))
    return algorithm == kCalgRsaKeyx && MailDecrypt(provider, container, CapiKeySpecFromAlg(algorithm, bits), cipher);
  if (Is(application, "MAIL_SIGN")) return MailSign(provider, container, algorithm, bits, hash);
  if (Is(application, "SSL")) return Ssl(provider, container, algorithm, bits);
  if (Is(application, "VPN")) return Vpn(provider, container, pin, algorithm, bits, hash, cipher);
  return false;
}

// An RSA signature key has 4 cases, one mail signature per hash. An RSA exchange key has 41: 1
// logon, 1 SSL, 4 signatures, 7 mail encryptions and 4 * 7 = 28 VPN cases. Four configurations
// make 90. The result is true in any case; the outcomes go to the report.
bool TestCspApplications(u32 id, const char* provider, const char* reader, const char* pin,
                         TestReportCallback report) {
  CTestCspFamily family(id, "CSP Application", provider, report);
  const TestCspLists& lists = family.Lists();
  for (u32 k = 0; k < 4; ++k) {
    const Configuration& configuration = kConfigurations[k];
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02u", k);
    const std::string container = TestCspContainer(reader, "APP_", digits);
    // The listing pass must not touch the card, so nothing is imported. In the run the result is
    // not looked at: without the credential the cases fail on their own.
    if (!family.Listing())
      TestCspImportCredential(provider, container.c_str(), pin, configuration.algorithm, configuration.bits);
    for (const char* application : kApplications) {
      for (u32 hash : kAppHashes) {
        for (u32 cipher : kAppCiphers) {
          if (!AppIsCase(application, configuration.algorithm, hash, cipher)) continue;
          std::string label2 = application;
          if (cipher) label2.append(" - ").append(CapiAlgShortName(cipher));
          // Only a pure signature key is held to the rule that the hash must fit the key; exchange
          // keys skip it.
          const bool signatureKey = configuration.algorithm == kCalgRsaSign || configuration.algorithm == kCalgEcdsa;
          const bool applies = AppApplies(application, configuration.algorithm) &&
                               (!signatureKey || TestCspHashFitsKey(lists.hashes, hash, configuration.bits));
          // A hash or cipher of 0 counts as supported, so cases that use none are not held back by
          // the lists.
          const bool supported = TestCspHasAlgorithm(lists.keys, configuration.algorithm, configuration.bits) &&
                                 TestCspHasAlgorithm(lists.hashes, hash, 0) &&
                                 TestCspHasAlgorithm(lists.ciphers, cipher, 0);
          // The label lives until the call returns, and the lambda runs inside it, so capturing
          // the loop variables by reference is enough.
          family.Case(Label1(configuration.algorithm, configuration.bits, hash).c_str(), label2.c_str(), applies,
                      supported, [&] {
                        return TestCspApplication(application, provider, container.c_str(), pin,
                                                  configuration.algorithm, configuration.bits, hash, cipher);
                      });
        }
      }
    }
    if (!family.Listing())
      TestCspRemoveCredential(provider, container.c_str(), pin, configuration.algorithm, configuration.bits);
  }
  return true;
}

namespace {

// An algorithm option by its CryptoAPI name; the default when absent or
// unknown.
u32 AlgorithmOption(const char* text, const char* name, u32 fallback) {
  char value[64] = {};
  if (!HelperGetOption(text, name, value, sizeof value) || !value[0]) return fallback;
  const u32 algorithm = CapiAlgFromName(value);
  return algorithm ? algorithm : fallback;
}

// The first container of the reader.
bool FirstContainer(const char* provider, const char* reader, char* container, u32 size) {
  Context context;
  // The reader's name between "\\.\" and a closing backslash opens the reader without naming a
  // container.
  const std::string name = std::string("\\\\.\\") + reader + "\\";
  // One byte is kept back for the terminator that is written below, so size must be at least 1.
  u32 length = size - 1;
  if (!context.Acquire(name.c_str(), provider, kProvRsaFull, 0) ||
      !A().CryptGetProvParam(context.handle, kPpEnumContainers, reinterpret_cast<u8*>(container), &length,
                             kCryptFirst))
    return false;
  container[size - 1] = 0;
  return container[0] != 0;
}

}  // namespace

// Returns 0 when all rounds succeed and 1 when one fails or the options are unusable. Only -name
// is required, together with either -container or -reader; the rest has defaults, such as a 2048
// bit RSA exchange key.
u32 TestAppCommand(const char* text) {
  if (!text) text = "";
  char application[32] = {};
  if (!HelperGetOption(text, "-name", application, sizeof application) || !application[0]) return 1;
  const u32 hash = AlgorithmOption(text, "-hash-alg", kCalgSha1);
  const u32 cipher = AlgorithmOption(text, "-enc-alg", kCalg3Des);
  const u32 algorithm = AlgorithmOption(text, "-keypair-alg", kCalgRsaKeyx);
  u32 bits = 2048, count = 1;
  if (HelperGetOptionNumber(text, "-keypair-size", &bits) && (bits == 0 || bits == 0xFFFFFFFF)) bits = 2048;
  if (HelperGetOptionNumber(text, "-count", &count) && count == 0xFFFFFFFF) count = 1;
  char provider[256] = {}, reader[256] = {}, container[256] = {}, trace[260] = {};
  if (!HelperGetOption(text, "-csp", provider, sizeof provider) || !provider[0]) {
    std::snprintf(provider, sizeof provider, "%s", "{component-csp}");
    if (!ExpandVariables(provider, sizeof provider)) provider[0] = 0;
  }
  HelperGetOption(text, "-reader", reader, sizeof reader);
  HelperGetOption(text, "-trace", trace, sizeof trace);
  char pin[256] = {};
  // Without -pin the PIN stays empty and the applications treat it as not given. If the option is
  // there but cannot be read, the command stops instead of running without a PIN.
  if (HelperHasOption(text, "-pin") && !TestReadSecretOption(text, "-pin", pin, sizeof pin)) {
    SecureWipe(pin, sizeof pin);
    return 1;
  }
  u32 result = 1;
  // A named container wins; the reader is searched for its first one only when none was given.
  if (provider[0] && ((HelperGetOption(text, "-container", container, sizeof container) && container[0]) ||
                      (reader[0] && FirstContainer(provider, reader, container, sizeof container)))) {
    result = 0;
    // A failed round does not end the loop, so the trace gets a line for each round, but one
    // failure is enough for the result 1. With a count of 0 nothing runs and the result is 0.
    for (u32 round = 0; round < count; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = TestCspApplication(application, provider, container, pin, algorithm, bits, hash, cipher);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (!ok) result = 1;
      if (!trace[0]) continue;
      char line[512];
      // Seconds and milliseconds of the round: 1234 ms are written as "1.234".
      const int length = std::snprintf(line, sizeof line, "%lld.%03lld: %s - %s (%s)\n",
                                       static_cast<long long>(elapsed / 1000), static_cast<long long>(elapsed % 1000),
                                       application, provider, ok ? "SUCCESS" : "FAILED");
      if (length > 0)
        HelperAppendFile(reinterpret_cast<const u8*>(line), static_cast<u32>(std::min<int>(length, sizeof line - 1)),
                         trace);
    }
  }
  SecureWipe(pin, sizeof pin);
  return result;
}

namespace {
// Registers the family during static initialization, without a call from elsewhere. The comma
// expression only gives the constant a value, and the registering function must not depend on
// static objects of other files that may not be constructed yet.
[[maybe_unused]] const bool g_registered = (TestToolRegisterCspFamily(kTestCspApplication, TestCspApplications), true);
}  // namespace
