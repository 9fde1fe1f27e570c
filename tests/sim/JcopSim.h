// A simulated JCOP card with an RSA key-store applet, for the JCOP card
// family: the applet selected by AID (file selections before it answer
// 6A86), the MF with the applet's DF 5015 holding a data file (4401, 300
// bytes), two key files (4B01 with a 2048-bit key, 4B02 empty, descriptor
// 11) and the keys by reference 01 (2048 bits) and 02 (1024 bits); the user
// PIN (reference 01) and its PUK (reference 02) with retry counters; public
// keys read with GET DATA 01 A1/A0 (value behind a two-byte header, long
// ones continued by 61xx) and 81 3A; GENERATE into a key file; key
// components imported with 90/80 D8 in chained pieces; MSE SET and PSO
// COMPUTE DIGITAL SIGNATURE and DECIPHER, the latter also over a
// cryptogram first stored with D6 FF 00 and D6 FF 80. The cryptography is
// OpenSSL's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class JcopSim : public CardSim {
 public:
  // Row 1 of the family's table with the version digits "241".
  static std::vector<u8> DefaultAtr();
  static std::vector<u8> AppletAid();
  static constexpr u8 kUserPin = 0x01;
  static constexpr u8 kPuk = 0x02;
  static constexpr u16 kDataFile = 0x4401;
  static constexpr u16 kKeyFile = 0x4B01;
  static constexpr u16 kEmptyKeyFile = 0x4B02;
  static constexpr size_t kDataFileSize = 300;

  explicit JcopSim(std::vector<u8> atr = DefaultAtr());
  ~JcopSim() override;

  void SetPinValue(u8 reference, const std::string& value);
  std::string PinValue(u8 reference) const;
  u8 Tries(u8 reference) const;
  void SetTries(u8 reference, u8 tries);
  std::vector<u8> DataFile() const;
  // Component tags the import refuses (status 6A80).
  void RefuseComponent(u8 tag);
  // Tags of the components received, in order.
  std::vector<u8> ComponentsReceived() const;

  // The key of a key file (by file id) or a reference (by 0x100 + ref):
  // its modulus, a check of a raw or PKCS#1 type-1 signature, and
  // encryption with its public half (PKCS#1 v1.5, or raw when the input
  // already has the modulus length).
  bool HasKey(u32 which) const;
  std::vector<u8> Modulus(u32 which) const;
  bool CheckSignature(u32 which, const std::vector<u8>& data, const std::vector<u8>& signature) const;
  std::vector<u8> Encrypt(u32 which, const std::vector<u8>& plain) const;
  static constexpr u32 kKeyReference1 = 0x101;
  static constexpr u32 kKeyReference2 = 0x102;

  void PowerOn() override;
  void Reset() override;

 protected:
  SimResponse HandleProprietary(const SimApdu& apdu) override;

 private:
  struct File {
    u16 id = 0;
    bool dedicated = false;
    bool keyFile = false;
    size_t size = 0;
    std::vector<u8> content;
    File* parent = nullptr;
    std::vector<std::unique_ptr<File>> children;
  };
  struct Keys;

  File* AddFile(File* parent, u16 id, bool dedicated, bool keyFile, size_t size);
  File* Child(const File* dir, u16 id) const;
  std::vector<u8> Fcp(const File& file) const;
  SimResponse Answer(std::vector<u8> data, const SimApdu& apdu);
  void Restart();
  u32 SelectedKey() const;

  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse ReadBinaryCommand(const SimApdu& apdu);
  SimResponse UpdateBinaryCommand(const SimApdu& apdu);
  SimResponse GetDataCommand(const SimApdu& apdu);
  SimResponse GetResponseCommand(const SimApdu& apdu);
  SimResponse VerifyCommand(const SimApdu& apdu);
  SimResponse ChangeCommand(const SimApdu& apdu);
  SimResponse ResetRetryCommand(const SimApdu& apdu);
  SimResponse GenerateCommand(const SimApdu& apdu);
  SimResponse MseCommand(const SimApdu& apdu);
  SimResponse PsoCommand(const SimApdu& apdu, bool proprietary);
  SimResponse PutKeyCommand(const SimApdu& apdu);
  SimResponse ReadKeyCommand(const SimApdu& apdu);
  SimResponse PrivateKeyOperation(u32 which, bool sign, u8 algorithm, const std::vector<u8>& input,
                                  const SimApdu& apdu);

  mutable std::mutex state_;
  std::unique_ptr<File> master_;
  File* currentDf_ = nullptr;
  File* currentEf_ = nullptr;
  bool appletSelected_ = false;
  std::map<u8, std::string> pins_;
  std::map<u8, u8> tries_;
  std::map<u8, bool> verified_;
  u32 seKey_ = 0;
  u8 seAlgorithm_ = 0;
  std::vector<u8> stored_;  // D6 FF halves
  std::vector<u8> pending_;
  std::vector<u8> importBuffer_;
  std::map<u8, std::vector<u8>> components_;
  std::vector<u8> received_;
  std::vector<u8> refused_;
  std::unique_ptr<Keys> keys_;
};
