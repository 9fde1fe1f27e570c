// A simulated ActivIdentity ActivCard written from GSC-IS 2.1: the card
// manager with its CPLC data, applets in the generic-container layout
// (GET PROPERTIES, READ BUFFER and UPDATE BUFFER of a tag and a value
// buffer), the user PIN with its retry counter, the security officer's
// 3DES key proven by challenge and response, and key applets whose RSA
// keys are generated or imported and used raw, a long input in two
// commands. Its cryptography is OpenSSL's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/ActivIdSimKey.h"
#include "sim/CardSim.h"

class ActivIdSim : public CardSim {
 public:
  using Bytes = std::vector<u8>;

  static Bytes ActivIdAtr();
  // The AIDs of the card manager, the PIN applet and key applet n.
  static Bytes CardManagerAid();
  static Bytes PinAppletAid();
  static Bytes KeyAppletAid(u8 n);

  ActivIdSim();
  ~ActivIdSim() override;

  void PowerOn() override;
  void Reset() override;

  // ---- set-up ----
  // A container applet with buffers of these sizes (the 2-byte lengths
  // included); it starts empty.
  void AddApplet(const Bytes& aid, u32 tagSize = 1024, u32 valueSize = 4096);
  // Key applet n (a container too) for keys of the size (what a
  // generation without Le makes).
  void AddKeyApplet(u8 n, u32 bits = 1024);
  // The stored buffer images as they stand, whatever they claim.
  void SetBuffers(const Bytes& aid, const Bytes& tags, const Bytes& values);
  // The user PIN as the card compares it (the profile pads it).
  void SetPin(const Bytes& pin, u32 tries = 3);
  // The officer's 16-byte key; empty: the card is in its initial state,
  // where the initial PIN grants the officer's rights.
  void SetOfficerKey(const Bytes& key) { officerKey_ = key; }
  void SetInitialPin(const Bytes& pin) { initialPin_ = pin; }
  void SetCplc(const Bytes& cplc) { cplc_ = cplc; }
  bool GenerateKey(u8 n, u32 bits);

  // ---- inspection ----
  Bytes TagBuffer(const Bytes& aid) const;
  Bytes ValueBuffer(const Bytes& aid) const;
  u32 PinTries() const { return pinTries_; }
  const Bytes& Pin() const { return pin_; }
  const Bytes& OfficerKey() const { return officerKey_; }
  bool ForceChange() const { return forceChange_; }
  bool HasKey(u8 n) const;
  const ActivIdSimKey* Key(u8 n) const;

 protected:
  SimResponse HandleProprietary(const SimApdu& apdu) override;

 private:
  struct Applet {
    u32 tagSize = 0;
    u32 valueSize = 0;
    Bytes tags;
    Bytes values;
    bool keyApplet = false;
    u32 keyBits = 1024;
    std::unique_ptr<ActivIdSimKey> key;
    std::vector<Bytes> components;
    Bytes firstBlock;
  };
  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse Verify(const SimApdu& apdu);
  SimResponse ChangeReference(const SimApdu& apdu);
  SimResponse Challenge(const SimApdu& apdu);
  SimResponse Compute(const SimApdu& apdu);
  SimResponse Unblock(const SimApdu& apdu);
  SimResponse PutKey(const SimApdu& apdu);
  SimResponse Generate(const SimApdu& apdu);
  SimResponse Properties(const SimApdu& apdu);
  SimResponse ReadBufferCommand(const SimApdu& apdu);
  SimResponse UpdateBufferCommand(const SimApdu& apdu);
  SimResponse Cplc(const SimApdu& apdu);
  void ClearSecurity();
  Applet* Selected();

  std::map<Bytes, Applet> applets_;
  Bytes selected_;
  bool managerSelected_ = false;
  Bytes pin_;
  u32 pinTries_ = 3;
  u32 pinTriesMax_ = 3;
  bool pinVerified_ = false;
  Bytes officerKey_;
  Bytes initialPin_;
  bool officer_ = false;
  bool forceChange_ = false;
  Bytes challenge_;
  Bytes cplc_;
};
