// Stand-ins for the token, certificate and translation services of the
// placeholder engine: plain records handed through the engine's opaque
// pointers, and services that read them.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/Expand.h"

namespace expand_test {

struct FakeToken {
  u32 slotId = 4;
  bool present = true;
  std::string slotDescription = "Reader 0";
  std::string serial = "1234567890ABCDEF";
  std::string manufacturer = "Maker";
  std::string label = "My Token";
  std::string model = "PIV 2";
  u32 flags = 0x40D;
  bool singlePin = false;
};

struct FakeCertificate {
  long long secondsLeft = 5 * 86400;
  std::string subjectCn = "Alice";
  std::string upn = "alice@example.org";
};

struct FakeNode {
  u32 slotId = 0;
  std::string label;
  FakeCertificate* certificate = nullptr;
};

inline TokenListEntry* AsToken(FakeToken* token) { return reinterpret_cast<TokenListEntry*>(token); }
inline const CDerCertificate* AsCertificate(const FakeCertificate* certificate) {
  return reinterpret_cast<const CDerCertificate*>(certificate);
}
inline const CertListEntry* AsNode(const FakeNode* node) {
  return reinterpret_cast<const CertListEntry*>(node);
}

// Translated texts of the tests, by number.
inline std::map<u32, std::string>& Texts() {
  static std::map<u32, std::string> texts;
  return texts;
}

// Tokens the fake list knows, by slot id.
inline std::map<u32, FakeToken>& Tokens() {
  static std::map<u32, FakeToken> tokens;
  return tokens;
}

inline bool Copy(const std::string& text, char* buffer, u32 size) {
  if (text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

inline void RegisterFakeServices() {
  ExpandServices services{};
  services.tokenListActive = [] { return true; };
  services.tokenContextFind = [](u32 slotId, const char* label) -> TokenListEntry* {
    for (auto& [id, token] : Tokens()) {
      if ((slotId && id == slotId) || (label && token.label == label)) return AsToken(new FakeToken(token));
    }
    return nullptr;
  };
  services.tokenContextCreate = [](TokenListEntry*, u32 slotId) -> TokenListEntry* {
    auto found = Tokens().find(slotId);
    return found == Tokens().end() ? nullptr : AsToken(new FakeToken(found->second));
  };
  services.tokenContextFree = [](TokenListEntry* context) { delete reinterpret_cast<FakeToken*>(context); };
  services.tokenFields = [](const TokenListEntry* context, ExpandTokenFields* fields) {
    auto* token = reinterpret_cast<const FakeToken*>(context);
    *fields = {token->slotId,
               token->present,
               token->slotDescription.c_str(),
               token->serial.c_str(),
               token->manufacturer.c_str(),
               token->label.c_str(),
               token->model.c_str(),
               token->flags};
    return true;
  };
  services.tokenValue = [](const ExpandScope& scope, const char* name, char* value, u32 size) {
    auto* token = reinterpret_cast<const FakeToken*>(scope.token);
    if (std::strcmp(name, "token-single-pin") == 0) return Copy(token->singlePin ? "yes" : "no", value, size);
    if (std::strcmp(name, "token-empty") == 0) return Copy("no", value, size);
    return false;
  };
  services.nodeSlotId = [](const CertListEntry* node) {
    return reinterpret_cast<const FakeNode*>(node)->slotId;
  };
  services.nodeLabel = [](const CertListEntry* node) {
    return reinterpret_cast<const FakeNode*>(node)->label.c_str();
  };
  services.nodeCertificate = [](const CertListEntry* node) {
    return AsCertificate(reinterpret_cast<const FakeNode*>(node)->certificate);
  };
  services.certificateValue = [](const ExpandScope& scope, const char* name, char* value, u32 size) {
    auto* certificate = reinterpret_cast<const FakeCertificate*>(scope.certificate);
    long long left = certificate->secondsLeft > 0 ? certificate->secondsLeft : 0;
    if (std::strcmp(name, "expire") == 0) return Copy(std::to_string(left), value, size);
    if (std::strcmp(name, "expire:days") == 0)
      return Copy(std::to_string((left + 86399) / 86400), value, size);
    if (std::strcmp(name, "subject:2.5.4.3") == 0) return Copy(certificate->subjectCn, value, size);
    if (std::strcmp(name, "upn") == 0) return Copy(certificate->upn, value, size);
    return false;
  };
  services.translatedText = [](u32 id, char* buffer, u32 size) {
    auto found = Texts().find(id);
    return found != Texts().end() && Copy(found->second, buffer, size);
  };
  ExpandRegisterServices(services);
}

}  // namespace expand_test
