/*
 * Plays the card side of a smart-card dialogue, answering commands from files, PINs and keys held
 * in maps. The constructor registers handlers for selection, record reading, GET RESPONSE and the
 * second PIN; HandleProprietary joins chained commands and passes class A0 to Run, which picks the
 * method by instruction. Selecting a file sets selected_, on which later reads, updates and
 * private-key operations depend, and a verified PIN opens writing, key generation and decryption.
 * Answers may wait in pending_ until fetched. PowerOn and Reset clear this session state but leave
 * files, keys and PIN counters.
 */
#include "sim/BuypassSim.h"

#include <openssl/rand.h>

#include <algorithm>

namespace {

using Bytes = BuypassSim::Bytes;

constexpr u8 kCla = 0xA0;
// Set on top of the class for every command of a chain but the last, so A0 becomes B0.
constexpr u8 kClaChaining = 0x10;
constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwNotSet = 0x6996;
constexpr u16 kSwRecordNotFound = 0x6A83;
constexpr u16 kSwDataNotFound = 0x6A88;
constexpr u16 kSwConditions = 0x6985;

const Bytes kApplication = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x10, 0x01};
// The application as issued cards name it in EF(DIR).
const Bytes kIssuedApplication = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01};
const Bytes kSecondPin = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x20, 0x01};

SimResponse Data(Bytes data) { return SimResponse{std::move(data), kSwOk}; }

// Big-endian: 12 03 gives 0x1203. The caller makes sure that two bytes are there.
u16 Id(const Bytes& data, size_t at) { return static_cast<u16>((data[at] << 8) | data[at + 1]); }

// Maps P1 of the generate command to a modulus size; 0 marks an unknown code, which
// GenerateCommand refuses.
u32 BitsOf(u8 p1) {
  switch (p1) {
    case 0x80:
      return 1024;
    case 0xC0:
      return 1536;
    case 0xE2:
      return 1808;
    case 0xFE:
      return 2032;
    case 0x00:
      return 2048;
    default:
      return 0;
  }
}

}  // namespace

Bytes BuypassSim::BuypassAtr() {
  Bytes atr = {0x3B, 0xFF, 0x13, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0x80, 0x31, 0xE0,
               'B',  'u',  'y',  'p',  'a',  's',  's',  ' ',  'B',  'e',  'I',  'D'};
  u8 check = 0;
  // The check byte is the XOR of everything after the first byte, so XORing from T0 through the
  // check byte gives zero.
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

Bytes BuypassSim::ApplicationAid() { return kApplication; }
Bytes BuypassSim::SecondPinAid() { return kSecondPin; }

// Brings a PIN to one comparable form by dropping trailing FF and 00 bytes and filling with zeros
// to eight: "1234" followed by four FF bytes becomes 31 32 33 34 00 00 00 00. Longer text is not
// cut.
Bytes BuypassSim::Padded(const std::string& text) {
  Bytes out(text.begin(), text.end());
  // A PIN padded with FF bytes is the same PIN.
  while (!out.empty() && (out.back() == 0xFF || out.back() == 0x00)) out.pop_back();
  if (out.size() < 8) out.resize(8, 0x00);
  return out;
}

BuypassSim::BuypassSim() : CardSim(BuypassAtr()) {
  SetHandler(0xA4, [this](const SimApdu& a) {
    // EF(DIR) can be selected by its identifier without choosing the application first, but only
    // once it has been given records.
    if (a.p1 == 0x08 && a.data == Bytes{0x2F, 0x00} && records_.count(0x2F00)) {
      selected_ = 0x2F00;
      // A record file: no size in the proprietary FCI.
      return SimResponse{Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x2F, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}, kSwOk};
    }
    return a.p1 == 0x04 ? SelectAid(a) : Select(a);
  });
  SetHandler(0xB2, [this](const SimApdu& a) { return ReadRecordCommand(a); });
  SetHandler(0xC0, [this](const SimApdu& a) { return GetResponseCommand(a); });
  SetHandler(0x20, [this](const SimApdu& a) { return SecondPin(a); });
  // Card status: status 3, variant "o", second status 1, the record values.
  files_[0x3020] = {0x03, 0x05, 0x07, 0x01, 0x02, 0x03, 0x04};
  serialAnswer_ = Bytes(16, 0x11);
  const std::string number = "BP123456";
  serialAnswer_.insert(serialAnswer_.end(), number.begin(), number.end());
  SetPin(0x01, "1234");
  SetPuk(0x01, "87654321");
  SetPin(0x82, "5555");
  SetPuk(0x82, "99999999");
}

BuypassSim::~BuypassSim() = default;

// Drops what a card forgets without power: verifications, selections, the challenge, a half-sent
// chain and an unfetched answer. PIN values and remaining tries stay, so a blocked PIN is still
// blocked afterwards.
void BuypassSim::ClearSecurity() {
  for (auto& [reference, pin] : pins_) pin.verified = false;
  appSelected_ = false;
  secondSelected_ = false;
  selected_ = 0;
  challenge_.clear();
  chain_.clear();
  pending_.clear();
}

void BuypassSim::PowerOn() {
  CardSim::PowerOn();
  ClearSecurity();
}

void BuypassSim::Reset() {
  CardSim::Reset();
  ClearSecurity();
}

// Creates the reference if it is new; Verify, Change and ResetCounter answer "data not found" for
// references never set. The tries given also become the maximum that a later success restores.
void BuypassSim::SetPin(u8 reference, const std::string& pin, u32 tries) {
  PinState& state = pins_[reference];
  state.value = Padded(pin);
  state.tries = tries;
  state.max = tries;
}

// Any verified reference is enough, the second PIN's included; the commands guarded by this do not
// ask which one it was.
bool BuypassSim::AnyVerified() const {
  for (const auto& [reference, pin] : pins_) {
    if (pin.verified) return true;
  }
  return false;
}

u8 BuypassSim::PocketState(u8 p) const {
  auto it = files_.find(0x1400);
  // One count byte, then 14 bytes for each pocket with the state first: pocket 2 has its state at
  // 1 + 2 * 14 = 29. A missing file or a pocket beyond it reads as state 0.
  const size_t at = 1 + size_t{p} * 14;
  return it == files_.end() || at >= it->second.size() ? 0 : it->second[at];
}

void BuypassSim::SetPocketState(u8 p, u8 state) {
  auto it = files_.find(0x1400);
  const size_t at = 1 + size_t{p} * 14;
  if (it != files_.end() && at < it->second.size()) it->second[at] = state;
}

// {operation, pocket, 00, role}: 05 ends a key generation, 00 a certificate
// import.
void BuypassSim::CommandRecord(const Bytes& record) {
  // Only pockets 0 to 3 that already hold a generated key change state. The caller passes exactly
  // four bytes, so both indexes are valid.
  if (record[1] > 3 || !keys_.count(record[1])) return;
  if (record[0] == 0x05) SetPocketState(record[1], 4);
  if (record[0] == 0x00) SetPocketState(record[1], 5);
}

void BuypassSim::AddTokenContent(const std::vector<u8>& roles, u8 versionMajor) {
  const u8 count = static_cast<u8>(std::min<size_t>(roles.size(), 4));
  // The count, four records of 14 bytes and a closing byte, 58 in all; unused pockets keep zero
  // records.
  Bytes pockets(1 + 4 * 14 + 1, 0x00);
  pockets[0] = count;
  for (u8 p = 0; p < count; ++p) {
    // The role is the byte at offset 3 of the record, so pocket 1 has it at 1 + 14 + 3 = 18.
    pockets[1 + p * 14 + 3] = roles[p];
    AddPocket(p, 1024);
    files_[static_cast<u16>(0x1300 | p)] = Bytes(2048, 0x00);
    files_[static_cast<u16>(0x1410 | p)] = Bytes(29, 0x00);
  }
  pockets.back() = 0xFF;
  files_[0x1400] = pockets;
  files_[0x1401] = Bytes(4 * 29, 0x00);
  files_[0x2010] = Bytes(4, 0x00);
  files_[0x2030] = {0xFF};
  files_[0x3013] = Bytes(30, 0x00);
  files_[0x3010] = Bytes(100, 0x00);
  SetOpenWrite(0x3010);
  SetPin(0x80, "1111");
  SetPin(0x81, "2222");
  SetPin(0x82, "5555");
  const Bytes aid = {0x4F, 0x0B, 0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01, versionMajor, 0x00, 0x00};
  const std::string label = "Buypass Test";
  // The length counts the AID object, the label's tag and length bytes, and the label: 13 + 2 + 12
  // = 27. It is written as a single byte, so the content must stay below 128 bytes.
  Bytes record = {0x61, static_cast<u8>(aid.size() + 2 + label.size())};
  record.insert(record.end(), aid.begin(), aid.end());
  record.push_back(0x50);
  record.push_back(static_cast<u8>(label.size()));
  record.insert(record.end(), label.begin(), label.end());
  SetEfDir(record);
}

void BuypassSim::AddPocket(u8 p, u32 bits) {
  // Two and a half modulus lengths plus 2, computed left to right: 1024 bits give 128 * 5 / 2 + 2
  // = 322 bytes. GenerateCommand checks the file against the same formula, so change both
  // together.
  files_[static_cast<u16>(0x1200 | p)] = Bytes(2 + bits / 8 * 5 / 2, 0x00);
}

// The map keeps ownership; generating a new key in the pocket frees the old one and leaves earlier
// pointers dangling.
const ActivIdSimKey* BuypassSim::Key(u8 pocket) const {
  auto it = keys_.find(pocket);
  return it == keys_.end() ? nullptr : it->second.get();
}

Bytes BuypassSim::File(u16 id) const {
  auto it = files_.find(id);
  return it == files_.end() ? Bytes{} : it->second;
}

Bytes BuypassSim::PinValue(u8 reference) const {
  auto it = pins_.find(reference);
  return it == pins_.end() ? Bytes{} : it->second.value;
}

// An unknown reference also gives 0, so this alone does not tell it from a blocked PIN.
u32 BuypassSim::PinTries(u8 reference) const {
  auto it = pins_.find(reference);
  return it == pins_.end() ? 0 : it->second.tries;
}

Bytes BuypassSim::RequestStatus(u8 p1) const {
  auto it = requests_.find(p1);
  return it == requests_.end() ? Bytes{} : it->second;
}

SimResponse BuypassSim::Answer(Bytes data, bool hadLe) {
  if (t0_ || hadLe) return Data(std::move(data));
  pending_ = std::move(data);
  // The low byte announces the waiting length: 128 bytes give 6180, while 6100 stands for 256 or
  // more.
  return SimResponse::Status(static_cast<u16>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size())));
}

// Hands out the waiting answer in pieces and announces what is left. With 300 bytes waiting and no
// Le, the first call returns 256 bytes with 612C and the second the last 44 with 9000.
SimResponse BuypassSim::GetResponseCommand(const SimApdu& apdu) {
  if (pending_.empty()) return SimResponse::Status(kSwNoCurrentEf);
  const size_t n = std::min<size_t>(apdu.hasLe ? apdu.le : 256, pending_.size());
  SimResponse r{Bytes(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n)), kSwOk};
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (!pending_.empty()) r.sw = static_cast<u16>(0x6100 | (pending_.size() >= 256 ? 0 : pending_.size()));
  return r;
}

SimResponse BuypassSim::SelectAid(const SimApdu& apdu) {
  // Both flags are set anew from an exact match, so choosing one applet leaves the other, and an
  // unknown AID leaves both. PIN verifications are not touched.
  secondSelected_ = apdu.data == kSecondPin;
  appSelected_ = apdu.data == kApplication || apdu.data == kIssuedApplication;
  if (!appSelected_ && !secondSelected_) return SimResponse::Status(kSwFileNotFound);
  selected_ = 0;
  return SimResponse::Status(kSwOk);
}

SimResponse BuypassSim::SecondPin(const SimApdu& apdu) {
  if (!secondSelected_) return SimResponse::Status(kSwConditions);
  if (apdu.p2 == 0x80) return Verify(0x82, apdu.data);
  if (apdu.p2 != 0x90) return SimResponse::Status(kSwWrongP1P2);
  PinState& pin = pins_[0x82];
  // A wrong unblocking value costs no try and leaves the PIN's state as it was.
  if (Padded(std::string(apdu.data.begin(), apdu.data.end())) != puks_[0x82]) {
    return SimResponse::Status(kSwSecurity);
  }
  pin.verified = true;  // the unblocking value allows a new PIN
  pin.tries = pin.max;
  return SimResponse::Status(kSwOk);
}

SimResponse BuypassSim::HandleProprietary(const SimApdu& incoming) {
  // Chained pieces are only collected and acknowledged. The first command without the chaining bit
  // gets them in front of its own data and supplies the instruction and parameters for the whole.
  if ((incoming.cla & ~kClaChaining) == kCla && (incoming.cla & kClaChaining)) {
    chain_.insert(chain_.end(), incoming.data.begin(), incoming.data.end());
    return SimResponse::Status(kSwOk);
  }
  SimApdu apdu = incoming;
  if (!chain_.empty()) {
    apdu.data.insert(apdu.data.begin(), chain_.begin(), chain_.end());
    chain_.clear();
  }
  if (apdu.cla == 0x80 && apdu.ins == 0x00) {
    if (!apdu.hasLe) return SimResponse::Status(kSwWrongLength);
    return Data(serialAnswer_);
  }
  if (apdu.cla == 0x80 && apdu.ins == 0xD0 && apdu.p1 == 0x9A) {
    PinState& pin = pins_[0x82];
    // The flag may come from the PIN itself or from the unblocking value in SecondPin; the old PIN
    // is not asked for again.
    if (!secondSelected_ || !pin.verified) return SimResponse::Status(kSwSecurity);
    pin.value = Padded(std::string(apdu.data.begin(), apdu.data.end()));
    pin.tries = pin.max;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.cla != kCla) return SimResponse::Status(kSwClaNotSupported);
  return Run(apdu);
}

SimResponse BuypassSim::Run(const SimApdu& apdu) {
  switch (apdu.ins) {
    case 0xA4:
      return SelectFile(apdu);
    case 0xB0:
      return ReadBinaryCommand(apdu);
    case 0xD0:
      return UpdateBinaryCommand(apdu);
    case 0x20:
      return Verify(apdu.p2, apdu.data);
    case 0x24:
      return Change(apdu);
    case 0x2C:
      return ResetCounter(apdu);
    case 0x30:
      if (challengeSw_ != kSwOk) return SimResponse::Status(challengeSw_);
      // Kept for the next Response, which compares against it; a new request replaces it.
      challenge_.assign(8, 0);
      RAND_bytes(challenge_.data(), 8);
      return Answer(challenge_, apdu.hasLe);
    case 0x34:
      return Response(apdu);
    case 0x46:
      return GenerateCommand(apdu);
    case 0x2A:
      return Security(apdu);
    case 0x4A:
      return SecretDecrypt(apdu);
    case 0x50: {
      // P2 is stored in front of the data under P1, and instruction 52 reads it back: P1 01, P2 02
      // and data AA make register 01 answer 02 AA.
      Bytes value = {apdu.p2};
      value.insert(value.end(), apdu.data.begin(), apdu.data.end());
      requests_[apdu.p1] = value;
      return SimResponse::Status(kSwOk);
    }
    case 0x52: {
      auto it = requests_.find(apdu.p1);
      if (it == requests_.end()) return SimResponse::Status(kSwDataNotFound);
      return Answer(it->second, apdu.hasLe);
    }
    default:
      return SimResponse::Status(kSwInsNotSupported);
  }
}

SimResponse BuypassSim::SelectFile(const SimApdu& apdu) {
  if (apdu.p1 != 0x02 || apdu.data.empty() || apdu.data.size() % 2) return SimResponse::Status(kSwWrongData);
  if (!appSelected_) return SimResponse::Status(kSwFileNotFound);
  // Only the last identifier of the path counts, so 3F 00 12 01 selects 0x1201; the ones before it
  // are not checked. A failed selection keeps the file selected before.
  const u16 id = Id(apdu.data, apdu.data.size() - 2);
  u32 size = 0;
  if (files_.count(id)) {
    size = static_cast<u32>(files_[id].size());
  } else if (!records_.count(id)) {
    return SimResponse::Status(kSwFileNotFound);
  }
  selected_ = id;
  // The proprietary FCI: the size in bytes 7 and 8.
  Bytes fci = {0x00, 0x00, 0x00, 0x00, 0x01, static_cast<u8>(id >> 8), static_cast<u8>(id), static_cast<u8>(size >> 8),
               static_cast<u8>(size), static_cast<u8>(records_.count(id) ? 0x04 : 0x01), 0x00, 0x00};
  // Without Le in T=1 the file is selected but its FCI is withheld; in T=0 it is returned either
  // way.
  if (!apdu.hasLe && !t0_) return SimResponse::Status(kSwOk);
  return Data(fci);
}

SimResponse BuypassSim::ReadBinaryCommand(const SimApdu& apdu) {
  auto it = files_.find(selected_);
  if (it == files_.end()) return SimResponse::Status(kSwNoCurrentEf);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  if (offset >= it->second.size()) return SimResponse::Status(kSwWrongP1P2);
  // A read past the end is shortened, not refused: from offset 256 of a 322-byte file at most 66
  // bytes come back. Without Le up to 256 are returned.
  const size_t n = std::min<size_t>(apdu.hasLe ? apdu.le : 256, it->second.size() - offset);
  const auto first = it->second.begin() + static_cast<std::ptrdiff_t>(offset);
  return Data(Bytes(first, first + static_cast<std::ptrdiff_t>(n)));
}

SimResponse BuypassSim::ReadRecordCommand(const SimApdu& apdu) {
  auto it = records_.find(selected_);
  if (it == records_.end() || apdu.p2 != 0x04) return SimResponse::Status(kSwNoCurrentEf);
  // Records count from 1, so P1 = 0 is refused before the subtraction below could go under the
  // first one.
  if (apdu.p1 == 0 || apdu.p1 > it->second.size()) return SimResponse::Status(kSwRecordNotFound);
  return Answer(it->second[apdu.p1 - 1], apdu.hasLe);
}

SimResponse BuypassSim::UpdateBinaryCommand(const SimApdu& apdu) {
  auto it = files_.find(selected_);
  if (it == files_.end()) return SimResponse::Status(kSwNoCurrentEf);
  const bool open = std::find(openWrite_.begin(), openWrite_.end(), selected_) != openWrite_.end();
  if (!open && !AnyVerified()) return SimResponse::Status(kSwSecurity);
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  // Writing never enlarges a file: at offset 28 of a 30-byte file two bytes fit and three are
  // refused, with nothing written.
  if (offset + apdu.data.size() > it->second.size()) return SimResponse::Status(kSwWrongOffset);
  std::copy(apdu.data.begin(), apdu.data.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset));
  // The command file acts on what is written to it, but only when a whole four-byte record starts
  // at offset 0.
  if (selected_ == 0x2010 && offset == 0 && apdu.data.size() == 4) CommandRecord(apdu.data);
  // The records of all pockets read as one file.
  auto all = files_.find(0x1401);
  if ((selected_ & 0xFFF0) == 0x1410 && all != files_.end()) {
    // Each pocket has 29 bytes in the joint file, so offset 3 of file 0x1412 lands at 2 * 29 + 3 =
    // 61. Writes that would pass the end of the joint file are not copied, and writes to the joint
    // file do not flow back.
    const size_t at = size_t{static_cast<u8>(selected_ & 0x0F)} * 29 + offset;
    if (at + apdu.data.size() <= all->second.size()) {
      std::copy(apdu.data.begin(), apdu.data.end(), all->second.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return SimResponse::Status(kSwOk);
}

// The order of the checks matters: a blocked PIN answers 6983 even to the right value, and an
// empty value only asks for the state and costs no try.
SimResponse BuypassSim::Verify(u8 reference, const Bytes& value) {
  auto it = pins_.find(reference);
  if (it == pins_.end()) return SimResponse::Status(kSwDataNotFound);
  PinState& pin = it->second;
  if (pin.tries == 0) return SimResponse::Status(kSwBlocked);
  if (value.empty()) return SimResponse::Status(pin.verified ? kSwOk : static_cast<u16>(0x63C0 | pin.tries));
  if (pinNotSet_ && reference == 0x01) return SimResponse::Status(kSwNotSet);
  if (Padded(std::string(value.begin(), value.end())) != pin.value) {
    // A wrong value also withdraws an earlier verification. From three tries the answers run 63C2,
    // 63C1, 63C0, and after that the PIN is blocked.
    pin.verified = false;
    --pin.tries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pin.tries));
  }
  pin.tries = pin.max;
  pin.verified = true;
  return SimResponse::Status(kSwOk);
}

// The data is the old PIN and the new one, eight bytes each. A wrong old PIN uses up the same
// tries as Verify, but neither outcome changes whether the PIN counts as verified.
SimResponse BuypassSim::Change(const SimApdu& apdu) {
  auto it = pins_.find(apdu.p2);
  if (it == pins_.end()) return SimResponse::Status(kSwDataNotFound);
  if (apdu.data.size() != 16) return SimResponse::Status(kSwWrongLength);
  PinState& pin = it->second;
  if (pin.tries == 0) return SimResponse::Status(kSwBlocked);
  if (Padded(std::string(apdu.data.begin(), apdu.data.begin() + 8)) != pin.value) {
    --pin.tries;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pin.tries));
  }
  pin.value = Padded(std::string(apdu.data.begin() + 8, apdu.data.end()));
  pin.tries = pin.max;
  return SimResponse::Status(kSwOk);
}

SimResponse BuypassSim::ResetCounter(const SimApdu& apdu) {
  auto it = pins_.find(apdu.p2);
  if (it == pins_.end()) return SimResponse::Status(kSwDataNotFound);
  if (apdu.data.size() != 16) return SimResponse::Status(kSwWrongLength);
  // The unblocking value is compared as sent, without Padded, so a short one must arrive
  // zero-filled. A reference with no value set yields an empty entry, which eight bytes never
  // match.
  if (Bytes(apdu.data.begin(), apdu.data.begin() + 8) != puks_[apdu.p2]) return SimResponse::Status(kSwSecurity);
  it->second.value.assign(apdu.data.begin() + 8, apdu.data.end());
  it->second.tries = it->second.max;
  return SimResponse::Status(kSwOk);
}

SimResponse BuypassSim::Response(const SimApdu& apdu) {
  const Bytes challenge = challenge_;
  // Cleared before any check, so each challenge allows one attempt, whether it succeeds or not.
  challenge_.clear();
  if (challenge.empty() || unblockKey_.empty() || apdu.data.size() < 8) return SimResponse::Status(kSwConditions);
  Bytes expected;
  // The challenge is a single block and the IV is zero, so this equals plain 3DES of it. The size
  // check above guarantees the eight bytes compared; whatever follows them is the new PIN.
  if (!ActivIdSimKey::Des3Cbc(unblockKey_, challenge, true, &expected) ||
      !std::equal(expected.begin(), expected.end(), apdu.data.begin())) {
    return SimResponse::Status(kSwSecurity);
  }
  PinState& pin = pins_[0x01];
  pin.value = Padded(std::string(apdu.data.begin() + 8, apdu.data.end()));
  pin.tries = pin.max;
  return SimResponse::Status(kSwOk);
}

SimResponse BuypassSim::GenerateCommand(const SimApdu& apdu) {
  if (!AnyVerified()) return SimResponse::Status(kSwSecurity);
  const u32 bits = BitsOf(apdu.p1);
  auto file = files_.find(static_cast<u16>(0x1200 | apdu.p2));
  if (!bits || file == files_.end()) return SimResponse::Status(kSwWrongP1P2);
  // A 2048-bit key needs 2 + 640 = 642 bytes, so it does not fit a pocket made for 1024 bits.
  if (file->second.size() < 2 + bits / 8 * 5 / 2) return SimResponse::Status(0x6A84);
  auto key = ActivIdSimKey::Generate(bits, {0x01, 0x00, 0x01});
  if (!key) return SimResponse::Status(kSwWrongData);
  const Bytes modulus = key->Modulus();
  // Zeroed first so that nothing of a longer earlier modulus remains behind the new one.
  std::fill(file->second.begin(), file->second.end(), 0x00);
  std::copy(modulus.begin(), modulus.end(), file->second.begin());
  keys_[apdu.p2] = std::move(key);
  // Only an empty pocket moves on; generating again in a pocket further along keeps its state.
  if (PocketState(apdu.p2) == 0) SetPocketState(apdu.p2, 1);
  return SimResponse::Status(kSwOk);
}

SimResponse BuypassSim::Security(const SimApdu& apdu) {
  if (!AnyVerified()) return SimResponse::Status(kSwSecurity);
  if ((selected_ & 0xFF00) != 0x1200) return SimResponse::Status(kSwConditions);
  // The low byte of the selected file names the pocket: with 0x1201 selected, the key of pocket 1
  // is used.
  const ActivIdSimKey* key = Key(static_cast<u8>(selected_));
  if (!key) return SimResponse::Status(kSwConditions);
  const size_t size = key->Bits() / 8;
  Bytes block;
  if (apdu.p1 == 0x80 && apdu.p2 == 0x84) {
    block = apdu.data;
  } else if (apdu.p1 == 0x9E && apdu.p2 == 0x9A) {
    // A block of the modulus size is signed as it is; shorter input gets
    // the PKCS#1 signature padding.
    block = apdu.data;
    if (block.size() < size) {
      // The padding takes at least 11 bytes: three fixed ones and eight of FF.
      if (block.size() + 11 > size) return SimResponse::Status(kSwWrongLength);
      Bytes padded = {0x00, 0x01};
      // For a 1024-bit key and 51 bytes of input this is 128 - 3 - 51 = 74 bytes of FF, which
      // fills the block to 128.
      padded.insert(padded.end(), size - 3 - block.size(), 0xFF);
      padded.push_back(0x00);
      padded.insert(padded.end(), block.begin(), block.end());
      block = std::move(padded);
    }
  } else {
    return SimResponse::Status(kSwWrongP1P2);
  }
  Bytes out;
  // PrivateRaw also refuses a block whose length differs from the modulus, so input that is too
  // long ends here.
  if (!key->PrivateRaw(block, &out)) return SimResponse::Status(kSwWrongData);
  return Answer(out, apdu.hasLe);
}

SimResponse BuypassSim::SecretDecrypt(const SimApdu& apdu) {
  if (!AnyVerified()) return SimResponse::Status(kSwSecurity);
  Bytes plain;
  if (secretKey_.empty() || !ActivIdSimKey::Des3Cbc(secretKey_, apdu.data, false, &plain) || plain.empty()) {
    return SimResponse::Status(kSwWrongData);
  }
  // The padding of the CBC_PAD form goes.
  const u8 pad = plain.back();
  // The last byte says how many to remove, from 1 to 8: 16 bytes ending in 05 leave 11. The check
  // for an empty result above keeps back() valid.
  if (pad == 0 || pad > 8 || pad > plain.size()) return SimResponse::Status(kSwWrongData);
  plain.resize(plain.size() - pad);
  return Answer(plain, apdu.hasLe);
}
