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
  // GET PROPERTIES of the applet answers this record (the PIN applet's
  // settings: PIN lengths, framework and applet versions).
  void SetSettingsRecord(const Bytes& aid, const Bytes& record) { applets_[aid].settings = record; }
  // Key applet n's settings record: the key size, the certificate
  // container and the container byte of its tags; the key-present byte
  // follows the key.
  void SetPkiSettings(u8 n, const Bytes& certificateAid, u8 containerByte);
  void RemoveApplet(const Bytes& aid) { applets_.erase(aid); }
  // UPDATE BUFFER of the applet needs no PIN.
  void SetOpenWrite(const Bytes& aid, bool on) { applets_[aid].openWrite = on; }
  // The content of an issued token: the PIN settings (4 to 8 characters,
  // 8 stored), eight key applets (0-3 for 2048-bit keys, 4-7 for 1024),
  // their certificate container, the private and public data containers
  // and the counter container, with a counter object when asked.
  void AddTokenContent(bool withCounter);
  // A tagged value of a container (replacing one of the same tag; an empty
  // value removes it). Tag: the high byte, then the low 24 bits.
  void PutTag(const Bytes& aid, u32 tag, const Bytes& value);
  // The value of the tag, and whether it is there.
  bool TagValue(const Bytes& aid, u32 tag, Bytes* value = nullptr) const;
  std::vector<u32> Tags(const Bytes& aid) const;
  static Bytes CertificateContainerAid();
  static Bytes DataContainerAid(u8 last);  // 0x81, 0x82, 0x83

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
    Bytes settings;
    bool pkiSettings = false;
    Bytes certificateAid;
    u8 containerByte = 0;
    bool openWrite = false;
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
