/*
 * Models a smart card as a small file tree, PIN tables and a map of OpenSSL keys, and answers
 * APDUs against them. The constructor builds the tree and registers one handler per standard
 * instruction, while HandleProprietary routes the commands of the other classes. Selecting the
 * applet opens the file system, and the selected file then decides which key GET DATA, GENERATE
 * and the key import work on. Private-key use needs a verified user PIN and a key chosen with MSE
 * before PSO runs. The mutex state_ guards all this state and is not recursive, so the helpers
 * that handlers share expect it to be held already.
 */
#include "sim/JcopSim.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

#include "sim/EstEidSimKeys.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsChange = 0x24;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsResetRetry = 0x2C;
constexpr u8 kInsReadKey = 0x3A;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsPutKey = 0xD8;

constexpr u16 kSwPinBlocked = 0x6983;
constexpr u16 kSwConditionsNotSatisfied = 0x6985;
constexpr u16 kSwSecurityNotSatisfied = 0x6982;
constexpr u16 kSwReferenceNotFound = 0x6A88;
constexpr u16 kDfApplet = 0x5015;
constexpr u8 kMaxTries = 3;

// The length is the minimal one, without leading zero bytes: 65537 becomes 01 00 01.
Bytes BigEndian(const BIGNUM* n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Accepts a null key and returns an empty vector, so the result of Keys::Find can be passed in
// unchecked. OpenSSL allocates the number here, hence the free.
Bytes Param(EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key, name, &n) <= 0) return {};
  Bytes out = BigEndian(n);
  BN_free(n);
  return out;
}

// The size test has to come first: it keeps memcmp inside the data, and the PIN commands rely on
// it when they subtract the prefix length from the data length.
bool StartsWith(const Bytes& data, const std::string& prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Owns one reference to each key. The map index is either a key file's id, such as 0x4B01, or
// 0x100 plus a key reference, such as 0x101.
struct JcopSim::Keys {
  std::map<u32, EVP_PKEY*> byWhich;
  ~Keys() {
    for (auto& [which, key] : byWhich) EVP_PKEY_free(key);
  }
  EVP_PKEY* Find(u32 which) const {
    auto it = byWhich.find(which);
    return it == byWhich.end() ? nullptr : it->second;
  }
  // Takes over the caller's reference and releases the key stored there before; freeing null is
  // harmless when the slot is empty. Pointers obtained from Find for this slot must not be used
  // afterwards.
  void Put(u32 which, EVP_PKEY* key) {
    EVP_PKEY_free(Find(which));
    byWhich[which] = key;
  }
};

std::vector<u8> JcopSim::DefaultAtr() {
  return {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 'J', 'C', 'O', 'P', 'v', '2', '4', '1', 0xB7};
}

std::vector<u8> JcopSim::AppletAid() { return {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5'}; }

// Builds the card's persistent content, then sets the handlers. Import and the 81 3A key read have
// no handler here because they arrive through HandleProprietary.
JcopSim::JcopSim(std::vector<u8> atr) : CardSim(std::move(atr)), keys_(std::make_unique<Keys>()) {
  SetChaining(true);
  master_ = std::make_unique<File>();
  master_->id = kSimMasterFileId;
  master_->dedicated = true;
  File* applet = AddFile(master_.get(), kDfApplet, true, false, 0);
  File* data = AddFile(applet, kDataFile, false, false, kDataFileSize);
  // A recognisable pattern that wraps at 256: byte 0 is 01, byte 1 is 08, and byte 37 is 260 mod
  // 256, which is 04.
  for (size_t i = 0; i < kDataFileSize; ++i) data->content[i] = static_cast<u8>(i * 7 + 1);
  // For a key file the size is the modulus length in bytes, from which GenerateCommand derives the
  // key's bits; no content is allocated.
  AddFile(applet, kKeyFile, false, true, 256);
  AddFile(applet, kEmptyKeyFile, false, true, 128);
  const EstEidSimKeyPair large = EstEidSimKeys(2048);
  const EstEidSimKeyPair small = EstEidSimKeys(1024);
  for (auto [which, key] : {std::pair<u32, EVP_PKEY*>{kKeyFile, large.auth}, {kKeyReference1, large.sign},
                            {kKeyReference2, small.auth}}) {
    // Put takes ownership of a reference, so an extra one is taken here; otherwise the destructor
    // of Keys would release a reference belonging to the key pair.
    EVP_PKEY_up_ref(key);
    keys_->Put(which, key);
  }
  pins_ = {{kUserPin, "123456"}, {kPuk, "12345678"}};
  tries_ = {{kUserPin, kMaxTries}, {kPuk, kMaxTries}};
  currentDf_ = master_.get();
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  SetHandler(kInsReadBinary, [this](const SimApdu& a) { return ReadBinaryCommand(a); });
  SetHandler(kInsUpdateBinary, [this](const SimApdu& a) { return UpdateBinaryCommand(a); });
  SetHandler(kInsGetData, [this](const SimApdu& a) { return GetDataCommand(a); });
  SetHandler(kInsGetResponse, [this](const SimApdu& a) { return GetResponseCommand(a); });
  SetHandler(kInsVerify, [this](const SimApdu& a) { return VerifyCommand(a); });
  SetHandler(kInsChange, [this](const SimApdu& a) { return ChangeCommand(a); });
  SetHandler(kInsResetRetry, [this](const SimApdu& a) { return ResetRetryCommand(a); });
  SetHandler(kInsGenerate, [this](const SimApdu& a) { return GenerateCommand(a); });
  SetHandler(kInsMse, [this](const SimApdu& a) { return MseCommand(a); });
  SetHandler(kInsPso, [this](const SimApdu& a) { return PsoCommand(a, false); });
}

// Defined here, where Keys is a complete type, because the unique_ptr member cannot destroy an
// incomplete one.
JcopSim::~JcopSim() = default;

// The parent owns the new file, and the returned raw pointer remains valid when more children are
// added, since growing the vector moves the owners and not the files.
JcopSim::File* JcopSim::AddFile(File* parent, u16 id, bool dedicated, bool keyFile, size_t size) {
  auto file = std::make_unique<File>();
  file->id = id;
  file->dedicated = dedicated;
  file->keyFile = keyFile;
  file->size = size;
  if (!dedicated && !keyFile) file->content.assign(size, 0);
  file->parent = parent;
  File* raw = file.get();
  parent->children.push_back(std::move(file));
  return raw;
}

// Looks at direct children, not deeper. A null directory gives null, which lets lookups be nested
// without a check in between.
JcopSim::File* JcopSim::Child(const File* dir, u16 id) const {
  if (!dir) return nullptr;
  for (const auto& child : dir->children) {
    if (child->id == id) return child.get();
  }
  return nullptr;
}

// Drops what belongs to a session: selection, verified PINs, chosen key and half-finished
// transfers. PIN values, retry counters, file contents and keys survive, so a blocked PIN is still
// blocked after a reset. seAlgorithm_ can stay because it is not read while seKey_ is 0. The
// caller holds state_.
void JcopSim::Restart() {
  appletSelected_ = false;
  verified_.clear();
  seKey_ = 0;
  stored_.clear();
  pending_.clear();
  importBuffer_.clear();
  currentDf_ = master_.get();
  currentEf_ = nullptr;
}

// The base class runs before state_ is locked, so its work is done without holding the mutex.
void JcopSim::PowerOn() {
  CardSim::PowerOn();
  std::lock_guard<std::mutex> guard(state_);
  Restart();
}

void JcopSim::Reset() {
  CardSim::Reset();
  std::lock_guard<std::mutex> guard(state_);
  Restart();
}

// Leaves the retry counter and the verified flag alone. A reference the card did not have before
// also needs SetTries, because VerifyCommand creates a missing counter as 0 and answers that the
// PIN is blocked.
void JcopSim::SetPinValue(u8 reference, const std::string& value) {
  std::lock_guard<std::mutex> guard(state_);
  pins_[reference] = value;
}

std::string JcopSim::PinValue(u8 reference) const {
  std::lock_guard<std::mutex> guard(state_);
  auto it = pins_.find(reference);
  return it == pins_.end() ? std::string() : it->second;
}

// An unknown reference gives 0, the same as a blocked one.
u8 JcopSim::Tries(u8 reference) const {
  std::lock_guard<std::mutex> guard(state_);
  auto it = tries_.find(reference);
  return it == tries_.end() ? 0 : it->second;
}

void JcopSim::SetTries(u8 reference, u8 tries) {
  std::lock_guard<std::mutex> guard(state_);
  tries_[reference] = tries;
}

// Walks down from the master file, so the result does not depend on what is currently selected.
std::vector<u8> JcopSim::DataFile() const {
  std::lock_guard<std::mutex> guard(state_);
  const File* file = Child(Child(master_.get(), kDfApplet), kDataFile);
  return file ? file->content : Bytes{};
}

// The refusal lasts for the life of the object; PutKeyCommand records the tag as received before
// it refuses it.
void JcopSim::RefuseComponent(u8 tag) {
  std::lock_guard<std::mutex> guard(state_);
  refused_.push_back(tag);
}

std::vector<u8> JcopSim::ComponentsReceived() const {
  std::lock_guard<std::mutex> guard(state_);
  return received_;
}

bool JcopSim::HasKey(u32 which) const {
  std::lock_guard<std::mutex> guard(state_);
  return keys_->Find(which) != nullptr;
}

std::vector<u8> JcopSim::Modulus(u32 which) const {
  std::lock_guard<std::mutex> guard(state_);
  return Param(keys_->Find(which), OSSL_PKEY_PARAM_RSA_N);
}

// Applies the public key to the signature and compares the recovered bytes with the data. No
// digest is set, so for a PKCS#1 signature the data must be exactly what was padded, including any
// DigestInfo.
bool JcopSim::CheckSignature(u32 which, const std::vector<u8>& data, const std::vector<u8>& signature) const {
  std::lock_guard<std::mutex> guard(state_);
  EVP_PKEY* key = keys_->Find(which);
  if (!key) return false;
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return false;
  // Data as long as the modulus leaves no room for padding, so the length alone tells a raw
  // signature from a padded one: with a 2048-bit key, 256 bytes means raw.
  const bool raw = data.size() == size;
  Bytes recovered(size);
  size_t n = recovered.size();
  const bool ok = EVP_PKEY_verify_recover_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), signature.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  // With padding the recovered data is shorter than the modulus, so the buffer must be cut before
  // the comparison.
  recovered.resize(n);
  return recovered == data;
}

// An unknown key and a failed encryption both give an empty vector, for instance when the padded
// form is asked to take more than the modulus length minus 11 bytes.
std::vector<u8> JcopSim::Encrypt(u32 which, const std::vector<u8>& plain) const {
  std::lock_guard<std::mutex> guard(state_);
  EVP_PKEY* key = keys_->Find(which);
  if (!key) return {};
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return {};
  Bytes out(size);
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, plain.size() == size ? RSA_NO_PADDING : RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(n);
  return out;
}

// ---- the card ----

// FCP: size (81) at bytes 2-5, descriptor (82) at bytes 6-8, then the id.
std::vector<u8> JcopSim::Fcp(const File& file) const {
  const size_t size = file.dedicated ? 0 : file.size;
  const u8 descriptor = file.dedicated ? 0x38 : file.keyFile ? 0x11 : 0x01;
  Bytes body = {0x81, 0x02, static_cast<u8>(size >> 8), static_cast<u8>(size), 0x82, 0x01, descriptor,
                0x83, 0x02, static_cast<u8>(file.id >> 8), static_cast<u8>(file.id)};
  Bytes fcp = {0x62, static_cast<u8>(body.size())};
  fcp.insert(fcp.end(), body.begin(), body.end());
  return fcp;
}

// What does not fit the Le follows behind 61xx.
SimResponse JcopSim::Answer(std::vector<u8> data, const SimApdu& apdu) {
  const size_t le = apdu.hasLe ? apdu.le : 256;
  if (data.size() <= le) return SimResponse{std::move(data), kSwOk};
  SimResponse response;
  response.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(le));
  pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(le), data.end());
  response.sw = static_cast<u16>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size()));
  return response;
}

SimResponse JcopSim::GetResponseCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (pending_.empty()) return SimResponse::Status(kSwConditionsNotSatisfied);
  // The remainder is moved out first because Answer may fill pending_ again when this Le is too
  // small as well.
  Bytes data = std::move(pending_);
  pending_.clear();
  return Answer(std::move(data), apdu);
}

// Selects by AID (P1 04), by id near the current directory (00), by id directly below it (02), or
// by path from the master file (08). The current file and directory change only on success, but an
// unread remainder of an earlier answer is dropped in either case.
SimResponse JcopSim::SelectCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  pending_.clear();
  if (apdu.p2 != 0x00 && apdu.p2 != 0x04 && apdu.p2 != 0x0C) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.p1 == 0x04) {
    if (apdu.data != AppletAid()) return SimResponse::Status(kSwFileNotFound);
    appletSelected_ = true;
    currentDf_ = Child(master_.get(), kDfApplet);
    currentEf_ = nullptr;
    return SimResponse::Status(kSwOk);
  }
  // Before the applet the card manager knows no files.
  if (!appletSelected_) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.data.size() % 2) return SimResponse::Status(kSwWrongData);
  std::vector<u16> ids;
  // Each pair of bytes is one file id, high byte first: 50 15 44 01 gives 5015 and 4401.
  for (size_t i = 0; i < apdu.data.size(); i += 2) ids.push_back(static_cast<u16>((apdu.data[i] << 8) | apdu.data[i + 1]));
  File* file = nullptr;
  switch (apdu.p1) {
    case 0x00:
      if (ids.empty() || (ids.size() == 1 && ids[0] == kSimMasterFileId)) {
        file = master_.get();
      } else if (ids.size() == 1) {
        // The search order is child, then sibling, then the current directory itself. This lets
        // 4B02 be selected while 4B01 is current, since currentDf_ stays at their parent.
        file = Child(currentDf_, ids[0]);
        if (!file && currentDf_->parent) file = Child(currentDf_->parent, ids[0]);
        if (!file && currentDf_->id == ids[0]) file = currentDf_;
      }
      break;
    case 0x02:
      if (ids.size() == 1) file = Child(currentDf_, ids[0]);
      break;
    case 0x08:
      // The path starts below the master file, and an empty path selects the master file itself.
      file = master_.get();
      for (u16 id : ids) {
        file = Child(file, id);
        if (!file) break;
      }
      break;
    default:
      return SimResponse::Status(kSwWrongP1P2);
  }
  if (!file) return SimResponse::Status(kSwFileNotFound);
  if (file->dedicated) {
    currentDf_ = file;
    currentEf_ = nullptr;
  } else {
    // currentDf_ has to follow the file, because a path can reach one outside the directory that
    // was current.
    currentDf_ = file->parent;
    currentEf_ = file;
  }
  // P2 0C asks for no file information; with the other two values the template is returned, cut to
  // Le without a 61xx remainder.
  if (apdu.p2 == 0x0C) return SimResponse::Status(kSwOk);
  Bytes fcp = Fcp(*file);
  if (apdu.hasLe && fcp.size() > apdu.le) fcp.resize(apdu.le);
  return SimResponse{fcp, kSwOk};
}

SimResponse JcopSim::ReadBinaryCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (!currentEf_ || currentEf_->keyFile) return SimResponse::Status(kSwNoCurrentEf);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  const Bytes& content = currentEf_->content;
  // An offset equal to the size is allowed and yields no data with the end-of-file status.
  if (offset > content.size()) return SimResponse::Status(kSwWrongOffset);
  const size_t le = apdu.hasLe ? apdu.le : 256;
  // Reading 256 bytes at offset 256 of the 300-byte file returns the remaining 44 and the
  // end-of-file status.
  const size_t count = std::min(le, content.size() - offset);
  SimResponse response;
  response.data.assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                       content.begin() + static_cast<std::ptrdiff_t>(offset + count));
  response.sw = count < le ? kSwEndOfFile : kSwOk;
  return response;
}

SimResponse JcopSim::UpdateBinaryCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  // This form stores into stored_ for the proprietary PSO and touches no file, so it is handled
  // before the checks for a current file and the PIN.
  if (apdu.p1 == 0xFF) {
    // The halves of a 256-byte cryptogram.
    if (apdu.data.size() != 128 || (apdu.p2 != 0x00 && apdu.p2 != 0x80)) return SimResponse::Status(kSwWrongData);
    if (apdu.p2 == 0x00) stored_.clear();
    // P2 doubles as the number of bytes expected so far: 0 for the first half, 80 hex or 128 for
    // the second. A second half without a first, or sent twice, is refused.
    if (stored_.size() != apdu.p2) return SimResponse::Status(kSwConditionsNotSatisfied);
    stored_.insert(stored_.end(), apdu.data.begin(), apdu.data.end());
    return SimResponse::Status(kSwOk);
  }
  if (!currentEf_ || currentEf_->keyFile) return SimResponse::Status(kSwNoCurrentEf);
  if (!verified_[kUserPin]) return SimResponse::Status(kSwSecurityNotSatisfied);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  Bytes& content = currentEf_->content;
  // The file never grows: a write that would pass its end is refused whole, before a byte is
  // copied.
  if (offset + apdu.data.size() > content.size()) return SimResponse::Status(kSwWrongOffset);
  std::copy(apdu.data.begin(), apdu.data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
  return SimResponse::Status(kSwOk);
}

// Returns the id of the selected key file, or 0 when none is selected. No key is stored under 0,
// so Find then gives null.
u32 JcopSim::SelectedKey() const { return currentEf_ && currentEf_->keyFile ? currentEf_->id : 0; }

SimResponse JcopSim::GetDataCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x01 || (apdu.p2 != 0xA0 && apdu.p2 != 0xA1)) return SimResponse::Status(kSwReferenceNotFound);
  EVP_PKEY* key = keys_->Find(SelectedKey());
  if (!key) return SimResponse::Status(kSwNoCurrentEf);
  const Bytes value = Param(key, apdu.p2 == 0xA1 ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_RSA_E);
  // The length is a single byte, so a 256-byte modulus is announced as 00 and a 128-byte one as
  // 80. An empty key file never gets this far, as Find returned null.
  Bytes data = {apdu.p2, static_cast<u8>(value.size())};
  data.insert(data.end(), value.begin(), value.end());
  return Answer(std::move(data), apdu);
}

// Reads a key by reference, P1 01 being index 0x101, and sends the bare number without the header
// GET DATA adds. It takes no lock itself; HandleProprietary holds it.
SimResponse JcopSim::ReadKeyCommand(const SimApdu& apdu) {
  if (apdu.p2 != 0x01 && apdu.p2 != 0x02) return SimResponse::Status(kSwWrongP1P2);
  EVP_PKEY* key = keys_->Find(0x100u + apdu.p1);
  if (!key) return SimResponse::Status(kSwReferenceNotFound);
  return Answer(Param(key, apdu.p2 == 0x01 ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_RSA_E), apdu);
}

// Empty data asks for the remaining tries without using one, and a value of impossible length
// costs none either. With 3 tries left, a query gives 63C3 and a wrong value 63C2. The last wrong
// value gives 63C0, and the blocked status follows from the next command on.
SimResponse JcopSim::VerifyCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || !pins_.count(apdu.p2)) return SimResponse::Status(kSwReferenceNotFound);
  u8& tries = tries_[apdu.p2];
  if (tries == 0) return SimResponse::Status(kSwPinBlocked);
  if (apdu.data.empty()) return SimResponse::Status(static_cast<u16>(0x63C0 | tries));
  if (apdu.data.size() < 4 || apdu.data.size() > 16) return SimResponse::Status(kSwWrongData);
  const std::string& value = pins_[apdu.p2];
  if (apdu.data.size() == value.size() && std::memcmp(apdu.data.data(), value.data(), value.size()) == 0) {
    tries = kMaxTries;
    verified_[apdu.p2] = true;
    return SimResponse::Status(kSwOk);
  }
  --tries;
  // A wrong value also withdraws an earlier successful verification.
  verified_[apdu.p2] = false;
  return SimResponse::Status(static_cast<u16>(0x63C0 | tries));
}

SimResponse JcopSim::ChangeCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (!pins_.count(apdu.p2)) return SimResponse::Status(kSwReferenceNotFound);
  if (apdu.p1 == 0x01) {
    // A new value without the old one: after the PUK.
    if (!verified_[kPuk]) return SimResponse::Status(kSwSecurityNotSatisfied);
    if (apdu.data.size() < 4 || apdu.data.size() > 16) return SimResponse::Status(kSwWrongData);
    pins_[apdu.p2] = std::string(apdu.data.begin(), apdu.data.end());
    tries_[apdu.p2] = kMaxTries;
    // One PUK verification pays for one new value; the next needs the PUK again.
    verified_[kPuk] = false;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  u8& tries = tries_[apdu.p2];
  if (tries == 0) return SimResponse::Status(kSwPinBlocked);
  // Old and new value arrive joined without a separator, and the stored old value's length marks
  // the border. With "123456" stored, "1234567890" sets "7890".
  const std::string& value = pins_[apdu.p2];
  if (!StartsWith(apdu.data, value)) {
    --tries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | tries));
  }
  const size_t newLength = apdu.data.size() - value.size();
  // The old value was right at this point, so a bad length for the new one costs no try.
  if (newLength < 4 || newLength > 16) return SimResponse::Status(kSwWrongData);
  pins_[apdu.p2] = std::string(apdu.data.begin() + static_cast<std::ptrdiff_t>(value.size()), apdu.data.end());
  tries = kMaxTries;
  return SimResponse::Status(kSwOk);
}

// The PUK of the PIN comes first in the data; P1 01 resets the counter
// only.
SimResponse JcopSim::ResetRetryCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p2 != kUserPin || (apdu.p1 != 0x00 && apdu.p1 != 0x01)) return SimResponse::Status(kSwWrongP1P2);
  if (tries_[kUserPin] != 0) return SimResponse::Status(kSwConditionsNotSatisfied);
  u8& pukTries = tries_[kPuk];
  if (pukTries == 0) return SimResponse::Status(kSwPinBlocked);
  const std::string& puk = pins_[kPuk];
  // With P1 01 nothing may follow the PUK, so extra bytes count as a wrong PUK and cost a try.
  if (!StartsWith(apdu.data, puk) || (apdu.p1 == 0x01 && apdu.data.size() != puk.size())) {
    --pukTries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pukTries));
  }
  if (apdu.p1 == 0x00) {
    const size_t newLength = apdu.data.size() - puk.size();
    if (newLength < 4 || newLength > 16) return SimResponse::Status(kSwWrongData);
    pins_[kUserPin] = std::string(apdu.data.begin() + static_cast<std::ptrdiff_t>(puk.size()), apdu.data.end());
  }
  tries_[kUserPin] = kMaxTries;
  pukTries = kMaxTries;
  return SimResponse::Status(kSwOk);
}

// Replaces the key of the selected key file. The public half is not returned; GET DATA reads it
// from the same file afterwards.
SimResponse JcopSim::GenerateCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00 || !apdu.data.empty()) return SimResponse::Status(kSwWrongP1P2);
  if (!SelectedKey()) return SimResponse::Status(kSwNoCurrentEf);
  if (!verified_[kUserPin]) return SimResponse::Status(kSwSecurityNotSatisfied);
  // The file size gives the key length: 128 bytes make 1024 bits. The argument is variadic and
  // OpenSSL reads it as size_t, so its type must not change.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", currentEf_->size * 8);
  if (!key) return SimResponse::Status(0x6F00);
  keys_->Put(SelectedKey(), key);
  return SimResponse::Status(kSwOk);
}

// Stores the key and algorithm for the next PSO. The data is 80 01 with the algorithm (00 raw, 02
// PKCS#1 v1.5), then 81 02 with a key file id or 84 01 with a key reference. So 80 01 02 84 01 01
// picks key 0x101, and 80 01 02 81 02 4B 01 picks 0x4B01. A refused command leaves the previous
// choice in place.
SimResponse JcopSim::MseCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x41 || (apdu.p2 != 0xB6 && apdu.p2 != 0xB8)) return SimResponse::Status(kSwWrongP1P2);
  const Bytes& d = apdu.data;
  if (d.size() < 3 || d[0] != 0x80 || d[1] != 0x01 || (d[2] != 0x00 && d[2] != 0x02)) {
    return SimResponse::Status(kSwWrongData);
  }
  u32 which = 0;
  if (d.size() == 7 && d[3] == 0x81 && d[4] == 0x02) {
    which = static_cast<u32>((d[5] << 8) | d[6]);
  } else if (d.size() == 6 && d[3] == 0x84 && d[4] == 0x01) {
    which = 0x100u + d[5];
  } else {
    return SimResponse::Status(kSwWrongData);
  }
  if (!keys_->Find(which)) return SimResponse::Status(kSwReferenceNotFound);
  seKey_ = which;
  seAlgorithm_ = d[2];
  return SimResponse::Status(kSwOk);
}

// Signs with P1 P2 9E 9A and deciphers with 80 86. The proprietary form deciphers what
// UpdateBinaryCommand collected and cannot sign.
SimResponse JcopSim::PsoCommand(const SimApdu& apdu, bool proprietary) {
  std::lock_guard<std::mutex> guard(state_);
  if (!seKey_) return SimResponse::Status(kSwConditionsNotSatisfied);
  if (!verified_[kUserPin]) return SimResponse::Status(kSwSecurityNotSatisfied);
  if (apdu.p1 == 0x9E && apdu.p2 == 0x9A && !proprietary) {
    return PrivateKeyOperation(seKey_, true, seAlgorithm_, apdu.data, apdu);
  }
  if (apdu.p1 != 0x80 || apdu.p2 != 0x86) return SimResponse::Status(kSwWrongP1P2);
  if (proprietary) {
    // The cryptogram stored before with D6 FF.
    if (apdu.data != Bytes{0x00, 0x00, 0x01, 0x00} || stored_.size() != 256) return SimResponse::Status(kSwWrongData);
    // The cryptogram is used up even if the operation fails, so a retry has to store both halves
    // again.
    Bytes input = std::move(stored_);
    stored_.clear();
    return PrivateKeyOperation(seKey_, false, seAlgorithm_, input, apdu);
  }
  // Keys by reference take a padding-indicator byte first.
  Bytes input = apdu.data;
  // The byte must be removed before the operation, or a cryptogram of 128 bytes would reach the
  // length check as 129.
  if (seKey_ >= 0x100 && seKey_ < 0x200) {
    if (input.empty() || input[0] != 0x00) return SimResponse::Status(kSwWrongData);
    input.erase(input.begin());
  }
  return PrivateKeyOperation(seKey_, false, seAlgorithm_, input, apdu);
}

// Collects chained pieces and takes one key component per chain; class 90 announces more pieces
// and 80 ends the chain. Components gather in components_ under their tags until A8 arrives, and
// then the key is built and stored for the selected key file. A8 therefore has to come last, while
// the order of the others is free.
SimResponse JcopSim::PutKeyCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  importBuffer_.insert(importBuffer_.end(), apdu.data.begin(), apdu.data.end());
  if (apdu.cla == 0x90) return SimResponse::Status(kSwOk);
  Bytes tlv = std::move(importBuffer_);
  importBuffer_.clear();
  if (tlv.size() < 2) return SimResponse::Status(kSwWrongLength);
  const u8 tag = tlv[0];
  // A length byte of 00 stands for 256, so a 2048-bit modulus arrives as A1 00 and 256 bytes, 258
  // in all.
  const size_t length = tlv[1] ? tlv[1] : 256;
  if (tag < 0xA0 || tag > 0xA8 || tlv.size() != 2 + length) return SimResponse::Status(kSwWrongData);
  received_.push_back(tag);
  for (u8 refused : refused_) {
    if (refused == tag) return SimResponse::Status(kSwWrongData);
  }
  if (!SelectedKey()) return SimResponse::Status(kSwNoCurrentEf);
  if (!verified_[kUserPin]) return SimResponse::Status(kSwSecurityNotSatisfied);
  components_[tag] = Bytes(tlv.begin() + 2, tlv.end());
  // The last CRT component completes the key.
  if (tag != 0xA8) return SimResponse::Status(kSwOk);
  // The private exponent A3 is missing from this list because it can be derived below.
  for (u8 needed : {0xA0, 0xA1, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}) {
    if (!components_.count(needed)) return SimResponse::Status(kSwConditionsNotSatisfied);
  }
  auto bn = [&](u8 t) { return BN_bin2bn(components_[t].data(), static_cast<int>(components_[t].size()), nullptr); };
  BIGNUM* n = bn(0xA1);
  BIGNUM* e = bn(0xA0);
  BIGNUM* p = bn(0xA4);
  BIGNUM* q = bn(0xA5);
  BIGNUM* qInv = bn(0xA6);
  BIGNUM* dP = bn(0xA7);
  BIGNUM* dQ = bn(0xA8);
  BIGNUM* d = components_.count(0xA3) ? bn(0xA3) : nullptr;
  BN_CTX* ctx = BN_CTX_new();
  if (!d) {
    // Without the private exponent the card derives it from the primes.
    BIGNUM* p1 = BN_dup(p);
    BIGNUM* q1 = BN_dup(q);
    BIGNUM* phi = BN_new();
    BN_sub_word(p1, 1);
    BN_sub_word(q1, 1);
    BN_mul(phi, p1, q1, ctx);
    // The exponent is the inverse of e modulo (p-1)(q-1). With p 5, q 11 and e 3 the modulus is 40
    // and d is 27, as 81 leaves 1. Without an inverse the result is null, which the check of d
    // below turns into an error.
    d = BN_mod_inverse(nullptr, e, phi, ctx);
    BN_free(p1);
    BN_free(q1);
    BN_free(phi);
  }
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dP);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv);
  // The builder refers to the numbers until this call copies them, so they must not be freed
  // earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = params && pctx && d && EVP_PKEY_fromdata_init(pctx) > 0 &&
                  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) > 0;
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* b : {n, e, p, q, qInv, dP, dQ, d}) BN_clear_free(b);
  BN_CTX_free(ctx);
  // Cleared on success and failure alike, so a new import cannot mix with components of this one.
  components_.clear();
  if (!ok) return SimResponse::Status(kSwWrongData);
  keys_->Put(SelectedKey(), key);
  return SimResponse::Status(kSwOk);
}

// PutKeyCommand and PsoCommand lock state_ themselves, so the lock is taken here just for
// ReadKeyCommand; taking it for all three would deadlock.
SimResponse JcopSim::HandleProprietary(const SimApdu& apdu) {
  if ((apdu.cla == 0x80 || apdu.cla == 0x90) && apdu.ins == kInsPutKey) return PutKeyCommand(apdu);
  if (apdu.cla == 0x81 && apdu.ins == kInsReadKey) {
    std::lock_guard<std::mutex> guard(state_);
    return ReadKeyCommand(apdu);
  }
  if (apdu.cla == 0x80 && apdu.ins == kInsPso) return PsoCommand(apdu, true);
  return SimResponse::Status(kSwClaNotSupported);
}

// Shared end of the PSO variants, called with state_ held and the PIN already checked. No digest
// is set, so a signature covers the input bytes as they are.
SimResponse JcopSim::PrivateKeyOperation(u32 which, bool sign, u8 algorithm, const std::vector<u8>& input,
                                         const SimApdu& apdu) {
  EVP_PKEY* key = keys_->Find(which);
  if (!key) return SimResponse::Status(kSwReferenceNotFound);
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  const bool raw = algorithm == 0x00;
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key signs up to 245. A raw input or
  // a cryptogram must have exactly the modulus length.
  if (input.empty() || (raw && input.size() != size) || (!raw && sign && input.size() > size - 11) ||
      (!raw && !sign && input.size() != size)) {
    return SimResponse::Status(kSwWrongLength);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return SimResponse::Status(0x6F00);
  Bytes out(size);
  size_t n = out.size();
  const int padding = raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
  bool ok;
  if (sign) {
    ok = EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0 &&
         EVP_PKEY_sign(ctx, out.data(), &n, input.data(), input.size()) > 0;
  } else {
    ok = EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0 &&
         EVP_PKEY_decrypt(ctx, out.data(), &n, input.data(), input.size()) > 0;
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return SimResponse::Status(kSwWrongData);
  // Removing the padding leaves fewer bytes than the modulus length, and n holds the real count.
  out.resize(n);
  return Answer(std::move(out), apdu);
}
