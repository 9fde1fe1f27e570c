// The data protection stand-in: per-scope AES-256-GCM keys in owner-only
// files under the state roots.
#include "platform/DataProtection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "crypto/AesGcm.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsRandom.h"

namespace {

constexpr u32 kKeyLength = 32;
constexpr char kUserKeyName[] = "dataprotection.key";
constexpr char kMachineKeyName[] = "dataprotection-machine.key";
constexpr u8 kMagic[3] = {'V', 'D', 'P'};
constexpr u8 kBlobVersion = 1;
constexpr u32 kHeaderLength = 5;  // magic, version, scope
constexpr u32 kBlobOverhead = kHeaderLength + kAesGcmNonceLength + kAesGcmTagLength;
constexpr char16_t kCredentialMarker[] = u"@@V";
constexpr u32 kCredentialMarkerLength = 3;

enum Scope : u8 { kScopeUser = 0, kScopeMachine = 1 };

struct Key {
  u8 bytes[kKeyLength] = {};
  ~Key() { SecureWipe(bytes, sizeof bytes); }
};

bool Fail(u32 code) {
  OsSetLastError(code);
  return false;
}

bool RandomFill(u8* out, u32 n) { return OsGetRandom(out, n) || OsGetRandomDevice(out, n); }

bool ReadAll(int fd, u8* out, u32 n) {
  u32 done = 0;
  while (done < n) {
    ssize_t got = read(fd, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<u32>(got);
  }
  return true;
}

bool WriteAll(int fd, const u8* data, u32 n) {
  u32 done = 0;
  while (done < n) {
    ssize_t put = write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<u32>(put);
  }
  return true;
}

// An existing key file: a regular file of the expected owner without rights
// for anybody else, holding exactly the key. 1 read, 0 absent, -1 refused.
int ReadKeyFile(const std::string& path, uid_t owner, Key* key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == owner &&
            (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(kKeyLength) &&
            ReadAll(fd, key->bytes, kKeyLength);
  close(fd);
  return ok ? 1 : -1;
}

// A new key file, made whole under a temporary name and linked into place,
// so that of two processes creating it at once one wins and both use its key.
bool CreateKeyFile(const std::string& folder, const std::string& path) {
  // The machine state is readable for every user that reads it; a user's
  // state is that user's alone.
  if (!OsCreateFolderPath(folder.c_str(), 0755)) return false;
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  Key fresh;
  bool ok = fchmod(fd, 0600) == 0 && RandomFill(fresh.bytes, kKeyLength) &&
            WriteAll(fd, fresh.bytes, kKeyLength) && fsync(fd) == 0;
  close(fd);
  ok = ok && (link(name.data(), path.c_str()) == 0 || errno == EEXIST);
  unlink(name.data());
  return ok;
}

// The key of the scope, created on first use.
bool LoadKey(Scope scope, Key* key) {
  const bool machine = scope == kScopeMachine;
  // The machine key is the administrator's alone.
  if (machine && geteuid() != 0) return Fail(kDataProtectionErrorAccessDenied);
  char root[kMaxPath];
  if (!OsGetStateRoot(!machine, root, sizeof root) || !root[0]) return Fail(kDataProtectionErrorAccessDenied);
  std::string folder = root;
  if (folder.back() != '/') folder += '/';
  const std::string path = folder + (machine ? kMachineKeyName : kUserKeyName);
  const uid_t owner = machine ? 0 : geteuid();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int found = ReadKeyFile(path, owner, key);
    if (found > 0) return true;
    if (found < 0) return Fail(kDataProtectionErrorAccessDenied);
    if (!CreateKeyFile(folder, path)) return Fail(kDataProtectionErrorAccessDenied);
  }
  return Fail(kDataProtectionErrorAccessDenied);
}

void Header(Scope scope, u8 header[kHeaderLength]) {
  std::memcpy(header, kMagic, sizeof kMagic);
  header[3] = kBlobVersion;
  header[4] = scope;
}

bool Protect(Scope scope, const u8* data, u32 length, std::vector<u8>* blob) {
  if ((length && !data) || length > 0xFFFFFFFFu - kBlobOverhead)
    return Fail(kDataProtectionErrorInvalidParameter);
  Key key;
  if (!LoadKey(scope, &key)) return false;
  blob->assign(kBlobOverhead + size_t{length}, 0);
  u8* header = blob->data();
  u8* nonce = header + kHeaderLength;
  u8* cipher = nonce + kAesGcmNonceLength;
  Header(scope, header);
  if (!RandomFill(nonce, kAesGcmNonceLength)) return Fail(kDataProtectionErrorAccessDenied);
  if (!AesGcmEncrypt(key.bytes, kKeyLength, nonce, kAesGcmNonceLength, header, kHeaderLength, data, length,
                     cipher, cipher + length, kAesGcmTagLength))
    return Fail(kDataProtectionErrorInvalidParameter);
  return true;
}

bool Unprotect(Scope expected, const u8* blob, u32 length, std::vector<u8>* data) {
  if (!blob || length < kBlobOverhead) return Fail(kDataProtectionErrorInvalidData);
  u8 header[kHeaderLength];
  Header(expected, header);
  if (std::memcmp(blob, header, kHeaderLength) != 0) return Fail(kDataProtectionErrorInvalidData);
  Key key;
  if (!LoadKey(expected, &key)) return false;
  const u32 n = length - kBlobOverhead;
  const u8* nonce = blob + kHeaderLength;
  const u8* cipher = nonce + kAesGcmNonceLength;
  data->assign(size_t{n} + 1, 0);
  if (!AesGcmDecrypt(key.bytes, kKeyLength, nonce, kAesGcmNonceLength, blob, kHeaderLength, cipher, n,
                     data->data(), cipher + n, kAesGcmTagLength))
    return Fail(kDataProtectionErrorInvalidData);
  data->resize(n);
  return true;
}

// A heap copy with a zero byte behind the data.
bool HandOut(const std::vector<u8>& bytes, u8** out, u32* outLength) {
  u8* copy = static_cast<u8*>(std::malloc(bytes.size() + 1));
  if (!copy) return Fail(8);
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = 0;
  *out = copy;
  *outLength = static_cast<u32>(bytes.size());
  return true;
}

void Wipe(std::vector<u8>* bytes) {
  if (!bytes->empty()) SecureWipe(bytes->data(), static_cast<u32>(bytes->size()));
}

// Copies the units and a terminator when they fit the caller's count.
bool PutUnits(const std::u16string& units, char16_t* output, u32* outputCount) {
  const u64 needed = u64{units.size()} + 1;
  if (!output || *outputCount < needed) {
    *outputCount = static_cast<u32>(needed);
    return Fail(kDataProtectionErrorInsufficientBuffer);
  }
  std::memcpy(output, units.data(), units.size() * sizeof(char16_t));
  output[units.size()] = 0;
  *outputCount = static_cast<u32>(needed);
  return true;
}

// The units of a text without its terminators.
u32 TextUnits(const char16_t* text, u32 count) {
  while (count && text[count - 1] == 0) --count;
  return count;
}

}  // namespace

bool PlatformCryptProtectData(const u8* data, u32 length, u32 flags, u8** out, u32* outLength) {
  if (!out || !outLength) return Fail(kDataProtectionErrorInvalidParameter);
  *out = nullptr;
  *outLength = 0;
  try {
    std::vector<u8> blob;
    const Scope scope = flags & kCryptProtectLocalMachine ? kScopeMachine : kScopeUser;
    return Protect(scope, data, length, &blob) && HandOut(blob, out, outLength);
  } catch (...) {
    return Fail(8);
  }
}

bool PlatformCryptUnprotectData(const u8* blob, u32 length, u32 flags, u8** out, u32* outLength) {
  if (!out || !outLength) return Fail(kDataProtectionErrorInvalidParameter);
  *out = nullptr;
  *outLength = 0;
  try {
    std::vector<u8> data;
    const Scope scope = flags & kCryptProtectLocalMachine ? kScopeMachine : kScopeUser;
    bool ok = Unprotect(scope, blob, length, &data) && HandOut(data, out, outLength);
    Wipe(&data);
    return ok;
  } catch (...) {
    return Fail(8);
  }
}

bool PlatformCredProtect(bool asSelf, const char16_t* text, u32 count, char16_t* output, u32* outputCount) {
  (void)asSelf;
  if (!text || !outputCount) return Fail(kDataProtectionErrorInvalidParameter);
  try {
    const u32 units = TextUnits(text, count);
    std::vector<u8> blob;
    if (!Protect(kScopeUser, reinterpret_cast<const u8*>(text), units * 2, &blob)) return false;
    char* base64 = Base64Encode(blob.data(), static_cast<u32>(blob.size()));
    if (!base64) return Fail(8);
    std::u16string form(kCredentialMarker);
    for (const char* p = base64; *p; ++p) form.push_back(static_cast<char16_t>(*p));
    std::free(base64);
    return PutUnits(form, output, outputCount);
  } catch (...) {
    return Fail(8);
  }
}

bool PlatformCredUnprotect(bool asSelf, const char16_t* text, u32 count, char16_t* output, u32* outputCount) {
  (void)asSelf;
  if (!text || !outputCount) return Fail(kDataProtectionErrorInvalidParameter);
  try {
    const u32 units = TextUnits(text, count);
    if (units <= kCredentialMarkerLength ||
        std::memcmp(text, kCredentialMarker, kCredentialMarkerLength * sizeof(char16_t)) != 0)
      return Fail(kDataProtectionErrorInvalidData);
    std::string base64;
    for (u32 i = kCredentialMarkerLength; i < units; ++i) {
      if (text[i] > 0x7F) return Fail(kDataProtectionErrorInvalidData);
      base64.push_back(static_cast<char>(text[i]));
    }
    if (!IsBase64TextN(base64.c_str(), static_cast<u32>(base64.size())))
      return Fail(kDataProtectionErrorInvalidData);
    u8* blob = nullptr;
    int n = Base64Decode(&blob, base64.c_str(), static_cast<u32>(base64.size()));
    std::vector<u8> data;
    bool ok = n > 0 && Unprotect(kScopeUser, blob, static_cast<u32>(n), &data);
    std::free(blob);
    if (!ok) return n > 0 ? false : Fail(kDataProtectionErrorInvalidData);
    if (data.size() % 2) {
      Wipe(&data);
      return Fail(kDataProtectionErrorInvalidData);
    }
    std::u16string plain(data.size() / 2, u'\0');
    std::memcpy(plain.data(), data.data(), data.size());
    Wipe(&data);
    bool put = PutUnits(plain, output, outputCount);
    SecureWipe(plain.data(), static_cast<u32>(plain.size() * 2));
    return put;
  } catch (...) {
    return Fail(8);
  }
}
