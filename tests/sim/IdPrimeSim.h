// A simulated IDPrime-class card: the MD application (by either of its
// AIDs), CPLC and version data, transparent files whose FCP carries the
// access conditions (8C), PINs with tries behind GET DATA, and secure
// messaging of three kinds: 3DES or AES key exchange with static keys
// diversified from a master key and the card serial, and ECDH by GENERAL
// AUTHENTICATE followed by terminal authentication (a card-verifiable
// certificate that the simulator's own test CA issued) and chip
// authentication. Its cryptography is OpenSSL's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class IdPrimeSim : public CardSim {
 public:
  using Bytes = std::vector<u8>;

  // The 830B ATR (T=1, an IDPrime MD row), and an IDPrime SIS one for the
  // generic transmit rules.
  static Bytes MdAtr();
  static Bytes SisAtr();
  static Bytes MdAid();
  static Bytes MdAlternativeAid();
  static Bytes SisAid();
  // The IDPrime MD 830-revB's ATR of its T=0 interface.
  static Bytes Md830Atr();
  // An IDPrime 940 P15 ATR (T=0) and the PKCS#15 application: that card
  // takes the MAC of the mutual authentication without a padding block.
  static Bytes P15Atr();
  static Bytes P15Aid();

  explicit IdPrimeSim(Bytes atr = MdAtr());
  ~IdPrimeSim() override;

  // ---- set-up ----
  // The version text of DF30 ("v4.51" gives the 8-byte form, "4.3.5.D"
  // the longer one).
  void SetVersionText(const std::string& text) { versionText_ = text; }
  // The OS release level of the CPLC (its bytes 8 and 9); unset, the CPLC
  // holds filler there.
  void SetOsReleaseLevel(u16 level) { osReleaseLevel_ = level; }
  // Only the alternative MD AID is answered.
  void SetAlternativeAidOnly(bool on) { alternativeOnly_ = on; }
  // Conditions: 00 always, FF never, 0x10 | n PIN n verified, 0x40 the
  // secure channel open (read) or the command protected (update).
  void AddFile(u16 fid, Bytes content, u8 readCondition, u8 updateCondition);
  const Bytes& FileContent(u16 fid) const { return files_.at(fid).content; }
  void SetPin(u8 reference, const std::string& value, const std::string& puk, u8 tries = 3);
  u8 PinTries(u8 reference) const { return pins_.at(reference).tries; }
  const std::string& PinValue(u8 reference) const { return pins_.at(reference).value; }
  // 16 bytes (3DES) or 32 (AES) of the issuer master key.
  void SetMasterKey(const Bytes& key) { masterKey_ = key; }
  Bytes ChipSerial() const { return chipSerial_; }
  Bytes CardSerial() const { return cardSerial_; }
  Bytes Cplc() const;

  // ECC: the curve of the card's key-agreement key (OpenSSL name), the test
  // CA and a terminal certificate it issues; the chip authentication key.
  void SetCurve(const std::string& curve);
  struct TerminalIssue {
    std::string certificateHex;
    Bytes privateKey;  // the private value, of the curve's byte size
    Bytes publicKey;   // X || Y
  };
  // A certificate for a fresh terminal key, signed by the simulator's CA
  // (trusted) or by a stranger's (untrusted).
  TerminalIssue IssueTerminal(bool trusted);
  // The authority reference (tag 42) the certificates it issues name.
  void SetAuthorityReference(const Bytes& reference);
  // X || Y of the chip authentication key, as hexadecimal text.
  std::string ChipKeyHex() const;

  // ---- key slots ----
  // The modulus size a slot generates (2048 unless set).
  void SetKeySize(u8 reference, u32 bits);
  // The public key of a slot: an EVP_PKEY (up-referenced; the caller frees
  // it), or null when the slot is empty.
  void* PublicKeyOf(u8 reference) const;
  bool HasKey(u8 reference) const;
  // Key operations wait for the PIN of this reference (0: none).
  void SetKeyPin(u8 reference) { keyPin_ = reference; }
  // Private-key operations the card ran (sign, decipher, derive).
  u32 KeyOperations() const { return keyOperations_; }
  // Key headers written by PUT DATA.
  u32 KeyHeaders() const { return keyHeaders_; }

  // The 24-byte administrator key (three-key 3DES); PUT DATA of DF29
  // replaces it.
  void SetAdminKey(const Bytes& key) { adminKey_ = key; }
  const Bytes& AdminKey() const { return adminKey_; }
  bool AdminAuthenticated() const { return adminAuthenticated_; }
  // The FCP of the last CREATE FILE.
  const Bytes& LastCreated() const { return lastCreated_; }
  bool HasFile(u16 fid) const { return files_.count(fid) != 0; }

  // The applet's free memory in DF35 (0: not answered).
  void SetAppletMemory(u16 bytes) { appletMemory_ = bytes; }
  // RESET RETRY COUNTER of the administrator (P1 10) that the card ran.
  u32 AdminUnblocks() const { return adminUnblocks_; }

  // ---- the minidriver applet's file system (IdPrimeSimMinidriver.cpp) ----
  // The card information files of a fresh minidriver card: free space, 15
  // empty containers, PIN 1 ("Identification", reference 0x11) and, with
  // secondPin, PIN 2 ("Signature", 0x83) with the administrator key as
  // their unblocking credential, a file list with room for 64 entries, the
  // cache file and the container map. A SIS card also gets a key map of
  // its pregenerated key references.
  void InstallMinidriver(bool secondPin = true);
  // A file of the list (directory and name up to 8 characters).
  void AddListedFile(u16 fid, const std::string& directory, const std::string& name, Bytes content, u8 kind = 0x01);
  // The record of a listed file, or 0 when none is listed.
  u16 ListedFile(const std::string& directory, const std::string& name) const;
  // An RSA-2048 key of PIN 1 in the exchange slot of the container, under
  // the key reference, with a self-signed certificate in the compressed
  // form the card's issuer writes (01 00, the length, a zlib stream) as
  // mscp/kxcNN; the certificate's DER goes to certificateOut when given.
  bool ProvisionContainer(u32 index, u8 reference, const std::string& name, const std::string& certificateOut);
  // The IDPrime MD 830-revB as its issuer leaves it (made with Md830Atr):
  // applet 4.3.5.D on the platform's first OS release, the minidriver file
  // system, and the issued key in container 0 under the reference this
  // applet gives a container's RSA-2048 key-exchange key (0x31 + index).
  bool IssueMd830(const std::string& certificateOut);
  // A verified user PIN suffices to create and delete files.
  void SetUserManagesFiles(bool on) { userManagesFiles_ = on; }
  bool MayManageFiles() const;

  // ---- what a test looks at ----
  bool SessionOpen() const { return session_ != Session::None; }
  // Protected commands whose MAC the card refused.
  u32 BadMacCount() const { return badMacs_; }
  u32 RefusedCertificates() const { return refusedCertificates_; }
  u32 MutualAuthenticateFailures() const { return mutualFailures_; }
  // The last protected command as the card deciphered it (header and data).
  const Bytes& LastPlainCommand() const { return lastPlain_; }

 protected:
  SimResponse HandleProprietary(const SimApdu& apdu) override;
  SimResponse HandleSecureMessaging(const SimApdu& apdu) override;
  void PowerOn() override;
  void Reset() override;

 private:
  enum class Session { None, Des, Aes, Ecc };
  struct File {
    Bytes content;
    u8 readCondition;
    u8 updateCondition;
  };
  struct Pin {
    std::string value;
    std::string puk;
    u8 tries;
    u8 maximum;
    bool verified;
  };
  struct Ec;
  struct KeySlot;

  SimResponse Inner(const SimApdu& apdu, bool wasProtected);
  SimResponse Select(const SimApdu& apdu);
  SimResponse ReadBinary(const SimApdu& apdu, bool wasProtected);
  SimResponse UpdateBinary(const SimApdu& apdu, bool wasProtected);
  SimResponse GetData(const SimApdu& apdu);
  SimResponse GetDataObject(const SimApdu& apdu);
  SimResponse Verify(const SimApdu& apdu);
  SimResponse ChangeReference(const SimApdu& apdu);
  SimResponse ResetRetryCounter(const SimApdu& apdu);
  SimResponse Challenge();
  SimResponse ManageEnvironment(const SimApdu& apdu);
  SimResponse MutualExternal(const SimApdu& apdu);
  SimResponse GeneralAuthenticate(const SimApdu& apdu);
  SimResponse VerifyCertificate(const SimApdu& apdu);
  SimResponse TerminalExternal(const SimApdu& apdu);
  SimResponse InternalAuthenticate(const SimApdu& apdu);
  SimResponse KeyEnvironment(const SimApdu& apdu);
  SimResponse KeyOperation(const SimApdu& apdu);
  SimResponse PutKeyData(const SimApdu& apdu, bool wasProtected);
  SimResponse GetKeyData(const SimApdu& apdu);
  SimResponse GenerateKey(const SimApdu& apdu);
  SimResponse EraseKey(const SimApdu& apdu);
  // GET DATA of one domain parameter of a key's curve (A6 template), its
  // answer behind 61xx.
  SimResponse KeyCurveComponent(const SimApdu& apdu);
  SimResponse AdminResetRetryCounter(const SimApdu& apdu);
  SimResponse AppletData(u16 tag) const;
  // The MAC of the mutual authentication: the session MAC, or on the 940
  // P15 the same over whole blocks without padding.
  Bytes AuthMac(const Bytes& key, const Bytes& input) const;
  // Answers beyond 256 bytes wait for GET RESPONSE.
  SimResponse Long(Bytes data);
  SimResponse AdminExternal(const SimApdu& apdu);
  SimResponse CreateFile(const SimApdu& apdu);
  SimResponse DeleteFile();
  KeySlot& Slot(u8 reference);
  bool Allowed(u8 condition, bool wasProtected, bool update) const;
  void EndSession();

  u32 Block() const { return session_ == Session::Des ? 8 : 16; }
  void Increment();
  Bytes Mac(const Bytes& key, const Bytes& input) const;
  bool Cipher(const Bytes& key, Bytes* data, bool encrypt) const;

  std::string versionText_ = "v4.51";
  int osReleaseLevel_ = -1;
  // The tens digit of the applet version's minor number (odd: an MD
  // applet, even: SIS), -1 when the text has none.
  int MinorTens() const;
  bool alternativeOnly_ = false;
  bool applicationSelected_ = false;
  bool isSis_ = false;
  bool isP15_ = false;
  u16 appletMemory_ = 0x7FFF;
  u32 adminUnblocks_ = 0;
  std::map<u16, File> files_;
  u16 current_ = 0;
  std::map<u8, Pin> pins_;
  Bytes masterKey_;
  Bytes chipSerial_;
  Bytes cardSerial_;
  Bytes challenge_;
  u8 environment_ = 0;  // 1 AES exchange, 2 3DES exchange, 0x4F ECDH
  Session session_ = Session::None;
  Session pending_ = Session::None;
  Bytes encKey_;
  Bytes macKey_;
  Bytes counter_;
  Bytes pendingAnswer_;
  Bytes lastPlain_;
  u32 badMacs_ = 0;
  u32 refusedCertificates_ = 0;
  u32 mutualFailures_ = 0;
  std::unique_ptr<Ec> ec_;
  std::map<u8, std::unique_ptr<KeySlot>> slots_;
  u8 keyPin_ = 0x11;
  u8 seAlgorithm_ = 0;
  u8 seKey_ = 0;
  u8 seTemplate_ = 0;
  Bytes hash_;
  u32 keyOperations_ = 0;
  u32 keyHeaders_ = 0;
  Bytes adminKey_;
  bool adminAuthenticated_ = false;
  Bytes lastCreated_;
  bool userManagesFiles_ = false;
  // The command being answered came under secure messaging.
  bool currentProtected_ = false;
};
