// The minidriver of the tests' TPM virtual smart cards, loaded by the TPM
// token through CardAcquireContext. The ATR's last two historical bytes
// name the instance, whose folder under the state root
// ($VEMOX_ROOT/tpmvsc/<n>, made by the manager stand-in with the card's
// first PIN, PUK and administration key) keeps the card: "state" (PIN,
// administration key, tries left, card identifier), "files/<dir>/<name>"
// and "keys/<index>" (the key kind byte, then the private key's
// DER). OpenSSL computes. A test switches a function off by writing its
// name into the folder's file "fail": the function then answers
// SCARD_E_UNEXPECTED.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/CardData.h"

namespace {

constexpr u32 kOk = 0;
constexpr u32 kInvalidParameter = 0x80100004;
constexpr u32 kNoMemory = 0x80100006;
constexpr u32 kFailure = 0x80100001;  // SCARD_F_INTERNAL_ERROR
constexpr u32 kNotSupported = 0x80100022;
// The tries a card starts with. A right PIN or an unblock sets the counter back to this value.
constexpr u32 kMaxTries = 3;
// Container indexes run from 0 to 15. CreateContainer refuses higher ones, and the "Free Space"
// property counts against this limit.
constexpr u32 kMaxContainers = 16;
constexpr u32 kPaddingPkcs1 = 2;
constexpr u32 kPaddingOaep = 8;

using Bytes = std::vector<u8>;

// One open context, hung on pvVendorSpecific. Logins and the pending challenge live here in
// memory, while PIN, tries and keys are read from the folder on each call. Two contexts on one
// folder therefore share the tries counter but not the login.
struct Card {
  std::string folder;
  bool user = false;
  bool admin = false;
  // Empty means that no challenge is pending, and ResponseMatches then refuses every response.
  Bytes challenge;
};

// Two upper-case digits per byte, so 0x31 0x3A becomes "313A". AuthenticateEx compares this text
// with the stored PIN, so the case of the letters has to stay the same on both sides.
std::string Hex(const Bytes& data) {
  std::string text;
  char pair[3];
  for (u8 b : data) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

// Reads the form that Hex writes. A lone last digit is dropped: "31A" gives the single byte 0x31.
Bytes Unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// False means the file could not be opened. An empty file is a success with empty data, which
// callers must tell apart themselves where it matters.
bool ReadAll(const std::string& path, Bytes* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Writes beside the target and renames over it, so a reader finds the old content or the new, not
// a half-written file. The temporary name holds a dot, which keeps it out of EnumFiles.
bool WriteAll(const std::string& path, const Bytes& data) {
  const std::string temp = path + ".new";
  {
    // The stream lives in its own block so that it is closed, and its buffer flushed, before the
    // rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  // The mode is narrowed before the rename, so the file has it by the time it appears under its
  // final name.
  chmod(temp.c_str(), 0600);
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Splits each line at its first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '='
// are skipped, a repeated key keeps its last value, and a file that can't be opened gives an empty
// record.
std::map<std::string, std::string> ReadRecord(const std::string& path) {
  std::map<std::string, std::string> record;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return record;
}

// Replaces the whole file, so a caller must pass the full record and not just the changed key.
// Values must not contain a line break; those stored here are hex or decimal text.
bool WriteRecord(const std::string& path, const std::map<std::string, std::string>& record) {
  std::string text;
  for (const auto& [key, value] : record) text += key + "=" + value + "\n";
  return WriteAll(path, Bytes(text.begin(), text.end()));
}

// Null for a null argument and also after DeleteContext has reset the pointer. Functions that test
// the result then answer kInvalidParameter.
Card* Of(CARD_DATA* data) { return data ? static_cast<Card*>(data->pvVendorSpecific) : nullptr; }

// Searches the file's text for the name, so one file can switch off several functions. It is read
// again at each call, which lets a test turn a fault on or off while a context is open. With no
// file, nothing fails.
bool Fails(Card* card, const char* function) {
  Bytes data;
  if (!ReadAll(card->folder + "/fail", &data)) return false;
  const std::string text(data.begin(), data.end());
  return text.find(function) != std::string::npos;
}

// Returns a copy fresh from the disk. Changes to it count for nothing until SaveState writes them
// back.
std::map<std::string, std::string> State(Card* card) { return ReadRecord(card->folder + "/state"); }
bool SaveState(Card* card, const std::map<std::string, std::string>& state) {
  return WriteRecord(card->folder + "/state", state);
}

// Keeps a name from leading out of the card's folder. Null passes because a null directory stands
// for the root, so callers check a required file or directory name for null themselves.
bool ValidName(const char* name) {
  if (!name) return true;
  for (const char* at = name; *at; ++at) {
    if (*at == '/' || *at == '\\') return false;
  }
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// A null or empty directory becomes "_root": a null directory with "cardcf" gives
// <folder>/files/_root/cardcf. The names must have passed ValidName before.
std::string FilePath(Card* card, const char* directory, const char* file) {
  return card->folder + "/files/" + (directory && *directory ? directory : "_root") + "/" + file;
}

// Copies a result into memory from the caller's own allocator, since the caller is the one to free
// it. At least one byte is requested, so an empty result still gives a pointer and null can mean
// out of memory.
u8* Give(CARD_DATA* data, const Bytes& bytes) {
  u8* out = static_cast<u8*>(data->pfnCspAlloc(bytes.size() ? bytes.size() : 1));
  if (out && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

// ---- keys ----

EVP_PKEY* LoadKey(Card* card, u8 index, u32* spec) {
  Bytes data;
  // A key file needs the kind byte and at least one byte of DER. Anything shorter counts as an
  // empty container.
  if (!ReadAll(card->folder + "/keys/" + std::to_string(index), &data) || data.size() < 2) return nullptr;
  *spec = data[0];
  // The decoder moves the pointer it is given, hence a separate variable. It tells RSA from EC by
  // the DER itself and returns null if it can't parse it. The caller owns the key and must free
  // it.
  const u8* at = data.data() + 1;
  return d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(data.size() - 1));
}

// Writes the layout that LoadKey reads. A key already stored under the index is replaced without
// an error.
bool SaveKey(Card* card, u8 index, u32 spec, EVP_PKEY* key) {
  u8* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, so it has to be released
  // with OPENSSL_free.
  const int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return false;
  Bytes data(1, static_cast<u8>(spec));
  data.insert(data.end(), der, der + n);
  OPENSSL_free(der);
  // The result is ignored because the folder is already there after the first key. If it is really
  // missing, WriteAll fails.
  mkdir((card->folder + "/keys").c_str(), 0700);
  return WriteAll(card->folder + "/keys/" + std::to_string(index), data);
}

// Kinds 3 to 5 are the signing keys and 6 to 8 the exchange keys, over the same three curves. The
// RSA kinds 1 and 2 have no curve and give null.
const char* CurveOf(u32 spec) {
  switch (spec) {
    case 3: case 6: return "P-256";
    case 4: case 7: return "P-384";
    case 5: case 8: return "P-521";
    default: return nullptr;
  }
}

// The length of one coordinate or private value. P-521 needs 66 bytes, as 521 bits don't fit into
// 65. Call it for EC kinds alone: any other kind would also get 66.
u32 CurveBytes(u32 spec) { return spec == 3 || spec == 6 ? 32 : spec == 4 || spec == 7 ? 48 : 66; }

// Pads with zeros on the left to a fixed width: 0x1234 at size 4 gives 00 00 12 34. Without the
// padding, a value with leading zero bytes would shift the fields behind it. The size must be
// large enough for the number.
Bytes BigEndian(const BIGNUM* n, size_t size) {
  Bytes out(size);
  BN_bn2binpad(n, out.data(), static_cast<int>(size));
  return out;
}

// Reverses a copy, because OpenSSL reads big-endian bytes. The caller frees the number.
BIGNUM* FromLittleEndian(const u8* at, size_t size) {
  Bytes be(at, at + size);
  std::reverse(be.begin(), be.end());
  return BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr);
}

// Builds a key from a private key blob: an 8-byte header, "RSA2", the bit length, the public
// exponent, then little-endian numbers from offset 20. No blob length is passed in, so the caller
// must supply all of it. At 2048 bits that is 20 + 256 + 5 * 128 = 916 bytes.
EVP_PKEY* ImportRsa(const u8* blob, u32 keySize) {
  if (!blob || blob[0] != 0x07 || blob[1] != 0x02 || std::memcmp(blob + 8, "RSA2", 4) != 0) return nullptr;
  // Little-endian: the bytes 00 08 00 00 give 0x800, or 2048 bits.
  const u32 bits = blob[12] | blob[13] << 8 | blob[14] << 16 | static_cast<u32>(blob[15]) << 24;
  // The size must match the one the caller named, and must divide by 16 so that the halves below
  // are whole bytes.
  if (bits != keySize || bits % 16) return nullptr;
  const u32 e = blob[16] | blob[17] << 8 | blob[18] << 16 | static_cast<u32>(blob[19]) << 24;
  const u32 bytes = bits / 8;
  const u32 half = bits / 16;
  const u8* at = blob + 20;
  BIGNUM* n = FromLittleEndian(at, bytes);
  at += bytes;
  // In blob order: the two primes, the two reduced exponents and the coefficient, each half as
  // long as the modulus. The pushes below rely on this order.
  BIGNUM* parts[5];
  for (BIGNUM*& part : parts) {
    part = FromLittleEndian(at, half);
    at += half;
  }
  BIGNUM* eb = BN_new();
  BN_set_word(eb, e);
  // d = e^-1 mod (p-1)(q-1)
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p1 = BN_dup(parts[0]);
  BIGNUM* q1 = BN_dup(parts[1]);
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BIGNUM* phi = BN_new();
  BN_mul(phi, p1, q1, ctx);
  // The private exponent is computed rather than read from the blob. There is no inverse if the
  // public exponent shares a factor with phi; d is then null, no key is built and the function
  // returns null.
  BIGNUM* d = BN_mod_inverse(nullptr, eb, phi, ctx);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, eb);
  if (d) OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, parts[0]);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, parts[1]);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, parts[2]);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, parts[3]);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, parts[4]);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (d && pctx && EVP_PKEY_fromdata_init(pctx) > 0) EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  // The finished key holds its own copies, so all the inputs are released here on success and
  // failure alike. The secret numbers go through BN_clear_free, which wipes them first.
  BN_free(n);
  BN_free(eb);
  BN_clear_free(d);
  BN_free(p1);
  BN_free(q1);
  BN_free(phi);
  for (BIGNUM* part : parts) BN_clear_free(part);
  BN_CTX_free(ctx);
  return key;
}

// The point's x and y start at offset 20 and the private value follows, all big-endian, unlike the
// RSA blob. For P-256 that is x at 20, y at 52 and the private value at 84. The kind must be 3 to
// 8, since it indexes the table of magics: kind 6 picks "ECK2".
EVP_PKEY* ImportEc(const u8* blob, u32 spec) {
  static const char* const kMagic[] = {"ECS2", "ECS4", "ECS6", "ECK2", "ECK4", "ECK6"};
  if (!blob || blob[0] != 0x07 || blob[1] != 0x02 || std::memcmp(blob + 8, kMagic[spec - 3], 4) != 0) return nullptr;
  const u32 n = CurveBytes(spec);
  // The leading 0x04 marks an uncompressed point, the form in which OpenSSL takes x and y side by
  // side.
  Bytes point(1, 0x04);
  point.insert(point.end(), blob + 20, blob + 20 + 2 * n);
  BIGNUM* d = BN_bin2bn(blob + 20 + 2 * n, static_cast<int>(n), nullptr);
  const char* group = spec == 3 || spec == 6 ? "prime256v1" : spec == 4 || spec == 7 ? "secp384r1" : "secp521r1";
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  // The point must be the value's: a check of the pair.
  EVP_PKEY_CTX* check = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  if (key && (!check || EVP_PKEY_pairwise_check(check) != 1)) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_clear_free(d);
  return key;
}

// Builds the public blob for GetContainerInfo. RSA gets "RSA1", bit length, exponent and
// little-endian modulus, 276 bytes at 2048 bits. EC gets the magic, the coordinate size and
// big-endian x and y, 80 bytes for P-256.
Bytes PublicBlob(EVP_PKEY* key, u32 spec) {
  Bytes blob(8, 0);
  blob[0] = 6;
  blob[1] = 2;
  if (spec == 1 || spec == 2) {
    const u32 alg = spec == 1 ? 0xA400 : 0x2400;
    for (int i = 0; i < 4; ++i) blob[4 + i] = static_cast<u8>(alg >> (8 * i));
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The pointers start as null so that OpenSSL allocates the numbers, which are then freed here.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    // Rounds up to whole bytes, so a 2047-bit modulus is reported as 2048 and fills 256 bytes.
    const u32 bits = static_cast<u32>(BN_num_bits(n) + 7) / 8 * 8;
    const u32 exponent = static_cast<u32>(BN_get_word(e));
    blob.insert(blob.end(), {'R', 'S', 'A', '1'});
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<u8>(bits >> (8 * i)));
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<u8>(exponent >> (8 * i)));
    Bytes modulus = BigEndian(n, bits / 8);
    blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
    BN_free(n);
    BN_free(e);
    return blob;
  }
  const u32 alg = spec <= 5 ? 0x2203 : 0xAA05;
  for (int i = 0; i < 4; ++i) blob[4 + i] = static_cast<u8>(alg >> (8 * i));
  static const char* const kMagic[] = {"ECS2", "ECS4", "ECS6", "ECK2", "ECK4", "ECK6"};
  blob.insert(blob.end(), kMagic[spec - 3], kMagic[spec - 3] + 4);
  const u32 n = CurveBytes(spec);
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<u8>(n >> (8 * i)));
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  const Bytes xb = BigEndian(x, n), yb = BigEndian(y, n);
  blob.insert(blob.end(), xb.begin(), xb.end());
  blob.insert(blob.end(), yb.begin(), yb.end());
  BN_free(x);
  BN_free(y);
  return blob;
}

// Encrypts the pending challenge with the administration key under triple DES and compares the
// result with the response. Once a comparison is made the challenge is used up, whatever the
// outcome. A response of the wrong length returns earlier and leaves it pending.
bool ResponseMatches(Card* card, const u8* response, u32 length) {
  if (card->challenge.empty() || !response || length != card->challenge.size()) return false;
  const Bytes key = Unhex(State(card)["admin"]);
  if (key.size() != 24) return false;
  Bytes expected(card->challenge.size() + 16);
  int out = 0;
  int final = 0;
  u8 iv[8] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv);
  // The challenge is exactly one cipher block. With padding on, a second block would be added and
  // the output would no longer have the response's length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, expected.data(), &out, card->challenge.data(), static_cast<int>(card->challenge.size()));
  EVP_EncryptFinal_ex(ctx, expected.data() + out, &final);
  EVP_CIPHER_CTX_free(ctx);
  card->challenge.clear();  // one response per challenge
  return std::memcmp(expected.data(), response, length) == 0;
}

// ---- the functions ----

u32 DeleteContext(CARD_DATA* data) {
  // The logins and the pending challenge go with the card object; the files stay for the next
  // context.
  delete Of(data);
  data->pvVendorSpecific = nullptr;
  return kOk;
}

// The length is set before the buffer is checked. A call with a null or short buffer thus learns
// the size it needs, although it is answered with kInvalidParameter.
u32 GetProperty(CARD_DATA* data, const char16_t* property, u8* out, u32 size, u32* length, u32 flags) {
  Card* card = Of(data);
  if (!card || !property || !length) return kInvalidParameter;
  if (Fails(card, "CardGetProperty")) return SCARD_E_UNEXPECTED;
  const std::u16string name = property;
  if (name == u"Card Identifier") {
    const Bytes id = Unhex(State(card)["cardid"]);
    *length = static_cast<u32>(id.size());
    if (!out || size < id.size()) return kInvalidParameter;
    std::memcpy(out, id.data(), id.size());
    return kOk;
  }
  if (name == u"Key Sizes") {
    // The flags carry the key kind here. Kinds 1 and 2 report the RSA range, 3 and 6 P-256, 4 and
    // 7 P-384; other values are not supported.
    CARD_KEY_SIZES sizes{CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
    if (flags == 1 || flags == 2) sizes = {CARD_KEY_SIZES_CURRENT_VERSION, 1024, 2048, 2048, 1024};
    else if (flags == 3 || flags == 6) sizes = {CARD_KEY_SIZES_CURRENT_VERSION, 256, 256, 256, 0};
    else if (flags == 4 || flags == 7) sizes = {CARD_KEY_SIZES_CURRENT_VERSION, 384, 384, 384, 0};
    else return kNotSupported;
    *length = sizeof sizes;
    if (!out || size < sizeof sizes) return kInvalidParameter;
    std::memcpy(out, &sizes, sizeof sizes);
    return kOk;
  }
  if (name == u"Free Space") {
    // Counts the key files that exist, so with three containers in use 13 are reported free. The
    // byte figure is fixed and not measured.
    u32 used = 0;
    for (u32 i = 0; i < kMaxContainers; ++i) {
      struct stat info{};
      if (stat((card->folder + "/keys/" + std::to_string(i)).c_str(), &info) == 0) ++used;
    }
    CARD_FREE_SPACE_INFO space{CARD_FREE_SPACE_INFO_CURRENT_VERSION, 65536, kMaxContainers - used, kMaxContainers};
    *length = sizeof space;
    if (!out || size < sizeof space) return kInvalidParameter;
    std::memcpy(out, &space, sizeof space);
    return kOk;
  }
  return kNotSupported;
}

u32 SetProperty(CARD_DATA* data, const char16_t* property, u8* value, u32 length, u32) {
  Card* card = Of(data);
  if (!card || !property) return kInvalidParameter;
  // The identifier is the one property that can be set. It must be 16 bytes and needs an
  // administrator login, and a call without that login also gets kNotSupported.
  if (std::u16string(property) != u"Card Identifier" || length != 16 || !card->admin) return kNotSupported;
  auto state = State(card);
  state["cardid"] = Hex(Bytes(value, value + length));
  return SaveState(card, state) ? kOk : kFailure;
}

// Checks the user PIN against the state file and keeps the tries there, so the count outlives the
// context. From 3, wrong PINs leave 2, 1 and then 0, the last answered as blocked. From then on
// even the right PIN is refused until UnblockPin.
u32 AuthenticateEx(CARD_DATA* data, PIN_ID pin, u32, u8* pinData, u32 pinLength, u8**, u32*, u32* attempts) {
  Card* card = Of(data);
  if (!card || pin != ROLE_USER || !pinData) return kInvalidParameter;
  if (Fails(card, "CardAuthenticateEx")) return SCARD_E_UNEXPECTED;
  auto state = State(card);
  // Prepare stores a number here before any function is handed out, and stoul relies on that.
  u32 tries = static_cast<u32>(std::stoul(state["tries"]));
  if (tries == 0) {
    if (attempts) *attempts = 0;
    return SCARD_W_CHV_BLOCKED;
  }
  if (Hex(Bytes(pinData, pinData + pinLength)) != state["pin"]) {
    state["tries"] = std::to_string(--tries);
    SaveState(card, state);
    if (attempts) *attempts = tries;
    return tries == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
  }
  state["tries"] = std::to_string(kMaxTries);
  SaveState(card, state);
  if (attempts) *attempts = kMaxTries;
  // Later calls on this context test this flag. It stays set until DeauthenticateEx clears it or
  // the context is deleted.
  card->user = true;
  return kOk;
}

u32 DeauthenticateEx(CARD_DATA* data, PIN_SET pins, u32) {
  Card* card = Of(data);
  if (!card) return kInvalidParameter;
  // The argument is a set, so one call can log out both roles. Logging out a role that isn't
  // logged in does no harm.
  if (pins & PinSetOf(ROLE_USER)) card->user = false;
  if (pins & PinSetOf(ROLE_ADMIN)) card->admin = false;
  return kOk;
}

u32 GetChallenge(CARD_DATA* data, u8** challenge, u32* length) {
  Card* card = Of(data);
  if (!card || !challenge || !length) return kInvalidParameter;
  if (Fails(card, "CardGetChallenge")) return SCARD_E_UNEXPECTED;
  // A new challenge replaces a pending one. The card keeps its own copy for ResponseMatches, and
  // the caller gets another through Give.
  card->challenge.assign(8, 0);
  RAND_bytes(card->challenge.data(), 8);
  *challenge = Give(data, card->challenge);
  *length = 8;
  return *challenge ? kOk : kNoMemory;
}

u32 AuthenticateChallenge(CARD_DATA* data, u8* response, u32 length, u32* attempts) {
  Card* card = Of(data);
  if (!card) return kInvalidParameter;
  if (Fails(card, "CardAuthenticateChallenge")) return SCARD_E_UNEXPECTED;
  // No count is kept for the administration key, so this value is the same on success and failure.
  if (attempts) *attempts = 0xFFFFFFFF;
  if (!ResponseMatches(card, response, length)) return SCARD_W_WRONG_CHV;
  card->admin = true;
  return kOk;
}

// Changes the administration key and nothing else. The "current" argument is not the old key but
// the response to a challenge, so GetChallenge has to come first.
u32 ChangeAuthenticator(CARD_DATA* data, char16_t* user, u8* current, u32 currentLength, u8* replacement,
                        u32 replacementLength, u32, u32 flags, u32* attempts) {
  Card* card = Of(data);
  // ResponseMatches needs a 24-byte key. Storing any other length would make every later response
  // fail.
  if (!card || !user || std::u16string(user) != kCardUserAdmin || flags != 1 || replacementLength != 24)
    return kInvalidParameter;
  if (attempts) *attempts = 0xFFFFFFFF;
  if (!ResponseMatches(card, current, currentLength)) return SCARD_W_WRONG_CHV;
  auto state = State(card);
  state["admin"] = Hex(Bytes(replacement, replacement + replacementLength));
  card->admin = true;
  return SaveState(card, state) ? kOk : kFailure;
}

// Checks the length alone, in bytes. The policy is read from the manager's "instance" record at
// each call, as Prepare doesn't copy it into the state.
bool PinFitsPolicy(Card* card, u32 length) {
  const auto instance = ReadRecord(card->folder + "/instance");
  const auto found = instance.find("policy");
  const Bytes policy = found == instance.end() ? Bytes() : Unhex(found->second);
  // Without a 32-byte policy that starts with 1, lengths from 4 to 127 are allowed.
  if (policy.size() != 32 || policy[0] != 1) return length >= 4 && length <= 127;
  // Both limits are 16-bit little-endian values: 06 00 at offset 4 and 08 00 at offset 8 allow 6
  // to 8 bytes.
  const u32 minimum = policy[4] | policy[5] << 8;
  const u32 maximum = policy[8] | policy[9] << 8;
  return length >= minimum && length <= maximum;
}

u32 ChangeAuthenticatorEx(CARD_DATA* data, u32 flags, PIN_ID authenticating, u8* current, u32 currentLength,
                          PIN_ID target, u8* replacement, u32 replacementLength, u32, u32* attempts) {
  Card* card = Of(data);
  if (!card || flags != 2 || authenticating != ROLE_USER || target != ROLE_USER || !current || !replacement)
    return kInvalidParameter;
  if (Fails(card, "CardChangeAuthenticatorEx")) return SCARD_E_UNEXPECTED;
  // The old PIN goes through the normal login. A wrong one costs a try, and a right one logs the
  // user in and refills the tries even if the new PIN is then refused. A "fail" entry for
  // CardAuthenticateEx stops the change as well.
  const u32 rv = AuthenticateEx(data, ROLE_USER, 0, current, currentLength, nullptr, nullptr, attempts);
  if (rv != kOk) return rv;
  if (!PinFitsPolicy(card, replacementLength)) return kInvalidParameter;
  // Read after the login, which has just rewritten the tries. Saving a copy taken earlier would
  // bring the old count back.
  auto state = State(card);
  state["pin"] = Hex(Bytes(replacement, replacement + replacementLength));
  return SaveState(card, state) ? kOk : kFailure;
}

u32 UnblockPin(CARD_DATA* data, char16_t* user, u8* response, u32 responseLength, u8* pin, u32 pinLength, u32,
               u32 flags) {
  Card* card = Of(data);
  if (!card || !user || std::u16string(user) != kCardUserUser || flags != 1 || !pin) return kInvalidParameter;
  if (Fails(card, "CardUnblockPin")) return SCARD_E_UNEXPECTED;
  // This uses up the challenge, so if the new PIN then breaks the policy, another attempt needs a
  // new challenge. Neither login flag is set by an unblock.
  if (!ResponseMatches(card, response, responseLength)) return SCARD_W_WRONG_CHV;
  if (!PinFitsPolicy(card, pinLength)) return kInvalidParameter;
  auto state = State(card);
  state["pin"] = Hex(Bytes(pin, pin + pinLength));
  state["tries"] = std::to_string(kMaxTries);
  return SaveState(card, state) ? kOk : kFailure;
}

u32 CreateContainer(CARD_DATA* data, u8 index, u32 flags, u32 spec, u32 bits, u8* keyData) {
  Card* card = Of(data);
  // The range check on the kind also protects ImportEc, which uses the kind as a table index.
  if (!card || index >= kMaxContainers || spec < 1 || spec > 8) return kInvalidParameter;
  if (Fails(card, "CardCreateContainer")) return SCARD_E_UNEXPECTED;
  if (!card->user) return SCARD_W_SECURITY_VIOLATION;
  EVP_PKEY* key = nullptr;
  // 1 generates a key and 2 imports one from the blob. Any other value leaves the key null and
  // ends in kInvalidParameter.
  if (flags == 1) {
    // The size matters for RSA alone, as an EC kind already names its curve. The cast is needed
    // because the variadic call reads a size_t.
    key = spec <= 2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveOf(spec));
  } else if (flags == 2) {
    key = spec <= 2 ? ImportRsa(keyData, bits) : ImportEc(keyData, spec);
  }
  if (!key) return kInvalidParameter;
  const bool saved = SaveKey(card, index, spec, key);
  EVP_PKEY_free(key);
  return saved ? kOk : kFailure;
}

u32 DeleteContainer(CARD_DATA* data, u8 index, u32) {
  Card* card = Of(data);
  if (!card) return kInvalidParameter;
  if (Fails(card, "CardDeleteContainer")) return SCARD_E_UNEXPECTED;
  if (!card->user) return SCARD_W_SECURITY_VIOLATION;
  // A key file that can't be removed, as with an index never used, is reported as a missing
  // container.
  return std::remove((card->folder + "/keys/" + std::to_string(index)).c_str()) == 0 ? kOk : SCARD_E_NO_KEY_CONTAINER;
}

// Needs no login, since just the public half is returned. It is derived from the stored private
// key at each call.
u32 GetContainerInfo(CARD_DATA* data, u8 index, u32, CONTAINER_INFO* info) {
  Card* card = Of(data);
  if (!card || !info) return kInvalidParameter;
  if (Fails(card, "CardGetContainerInfo")) return SCARD_E_UNEXPECTED;
  u32 spec = 0;
  EVP_PKEY* key = LoadKey(card, index, &spec);
  if (!key) return SCARD_E_NO_KEY_CONTAINER;
  const Bytes blob = PublicBlob(key, spec);
  EVP_PKEY_free(key);
  // Kind 1 and kinds 6 to 8 are exchange keys, the rest signing keys. One of the two pointer and
  // length pairs is filled and the other is left as the caller had it.
  const bool exchange = spec == 1 || spec > 5;
  u8* copy = Give(data, blob);
  if (!copy) return kNoMemory;
  if (exchange) {
    info->pbKeyExPublicKey = copy;
    info->cbKeyExPublicKey = static_cast<u32>(blob.size());
  } else {
    info->pbSigPublicKey = copy;
    info->cbSigPublicKey = static_cast<u32>(blob.size());
  }
  return kOk;
}

u32 CreateDirectory(CARD_DATA* data, char* directory, CARD_DIRECTORY_ACCESS_CONDITION) {
  Card* card = Of(data);
  // A name is required here, unlike in the file functions: the root directory already exists from
  // Prepare.
  if (!card || !directory || !*directory || !ValidName(directory)) return kInvalidParameter;
  const std::string path = card->folder + "/files/" + directory;
  if (mkdir(path.c_str(), 0700) != 0) return ERROR_FILE_EXISTS;
  return kOk;
}

// The size argument is unused: a file starts empty, and WriteFile later sets its whole content.
// The access condition goes into a side file named after it with ".access".
u32 CreateFile(CARD_DATA* data, char* directory, char* file, u32, CARD_FILE_ACCESS_CONDITION access) {
  Card* card = Of(data);
  if (!card || !file || !ValidName(directory) || !ValidName(file)) return kInvalidParameter;
  if (Fails(card, "CardCreateFile")) return SCARD_E_UNEXPECTED;
  const std::string dir = card->folder + "/files/" + (directory && *directory ? directory : "_root");
  struct stat info{};
  // Checked first so that a missing directory and an existing file get different answers.
  if (stat(dir.c_str(), &info) != 0) return SCARD_E_DIR_NOT_FOUND;
  const std::string path = FilePath(card, directory, file);
  if (stat(path.c_str(), &info) == 0) return ERROR_FILE_EXISTS;
  if (!WriteAll(path, {})) return kFailure;
  // The access condition: 5 (user read and write) hides the file from others.
  WriteAll(path + ".access", Bytes(1, static_cast<u8>(access)));
  return kOk;
}

// True means that access must be refused, so a logged-in user gets false even for a private file.
// Files without a side file, such as those Prepare makes, are open to all.
bool Private(Card* card, const std::string& path) {
  Bytes access;
  return ReadAll(path + ".access", &access) && !access.empty() && access[0] == 5 && !card->user;
}

u32 ReadFile(CARD_DATA* data, char* directory, char* file, u32, u8** out, u32* length) {
  Card* card = Of(data);
  if (!card || !file || !out || !length || !ValidName(directory) || !ValidName(file)) return kInvalidParameter;
  if (Fails(card, "CardReadFile")) return SCARD_E_UNEXPECTED;
  const std::string dir = card->folder + "/files/" + (directory && *directory ? directory : "_root");
  struct stat info{};
  if (stat(dir.c_str(), &info) != 0) return SCARD_E_DIR_NOT_FOUND;
  const std::string path = FilePath(card, directory, file);
  Bytes content;
  // A missing file is reported as such with or without a login. The access check comes next,
  // before any content is handed out.
  if (!ReadAll(path, &content)) return SCARD_E_FILE_NOT_FOUND;
  if (Private(card, path)) return SCARD_W_SECURITY_VIOLATION;
  *out = Give(data, content);
  *length = static_cast<u32>(content.size());
  return *out ? kOk : kNoMemory;
}

u32 WriteFile(CARD_DATA* data, char* directory, char* file, u32, u8* bytes, u32 length) {
  Card* card = Of(data);
  // Null data is accepted with length 0, which empties the file.
  if (!card || !file || (!bytes && length) || !ValidName(directory) || !ValidName(file)) return kInvalidParameter;
  if (Fails(card, "CardWriteFile")) return SCARD_E_UNEXPECTED;
  const std::string path = FilePath(card, directory, file);
  struct stat info{};
  // Writing doesn't create files. Otherwise WriteAll would make one that has no access condition
  // beside it.
  if (stat(path.c_str(), &info) != 0) return SCARD_E_FILE_NOT_FOUND;
  // Everything but the cache file needs the user.
  if (!card->user && std::strcmp(file, "cardcf") != 0) return SCARD_W_SECURITY_VIOLATION;
  return WriteAll(path, Bytes(bytes, bytes + length)) ? kOk : kFailure;
}

u32 DeleteFile(CARD_DATA* data, char* directory, char* file, u32) {
  Card* card = Of(data);
  if (!card || !file || !ValidName(directory) || !ValidName(file)) return kInvalidParameter;
  if (Fails(card, "CardDeleteFile")) return SCARD_E_UNEXPECTED;
  if (!card->user) return SCARD_W_SECURITY_VIOLATION;
  const std::string path = FilePath(card, directory, file);
  // The result is ignored because a file from Prepare has no such side file.
  std::remove((path + ".access").c_str());
  return std::remove(path.c_str()) == 0 ? kOk : SCARD_E_FILE_NOT_FOUND;
}

// Returns the names one after another, each ended by a zero, with one more zero at the end.
// "cmapfile" alone gives 8 + 1 + 1 = 10 bytes, and an empty directory a single zero. The order is
// whatever readdir yields.
u32 EnumFiles(CARD_DATA* data, char* directory, char** names, u32* length, u32) {
  Card* card = Of(data);
  if (!card || !names || !length || !ValidName(directory)) return kInvalidParameter;
  const std::string dir = card->folder + "/files/" + (directory && *directory ? directory : "_root");
  DIR* folder = opendir(dir.c_str());
  if (!folder) return SCARD_E_DIR_NOT_FOUND;
  Bytes list;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // Skipping names with a dot hides the ".access" side files and the ".new" files of WriteAll.
    if (name == "." || name == ".." || name.find('.') != std::string::npos) continue;
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
  }
  closedir(folder);
  list.push_back(0);
  *names = reinterpret_cast<char*>(Give(data, list));
  *length = static_cast<u32>(list.size());
  return *names ? kOk : kNoMemory;
}

// Signs the given bytes as they are. No digest is set on the OpenSSL context, so the caller must
// have hashed the data, and for RSA must include any digest prefix itself.
u32 SignData(CARD_DATA* data, CARD_SIGNING_INFO* info) {
  Card* card = Of(data);
  if (!card || !info || !info->pbData) return kInvalidParameter;
  if (Fails(card, "CardSignData")) return SCARD_E_UNEXPECTED;
  if (!card->user) return SCARD_W_SECURITY_VIOLATION;
  u32 spec = 0;
  EVP_PKEY* key = LoadKey(card, info->bContainerIndex, &spec);
  if (!key) return SCARD_E_NO_KEY_CONTAINER;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out;
  size_t size = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0;
  if (ok && spec <= 2) ok = info->dwPaddingType == kPaddingPkcs1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  // The first call asks for the largest possible size. The second signs and reports the real one,
  // which can be smaller for a DER-coded ECDSA signature, hence the second resize.
  ok = ok && EVP_PKEY_sign(ctx, nullptr, &size, info->pbData, info->cbData) > 0;
  if (ok) {
    out.resize(size);
    ok = EVP_PKEY_sign(ctx, out.data(), &size, info->pbData, info->cbData) > 0;
    out.resize(size);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return kInvalidParameter;
  if (spec > 2) {
    // r || s of the curve's size.
    const u8* at = out.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(out.size()));
    if (!sig) return kFailure;
    const u32 n = CurveBytes(spec);
    // Both halves are padded to the curve's size, so a P-256 signature always has 64 bytes even if
    // r or s begins with zero bytes.
    Bytes r = BigEndian(ECDSA_SIG_get0_r(sig), n), s = BigEndian(ECDSA_SIG_get0_s(sig), n);
    ECDSA_SIG_free(sig);
    out = r;
    out.insert(out.end(), s.begin(), s.end());
  }
  // The interface's little-endian order.
  std::reverse(out.begin(), out.end());
  info->pbSignedData = Give(data, out);
  info->cbSignedData = static_cast<u32>(out.size());
  return info->pbSignedData ? kOk : kNoMemory;
}

// Laid over the caller's pPaddingInfo by a cast, so the order and types of the fields must not
// change.
struct OaepInfo {
  const char16_t* algorithm;
  u8* label;
  u32 labelLength;
};

// Works in place: cbData gives the ciphertext's length and the room for the plaintext, and is then
// set to the plaintext's length. The bytes are reversed on the way in and again on the way out, as
// OpenSSL works big-endian.
u32 RsaDecrypt(CARD_DATA* data, CARD_RSA_DECRYPT_INFO* info) {
  Card* card = Of(data);
  if (!card || !info || !info->pbData) return kInvalidParameter;
  if (Fails(card, "CardRSADecrypt")) return SCARD_E_UNEXPECTED;
  if (!card->user) return SCARD_W_SECURITY_VIOLATION;
  u32 spec = 0;
  EVP_PKEY* key = LoadKey(card, info->bContainerIndex, &spec);
  if (!key) return SCARD_E_NO_KEY_CONTAINER;
  Bytes input(info->pbData, info->pbData + info->cbData);
  std::reverse(input.begin(), input.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // An EC key fails here and ends in kInvalidParameter, after the shared cleanup below.
  bool ok = spec <= 2 && ctx && EVP_PKEY_decrypt_init(ctx) > 0;
  if (ok && info->dwPaddingType == kPaddingOaep) {
    const auto* oaep = static_cast<const OaepInfo*>(info->pPaddingInfo);
    std::string hash;
    if (oaep && oaep->algorithm) {
      for (const char16_t* c = oaep->algorithm; *c; ++c) hash += static_cast<char>(*c);
    }
    // The same hash serves OAEP and its mask function. A missing or unlisted name gives null and
    // so refuses the call.
    const EVP_MD* md = hash == "SHA1" ? EVP_sha1() : hash == "SHA256" ? EVP_sha256()
                     : hash == "SHA384" ? EVP_sha384() : hash == "SHA512" ? EVP_sha512() : nullptr;
    ok = md && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
    if (ok && oaep->label && oaep->labelLength) {
      // The context takes ownership of the label and frees it with OpenSSL's own function. It must
      // therefore get a copy, not the caller's memory.
      void* label = OPENSSL_memdup(oaep->label, oaep->labelLength);
      ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(oaep->labelLength)) > 0;
    }
  } else if (ok) {
    ok = info->dwPaddingType == kPaddingPkcs1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  }
  Bytes out(input.size() + 16);
  size_t size = out.size();
  ok = ok && EVP_PKEY_decrypt(ctx, out.data(), &size, input.data(), input.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // The plaintext must fit the caller's buffer, since it is copied over the ciphertext below.
  if (!ok || size > info->cbData) return kInvalidParameter;
  out.resize(size);
  std::reverse(out.begin(), out.end());
  std::memcpy(info->pbData, out.data(), size);
  info->cbData = static_cast<u32>(size);
  return kOk;
}

// Fills its place in the function table so that a caller gets an answer instead of a null pointer.
u32 ConstructDhAgreement(CARD_DATA*, CARD_DH_AGREEMENT_INFO*) { return kNotSupported; }

// The instance folder from the ATR's last two historical bytes.
bool FolderOf(const CARD_DATA* data, std::string* folder) {
  // The fixed text takes bytes 2 to 9 and the two digits bytes 10 and 11, hence at least 12 bytes.
  if (!data->pbAtr || data->cbAtr < 12 || std::memcmp(data->pbAtr + 2, "VTPM-VSC", 8) != 0) return false;
  const u8 high = data->pbAtr[10], low = data->pbAtr[11];
  if (high < '0' || high > '9' || low < '0' || low > '9') return false;
  // An unset and an empty variable both fall back to the default root. The digits become a plain
  // number, so '0' and '7' lead to "tpmvsc/7".
  const char* root = std::getenv("VEMOX_ROOT");
  *folder = std::string(root && *root ? root : "/var/lib/vemox") + "/tpmvsc/" +
            std::to_string((high - '0') * 10 + (low - '0'));
  return true;
}

// A card's first use: its state from the manager's record, the empty card
// cache file and container map.
bool Prepare(Card* card, u32 number) {
  struct stat info{};
  // The state file marks a finished card. It is written last, so a preparation that was cut short
  // starts again at the next acquire, and an existing card keeps its PIN and tries.
  if (stat((card->folder + "/state").c_str(), &info) == 0) return true;
  auto instance = ReadRecord(card->folder + "/instance");
  if (instance.find("pin") == instance.end()) return false;
  std::map<std::string, std::string> state;
  state["pin"] = instance["pin"];
  state["admin"] = instance["adminkey"];
  state["tries"] = std::to_string(kMaxTries);
  Bytes id(16, 0);
  // The number runs from 0 to 99, so the sum is at most 117 and fits the byte. Each instance thus
  // starts with its own identifier.
  id[15] = static_cast<u8>(0x12 + number);
  state["cardid"] = Hex(id);
  // The parent comes first, because mkdir makes one level at a time. Folders left by an earlier
  // attempt are no obstacle.
  for (const char* dir : {"/files", "/files/_root", "/files/mscp"}) mkdir((card->folder + dir).c_str(), 0700);
  WriteAll(card->folder + "/files/_root/cardcf", Bytes(6, 0));
  WriteAll(card->folder + "/files/mscp/cmapfile", {});
  return SaveState(card, state);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) u32 CardAcquireContext(CARD_DATA* data, u32 flags) {
  // The allocator is required up front because Give calls it without a check.
  if (!data || flags != 0 || data->dwVersion < kCardDataVersionSeven || !data->pfnCspAlloc || !data->pfnCspFree)
    return kInvalidParameter;
  std::string folder;
  if (!FolderOf(data, &folder)) return SCARD_E_UNKNOWN_CARD;
  Card* card = new Card;
  card->folder = folder;
  // The folder must be set by now, since both calls read from it. Fails runs first, so a
  // switched-off acquire leaves the card unprepared. FolderOf has already made sure that the two
  // bytes are digits.
  if (Fails(card, "CardAcquireContext") ||
      !Prepare(card, static_cast<u32>((data->pbAtr[10] - '0') * 10 + (data->pbAtr[11] - '0')))) {
    delete card;
    return SCARD_E_UNEXPECTED;
  }
  // From here the context owns the card, and DeleteContext frees it. The pointer and the table are
  // filled in after the last check, so a failed acquire leaves the caller's structure untouched.
  data->pvVendorSpecific = card;
  data->pfnCardDeleteContext = DeleteContext;
  data->pfnCardDeleteContainer = DeleteContainer;
  data->pfnCardCreateContainer = CreateContainer;
  data->pfnCardGetContainerInfo = GetContainerInfo;
  data->pfnCardGetChallenge = GetChallenge;
  data->pfnCardAuthenticateChallenge = AuthenticateChallenge;
  data->pfnCardUnblockPin = UnblockPin;
  data->pfnCardChangeAuthenticator = ChangeAuthenticator;
  data->pfnCardCreateDirectory = CreateDirectory;
  data->pfnCardCreateFile = CreateFile;
  data->pfnCardReadFile = ReadFile;
  data->pfnCardWriteFile = WriteFile;
  data->pfnCardDeleteFile = DeleteFile;
  data->pfnCardEnumFiles = EnumFiles;
  data->pfnCardSignData = SignData;
  data->pfnCardRSADecrypt = RsaDecrypt;
  data->pfnCardConstructDHAgreement = ConstructDhAgreement;
  data->pfnCardAuthenticateEx = AuthenticateEx;
  data->pfnCardChangeAuthenticatorEx = ChangeAuthenticatorEx;
  data->pfnCardDeauthenticateEx = DeauthenticateEx;
  data->pfnCardGetProperty = GetProperty;
  data->pfnCardSetProperty = SetProperty;
  return kOk;
}
