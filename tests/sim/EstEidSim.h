// A simulated Estonian identity card (EstEID) for the card tests and
// OpenSC's mcrd driver: the MF with the PIN counter records (0016) and the
// DF EEEE with the two certificates (AACE, DDCE), the key references (0033)
// and the personal data records (5044); PIN1, PIN2 and the PUK with retry
// counters; MSE RESTORE and SET; INTERNAL AUTHENTICATE with the
// authentication key, PSO COMPUTE DIGITAL SIGNATURE with the signature key
// (PIN2 counts for one signature), and PSO DECIPHER. The generation follows
// the ATR: 1.x cards take the 16-byte AID, answer it with an FCI, have
// 1024-bit keys and select file ids below the current DF only; 3.0 and 3.5
// cards take their own AIDs, answer GET DATA with their version and find a
// file id also beside the current DF. The cryptography is OpenSSL's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class EstEidSim : public CardSim {
 public:
  enum class Generation { V10, V11, V30, V35 };
  enum class Key { Authentication = 0, Signature = 1 };

  static std::vector<u8> AtrOf(Generation generation);
  static constexpr u8 kPin1 = 1;
  static constexpr u8 kPin2 = 2;
  static constexpr u8 kPuk = 0;
  // Key references of the file 0033 (bytes 9-10 and 19-20).
  static constexpr u16 kAuthKeyReference = 0x1100;
  static constexpr u16 kSignKeyReference = 0x0100;

  explicit EstEidSim(Generation generation = Generation::V35);
  ~EstEidSim() override;

  Generation GetGeneration() const { return generation_; }
  u32 KeyBits() const;

  // The PIN values (PIN1 "1234", PIN2 "12345", PUK "12345678" unless set)
  // and tries (3 each).
  void SetPinValue(u8 reference, const std::string& value);
  std::string PinValue(u8 reference) const;
  u8 Tries(u8 reference) const;
  void SetTries(u8 reference, u8 tries);
  // The answer to GET DATA 01 00.
  void SetVersionData(std::vector<u8> bytes);
  // The security environment restored last (0 none).
  u8 RestoredEnvironment() const;

  // DER certificate of the key; the certificate files hold it padded with
  // zeros to 1536 bytes.
  std::vector<u8> Certificate(Key key) const;
  std::vector<u8> CertificateFile(Key key) const;
  std::vector<u8> Modulus(Key key) const;
  // The signature is the key's PKCS#1 type-1 block over the data.
  bool CheckSignature(Key key, const std::vector<u8>& data, const std::vector<u8>& signature) const;
  // PKCS#1 v1.5 encryption with the key's public half.
  std::vector<u8> Encrypt(Key key, const std::vector<u8>& plain) const;
  // The personal data file's records (1-based; 16 of them).
  std::vector<u8> PersonalRecord(u32 number) const;
  static constexpr u32 kPersonalRecords = 16;
  // The key reference file's record.
  std::vector<u8> KeyReferenceRecord() const;

  // Replaces a file of the DF EEEE: a transparent file's content, or a
  // record file's records; false when the DF holds no such file.
  bool SetFileContent(u16 id, std::vector<u8> content);
  bool SetFileRecords(u16 id, std::vector<std::vector<u8>> records);

  // PEM certificates auth.pem and sign.pem into the folder; false on a
  // write error.
  bool WriteCertificates(const std::string& folder) const;

  void PowerOn() override;
  void Reset() override;

 private:
  struct File {
    u16 id = 0;
    bool dedicated = false;
    bool records = false;
    std::vector<u8> content;
    std::vector<std::vector<u8>> recordList;
    File* parent = nullptr;
    std::vector<std::unique_ptr<File>> children;
  };
  struct KeyPair;

  File* AddFile(File* parent, u16 id, bool dedicated, bool records);
  File* FindById(u16 id, bool dedicated) const;
  std::vector<u8> Fcp(const File& file) const;
  std::vector<u8> CounterRecord(u8 reference) const;
  void ClearSecurityState();
  bool AidMatches(const std::vector<u8>& aid) const;
  SimResponse Answer(std::vector<u8> data, const SimApdu& apdu);

  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse ReadBinaryCommand(const SimApdu& apdu);
  SimResponse ReadRecordCommand(const SimApdu& apdu);
  SimResponse GetDataCommand(const SimApdu& apdu);
  SimResponse GetResponseCommand(const SimApdu& apdu);
  SimResponse VerifyCommand(const SimApdu& apdu);
  SimResponse ChangeCommand(const SimApdu& apdu);
  SimResponse ResetRetryCommand(const SimApdu& apdu);
  SimResponse MseCommand(const SimApdu& apdu);
  SimResponse InternalAuthenticateCommand(const SimApdu& apdu);
  SimResponse PsoCommand(const SimApdu& apdu);
  SimResponse PrivateKeyOperation(Key key, bool sign, const std::vector<u8>& input, const SimApdu& apdu);

  Generation generation_;
  mutable std::mutex state_;
  std::unique_ptr<File> master_;
  File* currentDf_ = nullptr;
  File* currentEf_ = nullptr;
  File* counters_ = nullptr;
  std::map<u8, std::string> pins_;
  std::map<u8, u8> tries_;
  std::map<u8, bool> verified_;
  std::vector<u8> versionData_;
  u8 restored_ = 0;
  bool decipherKeySet_ = false;
  Key decipherKey_ = Key::Authentication;
  std::vector<u8> pending_;
  std::shared_ptr<KeyPair> keys_;
};
