// The key slots of the simulated IDPrime card: MSE SET of the key and the
// algorithm byte, PSO HASH, COMPUTE DIGITAL SIGNATURE and DECIPHER (RSA
// and ECDH), GENERATE ASYMMETRIC KEY PAIR, the key templates of PUT DATA
// and GET DATA, and the erase commands. The cryptography is OpenSSL's.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "sim/IdPrimeSimKeySlot.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwNotFound = 0x6A88;

void PutLength(Bytes* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<u8>(length));
  } else if (length < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<u8>(length));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<u8>(length >> 8));
    out->push_back(static_cast<u8>(length));
  }
}

void PutTlv(Bytes* out, u32 tag, const Bytes& value) {
  if (tag > 0xFF) out->push_back(static_cast<u8>(tag >> 8));
  out->push_back(static_cast<u8>(tag));
  PutLength(out, value.size());
  out->insert(out->end(), value.begin(), value.end());
}

bool ReadTlv(const Bytes& in, size_t end, size_t* at, u32* tag, size_t* value, size_t* length) {
  if (*at >= end) return false;
  u32 t = in[(*at)++];
  if ((t & 0x1F) == 0x1F) {
    if (*at >= end) return false;
    t = t << 8 | in[(*at)++];
  }
  if (*at >= end) return false;
  size_t n = in[(*at)++];
  if (n == 0x81 || n == 0x82) {
    const size_t bytes = n - 0x80;
    if (*at + bytes > end) return false;
    n = bytes == 1 ? in[*at] : (size_t{in[*at]} << 8 | in[*at + 1]);
    *at += bytes;
  } else if (n > 0x80) {
    return false;
  }
  if (n > end - *at) return false;
  *tag = t;
  *value = *at;
  *length = n;
  *at += n;
  return true;
}

struct Group {
  const char* name;
  Bytes oid;  // DER, with tag and length
  size_t width;
};

const Group kGroups[] = {
    {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32},
    {"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 48},
    {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 66},
};

const Group* GroupByOid(const Bytes& oid) {
  for (const Group& g : kGroups)
    if (g.oid == oid) return &g;
  return nullptr;
}
const Group* GroupByName(const std::string& name) {
  for (const Group& g : kGroups)
    if (name == g.name) return &g;
  return nullptr;
}

Bytes BnBytes(const BIGNUM* n, size_t width = 0) {
  Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
  return out;
}

Bytes RsaPart(EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return {};
  Bytes out = BnBytes(n);
  BN_clear_free(n);
  return out;
}

// The RSA key of the written parts; d from e and the primes.
EVP_PKEY* BuildRsa(const std::map<u8, Bytes>& parts) {
  for (u8 tag : {0x81, 0x82, 0x92, 0x93, 0x94, 0x95, 0x96})
    if (!parts.count(tag)) return nullptr;
  auto bn = [&](u8 tag) {
    return BN_bin2bn(parts.at(tag).data(), static_cast<int>(parts.at(tag).size()), nullptr);
  };
  BIGNUM *n = bn(0x81), *e = bn(0x82), *p = bn(0x92), *q = bn(0x93), *qi = bn(0x94), *dp = bn(0x95),
         *dq = bn(0x96);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q), *phi = BN_new(), *d = BN_new();
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BN_mul(phi, p1, q1, ctx);
  EVP_PKEY* key = nullptr;
  if (!BN_is_zero(p) && !BN_is_zero(n) && BN_mod_inverse(d, e, phi, ctx)) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (EVP_PKEY_fromdata_init(pctx) != 1 || EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
  }
  for (BIGNUM* b : {n, e, p, q, qi, dp, dq, p1, q1, phi, d}) BN_clear_free(b);
  BN_CTX_free(ctx);
  return key;
}

EVP_PKEY* BuildEc(const std::string& group, const Bytes& point, const Bytes& privateValue) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  BIGNUM* priv = BN_bin2bn(privateValue.data(), static_cast<int>(privateValue.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_clear_free(priv);
  return key;
}

const EVP_MD* HashOfNibble(u8 nibble, bool md5ForOne) {
  switch (nibble) {
    case 1:
      return md5ForOne ? EVP_md5() : EVP_sha1();
    case 3:
      return EVP_sha224();
    case 4:
      return EVP_sha256();
    case 5:
      return EVP_sha384();
    case 6:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

}  // namespace

IdPrimeSim::KeySlot& IdPrimeSim::Slot(u8 reference) {
  auto& slot = slots_[reference];
  if (!slot) slot = std::make_unique<KeySlot>();
  return *slot;
}

void IdPrimeSim::SetKeySize(u8 reference, u32 bits) { Slot(reference).bits = bits; }

bool IdPrimeSim::HasKey(u8 reference) const {
  auto slot = slots_.find(reference);
  return slot != slots_.end() && slot->second->key;
}

void* IdPrimeSim::PublicKeyOf(u8 reference) const {
  auto slot = slots_.find(reference);
  if (slot == slots_.end() || !slot->second->key) return nullptr;
  EVP_PKEY_up_ref(slot->second->key);
  return slot->second->key;
}

SimResponse IdPrimeSim::Long(Bytes data) {
  // Under secure messaging the protected answer is what gets split; a plain
  // command's answer is split here, also while a session is open.
  const size_t part = 256;
  if (data.size() <= part || currentProtected_) return SimResponse{std::move(data), kSwOk};
  pendingAnswer_.assign(data.begin() + static_cast<std::ptrdiff_t>(part), data.end());
  data.resize(part);
  const size_t rest = pendingAnswer_.size();
  return SimResponse{std::move(data), static_cast<u16>(0x6100 | (rest >= 256 ? 0 : rest))};
}

SimResponse IdPrimeSim::KeyEnvironment(const SimApdu& apdu) {
  seTemplate_ = apdu.p2;
  seAlgorithm_ = apdu.data[2];
  seKey_ = apdu.data[5];
  hash_.clear();
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::KeyOperation(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (apdu.p1 == 0x90) {
    if (seTemplate_ != 0xB6 || d.size() < 2 || d[0] != 0x90 || d[1] + 2u != d.size())
      return SimResponse::Status(kSwWrongData);
    hash_.assign(d.begin() + 2, d.end());
    // The card gives the hash back: at once when asked for, else (a plain
    // command, as T=0 carries it) behind GET RESPONSE.
    if (apdu.hasLe) return SimResponse{hash_, kSwOk};
    if (currentProtected_) return SimResponse::Status(kSwOk);
    pendingAnswer_ = hash_;
    return SimResponse::Status(static_cast<u16>(0x6100 | hash_.size()));
  }
  if (keyPin_ && pins_.count(keyPin_) && !pins_.at(keyPin_).verified) return SimResponse::Status(kSwSecurity);
  auto found = slots_.find(seKey_);
  if (found == slots_.end() || !found->second->key) return SimResponse::Status(kSwNotFound);
  EVP_PKEY* key = found->second->key;
  const bool rsa = EVP_PKEY_is_a(key, "RSA");
  Bytes out;
  if (apdu.p1 == 0x9E) {
    if (seTemplate_ != 0xB6 || hash_.empty()) return SimResponse::Status(kSwConditions);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_sign_init(ctx) == 1;
    const u8 low = seAlgorithm_ & 0x0F;
    const u8 high = seAlgorithm_ >> 4;
    size_t width = 0;
    if (rsa && low == 0x05) {
      const EVP_MD* md = HashOfNibble(high, false);
      ok = ok && md && EVP_MD_get_size(md) == static_cast<int>(hash_.size()) &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    } else if (rsa && (low == 0x02 || (low == 0x01 && high == 1))) {
      ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
      if (high) {
        const EVP_MD* md = HashOfNibble(high, low == 0x01);
        ok = ok && md && EVP_MD_get_size(md) == static_cast<int>(hash_.size()) &&
             EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
      }
    } else if (!rsa && low == 0x04) {
      width = GroupByName(found->second->group) ? GroupByName(found->second->group)->width : 0;
      ok = ok && width;
    } else {
      ok = false;
    }
    size_t n = 0;
    ok = ok && EVP_PKEY_sign(ctx, nullptr, &n, hash_.data(), hash_.size()) == 1;
    if (ok) {
      out.resize(n);
      ok = EVP_PKEY_sign(ctx, out.data(), &n, hash_.data(), hash_.size()) == 1;
      out.resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    hash_.clear();
    if (!ok) return SimResponse::Status(kSwWrongData);
    if (!rsa) {
      // DER to r || s.
      const u8* p = out.data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
      if (!sig) return SimResponse::Status(kSwWrongData);
      Bytes plain = BnBytes(ECDSA_SIG_get0_r(sig), width);
      const Bytes s = BnBytes(ECDSA_SIG_get0_s(sig), width);
      plain.insert(plain.end(), s.begin(), s.end());
      ECDSA_SIG_free(sig);
      out = plain;
    }
    ++keyOperations_;
    return Long(std::move(out));
  }
  // DECIPHER: 81 and an RSA cryptogram, 00 and an EC point; 80 84 takes the
  // cryptogram alone.
  if (seTemplate_ != 0xB8 || d.empty()) return SimResponse::Status(kSwConditions);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = false;
  if (rsa) {
    Bytes input = d;
    if (apdu.p2 == 0x86) {
      if (d[0] != 0x81) return EVP_PKEY_CTX_free(ctx), SimResponse::Status(kSwWrongData);
      input.erase(input.begin());
    }
    ok = EVP_PKEY_decrypt_init(ctx) == 1;
    const u8 low = seAlgorithm_ & 0x0F;
    if (low == 0x0D) {
      const EVP_MD* md = HashOfNibble(seAlgorithm_ >> 4, false);
      ok = ok && md && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1;
    } else if (seAlgorithm_ == 0x1A || seAlgorithm_ == 0x12) {
      ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    } else {
      ok = false;
    }
    size_t n = 0;
    ok = ok && EVP_PKEY_decrypt(ctx, nullptr, &n, input.data(), input.size()) == 1;
    if (ok) {
      out.resize(n);
      ok = EVP_PKEY_decrypt(ctx, out.data(), &n, input.data(), input.size()) == 1;
      out.resize(n);
    }
  } else if (apdu.p2 == 0x86 && seAlgorithm_ == 0x00 && d.size() > 2 && d[0] == 0x00 && d[1] == 0x04) {
    const Bytes point(d.begin() + 1, d.end());
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, found->second->group.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (EVP_PKEY_fromdata_init(pctx) == 1 &&
        EVP_PKEY_fromdata(pctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      size_t n = 0;
      ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
           EVP_PKEY_derive(ctx, nullptr, &n) == 1;
      if (ok) {
        out.resize(n);
        ok = EVP_PKEY_derive(ctx, out.data(), &n) == 1;
        out.resize(n);
      }
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return SimResponse::Status(kSwWrongData);
  ++keyOperations_;
  return Long(std::move(out));
}

SimResponse IdPrimeSim::PutKeyData(const SimApdu& apdu, bool wasProtected) {
  const Bytes& d = apdu.data;
  if (apdu.p1 != 0x00 || apdu.p2 != 0xFF) return SimResponse::Status(kSwWrongP1P2);
  if (d.size() >= 2 && d[0] == 0xA5) {
    // A5 L DF 29 n key: the administrator key, once it authenticated.
    if (d.size() < 5 || d[1] + 2u != d.size() || d[4] + 5u != d.size())
      return SimResponse::Status(kSwWrongData);
    if (d[2] != 0xDF || d[3] != 0x29) return SimResponse::Status(kSwOk);
    if (!adminAuthenticated_) return SimResponse::Status(kSwSecurity);
    adminKey_.assign(d.begin() + 5, d.end());
    return SimResponse::Status(kSwOk);
  }
  if (d.size() < 7 || d[0] != 0xB6 || d[1] != 0x03 || d[3] != 0x01) return SimResponse::Status(kSwWrongData);
  const u8 reference = d[4];
  const bool privatePart = d[2] == 0x84;
  size_t at = 5, value = 0, length = 0;
  u32 tag = 0;
  if (!ReadTlv(d, d.size(), &at, &tag, &value, &length)) return SimResponse::Status(kSwWrongData);
  KeySlot& slot = Slot(reference);
  if (privatePart && tag != 0x7F48) {
    // A key header: its size (DF25 RSA, DF34 EC) and access rules.
    at = 5;
    while (at < d.size()) {
      if (!ReadTlv(d, d.size(), &at, &tag, &value, &length)) return SimResponse::Status(kSwWrongData);
      if (tag == 0xDF25 && length == 2) slot.bits = static_cast<u32>(d[value] << 8 | d[value + 1]);
    }
    ++keyHeaders_;
    return SimResponse::Status(kSwOk);
  }
  if (at != d.size() || tag != (privatePart ? 0x7F48u : 0x7F49u)) return SimResponse::Status(kSwWrongData);
  const size_t end = value + length;
  for (size_t in = value; in < end;) {
    size_t v = 0, l = 0;
    u32 t = 0;
    if (!ReadTlv(d, end, &in, &t, &v, &l)) return SimResponse::Status(kSwWrongData);
    const Bytes part(d.begin() + static_cast<std::ptrdiff_t>(v),
                     d.begin() + static_cast<std::ptrdiff_t>(v + l));
    if (t == 0x06) {
      // The curve: an OID element of its own, under class 0C only.
      if (!wasProtected) return SimResponse::Status(kSwConditions);
      Bytes oid = {0x06, static_cast<u8>(l)};
      oid.insert(oid.end(), part.begin(), part.end());
      const Group* group = GroupByOid(oid);
      if (!group) return SimResponse::Status(kSwWrongData);
      slot.Drop();
      slot.rsa.clear();
      slot.group = group->name;
      slot.point.clear();
      slot.privateValue.clear();
      continue;
    }
    if (privatePart && t >= 0x81 && t <= 0x90 && !wasProtected) return SimResponse::Status(kSwConditions);
    if (privatePart && t == 0x86) {
      slot.point = part;
    } else if (privatePart && t == 0x90) {
      slot.privateValue = part;
    } else if (privatePart && t >= 0x92 && t <= 0x96) {
      slot.Drop();
      slot.group.clear();
      slot.rsa[static_cast<u8>(t)] = part;
    } else if (!privatePart && (t == 0x81 || t == 0x82)) {
      slot.rsa[static_cast<u8>(t)] = part;
    }
  }
  // Key complete: built now.
  if (!slot.group.empty() && !slot.point.empty() && !slot.privateValue.empty()) {
    slot.Drop();
    slot.key = BuildEc(slot.group, slot.point, slot.privateValue);
  } else if (slot.group.empty() && slot.rsa.size() == 7) {
    slot.Drop();
    slot.key = BuildRsa(slot.rsa);
    if (slot.key) slot.bits = static_cast<u32>(EVP_PKEY_get_bits(slot.key));
  }
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::GetKeyData(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  const u8 reference = d[4];
  auto found = slots_.find(reference);
  if (found == slots_.end() || !found->second->key || d[5] != 0x7F || d[6] != 0x49)
    return SimResponse::Status(kSwNotFound);
  KeySlot& slot = *found->second;
  const bool rsa = EVP_PKEY_is_a(slot.key, "RSA");
  Bytes head(d.begin(), d.begin() + 5);
  if (d.size() == 8 && d[7] == 0x80) {
    if (!rsa) return SimResponse::Status(kSwNotFound);
    Bytes body;
    PutTlv(&body, 0x81, RsaPart(slot.key, OSSL_PKEY_PARAM_RSA_N));
    PutTlv(&body, 0x82, RsaPart(slot.key, OSSL_PKEY_PARAM_RSA_E));
    // The card writes the modulus length in the long form always.
    Bytes out = head;
    out.insert(out.end(),
               {0x7F, 0x49, 0x82, static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())});
    out.insert(out.end(), body.begin(), body.end());
    return Long(std::move(out));
  }
  if (d.size() == 10 && d[7] == 0x02 && (d[8] == 0x06 || d[8] == 0x86)) {
    if (rsa) return SimResponse::Status(kSwNotFound);
    const Group* group = GroupByName(slot.group);
    if (!group) return SimResponse::Status(kSwNotFound);
    Bytes inner;
    if (d[8] == 0x06) {
      inner = group->oid;
    } else {
      PutTlv(&inner, 0x86, slot.point);
    }
    Bytes out = head;
    PutTlv(&out, 0x7F49, inner);
    return Long(std::move(out));
  }
  return SimResponse::Status(kSwWrongData);
}

SimResponse IdPrimeSim::KeyCurveComponent(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  const u8 tag = d[8];
  if (d[5] != 0x7F || d[6] != 0x49 || d[7] != 0x02 || d[9] != 0x00 || tag < 0x81 || tag > 0x85)
    return SimResponse::Status(kSwWrongData);
  auto found = slots_.find(d[4]);
  if (found == slots_.end() || !found->second->key) return SimResponse::Status(kSwNotFound);
  const Group* named = GroupByName(found->second->group);
  if (!named) return SimResponse::Status(kSwNotFound);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(EC_curve_nist2nid(named->name));
  if (!group) return SimResponse::Status(kSwNotFound);
  const size_t width = named->width;
  Bytes value;
  if (tag == 0x84) {
    value.resize(1 + 2 * width);
    EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, value.data(),
                       value.size(), nullptr);
  } else if (tag == 0x85) {
    value = BnBytes(EC_GROUP_get0_order(group), width);
  } else {
    BIGNUM* parts[3] = {BN_new(), BN_new(), BN_new()};
    EC_GROUP_get_curve(group, parts[0], parts[1], parts[2], nullptr);
    value = BnBytes(parts[tag - 0x81], width);
    for (BIGNUM* part : parts) BN_free(part);
  }
  EC_GROUP_free(group);
  // The request's first 7 bytes, then one length byte each.
  Bytes out(d.begin(), d.begin() + 7);
  out.push_back(static_cast<u8>(value.size() + 2));
  out.push_back(tag);
  out.push_back(static_cast<u8>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  pendingAnswer_ = out;
  return SimResponse::Status(static_cast<u16>(0x6100 | out.size()));
}

SimResponse IdPrimeSim::GenerateKey(const SimApdu& apdu) {
  if (apdu.p1 != 0x02) return SimResponse::Status(kSwWrongP1P2);
  if (keyPin_ && pins_.count(keyPin_) && !pins_.at(keyPin_).verified) return SimResponse::Status(kSwSecurity);
  KeySlot& slot = Slot(apdu.p2);
  slot.Drop();
  Bytes out;
  if (!slot.group.empty()) {
    slot.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", slot.group.c_str());
    if (!slot.key) return SimResponse::Status(kSwWrongData);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(slot.key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
    slot.point.assign(n, 0);
    EVP_PKEY_get_octet_string_param(slot.key, OSSL_PKEY_PARAM_PUB_KEY, slot.point.data(), n, &n);
    Bytes inner;
    PutTlv(&inner, 0x86, slot.point);
    PutTlv(&out, 0x7F49, inner);
    return Long(std::move(out));
  }
  // 7F 49 L 82 L e
  const Bytes& d = apdu.data;
  if (d.size() < 6 || d[0] != 0x7F || d[1] != 0x49 || d[3] != 0x82 || d[4] + 5u != d.size())
    return SimResponse::Status(kSwWrongData);
  BIGNUM* e = BN_bin2bn(d.data() + 5, d[4], nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (EVP_PKEY_keygen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(slot.bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_keygen(ctx, &slot.key) != 1)
    slot.key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  BN_free(e);
  if (!slot.key) return SimResponse::Status(kSwWrongData);
  slot.rsa.clear();
  const Bytes n = RsaPart(slot.key, OSSL_PKEY_PARAM_RSA_N);
  const Bytes exponent = RsaPart(slot.key, OSSL_PKEY_PARAM_RSA_E);
  Bytes body = {0x81, 0x82, static_cast<u8>(n.size() >> 8), static_cast<u8>(n.size())};
  body.insert(body.end(), n.begin(), n.end());
  PutTlv(&body, 0x82, exponent);
  out = {0x7F, 0x49, 0x82, static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return Long(std::move(out));
}

SimResponse IdPrimeSim::EraseKey(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (d.size() != 5 || d[0] != 0xB6 || d[1] != 0x03 || d[2] != 0x84 || d[3] != 0x01)
    return SimResponse::Status(kSwWrongData);
  auto found = slots_.find(d[4]);
  if (found == slots_.end() || !found->second->key) return SimResponse::Status(kSwNotFound);
  const u32 bits = found->second->bits;
  found->second = std::make_unique<KeySlot>();
  found->second->bits = bits;
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::AdminExternal(const SimApdu& apdu) {
  adminAuthenticated_ = false;
  if (adminKey_.size() != 24 || challenge_.size() != 8 || apdu.data.size() != 8)
    return SimResponse::Status(kSwSecurity);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes expected(16);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, adminKey_.data(), Bytes(8, 0).data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, expected.data(), &n, challenge_.data(), 8) == 1 && n == 8;
  EVP_CIPHER_CTX_free(ctx);
  challenge_.clear();
  expected.resize(8);
  if (!ok || expected != apdu.data) return SimResponse::Status(0x6300);
  adminAuthenticated_ = true;
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::CreateFile(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  size_t at = 0, value = 0, length = 0;
  u32 tag = 0;
  if (!ReadTlv(d, d.size(), &at, &tag, &value, &length) || tag != 0x62 || at != d.size())
    return SimResponse::Status(kSwWrongData);
  if (!MayManageFiles()) return SimResponse::Status(kSwSecurity);
  u16 fid = 0;
  size_t size = 0;
  bool directory = false;
  for (size_t in = value; in < value + length;) {
    size_t v = 0, l = 0;
    u32 t = 0;
    if (!ReadTlv(d, value + length, &in, &t, &v, &l)) return SimResponse::Status(kSwWrongData);
    if (t == 0x83 && l == 2) fid = static_cast<u16>(d[v] << 8 | d[v + 1]);
    if (t == 0x81 && l == 2) size = static_cast<size_t>(d[v] << 8 | d[v + 1]);
    if (t == 0x82 && l == 1) directory = d[v] == 0x38;
  }
  if (!fid || files_.count(fid)) return SimResponse::Status(0x6A89);
  lastCreated_ = d;
  files_[fid] = File{Bytes(directory ? 0 : size, 0), 0x00, 0x00};
  return SimResponse::Status(kSwOk);
}

SimResponse IdPrimeSim::DeleteFile() {
  if (!MayManageFiles()) return SimResponse::Status(kSwSecurity);
  if (!current_ || !files_.count(current_)) return SimResponse::Status(kSwNoCurrentEf);
  files_.erase(current_);
  current_ = 0;
  return SimResponse::Status(kSwOk);
}
