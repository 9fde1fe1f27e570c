/*
 * Simulates a smart card whose methods are called by number through one proprietary instruction.
 * HandleProprietary joins chunked calls, checks the fixed header and service bytes, and takes a
 * planned answer or the result of Call, which reads its arguments through a Reader. Deliver sends
 * the result at once or keeps it in pending_ for GetResponse; exceptions travel the same way, as
 * data and not as an error status. Roles, files and key containers persist, while PowerOn and
 * Reset drop logins and unfinished exchanges. Admin proofs need a challenge fetched by an earlier
 * call.
 */
#include "sim/DotNetSim.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace {

using Bytes = DotNetSim::Bytes;

constexpr u8 kInsInvoke = 0xC2;
constexpr u8 kInsGetResponse = 0xC0;
// 10 bytes of kHeader, 2 of method code and 6 of kService; the arguments start right after them.
constexpr u32 kHeaderLength = 18;
constexpr u32 kSystem = 0x00D25D1C;
constexpr u32 kFileSystem = 0x00D5E6DB;

// Exception type codes the card answers.
constexpr u16 kFileNotFound = 0x07EB;
constexpr u16 kDirectoryNotFound = 0x975A;
constexpr u16 kIO = 0x3BBE;
constexpr u16 kUnauthorized = 0x4697;
constexpr u16 kCryptographic = 0x8FEB;
constexpr u16 kArgument = 0xAB8C;
constexpr u16 kOutOfRange = 0x6B11;
constexpr u16 kMissingMethod = 0x905B;

const u8 kHeader[] = {0xD8, 0x00, 0x05, 0x6F, 0x00, 0xC0, 0x4B, 0x4E, 0x7F, 0xBD};
const u8 kService[] = {0x00, 0x04, 0x4D, 0x53, 0x43, 0x4D};

void Put32(Bytes* out, u32 v) {
  out->insert(out->end(), {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
                           static_cast<u8>(v)});
}
// Keeps the low 16 bits, so a text length passed here must stay below 65536.
void Put16(Bytes* out, u32 v) { out->insert(out->end(), {static_cast<u8>(v >> 8), static_cast<u8>(v)}); }
u32 Get32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }

// The six bytes in front of a typed value: the namespace word and the type code. Exception builds
// the same shape without a value behind it.
Bytes Typed(u16 type) {
  Bytes out;
  Put32(&out, kSystem);
  Put16(&out, type);
  return out;
}
// A four-byte count follows the type, so an 8-byte challenge becomes 6 + 4 + 8 = 18 bytes.
Bytes ByteArray(const Bytes& value) {
  Bytes out = Typed(0x45A3);
  Put32(&out, static_cast<u32>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
// The count FFFFFFFF stands for null, which differs from an empty array with count 0.
// Reader::Array understands the same marker.
Bytes NullArray() {
  Bytes out = Typed(0x45A3);
  Put32(&out, 0xFFFFFFFF);
  return out;
}
Bytes Int32(u32 value) {
  Bytes out = Typed(0x61C0);
  Put32(&out, value);
  return out;
}
Bytes Int32Array(const std::vector<u32>& values) {
  Bytes out = Typed(0x61C1);
  Put32(&out, static_cast<u32>(values.size()));
  for (u32 v : values) Put32(&out, v);
  return out;
}
Bytes String(const std::string& text) {
  Bytes out = Typed(0x1127);
  Put16(&out, static_cast<u32>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
// The type prefix appears once; the elements carry just their two-byte length and text.
Bytes StringArray(const std::vector<std::string>& texts) {
  Bytes out = Typed(0x1128);
  Put32(&out, static_cast<u32>(texts.size()));
  for (const std::string& t : texts) {
    Put16(&out, static_cast<u32>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

// Null means that the length fits no DES variant. ChangeReferenceData uses this to refuse an admin
// key that AdminResponse could not use later.
const EVP_CIPHER* DesCipher(size_t keyLength) {
  switch (keyLength) {
    case 8:
      return EVP_des_cbc();
    case 16:
      return EVP_des_ede_cbc();
    case 24:
      return EVP_des_ede3_cbc();
    default:
      return nullptr;
  }
}

// DES or 3DES in CBC mode with a zero IV, no padding.
bool DesCbc(const Bytes& key, const Bytes& in, bool encrypt, Bytes* out) {
  const EVP_CIPHER* cipher = DesCipher(key.size());
  if (!cipher || in.size() % 8) return false;
  const u8 iv[8] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP_CipherUpdate may write up to one block more than its input, hence the 8 spare bytes; the
  // resize below cuts them off.
  out->assign(in.size() + 8, 0);
  int n = 0;
  // Padding has to be off before the update, or decryption would hold back the last block. With
  // whole blocks and no padding, no final call is needed. On failure the output is left empty.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n) : 0);
  return ok;
}

Bytes Sha1(const Bytes& a, const Bytes& b = {}) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  Bytes digest(20);
  unsigned n = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &n, EVP_sha1(), nullptr);
  return digest;
}

// The 20-byte digest is filled up with 4 zero bytes to 24, the length for which DesCipher picks
// three-key 3DES.
Bytes SessionKey(const Bytes& pin) {
  Bytes key = Sha1(pin);
  key.resize(24, 0);
  return key;
}

Bytes Random(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// The result has no leading zeros, so it can be shorter than the key's nominal size;
// GetCapiContainer pads the modulus again. The BIGNUM is allocated by the getter and belongs to
// this function, which frees it.
Bytes BnBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

}  // namespace

// Owns the OpenSSL key and frees it on destruction. A plain copy would free it twice, so keys are
// passed around by shared_ptr. EVP_PKEY_free accepts null, which covers a key whose creation
// failed.
struct DotNetSim::Key {
  EVP_PKEY* pkey = nullptr;
  bool imported = false;
  u32 bits = 0;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Key spec 1 lies in keys[0] and spec 2 in keys[1]; an empty pointer means no such key. The role
// is the one that must be logged in to use, replace or delete what the container holds.
struct DotNetSim::Container {
  u8 role = 1;
  std::shared_ptr<Key> keys[2];
};

// The arguments of one call, read in order; a read past the end marks the
// call malformed.
class DotNetSim::Reader {
 public:
  // Keeps a reference, so the bytes must outlive the reader and stay unchanged while it is in use.
  explicit Reader(const Bytes& bytes) : bytes_(bytes) {}
  bool Ok() const { return ok_; }
  u8 Byte() {
    if (at_ + 1 > bytes_.size()) return Fail();
    return bytes_[at_++];
  }
  u32 Int32() {
    if (at_ + 4 > bytes_.size()) return Fail();
    const u32 v = Get32(bytes_.data() + at_);
    at_ += 4;
    return v;
  }
  // A null array yields an empty result and sets the flag without marking the call malformed. The
  // length is compared with the bytes left instead of being added to at_, so a huge length cannot
  // overflow; at_ stays within the size, so the subtraction cannot wrap.
  Bytes Array(bool* null = nullptr) {
    const u32 n = Int32();
    if (null) *null = n == 0xFFFFFFFF;
    if (n == 0xFFFFFFFF) return {};
    if (!ok_ || n > bytes_.size() - at_) {
      Fail();
      return {};
    }
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }
  std::string String() {
    if (at_ + 2 > bytes_.size()) {
      Fail();
      return {};
    }
    const u32 n = (u32{bytes_[at_]} << 8) | bytes_[at_ + 1];
    at_ += 2;
    // FFFF marks a null string, which reads as an empty one and is no error.
    if (n == 0xFFFF) return {};
    if (n > bytes_.size() - at_) {
      Fail();
      return {};
    }
    std::string out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }

 private:
  // The mark stays set for the rest of the call. Call can therefore read a whole argument list
  // first and test Ok once at the end.
  u8 Fail() {
    ok_ = false;
    return 0;
  }
  const Bytes& bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

Bytes DotNetSim::DotNetAtr() { return {0x3B, 0x16, 0x96, 0x41, 0x73, 0x74, 0x72, 0x69, 0x64}; }

// pins_ is keyed by role, and role 2 holds a DES key for challenge and response instead of a PIN.
// files_ maps whole paths to content and is separate from the file system of the base class. A
// directory needs its own entry in directories_, even when a file path already names it.
DotNetSim::DotNetSim(std::string version) : CardSim(DotNetAtr()), version_(std::move(version)) {
  // Serves pending_ of this class. With SetT0Behaviour on, the base takes GET RESPONSE with class
  // 0 itself and this handler is not reached.
  SetHandler(kInsGetResponse, [this](const SimApdu& a) { return GetResponse(a); });
  pins_[1].value = {'1', '2', '3', '4'};
  pins_[2].value = Bytes(24, 0x00);
  pins_[4].value = {'5', '6', '7', '8'};
  directories_["mscp"] = {0x06, 0x06, 0x04};
  files_["cardid"] = {Bytes(16, 0xFF), {0x06, 0x06, 0x04}};
  files_["mscp\\cmapfile"] = {Bytes(), {0x06, 0x06, 0x04}};
  cardProperties_[6] = Bytes(12, 0x11);
}

DotNetSim::~DotNetSim() = default;

// PIN values, try counters, files and keys stay. Dropping chunkData_ matters because leftover
// bytes would make the next call's first chunk look like a continuation.
void DotNetSim::ClearSecurity() {
  for (auto& [role, pin] : pins_) {
    pin.authenticated = false;
    pin.sessionRandom.clear();
  }
  challenge_.clear();
  pending_.clear();
  chunkData_.clear();
  chunkExpected_ = 0;
}

void DotNetSim::PowerOn() {
  CardSim::PowerOn();
  ClearSecurity();
}

void DotNetSim::Reset() {
  CardSim::Reset();
  ClearSecurity();
}

// Creates the role if it is new. With tries 0 the role starts blocked, and maxTries is still at
// least 1, so a later unblock gives it a usable counter.
void DotNetSim::SetPin(u8 role, const Bytes& value, u32 tries) {
  RolePin& pin = pins_[role];
  pin.value = value;
  pin.tries = tries;
  pin.maxTries = std::max<u32>(tries, 1);
}

void DotNetSim::SetFile(const std::string& path, const Bytes& content, const Bytes& rules) {
  files_[path] = {content, rules};
}

void DotNetSim::AddDirectory(const std::string& path) { directories_[path] = {0x06, 0x06, 0x04}; }

// Nothing is thrown in C++: the exception is encoded as answer bytes and queued for the method.
void DotNetSim::ThrowNext(u16 method, u16 type, bool fileSystem) {
  AnswerNext(method, Exception(type, fileSystem));
}

u32 DotNetSim::Tries(u8 role) const {
  auto it = pins_.find(role);
  return it == pins_.end() ? 0 : it->second.tries;
}

bool DotNetSim::Authenticated(u8 role) const {
  auto it = pins_.find(role);
  return it != pins_.end() && it->second.authenticated;
}

Bytes DotNetSim::Pin(u8 role) const {
  auto it = pins_.find(role);
  return it == pins_.end() ? Bytes() : it->second.value;
}

Bytes DotNetSim::File(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? Bytes() : it->second.content;
}

Bytes DotNetSim::FileRules(const std::string& path) const {
  auto it = files_.find(path);
  if (it != files_.end()) return it->second.rules;
  auto dir = directories_.find(path);
  return dir == directories_.end() ? Bytes() : dir->second;
}

// The spec range is tested before the array is indexed. KeyImported, VerifyPkcs1Sha256 and others
// rely on this check, since containers_.at throws for an unknown index.
bool DotNetSim::HasKey(u8 container, u8 spec) const {
  auto it = containers_.find(container);
  return it != containers_.end() && spec >= 1 && spec <= 2 && it->second->keys[spec - 1];
}

bool DotNetSim::KeyImported(u8 container, u8 spec) const {
  return HasKey(container, spec) && containers_.at(container)->keys[spec - 1]->imported;
}

u8 DotNetSim::ContainerRole(u8 container) const {
  auto it = containers_.find(container);
  return it == containers_.end() ? 0 : it->second->role;
}

u32 DotNetSim::ContainerCount() const { return static_cast<u32>(containers_.size()); }

bool DotNetSim::VerifyPkcs1Sha256(u8 container, u8 spec, const Bytes& message, const Bytes& signature) const {
  if (!HasKey(container, spec)) return false;
  EVP_PKEY* key = containers_.at(container)->keys[spec - 1]->pkey;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Bytes DotNetSim::EncryptPkcs1(u8 container, u8 spec, const Bytes& plain) const {
  if (!HasKey(container, spec)) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(containers_.at(container)->keys[spec - 1]->pkey, nullptr);
  // In: the room in the buffer; out: the bytes written. 1024 bytes cover the 512 that a 4096-bit
  // key produces.
  size_t n = 1024;
  Bytes out(n);
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// Reads the leading digits, so 7.2.0 gives 7. Without a leading digit the result is 0, and methods
// that ask for a minimum version answer kMissingMethod.
u32 DotNetSim::Major() const {
  u32 major = 0;
  for (char c : version_) {
    if (c < '0' || c > '9') break;
    major = major * 10 + static_cast<u32>(c - '0');
  }
  return major;
}

Bytes DotNetSim::Exception(u16 type, bool fileSystem) const {
  Bytes out;
  Put32(&out, fileSystem ? kFileSystem : kSystem);
  Put16(&out, type);
  return out;
}

// A wrong PIN costs a try; the refusal is UnauthorizedAccess.
Bytes DotNetSim::WrongPin(u8 role, bool eightBytes) {
  auto it = pins_.find(role);
  if (it != pins_.end()) {
    if (it->second.tries) --it->second.tries;
    it->second.authenticated = false;
  }
  Bytes out = Exception(kUnauthorized);
  if (eightBytes) out.insert(out.end(), {0x00, 0x00});
  return out;
}

bool DotNetSim::RoleOk(u8 role) const { return Authenticated(role); }

// Writing, creating and deleting need a role that the rules let write, or
// everyone's right.
bool DotNetSim::MayChange(const std::string& path) const {
  // The three rule bytes belong to role 2, role 1 and everyone, and bit 0x02 grants writing. In 06
  // 06 04 the first two have it and the third has not, so one of the two roles must be logged in.
  // Missing or short rules count as 06 06 04.
  Bytes rules = FileRules(path);
  if (rules.size() < 3) rules = {0x06, 0x06, 0x04};
  return (rules[0] & 0x02 && Authenticated(2)) || (rules[1] & 0x02 && Authenticated(1)) || (rules[2] & 0x02);
}

// The challenge enciphered under role 2's key. The result is empty without an 8-byte challenge or
// with an unsuitable key length, and callers must treat empty as a refusal. They also clear
// challenge_ after this call, so a challenge serves one attempt, right or wrong.
Bytes DotNetSim::AdminResponse() const {
  Bytes out;
  if (challenge_.size() != 8 || !DesCbc(Pin(2), challenge_, true, &out)) return {};
  return out;
}

// With 300 bytes waiting and no Le, the first call returns 256 bytes and 612C, the second the last
// 44 and kSwOk.
SimResponse DotNetSim::GetResponse(const SimApdu& apdu) {
  if (pending_.empty()) return SimResponse::Status(0x6985);
  const size_t n = std::min<size_t>(apdu.hasLe ? apdu.le : 256, pending_.size());
  SimResponse r;
  r.data.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  const size_t left = pending_.size();
  r.sw = left ? static_cast<u16>(0x6100 | (left >= 256 ? 0 : left)) : kSwOk;
  return r;
}

// A void method has an empty answer and gets the plain status word. Otherwise up to 256 bytes can
// go out directly if inlineAnswers_ is set; the rest waits, so 18 bytes are announced as 6112 and
// 256 or more as 6100. A new answer replaces what was left of the previous one.
SimResponse DotNetSim::Deliver(Bytes answer) {
  pending_.clear();
  if (answer.empty()) return SimResponse::Status(kSwOk);
  if (inlineAnswers_ && answer.size() <= 256) return SimResponse{std::move(answer), kSwOk};
  pending_ = std::move(answer);
  const size_t n = pending_.size();
  return SimResponse::Status(static_cast<u16>(0x6100 | (n >= 256 ? 0 : n)));
}

SimResponse DotNetSim::HandleProprietary(const SimApdu& apdu) {
  if (apdu.cla != 0x80 || apdu.ins != kInsInvoke) return SimResponse::Status(kSwInsNotSupported);
  const Bytes& d = apdu.data;
  Bytes call;
  // A chunk starts with the three marker bytes and two 32-bit numbers, 11 bytes in all. Example
  // with 300 argument bytes: the first chunk has a = 300, b = 200 and 218 bytes (header included);
  // the next has a = 200, b = 100 and 100 bytes, which completes the expected 318.
  if (d.size() >= 11 && d[0] == 0xD8 && d[1] == 0xFF && d[2] == 0xFF) {
    ++chunks_;
    const u32 a = Get32(d.data() + 3);
    const u32 b = Get32(d.data() + 7);
    const Bytes part(d.begin() + 11, d.end());
    if (chunkData_.empty()) {
      // The first chunk: the whole argument length, and the argument bytes
      // that follow the header in this chunk.
      if (part.size() != b + kHeaderLength) return SimResponse::Status(kSwWrongData);
      chunkExpected_ = a + kHeaderLength;
    } else if (a != chunkData_.size() - kHeaderLength || part.size() != b) {
      chunkData_.clear();
      return SimResponse::Status(kSwWrongData);
    }
    chunkData_.insert(chunkData_.end(), part.begin(), part.end());
    if (chunkData_.size() > chunkExpected_) {
      chunkData_.clear();
      return SimResponse::Status(kSwWrongData);
    }
    // An incomplete call is acknowledged without data and leaves no trace in calls_.
    if (chunkData_.size() < chunkExpected_) return SimResponse::Status(kSwOk);
    call = std::move(chunkData_);
    // A moved-from vector has no guaranteed content; the clear makes sure the next chunk counts as
    // a first one.
    chunkData_.clear();
  } else {
    call = d;
  }
  // The length test comes first, as the comparisons read up to byte 17. Bytes 10 and 11 between
  // the two constants hold the method code.
  if (call.size() < kHeaderLength || !std::equal(std::begin(kHeader), std::end(kHeader), call.begin()) ||
      !std::equal(std::begin(kService), std::end(kService), call.begin() + 12)) {
    return SimResponse::Status(kSwWrongData);
  }
  const u16 method = static_cast<u16>((call[10] << 8) | call[11]);
  // Kept in a member for later inspection, and the Reader below refers to it, so it must not
  // change while Call runs.
  lastArguments_.assign(call.begin() + kHeaderLength, call.end());
  calls_.push_back(method);
  // A planned answer replaces the call entirely: the arguments are not checked and the card's
  // state does not change. Answers for one method are used up in order.
  auto planned = planned_.find(method);
  if (planned != planned_.end() && !planned->second.empty()) {
    Bytes answer = planned->second.front();
    planned->second.pop_front();
    return Deliver(std::move(answer));
  }
  Reader args(lastArguments_);
  Bytes answer = Call(method, args);
  return Deliver(std::move(answer));
}

// Runs one method and returns its encoded result; an empty result means void. Errors come back as
// encoded exceptions, and the order of the checks in a case decides which one a caller sees when
// several apply.
Bytes DotNetSim::Call(u16 method, Reader& args) {
  const u32 major = Major();
  switch (method) {
    case 0x3D38:  // ForceGarbageCollector
      if (major < 7) return Exception(kMissingMethod);
      ++collections_;
      return {};
    case 0xDEEC:  // GetVersion
      return String(version_);
    case 0xFA3B:  // GetChallenge
      challenge_ = Random(8);
      return ByteArray(challenge_);
    case 0x8F0B: {  // GetRoleChallenge
      const u8 role = args.Byte();
      if (!args.Ok() || !pins_.count(role)) return Exception(kArgument);
      // There is one challenge for the whole card, so a new one replaces the last, whichever role
      // asked for it.
      challenge_ = Random(8);
      return ByteArray(challenge_);
    }
    case 0x24FE: {  // ExternalAuthenticate
      const Bytes response = args.Array();
      RolePin& admin = pins_[2];
      const Bytes expected = AdminResponse();
      // Cleared after the expected value is computed and before the comparison, so a second
      // attempt needs a fresh challenge.
      challenge_.clear();
      if (admin.tries == 0 || expected.empty() || response != expected) return WrongPin(2, true);
      admin.authenticated = true;
      admin.tries = admin.maxTries;
      return {};
    }
    case 0x506B: {  // VerifyPin
      const u8 role = args.Byte();
      const Bytes pin = args.Array();
      if (!args.Ok()) return Exception(kArgument);
      auto it = pins_.find(role);
      if (it == pins_.end()) return Exception(kArgument);
      // A blocked role is refused even with the right PIN. Success restores the full try count.
      if (it->second.tries == 0 || pin != it->second.value) return WrongPin(role);
      it->second.authenticated = true;
      it->second.tries = it->second.maxTries;
      return {};
    }
    case 0x5177: {  // Authenticate
      const u8 mode = args.Byte();
      const u8 role = args.Byte();
      bool null = false;
      const Bytes data = args.Array(&null);
      if (!args.Ok()) return Exception(kArgument);
      auto it = pins_.find(role);
      if (it == pins_.end()) return Exception(kArgument);
      RolePin& pin = it->second;
      if (mode == 0) {
        if (pin.tries == 0 || data != pin.value) return WrongPin(role);
        pin.authenticated = true;
        pin.tries = pin.maxTries;
        // This method returns a byte array, so success is a null array here and not the empty void
        // answer.
        return NullArray();
      }
      if (mode == 1) {
        // Starts the exchange that ChangeAuthenticator finishes in mode 2. The random goes out
        // enciphered under a key derived from the PIN, so reading it takes knowledge of the PIN.
        // Nobody is logged in by this.
        pin.sessionRandom = Random(8);
        Bytes enciphered;
        DesCbc(SessionKey(pin.value), pin.sessionRandom, true, &enciphered);
        return ByteArray(enciphered);
      }
      return Exception(kArgument);
    }
    case 0x6D08: {  // GetTriesRemaining
      const u8 role = args.Byte();
      if (!args.Ok() || !pins_.count(role)) return Exception(kArgument);
      return Int32(pins_[role].tries);
    }
    case 0xE08A: {  // ChangeReferenceData
      const u8 mode = args.Byte();
      const u8 role = args.Byte();
      const Bytes old = args.Array();
      const Bytes fresh = args.Array();
      // The value is not used, but it has to be read: a call without it is malformed.
      args.Int32();
      if (!args.Ok() || !pins_.count(role)) return Exception(kArgument);
      // Role 1 changes its own PIN by giving the old one. This restores the tries but does not log
      // the role in.
      if (mode == 0 && role == 1) {
        RolePin& pin = pins_[1];
        if (pin.tries == 0 || old != pin.value) return WrongPin(1);
        pin.value = fresh;
        pin.tries = pin.maxTries;
        return {};
      }
      // For role 2 the old value is the response to the challenge, not the key itself. The new
      // key's length is checked after the proof, so a bad length costs no try.
      if (mode == 0 && role == 2) {
        const Bytes expected = AdminResponse();
        challenge_.clear();
        if (pins_[2].tries == 0 || expected.empty() || old != expected) return WrongPin(2);
        if (!DesCipher(fresh.size())) return Exception(kArgument);
        pins_[2].value = fresh;
        pins_[2].tries = pins_[2].maxTries;
        return {};
      }
      // Unblocks role 1 with an admin proof. A wrong proof costs a try of role 2, and the counter
      // of role 1 stays as it was.
      if (mode == 1 && role == 1) {
        const Bytes expected = AdminResponse();
        challenge_.clear();
        if (pins_[2].tries == 0 || expected.empty() || old != expected) return WrongPin(2);
        pins_[1].value = fresh;
        pins_[1].tries = pins_[1].maxTries;
        return {};
      }
      return Exception(kArgument);
    }
    case 0x9967: {  // ChangeAuthenticator
      const u8 mode = args.Byte();
      const u8 role = args.Byte();
      const Bytes old = args.Array();
      const u8 target = args.Byte();
      const Bytes fresh = args.Array();
      args.Int32();
      if (!args.Ok() || !pins_.count(role) || !pins_.count(target)) return Exception(kArgument);
      // An admin proof sets the value and restores the tries of whichever known role is the
      // target.
      if (mode == 1 && role == 2) {
        const Bytes expected = AdminResponse();
        challenge_.clear();
        if (pins_[2].tries == 0 || expected.empty() || old != expected) return WrongPin(2);
        pins_[target].value = fresh;
        pins_[target].tries = pins_[target].maxTries;
        return {};
      }
      if (mode == 2 && role == target) {
        RolePin& pin = pins_[role];
        // The proof is SHA-1 over the session random followed by the current PIN. It needs an
        // earlier Authenticate in mode 1, and the random is used up by this attempt.
        const Bytes expected = pin.sessionRandom.empty() ? Bytes() : Sha1(pin.sessionRandom, pin.value);
        pin.sessionRandom.clear();
        if (pin.tries == 0 || expected.empty() || old != expected) return WrongPin(role);
        Bytes plain;
        if (!DesCbc(SessionKey(pin.value), fresh, false, &plain) || plain.empty())
          return Exception(kArgument);
        // The last byte tells how many padding bytes to drop, from 1 to 8. A six-digit PIN arrives
        // as 8 bytes ending in 02 02 and is cut back to 6.
        const u8 pad = plain.back();
        if (pad == 0 || pad > 8 || pad > plain.size()) return Exception(kArgument);
        plain.resize(plain.size() - pad);
        pin.value = plain;
        pin.tries = pin.maxTries;
        return {};
      }
      return Exception(kArgument);
    }
    case 0xBD7B: {  // Deauthenticate
      const u8 role = args.Byte();
      // The count test keeps operator[] from creating an entry for an unknown role, which is
      // ignored.
      if (pins_.count(role)) pins_[role].authenticated = false;
      return {};
    }
    case 0x00E5: {  // QueryFreeSpace
      if (major < 6) return Exception(kMissingMethod);
      u32 used = 0;
      for (const auto& [path, file] : files_) used += static_cast<u32>(file.content.size());
      // Containers in use, the limit of 15 that CreateCapiContainer enforces on the index, and the
      // bytes left of 60000. With 16 bytes of file content that is 59984; the test keeps the
      // subtraction from wrapping below 0.
      return Int32Array({ContainerCount(), 15, 60000 > used ? 60000 - used : 0});
    }
    case 0x5EE4:  // QueryKeySizes
      if (major < 6) return Exception(kMissingMethod);
      return Int32Array({1024, 2048, 512, 2048});
    case 0x8187: {  // GetCardProperty
      const u8 property = args.Byte();
      args.Byte();
      auto it = cardProperties_.find(property);
      if (!args.Ok() || it == cardProperties_.end()) return Exception(kOutOfRange);
      return ByteArray(it->second);
    }
    case 0xB0E4: {  // SetCardProperty
      const u8 property = args.Byte();
      bool null = false;
      const Bytes value = args.Array(&null);
      args.Byte();
      if (!args.Ok()) return Exception(kArgument);
      if (!Authenticated(2)) return Exception(kUnauthorized);
      // Null removes the property, so GetCardProperty then answers kOutOfRange. An empty array is
      // stored as an empty value.
      if (null) {
        cardProperties_.erase(property);
      } else {
        cardProperties_[property] = value;
      }
      return {};
    }
    case 0xE72B: {  // GetFiles
      const std::string directory = args.String();
      if (!args.Ok()) return Exception(kArgument);
      if (!directory.empty() && !directories_.count(directory)) return Exception(kDirectoryNotFound, true);
      std::vector<std::string> names;
      const std::string prefix = directory.empty() ? "" : directory + "\\";
      for (const auto& [path, file] : files_) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = path.substr(prefix.size());
        if (rest.find('\\') == std::string::npos) names.push_back(rest);
      }
      if (directory.empty()) {
        for (const auto& [path, rules] : directories_) names.push_back(path);
      }
      return StringArray(names);
    }
    case 0x744C: {  // ReadFile
      const std::string path = args.String();
      const u32 maximum = args.Int32();
      if (!args.Ok()) return Exception(kArgument);
      // A path into an unknown directory gets its own exception, before the file is looked up.
      const size_t slash = path.rfind('\\');
      if (slash != std::string::npos && !directories_.count(path.substr(0, slash))) {
        return Exception(kDirectoryNotFound, true);
      }
      auto it = files_.find(path);
      if (it == files_.end()) return Exception(kFileNotFound, true);
      Bytes content = it->second.content;
      // A maximum of 0 means no limit.
      if (maximum && content.size() > maximum) content.resize(maximum);
      return ByteArray(content);
    }
    case 0xF20E: {  // WriteFile
      const std::string path = args.String();
      const Bytes data = args.Array();
      if (!args.Ok()) return Exception(kArgument);
      auto it = files_.find(path);
      if (it == files_.end()) return Exception(kFileNotFound, true);
      if (!MayChange(path)) return Exception(kUnauthorized);
      // Replaces the whole content, so the file takes the length of the new data. The rules stay.
      it->second.content = data;
      return {};
    }
    case 0xBEF1: {  // CreateFile
      const std::string path = args.String();
      const Bytes rules = args.Array();
      const u32 size = args.Int32();
      if (!args.Ok() || size > 0x10000) return Exception(kArgument);
      // Everything before the last backslash is the directory, so a\b\c needs a\b to exist.
      // Without a backslash the file goes into the root.
      const size_t slash = path.rfind('\\');
      const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash);
      if (!directory.empty() && !directories_.count(directory)) return Exception(kDirectoryNotFound, true);
      if (files_.count(path)) return Exception(kIO, true);
      // Creating a file asks for a login of role 1 or 2 and does not look at the directory's
      // rules.
      if (!Authenticated(1) && !Authenticated(2)) return Exception(kUnauthorized);
      files_[path] = {Bytes(size, 0), rules};
      return {};
    }
    case 0xACE9: {  // CreateDirectory
      const std::string path = args.String();
      const Bytes rules = args.Array();
      if (!args.Ok()) return Exception(kArgument);
      if (directories_.count(path)) return Exception(kIO, true);
      if (!Authenticated(1) && !Authenticated(2)) return Exception(kUnauthorized);
      directories_[path] = rules;
      return {};
    }
    case 0x6E2B: {  // DeleteFile
      const std::string path = args.String();
      if (!args.Ok()) return Exception(kArgument);
      if (!files_.count(path)) return Exception(kFileNotFound, true);
      if (!MayChange(path)) return Exception(kUnauthorized);
      files_.erase(path);
      return {};
    }
    case 0x9135: {  // DeleteDirectory
      const std::string path = args.String();
      if (!args.Ok()) return Exception(kArgument);
      if (!directories_.count(path)) return Exception(kDirectoryNotFound, true);
      for (const auto& [name, file] : files_) {
        // The backslash belongs to the comparison; without it, a file in mscp2 would keep mscp
        // from being deleted.
        if (name.compare(0, path.size() + 1, path + "\\") == 0) return Exception(kIO, true);
      }
      if (!Authenticated(1) && !Authenticated(2)) return Exception(kUnauthorized);
      directories_.erase(path);
      return {};
    }
    case 0x9B2E: {  // GetCapiContainer
      const u8 index = args.Byte();
      auto it = containers_.find(index);
      if (!args.Ok() || it == containers_.end()) return Exception(kArgument);
      // One record per key present: the spec, the public exponent and the modulus, each behind a
      // tag and a length byte.
      Bytes value;
      for (u8 spec = 1; spec <= 2; ++spec) {
        const auto& key = it->second->keys[spec - 1];
        if (!key) continue;
        const Bytes e = BnBytes(key->pkey, OSSL_PKEY_PARAM_RSA_E);
        Bytes n = BnBytes(key->pkey, OSSL_PKEY_PARAM_RSA_N);
        // Restores leading zeros that BnBytes leaves out, so the modulus has its nominal length.
        n.insert(n.begin(), key->bits / 8 - n.size(), 0);
        value.insert(value.end(), {0x03, 0x01, spec, 0x01, static_cast<u8>(e.size())});
        value.insert(value.end(), e.begin(), e.end());
        // The modulus length is counted in units of 16 bytes to fit one byte: 256 bytes give 10
        // hex. This works out evenly because CreateCapiContainer accepts multiples of 128 bits.
        value.insert(value.end(), {0x02, static_cast<u8>(n.size() / 16)});
        value.insert(value.end(), n.begin(), n.end());
      }
      return ByteArray(value);
    }
    case 0x279C: {  // GetContainerProperty
      const u8 index = args.Byte();
      const u8 property = args.Byte();
      args.Byte();
      if (major < 6) return Exception(kMissingMethod);
      auto it = containers_.find(index);
      if (!args.Ok() || it == containers_.end()) return Exception(kArgument);
      if (property == 1) return ByteArray({it->second->role});
      if (property == 0x80 && major >= 7) {
        // 1 for a key that exists and was generated on the card, 0 for an imported or absent one.
        // The byte for spec 2 comes first.
        auto onCard = [&](u32 i) -> u8 {
          return it->second->keys[i] && !it->second->keys[i]->imported ? 1 : 0;
        };
        return ByteArray({onCard(1), onCard(0)});
      }
      return Exception(kOutOfRange);
    }
    case 0x98D1: {  // SetContainerProperty
      const u8 index = args.Byte();
      const u8 property = args.Byte();
      const Bytes value = args.Array();
      args.Byte();
      if (major < 6) return Exception(kMissingMethod);
      auto it = containers_.find(index);
      if (!args.Ok() || it == containers_.end()) return Exception(kArgument);
      if (property != 1 || value.size() != 1) return Exception(kOutOfRange);
      // The present role must be logged in before the container passes to another one.
      if (!RoleOk(it->second->role)) return Exception(kUnauthorized);
      it->second->role = value[0];
      return {};
    }
    case 0x0234: {  // CreateCapiContainer
      const u8 index = args.Byte();
      const u8 import = args.Byte();
      const u8 spec = args.Byte();
      const u32 bits = args.Int32();
      bool null = false;
      const Bytes blob = args.Array(&null);
      if (!args.Ok() || index >= 15 || spec < 1 || spec > 2 || bits < 512 || bits > 4096 || bits % 128) {
        return Exception(kArgument);
      }
      // An existing container keeps its role, a new one starts with role 1. Asking count first
      // avoids leaving an empty entry behind when the call is refused.
      const u8 role = containers_.count(index) ? containers_[index]->role : 1;
      if (!RoleOk(role)) return Exception(kUnauthorized);
      auto key = std::make_shared<Key>();
      key->bits = bits;
      if (!import) {
        if (generationFails_) return Exception(kCryptographic);
        key->pkey = EVP_RSA_gen(bits);
        if (!key->pkey) return Exception(kCryptographic);
      } else {
        const size_t half = bits / 16;
        const size_t full = bits / 8;
        // Five half-length numbers, two full-length ones and a 4-byte exponent: for 2048 bits that
        // is 5 * 128 + 2 * 256 + 4 = 1156, the same as 256 * 9 / 2 + 4.
        if (null || blob.size() != full * 9 / 2 + 4) return Exception(kArgument);
        size_t at = 0;
        // Moves at forward, so the calls below must stay in the order in which the blob stores the
        // numbers.
        auto take = [&](size_t n) {
          BIGNUM* bn = BN_bin2bn(blob.data() + at, static_cast<int>(n), nullptr);
          at += n;
          return bn;
        };
        BIGNUM* p = take(half);
        BIGNUM* q = take(half);
        BIGNUM* coefficient = take(half);
        BIGNUM* e1 = take(half);
        BIGNUM* e2 = take(half);
        BIGNUM* d = take(full);
        BIGNUM* n = take(full);
        BIGNUM* e = take(4);
        BIGNUM* product = BN_new();
        BN_CTX* bnctx = BN_CTX_new();
        // The primes must multiply to the modulus. If they do not, no key is built and the test of
        // pkey below answers kCryptographic.
        const bool consistent = BN_mul(product, p, q, bnctx) == 1 && BN_cmp(product, n) == 0;
        BN_CTX_free(bnctx);
        BN_free(product);
        if (consistent) {
          OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, e1);
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, e2);
          OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, coefficient);
          OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
          EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
          if (EVP_PKEY_fromdata_init(ctx) != 1 ||
              EVP_PKEY_fromdata(ctx, &key->pkey, EVP_PKEY_KEYPAIR, params) != 1) {
            key->pkey = nullptr;
          }
          EVP_PKEY_CTX_free(ctx);
          OSSL_PARAM_free(params);
          OSSL_PARAM_BLD_free(build);
        }
        // Reached on success and on failure alike. The key holds its own copies by now, and
        // BN_clear_free wipes the private numbers.
        for (BIGNUM* bn : {p, q, coefficient, e1, e2, d, n, e}) BN_clear_free(bn);
        if (!key->pkey) return Exception(kCryptographic);
        key->imported = true;
      }
      // The container is touched after the key has been made, so a failed call leaves an existing
      // key in place. A key of the same spec is replaced; the other spec stays.
      auto& container = containers_[index];
      if (!container) container = std::make_shared<Container>();
      container->keys[spec - 1] = key;
      return {};
    }
    case 0xF152: {  // DeleteCapiContainer
      const u8 index = args.Byte();
      auto it = containers_.find(index);
      if (!args.Ok() || it == containers_.end()) return Exception(kArgument);
      if (!RoleOk(it->second->role)) return Exception(kUnauthorized);
      // Both keys and the role go together; a container created later at this index starts with
      // role 1 again.
      containers_.erase(it);
      return {};
    }
    case 0x6144: {  // PrivateKeyDecrypt
      const u8 index = args.Byte();
      const u8 spec = args.Byte();
      const Bytes data = args.Array();
      if (!args.Ok() || !HasKey(index, spec)) return Exception(kArgument);
      const auto& container = containers_[index];
      if (!RoleOk(container->role)) return Exception(kUnauthorized);
      const auto& key = container->keys[spec - 1];
      // The input must fill the modulus exactly, 256 bytes for 2048 bits. The raw private-key
      // operation follows, so padding in the result is left for the caller to remove.
      if (data.size() != key->bits / 8) return Exception(kArgument);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->pkey, nullptr);
      size_t n = data.size();
      Bytes out(n);
      const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                      EVP_PKEY_decrypt(ctx, out.data(), &n, data.data(), data.size()) == 1;
      EVP_PKEY_CTX_free(ctx);
      if (!ok) return Exception(kCryptographic);
      out.resize(n);
      return ByteArray(out);
    }
    default:
      return Exception(kMissingMethod);
  }
}

// Sets a key up for a test without a role check. It counts as generated on the card, since
// imported stays false, and an existing container keeps its role.
bool DotNetSim::MakeKey(u8 container, u8 spec, u32 bits) {
  if (container >= 15 || spec < 1 || spec > 2) return false;
  auto key = std::make_shared<Key>();
  key->bits = bits;
  key->pkey = EVP_RSA_gen(bits);
  if (!key->pkey) return false;
  auto& entry = containers_[container];
  if (!entry) entry = std::make_shared<Container>();
  entry->keys[spec - 1] = key;
  return true;
}

Bytes DotNetSim::PublicKeyInfo(u8 container, u8 spec) const {
  if (!HasKey(container, spec)) return {};
  EVP_PKEY* key = containers_.at(container)->keys[spec - 1]->pkey;
  // The first call measures, the second writes. It moves the pointer it is given, so a copy is
  // passed and not the buffer's own.
  const int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  u8* at = out.data();
  i2d_PUBKEY(key, &at);
  return out;
}

Bytes DotNetSim::SelfSignedCertificate(u8 container, u8 spec, const std::string& commonName) const {
  if (!HasKey(container, spec)) return {};
  EVP_PKEY* key = containers_.at(container)->keys[spec - 1]->pkey;
  X509* cert = X509_new();
  Bytes out;
  if (cert) {
    // The encoded version counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    // The serial tells the keys apart: container 3 with spec 1 gives 1031.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1000 + container * 10 + spec);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Subject and issuer are the same name and the key signs its own certificate. The signature
    // must come last, as it covers the fields set above.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
      const int n = i2d_X509(cert, nullptr);
      if (n > 0) {
        out.resize(static_cast<size_t>(n));
        u8* at = out.data();
        i2d_X509(cert, &at);
      }
    }
    X509_free(cert);
  }
  return out;
}

// Lists full paths such as mscp\cmapfile; directories are not included.
std::vector<std::string> DotNetSim::FileNames() const {
  std::vector<std::string> names;
  for (const auto& [path, file] : files_) names.push_back(path);
  return names;
}
