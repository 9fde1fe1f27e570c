// A simulated MIFARE Classic card in a contactless PC/SC reader: the reader's
// storage-card commands (class FF) as the reader answers them for the card
// behind it. GET DATA (FF CA) gives the UID, LOAD KEYS (FF 82) fills the
// reader's key slots, GENERAL AUTHENTICATE (FF 86) opens one sector with key
// A or key B of its trailer, READ BINARY (FF B0) and UPDATE BINARY (FF D6)
// read and write its 16-byte blocks. Key A reads as zeros in a trailer; key
// B and the access bits read as stored. Data blocks are written with key B
// only (the common transport-and-issue access conditions).
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "sim/CardSim.h"

class MifareSim : public CardSim {
 public:
  static constexpr u32 kBlockSize = 16;
  using Block = std::array<u8, kBlockSize>;
  using Key = std::array<u8, 6>;

  // The storage-card ATR of a contactless reader; `model` is the card name
  // byte (01 MIFARE Classic 1K, 02 4K, 26 Mini).
  static std::vector<u8> StorageAtr(u8 model);

  // A 1K card (16 sectors) with the transport keys FF..FF unless set.
  explicit MifareSim(std::vector<u8> uid = {0x04, 0xA1, 0xB2, 0xC3}, u8 model = 0x01);

  void PowerOn() override;
  void Reset() override;
  void PowerOff() override;

  // ---- set-up and inspection ----
  u32 Sectors() const { return static_cast<u32>(blocks_.size() / 4); }
  void SetKeys(u32 sector, const Key& a, const Key& b);
  void SetBlock(u32 block, const Block& data);
  Block GetBlock(u32 block) const;
  // The three data blocks of a sector, joined.
  std::vector<u8> SectorData(u32 sector) const;
  // Writes that reached each block since construction.
  u32 Writes(u32 block) const;
  u32 TotalWrites() const;

 protected:
  SimResponse HandleProprietary(const SimApdu& apdu) override;

 private:
  SimResponse GetUid(const SimApdu& apdu);
  SimResponse LoadKey(const SimApdu& apdu);
  SimResponse Authenticate(const SimApdu& apdu);
  SimResponse Read(const SimApdu& apdu);
  SimResponse Update(const SimApdu& apdu);
  void Forget();

  mutable std::mutex lock_;
  std::vector<u8> uid_;
  std::vector<Block> blocks_;
  std::vector<u32> writes_;
  std::array<Key, 32> slots_{};
  std::array<bool, 32> slotLoaded_{};
  // The sector opened by the last authentication and with which key.
  int openSector_ = -1;
  u8 openKey_ = 0;
};
