#include "sim/MifareSim.h"

#include <algorithm>

namespace {

constexpr u16 kSwFailed = 0x6300;
constexpr u16 kSwSecurity = 0x6982;
constexpr u8 kKeyA = 0x60;
constexpr u8 kKeyB = 0x61;
// Access bits of the transport configuration (FF 07 80) and the user byte.
const u8 kAccess[4] = {0xFF, 0x07, 0x80, 0x69};

bool IsTrailer(u32 block) { return block % 4 == 3; }

}  // namespace

std::vector<u8> MifareSim::StorageAtr(u8 model) {
  std::vector<u8> atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                         0x03, 0x06, 0x03, 0x00, model, 0x00, 0x00, 0x00, 0x00};
  u8 check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

MifareSim::MifareSim(std::vector<u8> uid, u8 model)
    : CardSim(StorageAtr(model)), uid_(std::move(uid)), blocks_(model == 0x26 ? 20 : 64), writes_(blocks_.size()) {
  const Key transport = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (u32 sector = 0; sector < Sectors(); ++sector) SetKeys(sector, transport, transport);
  // Block 0 holds the UID and the maker's bytes.
  Block first{};
  std::copy(uid_.begin(), uid_.begin() + std::min<size_t>(uid_.size(), 10), first.begin());
  blocks_[0] = first;
}

void MifareSim::PowerOn() {
  CardSim::PowerOn();
  Forget();
}

void MifareSim::Reset() {
  CardSim::Reset();
  Forget();
}

void MifareSim::PowerOff() {
  CardSim::PowerOff();
  Forget();
}

void MifareSim::Forget() {
  std::lock_guard<std::mutex> guard(lock_);
  openSector_ = -1;
  slotLoaded_.fill(false);
}

void MifareSim::SetKeys(u32 sector, const Key& a, const Key& b) {
  std::lock_guard<std::mutex> guard(lock_);
  Block& trailer = blocks_.at(4 * sector + 3);
  std::copy(a.begin(), a.end(), trailer.begin());
  std::copy(kAccess, kAccess + 4, trailer.begin() + 6);
  std::copy(b.begin(), b.end(), trailer.begin() + 10);
}

void MifareSim::SetBlock(u32 block, const Block& data) {
  std::lock_guard<std::mutex> guard(lock_);
  blocks_.at(block) = data;
}

MifareSim::Block MifareSim::GetBlock(u32 block) const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocks_.at(block);
}

std::vector<u8> MifareSim::SectorData(u32 sector) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<u8> data;
  for (u32 block = 4 * sector; block < 4 * sector + 3; ++block)
    data.insert(data.end(), blocks_.at(block).begin(), blocks_.at(block).end());
  return data;
}

u32 MifareSim::Writes(u32 block) const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_.at(block);
}

u32 MifareSim::TotalWrites() const {
  std::lock_guard<std::mutex> guard(lock_);
  u32 total = 0;
  for (u32 n : writes_) total += n;
  return total;
}

SimResponse MifareSim::HandleProprietary(const SimApdu& apdu) {
  if (apdu.cla != 0xFF) return SimResponse::Status(kSwClaNotSupported);
  switch (apdu.ins) {
    case 0xCA:
      return GetUid(apdu);
    case 0x82:
      return LoadKey(apdu);
    case 0x86:
      return Authenticate(apdu);
    case 0xB0:
      return Read(apdu);
    case 0xD6:
      return Update(apdu);
    default:
      return SimResponse::Status(kSwInsNotSupported);
  }
}

SimResponse MifareSim::GetUid(const SimApdu& apdu) {
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  return SimResponse{uid_, kSwOk};
}

// P1 20: the key goes to the reader's volatile memory; P2 the slot.
SimResponse MifareSim::LoadKey(const SimApdu& apdu) {
  if (apdu.p1 != 0x20 || apdu.p2 >= 32) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.data.size() != 6) return SimResponse::Status(kSwWrongLength);
  std::lock_guard<std::mutex> guard(lock_);
  std::copy(apdu.data.begin(), apdu.data.end(), slots_[apdu.p2].begin());
  slotLoaded_[apdu.p2] = true;
  return SimResponse::Status(kSwOk);
}

// Data: version 01, block (MSB, LSB), key type 60/61, key slot.
SimResponse MifareSim::Authenticate(const SimApdu& apdu) {
  if (apdu.data.size() != 5 || apdu.data[0] != 0x01) return SimResponse::Status(kSwWrongData);
  const u32 block = (u32{apdu.data[1]} << 8) | apdu.data[2];
  const u8 type = apdu.data[3];
  const u8 slot = apdu.data[4];
  std::lock_guard<std::mutex> guard(lock_);
  openSector_ = -1;
  if (block >= blocks_.size() || (type != kKeyA && type != kKeyB) || slot >= 32 || !slotLoaded_[slot])
    return SimResponse::Status(kSwFailed);
  const Block& trailer = blocks_[block / 4 * 4 + 3];
  const u8* stored = trailer.data() + (type == kKeyA ? 0 : 10);
  if (!std::equal(slots_[slot].begin(), slots_[slot].end(), stored)) return SimResponse::Status(kSwFailed);
  openSector_ = static_cast<int>(block / 4);
  openKey_ = type;
  return SimResponse::Status(kSwOk);
}

SimResponse MifareSim::Read(const SimApdu& apdu) {
  const u32 block = apdu.p2;
  std::lock_guard<std::mutex> guard(lock_);
  if (apdu.p1 != 0x00 || block >= blocks_.size()) return SimResponse::Status(kSwWrongP1P2);
  if (openSector_ != static_cast<int>(block / 4)) return SimResponse::Status(kSwSecurity);
  if (apdu.hasLe && apdu.le != kBlockSize && apdu.le != 256) return SimResponse::Status(kSwWrongLength);
  Block data = blocks_[block];
  if (IsTrailer(block)) std::fill(data.begin(), data.begin() + 6, 0x00);
  return SimResponse{std::vector<u8>(data.begin(), data.end()), kSwOk};
}

SimResponse MifareSim::Update(const SimApdu& apdu) {
  const u32 block = apdu.p2;
  std::lock_guard<std::mutex> guard(lock_);
  if (apdu.p1 != 0x00 || block >= blocks_.size() || block == 0) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.data.size() != kBlockSize) return SimResponse::Status(kSwWrongLength);
  if (openSector_ != static_cast<int>(block / 4) || openKey_ != kKeyB) return SimResponse::Status(kSwSecurity);
  std::copy(apdu.data.begin(), apdu.data.end(), blocks_[block].begin());
  ++writes_[block];
  return SimResponse::Status(kSwOk);
}
