// A simulated ICAO 9303 travel document chip: the LDS application under its
// AID with EF.COM, EF.SOD, EF.DG1 (the machine readable zone) and EF.DG2
// (a facial image record), selected by file identifier (or read by short
// EF identifier) and read with READ BINARY. There is no access control:
// Basic Access Control is not asked for and every file reads as it stands.
// EF.SOD is a CMS SignedData over the data groups' SHA-256 hashes, made
// with OpenSSL under a key of the simulator's own.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class PassportSim : public CardSim {
 public:
  static constexpr u16 kEfCom = 0x011E;
  static constexpr u16 kEfSod = 0x011D;
  static constexpr u16 kEfDg1 = 0x0101;
  static constexpr u16 kEfDg2 = 0x0102;

  // A contactless ATR as a PC/SC reader builds it for an ISO 14443-4 chip.
  static std::vector<u8> DefaultAtr();

  // The holder's machine readable zone (two lines of 44 characters; the
  // default is the specimen's) and a facial image of that many bytes.
  explicit PassportSim(std::string mrz = std::string(), u32 imageBytes = 12000);

  // A file's content as the chip holds it (empty when there is none).
  std::vector<u8> File(u16 id) const;
  // Replaces (or with an empty content removes) a file.
  void SetFile(u16 id, std::vector<u8> content);

  void PowerOn() override;
  void Reset() override;

 private:
  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse ReadBinaryCommand(const SimApdu& apdu);

  mutable std::mutex state_;
  std::map<u16, std::vector<u8>> files_;
  bool applicationSelected_ = false;
  u16 current_ = 0;
};
