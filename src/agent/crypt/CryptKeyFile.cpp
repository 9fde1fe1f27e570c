/*
 * Each exchange with the plug-in object runs in a fixed order: "Reset", the input properties, the
 * bytes as Base64 in "Data", then a method or a property read. Reading a key file goes from the
 * file through CryptDecrypt to a terminated password; writing goes from the password through
 * CryptEncrypt to the file. The handle is made on demand from the registered call table, so that
 * table has to be there before the first exchange and until CryptReleasePlugin. The handle and the
 * external certificate flag are plain globals shared by these functions.
 */
#include "agent/crypt/CryptKeyFile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/StringUtil.h"

namespace {

std::atomic<const CryptPluginCalls*> g_calls{nullptr};
void* g_plugin = nullptr;
bool g_forceExternal = false;

const CryptPluginCalls* Calls() { return g_calls.load(); }

// "Reset" is left to the caller: encryption sets its own inputs between.
void CommonProperties(void* plugin) {
  const CryptPluginCalls* calls = Calls();
  calls->setProperty(plugin, "Base64", "true");
  calls->setProperty(plugin, "UrlEncode", "false");
  if (g_forceExternal) calls->setProperty(plugin, "ForceExternalCert", "true");
}

bool SetData(void* plugin, const u8* data, u32 length) {
  char* text = Base64Encode(data, length);
  if (!text) return false;
  Calls()->setProperty(plugin, "Data", text);
  // During encryption this text is the password in Base64, so it is wiped before the heap gets the
  // memory back.
  SecureWipe(text, static_cast<u32>(std::strlen(text)));
  std::free(text);
  return true;
}

// The "Data" answer decoded into the buffer; its length, -1 when it does
// not decode or fit.
int ReadData(void* plugin, u8* buffer, u32 capacity) {
  const char* text = Calls()->getProperty(plugin, "Data");
  if (!text || !text[0]) return -1;
  const int n = Base64DecodeTo(buffer, capacity, text, static_cast<u32>(std::strlen(text)));
  // A decoded length of 0 also becomes -1, so an empty plaintext counts as a failed decryption.
  return n > 0 ? n : -1;
}

}  // namespace

void CryptRegisterPluginCalls(const CryptPluginCalls* calls) { g_calls.store(calls); }

// Example: "C:\vol\data.tc.old" has its first dot after 11 characters, which gives
// "C:\vol\data.p7m". Containers that differ only behind that dot therefore share one key file.
bool CryptKeyFilePath(const char* volumePath, char* buffer, u32 size) {
  if (!volumePath || !buffer || size == 0) return false;
  const size_t length = std::strlen(volumePath);
  // The longest stem is length - 1 and the suffix takes 5 bytes with its terminator, so the result
  // needs at most length + 4 bytes.
  if (length + 4 >= size) return false;
  const char* slash = std::strrchr(volumePath, '\\');
  const char* other = std::strrchr(volumePath, '/');
  // The later separator wins, so a dot in a folder name is not mistaken for the extension:
  // "C:\a.b/data.tc" is searched from "data.tc" on.
  if (!slash || (other && other > slash)) slash = other;
  if (!slash) return false;
  const char* dot = std::strchr(slash + 1, '.');
  if (!dot) return false;
  const size_t stem = static_cast<size_t>(dot - volumePath);
  std::memcpy(buffer, volumePath, stem);
  std::memcpy(buffer + stem, ".p7m", 5);
  return true;
}

// A failed start is not remembered: the handle stays null and the next call tries again.
void* CryptGetPlugin() {
  if (g_plugin) return g_plugin;
  const CryptPluginCalls* calls = Calls();
  if (!calls) return nullptr;
  g_plugin = calls->initialize(nullptr, nullptr, nullptr, nullptr);
  return g_plugin;
}

// The object is finalized through the registered table, so release comes before the table is
// withdrawn. The handle is forgotten in either case, and a later CryptGetPlugin makes a new one.
void CryptReleasePlugin() {
  if (!g_plugin) return;
  if (const CryptPluginCalls* calls = Calls()) calls->finalize(g_plugin);
  g_plugin = nullptr;
}

void CryptSetForceExternalCert(bool on) { g_forceExternal = on; }

// Loads the key file and reads "Certificate" without invoking "Decrypt", so the check does not
// bring the password into memory.
bool CryptKeyAvailable(const char* volumePath) {
  void* plugin = CryptGetPlugin();
  char path[260];
  if (!plugin || !CryptKeyFilePath(volumePath, path, sizeof path)) return false;
  u8* file = nullptr;
  const u32 length = HelperReadFile(&file, path);
  if (!length) {
    std::free(file);
    return false;
  }
  Calls()->invoke(plugin, "Reset");
  CommonProperties(plugin);
  const bool set = SetData(plugin, file, length);
  std::free(file);
  if (!set) return false;
  const char* certificate = Calls()->getProperty(plugin, "Certificate");
  return certificate && certificate[0];
}

bool CryptDecrypt(const u8* data, u32 length, u8* output, u32* outLength) {
  void* plugin = CryptGetPlugin();
  // An enveloped message is longer than its content, so a buffer of the input's length is enough;
  // CryptReadKeyFile sizes its buffer that way.
  if (!plugin || !data || !output || !outLength || *outLength < length) return false;
  Calls()->invoke(plugin, "Reset");
  CommonProperties(plugin);
  if (!SetData(plugin, data, length) || Calls()->invoke(plugin, "Decrypt") != 0) return false;
  const int n = ReadData(plugin, output, *outLength);
  // The plaintext stays in the object until the next exchange: clear it.
  Calls()->invoke(plugin, "Reset");
  // Tested only after the "Reset", so the object is cleared even when its answer did not decode.
  if (n < 0) return false;
  *outLength = static_cast<u32>(n);
  return true;
}

bool CryptEncrypt(const char* algorithm, const char* keyId, const u8* data, u32 length, u8** out,
                  u32* outLength) {
  void* plugin = CryptGetPlugin();
  if (!plugin || !out || !outLength) return false;
  *out = nullptr;
  *outLength = 0;
  const CryptPluginCalls* calls = Calls();
  calls->invoke(plugin, "Reset");
  calls->setProperty(plugin, "Algorithm", algorithm ? algorithm : "");
  calls->setProperty(plugin, "KeyID", keyId ? keyId : "");
  CommonProperties(plugin);
  const bool sent = SetData(plugin, data, length) && calls->invoke(plugin, "Encrypt") == 0;
  if (!sent) {
    // "Data" may still hold the plaintext password when the encryption failed.
    calls->invoke(plugin, "Reset");
    return false;
  }
  const char* text = calls->getProperty(plugin, "Data");
  // Four Base64 characters give at most three bytes, so the text length is a sufficient capacity:
  // 400 characters need 300 bytes.
  const u32 capacity = text ? static_cast<u32>(std::strlen(text)) : 0;
  u8* buffer = capacity ? static_cast<u8*>(std::malloc(capacity)) : nullptr;
  const int n = buffer ? Base64DecodeTo(buffer, capacity, text, capacity) : -1;
  if (n <= 0) {
    std::free(buffer);
    return false;
  }
  *out = buffer;
  *outLength = static_cast<u32>(n);
  return true;
}

bool CryptReadKeyFile(const char* keyFilePath, char** password) {
  if (!password) return false;
  *password = nullptr;
  u8* file = nullptr;
  const u32 length = HelperReadFile(&file, keyFilePath);
  if (!length) {
    std::free(file);
    return false;
  }
  u8* plain = static_cast<u8*>(std::malloc(length));
  u32 plainLength = length;
  bool done = plain && CryptDecrypt(file, length, plain, &plainLength);
  std::free(file);
  if (done) {
    *password = static_cast<char*>(std::malloc(plainLength + 1));
    done = *password != nullptr;
    if (done) {
      std::memcpy(*password, plain, plainLength);
      (*password)[plainLength] = '\0';
    }
  }
  // Wipes the whole capacity, which covers the plaintext as well as anything a failed decode left
  // behind.
  if (plain) SecureWipe(plain, length);
  std::free(plain);
  return done;
}

bool CryptWriteKeyFile(const char* keyFilePath, const char* password, const char* keyId) {
  if (!keyFilePath || !password) return false;
  u8* message = nullptr;
  u32 length = 0;
  // The terminator is not part of the message; CryptReadKeyFile adds it again after decrypting.
  if (!CryptEncrypt(kCryptKeyFileAlgorithm, keyId, reinterpret_cast<const u8*>(password),
                    static_cast<u32>(std::strlen(password)), &message, &length))
    return false;
  // The folder is created only after the encryption succeeded, so a refused key id leaves nothing
  // on disk.
  HelperCreatePath(keyFilePath);
  const bool written = HelperWriteFile(message, length, keyFilePath);
  std::free(message);
  return written;
}
