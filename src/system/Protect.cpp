// Key derivation, the library's protected texts, the process memory key and
// the block-cipher mode routines.
#include "system/Protect.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/SoftDigest.h"

namespace {

constexpr u32 kDesKeyLength = 24;
constexpr u32 kMaxFixedInput = 64;

// Wipes a byte vector when it goes out of scope.
struct WipedBytes {
  std::vector<u8> bytes;
  explicit WipedBytes(size_t n) : bytes(n) {}
  ~WipedBytes() {
    if (!bytes.empty()) SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
  }
  u8* data() { return bytes.data(); }
  u32 size() const { return static_cast<u32>(bytes.size()); }
};

// A fixed input of the derivation: the configured text, or the built-in
// default when the key is absent, empty or implausibly long.
std::string FixedInput(const char* key, const char* fallback) {
  char value[kMaxFixedInput + 1] = {};
  if (GetConfigString(kProtectSection, key, value, sizeof value, false) && value[0]) return value;
  return fallback;
}

// The device part: the device identifier when bound and usable, else the
// placeholder.
std::string DevicePart(bool deviceBinding) {
  std::string device(1, kProtectDevicePlaceholder);
  if (!deviceBinding) return device;
  char* id = HelperGetDeviceId(false);
  if (id && std::strlen(id) > 1) device = id;
  std::free(id);
  return device;
}

bool DeriveWithLabel(const u8* name, u32 nameLength, const std::string& label, bool deviceBinding, u8* output,
                     u32 outputLength) {
  return DeriveKeyMaterial(name, nameLength, label.c_str(), DevicePart(deviceBinding).c_str(), output,
                           outputLength);
}

// ---- the process memory key ----

// The memory key and IV belong to the process. They are derived once under
// the lock and published with the flag, so no thread ever enciphers with a
// half-derived or zero key.
struct MemoryKey {
  std::mutex lock;
  std::atomic<bool> ready{false};
  u8 key[kDesKeyLength] = {};
  u8 iv[kDesBlockLength] = {};
};

MemoryKey& TheMemoryKey() {
  static MemoryKey* memory = new MemoryKey;  // kept for late callers at exit
  return *memory;
}

bool EnsureMemoryKey(u8 key[kDesKeyLength], u8 iv[kDesBlockLength]) {
  MemoryKey& memory = TheMemoryKey();
  if (!memory.ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(memory.lock);
    if (!memory.ready.load(std::memory_order_relaxed)) {
      const std::string label = FixedInput("Label", kProtectDefaultLabel);
      const std::string input = FixedInput("MemoryInput", kProtectDefaultMemoryInput);
      DeriveWithLabel(reinterpret_cast<const u8*>(input.data()), static_cast<u32>(input.size()), label, false,
                      memory.iv, sizeof memory.iv);
      DeriveWithLabel(memory.iv, sizeof memory.iv, label, false, memory.key, sizeof memory.key);
      memory.ready.store(true, std::memory_order_release);
    }
  }
  std::memcpy(key, memory.key, kDesKeyLength);
  std::memcpy(iv, memory.iv, kDesBlockLength);
  return true;
}

// ---- the host program's protector ----

struct ExternalProtector {
  std::mutex lock;
  ProtectorCallback protect = nullptr;
  ProtectorCallback unprotect = nullptr;
};

ExternalProtector& TheProtector() {
  static ExternalProtector* protector = new ExternalProtector;
  return *protector;
}

ProtectorCallback ExternalCallback(bool protect) {
  ExternalProtector& p = TheProtector();
  std::lock_guard<std::mutex> guard(p.lock);
  if (!p.protect || !p.unprotect) return nullptr;
  return protect ? p.protect : p.unprotect;
}

// One call of a callback with the retry for a larger buffer.
bool RunCallback(ProtectorCallback callback, const u8* input, u32 length, std::vector<u8>* output) {
  u64 offered = u64{length} * 2 + 256;
  if (offered > 0xFFFFFFFFu) return false;
  output->assign(static_cast<size_t>(offered), 0);
  u32 produced = static_cast<u32>(offered);
  u32 rc = callback(input, length, output->data(), &produced);
  if (rc == kProtectMoreData) {
    if (produced == 0) return false;
    output->assign(produced, 0);
    rc = callback(input, length, output->data(), &produced);
  }
  if (rc != 0 || produced > output->size()) return false;
  output->resize(produced);
  return true;
}

u8 PadCount(u32 length, u32 block) { return static_cast<u8>(block - length % block); }

}  // namespace

// ---- derivation ----

bool DeriveKeyMaterial(const u8* data, u32 length, const char* label, const char* device, u8* output,
                       u32 outputLength) {
  const u32 labelLength = label ? static_cast<u32>(std::strlen(label)) : 0;
  const u32 deviceLength = device ? static_cast<u32>(std::strlen(device)) : 0;
  if (!data) length = 0;
  u8 h1[kSha256Length];
  u8 h2[kSha256Length];
  Sha256State state;
  Sha256Init(&state);
  if (length) Sha256Update(&state, data, length);
  if (labelLength) Sha256Update(&state, label, labelLength);
  if (deviceLength) Sha256Update(&state, device, deviceLength);
  Sha256Final(&state, h1);
  Sha256Init(&state);
  if (deviceLength) Sha256Update(&state, device, deviceLength);
  if (labelLength) Sha256Update(&state, label, labelLength);
  if (length) Sha256Update(&state, data, length);
  Sha256Final(&state, h2);
  if (output && outputLength) HmacSha256Expand(h1, sizeof h1, h2, sizeof h2, output, outputLength);
  SecureWipe(h1, sizeof h1);
  SecureWipe(h2, sizeof h2);
  SecureWipe(&state, sizeof state);
  return true;
}

bool DeriveProtectKey(const u8* name, u32 nameLength, u8* output, u32 outputLength, bool deviceBinding) {
  return DeriveWithLabel(name, nameLength, FixedInput("Label", kProtectDefaultLabel), deviceBinding, output,
                         outputLength);
}

// ---- protected buffers and texts ----

bool ProtectBuffer(bool encipher, const u8* name, u32 nameLength, u8* buffer, u32 length,
                   bool deviceBinding) {
  if (!ContextGet()) return false;
  if (length == 0) return true;
  if (!buffer || length < kDesBlockLength || length % kDesBlockLength) return false;
  try {
    const std::string label = FixedInput("Label", kProtectDefaultLabel);
    const std::string ivLabel = FixedInput("IvLabel", kProtectDefaultIvLabel);
    u8 iv[kDesBlockLength];
    u8 key[kDesKeyLength];
    DeriveWithLabel(reinterpret_cast<const u8*>(ivLabel.data()), static_cast<u32>(ivLabel.size()), label,
                    deviceBinding, iv, sizeof iv);
    DeriveWithLabel(name, name ? nameLength : 0, label, deviceBinding, key, sizeof key);
    u32 rc = DesCrypt(buffer, length, key, sizeof key, encipher, true, iv);
    SecureWipe(key, sizeof key);
    SecureWipe(iv, sizeof iv);
    return rc == 0;
  } catch (...) {
    return false;
  }
}

namespace {

// The padded text enciphered, or the text deciphered with its padding cut,
// into a new wiped buffer.
bool TextBytes(bool protect, const char* name, const u8* data, u32 length, WipedBytes* out,
               bool deviceBinding) {
  const u32 nameLength = name ? static_cast<u32>(std::strlen(name)) : 0;
  const u8* nameBytes = reinterpret_cast<const u8*>(name ? name : "");
  if (protect) {
    const u64 padded = u64{length} + PadCount(length, kDesBlockLength);
    if (padded > 0xFFFFFFF0u) return false;
    out->bytes.assign(static_cast<size_t>(padded), PadCount(length, kDesBlockLength));
    if (length) std::memcpy(out->data(), data, length);
    return ProtectBuffer(true, nameBytes, nameLength, out->data(), out->size(), deviceBinding);
  }
  out->bytes.assign(data, data + length);
  if (!ProtectBuffer(false, nameBytes, nameLength, out->data(), out->size(), deviceBinding)) return false;
  u32 m = out->size();
  if (m <= 7) return false;
  const u8 pad = out->data()[m - 1];
  if (pad >= 1 && pad <= 8) m -= pad;
  out->bytes.resize(m);
  return true;
}

bool ProtectTextInPlace(const char* name, char* buffer, u32* length, u32 capacity, bool deviceBinding) {
  const u32 n = *length;
  const u64 padded = u64{n} + PadCount(n, kDesBlockLength);
  if (padded > capacity) {
    *length = 0;
    return false;
  }
  // Decided before anything changes, so a failure leaves the caller's text.
  const u64 encoded = (padded + 2) / 3 * 4;
  if (encoded >= capacity || !ContextGet()) return false;
  WipedBytes data(0);
  if (!TextBytes(true, name, reinterpret_cast<const u8*>(buffer), n, &data, deviceBinding)) return false;
  int written = Base64EncodeTo(buffer, capacity, data.data(), data.size());
  if (written < 0) return false;
  *length = static_cast<u32>(written);
  return true;
}

bool RestoreTextInPlace(const char* name, char* buffer, u32* length, u32 capacity, bool deviceBinding) {
  const u32 n = *length;
  if (n == 0 || n > capacity || !IsBase64TextN(buffer, n)) return false;
  WipedBytes data(n);
  int decoded = Base64DecodeTo(data.data(), data.size(), buffer, n);
  if (decoded <= 0) return false;
  WipedBytes text(0);
  if (!TextBytes(false, name, data.data(), static_cast<u32>(decoded), &text, deviceBinding)) return false;
  // The decoded bytes are shorter than their text, so the terminator fits.
  if (text.size()) std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  *length = text.size();
  return true;
}

}  // namespace

bool ProtectTextBuffer(bool protect, const char* name, char* buffer, u32* length, u32 capacity,
                       bool deviceBinding) {
  if (!buffer || !length) return false;
  try {
    return protect ? ProtectTextInPlace(name, buffer, length, capacity, deviceBinding)
                   : RestoreTextInPlace(name, buffer, length, capacity, deviceBinding);
  } catch (...) {
    return false;
  }
}

bool ProtectTextBytes(bool protect, const char* name, const u8* data, u32 length, u8** out, u32* outLength,
                      bool deviceBinding) {
  if (!out || !outLength) return false;
  *out = nullptr;
  *outLength = 0;
  if ((!data && length) || (!protect && length == 0) || !ContextGet()) return false;
  try {
    WipedBytes result(0);
    if (!TextBytes(protect, name, data, length, &result, deviceBinding)) return false;
    // Room for a terminator behind a restored text.
    u8* copy = static_cast<u8*>(std::malloc(size_t{result.size()} + 1));
    if (!copy) return false;
    if (result.size()) std::memcpy(copy, result.data(), result.size());
    copy[result.size()] = 0;
    *out = copy;
    *outLength = result.size();
    return true;
  } catch (...) {
    return false;
  }
}

bool ProtectText(bool protect, const char* name, char* text, u32 capacity, bool deviceBinding) {
  if (!text || capacity == 0) return false;
  u32 length = static_cast<u32>(strnlen(text, capacity));
  if (length >= capacity) return false;  // no terminator inside the buffer
  return ProtectTextBuffer(protect, name, text, &length, capacity, deviceBinding);
}

bool ProtectMemory(bool protect, u8* buffer, u32* length, u32 capacity) {
  if (!ContextGet() || !buffer || !length) return false;
  try {
    u8 key[kDesKeyLength];
    u8 iv[kDesBlockLength];
    EnsureMemoryKey(key, iv);
    u32 n = *length;
    bool ok = true;
    if (protect) {
      const u64 padded = u64{n} + PadCount(n, kDesBlockLength);
      if (padded > capacity) {
        *length = 0;
        ok = false;
      } else {
        std::memset(buffer + n, PadCount(n, kDesBlockLength), static_cast<size_t>(padded - n));
        n = static_cast<u32>(padded);
      }
    }
    ok = ok && n != 0 && (protect || n <= capacity);
    ok = ok && DesCrypt(buffer, n, key, sizeof key, protect, true, iv) == 0;
    SecureWipe(key, sizeof key);
    SecureWipe(iv, sizeof iv);
    if (!ok) return false;
    if (protect) {
      *length = n;
      return true;
    }
    if (n <= 7 || buffer[n - 1] > 8) return false;
    n -= buffer[n - 1];
    if (n >= capacity) return false;  // no room for the terminator
    buffer[n] = 0;
    *length = n;
    return true;
  } catch (...) {
    return false;
  }
}

void ProtectResetMemoryKey() {
  MemoryKey& memory = TheMemoryKey();
  std::lock_guard<std::mutex> guard(memory.lock);
  memory.ready.store(false, std::memory_order_release);
  SecureWipe(memory.key, sizeof memory.key);
  SecureWipe(memory.iv, sizeof memory.iv);
}

// ---- the host program's protector ----

void ProtectSetExternalProtector(ProtectorCallback protect, ProtectorCallback unprotect) {
  ExternalProtector& p = TheProtector();
  std::lock_guard<std::mutex> guard(p.lock);
  p.protect = protect;
  p.unprotect = unprotect;
}

bool ProtectHasExternalProtector() { return ExternalCallback(true) != nullptr; }

char* ProtectExternal(bool protect, const char* text) {
  if (!ContextGet() || !text) return nullptr;
  ProtectorCallback callback = ExternalCallback(protect);
  if (!callback) return nullptr;
  try {
    std::vector<u8> input;
    if (protect) {
      input.assign(text, text + std::strlen(text));
    } else {
      u8* decoded = nullptr;
      int n = Base64Decode(&decoded, text, static_cast<u32>(std::strlen(text)));
      if (n > 0) input.assign(decoded, decoded + n);
      if (decoded) SecureWipe(decoded, n > 0 ? static_cast<u32>(n) : 0);
      std::free(decoded);
    }
    if (input.empty()) return nullptr;
    std::vector<u8> output;
    bool ok = RunCallback(callback, input.data(), static_cast<u32>(input.size()), &output);
    SecureWipe(input.data(), static_cast<u32>(input.size()));
    if (!ok) return nullptr;
    char* result = nullptr;
    if (protect) {
      result = output.empty() ? nullptr : Base64Encode(output.data(), static_cast<u32>(output.size()));
    } else {
      result = static_cast<char*>(std::malloc(output.size() + 1));
      if (result) {
        if (!output.empty()) std::memcpy(result, output.data(), output.size());
        result[output.size()] = 0;
      }
    }
    if (!output.empty()) SecureWipe(output.data(), static_cast<u32>(output.size()));
    return result;
  } catch (...) {
    return nullptr;
  }
}

// ---- block-cipher modes ----

namespace {

void Xor(u8* target, const u8* with, u32 n) {
  for (u32 i = 0; i < n; ++i) target[i] ^= with[i];
}

}  // namespace

u32 DesCrypt(u8* buffer, u32 length, const u8* key, u32 keyLength, bool encipher, bool chaining, u8* iv) {
  if (length % kDesBlockLength || !key || (keyLength != 8 && keyLength != 16 && keyLength != 24))
    return kProtectBadLength;
  if (length && !buffer) return kProtectBadLength;
  Des3Key schedule;
  Des3SetKey(&schedule, key, keyLength);
  if (length == 0) {
    SecureWipe(&schedule, sizeof schedule);
    return 0;
  }
  const u32 flags = encipher ? kCipherEncrypt : kCipherDecrypt;
  u8 chain[kDesBlockLength] = {};
  if (iv) std::memcpy(chain, iv, sizeof chain);
  if (keyLength != 8) {
    Des3CryptBlocks(&schedule, flags, buffer, buffer, length / kDesBlockLength, chaining ? chain : nullptr);
    if (chaining && iv) std::memcpy(iv, chain, sizeof chain);
    SecureWipe(&schedule, sizeof schedule);
    SecureWipe(chain, sizeof chain);
    return 0;
  }
  for (u32 at = 0; at < length; at += kDesBlockLength) {
    u8* block = buffer + at;
    u8 input[kDesBlockLength];
    std::memcpy(input, block, sizeof input);
    if (chaining && encipher) Xor(block, chain, kDesBlockLength);
    if (keyLength == 8)
      DesBlock(&schedule, flags, block, block);
    else
      Des3Block(&schedule, flags, block, block);
    if (chaining) {
      if (!encipher) Xor(block, chain, kDesBlockLength);
      std::memcpy(chain, encipher ? block : input, sizeof chain);
    }
  }
  if (chaining && iv) std::memcpy(iv, chain, sizeof chain);
  SecureWipe(&schedule, sizeof schedule);
  SecureWipe(chain, sizeof chain);
  return 0;
}

u32 AesCrypt(u8* buffer, u32 length, const u8* key, u32 keyLength, bool encipher, bool chaining, u8* iv) {
  if (length % kAesBlockLength || !key || (keyLength != 16 && keyLength != 24 && keyLength != 32))
    return kProtectBadLength;
  if (length && !buffer) return kProtectBadLength;
  AesKey schedule;
  AesSetKey(&schedule, key, keyLength);
  if (schedule.rounds == 0) return kProtectBadLength;
  if (length) {
    u8 chain[kAesBlockLength] = {};
    if (iv) std::memcpy(chain, iv, sizeof chain);
    AesCryptBlocks(&schedule, encipher ? kCipherEncrypt : kCipherDecrypt, buffer, buffer,
                   length / kAesBlockLength, chaining ? chain : nullptr);
    if (chaining && iv) std::memcpy(iv, chain, sizeof chain);
    SecureWipe(chain, sizeof chain);
  }
  SecureWipe(&schedule, sizeof schedule);
  return 0;
}

u32 DesEncryptCbc(u8* buffer, u32 length, const u8* key, u32 keyLength) {
  return DesCrypt(buffer, length, key, keyLength, true, true, nullptr);
}

u32 DesDecryptCbc(u8* buffer, u32 length, const u8* key, u32 keyLength) {
  return DesCrypt(buffer, length, key, keyLength, false, true, nullptr);
}

u32 AesEncryptCbc(u8* buffer, u32 length, const u8* key, u32 keyLength) {
  return AesCrypt(buffer, length, key, keyLength, true, true, nullptr);
}
