// A stand-in PC/SC library with one reader that has a CCID pin pad, for the
// pin-pad tests (vpcd has no pin pad). Hooks named FakeCcid* let a test set
// the feature list, the keys pressed and the pin pad's answer, and read the
// structure that arrived.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using Dword = unsigned long;
using Long = long;

namespace {

constexpr Long kSuccess = 0;
constexpr Long kInsufficientBuffer = 0x80100008;
constexpr Long kUnsupported = 0x80100022;
constexpr Dword kFeatureRequest = 0x42000000 + 3400;
const char kReaders[] = "Fake CCID 00 00\0";

struct ReaderState {
  const char* reader;
  void* userData;
  Dword currentState;
  Dword eventState;
  Dword atrLength;
  unsigned char atr[33];
};

std::mutex gLock;
std::vector<unsigned char> gFeatures;
std::vector<unsigned char> gKeys;
std::vector<unsigned char> gAnswer = {0x90, 0x00};
std::vector<std::vector<unsigned char>> gControls;  // code (4 bytes big-endian) then input
const unsigned char kAtr[] = {0x3B, 0x02, 0x14, 0x50};

Long Out(const std::vector<unsigned char>& data, void* out, Dword size, Dword* returned) {
  if (data.size() > size) return kInsufficientBuffer;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  if (returned) *returned = data.size();
  return kSuccess;
}

}  // namespace

FAKE_EXPORT void FakeCcidSetFeatures(const unsigned char* list, unsigned length) {
  std::lock_guard<std::mutex> guard(gLock);
  gFeatures.assign(list, list + length);
}
FAKE_EXPORT void FakeCcidSetKeys(const unsigned char* keys, unsigned length) {
  std::lock_guard<std::mutex> guard(gLock);
  gKeys.assign(keys, keys + length);
}
FAKE_EXPORT void FakeCcidSetAnswer(const unsigned char* answer, unsigned length) {
  std::lock_guard<std::mutex> guard(gLock);
  gAnswer.assign(answer, answer + length);
}
// The n-th control call: its code, and its input copied out; false past the end.
FAKE_EXPORT bool FakeCcidControl(unsigned n, unsigned* code, unsigned char* input, unsigned* length) {
  std::lock_guard<std::mutex> guard(gLock);
  if (n >= gControls.size()) return false;
  const auto& c = gControls[n];
  *code = (unsigned{c[0]} << 24) | (unsigned{c[1]} << 16) | (unsigned{c[2]} << 8) | c[3];
  const unsigned size = static_cast<unsigned>(c.size() - 4);
  if (*length < size) return false;
  std::memcpy(input, c.data() + 4, size);
  *length = size;
  return true;
}
FAKE_EXPORT void FakeCcidReset() {
  std::lock_guard<std::mutex> guard(gLock);
  gControls.clear();
  gKeys.clear();
  gAnswer = {0x90, 0x00};
}

FAKE_EXPORT Long SCardEstablishContext(Dword, const void*, const void*, Long* context) {
  *context = 0x1234;
  return kSuccess;
}
FAKE_EXPORT Long SCardReleaseContext(Long) { return kSuccess; }
FAKE_EXPORT Long SCardListReaders(Long, const char*, char* readers, Dword* length) {
  const Dword n = sizeof kReaders;
  if (!readers) {
    *length = n;
    return kSuccess;
  }
  if (*length < n) return kInsufficientBuffer;
  std::memcpy(readers, kReaders, n);
  *length = n;
  return kSuccess;
}
FAKE_EXPORT Long SCardGetStatusChange(Long, Dword, ReaderState* states, Dword count) {
  for (Dword i = 0; i < count; ++i) {
    states[i].eventState = 0x20 | 0x02;
    states[i].atrLength = sizeof kAtr;
    std::memcpy(states[i].atr, kAtr, sizeof kAtr);
  }
  return kSuccess;
}
FAKE_EXPORT Long SCardConnect(Long, const char*, Dword, Dword, Long* card, Dword* protocol) {
  *card = 0x5678;
  *protocol = 2;
  return kSuccess;
}
FAKE_EXPORT Long SCardReconnect(Long, Dword, Dword, Dword, Dword* protocol) {
  *protocol = 2;
  return kSuccess;
}
FAKE_EXPORT Long SCardDisconnect(Long, Dword) { return kSuccess; }
FAKE_EXPORT Long SCardBeginTransaction(Long) { return kSuccess; }
FAKE_EXPORT Long SCardEndTransaction(Long, Dword) { return kSuccess; }
FAKE_EXPORT Long SCardStatus(Long, char* name, Dword* nameLength, Dword* state, Dword* protocol, unsigned char* atr,
                             Dword* atrLength) {
  if (name && nameLength && *nameLength >= 16) std::memcpy(name, kReaders, 16);
  if (nameLength) *nameLength = 16;
  *state = 0x04 | 0x10 | 0x40;
  *protocol = 2;
  if (atr && atrLength && *atrLength >= sizeof kAtr) std::memcpy(atr, kAtr, sizeof kAtr);
  if (atrLength) *atrLength = sizeof kAtr;
  return kSuccess;
}
FAKE_EXPORT Long SCardTransmit(Long, const void*, const unsigned char*, Dword, void*, unsigned char* out,
                               Dword* length) {
  const unsigned char ok[] = {0x90, 0x00};
  if (*length < 2) return kInsufficientBuffer;
  std::memcpy(out, ok, 2);
  *length = 2;
  return kSuccess;
}
FAKE_EXPORT Long SCardGetAttrib(Long, Dword, unsigned char*, Dword*) { return kUnsupported; }
FAKE_EXPORT Long SCardCancel(Long) { return kSuccess; }
FAKE_EXPORT Long SCardControl(Long, Dword code, const void* in, Dword inLength, void* out, Dword outSize,
                              Dword* returned) {
  std::lock_guard<std::mutex> guard(gLock);
  std::vector<unsigned char> record = {static_cast<unsigned char>(code >> 24), static_cast<unsigned char>(code >> 16),
                                       static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  const auto* bytes = static_cast<const unsigned char*>(in);
  if (bytes) record.insert(record.end(), bytes, bytes + inLength);
  gControls.push_back(record);
  if (code == kFeatureRequest) return Out(gFeatures, out, outSize, returned);
  // Feature codes are 0x423300 + tag in the tests' lists.
  const unsigned tag = static_cast<unsigned>(code & 0xFF);
  switch (tag) {
    case 1:  // VERIFY_PIN_START
    case 3:  // MODIFY_PIN_START
      if (returned) *returned = 0;
      return kSuccess;
    case 5: {  // GET_KEY_PRESSED: every scripted key at once
      std::vector<unsigned char> keys = gKeys;
      gKeys.clear();
      return Out(keys, out, outSize, returned);
    }
    case 2:  // VERIFY_PIN_FINISH
    case 4:  // MODIFY_PIN_FINISH
    case 6:  // VERIFY_PIN_DIRECT
    case 7:  // MODIFY_PIN_DIRECT
      return Out(gAnswer, out, outSize, returned);
    default:
      return kUnsupported;
  }
}
