// A volume driver of the TrueCrypt family for the tests, which the device
// stand-in loads for "\\.\TrueCrypt": it checks each request against the
// layout of the version it plays, records it, and answers as such a driver
// does (its version, mount results, mounted lists, dismount results). A
// mounted volume makes its drive letter appear through the stand-in's
// services. Tests reach its state through the functions below (the same
// library, opened once more, is the same instance).
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Devices.h"

namespace {

// Answers device requests from state that the tests prepare and later inspect. VemoxDriverControl
// records a request, then hands it to Mount, List or Dismount by its control code; version 4
// drivers use other codes than later ones. A nonzero return means the request itself was refused,
// while the outcome of a mount or dismount is written into the answer and returned with 0. The
// state behind S() is shared by the control path and the test functions: the exported functions
// take its lock, and the helpers rely on it being held. TestDriverReset puts all prepared
// behaviour back but keeps the attached drive services.
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kInvalidParameter = 87;
// The mask takes 4 bytes and the 26 names 520 bytes each, 13524 together. The remaining 420 bytes
// of the answer stay zero.
constexpr uint32_t kListSize = 13944;

// Apart from size, the members are byte offsets into the mount request. The three in ones locate
// fields that must hold 1, or Mount refuses the request.
struct Layout {
  uint32_t size, name, passwordLength, password, drive, network;
  uint32_t ones[3];
};

struct Request {
  uint32_t code;
  std::vector<uint8_t> bytes;
};

struct State {
  std::mutex lock;
  const PlatformDriveServices* services = nullptr;
  uint32_t version = 0x0720;
  std::string password = "correct horse";
  // Indexed by drive number, 0 for A, like the bits of mask. Mount, Dismount and
  // TestDriverAddMounted change a name and its bit together, so that List reports a consistent
  // pair.
  std::u16string names[26];
  uint32_t mask = 0;
  std::vector<Request> requests;
  std::vector<uint32_t> dismountScript;  // results of the next dismounts
  uint32_t mountFailures = 0;            // mount calls that fail first
  uint32_t failError = 0;
  uint32_t shortCode = 0;                // the next answer of this code claims
  uint32_t shortAnswer = 0;              // only these bytes
  bool unterminated = false;             // the next list has a name without its end
};

State& S() {
  // Created on first use and not deleted, so no destructor can take it away while the process is
  // still shutting down.
  static State* state = new State;
  return *state;
}

uint32_t Get32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// The layouts as the driver versions define their mount record.
bool LayoutOf(uint32_t version, Layout* l) {
  // The last hex digit is dropped, so 0x71A is treated like 0x710. Only the 0x610 family looks at
  // it again: 0x610 has a request of 724 bytes, 0x61A one of 728. An unknown version returns false
  // and leaves the layout untouched.
  switch (version & 0xFF0) {
    case 0x410: *l = {704, 4, 524, 528, 600, 620, {612, 616, 624}}; return true;
    case 0x420: *l = {712, 4, 524, 528, 600, 628, {620, 624, 632}}; return true;
    case 0x430: *l = {716, 4, 524, 528, 600, 632, {624, 628, 636}}; return true;
    case 0x510: *l = {716, 4, 524, 528, 600, 624, {616, 620, 628}}; return true;
    case 0x600: *l = {720, 4, 524, 528, 600, 624, {616, 620, 628}}; return true;
    case 0x610:
      if (version & 0xF) {
        *l = {728, 12, 532, 536, 608, 0, {624, 628, 632}};
      } else {
        *l = {724, 8, 528, 532, 604, 0, {620, 624, 628}};
      }
      return true;
    case 0x620: *l = {732, 16, 536, 540, 612, 0, {628, 632, 636}}; return true;
    case 0x630: case 0x700: case 0x710: case 0x720:
      *l = {736, 16, 536, 540, 612, 0, {628, 632, 636}};
      return true;
  }
  return false;
}

bool Early(uint32_t version) { return (version & 0xF00) == 0x400; }

// Set by VemoxDriverControl under the lock and read by Finish, which can thus tell whether the
// prepared short answer is meant for this request.
uint32_t g_code = 0;  // of the request being answered

uint32_t Finish(State& s, uint32_t size, uint32_t* returned) {
  *returned = size;
  // A short answer is used up by the first completed request with its code. Only the claimed size
  // shrinks; the buffer is still filled completely.
  if (s.shortCode && s.shortCode == g_code) {
    *returned = s.shortAnswer;
    s.shortCode = 0;
  }
  return 0;
}

uint32_t Mount(State& s, uint8_t* buffer, uint32_t size, uint32_t* returned) {
  Layout l{};
  // The form is checked before a prepared failure is used up, so a malformed request does not
  // consume one of the failures a test asked for.
  if (!LayoutOf(s.version, &l) || size != l.size) return kInvalidParameter;
  for (uint32_t one : l.ones) {
    if (Get32(buffer + one) != 1) return kInvalidParameter;
  }
  if (s.mountFailures) {
    --s.mountFailures;
    return s.failError ? s.failError : 1117;  // ERROR_IO_DEVICE
  }
  std::u16string name;
  // A name holds at most 260 UTF-16 units and ends at the first zero. Without a zero, the loop
  // stops at the end of the field.
  for (uint32_t i = 0; i < 260; ++i) {
    char16_t unit;
    std::memcpy(&unit, buffer + l.name + 2 * i, 2);
    if (!unit) break;
    name += unit;
  }
  const uint32_t length = Get32(buffer + l.passwordLength);
  const uint32_t drive = Get32(buffer + l.drive);
  uint32_t result = 0;
  // The limits come first because the later branches depend on them: the length bounds the
  // password comparison to 64 bytes, and the drive number is used as a shift count and an index.
  // The password is compared before the drive is looked at, so a wrong password for a taken drive
  // gives 3 and not 5.
  if (length > 64 || drive > 25 || name.empty()) {
    result = 2;
  } else if (std::string(reinterpret_cast<char*>(buffer + l.password), length) != s.password) {
    result = 3;
  } else if (s.mask & (1u << drive)) {
    result = 5;
  } else if (!s.services || !s.services->addDrive(drive, kWinDriveFixed, "")) {
    result = 4;
  } else {
    // The volume is noted only after the services accepted the drive, so a refused or unattached
    // drive leaves neither bit nor name.
    s.mask |= 1u << drive;
    s.names[drive] = u"\\??\\" + name;
  }
  Put32(buffer, result);
  return Finish(s, size, returned);
}

uint32_t List(State& s, uint8_t* buffer, uint32_t size, uint32_t* returned) {
  if (size != kListSize) return kInvalidParameter;
  std::memset(buffer, 0, size);
  Put32(buffer, s.mask);
  for (uint32_t n = 0; n < 26; ++n) {
    // At most 259 units are copied, so the zero written by memset always ends the name.
    std::memcpy(buffer + 4 + 520 * n, s.names[n].data(), std::min<size_t>(s.names[n].size(), 259) * 2);
  }
  if (s.unterminated) {
    s.unterminated = false;
    // Fills all 260 units of drive 25, whether or not it is mounted, so that its name runs to the
    // end of the field without a zero.
    for (uint32_t i = 0; i < 260; ++i) std::memcpy(buffer + 4 + 520 * 25 + 2 * i, u"x", 2);
  }
  return Finish(s, size, returned);
}

uint32_t Dismount(State& s, uint8_t* buffer, uint32_t size, uint32_t* returned) {
  // From version 0x600 on the request has 16 bytes, before that 12. The result takes the last four
  // bytes in both, at offset 12 or 8.
  const uint32_t expected = (s.version & 0xFF0) >= 0x600 ? 16 : 12;
  if (size != expected) return kInvalidParameter;
  if (expected == 16 && Get32(buffer + 8) != 0) return kInvalidParameter;
  const uint32_t drive = Get32(buffer);
  uint32_t result;
  if (!s.dismountScript.empty()) {
    result = s.dismountScript.front();
    s.dismountScript.erase(s.dismountScript.begin());
  } else {
    result = drive < 26 && (s.mask & (1u << drive)) ? 0 : 2;
  }
  // A result of 6 also takes the volume away, like 0. With the script {4, 0}, the first dismount
  // leaves the drive in place and the second removes it.
  if ((result == 0 || result == 6) && drive < 26 && (s.mask & (1u << drive))) {
    s.mask &= ~(1u << drive);
    s.names[drive].clear();
    if (s.services) s.services->removeDrive(drive);
  }
  Put32(buffer + expected - 4, result);
  return Finish(s, size, returned);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void VemoxDriverAttach(const PlatformDriveServices* services) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().services = services;
}

__attribute__((visibility("default"))) uint32_t VemoxDriverControl(uint32_t code, const void* in, uint32_t inSize,
                                                                   void* out, uint32_t outSize,
                                                                   uint32_t* returned) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  *returned = 0;
  // Recorded before any check, so refused requests also appear in the count and can be read back.
  s.requests.push_back({code, std::vector<uint8_t>(static_cast<const uint8_t*>(in),
                                                   static_cast<const uint8_t*>(in) + inSize)});
  // Every request here is answered in its own buffer.
  if (in != out || inSize != outSize) return kInvalidParameter;
  auto* buffer = static_cast<uint8_t*>(out);
  g_code = code;
  const bool early = Early(s.version);
  // Answered before the layout is looked up, so a driver playing an unsupported version can still
  // tell its number.
  if (code == 0x72018) {
    if (inSize != 4) return kInvalidParameter;
    Put32(buffer, s.version);
    return Finish(s, 4, returned);
  }
  Layout l{};
  if (!LayoutOf(s.version, &l)) return kInvalidFunction;
  // A code of the other family matches none of these lines and ends as an invalid function.
  if (code == (early ? 0x72000u : 0x22200Cu)) return Mount(s, buffer, inSize, returned);
  if (code == (early ? 0x72004u : 0x222018u)) return List(s, buffer, inSize, returned);
  if (code == (early ? 0x7200Cu : 0x222010u)) return Dismount(s, buffer, inSize, returned);
  return kInvalidFunction;
}

// ---- for the tests ----

__attribute__((visibility("default"))) void TestDriverReset(uint32_t version) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  for (uint32_t n = 0; n < 26; ++n) {
    if ((s.mask & (1u << n)) && s.services) s.services->removeDrive(n);
    s.names[n].clear();
  }
  s.mask = 0;
  s.version = version;
  s.password = "correct horse";
  s.requests.clear();
  s.dismountScript.clear();
  s.mountFailures = 0;
  s.failError = 0;
  s.shortCode = 0;
  s.shortAnswer = 0;
  s.unterminated = false;
}

__attribute__((visibility("default"))) void TestDriverScriptDismount(const uint32_t* results, uint32_t count) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().dismountScript.assign(results, results + count);
}

__attribute__((visibility("default"))) void TestDriverFailMounts(uint32_t count, uint32_t error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().mountFailures = count;
  S().failError = error;
}

__attribute__((visibility("default"))) void TestDriverShortAnswer(uint32_t code, uint32_t bytes) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().shortCode = code;
  S().shortAnswer = bytes;
}

__attribute__((visibility("default"))) void TestDriverUnterminatedList() {
  std::lock_guard<std::mutex> guard(S().lock);
  S().unterminated = true;
}

// A volume the driver reports as mounted without a request (another
// program mounted it).
__attribute__((visibility("default"))) void TestDriverAddMounted(uint32_t drive, const char16_t* name) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Only the driver's own list changes; no drive is created through the services. The drive has to
  // be 0 to 25, since it is both a shift count and an index.
  S().mask |= 1u << drive;
  S().names[drive] = name;
}

__attribute__((visibility("default"))) uint32_t TestDriverRequestCount() {
  std::lock_guard<std::mutex> guard(S().lock);
  return static_cast<uint32_t>(S().requests.size());
}

// Request n's code and bytes (into a buffer of the capacity); its size.
__attribute__((visibility("default"))) uint32_t TestDriverRequest(uint32_t n, uint32_t* code, uint8_t* bytes,
                                                                  uint32_t capacity) {
  std::lock_guard<std::mutex> guard(S().lock);
  if (n >= S().requests.size()) return 0;
  const Request& r = S().requests[n];
  *code = r.code;
  // Copies no more than the capacity but returns the full size, so the caller can tell when its
  // buffer was too small.
  std::memcpy(bytes, r.bytes.data(), std::min<size_t>(capacity, r.bytes.size()));
  return static_cast<uint32_t>(r.bytes.size());
}

}  // extern "C"
