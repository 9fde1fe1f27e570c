#include "sim/TestCardSim.h"

#include <algorithm>
#include <cstring>

#include "data/testcard/TestCardKey.inc"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReferenceData = 0x24;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsManageSecurityEnvironment = 0x22;
constexpr u8 kInsPerformSecurityOperation = 0x2A;

constexpr u16 kSwSecurityNotSatisfied = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditionsNotSatisfied = 0x6985;
constexpr u16 kSwReferenceNotFound = 0x6A88;
constexpr u16 kSwTriesLeft = 0x63C0;

constexpr size_t kModulusBytes = 256;
// Block type 1 needs 8 bytes of padding at least, and three more bytes.
constexpr size_t kMaxSignInput = kModulusBytes - 11;

u16 TriesWord(u32 tries) { return static_cast<u16>(kSwTriesLeft | (tries & 0x0F)); }

}  // namespace

std::vector<u8> TestCardSim::TestCardAtr() {
  std::vector<u8> atr = {0x3B, 0x8A, 0x80, 0x01, 'v', 'e', 'm', 'o', 'x', ' ', 't', 'e', 's', 't'};
  u8 check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

std::vector<u8> TestCardSim::SerialBytes(u32 number) {
  // Four bytes of the low part, two of the high part, two spare.
  return {static_cast<u8>(number >> 24),
          static_cast<u8>(number >> 16),
          static_cast<u8>(number >> 8),
          static_cast<u8>(number),
          0x00,
          0x2A,
          0x00,
          0x00};
}

std::vector<u8> TestCardSim::Padded(const std::string& value) {
  std::vector<u8> bytes(value.begin(), value.end());
  if (bytes.size() < kStoredLength) bytes.resize(kStoredLength, kPad);
  return bytes;
}

TestCardSim::TestCardSim(u32 serial, const std::string& pin, const std::string& puk)
    : CardSim(TestCardAtr()) {
  const u16 serialFile[] = {0x0002};
  const u16 application[] = {0x5000};
  const u16 certificate[] = {0x5000, 0x5001};
  const u16 publicKey[] = {0x5000, 0x5002};
  Files().AddEf(serialFile, SerialBytes(serial));
  Files().AddDf(application);
  Files().AddEf(certificate, kTestCardCertificate);
  Files().AddEf(publicKey, kTestCardPublicKey);
  pin_.value = Padded(pin);
  puk_.value = Padded(puk);

  RsaKeyInit(&key_);
  keyReady_ =
      RsaKeyFromPrimes(2048, static_cast<u32>(kTestCardPublicExponent.size()), kTestCardPublicExponent.data(),
                       kTestCardPrime1.data(), static_cast<u32>(kTestCardPrime1.size()),
                       kTestCardPrime2.data(), static_cast<u32>(kTestCardPrime2.size()), &key_) == CKR_OK;

  SetHandler(kInsVerify, [this](const SimApdu& a) { return Verify(a); });
  SetHandler(kInsChangeReferenceData, [this](const SimApdu& a) { return ChangeReferenceData(a); });
  SetHandler(kInsResetRetryCounter, [this](const SimApdu& a) { return ResetRetryCounter(a); });
  SetHandler(kInsManageSecurityEnvironment,
             [this](const SimApdu& a) { return ManageSecurityEnvironment(a); });
  SetHandler(kInsPerformSecurityOperation, [this](const SimApdu& a) { return PerformSecurityOperation(a); });
}

TestCardSim::~TestCardSim() { RsaKeyFree(&key_); }

void TestCardSim::ForgetSession() {
  std::lock_guard<std::mutex> guard(state_);
  pinVerified_ = false;
  keySelected_ = false;
}

void TestCardSim::PowerOn() {
  CardSim::PowerOn();
  ForgetSession();
}

void TestCardSim::Reset() {
  CardSim::Reset();
  ForgetSession();
}

void TestCardSim::PowerOff() {
  CardSim::PowerOff();
  ForgetSession();
}

u32 TestCardSim::PinTries() const {
  std::lock_guard<std::mutex> guard(state_);
  return pin_.tries;
}

bool TestCardSim::PinVerified() const {
  std::lock_guard<std::mutex> guard(state_);
  return pinVerified_;
}

u32 TestCardSim::SignatureCount() const {
  std::lock_guard<std::mutex> guard(state_);
  return signatures_;
}

TestCardSim::Secret* TestCardSim::Find(u8 reference) {
  if (reference == kPinReference) return &pin_;
  if (reference == kPukReference) return &puk_;
  return nullptr;
}

u16 TestCardSim::Check(Secret* secret, const u8* value, size_t length) {
  if (secret->tries == 0) return kSwBlocked;
  if (length == secret->value.size() && std::equal(value, value + length, secret->value.begin())) {
    secret->tries = kMaxTries;
    return kSwOk;
  }
  --secret->tries;
  return TriesWord(secret->tries);
}

SimResponse TestCardSim::Verify(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  Secret* secret = Find(apdu.p2);
  if (!secret) return SimResponse::Status(kSwReferenceNotFound);
  const bool isPin = secret == &pin_;
  if (apdu.data.empty()) {
    // The state without a try: verified, blocked, or the tries left.
    if (secret->tries == 0) return SimResponse::Status(kSwBlocked);
    if (isPin && pinVerified_) return SimResponse::Status(kSwOk);
    return SimResponse::Status(TriesWord(secret->tries));
  }
  if (apdu.data.size() != kStoredLength) return SimResponse::Status(kSwWrongLength);
  const u16 sw = Check(secret, apdu.data.data(), apdu.data.size());
  if (isPin) pinVerified_ = sw == kSwOk;
  return SimResponse::Status(sw);
}

SimResponse TestCardSim::ChangeReferenceData(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  Secret* secret = Find(apdu.p2);
  if (!secret) return SimResponse::Status(kSwReferenceNotFound);
  if (apdu.data.size() != 2 * kStoredLength) return SimResponse::Status(kSwWrongLength);
  const u16 sw = Check(secret, apdu.data.data(), kStoredLength);
  if (sw != kSwOk) {
    if (secret == &pin_) pinVerified_ = false;
    return SimResponse::Status(sw);
  }
  secret->value.assign(apdu.data.begin() + kStoredLength, apdu.data.end());
  if (secret == &pin_) pinVerified_ = true;
  return SimResponse::Status(kSwOk);
}

SimResponse TestCardSim::ResetRetryCounter(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  // P1 00: unblocking PIN and new PIN; 01: the unblocking PIN alone.
  if ((apdu.p1 != 0x00 && apdu.p1 != 0x01) || apdu.p2 != kPinReference) {
    return SimResponse::Status(kSwWrongP1P2);
  }
  const size_t expected = apdu.p1 == 0x00 ? 2 * kStoredLength : kStoredLength;
  if (apdu.data.size() != expected) return SimResponse::Status(kSwWrongLength);
  const u16 sw = Check(&puk_, apdu.data.data(), kStoredLength);
  if (sw != kSwOk) return SimResponse::Status(sw);
  if (apdu.p1 == 0x00) pin_.value.assign(apdu.data.begin() + kStoredLength, apdu.data.end());
  pin_.tries = kMaxTries;
  pinVerified_ = false;
  return SimResponse::Status(kSwOk);
}

SimResponse TestCardSim::ManageSecurityEnvironment(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  // SET for computation (41), digital signature template (B6).
  if (apdu.p1 != 0x41 || apdu.p2 != 0xB6) return SimResponse::Status(kSwWrongP1P2);
  bool named = false;
  for (size_t at = 0; at + 2 <= apdu.data.size();) {
    const u8 tag = apdu.data[at];
    const size_t length = apdu.data[at + 1];
    if (at + 2 + length > apdu.data.size()) return SimResponse::Status(kSwWrongData);
    if (tag == 0x84) {
      if (length != 1 || apdu.data[at + 2] != kKeyReference) return SimResponse::Status(kSwReferenceNotFound);
      named = true;
    }
    at += 2 + length;
  }
  if (!named) return SimResponse::Status(kSwWrongData);
  keySelected_ = true;
  return SimResponse::Status(kSwOk);
}

SimResponse TestCardSim::PerformSecurityOperation(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  // COMPUTE DIGITAL SIGNATURE: the signature out (9E), the data in (9A).
  if (apdu.p1 != 0x9E || apdu.p2 != 0x9A) return SimResponse::Status(kSwWrongP1P2);
  if (!keySelected_) return SimResponse::Status(kSwConditionsNotSatisfied);
  if (!pinVerified_) return SimResponse::Status(kSwSecurityNotSatisfied);
  if (apdu.data.empty() || apdu.data.size() > kMaxSignInput) return SimResponse::Status(kSwWrongLength);
  if (!keyReady_) return SimResponse::Status(0x6F00);
  SimResponse response;
  response.data.assign(kModulusBytes, 0xFF);
  response.data[0] = 0x00;
  response.data[1] = 0x01;
  const size_t start = kModulusBytes - apdu.data.size();
  response.data[start - 1] = 0x00;
  std::copy(apdu.data.begin(), apdu.data.end(), response.data.begin() + static_cast<std::ptrdiff_t>(start));
  if (RsaPrivate(&key_, response.data.data(), kModulusBytes) != CKR_OK) return SimResponse::Status(0x6F00);
  ++signatures_;
  return response;
}
