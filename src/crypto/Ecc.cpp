#include "crypto/Ecc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/EccArith.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "pki/Der.h"

// The SEC 2 domain values. The test curve's generator (5, 1) has order 19,
// so its n is 13 in hexadecimal.
const EccCurve kEccCurves[] = {
    {8, 1, "F17", "", "11", "02", "02", "05", "01", "13"},
    {160, 20, "secp160r1", "1.3.132.0.8", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFC", "1C97BEFC54BD7A8B65ACF89F81D4D4ADC565FA45",
     "4A96B5688EF573284664698968C38BB913CBFC82", "23A628553168947D59DCC912042351377AC5FB32",
     "0100000000000000000001F4C8F927AED3CA752257"},
    {192, 24, "secp192r1", "1.2.840.10045.3.1.1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC", "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012", "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831"},
    {224, 28, "secp224r1", "1.3.132.0.33", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D"},
    {256, 32, "secp256r1", "1.2.840.10045.3.1.7",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
    {384, 48, "secp384r1", "1.3.132.0.34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973"},
    {521, 66, "secp521r1", "1.3.132.0.35",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF07357"
     "3DF"
     "883D2C34F1EF451FD46B503F00",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE334"
     "8B3"
     "C1856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353"
     "C70"
     "86A272C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB"
     "5C9B8"
     "899C47AEBB6FB71E91386409"},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

constexpr u32 kCurveRows = sizeof(kEccCurves) / sizeof(kEccCurves[0]) - 1;
constexpr u32 kFirstNamedRow = 1;
constexpr u32 kSecp160r1Row = 1;
constexpr u32 kMaxBytes = 66;
constexpr u32 kMaxScalarBytes = 72;
constexpr u32 kSignAttempts = 1000;
constexpr u8 kTagOctetString = 0x04;

bool IsNamed(u32 row) { return kEccCurves[row].oid[0] != '\0'; }

bool RowMatches(u32 row, const char* text) {
  const EccCurve& curve = kEccCurves[row];
  if (StrCompareNoCase(curve.name, text) == 0) return true;
  if (!IsNamed(row)) return false;
  if (StrCompare(curve.oid, text) == 0) return true;
  return row == kSecp160r1Row && StrCompare(kEccSecp160r1LegacyOid, text) == 0;
}

// Row index or -1; an empty or null text finds nothing.
int FindRow(const char* text) {
  if (!text || !*text) return -1;
  for (u32 row = 0; row < kCurveRows; ++row) {
    if (RowMatches(row, text)) return static_cast<int>(row);
  }
  return -1;
}

int FindNamedRowByBits(u32 bits) {
  for (u32 row = kFirstNamedRow; row < kCurveRows; ++row) {
    if (kEccCurves[row].bits == bits) return static_cast<int>(row);
  }
  return -1;
}

bool OidDerToText(const u8* der, u32 length, char* text, u32 size) {
  return der && DerOidToText(der, length, text, size) == kDerOk;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex text right-aligned into `room` bytes.
bool HexToBytes(const char* hex, u8* out, u32 room) {
  const u32 length = StrLength(hex);
  if (length % 2 != 0 || length / 2 > room) return false;
  const u32 offset = room - length / 2;
  std::memset(out, 0, offset);
  for (u32 i = 0; i < length / 2; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[offset + i] = static_cast<u8>(high << 4 | low);
  }
  return true;
}

bool HexToWords(const char* hex, BnWord* number, u32 words) {
  u8 bytes[8 * (kMaxScalarBytes / 8 + 1)];
  const u32 room = 8 * words;
  if (room > sizeof bytes || !HexToBytes(hex, bytes, room)) return false;
  BnDecode(number, words, bytes, room);
  return true;
}

// The shared fast arithmetic of a row, built on first use: the curve table
// is constant, and so is everything derived from it, so one instance serves
// every thread.
const EccArith* SharedArith(u32 row) {
  static std::once_flag once[kCurveRows];
  static std::unique_ptr<EccArith> arith[kCurveRows];
  if (row >= kCurveRows) return nullptr;
  try {
    std::call_once(once[row], [row] {
      const EccCurve& curve = kEccCurves[row];
      const u32 words = EccWordsForBytes(curve.bytes);
      BnWord values[6][kBnMaxWords] = {};
      const char* texts[6] = {curve.p, curve.a, curve.b, curve.gx, curve.gy, curve.n};
      for (u32 i = 0; i < 6; ++i) {
        if (!HexToWords(texts[i], values[i], words)) return;
      }
      arith[row] = EccArith::Create(values[0], values[1], values[2], values[3], values[4], values[5], words,
                                    curve.bytes, true);
    });
  } catch (...) {
    return nullptr;
  }
  return arith[row].get();
}

// The curve's arithmetic: the shared one, or one built for this call from
// explicit values.
const EccArith* ArithFor(const EccCurveParams* curve, std::unique_ptr<EccArith>* holder) {
  if (!curve) return nullptr;
  if (curve->arith) return curve->arith;
  if (!curve->p || !curve->a || !curve->b || !curve->g || !curve->n || curve->g->words != curve->words) {
    return nullptr;
  }
  *holder = EccArith::Create(curve->p, curve->a, curve->b, curve->g->x, curve->g->y, curve->n, curve->words,
                             curve->bytes, false);
  return holder->get();
}

// Wipes a stack block on every return path.
class Wiper {
 public:
  Wiper(void* block, u32 size) : block_(block), size_(size) {}
  ~Wiper() { SecureWipe(block_, size_); }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

 private:
  void* block_;
  u32 size_;
};

// ECDSA's integer of the hash: whole when it is no longer than the byte
// size, else its leftmost bits as many as the order has.
u32 HashToInteger(const u8* hash, u32 length, u32 bytes, u32 orderBits, u8* out) {
  if (length <= bytes) {
    std::memcpy(out, hash, length);
    return length;
  }
  const u32 take = (orderBits + 7) / 8;
  const u32 shift = 8 * take - orderBits;
  std::memcpy(out, hash, take);
  if (shift) {
    for (u32 i = take; i-- > 0;) {
      const u8 high = i > 0 ? static_cast<u8>(out[i - 1] << (8 - shift)) : 0;
      out[i] = static_cast<u8>(out[i] >> shift | high);
    }
  }
  return take;
}

// ---- Affine arithmetic on the big integers -------------------------------

struct Field {
  const BnWord* p;
  u32 w;

  void Add(BnWord* r, const BnWord* a, const BnWord* b) const {
    BnAdd(r, a, b, w);  // the spare word holds the carry
    if (BnCmp(r, p, w) >= 0) BnSub(r, r, p, w);
  }
  void Sub(BnWord* r, const BnWord* a, const BnWord* b) const {
    if (BnSub(r, a, b, w)) BnAdd(r, r, p, w);
  }
  void Mul(BnWord* r, const BnWord* a, const BnWord* b) const { BnModMult(r, a, b, p, w); }
  void Inv(BnWord* r, const BnWord* a) const { BnModInv(r, a, p, w); }
};

struct Scratch {
  BnWord lambda[kBnMaxWords], t1[kBnMaxWords], t2[kBnMaxWords], x3[kBnMaxWords], y3[kBnMaxWords];
};

void StorePoint(EcPoint* result, const BnWord* x, const BnWord* y) {
  BnAssign(result->x, x, result->words);
  BnAssign(result->y, y, result->words);
  result->infinity = false;
}

// x3 = lambda^2 - x1 - x2, y3 = lambda (x1 - x3) - y1.
void FinishAdd(EcPoint* result, const EcPoint* p, const BnWord* x2, const Field& f, Scratch& s) {
  f.Mul(s.x3, s.lambda, s.lambda);
  f.Sub(s.x3, s.x3, p->x);
  f.Sub(s.x3, s.x3, x2);
  f.Sub(s.t1, p->x, s.x3);
  f.Mul(s.y3, s.lambda, s.t1);
  f.Sub(s.y3, s.y3, p->y);
  StorePoint(result, s.x3, s.y3);
}

bool ValidFor(const EcPoint* point, const EccCurveParams* curve) {
  return point && curve && curve->p && point->words == curve->words && curve->words <= kBnMaxWords;
}

// The multiplication as double-and-add over the affine functions, for
// curves whose values the fast arithmetic cannot take.
bool MultiplySlow(EcPoint* result, const EcPoint* p, const BnWord* scalar, const EccCurveParams* curve) {
  EcPoint* work = EcPointNewEmpty(curve->bytes);
  if (!work) return false;
  EcPointCopy(work, p);
  EcPointSetInfinity(result, true);
  bool ok = true;
  for (u32 bit = 0; ok && bit <= curve->bits; ++bit) {
    if ((scalar[bit / 64] >> (bit % 64)) & 1) {
      if (result->infinity) {
        EcPointCopy(result, work);
      } else if (!EcPointAdd(result, result, work, curve)) {
        ok = false;
      }
    }
    if (ok && bit < curve->bits && !EcPointDouble(work, work, curve)) ok = false;
  }
  EcPointFree(work);
  if (!ok || result->infinity) {
    EcPointSetInfinity(result, true);
    return false;
  }
  return true;
}

bool PointBytes(const EcPoint* point, u32 bytes, u8* x, u8* y) {
  BnEncode(x, bytes, point->x, point->words);
  BnEncode(y, bytes, point->y, point->words);
  return !point->infinity;
}

// Strips leading zero bytes, keeping at least one.
void Trim(const u8*& bytes, u32& length) {
  while (length > 1 && bytes[0] == 0) {
    ++bytes;
    --length;
  }
}

EccCurveParams* NewCurve(u32 row) {
  const EccCurve& entry = kEccCurves[row];
  auto* curve = static_cast<EccCurveParams*>(std::calloc(1, sizeof(EccCurveParams)));
  if (!curve) return nullptr;
  curve->bits = entry.bits;
  curve->bytes = entry.bytes;
  curve->words = EccWordsForBytes(entry.bytes);
  curve->name = entry.name;
  curve->oid = entry.oid;
  curve->p = EccNumberNewZero(entry.bytes);
  curve->a = EccNumberNewZero(entry.bytes);
  curve->b = EccNumberNewZero(entry.bytes);
  curve->n = EccNumberNewZero(entry.bytes);
  curve->g = EcPointNewEmpty(entry.bytes);
  if (!curve->p || !curve->a || !curve->b || !curve->n || !curve->g ||
      !HexToWords(entry.p, curve->p, curve->words) || !HexToWords(entry.a, curve->a, curve->words) ||
      !HexToWords(entry.b, curve->b, curve->words) || !HexToWords(entry.n, curve->n, curve->words) ||
      !HexToWords(entry.gx, curve->g->x, curve->words) || !HexToWords(entry.gy, curve->g->y, curve->words)) {
    EccFreeCurve(curve);
    return nullptr;
  }
  curve->arith = SharedArith(row);
  return curve;
}

}  // namespace

// ---- Curve table ------------------------------------------------------------

EccCurveParams* EccFindCurve(const char* nameOrOid) {
  const int row = FindRow(nameOrOid);
  return row < 0 ? nullptr : NewCurve(static_cast<u32>(row));
}

EccCurveParams* EccFindCurveByOid(const u8* der, u32 length) {
  char text[32];
  if (!OidDerToText(der, length, text, sizeof text)) return nullptr;
  return EccFindCurve(text);
}

void EccFreeCurve(EccCurveParams* curve) {
  if (!curve) return;
  EccNumberFree(curve->p, curve->bytes);
  EccNumberFree(curve->a, curve->bytes);
  EccNumberFree(curve->b, curve->bytes);
  EccNumberFree(curve->n, curve->bytes);
  EcPointFree(curve->g);
  std::free(curve);
}

const char* EccGetCurveOid(const char* nameOrOid) {
  const int row = FindRow(nameOrOid);
  return row > 0 ? kEccCurves[row].oid : nullptr;
}

bool EccGetCurveBits(const char* nameOrOid, u32* bits) {
  const int row = FindRow(nameOrOid);
  if (row < 0 || !bits) return false;
  *bits = kEccCurves[row].bits;
  return true;
}

bool EccGetCurveBitsByOid(const u8* der, u32 length, u32* bits) {
  char text[32];
  return OidDerToText(der, length, text, sizeof text) && EccGetCurveBits(text, bits);
}

bool EccResolveCurve(const char* nameOrOid, char* name, u32 size, u32* bits) {
  const int row = FindRow(nameOrOid);
  if (row < 0) return false;
  if (name) {
    if (StrLength(kEccCurves[row].name) >= size) return false;
    StrCopy(name, kEccCurves[row].name);
  }
  if (bits) *bits = kEccCurves[row].bits;
  return true;
}

bool EccGetCurveNameBySize(u32 bytes, char* name, u32 size) {
  for (u32 row = kFirstNamedRow; row < kCurveRows; ++row) {
    if (kEccCurves[row].bytes != bytes) continue;
    if (!name || StrLength(kEccCurves[row].name) >= size) return false;
    StrCopy(name, kEccCurves[row].name);
    return true;
  }
  return false;
}

const char* EccGetCurveNameByBits(u32 bits) {
  const int row = FindNamedRowByBits(bits);
  return row < 0 ? nullptr : kEccCurves[row].name;
}

const char* EccGetOrderHex(const EccCurveParams* curve) {
  if (!curve) return nullptr;
  const int row = FindRow(curve->oid && *curve->oid ? curve->oid : curve->name);
  return row < 0 ? nullptr : kEccCurves[row].n;
}

bool EccEncodeCurveOid(u32 bits, u8* output, u32* length) {
  const int row = FindNamedRowByBits(bits);
  return row >= 0 && DerEncodeOid(kEccCurves[row].oid, output, length) == kDerOk;
}

bool EccEnumCurves(const char** name, u32* bits, u32* position) {
  if (!position) return false;
  u32 row = *position < kFirstNamedRow ? kFirstNamedRow : *position;
  if (row >= kCurveRows) return false;
  if (name) *name = kEccCurves[row].name;
  if (bits) *bits = kEccCurves[row].bits;
  *position = row + 1;
  return true;
}

bool EccIdentifyCurve(EccCurveParams* curve) {
  if (!curve || !curve->p || !curve->a || !curve->b || !curve->g || curve->words > kBnMaxWords) return false;
  for (u32 row = 0; row < kCurveRows; ++row) {
    if (kEccCurves[row].bytes != curve->bytes) continue;
    EccCurveParams* known = NewCurve(row);
    if (!known) return false;
    const u32 w = curve->words;
    const bool same = known->words == w && BnCmp(known->p, curve->p, w) == 0 &&
                      BnCmp(known->a, curve->a, w) == 0 && BnCmp(known->b, curve->b, w) == 0 &&
                      BnCmp(known->g->x, curve->g->x, w) == 0 && BnCmp(known->g->y, curve->g->y, w) == 0;
    EccFreeCurve(known);
    if (!same) continue;
    curve->bits = kEccCurves[row].bits;
    curve->name = kEccCurves[row].name;
    curve->oid = kEccCurves[row].oid;
    curve->arith = SharedArith(row);
    return true;
  }
  return false;
}

bool EccCurveValidate(const EccCurveParams* curve) {
  if (!curve) return false;
  if (curve->g && EcPointIsOnCurve(curve->g, curve)) return true;
  TraceMessage("ECC - Curve '%s' not valid", curve->name);
  return false;
}

u32 EccHashForSize(u32 bytes) {
  if (bytes >= 64) return CKM_SHA512;
  if (bytes >= 48) return CKM_SHA384;
  if (bytes >= 32) return CKM_SHA256;
  if (bytes >= 20) return CKM_SHA_1;
  return 0;
}

u8 EccTopByteMask(u32 bits) { return bits % 8 == 0 ? 0xFF : static_cast<u8>((1u << (bits % 8)) - 1); }

bool OidTextToDerAlloc(const char* text, u8** der, u32* length) {
  if (!der || !length) return false;
  *der = nullptr;
  *length = 0;
  u32 size = StrLength(text) + 8;
  u8* buffer = static_cast<u8*>(std::malloc(size));
  if (!buffer) return false;
  if (DerEncodeOid(text, buffer, &size) != kDerOk) {
    std::free(buffer);
    return false;
  }
  *der = buffer;
  *length = size;
  return true;
}

// ---- Numbers and points -----------------------------------------------------

u32 EccWordsForBytes(u32 bytes) { return (bytes + 8) / 8; }

BnWord* EccNumberNew(const u8* bytes, u32 byteSize) {
  BnWord* number = EccNumberNewZero(byteSize);
  if (number && bytes) EccLoadBytes(number, bytes, byteSize);
  return number;
}

BnWord* EccNumberNewZero(u32 byteSize) {
  return static_cast<BnWord*>(std::calloc(EccWordsForBytes(byteSize), sizeof(BnWord)));
}

void EccNumberFree(BnWord* number, u32 byteSize) {
  if (!number) return;
  SecureWipe(number, EccWordsForBytes(byteSize) * static_cast<u32>(sizeof(BnWord)));
  std::free(number);
}

void EccLoadBytes(BnWord* number, const u8* bytes, u32 byteSize) {
  if (number && bytes) BnDecode(number, EccWordsForBytes(byteSize), bytes, byteSize);
}

bool EccLoadHex(BnWord* number, const char* hex, u32 byteSize) {
  if (!number || !hex || byteSize > kMaxScalarBytes) return false;
  u8 bytes[kMaxScalarBytes];
  if (!HexToBytes(hex, bytes, byteSize)) return false;
  EccLoadBytes(number, bytes, byteSize);
  return true;
}

bool EccStoreNumber(const BnWord* number, u32 wordCount, u8* output, u32 length) {
  if (!number || !output) return false;
  const u32 words = wordCount ? wordCount : EccWordsForBytes(length);
  if (length > 8 * words) return false;
  BnEncode(output, length, number, words);
  return true;
}

EcPoint* EcPointNew(const u8* x, const u8* y, u32 byteSize) {
  auto* point = static_cast<EcPoint*>(std::calloc(1, sizeof(EcPoint)));
  if (!point) return nullptr;
  point->words = EccWordsForBytes(byteSize);
  point->x = EccNumberNew(x, byteSize);
  point->y = EccNumberNew(y, byteSize);
  if (!point->x || !point->y) {
    EcPointFree(point);
    return nullptr;
  }
  return point;
}

EcPoint* EcPointNewEmpty(u32 byteSize) { return EcPointNew(nullptr, nullptr, byteSize); }

void EcPointFree(EcPoint* point) {
  if (!point) return;
  const u32 size = point->words * static_cast<u32>(sizeof(BnWord));
  if (point->x) SecureWipe(point->x, size);
  if (point->y) SecureWipe(point->y, size);
  std::free(point->x);
  std::free(point->y);
  std::free(point);
}

bool EcPointCopy(EcPoint* target, const EcPoint* source) {
  if (!target || !source || target->words != source->words) return false;
  if (target == source) return true;
  BnAssign(target->x, source->x, target->words);
  BnAssign(target->y, source->y, target->words);
  target->infinity = source->infinity;
  return true;
}

void EcPointAssign(EcPoint* point, const BnWord* x, const BnWord* y) {
  if (!point || !x || !y) return;
  StorePoint(point, x, y);
}

void EcPointSetInfinity(EcPoint* point, bool infinity) {
  if (!point) return;
  point->infinity = infinity;
  if (infinity) {
    BnAssignZero(point->x, point->words);
    BnAssignZero(point->y, point->words);
  }
}

void EcPointSetBytes(EcPoint* point, const u8* x, const u8* y, u32 byteSize) {
  if (!point || !x || !y) return;
  BnDecode(point->x, point->words, x, byteSize);
  BnDecode(point->y, point->words, y, byteSize);
  point->infinity = false;
}

bool EcPointSetHex(EcPoint* point, const char* x, const char* y, u32 byteSize) {
  if (!point || byteSize > kMaxScalarBytes) return false;
  u8 xb[kMaxScalarBytes], yb[kMaxScalarBytes];
  if (!x || !y || !HexToBytes(x, xb, byteSize) || !HexToBytes(y, yb, byteSize)) return false;
  EcPointSetBytes(point, xb, yb, byteSize);
  return true;
}

bool EcPointToBytes(const EcPoint* point, u32 byteSize, u8* x, u8* y) {
  if (!point || !x || !y) return false;
  return PointBytes(point, byteSize, x, y);
}

EcPoint* EcPointDecode(const u8* bytes, u32 length, u32 byteSize) {
  if (!bytes || byteSize == 0 || byteSize > kMaxBytes) return nullptr;
  const u32 both = 2 * byteSize;
  const u8* coordinates = nullptr;
  if (length == both) {
    coordinates = bytes;
  } else if (length == both + 1 && bytes[0] == 0x04) {
    coordinates = bytes + 1;
  } else if (length >= both + 2 && bytes[0] == kTagOctetString) {
    // An OCTET STRING of X || Y; one that wraps 04 || X || Y is refused.
    const u8* content = nullptr;
    u32 contentLength = 0, header = 0;
    if (DerGetValue(bytes, length, &content, &contentLength, &header) == kDerOk && contentLength == both &&
        header + contentLength == length) {
      coordinates = content;
    }
  }
  if (!coordinates) return nullptr;
  return EcPointNew(coordinates, coordinates + byteSize, byteSize);
}

bool EcPointDouble(EcPoint* result, const EcPoint* p, const EccCurveParams* curve) {
  if (!result || !ValidFor(p, curve) || result->words != p->words) return false;
  const Field f{curve->p, curve->words};
  if (p->infinity || BnZero(p->y, f.w)) {
    EcPointSetInfinity(result, true);
    return false;
  }
  Scratch s{};
  Wiper wipe(&s, sizeof s);
  // lambda = (3 x^2 + a) / (2 y)
  f.Mul(s.t1, p->x, p->x);
  f.Add(s.t2, s.t1, s.t1);
  f.Add(s.t1, s.t2, s.t1);
  f.Add(s.t1, s.t1, curve->a);
  f.Add(s.t2, p->y, p->y);
  f.Inv(s.t2, s.t2);
  f.Mul(s.lambda, s.t1, s.t2);
  FinishAdd(result, p, p->x, f, s);
  return true;
}

bool EcPointAdd(EcPoint* result, const EcPoint* p, const EcPoint* q, const EccCurveParams* curve) {
  if (!result || !ValidFor(p, curve) || !ValidFor(q, curve) || result->words != p->words) return false;
  if (p->infinity) {
    EcPointCopy(result, q);
    return !q->infinity;
  }
  if (q->infinity) {
    EcPointCopy(result, p);
    return true;
  }
  const Field f{curve->p, curve->words};
  if (BnCmp(p->x, q->x, f.w) == 0) {
    if (BnCmp(p->y, q->y, f.w) == 0) return EcPointDouble(result, p, curve);
    EcPointSetInfinity(result, true);  // q = -p
    return false;
  }
  Scratch s{};
  Wiper wipe(&s, sizeof s);
  BnWord x2[kBnMaxWords];
  BnAssign(x2, q->x, f.w);
  f.Sub(s.t1, q->y, p->y);
  f.Sub(s.t2, q->x, p->x);
  f.Inv(s.t2, s.t2);
  f.Mul(s.lambda, s.t1, s.t2);
  FinishAdd(result, p, x2, f, s);
  return true;
}

bool EcPointMultiply(EcPoint* result, const EcPoint* p, const BnWord* scalar, const EccCurveParams* curve) {
  if (!result || !scalar || !ValidFor(p, curve) || result->words != p->words) return false;
  const u32 words = curve->words;
  // Only bits 0 to `bits` of the scalar count.
  BnWord k[kBnMaxWords] = {};
  Wiper wipeK(k, sizeof k);
  BnAssign(k, scalar, words);
  const u32 keep = curve->bits + 1;
  for (u32 i = 0; i < words; ++i) {
    if (64 * i >= keep) {
      k[i] = 0;
    } else if (64 * (i + 1) > keep) {
      k[i] &= (BnWord{1} << (keep - 64 * i)) - 1;
    }
  }
  if (p->infinity) {
    EcPointSetInfinity(result, true);
    return false;
  }
  std::unique_ptr<EccArith> holder;
  const EccArith* arith = ArithFor(curve, &holder);
  if (!arith) return MultiplySlow(result, p, k, curve);
  const u32 bytes = curve->bytes;
  u8 kb[8 * kBnMaxWords], px[kMaxBytes], py[kMaxBytes], qx[kMaxBytes], qy[kMaxBytes];
  Wiper wipeKb(kb, sizeof kb);
  BnEncode(kb, 8 * words, k, words);
  PointBytes(p, bytes, px, py);
  if (!arith->Mul(px, py, kb, 8 * words, qx, qy)) {
    EcPointSetInfinity(result, true);
    return false;
  }
  EcPointSetBytes(result, qx, qy, bytes);
  return true;
}

bool EcMultiply(u8* output, const EcPoint* p, const u8* scalar, const EccCurveParams* curve) {
  if (!output || !scalar || !ValidFor(p, curve) || p->infinity) return false;
  std::unique_ptr<EccArith> holder;
  const EccArith* arith = ArithFor(curve, &holder);
  const u32 bytes = curve->bytes;
  u8 px[kMaxBytes], py[kMaxBytes];
  PointBytes(p, bytes, px, py);
  if (arith) return arith->Mul(px, py, scalar, bytes, output, output + bytes);
  BnWord k[kBnMaxWords] = {};
  Wiper wipe(k, sizeof k);
  BnDecode(k, curve->words, scalar, bytes);
  EcPoint* q = EcPointNewEmpty(bytes);
  if (!q) return false;
  const bool ok = MultiplySlow(q, p, k, curve) && PointBytes(q, bytes, output, output + bytes);
  EcPointFree(q);
  return ok;
}

bool EcIsOnCurve(const BnWord* x, const BnWord* y, const BnWord* p, const BnWord* a, const BnWord* b,
                 u32 words) {
  if (!x || !y || !p || !a || !b || words == 0 || words > kBnMaxWords) return false;
  if (BnCmp(x, p, words) >= 0 || BnCmp(y, p, words) >= 0) return false;
  const Field f{p, words};
  BnWord lhs[kBnMaxWords], rhs[kBnMaxWords], t[kBnMaxWords];
  f.Mul(lhs, y, y);
  f.Mul(t, x, x);
  f.Add(t, t, a);
  f.Mul(rhs, t, x);
  f.Add(rhs, rhs, b);
  return BnCmp(lhs, rhs, words) == 0;
}

bool EcPointIsOnCurve(const EcPoint* point, const EccCurveParams* curve) {
  const bool ok = ValidFor(point, curve) && !point->infinity &&
                  EcIsOnCurve(point->x, point->y, curve->p, curve->a, curve->b, curve->words);
  if (!ok) TraceMessage("ECC - Specified point not on curve '%s'", curve ? curve->name : "");
  return ok;
}

// ---- Key operations ---------------------------------------------------------

bool EccGeneratePrivate(u8* d, u8* x, u8* y, const EccCurveParams* curve) {
  if (!d || !x || !y || !curve) return false;
  const char* orderHex = EccGetOrderHex(curve);
  if (!orderHex) return false;
  std::unique_ptr<EccArith> holder;
  const EccArith* arith = ArithFor(curve, &holder);
  if (!arith) return false;
  const u32 bytes = curve->bytes;
  u8 order[kMaxScalarBytes];
  const bool compare = 2 * bytes >= StrLength(orderHex);
  if (compare && !HexToBytes(orderHex, order, bytes)) return false;
  u8 candidate[kMaxBytes];
  Wiper wipe(candidate, sizeof candidate);
  for (u32 attempt = 0; attempt < kSignAttempts; ++attempt) {
    RandomBytes(candidate, bytes);
    candidate[0] &= EccTopByteMask(curve->bits);
    if (compare && std::memcmp(candidate, order, bytes) >= 0) continue;
    // A zero value multiplies to infinity and is drawn again.
    if (!arith->MulBase(candidate, bytes, x, y)) continue;
    std::memcpy(d, candidate, bytes);
    return true;
  }
  return false;
}

CK_RV EcGenerateKeyPair(const char* nameOrOid, CEccKey* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  EccCurveParams* curve = EccFindCurve(nameOrOid);
  if (!curve) return CKR_FUNCTION_FAILED;
  const bool ok = key->Allocate(curve->bits, true) && EccGeneratePrivate(key->d, key->x, key->y, curve);
  EccFreeCurve(curve);
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool EcdsaSign(u8* signature, const u8* d, const u8* nonce, const u8* hash, u32 hashLength,
               const EccCurveParams* curve) {
  if (!signature || !d || !hash || !curve) return false;
  std::unique_ptr<EccArith> holder;
  const EccArith* arith = ArithFor(curve, &holder);
  if (!arith) return false;
  const u32 bytes = curve->bytes;
  u8 e[kMaxScalarBytes];
  const u32 eLength = HashToInteger(hash, hashLength, bytes, arith->OrderBits(), e);
  u8 k[kMaxBytes];
  Wiper wipe(k, sizeof k);
  for (u32 attempt = 0; attempt < kSignAttempts; ++attempt) {
    if (nonce) {
      std::memcpy(k, nonce, bytes);
    } else {
      // Masked to the curve's bits, not cleared: a nonce short of a whole
      // bit would bias every signature.
      RandomBytes(k, bytes);
      k[0] &= EccTopByteMask(curve->bits);
    }
    if (arith->Sign(d, bytes, k, bytes, e, eLength, signature, signature + bytes)) return true;
    if (nonce) break;  // the same nonce would fail again
  }
  return false;
}

bool EcdsaVerify(const u8* signature, const u8* qx, const u8* qy, const u8* hash, u32 hashLength,
                 const EccCurveParams* curve) {
  if (!signature || !qx || !qy || !hash || !curve) return false;
  std::unique_ptr<EccArith> holder;
  const EccArith* arith = ArithFor(curve, &holder);
  if (!arith || !arith->IsOnCurve(qx, qy)) return false;
  const u32 bytes = curve->bytes;
  u8 e[kMaxScalarBytes];
  const u32 eLength = HashToInteger(hash, hashLength, bytes, arith->OrderBits(), e);
  return arith->Verify(signature, signature + bytes, bytes, e, eLength, qx, qy);
}

bool EcdsaVerifyMessage(const u8* signature, u32 mechanism, const u8* qx, const u8* qy, const u8* message,
                        u32 messageLength, const EccCurveParams* curve) {
  if (!curve) return false;
  const u32 digest = mechanism ? mechanism : EccHashForSize(curve->bytes);
  u8 hash[kSha512Length];
  u32 hashLength = sizeof hash;
  if (digest == 0 || !DigestCompute(digest, message, messageLength, hash, &hashLength)) return false;
  return EcdsaVerify(signature, qx, qy, hash, hashLength, curve);
}

bool EcdhDerive(const u8* d, const u8* peer, u32 peerLength, u8* output, u32* outputLength,
                const EccCurveParams* curve) {
  if (!d || !peer || !output || !outputLength || !curve) return false;
  const u32 bytes = curve->bytes;
  if (*outputLength < 2 * bytes) return false;
  std::unique_ptr<EccArith> holder;
  const EccArith* arith = ArithFor(curve, &holder);
  if (!arith) return false;
  EcPoint* q = EcPointDecode(peer, peerLength, bytes);
  if (!q) return false;
  u8 qx[kMaxBytes], qy[kMaxBytes];
  PointBytes(q, bytes, qx, qy);
  EcPointFree(q);
  // A point off the curve would let the peer pick a weak curve and learn
  // the private value piece by piece.
  if (!arith->IsOnCurve(qx, qy)) {
    TraceMessage("ECC - Specified point not on curve '%s'", curve->name);
    return false;
  }
  u8 shared[2 * kMaxBytes];
  Wiper wipe(shared, sizeof shared);
  if (!arith->Mul(qx, qy, d, bytes, shared, shared + bytes)) return false;
  std::memcpy(output, shared, 2 * bytes);
  *outputLength = 2 * bytes;
  return true;
}

bool EcdhCompute(const CEccKey* own, const CEccKey* peer, u8** output, u32* outputLength) {
  if (!own || !peer || !output || !outputLength) return false;
  if (own->bits == 0 || own->bits != peer->bits || !own->d || !peer->x || !peer->y) return false;
  EccCurveParams* curve = EccFindCurve(peer->curveName);
  if (!curve) return false;
  bool ok = false;
  const u32 bytes = curve->bytes;
  if (bytes == peer->bytes && bytes == own->bytes) {
    u8 point[2 * kMaxBytes];
    std::memcpy(point, peer->x, bytes);
    std::memcpy(point + bytes, peer->y, bytes);
    u8* buffer = static_cast<u8*>(std::malloc(2 * bytes));
    u32 length = 2 * bytes;
    if (buffer && EcdhDerive(own->d, point, 2 * bytes, buffer, &length, curve)) {
      *output = buffer;
      *outputLength = length;
      ok = true;
    } else {
      std::free(buffer);
    }
  }
  EccFreeCurve(curve);
  return ok;
}

bool EcdsaSigToDer(const u8* signature, u32 length, u8** der, u32* derLength) {
  if (!der || !derLength) return false;
  *der = nullptr;
  *derLength = 0;
  if (!signature || length == 0 || length % 2 != 0 || length > 4 * kMaxBytes) return false;
  const u32 capacity = length + 12;
  u8* buffer = static_cast<u8*>(std::malloc(capacity));
  if (!buffer) return false;
  // DER INTEGERs are minimal: the leading zero bytes of a half that is
  // shorter than the size would make strict verifiers refuse the signature.
  const u8* r = signature;
  u32 rLength = length / 2;
  const u8* s = signature + length / 2;
  u32 sLength = length / 2;
  Trim(r, rLength);
  Trim(s, sLength);
  u32 first = capacity;
  bool ok = DerEncodeUnsigned(0x02, r, rLength, buffer, &first) == kDerOk;
  u32 second = capacity - first;
  ok = ok && DerEncodeUnsigned(0x02, s, sLength, buffer + first, &second) == kDerOk;
  u32 total = first + second;
  ok = ok && DerWrap(0x30, buffer, &total, capacity) == kDerOk;
  if (!ok) {
    std::free(buffer);
    return false;
  }
  *der = buffer;
  *derLength = total;
  return true;
}

bool EcValidatePublicPoint(const u8* oid, u32 oidLength, const u8* point, u32 pointLength) {
  EccCurveParams* curve = EccFindCurveByOid(oid, oidLength);
  if (!curve) return false;
  EcPoint* q = EcPointDecode(point, pointLength, curve->bytes);
  const bool ok = q && EcPointIsOnCurve(q, curve);
  EcPointFree(q);
  EccFreeCurve(curve);
  return ok;
}

bool EcValidatePrivateValue(const u8* oid, u32 oidLength, const u8* value, u32 valueLength) {
  if (!value || valueLength == 0) return false;
  char text[32];
  if (!OidDerToText(oid, oidLength, text, sizeof text)) return false;
  const int row = FindRow(text);
  if (row < 0) return false;
  const EccCurve& curve = kEccCurves[row];
  if (valueLength > curve.bytes || (valueLength == curve.bytes && (value[0] & ~EccTopByteMask(curve.bits)) != 0)) {
    TraceMessage("ECC - Value for '%s' not valid", curve.name);
    return false;
  }
  u8 any = 0;
  for (u32 i = 0; i < valueLength; ++i) any |= value[i];
  if (any == 0) {
    TraceMessage("ECC - Private value zero");
    return false;
  }
  return true;
}

// ---- CEccKey ----------------------------------------------------------------

CEccKey::~CEccKey() { CEccKey::Clear(); }

void CEccKey::FreeValues() {
  if (x) SecureWipe(x, bytes);
  if (y) SecureWipe(y, bytes);
  if (d) SecureWipe(d, bytes);
  std::free(x);
  std::free(y);
  std::free(d);
  x = y = d = nullptr;
}

void CEccKey::Clear() {
  FreeValues();
  std::free(generatorName);
  generatorName = nullptr;
  isPrivate = 0;
  std::memset(curveName, 0, sizeof curveName);
  std::memset(curveOid, 0, sizeof curveOid);
  bits = 0;
  bytes = 0;
}

bool CEccKey::Allocate(u32 keyBits, bool clearFirst) {
  if (clearFirst) {
    Clear();
  } else {
    FreeValues();
  }
  bits = keyBits;
  bytes = (keyBits + 7) / 8;
  if (bytes == 0) {
    bits = 0;
    return false;
  }
  x = static_cast<u8*>(std::calloc(1, bytes));
  y = static_cast<u8*>(std::calloc(1, bytes));
  d = static_cast<u8*>(std::calloc(1, bytes));
  if (x && y && d) return true;
  FreeValues();
  bits = bytes = 0;
  return false;
}

bool CEccKey::SetRaw(u32 byteSize, const u8* px, const u8* py, const u8* pd) {
  if (!px || !py) return false;
  char name[kEccNameSize];
  u32 curveBits = 0;
  if (!EccGetCurveNameBySize(byteSize, name, sizeof name) || !EccGetCurveBits(name, &curveBits)) return false;
  if (!Allocate(curveBits, false)) return false;
  StrCopy(curveName, name);
  std::memcpy(x, px, bytes);
  std::memcpy(y, py, bytes);
  if (pd) std::memcpy(d, pd, bytes);
  return true;
}

bool CEccKey::SetPublicPoint(const char* curve, const u8* point, u32 length) {
  const int row = FindRow(curve);
  if (row <= 0 || !point) return false;
  const EccCurve& entry = kEccCurves[row];
  const u32 both = 2 * entry.bytes;
  if (length == both + 1 && point[0] == 0x04) {
    ++point;
    --length;
  }
  if (length != both || !Allocate(entry.bits, false)) return false;
  isPrivate = 0;
  StrCopyN(curveName, entry.name, kEccNameSize - 1);
  StrCopyN(curveOid, entry.oid, kEccNameSize - 1);
  std::memcpy(x, point, bytes);
  std::memcpy(y, point + bytes, bytes);
  return true;
}

bool CEccKey::SetKey(const char* curve, const u8* point, u32 length, const u8* value, u32 valueLength) {
  if (!SetPublicPoint(curve, point, length)) return false;
  if (!value) return true;
  if (valueLength != bytes) return false;
  std::memcpy(d, value, bytes);
  isPrivate = 1;
  return true;
}

bool CEccKey::Load(const u8* params, u32 paramsLength, const u8* point, u32 pointLength, const u8* value,
                   u32 valueLength) {
  Clear();
  char oid[kEccNameSize];
  char name[kEccNameSize];
  u32 curveBits = 0;
  if (!OidDerToText(params, paramsLength, oid, sizeof oid) ||
      !EccResolveCurve(oid, name, sizeof name, &curveBits)) {
    return false;
  }
  if (!point || pointLength <= 2 || point[0] != kTagOctetString) return false;
  const u8* content = nullptr;
  u32 contentLength = 0;
  const u32 size = (curveBits + 7) / 8;
  if (DerGetValue(point, pointLength, &content, &contentLength, nullptr) != kDerOk || contentLength == 0 ||
      contentLength % 2 != 0 || contentLength > 2 * size) {
    return false;
  }
  if (value && valueLength > size) return false;
  if (!Allocate(curveBits, false)) return false;
  StrCopy(curveOid, oid);
  StrCopy(curveName, name);
  // Shorter halves are right-aligned, as numbers.
  const u32 half = contentLength / 2;
  std::memcpy(x + bytes - half, content, half);
  std::memcpy(y + bytes - half, content + half, half);
  if (value) {
    std::memcpy(d + bytes - valueLength, value, valueLength);
    isPrivate = 1;
  }
  return true;
}

bool CEccKey::SetPrivateAndDerive(const u8* oid, u32 oidLength, u32 valueLength, const u8* value) {
  if (!value) return false;
  EccCurveParams* curve = EccFindCurveByOid(oid, oidLength);
  if (!curve) return false;
  const u32 size = curve->bytes;
  bool ok = false;
  if (valueLength <= size && curve->arith) {
    u8 pd[kMaxBytes] = {};
    u8 qx[kMaxBytes], qy[kMaxBytes];
    std::memcpy(pd + size - valueLength, value, valueLength);
    ok = curve->arith->MulBase(pd, size, qx, qy) && SetRaw(size, qx, qy, pd);
    SecureWipe(pd, sizeof pd);
  }
  EccFreeCurve(curve);
  return ok;
}
