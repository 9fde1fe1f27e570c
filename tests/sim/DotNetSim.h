// A simulated IDPrime .NET card: the card-module service "MSCM" called by
// remote invocation (80 C2, whole or in D8 FF FF chunks), answers behind
// 61xx for GET RESPONSE, exceptions as answers, PINs by role (the user PIN,
// the administrator's 3DES challenge-response key, further role PINs with
// their session-key change), a minidriver file system with access rules,
// and CAPI containers holding RSA keys. Its cryptography is OpenSSL's, so
// that the card side does not share code with the library.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class DotNetSim : public CardSim {
 public:
  using Bytes = std::vector<u8>;

  static Bytes DotNetAtr();

  // The version text decides the behaviours of major versions 6 and 7:
  // container properties from 6, key flags and garbage collection from 7.
  explicit DotNetSim(std::string version = "7.1.0.5");
  ~DotNetSim() override;

  void PowerOn() override;
  void Reset() override;

  // ---- set-up ----
  void SetVersion(const std::string& version) { version_ = version; }
  // A role's PIN (role 2: the administrator key, 8, 16 or 24 bytes).
  void SetPin(u8 role, const Bytes& value, u32 tries = 3);
  void SetFile(const std::string& path, const Bytes& content, const Bytes& rules = {0x06, 0x06, 0x04});
  void AddDirectory(const std::string& path);
  // On-card generation fails with a Cryptographic exception.
  void SetGenerationFails(bool on) { generationFails_ = on; }
  // Answers of up to 256 bytes come with the first response and 90 00
  // instead of behind 61xx.
  void SetInlineAnswers(bool on) { inlineAnswers_ = on; }
  // The next call of the method answers these bytes instead (planned
  // answers of one method are used in turn).
  void AnswerNext(u16 method, const Bytes& answer) { planned_[method].push_back(answer); }
  // The next call of the method answers this exception.
  void ThrowNext(u16 method, u16 type, bool fileSystem = false);
  void SetCardProperty(u8 property, const Bytes& value) { cardProperties_[property] = value; }
  Bytes CardProperty(u8 property) const {
    auto it = cardProperties_.find(property);
    return it == cardProperties_.end() ? Bytes() : it->second;
  }
  // A fresh RSA key of the size in the container's key spec (1 exchange,
  // 2 signature), made as the card would make it; the container's role
  // stays (1 for a new container).
  bool MakeKey(u8 container, u8 spec, u32 bits = 1024);
  // A self-signed X.509 certificate (DER) of the container key.
  Bytes SelfSignedCertificate(u8 container, u8 spec, const std::string& commonName) const;
  // The DER SubjectPublicKeyInfo of the container key.
  Bytes PublicKeyInfo(u8 container, u8 spec) const;
  void RemoveFile(const std::string& path) { files_.erase(path); }
  std::vector<std::string> FileNames() const;

  // ---- inspection ----
  u32 Tries(u8 role) const;
  bool Authenticated(u8 role) const;
  Bytes Pin(u8 role) const;
  bool HasFile(const std::string& path) const { return files_.count(path) != 0; }
  Bytes File(const std::string& path) const;
  bool HasDirectory(const std::string& path) const { return directories_.count(path) != 0; }
  Bytes FileRules(const std::string& path) const;
  u32 GarbageCollections() const { return collections_; }
  // Method codes in the order called, and the chunk APDUs received.
  const std::vector<u16>& Calls() const { return calls_; }
  u32 Chunks() const { return chunks_; }
  // The argument bytes of the last call.
  const Bytes& LastArguments() const { return lastArguments_; }
  bool HasKey(u8 container, u8 spec) const;
  bool KeyImported(u8 container, u8 spec) const;
  u8 ContainerRole(u8 container) const;
  u32 ContainerCount() const;
  // PKCS#1 v1.5 with SHA-256 over the message, checked with the key's
  // public part.
  bool VerifyPkcs1Sha256(u8 container, u8 spec, const Bytes& message, const Bytes& signature) const;
  // PKCS#1 v1.5 encryption with the key's public part.
  Bytes EncryptPkcs1(u8 container, u8 spec, const Bytes& plain) const;

 private:
  struct Key;
  struct Container;
  struct RolePin {
    Bytes value;
    u32 tries = 3;
    u32 maxTries = 3;
    bool authenticated = false;
    Bytes sessionRandom;
  };
  struct SimFileEntry {
    Bytes content;
    Bytes rules;
  };
  class Reader;

  SimResponse HandleProprietary(const SimApdu& apdu) override;
  SimResponse GetResponse(const SimApdu& apdu);
  SimResponse Deliver(Bytes answer);
  Bytes Call(u16 method, Reader& args);
  Bytes Exception(u16 type, bool fileSystem = false) const;
  Bytes WrongPin(u8 role, bool eightBytes = false);
  bool RoleOk(u8 role) const;
  bool MayChange(const std::string& path) const;
  u32 Major() const;
  Bytes AdminResponse() const;
  void ClearSecurity();

  std::string version_;
  std::map<u8, RolePin> pins_;
  std::map<std::string, SimFileEntry> files_;
  std::map<std::string, Bytes> directories_;
  std::map<u8, Bytes> cardProperties_;
  std::map<u8, std::shared_ptr<Container>> containers_;
  std::map<u16, std::deque<Bytes>> planned_;
  Bytes challenge_;
  Bytes pending_;
  Bytes chunkData_;
  u32 chunkExpected_ = 0;
  bool generationFails_ = false;
  bool inlineAnswers_ = false;
  u32 collections_ = 0;
  u32 chunks_ = 0;
  std::vector<u16> calls_;
  Bytes lastArguments_;
};
