// CTokenTPM: the key containers, certificates and data objects of the
// card's files, key generation and import, and the private-key steps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/Compress.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EngineAssymetric.h"
#include "crypto/EngineEccDHLocal.h"
#include "crypto/EngineEccLocal.h"
#include "crypto/EngineKeyGenEccLocal.h"
#include "crypto/EngineKeyGenRsaLocal.h"
#include "crypto/EngineRsaLocal.h"
#include "crypto/Ecc.h"
#include "pki/CapiNames.h"
#include "system/OsError.h"
#include "tokens/TokenTPM.h"

namespace {

// Status assumed before a card call, so a minidriver that lacks the function pointer goes through
// MapCardError like any failing card call.
constexpr u32 kNteFail = 0x80090020;
constexpr u32 kKeyGeneration = 1;  // CARD_CREATE_CONTAINER_KEY_GEN
constexpr u32 kKeyImport = 2;      // CARD_CREATE_CONTAINER_KEY_IMPORT
constexpr u32 kPaddingPkcs1Card = 2;  // CARD_PADDING_PKCS1
constexpr u32 kPaddingOaepCard = 8;   // CARD_PADDING_OAEP
// Limit on a certificate file as stored, checked before any expansion; the expanded form has its
// own limit in kExpandRoom, one byte larger.
constexpr u32 kMaxCertificate = 0x3FFF;
constexpr u32 kExpandRoom = 16 * 1024;
// The two access conditions given to pfnCardCreateFile. Certificates, the data mask and public
// data objects use the first, private data objects the second.
constexpr u32 kAccessEveryoneReadUserWrite = 1;
constexpr u32 kAccessUserReadWrite = 5;

// Deleter for the heap strings of GetContainerName and GetContainerNameForTemplate, which are
// released with free rather than delete.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

const char* StatusText(u32 status) { return status == 0 ? "OK" : OsGetErrorText(status); }

// The top byte is cast before its shift because at[3] would otherwise be shifted as a signed int,
// which a value of 0x80 or more would overflow.
u32 Le32(const u8* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<u32>(at[3]) << 24; }

void PutLe32(u8* at, u32 value) {
  for (u32 i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

void Reverse(u8* data, u32 length) {
  for (u32 i = 0; i < length / 2; ++i) std::swap(data[i], data[length - 1 - i]);
}

// A big-endian value little-endian in a field of `size` bytes, zero-filled
// at its high end; false when it does not fit.
bool PutLittleEndian(u8* field, u32 size, const CBuffer& value) {
  // For example 00 01 02 in a field of 4 becomes 02 01 00 00. Leading zeros are dropped first, so
  // a value padded with a zero byte still fits a field of its true size. The length test comes
  // before the memset, so a value that is too long leaves the field untouched.
  const u8* data = value.GetData();
  u32 length = value.GetLength();
  while (length > 0 && *data == 0) {
    ++data;
    --length;
  }
  if (length > size) return false;
  std::memset(field, 0, size);
  for (u32 i = 0; i < length; ++i) field[i] = data[length - 1 - i];
  return true;
}

// Specs 3 to 5 are the signing keys and 6 to 8 the key-agreement keys, both in the order P-256,
// P-384, P-521. CurveBytes, EcMagic and the spec <= 5 tests further down depend on this numbering.
bool IsEcSpec(u32 spec) { return spec >= 3 && spec <= 8; }

// Coordinate size in bytes. For P-521 it is 66, since 521 bits need 65 bytes and one bit more;
// code that wants the key's bit length has to turn 66 back into 521 and not into 528.
u32 CurveBytes(u32 spec) {
  switch (spec) {
    case 3: case 6: return 32;
    case 4: case 7: return 48;
    case 5: case 8: return 66;
    default: return 0;
  }
}

// The table follows the spec order from 3 on, so spec 7 picks entry 4, "ECK4". A spec outside 3 to
// 8 gives null, which TpmBuildEcImportBlob uses as its test for a wrong spec.
const char* EcMagic(u32 spec) {
  static const char* const kMagic[] = {"ECS2", "ECS4", "ECS6", "ECK2", "ECK4", "ECK6"};
  return IsEcSpec(spec) ? kMagic[spec - 3] : nullptr;
}

std::string CertificateFile(u32 index, bool exchange) {
  return MdCertificateFileName(index, exchange ? kMdKeySpecExchange : kMdKeySpecSignature, true);
}

// The bit number in the data mask is also the file number: bit 5 is "dat05", bit 31 is "dat31".
// Callers keep the bit below 32, so the name fits the 8 bytes.
std::string DataFile(u32 bit) {
  char name[8];
  std::snprintf(name, sizeof name, "dat%02u", bit);
  return name;
}

// The hash name of an OAEP hash mechanism.
const char16_t* OaepHashName(u32 mechanism) {
  // A hash without an entry here, SHA-224 among them, gives null, and Decrypt then answers
  // CKR_MECHANISM_PARAM_INVALID before it calls the card.
  switch (mechanism) {
    case CKM_SHA_1: return u"SHA1";
    case CKM_SHA256: return u"SHA256";
    case CKM_SHA384: return u"SHA384";
    case CKM_SHA512: return u"SHA512";
    default: return nullptr;
  }
}

// BCRYPT_OAEP_PADDING_INFO as the minidriver reads it.
struct OaepPaddingInfo {
  // The minidriver reads this memory through a plain pointer, so the order and types of the fields
  // are a binary contract. Both pointers are borrowed and must stay valid until the card call
  // returns.
  const char16_t* algorithm;
  u8* label;
  u32 labelLength;
};

}  // namespace

// Lays out a 20-byte header, the modulus at full size and five values at half size, each number
// little-endian. The bit length comes from the modulus without its leading zeros and is stored at
// offset 12, where WritePrivateKey reads it back.
bool TpmBuildRsaImportBlob(u32 spec, const CBuffer& modulus, const CBuffer& exponent, const CBuffer& prime1,
                           const CBuffer& prime2, const CBuffer& exponent1, const CBuffer& exponent2,
                           const CBuffer& coefficient, CBuffer& blob) {
  CBuffer trimmed;
  if (trimmed.Assign(modulus) != CKR_OK) return false;
  u32 skip = 0;
  while (skip < trimmed.GetLength() && trimmed.GetData()[skip] == 0) ++skip;
  // A 257-byte modulus with one leading zero counts as 256 bytes, so 2048 bits. The length is
  // counted in whole bytes, and an odd number of bytes is refused because the half-size fields
  // could not hold its halves exactly.
  const u32 bytes = trimmed.GetLength() - skip;
  const u32 bits = bytes * 8;
  if (bits == 0 || bits % 16 != 0 || bits > 16384) return false;
  const u32 half = bits / 16;
  CBuffer expTrim;
  u32 e = 0;
  {
    const u8* at = exponent.GetData();
    u32 n = exponent.GetLength();
    while (n > 0 && *at == 0) {
      ++at;
      --n;
    }
    // The exponent must have one to three significant bytes: 01 00 01 gives 65537, while zero or a
    // value above 24 bits is refused.
    if (n == 0 || n >= 4) return false;
    for (u32 i = 0; i < n; ++i) e = e << 8 | at[i];
  }
  // The modulus takes two halves and the five other values one each. For 2048 bits half is 128,
  // and the blob is 20 + 7 * 128 = 916 bytes.
  if (blob.SetLength(20 + 7 * half) != CKR_OK) return false;
  u8* out = blob.GetData();
  // Clears the reserved header bytes too, which are not written afterwards.
  std::memset(out, 0, blob.GetLength());
  out[0] = 0x07;
  out[1] = 0x02;
  PutLe32(out + 4, 0);
  std::memcpy(out + 8, "RSA2", 4);
  PutLe32(out + 12, bits);
  PutLe32(out + 16, e);
  (void)spec;
  u8* at = out + 20;
  if (!PutLittleEndian(at, bytes, modulus)) return false;
  at += bytes;
  // The order of this list is the order of the fields in the blob. When a part is too long the
  // function returns with earlier key parts already in the blob, so the caller has to erase it on
  // failure, as WritePrivateKey does.
  for (const CBuffer* part : {&prime1, &prime2, &exponent1, &exponent2, &coefficient}) {
    if (!PutLittleEndian(at, half, *part)) return false;
    at += half;
  }
  return true;
}

// Only the private value is taken from the caller; the public point is computed from it, so a
// template needs no CKA_EC_POINT. The spec and the curve's OID must agree on the coordinate size.
bool TpmBuildEcImportBlob(u32 spec, const u8* curveOid, u32 oidLength, const CBuffer& privateValue, CBuffer& blob) {
  const char* magic = EcMagic(spec);
  // A null curve stands for both a spec that is not an EC one and an OID that was not found. Once
  // found, the curve must be given back with EccFreeCurve, so later failures go through the ok
  // flag to the single exit instead of returning early.
  EccCurveParams* curve = magic ? EccFindCurveByOid(curveOid, oidLength) : nullptr;
  if (!curve) return false;
  // Each field is the coordinate's whole size: 66 bytes for P-521.
  const u32 size = curve->bytes;
  bool ok = size == CurveBytes(spec);
  const u8* value = privateValue.GetData();
  u32 length = privateValue.GetLength();
  // Leading zeros are dropped so that a padded value is measured by its real length. A value of
  // zero ends with length 0 and is refused below, as it is no valid private key.
  while (length > 0 && *value == 0) {
    ++value;
    --length;
  }
  ok = ok && length != 0 && length <= size && blob.SetLength(20 + 3 * size) == CKR_OK;
  if (ok) {
    u8* out = blob.GetData();
    std::memset(out, 0, blob.GetLength());
    out[0] = 0x07;
    out[1] = 0x02;
    // Signing specs carry the first number and key-agreement specs the second, the same pair that
    // TpmParsePublicBlob expects when it reads a public blob.
    PutLe32(out + 4, spec <= 5 ? 0x2203 : 0xAA05);
    std::memcpy(out + 8, magic, 4);
    u8* d = out + 20 + 2 * size;
    // The value is big-endian and right-aligned: a 31-byte value in a 32-byte field starts at
    // offset 1, after the zero left there by the memset.
    std::memcpy(d + size - length, value, length);
    // Multiplies the curve's base point by the private value and writes X and Y in front of it. If
    // that fails the private value is already in the blob, so it is wiped here; WritePrivateKey
    // relies on this and does not erase the blob itself on that path.
    ok = EcMultiply(out + 20, curve->g, d, curve);
    if (!ok) SecureWipe(out, blob.GetLength());
  }
  EccFreeCurve(curve);
  return ok;
}

// The blob comes from the card, so each length is checked before the bytes it covers are read. On
// false the key may be partly filled and must not be used.
bool TpmParsePublicBlob(u32 spec, const u8* blob, u32 length, TpmPublicKey* key) {
  if (!blob || length < 9 || blob[0] != 6 || blob[1] != 2) return false;
  const u32 algorithm = Le32(blob + 4);
  if (spec == 1 || spec == 2) {
    // The length test has to stay ahead of memcmp, and it also keeps length - 20 in the next check
    // from wrapping below zero.
    if ((algorithm != 0x2400 && algorithm != 0xA400) || length <= 24 || std::memcmp(blob + 8, "RSA1", 4) != 0)
      return false;
    const u32 bits = Le32(blob + 12);
    // The claimed modulus must lie inside the blob: 2048 bits need 256 bytes after the first 20.
    // Bytes beyond the modulus are tolerated.
    if (bits == 0 || bits % 8 != 0 || bits / 8 > length - 20) return false;
    // The exponent is stored little-endian at offset 16. Bytes 01 00 01 00 turn into 00 01 00 01,
    // and dropping leading zeros leaves 01 00 01. At most three bytes are dropped, so an exponent
    // of zero still yields one byte.
    u8 reversed[4];
    for (u32 i = 0; i < 4; ++i) reversed[i] = blob[19 - i];
    u32 skip = 0;
    while (skip < 3 && reversed[skip] == 0) ++skip;
    const u32 bytes = bits / 8;
    if (key->exponent.SetData(reversed + skip, 4 - skip) != CKR_OK || key->modulus.SetLength(bytes) != CKR_OK)
      return false;
    for (u32 i = 0; i < bytes; ++i) key->modulus.GetData()[i] = blob[20 + bytes - 1 - i];
    key->ec = false;
    key->bits = bits;
    return true;
  }
  if (!IsEcSpec(spec)) return false;
  const u32 expected = spec <= 5 ? 0x2203 : 0xAA05;
  const u32 n = CurveBytes(spec);
  // An EC blob must have exactly the length of its curve, for example 16 + 2 * 48 = 112 bytes for
  // spec 4. As for RSA, this test protects the memcmp that follows.
  if (algorithm != expected || length != 16 + 2 * n || std::memcmp(blob + 8, EcMagic(spec), 4) != 0) return false;
  // Unlike the RSA modulus, X and Y are copied in the order they are stored, without reversal.
  if (key->point.SetData(blob + 16, 2 * n) != CKR_OK) return false;
  key->ec = true;
  key->bits = n == 66 ? 521 : n * 8;
  return true;
}

// ---- container map ----

bool CTokenTPM::FindKeyContainer(CK_OBJECT_HANDLE handle, u32* index, u32* spec) {
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return false;
  }
  // The name is the link between a PKCS#11 object and the card: AddContainerKeyObjects stores the
  // container name as CKA_ID, and here it leads back to the record index. The connection must
  // stand first, because the map is read from the card.
  Text container(GetContainerName(handle));
  return container && FindContainer(container.get(), index, spec);
}

// Compares names exactly and takes the first match. On false the outputs are left as they were, so
// callers must not use them.
bool CTokenTPM::FindContainer(const char* name, u32* index, u32* spec) {
  CBuffer map;
  if (!name || ReadContainerMap(map) != CKR_OK) return false;
  u32 iterator = 0;
  TpmContainerKey key;
  while (TpmNextContainerKey(map.GetData(), map.GetLength(), &iterator, &key)) {
    if (key.name != name) continue;
    *index = key.index;
    *spec = key.spec;
    return true;
  }
  return false;
}

// Picks the first empty record, or the position after the last one when none is empty: with three
// records and the second empty the result is 1, with all three in use it is 3. The card is then
// asked whether it has room for another container.
CK_RV CTokenTPM::FindFreeContainer(const CBuffer& map, u32* index) {
  const u32 count = map.GetLength() / kMdContainerRecordSize;
  u32 free = count;
  for (u32 i = 0; i < count; ++i) {
    MdContainerRecord record;
    // A record that does not parse is not taken as free, so damaged entries are not overwritten.
    if (record.Parse(map.GetData() + i * kMdContainerRecordSize, kMdContainerRecordSize) && record.IsEmpty()) {
      free = i;
      break;
    }
  }
  CARD_FREE_SPACE_INFO space{CARD_FREE_SPACE_INFO_CURRENT_VERSION, 0, 0, 0};
  u32 length = 0;
  u32 status = kNteFail;
  if (cardData_.pfnCardGetProperty) {
    TraceMessage("TokenTPM - CardGetProperty 'Free Space' ...");
    status = cardData_.pfnCardGetProperty(&cardData_, u"Free Space", reinterpret_cast<u8*>(&space), sizeof space,
                                          &length, 0);
    TraceMessage("TokenTPM - CardGetProperty 'Free Space' ... %s", StatusText(status));
  }
  const CK_RV rv = MapCardError(status);
  if (rv != CKR_OK) return rv;
  TraceMessage("TokenTPM - Free space: %u key containers, %u bytes", space.dwKeyContainersAvailable,
               space.dwBytesAvailable);
  // The index travels to the card in one byte, so anything above 0xFF cannot be addressed. A
  // reported maximum of 0 is taken as no stated limit.
  if (space.dwKeyContainersAvailable == 0 || free > 0xFF ||
      (space.dwMaxKeyContainers != 0 && free >= space.dwMaxKeyContainers))
    return CKR_DEVICE_MEMORY;
  *index = free;
  return CKR_OK;
}

// Changes only the map in memory; the caller has to write it back with WriteContainerMap.
CK_RV CTokenTPM::SetContainerRecord(CBuffer& map, u32 index, const char* name, u32 spec, u32 bits) {
  const size_t n = std::strlen(name);
  if (n >= kMdContainerNameChars) return CKR_ATTRIBUTE_VALUE_INVALID;
  const u32 needed = (index + 1) * kMdContainerRecordSize;
  // FindFreeContainer may return the position just past the end, so the map grows to hold it. The
  // new part is zeroed so that it has no stray contents.
  if (map.GetLength() < needed) {
    const u32 old = map.GetLength();
    if (map.SetLength(needed) != CKR_OK) return CKR_HOST_MEMORY;
    std::memset(map.GetData() + old, 0, needed - old);
  }
  // Starts from a fresh record, so the key sizes of an earlier container at this index do not
  // carry over. Only the size field that matches the spec is set, and the largest RSA size
  // accepted for import, 16384, fits its 16 bits.
  MdContainerRecord record;
  if (!record.SetName(reinterpret_cast<const u8*>(name), static_cast<u32>(n))) return CKR_ATTRIBUTE_VALUE_INVALID;
  (IsKeyExchangeSpec(spec) ? record.exchangeKeyBits : record.signatureKeyBits) = static_cast<u16>(bits);
  record.Serialize(map.GetData() + index * kMdContainerRecordSize);
  return CKR_OK;
}

// The record is zeroed in place and not cut out, because its position is the container's number on
// the card; moving later records up would make them point at the wrong keys.
CK_RV CTokenTPM::ClearContainerRecord(u32 index) {
  CBuffer map;
  CK_RV rv = ReadContainerMap(map);
  if (rv != CKR_OK) return rv;
  const u32 needed = (index + 1) * kMdContainerRecordSize;
  if (map.GetLength() < needed) {
    const u32 old = map.GetLength();
    if (map.SetLength(needed) != CKR_OK) return CKR_HOST_MEMORY;
    std::memset(map.GetData() + old, 0, needed - old);
  }
  std::memset(map.GetData() + index * kMdContainerRecordSize, 0, kMdContainerRecordSize);
  return WriteContainerMap(map);
}

// Replaces the flags of one record and keeps the default mark consistent over the map: at most one
// default when the new flags ask for it, and some valid record as default whenever one exists.
CK_RV CTokenTPM::SetContainerFlags(u32 index, u8 flags) {
  CBuffer map;
  CK_RV rv = ReadContainerMap(map);
  if (rv != CKR_OK) return rv;
  const u32 count = map.GetLength() / kMdContainerRecordSize;
  // The map is not extended here, since flags make sense only for a container that already has its
  // record.
  if (index >= count) return CKR_FUNCTION_FAILED;
  u8* records = map.GetData();
  // The flags byte is at offset 80 of each record, and the loops below read and write it there as
  // well.
  records[index * kMdContainerRecordSize + 80] = flags;
  bool hasDefault = false;
  for (u32 i = 0; i < count; ++i) {
    u8& other = records[i * kMdContainerRecordSize + 80];
    if ((flags & kMdContainerDefault) && i != index) other &= static_cast<u8>(~kMdContainerDefault);
    if (other & kMdContainerDefault) hasDefault = true;
  }
  // Reached for instance when the default container's certificate is deleted and its flags become
  // 0. The first record still valid then takes over as default; if none is valid the map stays
  // without one.
  if (!hasDefault) {
    for (u32 i = 0; i < count; ++i) {
      u8& other = records[i * kMdContainerRecordSize + 80];
      if (other & kMdContainerValid) {
        other |= kMdContainerDefault;
        break;
      }
    }
  }
  return WriteContainerMap(map);
}

// ---- loading ----

CK_RV CTokenTPM::LoadObjects() {
  LockGuard guard(*this);
  // Without a connection the token simply shows no card objects, which is not reported as an
  // error.
  if (!Connect()) return CKR_OK;
  // Another process's change (its "cardcf") drops what was loaded.
  CheckUpdateCounter();
  // A pass is skipped if one was already made while logged in, or if the user is not logged in
  // now. Objects loaded before the login therefore get one more pass after it, which adds the
  // private ones.
  if (objectsLoaded_ && (loadedLoggedIn_ || loginState_ != 1)) return CKR_OK;
  const bool first = !objectsLoaded_;
  CBuffer map;
  if (ReadContainerMap(map) == CKR_OK) {
    u32 iterator = 0;
    TpmContainerKey key;
    // Results are ignored so that one unreadable container does not hide the others. Keys go
    // through this on both passes, since AddContainerKeyObjects leaves out private keys until the
    // login. The record's valid flag decides whether a certificate is looked for.
    while (TpmNextContainerKey(map.GetData(), map.GetLength(), &iterator, &key))
      LoadContainerKeys(key.index, key.spec, key.name.c_str(), nullptr, nullptr, key.valid);
  }
  u32 mask = 0;
  if (ReadDataMask(&mask) == CKR_OK) {
    for (u32 bit = 0; bit < 32; ++bit) {
      if ((mask & (1u << bit)) == 0) continue;
      // Bits 0 to 15 are public and 16 to 31 private. Public files are read only on the first
      // pass, private ones only on the first pass made while logged in, so neither kind is read
      // twice.
      const bool isPrivate = bit >= 16;
      if (isPrivate ? (loginState_ == 1 && !loadedLoggedIn_) : first) LoadDataObjectFile(bit, isPrivate);
    }
  }
  objectsLoaded_ = true;
  // Remembers the login state of this pass, which the test at the top needs to notice a later
  // login.
  loadedLoggedIn_ = loginState_ == 1;
  return CKR_OK;
}

CK_RV CTokenTPM::LoadContainerKeys(u32 index, u32 spec, const char* name, CK_OBJECT_HANDLE* publicKey,
                                   CK_OBJECT_HANDLE* privateKey, bool withCertificate) {
  // Asks the card for the container's public key, builds the key objects from it, then adds the
  // certificate if wanted. The handles are looked up by name at the end and are written only on
  // success.
  if (!cardData_.pfnCardGetContainerInfo) return MapCardError(kNteFail);
  CONTAINER_INFO info{};
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  TraceMessage("TokenTPM - CardGetContainerInfo ...");
  const u32 status = cardData_.pfnCardGetContainerInfo(&cardData_, static_cast<u8>(index), 0, &info);
  TraceMessage("TokenTPM - CardGetContainerInfo ... %s", StatusText(status));
  CK_RV rv = MapCardError(status);
  if (rv == CKR_OK) {
    // The card returns separate blobs for the exchange and the signature key; the spec says which
    // of them belongs to this record.
    const bool exchange = IsKeyExchangeSpec(spec);
    rv = AddContainerKeyObjects(spec, name, exchange ? info.pbKeyExPublicKey : info.pbSigPublicKey,
                                exchange ? info.cbKeyExPublicKey : info.cbSigPublicKey);
  }
  // Both buffers are released on success and failure alike. The structure was zeroed before the
  // call, so a buffer the card did not supply is null and free ignores it.
  std::free(info.pbKeyExPublicKey);
  std::free(info.pbSigPublicKey);
  if (rv == CKR_OK && withCertificate) {
    // A certificate that is missing, empty or unreadable does not change the result, because the
    // keys are usable without it.
    CBuffer data;
    const std::string file = CertificateFile(index, IsKeyExchangeSpec(spec));
    if (ReadFile("mscp", file.c_str(), data) == CKR_OK && data.GetLength() != 0) AddContainerCertificate(name, data);
  }
  if (rv == CKR_OK && publicKey) *publicKey = FindByClassAndId(CKO_PUBLIC_KEY, name);
  if (rv == CKR_OK && privateKey) *privateKey = FindByClassAndId(CKO_PRIVATE_KEY, name);
  return rv;
}

CK_RV CTokenTPM::AddContainerKeyObjects(u32 spec, const char* name, const u8* blob, u32 length) {
  if (spec > 9 || !name) return CKR_FUNCTION_FAILED;
  TpmPublicKey key;
  if (!TpmParsePublicBlob(spec, blob, length, &key)) return CKR_FUNCTION_FAILED;
  const u32 idLength = static_cast<u32>(std::strlen(name));
  u8 oid[16];
  u32 oidLength = sizeof oid;
  // Key-agreement specs share the curves of the signing specs, so 7 becomes 4 and both give the
  // P-384 OID.
  if (key.ec && !CurveOidForKeySpec(spec <= 5 ? spec : spec - 3, oid, &oidLength)) return CKR_FUNCTION_FAILED;
  CBuffer point;
  if (key.ec) {
    // An OCTET STRING of X followed by Y.
    u8 header[4] = {0x04};
    u32 n = 1;
    const u32 size = key.point.GetLength();
    // DER writes lengths below 0x80 in one byte and larger ones after an 0x81 byte. P-256 has 64
    // bytes and starts 04 40; P-521 has 132 bytes and starts 04 81 84.
    if (size < 0x80) {
      header[n++] = static_cast<u8>(size);
    } else {
      header[n++] = 0x81;
      header[n++] = static_cast<u8>(size);
    }
    if (point.SetData(header, n) != CKR_OK || point.Append(key.point.GetData(), size) != CKR_OK) return CKR_HOST_MEMORY;
  }
  // The same blob yields both objects of the pair. The private one holds no secret, only the
  // attributes that lead to the key on the card, and it is left out until the user is logged in.
  for (const bool isPrivate : {true, false}) {
    if (isPrivate && loginState_ != 1) continue;
    CAttributes templ;
    CK_RV rv = templ.Allocate(20, 512 + 2 * key.modulus.GetLength() + point.GetLength());
    // From here each step runs only while rv is still CKR_OK, so the first failure is the one
    // returned and the object is not added.
    if (rv == CKR_OK) rv = templ.SetUlong(CKA_CLASS, isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_TOKEN, true);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_PRIVATE, isPrivate);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_MODIFIABLE, false);
    if (rv == CKR_OK) rv = templ.SetBool(CKA_LOCAL, true);
    // CKA_ID must be exactly the container name, as FindByClassAndId and FindKeyContainer go from
    // object to container through it.
    if (rv == CKR_OK) rv = templ.SetValue(CKA_ID, name, idLength);
    if (rv == CKR_OK && isPrivate) rv = templ.SetBool(CKA_EXTRACTABLE, false);
    if (rv == CKR_OK && isPrivate) rv = templ.SetBool(CKA_SENSITIVE, true);
    if (!key.ec) {
      // Both RSA specs may sign and verify, but only spec 1 may decrypt, unwrap, encrypt and wrap.
      const bool exchange = spec == 1;
      if (rv == CKR_OK) rv = templ.SetUlong(CKA_KEY_TYPE, CKK_RSA);
      if (rv == CKR_OK) rv = templ.SetBuffer(CKA_MODULUS, key.modulus);
      if (rv == CKR_OK) rv = templ.SetBuffer(CKA_PUBLIC_EXPONENT, key.exponent);
      if (isPrivate) {
        if (rv == CKR_OK) rv = templ.SetBool(CKA_SIGN, true);
        if (rv == CKR_OK) rv = templ.SetBool(CKA_SIGN_RECOVER, true);
        if (rv == CKR_OK) rv = templ.SetBool(CKA_DECRYPT, exchange);
        if (rv == CKR_OK) rv = templ.SetBool(CKA_UNWRAP, exchange);
      } else {
        if (rv == CKR_OK) rv = templ.SetUlong(CKA_MODULUS_BITS, key.bits);
        if (rv == CKR_OK) rv = templ.SetBool(CKA_VERIFY, true);
        if (rv == CKR_OK) rv = templ.SetBool(CKA_VERIFY_RECOVER, true);
        if (rv == CKR_OK) rv = templ.SetBool(CKA_ENCRYPT, exchange);
        if (rv == CKR_OK) rv = templ.SetBool(CKA_WRAP, exchange);
      }
    } else {
      if (rv == CKR_OK) rv = templ.SetUlong(CKA_KEY_TYPE, CKK_EC);
      if (rv == CKR_OK) rv = templ.SetValue(CKA_EC_PARAMS, oid, oidLength);
      if (rv == CKR_OK) rv = templ.SetBuffer(CKA_EC_POINT, point);
      // An EC key has one purpose: specs up to 5 sign and verify, the higher ones only derive.
      if (rv == CKR_OK) rv = templ.SetBool(isPrivate ? CKA_SIGN : CKA_VERIFY, spec <= 5);
      if (rv == CKR_OK) rv = templ.SetBool(CKA_DERIVE, spec > 5);
    }
    if (rv == CKR_OK) rv = AddUnique(templ, false, nullptr);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CTokenTPM::AddContainerCertificate(const char* name, const CBuffer& data) {
  if (data.GetLength() > kMaxCertificate) return CKR_FUNCTION_FAILED;
  // A file in the compressed form (01 00, 16-bit length, zlib) is expanded.
  if (data.GetLength() > 4 && data.GetData()[0] == 0x01 && data.GetData()[1] == 0x00) {
    // A DER certificate starts with 0x30, so the 01 00 prefix cannot be mistaken for one.
    // ExpandDataEx is given the address of the pointer and works on a heap copy, which leaves the
    // caller's const data alone; copy is freed on each path afterwards.
    u32 length = data.GetLength();
    u8* copy = static_cast<u8*>(std::malloc(length));
    if (!copy) return CKR_HOST_MEMORY;
    std::memcpy(copy, data.GetData(), length);
    if (!ExpandDataEx(&copy, &length, true, kExpandRoom) || length > kExpandRoom) {
      std::free(copy);
      return CKR_FUNCTION_FAILED;
    }
    TraceMessage("TokenTPM - Uncompressed data %u bytes", length);
    CBuffer plain;
    const CK_RV rv = plain.SetData(copy, length);
    std::free(copy);
    return rv == CKR_OK ? AddCertificateObject(name, plain) : rv;
  }
  return AddCertificateObject(name, data);
}

// The mask is little-endian, bit n standing for file "dat<nn>"; the bytes 05 00 mean that files 0
// and 2 are in use. A file shorter than four bytes leaves the upper bits clear. With nothing to
// read, the directory and file are created and the mask is 0; each path returns CKR_OK.
CK_RV CTokenTPM::ReadDataMask(u32* mask) {
  *mask = 0;
  CBuffer data;
  const CK_RV rv = ReadFile("vemox", "datamask", data);
  if (rv == CKR_OK && data.GetLength() >= 1) {
    for (u32 i = 0; i < data.GetLength() && i < 4; ++i) *mask |= static_cast<u32>(data.GetData()[i]) << (8 * i);
    return CKR_OK;
  }
  // Relies on lastStatus_ still describing the ReadFile above, so no other card call may come in
  // between. The directory has to exist before the file can be created in it.
  if (lastStatus_ == SCARD_E_DIR_NOT_FOUND && cardData_.pfnCardCreateDirectory)
    MapCardError(cardData_.pfnCardCreateDirectory(&cardData_, const_cast<char*>("vemox"), kAccessEveryoneReadUserWrite));
  if (cardData_.pfnCardCreateFile)
    MapCardError(cardData_.pfnCardCreateFile(&cardData_, const_cast<char*>("vemox"), const_cast<char*>("datamask"), 4,
                                             kAccessEveryoneReadUserWrite));
  return CKR_OK;
}

CK_RV CTokenTPM::WriteDataMask(u32 mask) {
  CBuffer data;
  // Writes all four bytes each time, the same size with which ReadDataMask creates the file.
  if (data.SetLength(4) != CKR_OK) return CKR_HOST_MEMORY;
  PutLe32(data.GetData(), mask);
  return WriteFile("vemox", "datamask", data);
}

CK_RV CTokenTPM::LoadDataObjectFile(u32 bit, bool isPrivate) {
  CBuffer data;
  const CK_RV rv = ReadFile("vemox", DataFile(bit).c_str(), data);
  if (rv != CKR_OK) return rv;
  // An empty file counts as a failure, since there is no object to decode from it.
  return data.GetLength() != 0 ? AddDataObjectFromBlob(isPrivate, data, bit) : CKR_FUNCTION_FAILED;
}

// ---- writing ----

CK_RV CTokenTPM::WriteNewContainer(const char* name, u32 spec, u32 bits, u32 flags, CBuffer* blob,
                                   CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  // The name becomes the CKA_ID by which containers are found again, so a second container with
  // the same name would be out of reach behind the first.
  if (IsIdInUse(name)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CBuffer map;
  u32 index = 0;
  if (ReadContainerMap(map) != CKR_OK || FindFreeContainer(map, &index) != CKR_OK) {
    TraceMessage("TokenTPM - Failed to get container list");
    return CKR_FUNCTION_FAILED;
  }
  // Checked before the card creates anything, because SetContainerRecord would refuse such a name
  // only after the key already existed on the card.
  if (std::strlen(name) >= kMdContainerNameChars) return CKR_ATTRIBUTE_VALUE_INVALID;
  u32 status = kNteFail;
  if (cardData_.pfnCardCreateContainer) {
    TraceMessage("TokenTPM - CardCreateContainer ...");
    // The same call generates or imports: for generation the blob is null and the card makes the
    // key, for import it carries the key built by TpmBuildRsaImportBlob or TpmBuildEcImportBlob.
    status = cardData_.pfnCardCreateContainer(&cardData_, static_cast<u8>(index), flags, spec, bits,
                                              blob ? blob->GetData() : nullptr);
    TraceMessage("TokenTPM - CardCreateContainer ... %s", StatusText(status));
  }
  CK_RV rv = MapCardError(status);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Create container failed");
    return rv;
  }
  // The key is read back from the card, so the objects come from the key it really holds. No
  // certificate is looked for, as a new container has none yet.
  if (LoadContainerKeys(index, spec, name, publicKey, privateKey, false) != CKR_OK) {
    TraceMessage("TokenTPM - Failed to load new container");
    return CKR_FUNCTION_FAILED;
  }
  // Uses the map read before the creation, now with the new record at the index that was given to
  // the card. Both must use the same index, or the name would lead to another key.
  if (SetContainerRecord(map, index, name, spec, bits) != CKR_OK || WriteContainerMap(map) != CKR_OK) {
    TraceMessage("TokenTPM - Failed to update container list");
    return CKR_FUNCTION_FAILED;
  }
  BumpUpdateCounter(false, true, true);
  return CKR_OK;
}

CK_RV CTokenTPM::GenerateKeyPair(const CK_MECHANISM*, CAttributes& publicTemplate, CAttributes& privateTemplate,
                                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  // Without the login AddContainerKeyObjects would leave out the private object, and the caller
  // would get no handle for the new private key.
  if (loginState_ != 1) return CKR_USER_NOT_LOGGED_IN;
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  u32 spec = 0;
  u32 bits = 0;
  if (GetKeySpec(publicTemplate, &spec, &bits) != CKR_OK || spec == 0) return CKR_TEMPLATE_INCONSISTENT;
  // For EC the size follows from the spec alone and replaces what GetKeySpec reported: spec 3
  // gives 256, spec 5 gives 521.
  if (IsEcSpec(spec)) bits = CurveBytes(spec) == 66 ? 521 : CurveBytes(spec) * 8;
  Text name(GetContainerNameForTemplate(privateTemplate));
  if (!name) return CKR_HOST_MEMORY;
  return WriteNewContainer(name.get(), spec, bits, kKeyGeneration, nullptr, publicKey, privateKey);
}

// Collects the key's parts from the template, packs them into an import blob and lets
// WriteNewContainer store it. Key material in local buffers is erased as soon as the next step no
// longer needs it.
CK_RV CTokenTPM::WritePrivateKey(const char* container, u32 keySpec, const CAttributes& templ) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  if (IsEcSpec(keySpec)) {
    CBuffer params, value, blob;
    if (!templ.Has(CKA_EC_PARAMS) || !templ.Has(CKA_VALUE) || templ.GetBuffer(CKA_EC_PARAMS, params) != CKR_OK ||
        templ.GetBuffer(CKA_VALUE, value) != CKR_OK)
      return CKR_TEMPLATE_INCOMPLETE;
    const bool built = TpmBuildEcImportBlob(keySpec, params.GetData(), params.GetLength(), value, blob);
    // Erased before the result is checked, so the plain private value is gone whether or not the
    // blob was built.
    value.Erase();
    if (!built) return CKR_ATTRIBUTE_VALUE_INVALID;
    const u32 size = CurveBytes(keySpec);
    CK_OBJECT_HANDLE privateKey = 0;
    const CK_RV rv = WriteNewContainer(container, keySpec, size == 66 ? 521 : size * 8, kKeyImport, &blob, nullptr,
                                       &privateKey);
    blob.Erase();
    return rv;
  }
  CBuffer parts[8];
  const u32 types[8] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                        CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_PRIVATE_EXPONENT};
  // Each of these seven values is required: the blob has a field for each, and none is computed
  // from the others.
  for (u32 i = 0; i < 7; ++i) {
    if (!templ.Has(types[i]) || templ.GetBuffer(types[i], parts[i]) != CKR_OK) return CKR_TEMPLATE_INCOMPLETE;
  }
  CBuffer blob;
  const bool built = TpmBuildRsaImportBlob(keySpec, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5],
                                           parts[6], blob);
  for (CBuffer& part : parts) part.Erase();
  if (!built) {
    blob.Erase();
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Takes the bit length that TpmBuildRsaImportBlob stored little-endian at offset 12, which
  // already ignores leading zeros of the modulus. Bytes 00 08 give 2048; two bytes suffice because
  // the builder stops at 16384.
  const u32 bits = blob.GetData()[12] | blob.GetData()[13] << 8;
  CK_OBJECT_HANDLE privateKey = 0;
  const CK_RV rv = WriteNewContainer(container, keySpec, bits, kKeyImport, &blob, nullptr, &privateKey);
  blob.Erase();
  return rv;
}

CK_RV CTokenTPM::WriteCertificate(const char* container, const CBuffer& certificate) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  u32 index = 0;
  u32 spec = 0;
  if (!FindContainer(container, &index, &spec)) return CKR_FUNCTION_FAILED;
  const std::string file = CertificateFile(index, IsKeyExchangeSpec(spec));
  // Creation also fails when the file is already there, as it is when a certificate is replaced.
  // The failure is only traced, and the write below decides whether the operation succeeds.
  if (!cardData_.pfnCardCreateFile ||
      MapCardError(cardData_.pfnCardCreateFile(&cardData_, const_cast<char*>("mscp"), const_cast<char*>(file.c_str()),
                                               certificate.GetLength(), kAccessEveryoneReadUserWrite)) != CKR_OK)
    TraceMessage("TokenTPM - Unable to create 'mscp/%s', assume existing", file.c_str());
  CK_RV rv = WriteFile("mscp", file.c_str(), certificate);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unable to write 'mscp/%s'", file.c_str());
    return rv;
  }
  // Done after the file is written, so the valid flag does not announce a missing certificate;
  // LoadObjects reads certificates only for valid containers. The container written last also
  // becomes the default.
  rv = SetContainerFlags(index, kMdContainerValid | kMdContainerDefault);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unable to update container flags 'mscp/%s'", file.c_str());
    return rv;
  }
  if (AddContainerCertificate(container, certificate) != CKR_OK) {
    TraceMessage("TokenTPM - Unable to load 'mscp/%s'", file.c_str());
    return CKR_FUNCTION_FAILED;
  }
  BumpUpdateCounter(false, false, true);
  return CKR_OK;
}

// Deletes the file first and clears the flags after it, so a failed deletion leaves the container
// as it was.
CK_RV CTokenTPM::DeleteCertificate(CK_OBJECT_HANDLE handle) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  u32 index = 0;
  u32 spec = 0;
  if (!FindKeyContainer(handle, &index, &spec)) return CKR_FUNCTION_FAILED;
  const std::string file = CertificateFile(index, IsKeyExchangeSpec(spec));
  CK_RV rv = cardData_.pfnCardDeleteFile
                 ? MapCardError(cardData_.pfnCardDeleteFile(&cardData_, const_cast<char*>("mscp"),
                                                            const_cast<char*>(file.c_str()), 0))
                 : MapCardError(kNteFail);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unable to delete 'mscp/%s'", file.c_str());
    return rv;
  }
  // The value is copied out while the object is held, and the object is released before
  // UnregisterCertificate uses the copy.
  CObject* object = objects_.AcquireObject(handle);
  CBuffer value;
  if (object) {
    object->GetBuffer(CKA_VALUE, value);
    objects_.Release(handle);
    UnregisterCertificate(value);
  }
  // Flags of 0 stop LoadObjects from looking for the certificate and, if this was the default
  // container, pass that mark to the first valid one. The key itself stays.
  rv = SetContainerFlags(index, 0);
  if (rv != CKR_OK) TraceMessage("TokenTPM - Unable to update container flags 'mscp/%s'", file.c_str());
  // Runs even if the flags could not be updated: the file is already gone, and other processes
  // have to learn of it.
  BumpUpdateCounter(false, false, true);
  return rv;
}

CK_RV CTokenTPM::DeleteKeyContainer(CK_OBJECT_HANDLE handle) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  u32 index = 0;
  u32 spec = 0;
  if (!FindKeyContainer(handle, &index, &spec)) return CKR_FUNCTION_FAILED;
  // The card's key is deleted before its map record. In the other order, a failed deletion would
  // leave a key on the card that no name leads to.
  const CK_RV rv = cardData_.pfnCardDeleteContainer
                       ? MapCardError(cardData_.pfnCardDeleteContainer(&cardData_, static_cast<u8>(index), 0))
                       : MapCardError(kNteFail);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unable to delete container %u", index);
    return rv;
  }
  if (ClearContainerRecord(index) != CKR_OK) {
    TraceMessage("TokenTPM - Unable to update container list");
    return CKR_FUNCTION_FAILED;
  }
  // The public key of the container goes with it.
  Text container(GetContainerName(handle));
  // The name is taken from the object behind the handle, so that object must still exist here.
  const CK_OBJECT_HANDLE publicKey = container ? FindByClassAndId(CKO_PUBLIC_KEY, container.get()) : 0;
  if (publicKey) objects_.Remove(publicKey);
  BumpUpdateCounter(false, true, true);
  return CKR_OK;
}

CK_RV CTokenTPM::WriteDataObject(const char*, bool isPrivate, const CBuffer& encoded) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  if (!Connect()) {
    TraceMessage("TokenTPM - Unable to connect instance");
    return CKR_FUNCTION_FAILED;
  }
  u32 mask = 0;
  ReadDataMask(&mask);
  // Searches the half of the mask that fits the object: a mask of 0x00000003 gives bit 2 and
  // "dat02" for a public object, and bit 16 and "dat16" for a private one. Each kind has 16
  // places, and a full half is a failure even if the other has room.
  u32 bit = isPrivate ? 16 : 0;
  const u32 end = bit + 16;
  while (bit < end && (mask & (1u << bit))) ++bit;
  if (bit == end) return CKR_FUNCTION_FAILED;
  const std::string file = DataFile(bit);
  if (!cardData_.pfnCardCreateFile ||
      MapCardError(cardData_.pfnCardCreateFile(&cardData_, const_cast<char*>("vemox"), const_cast<char*>(file.c_str()),
                                               encoded.GetLength(),
                                               isPrivate ? kAccessUserReadWrite : kAccessEveryoneReadUserWrite)) !=
          CKR_OK)
    TraceMessage("TokenTPM - Unable to create 'vemox/%s'", file.c_str());
  // The file is written before its bit is set, so the mask does not list a file whose contents
  // were never stored.
  CK_RV rv = WriteFile("vemox", file.c_str(), encoded);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unable to write 'vemox/%s'", file.c_str());
    return rv;
  }
  rv = WriteDataMask(mask | (1u << bit));
  if (rv != CKR_OK) return rv;
  // Loads the object from the card just as LoadObjects would. The counter is raised even if this
  // fails, because the card's files have already changed.
  rv = LoadDataObjectFile(bit, isPrivate);
  BumpUpdateCounter(false, false, true);
  return rv == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CTokenTPM::UpdateDataObject(CK_OBJECT_HANDLE handle, const CBuffer& value) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  if (!Connect()) return CKR_FUNCTION_FAILED;
  CObject* object = objects_.AcquireObject(handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  // A start value outside the mask: an object without CKA_POSITION keeps it and fails the range
  // test, which also keeps the shifts below within 32 bits.
  u32 position = 0xFFFFFFFF;
  object->GetUlong(CKA_POSITION, &position);
  CK_RV rv = position < 32 ? object->SetBuffer(CKA_VALUE, value) : CKR_FUNCTION_FAILED;
  // Released before EncodeDataObjectFromObject, which is given the handle and not the pointer.
  objects_.Release(handle);
  if (rv != CKR_OK) return rv;
  u32 mask = 0;
  ReadDataMask(&mask);
  // An object whose bit is not set has no file in use on the card, so changing it in memory is all
  // there is to do.
  if ((mask & (1u << position)) == 0) return CKR_OK;
  CBuffer encoded;
  if (EncodeDataObjectFromObject(handle, encoded) != CKR_OK) return CKR_OK;
  const std::string file = DataFile(position);
  rv = WriteFile("vemox", file.c_str(), encoded);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unable to write 'vemox/%s'", file.c_str());
    return rv;
  }
  BumpUpdateCounter(false, false, true);
  return CKR_OK;
}

CK_RV CTokenTPM::DeleteDataObject(CK_OBJECT_HANDLE handle) {
  LockGuard guard(*this);
  if (!CheckWritable()) return CKR_TOKEN_WRITE_PROTECTED;
  if (!Connect()) return CKR_FUNCTION_FAILED;
  CObject* object = objects_.AcquireObject(handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  u32 position = 0xFFFFFFFF;
  object->GetUlong(CKA_POSITION, &position);
  objects_.Release(handle);
  u32 mask = 0;
  ReadDataMask(&mask);
  // The range test must come first, since shifting by 32 or more is undefined. It also covers
  // objects without a position.
  if (position >= 32 || (mask & (1u << position)) == 0) return CKR_FUNCTION_FAILED;
  const std::string file = DataFile(position);
  const CK_RV rv = cardData_.pfnCardDeleteFile
                       ? MapCardError(cardData_.pfnCardDeleteFile(&cardData_, const_cast<char*>("vemox"),
                                                                  const_cast<char*>(file.c_str()), 0))
                       : MapCardError(kNteFail);
  if (rv != CKR_OK) {
    TraceMessage("TokenTPM - Unable to delete 'vemox/%s'", file.c_str());
    return rv;
  }
  // The bit is cleared only after the file was deleted. If the deletion fails, the mask still
  // lists the file and the object can be deleted again.
  WriteDataMask(mask & ~(1u << position));
  BumpUpdateCounter(false, false, true);
  return CKR_OK;
}

// ---- private-key steps ----

CK_RV CTokenTPM::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE, const CBuffer& data, CBuffer& signature) {
  LockGuard guard(*this);
  u32 index = 0;
  u32 spec = 0;
  if (!FindKeyContainer(key, &index, &spec)) return CKR_FUNCTION_FAILED;
  if (!cardData_.pfnCardSignData) return MapCardError(kNteFail);
  CBuffer input;
  // The signing structure wants a writable pointer, so the card gets a copy and not the caller's
  // const data.
  if (input.Assign(data) != CKR_OK) return CKR_HOST_MEMORY;
  CARD_SIGNING_INFO info{};
  info.dwVersion = 2;
  info.bContainerIndex = static_cast<u8>(index);
  info.dwKeySpec = spec;
  info.pbData = input.GetData();
  info.cbData = input.GetLength();
  // For RSA the card adds the PKCS#1 padding itself; an EC signature has none.
  info.dwPaddingType = IsEcSpec(spec) ? 0 : kPaddingPkcs1Card;
  TraceMessage("TokenTPM - CardSignData ...");
  const u32 status = cardData_.pfnCardSignData(&cardData_, &info);
  TraceMessage("TokenTPM - CardSignData ... %s", StatusText(status));
  const CK_RV rv = MapCardError(status);
  if (rv != CKR_OK || !info.pbSignedData) {
    TraceMessage("TokenTPM - Sign data failed");
    std::free(info.pbSignedData);
    return rv == CKR_OK ? CKR_FUNCTION_FAILED : rv;
  }
  // A short output learns the length it needs.
  if (signature.GetLength() < info.cbSignedData) {
    // The caller repeats the call with the larger buffer, and the card then signs a second time
    // because this result is discarded. The length of signature on entry therefore counts as its
    // capacity.
    signature.SetLength(info.cbSignedData);
    std::free(info.pbSignedData);
    return CKR_BUFFER_TOO_SMALL;
  }
  // Minidrivers return RSA signatures little-endian, while PKCS#11 expects the most significant
  // byte first.
  Reverse(info.pbSignedData, info.cbSignedData);
  const CK_RV set = signature.SetData(info.pbSignedData, info.cbSignedData);
  std::free(info.pbSignedData);
  return set;
}

CK_RV CTokenTPM::Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE, const CBuffer& input, CBuffer& output) {
  LockGuard guard(*this);
  u32 index = 0;
  u32 spec = 0;
  if (!FindKeyContainer(key, &index, &spec) || IsEcSpec(spec)) return CKR_FUNCTION_FAILED;
  if (!cardData_.pfnCardRSADecrypt) return MapCardError(kNteFail);
  CBuffer block;
  if (block.Assign(input) != CKR_OK) return CKR_HOST_MEMORY;
  // PKCS#11 ciphertext is big-endian and the card takes it little-endian. The card also decrypts
  // in place, so block holds the plaintext afterwards and is erased on each path after the call.
  Reverse(block.GetData(), block.GetLength());
  CARD_RSA_DECRYPT_INFO info{};
  // Version 2 of the structure is the one with the padding type and padding info fields that are
  // set below.
  info.dwVersion = 2;
  info.bContainerIndex = static_cast<u8>(index);
  info.dwKeySpec = spec;
  info.pbData = block.GetData();
  info.cbData = block.GetLength();
  info.dwPaddingType = kPaddingPkcs1Card;
  OaepPaddingInfo oaep{};
  // The padding comes from the token's mechanismParameters_ and not from the mechanism argument,
  // which is unused. Without parameters, or with another padding than OAEP, PKCS#1 remains in
  // force.
  const auto* parameters = static_cast<const EnginePaddingParameters*>(mechanismParameters_);
  if (parameters && parameters->padding == kPaddingOaep) {
    oaep.algorithm = OaepHashName(parameters->hashAlg);
    if (!oaep.algorithm) return CKR_MECHANISM_PARAM_INVALID;
    oaep.label = parameters->label;
    oaep.labelLength = parameters->labelLength;
    info.pPaddingInfo = &oaep;
    info.dwPaddingType = kPaddingOaepCard;
  }
  TraceMessage("TokenTPM - CardRSADecrypt ...");
  const u32 status = cardData_.pfnCardRSADecrypt(&cardData_, &info);
  TraceMessage("TokenTPM - CardRSADecrypt ... %s", StatusText(status));
  const CK_RV rv = MapCardError(status);
  // On return cbData is the plaintext length. It is checked against the buffer because the steps
  // below reverse and copy that many bytes.
  if (rv != CKR_OK || info.cbData > block.GetLength()) {
    TraceMessage("TokenTPM - RSA decrypt failed");
    block.Erase();
    return rv == CKR_OK ? CKR_FUNCTION_FAILED : rv;
  }
  // Only the plaintext length is reversed: if a 256-byte block yields 32 bytes, the other 224 are
  // left out, or the result would start with them.
  Reverse(block.GetData(), info.cbData);
  // Like Sign, reports the length needed and expects a second call, which decrypts again.
  if (output.GetLength() < info.cbData) {
    output.SetLength(info.cbData);
    block.Erase();
    return CKR_BUFFER_TOO_SMALL;
  }
  const CK_RV set = output.SetData(block.GetData(), info.cbData);
  block.Erase();
  return set;
}

// EC mechanisms and SHA-224 with RSA get local engines bound to this token; other mechanisms fall
// through to CTokenCSP. The allocations do not throw, so a null result reaches the caller when
// memory runs out.
CEngine* CTokenTPM::CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
  CEngine* engine = nullptr;
  switch (mechanism) {
    case CKM_SHA224_RSA_PKCS:
      engine = new (std::nothrow) CEngineRsaLocal(session, mechanism, kPaddingPkcs1, this);
      break;
    case CKM_EC_KEY_PAIR_GEN:
      engine = new (std::nothrow) CEngineKeyGenEccLocal(session, mechanism, this);
      break;
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
      engine = new (std::nothrow) CEngineEccLocal(session, mechanism, this);
      break;
    case CKM_ECDH1_DERIVE:
      engine = new (std::nothrow) CEngineEccDHLocal(session, mechanism, this);
      break;
    default:
      return CTokenCSP::CreateEngine(mechanism, session);
  }
  if (!engine) TraceMessage("TokenTPM - Mechanism not supported");
  return engine;
}
