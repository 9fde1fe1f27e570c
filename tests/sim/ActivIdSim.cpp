#include "sim/ActivIdSim.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace {

using Bytes = ActivIdSim::Bytes;

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsForceChange = 0x26;
constexpr u8 kInsCompute = 0x42;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsReadBuffer = 0x52;
constexpr u8 kInsGetProperties = 0x56;
constexpr u8 kInsUpdateBuffer = 0x58;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsPutKey = 0xD8;

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwNoSpace = 0x6A84;
constexpr u16 kSwPropertiesLength = 0x6C20;
constexpr size_t kPropertiesLength = 32;

const Bytes kCardManager = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
const Bytes kPinApplet = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x00};

SimResponse Data(Bytes data) { return SimResponse{std::move(data), kSwOk}; }

Bytes Random(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

}  // namespace

Bytes ActivIdSim::ActivIdAtr() {
  return {0x3B, 0xD9, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x43, 0x52, 0x45, 0x53, 0x43, 0x45, 0x4E, 0x44, 0x4F, 0xFF};
}

Bytes ActivIdSim::CardManagerAid() { return kCardManager; }
Bytes ActivIdSim::PinAppletAid() { return kPinApplet; }
Bytes ActivIdSim::KeyAppletAid(u8 n) { return {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, n}; }

ActivIdSim::ActivIdSim() : CardSim(ActivIdAtr()) {
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  pin_ = {'5', '8', '2', '0', '3', '6', '1', '7'};
  initialPin_ = pin_;
  // IC fabricator 4090, IC type 7861, serial 01 02 03 04, batch 0A 0B.
  cplc_ = {0x9F, 0x7F, 0x2A, 0x40, 0x90, 0x78, 0x61, 0x12, 0x91, 0x52, 0x05, 0x00, 0x01, 0x53, 0x01,
           0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B};
  cplc_.resize(45, 0x00);
  AddApplet(kPinApplet, 64, 64);
}

ActivIdSim::~ActivIdSim() = default;

void ActivIdSim::ClearSecurity() {
  pinVerified_ = false;
  officer_ = false;
  challenge_.clear();
  selected_.clear();
  managerSelected_ = false;
  for (auto& [aid, applet] : applets_) {
    applet.firstBlock.clear();
    applet.components.clear();
  }
}

void ActivIdSim::PowerOn() {
  CardSim::PowerOn();
  ClearSecurity();
}

void ActivIdSim::Reset() {
  CardSim::Reset();
  ClearSecurity();
}

void ActivIdSim::AddApplet(const Bytes& aid, u32 tagSize, u32 valueSize) {
  Applet& applet = applets_[aid];
  applet.tagSize = tagSize;
  applet.valueSize = valueSize;
  applet.tags = {0x00, 0x00};
  applet.values = {0x00, 0x00};
}

void ActivIdSim::AddKeyApplet(u8 n, u32 bits) {
  AddApplet(KeyAppletAid(n), 256, 2048);
  applets_[KeyAppletAid(n)].keyApplet = true;
  applets_[KeyAppletAid(n)].keyBits = bits;
}

void ActivIdSim::SetBuffers(const Bytes& aid, const Bytes& tags, const Bytes& values) {
  Applet& applet = applets_[aid];
  applet.tags = tags;
  applet.values = values;
}

void ActivIdSim::SetPin(const Bytes& pin, u32 tries) {
  pin_ = pin;
  pinTries_ = tries;
  pinTriesMax_ = tries;
}

bool ActivIdSim::GenerateKey(u8 n, u32 bits) {
  auto it = applets_.find(KeyAppletAid(n));
  if (it == applets_.end()) return false;
  it->second.key = ActivIdSimKey::Generate(bits, {0x01, 0x00, 0x01});
  return it->second.key != nullptr;
}

Bytes ActivIdSim::TagBuffer(const Bytes& aid) const {
  auto it = applets_.find(aid);
  return it == applets_.end() ? Bytes{} : it->second.tags;
}

Bytes ActivIdSim::ValueBuffer(const Bytes& aid) const {
  auto it = applets_.find(aid);
  return it == applets_.end() ? Bytes{} : it->second.values;
}

bool ActivIdSim::HasKey(u8 n) const { return Key(n) != nullptr; }

const ActivIdSimKey* ActivIdSim::Key(u8 n) const {
  auto it = applets_.find(KeyAppletAid(n));
  return it == applets_.end() ? nullptr : it->second.key.get();
}

ActivIdSim::Applet* ActivIdSim::Selected() {
  if (selected_.empty()) return nullptr;
  auto it = applets_.find(selected_);
  return it == applets_.end() ? nullptr : &it->second;
}

SimResponse ActivIdSim::SelectCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0x04) return Select(apdu);
  if (apdu.data == kCardManager) {
    managerSelected_ = true;
    selected_.clear();
    return SimResponse::Status(kSwOk);
  }
  if (!applets_.count(apdu.data)) return SimResponse::Status(kSwFileNotFound);
  if (selected_ != apdu.data) {
    if (Applet* old = Selected()) old->firstBlock.clear();
  }
  managerSelected_ = false;
  selected_ = apdu.data;
  Selected()->components.clear();
  return SimResponse::Status(kSwOk);
}

SimResponse ActivIdSim::HandleProprietary(const SimApdu& apdu) {
  if (apdu.cla != 0x80) return SimResponse::Status(kSwClaNotSupported);
  switch (apdu.ins) {
    case kInsVerify:
      return Verify(apdu);
    case kInsChangeReference:
      return ChangeReference(apdu);
    case kInsForceChange:
      if (apdu.data.size() != 1) return SimResponse::Status(kSwWrongLength);
      forceChange_ = apdu.data[0] == 0x00;
      return SimResponse::Status(kSwOk);
    case kInsGetChallenge:
      return Challenge(apdu);
    case kInsCompute:
      // The officer's cryptogram (with a new PIN) answers a challenge; any
      // other input is a block for the selected key.
      if (!challenge_.empty() && apdu.p1 == 0x00 && apdu.data.size() >= 8 && apdu.data.size() <= 8 + 16) {
        return Unblock(apdu);
      }
      return Compute(apdu);
    case kInsGenerate:
      return Generate(apdu);
    case kInsGetProperties:
      return Properties(apdu);
    case kInsReadBuffer:
      return ReadBufferCommand(apdu);
    case kInsUpdateBuffer:
      return UpdateBufferCommand(apdu);
    case kInsGetData:
      return Cplc(apdu);
    case kInsPutKey:
      return PutKey(apdu);
    default:
      return SimResponse::Status(kSwInsNotSupported);
  }
}

SimResponse ActivIdSim::Verify(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  if (pinTries_ == 0) return SimResponse::Status(kSwBlocked);
  if (apdu.data.empty()) {
    return SimResponse::Status(pinVerified_ ? kSwOk : static_cast<u16>(0x63C0 | pinTries_));
  }
  if (apdu.data != pin_) {
    pinVerified_ = false;
    --pinTries_;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pinTries_));
  }
  pinTries_ = pinTriesMax_;
  pinVerified_ = true;
  // Fresh from the maker the initial PIN stands for the officer.
  if (officerKey_.empty() && pin_ == initialPin_) officer_ = true;
  return SimResponse::Status(kSwOk);
}

SimResponse ActivIdSim::ChangeReference(const SimApdu& apdu) {
  if (apdu.p1 != 0x01 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.data.size() < 2 || apdu.data.size() % 2) return SimResponse::Status(kSwWrongLength);
  if (pinTries_ == 0) return SimResponse::Status(kSwBlocked);
  const size_t half = apdu.data.size() / 2;
  const Bytes old(apdu.data.begin(), apdu.data.begin() + static_cast<std::ptrdiff_t>(half));
  if (old != pin_) {
    --pinTries_;
    pinVerified_ = false;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pinTries_));
  }
  pin_.assign(apdu.data.begin() + static_cast<std::ptrdiff_t>(half), apdu.data.end());
  pinTries_ = pinTriesMax_;
  pinVerified_ = true;
  forceChange_ = false;
  return SimResponse::Status(kSwOk);
}

SimResponse ActivIdSim::Challenge(const SimApdu& apdu) {
  if (!apdu.hasLe || apdu.le != 8) return SimResponse::Status(kSwWrongLength);
  challenge_ = Random(8);
  return Data(challenge_);
}

SimResponse ActivIdSim::Unblock(const SimApdu& apdu) {
  const Bytes challenge = challenge_;
  challenge_.clear();
  if (officerKey_.empty()) return SimResponse::Status(kSwConditions);
  Bytes expected;
  if (!ActivIdSimKey::Des3Cbc(officerKey_, challenge, true, &expected)) return SimResponse::Status(kSwConditions);
  if (!std::equal(expected.begin(), expected.end(), apdu.data.begin())) {
    officer_ = false;
    return SimResponse::Status(kSwSecurity);
  }
  officer_ = true;
  if (apdu.data.size() > 8) {
    pin_.assign(apdu.data.begin() + 8, apdu.data.end());
    pinTries_ = pinTriesMax_;
    pinVerified_ = false;
  }
  return SimResponse::Status(kSwOk);
}

SimResponse ActivIdSim::Compute(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet || !applet->keyApplet) return SimResponse::Status(kSwConditions);
  if (!applet->key) return SimResponse::Status(kSwConditions);
  if (!pinVerified_) return SimResponse::Status(kSwSecurity);
  if (apdu.p1 == 0x80) {
    applet->firstBlock = apdu.data;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  Bytes block = applet->firstBlock;
  applet->firstBlock.clear();
  block.insert(block.end(), apdu.data.begin(), apdu.data.end());
  Bytes out;
  if (!applet->key->PrivateRaw(block, &out)) return SimResponse::Status(kSwWrongData);
  return Data(out);
}

SimResponse ActivIdSim::PutKey(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (d.size() >= 2 && d[0] == 0x00 && d[1] == 0x81) {
    // A new officer key: 00 81 10 KEY 00.
    if (d.size() != 20 || d[2] != 0x10) return SimResponse::Status(kSwWrongLength);
    if (!officer_) return SimResponse::Status(kSwSecurity);
    officerKey_.assign(d.begin() + 3, d.begin() + 19);
    return SimResponse::Status(kSwOk);
  }
  if (d.size() < 4 || d[0] != 0x00 || d[1] != 0xA3 || d.size() != size_t{d[2]} + 4) {
    return SimResponse::Status(kSwWrongData);
  }
  Applet* applet = Selected();
  if (!applet || !applet->keyApplet) return SimResponse::Status(kSwConditions);
  if (!pinVerified_) return SimResponse::Status(kSwSecurity);
  applet->components.emplace_back(d.begin() + 3, d.end() - 1);
  if (apdu.p1 == 0x01) {
    if (applet->components.size() > 4) {
      applet->components.clear();
      return SimResponse::Status(kSwWrongData);
    }
    return SimResponse::Status(kSwOk);
  }
  std::vector<Bytes> parts = std::move(applet->components);
  applet->components.clear();
  if (parts.size() != 5) return SimResponse::Status(kSwWrongData);
  if (std::all_of(parts.begin(), parts.end(), [](const Bytes& p) { return p.empty(); })) {
    applet->key.reset();
    return SimResponse::Status(kSwOk);
  }
  Bytes crt[5];
  for (int i = 0; i < 5; ++i) crt[i] = parts[static_cast<size_t>(i)];
  applet->key = ActivIdSimKey::FromCrt(crt, {0x01, 0x00, 0x01});
  return SimResponse::Status(applet->key ? kSwOk : kSwWrongData);
}

SimResponse ActivIdSim::Generate(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet || !applet->keyApplet) return SimResponse::Status(kSwConditions);
  if (!pinVerified_) return SimResponse::Status(kSwSecurity);
  if (apdu.data.empty() || apdu.data.size() > 4) return SimResponse::Status(kSwWrongLength);
  // On T=0 the command comes without Le: the applet's own size applies.
  const u32 bits = apdu.hasLe ? apdu.le * 8 : applet->keyBits;
  if (bits != 1024 && bits != 2048) return SimResponse::Status(kSwWrongLength);
  applet->key = ActivIdSimKey::Generate(bits, apdu.data);
  if (!applet->key) return SimResponse::Status(kSwWrongData);
  return Data(applet->key->Modulus());
}

SimResponse ActivIdSim::Properties(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet) return SimResponse::Status(kSwConditions);
  if (!apdu.hasLe) return SimResponse::Status(kSwWrongLength);
  if (apdu.le != kPropertiesLength && apdu.le != 256) return SimResponse::Status(kSwPropertiesLength);
  Bytes properties(kPropertiesLength, 0x00);
  properties[0] = 0x01;  // generic container applet, version 1
  properties[1] = applet->keyApplet ? 0x02 : 0x01;
  properties[28] = static_cast<u8>(applet->tagSize);
  properties[29] = static_cast<u8>(applet->tagSize >> 8);
  properties[30] = static_cast<u8>(applet->valueSize);
  properties[31] = static_cast<u8>(applet->valueSize >> 8);
  return Data(properties);
}

SimResponse ActivIdSim::ReadBufferCommand(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet) return SimResponse::Status(kSwConditions);
  // On T=0 the command comes without Le: its data say how much.
  if (apdu.data.size() != 2) return SimResponse::Status(kSwWrongLength);
  const Bytes* buffer = apdu.data[0] == 1 ? &applet->tags : apdu.data[0] == 2 ? &applet->values : nullptr;
  if (!buffer) return SimResponse::Status(kSwWrongData);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  if (offset > buffer->size()) return SimResponse::Status(kSwWrongOffset);
  const size_t n = std::min<size_t>({apdu.data[1] ? apdu.data[1] : 256u, apdu.hasLe ? apdu.le : 256u, buffer->size() - offset});
  const auto first = buffer->begin() + static_cast<std::ptrdiff_t>(offset);
  return Data(Bytes(first, first + static_cast<std::ptrdiff_t>(n)));
}

SimResponse ActivIdSim::UpdateBufferCommand(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet) return SimResponse::Status(kSwConditions);
  if (apdu.data.empty()) return SimResponse::Status(kSwWrongLength);
  if (!pinVerified_) return SimResponse::Status(kSwSecurity);
  Bytes* buffer = apdu.data[0] == 1 ? &applet->tags : apdu.data[0] == 2 ? &applet->values : nullptr;
  if (!buffer) return SimResponse::Status(kSwWrongData);
  const u32 size = apdu.data[0] == 1 ? applet->tagSize : applet->valueSize;
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  const size_t n = apdu.data.size() - 1;
  if (offset > buffer->size()) return SimResponse::Status(kSwWrongOffset);
  if (offset + n > size) return SimResponse::Status(kSwNoSpace);
  if (offset + n > buffer->size()) buffer->resize(offset + n);
  std::copy(apdu.data.begin() + 1, apdu.data.end(), buffer->begin() + static_cast<std::ptrdiff_t>(offset));
  return SimResponse::Status(kSwOk);
}

SimResponse ActivIdSim::Cplc(const SimApdu& apdu) {
  if (apdu.p1 != 0x9F || apdu.p2 != 0x7F) return SimResponse::Status(kSwWrongP1P2);
  if (!managerSelected_) return SimResponse::Status(kSwConditions);
  if (!apdu.hasLe) return SimResponse::Status(kSwWrongLength);
  if (apdu.le != cplc_.size() && apdu.le != 256) {
    return SimResponse::Status(static_cast<u16>(0x6C00 | (cplc_.size() & 0xFF)));
  }
  return Data(cplc_);
}
