// The simulated test card: an ISO/IEC 7816-4 card with one user PIN and its
// unblocking PIN, one RSA-2048 signature key and the key's certificate.
//
//   MF 3F00
//     EF 0002   serial number (8 bytes)
//     DF 5000   the application
//       EF 5001 the certificate (DER)
//       EF 5002 the public key (SubjectPublicKeyInfo, DER)
//
// VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER work on the PIN
// (reference 81) and the unblocking PIN (82), each with its own retry
// counter; MSE SET names the key (84 01 01) and PSO: COMPUTE DIGITAL
// SIGNATURE pads the data by PKCS#1 v1.5 (block type 1) and signs it, once
// the PIN was verified in this card session.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "crypto/Rsa.h"
#include "sim/CardSim.h"

class TestCardSim : public CardSim {
 public:
  static constexpr u8 kPinReference = 0x81;
  static constexpr u8 kPukReference = 0x82;
  static constexpr u8 kKeyReference = 0x01;
  static constexpr u32 kMaxTries = 3;
  static constexpr size_t kStoredLength = 8;
  static constexpr u8 kPad = 0xFF;

  // The historical bytes "vemox test" after a T=0/T=1 ATR.
  static std::vector<u8> TestCardAtr();
  // The serial file's bytes for a number (the card's serial text is made
  // of them by the card family).
  static std::vector<u8> SerialBytes(u32 number);

  explicit TestCardSim(u32 serial = 1, const std::string& pin = "123456",
                       const std::string& puk = "12345678");
  ~TestCardSim() override;

  void PowerOn() override;
  void Reset() override;
  void PowerOff() override;

  // The PIN's remaining tries and whether this card session verified it.
  u32 PinTries() const;
  bool PinVerified() const;
  // Signatures made since construction.
  u32 SignatureCount() const;

 private:
  struct Secret {
    std::vector<u8> value;  // padded to kStoredLength
    u32 tries = kMaxTries;
  };

  void ForgetSession();
  Secret* Find(u8 reference);
  // Checks a presented value against the secret and counts the try.
  u16 Check(Secret* secret, const u8* value, size_t length);
  static std::vector<u8> Padded(const std::string& value);

  SimResponse Verify(const SimApdu& apdu);
  SimResponse ChangeReferenceData(const SimApdu& apdu);
  SimResponse ResetRetryCounter(const SimApdu& apdu);
  SimResponse ManageSecurityEnvironment(const SimApdu& apdu);
  SimResponse PerformSecurityOperation(const SimApdu& apdu);

  mutable std::mutex state_;
  Secret pin_;
  Secret puk_;
  bool pinVerified_ = false;
  bool keySelected_ = false;
  u32 signatures_ = 0;
  RsaKey key_{};
  bool keyReady_ = false;
};
