// PKCS#15 images for the profile tests: DER builders for the directory
// entries and files, and a fixture that puts an application under
// 3F00 5015 onto the fake card (ODF 5031, TokenInfo 5032, AODF 4401, PrKDF
// 4402, CDF 4403, DODF 4404, PuKDF 4405, SKDF 4406, trusted CDF 4407,
// useful CDF 4408) and starts the profile on it.
#pragma once

#include <memory>
#include <string>

#include "ProfileTestSupport.h"
#include "profiles/ProfilePKCS15.h"

namespace p15 {

inline Bytes Tlv(u8 tag, const Bytes& value) {
  Bytes out{tag};
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline ByteString View(const DerValue& value) {
  return ByteString{value.length, const_cast<u8*>(value.data)};
}

inline Bytes Str(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Int(u32 value) {
  Bytes out;
  if (value >= 0x800000) out.push_back(static_cast<u8>(value >> 24));
  if (value >= 0x8000) out.push_back(static_cast<u8>(value >> 16));
  if (value >= 0x80) out.push_back(static_cast<u8>(value >> 8));
  out.push_back(static_cast<u8>(value));
  return out;
}

inline const Bytes kApp = {0x3F, 0x00, 0x50, 0x15};
inline Bytes AppFile(u8 high, u8 low) { return Cat({kApp, Bytes{high, low}}); }

// Path ::= SEQUENCE { path, index, length }.
inline Bytes PathValue(const Bytes& path, int length = -1) {
  Bytes inner = Tlv(0x04, path);
  if (length >= 0) inner = Cat({inner, Tlv(0x02, Int(0)), Tlv(0x80, Int(static_cast<u32>(length)))});
  return Tlv(0x30, inner);
}

struct Common {
  std::string label;
  Bytes flags;  // CommonObjectFlags bit string content (unused-bits byte first); empty: none
  Bytes authId;
  int userConsent = -1;
};

inline Bytes CommonValue(const Common& c) {
  Bytes inner;
  if (!c.label.empty()) inner = Cat({inner, Tlv(0x0C, Str(c.label))});
  if (!c.flags.empty()) inner = Cat({inner, Tlv(0x03, c.flags)});
  if (!c.authId.empty()) inner = Cat({inner, Tlv(0x04, c.authId)});
  if (c.userConsent >= 0) inner = Cat({inner, Tlv(0x02, Int(static_cast<u32>(c.userConsent)))});
  return Tlv(0x30, inner);
}

struct Pin {
  std::string label;
  Bytes authId;
  u8 flags = 0xC0;    // case-sensitive, local
  Bytes unblockedBy;  // the common authentication id: the PUK's own id
  u32 type = 1;
  u32 minLength = 4;
  u32 storedLength = 8;
  int maxLength = 8;
  int reference = -1;
  std::string lastChange;
};

inline Bytes PinObject(const Pin& p) {
  Bytes common = CommonValue(Common{p.label, {}, p.unblockedBy});
  Bytes attributes = Cat({Tlv(0x03, Bytes{0x00, p.flags}), Tlv(0x0A, Int(p.type)),
                          Tlv(0x02, Int(p.minLength)), Tlv(0x02, Int(p.storedLength))});
  if (p.maxLength >= 0) attributes = Cat({attributes, Tlv(0x02, Int(static_cast<u32>(p.maxLength)))});
  if (p.reference >= 0) attributes = Cat({attributes, Tlv(0x80, Int(static_cast<u32>(p.reference)))});
  if (!p.lastChange.empty()) attributes = Cat({attributes, Tlv(0x18, Str(p.lastChange))});
  return Tlv(0x30, Cat({common, Tlv(0x30, Tlv(0x04, p.authId)), Tlv(0xA1, Tlv(0x30, attributes))}));
}

inline Pin MakePinObject(const std::string& label, u8 id, u8 flags) {
  Pin p;
  p.label = label;
  p.authId = {id};
  p.flags = flags;
  return p;
}
inline Pin UserPin(const std::string& label, u8 id) { return MakePinObject(label, id, 0xC0); }
inline Pin Puk(const std::string& label, u8 id) { return MakePinObject(label, id, 0xC2); }
inline Pin SoPin(const std::string& label, u8 id) { return MakePinObject(label, id, 0xC1); }

struct Key {
  std::string label;
  Bytes id;
  Bytes authId;
  Bytes path;
  bool ec = false;
  int keyReference = -1;
  int userConsent = -1;
};

inline Bytes KeyObject(const Key& k) {
  // Usage: decrypt and sign.
  Bytes commonKey = Cat({Tlv(0x04, k.id), Tlv(0x03, Bytes{0x05, 0x60})});
  if (k.keyReference >= 0) commonKey = Cat({commonKey, Tlv(0x02, Int(static_cast<u32>(k.keyReference)))});
  Bytes typed =
      k.ec ? Tlv(0x30, Cat({PathValue(k.path),
                            Tlv(0x30, Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07})}))
           : Tlv(0x30, Cat({PathValue(k.path), Tlv(0x02, Bytes{0x08, 0x00})}));
  Common c{k.label, {}, k.authId, k.userConsent};
  return Tlv(k.ec ? 0xA0 : 0x30, Cat({CommonValue(c), Tlv(0x30, commonKey), Tlv(0xA1, typed)}));
}

struct Certificate {
  std::string label;
  Bytes id;
  Bytes path;
  Bytes authId = {};
};

inline Bytes CertificateObject(const Certificate& c) {
  return Tlv(0x30, Cat({CommonValue(Common{c.label, {}, c.authId}), Tlv(0x30, Tlv(0x04, c.id)),
                        Tlv(0xA1, Tlv(0x30, PathValue(c.path)))}));
}

struct Data {
  std::string label;
  std::string application;
  Bytes path;
  Bytes authId = {};
  Bytes flags = {0x06, 0x40};  // modifiable
  int length = -1;
};

inline Bytes DataObject(const Data& d) {
  return Tlv(0x30, Cat({CommonValue(Common{d.label, d.flags, d.authId}),
                        Tlv(0x30, Tlv(0x0C, Str(d.application))), Tlv(0xA1, PathValue(d.path, d.length))}));
}

inline Bytes OdfEntry(u8 kind, const Bytes& path) {
  return Tlv(static_cast<u8>(0xA0 | kind), PathValue(path));
}

struct TokenInfo {
  TokenInfo() = default;
  explicit TokenInfo(const Bytes& s, const std::string& l = "Test Token", const std::string& m = "")
      : serial(s), label(l), manufacturer(m) {}
  Bytes serial;
  std::string label = "Test Token";
  std::string manufacturer;
  Bytes lastUpdatePath;
};

inline Bytes TokenInfoFile(const TokenInfo& t) {
  Bytes inner = Cat({Tlv(0x02, Int(0)), Tlv(0x04, t.serial)});
  if (!t.manufacturer.empty()) inner = Cat({inner, Tlv(0x0C, Str(t.manufacturer))});
  if (!t.label.empty()) inner = Cat({inner, Tlv(0x80, Str(t.label))});
  inner = Cat({inner, Tlv(0x03, Bytes{0x06, 0x40})});
  if (!t.lastUpdatePath.empty()) inner = Cat({inner, Tlv(0xA5, PathValue(t.lastUpdatePath))});
  return Tlv(0x30, inner);
}

// EF(DIR) record: application template with AID and path.
inline Bytes DirRecord(const Bytes& path, const Bytes& ddo = {}) {
  const Bytes aid = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
  Bytes inner = Cat({Tlv(0x4F, aid), Tlv(0x51, path)});
  if (!ddo.empty()) inner = Cat({inner, Tlv(0x73, ddo)});
  return Tlv(0x61, inner);
}

// The profile with its protected state reachable.
class Profile : public CProfilePKCS15 {
 public:
  using CProfilePKCS15::counterCache_;
  using CProfilePKCS15::CProfilePKCS15;
  using CProfilePKCS15::lastUpdatePath_;
};

// The directory files and objects of one test card.
struct Image {
  Bytes aodf;
  Bytes prkdf;
  Bytes cdf;
  Bytes dodf;
  Bytes pukdf;
  Bytes skdf;
  Bytes trustedCdf;
  Bytes usefulCdf;
  TokenInfo tokenInfo;
  // Extra ODF entries after the standard ones.
  Bytes extraOdf;
};

class Pkcs15Test : public ProfileTraceTest {
 protected:
  void Load(const Image& image) {
    Bytes odf;
    auto add = [&](u8 kind, const Bytes& file, u8 low) {
      if (file.empty()) return;
      card.files[PathKey(AppFile(0x44, low))] = file;
      odf = Cat({odf, OdfEntry(kind, AppFile(0x44, low))});
    };
    add(0, image.prkdf, 0x02);
    add(1, image.pukdf, 0x05);
    add(3, image.skdf, 0x06);
    add(4, image.cdf, 0x03);
    add(5, image.trustedCdf, 0x07);
    add(6, image.usefulCdf, 0x08);
    add(7, image.dodf, 0x04);
    add(8, image.aodf, 0x01);
    odf = Cat({odf, image.extraOdf});
    card.files[PathKey(AppFile(0x50, 0x31))] = odf;
    card.files[PathKey(AppFile(0x50, 0x32))] = TokenInfoFile(image.tokenInfo);
  }
  // A fresh profile of the loaded card; the result of Initialize.
  CK_RV Start(u32 index = 0) {
    const Bytes record = DirRecord(kApp);
    profile.reset(new Profile(&card, &cache, record.data(), static_cast<u32>(record.size())));
    profile->DecodeEfDir();
    profile->ApplyApplicationId();
    profile->SetIndex(index);
    return profile->Initialize();
  }
  // A card with user PINs "PIN A" (id 01) and "PIN B" (id 02) and an SO PIN.
  static Bytes StandardAodf() {
    Pin a = UserPin("PIN A", 0x01);
    a.unblockedBy = {0x11};
    return Cat({PinObject(a), PinObject(Puk("PUK A", 0x11)), PinObject(SoPin("SO PIN", 0x03)),
                PinObject(UserPin("PIN B", 0x02))});
  }
  static Bytes Label(const ByteString& value) { return Bytes(value.value, value.value + value.length); }
  static std::string Text(const ByteString& value) {
    return std::string(value.value, value.value + value.length);
  }

  FakeReader reader;
  FakeCard card{&reader};
  FakeCache cache;
  std::unique_ptr<Profile> profile;
};

}  // namespace p15
