/*
 * Plays an EstEID card of one of four generations, from its file tree and PINs to its RSA
 * operations. The constructor builds the whole state and registers one handler per instruction
 * byte. SELECT sets the current DF and EF that the read commands work on, VERIFY sets the flags
 * that the private key commands check, and a result too long for the Le waits in pending_ for GET
 * RESPONSE. The handlers hold the state_ mutex while they run, and the helpers they call rely on
 * that and do not lock it themselves.
 */
#include "sim/EstEidSim.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

#include "sim/EstEidSimKeys.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsChange = 0x24;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsResetRetry = 0x2C;
constexpr u8 kInsInternalAuthenticate = 0x88;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsReadRecord = 0xB2;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;

constexpr u16 kSwPinBlocked = 0x6983;
constexpr u16 kSwConditionsNotSatisfied = 0x6985;
constexpr u16 kSwSecurityNotSatisfied = 0x6982;
constexpr u16 kSwRecordNotFound = 0x6A83;
constexpr u16 kSwReferenceNotFound = 0x6A88;

constexpr u16 kDfEstEid = 0xEEEE;
constexpr u16 kEfPinCounters = 0x0016;
constexpr u16 kEfAuthCertificate = 0xAACE;
constexpr u16 kEfSignCertificate = 0xDDCE;
constexpr u16 kEfKeyReferences = 0x0033;
constexpr u16 kEfPersonalData = 0x5044;
constexpr size_t kCertificateFileSize = 1536;
constexpr u8 kMaxTries = 3;

const Bytes kAid16 = {0xD2, 0x33, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kAidVersion10 = {0xF0, 'E', 's', 't', 'E', 'I', 'D', ' ', 'v', 'e', 'r', ' ', '1', '.', '0'};
const Bytes kAidV35 = {0xD2, 0x33, 0x00, 0x00, 0x00, 'E', 's', 't', 'E', 'I', 'D', ' ', 'v', '3', '5'};

const char* const kPersonalData[EstEidSim::kPersonalRecords] = {
    "MANNIK",     "MARI-LIIS", " ",          "N",       "EST", "01.01.1971", "47101010033", "A0000001",
    "01.01.2030", "TALLINN",   "01.01.2020", "ID-KAART", " ",   " ",          " ",           " "};

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Tells whether command data begins with a stored PIN. CHANGE and RESET RETRY carry the old and
// new values with nothing between them, so the stored value's length is what marks the split.
bool StartsWith(const Bytes& data, const std::string& prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

struct EstEidSim::KeyPair {
  EstEidSimKeyPair pair;
};

// Runs while the base class is being constructed, before any member is set, so it may depend on
// its argument only. The hex text is read two digits at a time.
std::vector<u8> EstEidSim::AtrOf(Generation generation) {
  const char* hex = nullptr;
  switch (generation) {
    case Generation::V10:
      hex = "3BFE9400FF80B1FA451F034573744549442076657220312E3043";
      break;
    case Generation::V11:
      hex = "3B6E00004573744549442076657220312E30";
      break;
    case Generation::V30:
      hex = "3BFE1800008031FE45803180664090A4162A00830F9000EF";
      break;
    case Generation::V35:
      hex = "3BFA1800008031FE45FE654944202F20504B4903";
      break;
  }
  Bytes atr;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    unsigned value = 0;
    std::sscanf(hex + i, "%2x", &value);
    atr.push_back(static_cast<u8>(value));
  }
  return atr;
}

EstEidSim::EstEidSim(Generation generation) : CardSim(AtrOf(generation)), generation_(generation) {
  // KeyBits reads generation_, and the certificate files below take their content from these keys,
  // so the keys must exist before the file tree is built.
  keys_ = std::make_shared<KeyPair>();
  keys_->pair = EstEidSimKeys(KeyBits());
  SetChaining(true);
  master_ = std::make_unique<File>();
  master_->id = kSimMasterFileId;
  master_->dedicated = true;
  // This file gets no records of its own. The pointer is kept so that ReadRecordCommand and Fcp
  // can recognise it and answer from the live try counters.
  counters_ = AddFile(master_.get(), kEfPinCounters, false, true);
  File* df = AddFile(master_.get(), kDfEstEid, true, false);
  AddFile(df, kEfAuthCertificate, false, false)->content = CertificateFile(Key::Authentication);
  AddFile(df, kEfSignCertificate, false, false)->content = CertificateFile(Key::Signature);
  AddFile(df, kEfKeyReferences, false, true)->recordList.push_back(KeyReferenceRecord());
  File* personal = AddFile(df, kEfPersonalData, false, true);
  for (u32 i = 1; i <= kPersonalRecords; ++i) personal->recordList.push_back(PersonalRecord(i));
  pins_ = {{kPin1, "1234"}, {kPin2, "12345"}, {kPuk, "12345678"}};
  tries_ = {{kPin1, kMaxTries}, {kPin2, kMaxTries}, {kPuk, kMaxTries}};
  switch (generation) {
    case Generation::V10:
      versionData_ = {0x01, 0x00};
      break;
    case Generation::V11:
      versionData_ = {0x01, 0x01};
      break;
    case Generation::V30:
      versionData_ = {0x03, 0x00};
      break;
    case Generation::V35:
      versionData_ = {0x03, 0x05, 0x00};
      break;
  }
  // The current DF has to point at a directory from the start, since FindById reads its parent
  // without a null check.
  currentDf_ = master_.get();
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  SetHandler(kInsReadBinary, [this](const SimApdu& a) { return ReadBinaryCommand(a); });
  SetHandler(kInsReadRecord, [this](const SimApdu& a) { return ReadRecordCommand(a); });
  SetHandler(kInsGetData, [this](const SimApdu& a) { return GetDataCommand(a); });
  SetHandler(kInsGetResponse, [this](const SimApdu& a) { return GetResponseCommand(a); });
  SetHandler(kInsVerify, [this](const SimApdu& a) { return VerifyCommand(a); });
  SetHandler(kInsChange, [this](const SimApdu& a) { return ChangeCommand(a); });
  SetHandler(kInsResetRetry, [this](const SimApdu& a) { return ResetRetryCommand(a); });
  SetHandler(kInsMse, [this](const SimApdu& a) { return MseCommand(a); });
  SetHandler(kInsInternalAuthenticate, [this](const SimApdu& a) { return InternalAuthenticateCommand(a); });
  SetHandler(kInsPso, [this](const SimApdu& a) { return PsoCommand(a); });
}

EstEidSim::~EstEidSim() = default;

u32 EstEidSim::KeyBits() const {
  return generation_ == Generation::V10 || generation_ == Generation::V11 ? 1024 : 2048;
}

// The parent owns the new file. The returned pointer stays valid when more children are added,
// because the list holds smart pointers and the file itself does not move.
EstEidSim::File* EstEidSim::AddFile(File* parent, u16 id, bool dedicated, bool records) {
  auto file = std::make_unique<File>();
  file->id = id;
  file->dedicated = dedicated;
  file->records = records;
  file->parent = parent;
  File* raw = file.get();
  parent->children.push_back(std::move(file));
  return raw;
}

// Drops what a card forgets without power: verified PINs, the chosen key, the waiting answer and
// the selected file. PIN values and try counters stay, so a blocked PIN is still blocked after a
// reset. The caller must hold state_.
void EstEidSim::ClearSecurityState() {
  verified_.clear();
  restored_ = 0;
  decipherKeySet_ = false;
  decipherKey_ = Key::Authentication;
  pending_.clear();
  currentDf_ = master_.get();
  currentEf_ = nullptr;
}

void EstEidSim::PowerOn() {
  CardSim::PowerOn();
  std::lock_guard<std::mutex> guard(state_);
  ClearSecurityState();
}

void EstEidSim::Reset() {
  CardSim::Reset();
  std::lock_guard<std::mutex> guard(state_);
  ClearSecurityState();
}

// Changes the value only; tries and verification stay as they were. A reference not known before
// is accepted by VERIFY from then on, but answers as blocked until SetTries gives it some tries.
void EstEidSim::SetPinValue(u8 reference, const std::string& value) {
  std::lock_guard<std::mutex> guard(state_);
  pins_[reference] = value;
}

std::string EstEidSim::PinValue(u8 reference) const {
  std::lock_guard<std::mutex> guard(state_);
  auto it = pins_.find(reference);
  return it == pins_.end() ? std::string() : it->second;
}

// An unknown reference gives 0, the same as a blocked PIN.
u8 EstEidSim::Tries(u8 reference) const {
  std::lock_guard<std::mutex> guard(state_);
  auto it = tries_.find(reference);
  return it == tries_.end() ? 0 : it->second;
}

// Keep the value at 15 or below: it is merged into the low four bits of 63Cx, and 16 would turn
// the status into 63D0.
void EstEidSim::SetTries(u8 reference, u8 tries) {
  std::lock_guard<std::mutex> guard(state_);
  tries_[reference] = tries;
}

void EstEidSim::SetVersionData(std::vector<u8> bytes) {
  std::lock_guard<std::mutex> guard(state_);
  versionData_ = std::move(bytes);
}

// Reaches only files with plain content directly below the DF EEEE; for any other id it returns
// false and changes nothing. If the file is currently selected, the next READ BINARY sees the new
// content, because currentEf_ points at the same object.
bool EstEidSim::SetFileContent(u16 id, std::vector<u8> content) {
  std::lock_guard<std::mutex> guard(state_);
  for (const auto& df : master_->children) {
    if (df->id != kDfEstEid || !df->dedicated) continue;
    for (const auto& file : df->children) {
      if (file->id != id || file->dedicated || file->records) continue;
      file->content = std::move(content);
      return true;
    }
  }
  return false;
}

// The counterpart for record files below the same DF. The PIN counter file lies under the MF and
// is therefore not reached here.
bool EstEidSim::SetFileRecords(u16 id, std::vector<std::vector<u8>> records) {
  std::lock_guard<std::mutex> guard(state_);
  for (const auto& df : master_->children) {
    if (df->id != kDfEstEid || !df->dedicated) continue;
    for (const auto& file : df->children) {
      if (file->id != id || !file->records) continue;
      file->recordList = std::move(records);
      return true;
    }
  }
  return false;
}

u8 EstEidSim::RestoredEnvironment() const {
  std::lock_guard<std::mutex> guard(state_);
  return restored_;
}

std::vector<u8> EstEidSim::Certificate(Key key) const {
  return key == Key::Authentication ? keys_->pair.authCertificate : keys_->pair.signCertificate;
}

std::vector<u8> EstEidSim::CertificateFile(Key key) const {
  Bytes content = Certificate(key);
  // Short certificates are filled with zeros up to 1536 bytes and longer ones are kept whole, so a
  // reader has to take the real length from the DER header, not from the file size.
  if (content.size() < kCertificateFileSize) content.resize(kCertificateFileSize, 0x00);
  return content;
}

std::vector<u8> EstEidSim::Modulus(Key key) const {
  return EstEidSimModulus(key == Key::Authentication ? keys_->pair.auth : keys_->pair.sign);
}

// Recovers the block inside the PKCS#1 v1.5 padding with the public key and compares it byte for
// byte. No digest is set, so data must be exactly what the card was given to sign, including a
// DigestInfo if there was one.
bool EstEidSim::CheckSignature(Key key, const std::vector<u8>& data, const std::vector<u8>& signature) const {
  EVP_PKEY* pkey = key == Key::Authentication ? keys_->pair.auth : keys_->pair.sign;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (!ctx) return false;
  Bytes recovered(signature.size() + 16);
  size_t n = recovered.size();
  const bool ok = EVP_PKEY_verify_recover_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), signature.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  recovered.resize(n);
  return recovered == data;
}

// Returns an empty vector on failure, for instance when the plain text exceeds the modulus size
// less 11 bytes: 117 bytes for a 1024-bit key, 245 for a 2048-bit one.
std::vector<u8> EstEidSim::Encrypt(Key key, const std::vector<u8>& plain) const {
  EVP_PKEY* pkey = key == Key::Authentication ? keys_->pair.auth : keys_->pair.sign;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (!ctx) return {};
  Bytes out(KeyBits() / 8);
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(n);
  return out;
}

std::vector<u8> EstEidSim::PersonalRecord(u32 number) const {
  // Numbers start at 1 as on the card, so record 1 is entry 0 of the table. Anything outside the
  // table gives an empty record.
  if (number < 1 || number > kPersonalRecords) return {};
  return Text(kPersonalData[number - 1]);
}

std::vector<u8> EstEidSim::KeyReferenceRecord() const {
  // The length byte 0x13 counts the 19 bytes after it, which makes 21 with the two header bytes.
  // The key references sit at offsets 9 and 19, high byte first, and the other bytes stay zero.
  Bytes record(21, 0x00);
  record[0] = 0x83;
  record[1] = 0x13;
  record[9] = static_cast<u8>(kAuthKeyReference >> 8);
  record[10] = static_cast<u8>(kAuthKeyReference);
  record[19] = static_cast<u8>(kSignKeyReference >> 8);
  record[20] = static_cast<u8>(kSignKeyReference);
  return record;
}

bool EstEidSim::WriteCertificates(const std::string& folder) const {
  bool ok = true;
  for (Key key : {Key::Authentication, Key::Signature}) {
    const Bytes der = Certificate(key);
    const std::string path = folder + (key == Key::Authentication ? "/auth.der" : "/sign.der");
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // The earlier result stands last in both conditions, so that the write and the close are
    // carried out even when something failed before.
    ok = std::fwrite(der.data(), 1, der.size(), file) == der.size() && ok;
    ok = std::fclose(file) == 0 && ok;
  }
  return ok;
}

// ---- the card ----

std::vector<u8> EstEidSim::CounterRecord(u8 reference) const {
  auto it = tries_.find(reference);
  const u8 tries = it == tries_.end() ? 0 : it->second;
  // Byte 2 holds the maximum and byte 5 the tries left: after one wrong PIN1 the record is 80 01
  // 03 90 01 02 83 02 00 00 00 00. Fcp states this length of 12 as a constant, so change both
  // together.
  return {0x80, 0x01, kMaxTries, 0x90, 0x01, tries, 0x83, 0x02, 0x00, 0x00, 0x00, 0x00};
}

// The whole AID has to match; a shortened one is not accepted.
bool EstEidSim::AidMatches(const std::vector<u8>& aid) const {
  switch (generation_) {
    case Generation::V10:
    case Generation::V11:
      return aid == kAid16;
    case Generation::V30:
      return aid == kAidVersion10;
    case Generation::V35:
      return aid == kAidV35;
  }
  return false;
}

// An answer longer than the Le waits behind 61xx for GET RESPONSE.
SimResponse EstEidSim::Answer(std::vector<u8> data, const SimApdu& apdu) {
  const u32 le = apdu.hasLe ? apdu.le : 256;
  if (data.size() <= le) return SimResponse{std::move(data), kSwOk};
  pending_ = std::move(data);
  // The low byte tells how much is waiting, with 256 or more written as 00. A 128-byte signature
  // requested with an Le of 64 answers 6180, a 256-byte one 6100.
  return SimResponse::Status(static_cast<u16>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size())));
}

SimResponse EstEidSim::GetResponseCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (pending_.empty()) return SimResponse::Status(kSwConditionsNotSatisfied);
  const size_t n = std::min<size_t>(apdu.hasLe ? apdu.le : 256, pending_.size());
  SimResponse response;
  response.data.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  // What was handed out is removed, so repeated calls walk through the answer. With 256 bytes
  // waiting and an Le of 100, the first call returns 100 bytes and 619C for the 156 left; the call
  // that empties the buffer answers kSwOk.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  const size_t left = pending_.size();
  response.sw = left ? static_cast<u16>(0x6100 | (left >= 256 ? 0 : left)) : kSwOk;
  return response;
}

// 1.x cards find a file id among the current DF's children only; later
// ones also beside the current DF and below the MF.
EstEidSim::File* EstEidSim::FindById(u16 id, bool dedicated) const {
  auto childOf = [&](const File* dir) -> File* {
    if (!dir) return nullptr;
    for (const auto& child : dir->children) {
      if (child->id == id && child->dedicated == dedicated) return child.get();
    }
    return nullptr;
  };
  // The current DF goes first, so a file there wins over one with the same id elsewhere. While
  // EEEE is current, a later card finds EEEE again through its parent, but a 1.x card does not and
  // needs the MF selected first.
  if (File* found = childOf(currentDf_)) return found;
  if (generation_ == Generation::V10 || generation_ == Generation::V11) return nullptr;
  if (File* found = childOf(currentDf_->parent)) return found;
  return childOf(master_.get());
}

// Builds the file description, tag 62 around a body that depends on the kind of file. Each body is
// 7 or 11 bytes long, so one length byte is enough. A padded certificate file of 1536 bytes
// reports its size as 85 02 06 00.
std::vector<u8> EstEidSim::Fcp(const File& file) const {
  Bytes body;
  if (file.dedicated) {
    body = {0x82, 0x01, 0x38, 0x83, 0x02, static_cast<u8>(file.id >> 8), static_cast<u8>(file.id)};
  } else if (file.records) {
    size_t longest = 0;
    for (const Bytes& r : file.recordList) longest = std::max(longest, r.size());
    // The counter file's record list is empty, so its three records of 12 bytes are stated here.
    // They must agree with ReadRecordCommand and CounterRecord.
    const size_t count = &file == counters_ ? 3 : file.recordList.size();
    if (&file == counters_) longest = 12;
    body = {0x82, 0x05, 0x04, 0x41, static_cast<u8>(longest >> 8), static_cast<u8>(longest), static_cast<u8>(count),
            0x83, 0x02, static_cast<u8>(file.id >> 8), static_cast<u8>(file.id)};
  } else {
    const size_t size = file.content.size();
    body = {0x82, 0x01, 0x01, 0x83, 0x02, static_cast<u8>(file.id >> 8), static_cast<u8>(file.id),
            0x85, 0x02, static_cast<u8>(size >> 8), static_cast<u8>(size)};
  }
  Bytes fcp = {0x62, static_cast<u8>(body.size())};
  fcp.insert(fcp.end(), body.begin(), body.end());
  return fcp;
}

SimResponse EstEidSim::SelectCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p2 != 0x00 && apdu.p2 != 0x04 && apdu.p2 != 0x0C) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.p1 == 0x04) {
    if (!AidMatches(apdu.data)) return SimResponse::Status(kSwFileNotFound);
    // Selecting by AID leads to the MF, not into the DF EEEE, which still has to be selected by
    // its id.
    currentDf_ = master_.get();
    currentEf_ = nullptr;
    const bool first = generation_ == Generation::V10 || generation_ == Generation::V11;
    if (!first || apdu.p2 == 0x0C) return SimResponse::Status(kSwOk);
    // Only the 1.x cards get this far and return the AID in a template: the 16-byte AID gives 6F
    // 12 84 10 followed by the AID, 20 bytes in all.
    Bytes fci = {0x6F, static_cast<u8>(apdu.data.size() + 2), 0x84, static_cast<u8>(apdu.data.size())};
    fci.insert(fci.end(), apdu.data.begin(), apdu.data.end());
    if (apdu.hasLe && fci.size() > apdu.le) fci.resize(apdu.le);
    return SimResponse{fci, kSwOk};
  }
  File* file = nullptr;
  switch (apdu.p1) {
    case 0x00:
      // No data or 3F00 goes to the MF from anywhere, without the search by id.
      if (apdu.data.empty() || (apdu.data.size() == 2 && apdu.data[0] == 0x3F && apdu.data[1] == 0x00)) {
        file = master_.get();
      } else if (apdu.data.size() == 2) {
        const u16 id = static_cast<u16>((apdu.data[0] << 8) | apdu.data[1]);
        // With P1 00 the kind of file is not given, so a directory is tried before a file with the
        // same id. P1 01 accepts directories only and P1 02 files only.
        file = FindById(id, true);
        if (!file) file = FindById(id, false);
      } else {
        return SimResponse::Status(kSwWrongData);
      }
      break;
    case 0x01:
    case 0x02:
      if (apdu.data.size() != 2) return SimResponse::Status(kSwWrongData);
      file = FindById(static_cast<u16>((apdu.data[0] << 8) | apdu.data[1]), apdu.p1 == 0x01);
      break;
    default:
      return SimResponse::Status(kSwWrongP1P2);
  }
  if (!file) return SimResponse::Status(kSwFileNotFound);
  // Reached only once a file was found, so a failed SELECT leaves the earlier selection in place.
  // A directory clears the current EF, and reads are refused until a file is selected. A file
  // found outside the current DF moves the current DF to that file's parent.
  if (file->dedicated) {
    currentDf_ = file;
    currentEf_ = nullptr;
  } else {
    currentDf_ = file->parent;
    currentEf_ = file;
  }
  // Without an Le (T=0) the FCP follows behind 61xx.
  if (apdu.p2 == 0x0C) return SimResponse::Status(kSwOk);
  Bytes fcp = Fcp(*file);
  if (apdu.hasLe && fcp.size() > apdu.le) fcp.resize(apdu.le);
  return SimResponse{fcp, kSwOk};
}

SimResponse EstEidSim::ReadBinaryCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  // P1 with its top bit set does not carry a plain offset and is refused, which leaves 15 bits:
  // offsets up to 0x7FFF.
  if (apdu.p1 & 0x80) return SimResponse::Status(kSwFunctionNotSupported);
  if (!apdu.data.empty()) return SimResponse::Status(kSwWrongLength);
  if (!currentEf_ || currentEf_->records) return SimResponse::Status(kSwNoCurrentEf);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  const Bytes& content = currentEf_->content;
  // An offset equal to the file size is allowed and returns no bytes with the end-of-file status;
  // this check also keeps the subtraction below from wrapping.
  if (offset > content.size()) return SimResponse::Status(kSwWrongOffset);
  const size_t le = apdu.hasLe ? apdu.le : 256;
  const size_t count = std::min(le, content.size() - offset);
  SimResponse response;
  response.data.assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                       content.begin() + static_cast<std::ptrdiff_t>(offset + count));
  // A short read is reported even though it returns data. For a 1536-byte file and an Le of 256,
  // offset 1280 gives 256 bytes and kSwOk, while offset 1400 gives 136 bytes and kSwEndOfFile.
  response.sw = count < le ? kSwEndOfFile : kSwOk;
  return response;
}

SimResponse EstEidSim::ReadRecordCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  // P2 04 means that P1 is the record number; no other way of addressing records is accepted.
  if (apdu.p2 != 0x04 || !apdu.data.empty()) return SimResponse::Status(kSwWrongP1P2);
  if (!currentEf_ || !currentEf_->records) return SimResponse::Status(kSwNoCurrentEf);
  const u32 number = apdu.p1;
  Bytes record;
  // Counter records are made at the moment of reading, so they show the tries left by the latest
  // VERIFY, CHANGE or RESET RETRY. Records 1 to 3 are PIN1, PIN2 and PUK.
  if (currentEf_ == counters_) {
    static const u8 kByRecord[] = {kPin1, kPin2, kPuk};
    if (number < 1 || number > 3) return SimResponse::Status(kSwRecordNotFound);
    record = CounterRecord(kByRecord[number - 1]);
  } else {
    if (number < 1 || number > currentEf_->recordList.size()) return SimResponse::Status(kSwRecordNotFound);
    record = currentEf_->recordList[number - 1];
  }
  const size_t le = apdu.hasLe ? apdu.le : 256;
  // A record longer than the Le is cut and the rest is lost to this command; it is not kept for
  // GET RESPONSE.
  if (record.size() > le) record.resize(le);
  return SimResponse{record, kSwOk};
}

SimResponse EstEidSim::GetDataCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x01 || apdu.p2 != 0x00) return SimResponse::Status(kSwReferenceNotFound);
  // The constructor sets version data for V10 too, but such a card refuses the instruction, and a
  // caller has to recognise it by that status.
  if (generation_ == Generation::V10) return SimResponse::Status(kSwInsNotSupported);
  Bytes data = versionData_;
  if (apdu.hasLe && data.size() > apdu.le) data.resize(apdu.le);
  return SimResponse{data, kSwOk};
}

SimResponse EstEidSim::VerifyCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || !pins_.count(apdu.p2)) return SimResponse::Status(kSwReferenceNotFound);
  u8& tries = tries_[apdu.p2];
  if (tries == 0) return SimResponse::Status(kSwPinBlocked);
  // Empty data asks for the tries left and changes neither the counter nor the verification. A
  // blocked PIN has already been answered with 6983 above.
  if (apdu.data.empty()) return SimResponse::Status(static_cast<u16>(0x63C0 | tries));
  const std::string& value = pins_[apdu.p2];
  // The length must match as well, so no padding is accepted.
  if (apdu.data.size() == value.size() && std::memcmp(apdu.data.data(), value.data(), value.size()) == 0) {
    tries = kMaxTries;
    verified_[apdu.p2] = true;
    return SimResponse::Status(kSwOk);
  }
  // A wrong value also takes back an earlier verification. Starting from three tries, the wrong
  // answers give 63C2, 63C1 and 63C0, and the next attempt gives 6983.
  --tries;
  verified_[apdu.p2] = false;
  return SimResponse::Status(static_cast<u16>(0x63C0 | tries));
}

SimResponse EstEidSim::ChangeCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || !pins_.count(apdu.p2)) return SimResponse::Status(kSwReferenceNotFound);
  u8& tries = tries_[apdu.p2];
  if (tries == 0) return SimResponse::Status(kSwPinBlocked);
  const std::string& value = pins_[apdu.p2];
  // A wrong old value counts against the same counter as VERIFY, so CHANGE can block the PIN too.
  if (!StartsWith(apdu.data, value)) {
    --tries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | tries));
  }
  // Cannot wrap, because StartsWith has shown that the data is at least as long as the old value.
  // With the PIN 1234, the data 123456789 leaves five characters for the new PIN. A new length
  // outside 4 to 12 costs no try, but does not restore the counter either.
  const size_t newLength = apdu.data.size() - value.size();
  if (newLength < 4 || newLength > 12) return SimResponse::Status(kSwWrongData);
  // value refers to the very entry that is replaced here; the new string is complete before the
  // assignment, so its length can still be read.
  pins_[apdu.p2] = std::string(apdu.data.begin() + static_cast<std::ptrdiff_t>(value.size()), apdu.data.end());
  tries = kMaxTries;
  return SimResponse::Status(kSwOk);
}

SimResponse EstEidSim::ResetRetryCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || (apdu.p2 != kPin1 && apdu.p2 != kPin2)) return SimResponse::Status(kSwReferenceNotFound);
  // Only a blocked PIN can be reset; while tries remain, the PUK is not even looked at.
  if (tries_[apdu.p2] != 0) return SimResponse::Status(kSwConditionsNotSatisfied);
  u8& pukTries = tries_[kPuk];
  if (pukTries == 0) return SimResponse::Status(kSwPinBlocked);
  const std::string& puk = pins_[kPuk];
  if (!StartsWith(apdu.data, puk)) {
    --pukTries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pukTries));
  }
  // As in ChangeCommand, the rest after the stored value is the new PIN, and a bad length costs no
  // PUK try.
  const size_t newLength = apdu.data.size() - puk.size();
  if (newLength < 4 || newLength > 12) return SimResponse::Status(kSwWrongData);
  pins_[apdu.p2] = std::string(apdu.data.begin() + static_cast<std::ptrdiff_t>(puk.size()), apdu.data.end());
  // Both counters return to the maximum, but the new PIN is not marked as verified; that still
  // takes a VERIFY.
  tries_[apdu.p2] = kMaxTries;
  pukTries = kMaxTries;
  return SimResponse::Status(kSwOk);
}

SimResponse EstEidSim::MseCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 == 0xF3) {
    if (!apdu.data.empty() || apdu.p2 < 1 || apdu.p2 > 6) return SimResponse::Status(kSwWrongP1P2);
    // The number is only remembered for RestoredEnvironment and steers no command. What does
    // matter is that restoring drops an earlier key choice, so deciphering goes back to the
    // authentication key.
    restored_ = apdu.p2;
    decipherKeySet_ = false;
    decipherKey_ = Key::Authentication;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x41) return SimResponse::Status(kSwWrongP1P2);
  // An empty key reference for these two templates is accepted without changing any state.
  if ((apdu.p2 == 0xA4 || apdu.p2 == 0xB6) && apdu.data == Bytes{0x83, 0x00}) return SimResponse::Status(kSwOk);
  if (apdu.p2 == 0xB8 && apdu.data.size() == 5 && apdu.data[0] == 0x83 && apdu.data[1] == 0x03 &&
      apdu.data[2] == 0x80) {
    // The data is 83 03 80 followed by the two-byte key reference, high byte first. An unknown
    // reference returns before anything is stored, so the earlier choice remains.
    const u16 reference = static_cast<u16>((apdu.data[3] << 8) | apdu.data[4]);
    if (reference == kAuthKeyReference) {
      decipherKey_ = Key::Authentication;
    } else if (reference == kSignKeyReference) {
      decipherKey_ = Key::Signature;
    } else {
      return SimResponse::Status(kSwReferenceNotFound);
    }
    decipherKeySet_ = true;
    return SimResponse::Status(kSwOk);
  }
  return SimResponse::Status(kSwWrongData);
}

SimResponse EstEidSim::InternalAuthenticateCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  // One PIN1 verification serves any number of operations until a wrong PIN1, a reset or a
  // power-on clears it.
  if (!verified_[kPin1]) return SimResponse::Status(kSwSecurityNotSatisfied);
  return PrivateKeyOperation(Key::Authentication, true, apdu.data, apdu);
}

SimResponse EstEidSim::PsoCommand(const SimApdu& apdu) {
  std::lock_guard<std::mutex> guard(state_);
  if (apdu.p1 == 0x9E && apdu.p2 == 0x9A) {
    // PIN2 counts for one signature.
    if (!verified_[kPin2]) return SimResponse::Status(kSwSecurityNotSatisfied);
    // Cleared before the signature is attempted, so input that is then refused, for example for
    // its length, uses up the verification as well.
    verified_[kPin2] = false;
    return PrivateKeyOperation(Key::Signature, true, apdu.data, apdu);
  }
  if (apdu.p1 == 0x80 && apdu.p2 == 0x86) {
    // The leading 00 is the padding indicator and is removed before the key operation. With a
    // 2048-bit key the data is therefore 257 bytes long.
    if (apdu.data.size() < 2 || apdu.data[0] != 0x00) return SimResponse::Status(kSwWrongData);
    const Key key = decipherKeySet_ ? decipherKey_ : Key::Authentication;
    // The PIN needed follows the chosen key: PIN1 for authentication, PIN2 for signature. Unlike
    // signing, deciphering leaves PIN2 verified.
    if (!verified_[key == Key::Authentication ? kPin1 : kPin2]) return SimResponse::Status(kSwSecurityNotSatisfied);
    return PrivateKeyOperation(key, false, Bytes(apdu.data.begin() + 1, apdu.data.end()), apdu);
  }
  return SimResponse::Status(kSwWrongP1P2);
}

SimResponse EstEidSim::PrivateKeyOperation(Key key, bool sign, const std::vector<u8>& input, const SimApdu& apdu) {
  EVP_PKEY* pkey = key == Key::Authentication ? keys_->pair.auth : keys_->pair.sign;
  const size_t size = KeyBits() / 8;
  // PKCS#1 v1.5 padding needs at least 11 bytes, so a 1024-bit key signs up to 117 bytes; a
  // cryptogram must be exactly as long as the modulus.
  if (input.empty() || (sign && input.size() > size - 11) || (!sign && input.size() != size)) {
    return SimResponse::Status(kSwWrongLength);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (!ctx) return SimResponse::Status(0x6F00);
  Bytes out(size);
  size_t n = out.size();
  bool ok;
  // No digest is set for signing, so the input is padded as it stands and any DigestInfo has to
  // come from the caller.
  if (sign) {
    ok = EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_sign(ctx, out.data(), &n, input.data(), input.size()) > 0;
  } else {
    ok = EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_decrypt(ctx, out.data(), &n, input.data(), input.size()) > 0;
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return SimResponse::Status(kSwWrongData);
  // OpenSSL has put the real length in n: a deciphered text is shorter than the modulus, and the
  // unused end of the buffer must not be answered.
  out.resize(n);
  return Answer(std::move(out), apdu);
}
