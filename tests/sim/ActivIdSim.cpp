/*
 * Answers the card's commands from in-memory state, so host code can be exercised without
 * hardware. Set-up calls fill a map of applets keyed by AID; SELECT then picks one, and the
 * buffer, key and properties commands act on that selection through Selected(). HandleProprietary
 * dispatches the class 0x80 commands to handlers that share the selection, the PIN state, the
 * officer flag and a pending challenge. Handlers report refusals as status words. Power-on and
 * reset clear the session state, while buffers, keys, PIN and retry counter stay. Entries() is the
 * one parser of the tag and value buffers, and the tag helpers build on it.
 */
#include "sim/ActivIdSim.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace {

using Bytes = ActivIdSim::Bytes;

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsForceChange = 0x26;
constexpr u8 kInsCompute = 0x42;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsReadBuffer = 0x52;
constexpr u8 kInsGetProperties = 0x56;
constexpr u8 kInsUpdateBuffer = 0x58;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsPutKey = 0xD8;

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwBlocked = 0x6983;
constexpr u16 kSwConditions = 0x6985;
constexpr u16 kSwNoSpace = 0x6A84;
// The low byte of a 6Cxx status names the Le to ask for: 0x20 is 32, so this must change together
// with kPropertiesLength.
constexpr u16 kSwPropertiesLength = 0x6C20;
constexpr size_t kPropertiesLength = 32;

const Bytes kCardManager = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
const Bytes kPinApplet = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x00};

SimResponse Data(Bytes data) { return SimResponse{std::move(data), kSwOk}; }

Bytes Random(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

}  // namespace

Bytes ActivIdSim::ActivIdAtr() {
  return {0x3B, 0xD9, 0x96, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x43, 0x52, 0x45, 0x53, 0x43, 0x45, 0x4E, 0x44, 0x4F, 0xFF};
}

Bytes ActivIdSim::CardManagerAid() { return kCardManager; }
Bytes ActivIdSim::PinAppletAid() { return kPinApplet; }
// The key number is the last AID byte, so key applet 3 is A0 00 00 00 79 01 03. The tag, key and
// settings helpers all find a key applet in the map by this value.
Bytes ActivIdSim::KeyAppletAid(u8 n) { return {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, n}; }

// The card starts with no officer key and with initialPin_ equal to pin_, so a correct VERIFY also
// grants officer rights. SetPin leaves initialPin_ alone; a test that changes the PIN and still
// wants that grant must call SetInitialPin too.
ActivIdSim::ActivIdSim() : CardSim(ActivIdAtr()) {
  SetHandler(kInsSelect, [this](const SimApdu& a) { return SelectCommand(a); });
  pin_ = {'5', '8', '2', '0', '3', '6', '1', '7'};
  initialPin_ = pin_;
  // IC fabricator 4090, IC type 7861, serial 01 02 03 04, batch 0A 0B.
  cplc_ = {0x9F, 0x7F, 0x2A, 0x40, 0x90, 0x78, 0x61, 0x12, 0x91, 0x52, 0x05, 0x00, 0x01, 0x53, 0x01,
           0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B};
  // Pads to the full object: 3 bytes of tag and length, 9F 7F 2A, plus the 0x2A = 42 bytes they
  // announce make 45.
  cplc_.resize(45, 0x00);
  AddApplet(kPinApplet, 64, 64);
}

ActivIdSim::~ActivIdSim() = default;

// Drops what lasts for one session: both logins, the challenge, the selection and half-finished
// key commands in each applet. The retry counter, the force-change flag, keys and buffers are left
// alone, so a blocked PIN stays blocked across a reset.
void ActivIdSim::ClearSecurity() {
  pinVerified_ = false;
  officer_ = false;
  challenge_.clear();
  selected_.clear();
  managerSelected_ = false;
  for (auto& [aid, applet] : applets_) {
    applet.firstBlock.clear();
    applet.components.clear();
  }
}

void ActivIdSim::PowerOn() {
  CardSim::PowerOn();
  ClearSecurity();
}

void ActivIdSim::Reset() {
  CardSim::Reset();
  ClearSecurity();
}

// Calling this again for a known AID resets the sizes and buffers but keeps its key, settings and
// flags. Both buffers start as the two length bytes 00 00, meaning no content, which the parser
// and PutTag expect to find.
void ActivIdSim::AddApplet(const Bytes& aid, u32 tagSize, u32 valueSize) {
  Applet& applet = applets_[aid];
  applet.tagSize = tagSize;
  applet.valueSize = valueSize;
  applet.tags = {0x00, 0x00};
  applet.values = {0x00, 0x00};
}

void ActivIdSim::AddKeyApplet(u8 n, u32 bits) {
  AddApplet(KeyAppletAid(n), 256, 2048);
  applets_[KeyAppletAid(n)].keyApplet = true;
  applets_[KeyAppletAid(n)].keyBits = bits;
}

// Neither the sizes nor the stated lengths are checked, so a test can plant malformed images. An
// unknown AID is created on the spot with capacities of zero, and UPDATE BUFFER would then refuse
// data for it; call AddApplet first.
void ActivIdSim::SetBuffers(const Bytes& aid, const Bytes& tags, const Bytes& values) {
  Applet& applet = applets_[aid];
  applet.tags = tags;
  applet.values = values;
}

void ActivIdSim::SetPin(const Bytes& pin, u32 tries) {
  pin_ = pin;
  pinTries_ = tries;
  pinTriesMax_ = tries;
}

// Needs the applet to exist already and never creates one. The exponent is 01 00 01, that is
// 65537. A failed generation leaves the applet without a key, since the result replaces the old
// one either way.
bool ActivIdSim::GenerateKey(u8 n, u32 bits) {
  auto it = applets_.find(KeyAppletAid(n));
  if (it == applets_.end()) return false;
  it->second.key = ActivIdSimKey::Generate(bits, {0x01, 0x00, 0x01});
  return it->second.key != nullptr;
}

void ActivIdSim::SetPkiSettings(u8 n, const Bytes& certificateAid, u8 containerByte) {
  Applet& applet = applets_[KeyAppletAid(n)];
  applet.pkiSettings = true;
  applet.certificateAid = certificateAid;
  applet.containerByte = containerByte;
}

Bytes ActivIdSim::CertificateContainerAid() { return {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x00}; }
Bytes ActivIdSim::DataContainerAid(u8 last) { return {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, last}; }

void ActivIdSim::AddTokenContent(bool withCounter) {
  // Framework 2.4.1, applet 3; user PIN of 4 to 8 characters, 8 stored.
  Bytes pinSettings(47, 0x00);
  pinSettings[0] = 0x01;
  pinSettings[1] = 0x02;
  pinSettings[2] = 0x04;
  pinSettings[3] = 0x01;
  pinSettings[4] = 0x03;
  pinSettings[5] = 4;
  pinSettings[6] = 8;
  pinSettings[19] = 8;
  // The PIN applet was added by the constructor, so only its record is set here. At 47 bytes it
  // makes GET PROPERTIES accept an Le of 47 or 256 and answer 6C2F to others.
  SetSettingsRecord(kPinApplet, pinSettings);
  AddApplet(CertificateContainerAid(), 1024, 12288);
  // AddKeyApplet must come first, as it sets the capacities and the key size that the settings
  // record reports. Container bytes run from 1 to 8 for applets 0 to 7. No keys are made here; the
  // applets stay empty until one is generated or imported.
  for (u8 n = 0; n < 8; ++n) {
    AddKeyApplet(n, n < 4 ? 2048 : 1024);
    SetPkiSettings(n, CertificateContainerAid(), static_cast<u8>(n + 1));
  }
  AddApplet(DataContainerAid(0x81), 512, 4096);
  AddApplet(DataContainerAid(0x82), 64, 64);
  AddApplet(DataContainerAid(0x83), 1024, 8192);
  // Every program that changes the card stamps the counters, with or
  // without a login.
  SetOpenWrite(DataContainerAid(0x82), true);
  if (withCounter) {
    // Tag 0x471100: 02 04 object counter 02 04 PIN counter.
    SetBuffers(DataContainerAid(0x82), {0x06, 0x00, 0x00, 0x00, 0x47, 0x11, 0x00, 0x0C},
               {0x0C, 0x00, 0x02, 0x04, 0x5F, 0x00, 0x00, 0x01, 0x02, 0x04, 0x5F, 0x00, 0x00, 0x02});
  }
}

namespace {

// Places are absolute indexes into the two buffers, length bytes included, so they go stale as
// soon as either buffer is edited.
struct TagEntry {
  u32 tag;
  size_t tagAt;
  size_t tagSize;
  size_t valueAt;
  size_t valueLength;
};

// The entries of a tag buffer with their places; stops where the buffers
// stop adding up.
std::vector<TagEntry> Entries(const Bytes& tags, const Bytes& values) {
  std::vector<TagEntry> out;
  if (tags.size() < 2 || values.size() < 2) return out;
  // The first two bytes hold the content length, low byte first and not counting themselves. The
  // end is the smaller of that claim and the real size, so a buffer that claims too much is never
  // read past its end.
  const size_t end = std::min<size_t>(tags.size(), 2 + (tags[0] | (size_t{tags[1]} << 8)));
  const size_t valueEnd = std::min<size_t>(values.size(), 2 + (values[0] | (size_t{values[1]} << 8)));
  size_t at = 2;
  size_t offset = 2;
  while (at + 6 <= end) {
    TagEntry entry{};
    // An entry is the high tag byte, one byte that is skipped, the low 24 bits with the high byte
    // first, then the length. 00 00 47 11 00 0C gives tag 0x471100 with 12 value bytes.
    entry.tag = (u32{tags[at]} << 24) | (u32{tags[at + 2]} << 16) | (u32{tags[at + 3]} << 8) | tags[at + 4];
    entry.tagAt = at;
    entry.tagSize = 6;
    entry.valueLength = tags[at + 5];
    // 0xFF is a marker, not a length: the real one follows in two bytes, low byte first, and the
    // entry grows to 8 bytes. FF 2C 01 means 300.
    if (tags[at + 5] == 0xFF) {
      if (at + 8 > end) break;
      entry.tagSize = 8;
      entry.valueLength = tags[at + 6] | (size_t{tags[at + 7]} << 8);
    }
    // Values carry no tags of their own. Each one starts where the previous ended, so the order of
    // entries in the tag buffer alone decides which bytes belong to which tag.
    entry.valueAt = offset;
    if (offset + entry.valueLength > valueEnd) break;
    out.push_back(entry);
    at += entry.tagSize;
    offset += entry.valueLength;
  }
  return out;
}

// Needs a buffer of at least 2 bytes, or the subtraction wraps around. PutTag makes sure of that
// before it calls.
void StoreLength(Bytes* buffer) {
  const size_t n = buffer->size() - 2;
  (*buffer)[0] = static_cast<u8>(n);
  (*buffer)[1] = static_cast<u8>(n >> 8);
}

}  // namespace

// Replaces by removing the old entry and appending the new one at the end, so a rewritten tag
// moves behind the others. Capacities are not checked here; only UpdateBufferCommand enforces
// them.
void ActivIdSim::PutTag(const Bytes& aid, u32 tag, const Bytes& value) {
  Applet& applet = applets_[aid];
  if (applet.tags.size() < 2) applet.tags = {0, 0};
  if (applet.values.size() < 2) applet.values = {0, 0};
  for (const TagEntry& entry : Entries(applet.tags, applet.values)) {
    if (entry.tag != tag) continue;
    // The tag entry and its value bytes must go together, otherwise every later value would be
    // read from the wrong offset. The loop stops after this one because the remaining places no
    // longer fit the shortened buffers.
    applet.tags.erase(applet.tags.begin() + static_cast<std::ptrdiff_t>(entry.tagAt),
                      applet.tags.begin() + static_cast<std::ptrdiff_t>(entry.tagAt + entry.tagSize));
    applet.values.erase(applet.values.begin() + static_cast<std::ptrdiff_t>(entry.valueAt),
                        applet.values.begin() + static_cast<std::ptrdiff_t>(entry.valueAt + entry.valueLength));
    StoreLength(&applet.tags);
    StoreLength(&applet.values);
    break;
  }
  // When no entry was removed, this cuts off bytes left behind the stated length, for instance by
  // a shorter UPDATE BUFFER, since that command never shrinks a buffer. The new entry then lands
  // directly after the counted ones.
  applet.tags.resize(2 + (applet.tags[0] | (size_t{applet.tags[1]} << 8)));
  applet.values.resize(2 + (applet.values[0] | (size_t{applet.values[1]} << 8)));
  if (!value.empty()) {
    const u32 low = tag & 0xFFFFFF;
    Bytes head = {static_cast<u8>(tag >> 24), 0x00, static_cast<u8>(low >> 16), static_cast<u8>(low >> 8),
                  static_cast<u8>(low)};
    // The one-byte form ends at 254, because 255 is the marker for the long form. A value of 255
    // bytes is therefore written as FF FF 00.
    if (value.size() < 0xFF) {
      head.push_back(static_cast<u8>(value.size()));
    } else {
      head.push_back(0xFF);
      head.push_back(static_cast<u8>(value.size()));
      head.push_back(static_cast<u8>(value.size() >> 8));
    }
    applet.tags.insert(applet.tags.end(), head.begin(), head.end());
    applet.values.insert(applet.values.end(), value.begin(), value.end());
  }
  StoreLength(&applet.tags);
  StoreLength(&applet.values);
}

// Finds the first entry with the tag. A null value pointer asks only whether the tag is there, and
// on a miss the caller's bytes are left untouched.
bool ActivIdSim::TagValue(const Bytes& aid, u32 tag, Bytes* value) const {
  auto it = applets_.find(aid);
  if (it == applets_.end()) return false;
  for (const TagEntry& entry : Entries(it->second.tags, it->second.values)) {
    if (entry.tag != tag) continue;
    if (value) {
      const auto first = it->second.values.begin() + static_cast<std::ptrdiff_t>(entry.valueAt);
      value->assign(first, first + static_cast<std::ptrdiff_t>(entry.valueLength));
    }
    return true;
  }
  return false;
}

std::vector<u32> ActivIdSim::Tags(const Bytes& aid) const {
  std::vector<u32> out;
  auto it = applets_.find(aid);
  if (it == applets_.end()) return out;
  for (const TagEntry& entry : Entries(it->second.tags, it->second.values)) out.push_back(entry.tag);
  return out;
}

Bytes ActivIdSim::TagBuffer(const Bytes& aid) const {
  auto it = applets_.find(aid);
  return it == applets_.end() ? Bytes{} : it->second.tags;
}

Bytes ActivIdSim::ValueBuffer(const Bytes& aid) const {
  auto it = applets_.find(aid);
  return it == applets_.end() ? Bytes{} : it->second.values;
}

bool ActivIdSim::HasKey(u8 n) const { return Key(n) != nullptr; }

const ActivIdSimKey* ActivIdSim::Key(u8 n) const {
  auto it = applets_.find(KeyAppletAid(n));
  return it == applets_.end() ? nullptr : it->second.key.get();
}

// Looks the AID up on each call instead of keeping a pointer, so removing the selected applet with
// RemoveApplet yields null here rather than a dangling pointer.
ActivIdSim::Applet* ActivIdSim::Selected() {
  if (selected_.empty()) return nullptr;
  auto it = applets_.find(selected_);
  return it == applets_.end() ? nullptr : &it->second;
}

// Only selection by AID (P1 04) is handled here; the rest goes to the base class. The card manager
// and an applet are never selected at once, and an unknown AID leaves the current selection as it
// was. The PIN login survives a change of applet.
SimResponse ActivIdSim::SelectCommand(const SimApdu& apdu) {
  if (apdu.p1 != 0x04) return Select(apdu);
  if (apdu.data == kCardManager) {
    managerSelected_ = true;
    selected_.clear();
    return SimResponse::Status(kSwOk);
  }
  if (!applets_.count(apdu.data)) return SimResponse::Status(kSwFileNotFound);
  // Must run before selected_ changes, while Selected() still finds the old applet. Selecting the
  // same applet again keeps its stored first block but, like any applet selection, drops the key
  // components collected so far.
  if (selected_ != apdu.data) {
    if (Applet* old = Selected()) old->firstBlock.clear();
  }
  managerSelected_ = false;
  selected_ = apdu.data;
  Selected()->components.clear();
  return SimResponse::Status(kSwOk);
}

SimResponse ActivIdSim::HandleProprietary(const SimApdu& apdu) {
  if (apdu.cla != 0x80) return SimResponse::Status(kSwClaNotSupported);
  switch (apdu.ins) {
    case kInsVerify:
      return Verify(apdu);
    case kInsChangeReference:
      return ChangeReference(apdu);
    case kInsForceChange:
      // A data byte of 00 turns the flag on and any other value turns it off. A successful
      // ChangeReference also turns it off.
      if (apdu.data.size() != 1) return SimResponse::Status(kSwWrongLength);
      forceChange_ = apdu.data[0] == 0x00;
      return SimResponse::Status(kSwOk);
    case kInsGetChallenge:
      return Challenge(apdu);
    case kInsCompute:
      // The officer's cryptogram (with a new PIN) answers a challenge; any
      // other input is a block for the selected key.
      if (!challenge_.empty() && apdu.p1 == 0x00 && apdu.data.size() >= 8 && apdu.data.size() <= 8 + 16) {
        return Unblock(apdu);
      }
      return Compute(apdu);
    case kInsGenerate:
      return Generate(apdu);
    case kInsGetProperties:
      return Properties(apdu);
    case kInsReadBuffer:
      return ReadBufferCommand(apdu);
    case kInsUpdateBuffer:
      return UpdateBufferCommand(apdu);
    case kInsGetData:
      return Cplc(apdu);
    case kInsPutKey:
      return PutKey(apdu);
    default:
      return SimResponse::Status(kSwInsNotSupported);
  }
}

SimResponse ActivIdSim::Verify(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  // Comes before the comparison, so a blocked card refuses even the right PIN.
  if (pinTries_ == 0) return SimResponse::Status(kSwBlocked);
  // Without data this is a status query and costs no try. If the PIN is not verified, the low
  // digit of 63Cx carries the tries left, so three tries give 63C3; that digit has room for 15 at
  // most.
  if (apdu.data.empty()) {
    return SimResponse::Status(pinVerified_ ? kSwOk : static_cast<u16>(0x63C0 | pinTries_));
  }
  if (apdu.data != pin_) {
    pinVerified_ = false;
    --pinTries_;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pinTries_));
  }
  pinTries_ = pinTriesMax_;
  pinVerified_ = true;
  // Fresh from the maker the initial PIN stands for the officer.
  if (officerKey_.empty() && pin_ == initialPin_) officer_ = true;
  return SimResponse::Status(kSwOk);
}

// The data are the old and the new PIN in equal halves: 16 bytes are 8 old and 8 new. A wrong old
// PIN costs a try just as in Verify, and so does one of another length than the stored PIN.
// Success also counts as a login.
SimResponse ActivIdSim::ChangeReference(const SimApdu& apdu) {
  if (apdu.p1 != 0x01 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  if (apdu.data.size() < 2 || apdu.data.size() % 2) return SimResponse::Status(kSwWrongLength);
  if (pinTries_ == 0) return SimResponse::Status(kSwBlocked);
  const size_t half = apdu.data.size() / 2;
  const Bytes old(apdu.data.begin(), apdu.data.begin() + static_cast<std::ptrdiff_t>(half));
  if (old != pin_) {
    --pinTries_;
    pinVerified_ = false;
    return SimResponse::Status(static_cast<u16>(0x63C0 | pinTries_));
  }
  pin_.assign(apdu.data.begin() + static_cast<std::ptrdiff_t>(half), apdu.data.end());
  pinTries_ = pinTriesMax_;
  pinVerified_ = true;
  forceChange_ = false;
  return SimResponse::Status(kSwOk);
}

// A new challenge replaces a pending one. While it is pending, HandleProprietary routes a COMPUTE
// of 8 to 24 bytes with P1 00 to Unblock instead of Compute.
SimResponse ActivIdSim::Challenge(const SimApdu& apdu) {
  if (!apdu.hasLe || apdu.le != 8) return SimResponse::Status(kSwWrongLength);
  challenge_ = Random(8);
  return Data(challenge_);
}

SimResponse ActivIdSim::Unblock(const SimApdu& apdu) {
  // The challenge is taken and cleared before any check, so it serves one attempt only; after a
  // failure the host must fetch another.
  const Bytes challenge = challenge_;
  challenge_.clear();
  if (officerKey_.empty()) return SimResponse::Status(kSwConditions);
  Bytes expected;
  if (!ActivIdSimKey::Des3Cbc(officerKey_, challenge, true, &expected)) return SimResponse::Status(kSwConditions);
  // Compares the leading data bytes with the card's own result. The dispatcher has already made
  // sure that at least 8 bytes are there.
  if (!std::equal(expected.begin(), expected.end(), apdu.data.begin())) {
    officer_ = false;
    return SimResponse::Status(kSwSecurity);
  }
  officer_ = true;
  // Bytes after the 8-byte cryptogram are the new PIN, up to 16 of them. The retry counter is not
  // consulted, so this works on a blocked PIN. The user is left logged out and must verify the new
  // PIN.
  if (apdu.data.size() > 8) {
    pin_.assign(apdu.data.begin() + 8, apdu.data.end());
    pinTries_ = pinTriesMax_;
    pinVerified_ = false;
  }
  return SimResponse::Status(kSwOk);
}

SimResponse ActivIdSim::Compute(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet || !applet->keyApplet) return SimResponse::Status(kSwConditions);
  if (!applet->key) return SimResponse::Status(kSwConditions);
  if (!pinVerified_) return SimResponse::Status(kSwSecurity);
  // A 2048-bit key takes 256 input bytes, one more than a short command can carry. P1 80 stores
  // the first part and P1 00 joins the rest to it and runs the key. A second P1 80 replaces the
  // stored part instead of extending it.
  if (apdu.p1 == 0x80) {
    applet->firstBlock = apdu.data;
    return SimResponse::Status(kSwOk);
  }
  if (apdu.p1 != 0x00) return SimResponse::Status(kSwWrongP1P2);
  Bytes block = applet->firstBlock;
  // Cleared before the key runs, so a refused input cannot leak into the next computation.
  applet->firstBlock.clear();
  block.insert(block.end(), apdu.data.begin(), apdu.data.end());
  Bytes out;
  if (!applet->key->PrivateRaw(block, &out)) return SimResponse::Status(kSwWrongData);
  return Data(out);
}

SimResponse ActivIdSim::PutKey(const SimApdu& apdu) {
  const Bytes& d = apdu.data;
  if (d.size() >= 2 && d[0] == 0x00 && d[1] == 0x81) {
    // A new officer key: 00 81 10 KEY 00.
    if (d.size() != 20 || d[2] != 0x10) return SimResponse::Status(kSwWrongLength);
    if (!officer_) return SimResponse::Status(kSwSecurity);
    // Skips the 3 header bytes and takes the next 16, leaving out the closing byte: 3 + 16 + 1 is
    // the 20 checked above. Once a key is stored, the initial PIN no longer grants officer rights
    // at VERIFY.
    officerKey_.assign(d.begin() + 3, d.begin() + 19);
    return SimResponse::Status(kSwOk);
  }
  // One RSA key component per command: 00 A3, a length, the bytes and one closing byte. A 128-byte
  // component has 80 as its length and makes 132 bytes in all.
  if (d.size() < 4 || d[0] != 0x00 || d[1] != 0xA3 || d.size() != size_t{d[2]} + 4) {
    return SimResponse::Status(kSwWrongData);
  }
  Applet* applet = Selected();
  if (!applet || !applet->keyApplet) return SimResponse::Status(kSwConditions);
  if (!pinVerified_) return SimResponse::Status(kSwSecurity);
  applet->components.emplace_back(d.begin() + 3, d.end() - 1);
  // P1 01 says that more components follow. At most four may arrive this way, because the fifth
  // must come with another P1 to finish the import; one too many discards the whole set.
  if (apdu.p1 == 0x01) {
    if (applet->components.size() > 4) {
      applet->components.clear();
      return SimResponse::Status(kSwWrongData);
    }
    return SimResponse::Status(kSwOk);
  }
  // The collected parts are taken out whatever happens next, so a failed import starts again from
  // the first component. Clearing after the move matters because a moved-from vector has no
  // guaranteed content.
  std::vector<Bytes> parts = std::move(applet->components);
  applet->components.clear();
  if (parts.size() != 5) return SimResponse::Status(kSwWrongData);
  // Five components of length zero delete the key.
  if (std::all_of(parts.begin(), parts.end(), [](const Bytes& p) { return p.empty(); })) {
    applet->key.reset();
    return SimResponse::Status(kSwOk);
  }
  Bytes crt[5];
  for (int i = 0; i < 5; ++i) crt[i] = parts[static_cast<size_t>(i)];
  // The import carries no public exponent, so 65537 is assumed. The old key is replaced even when
  // the parts are rejected, which leaves the applet without one.
  applet->key = ActivIdSimKey::FromCrt(crt, {0x01, 0x00, 0x01});
  return SimResponse::Status(applet->key ? kSwOk : kSwWrongData);
}

SimResponse ActivIdSim::Generate(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet || !applet->keyApplet) return SimResponse::Status(kSwConditions);
  if (!pinVerified_) return SimResponse::Status(kSwSecurity);
  // The data are the public exponent, 1 to 4 bytes long.
  if (apdu.data.empty() || apdu.data.size() > 4) return SimResponse::Status(kSwWrongLength);
  // On T=0 the command comes without Le: the applet's own size applies.
  const u32 bits = apdu.hasLe ? apdu.le * 8 : applet->keyBits;
  // Le is the modulus length in bytes, so 128 asks for 1024 bits and 256 for 2048. Other sizes are
  // refused before the existing key is touched.
  if (bits != 1024 && bits != 2048) return SimResponse::Status(kSwWrongLength);
  applet->key = ActivIdSimKey::Generate(bits, apdu.data);
  if (!applet->key) return SimResponse::Status(kSwWrongData);
  return Data(applet->key->Modulus());
}

SimResponse ActivIdSim::Properties(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet) return SimResponse::Status(kSwConditions);
  if (!apdu.hasLe) return SimResponse::Status(kSwWrongLength);
  // An explicit record wins over the one built from the PKI settings. Applets with neither get the
  // 32-byte container properties further down.
  if (applet->pkiSettings || !applet->settings.empty()) {
    Bytes record = applet->settings;
    if (record.empty()) {
      record.assign(48, 0x00);
      record[0] = 0x01;
      record[28] = applet->keyBits == 2048 ? 0x01 : 0x80;
      record[29] = static_cast<u8>(applet->certificateAid.size());
      // The AID field runs from byte 30 to byte 45, so it holds up to 16 bytes.
      std::copy(applet->certificateAid.begin(), applet->certificateAid.end(), record.begin() + 30);
      // Worked out on each request, so the byte follows a key that is generated, imported or
      // deleted later.
      record[46] = applet->key ? 0x01 : 0x00;
      record[47] = applet->containerByte;
    }
    // Le must be the exact length or 256. Otherwise the status carries the right length, 6C30 for
    // the 48-byte record, and the host can repeat the command with it.
    if (apdu.le != record.size() && apdu.le != 256) {
      return SimResponse::Status(static_cast<u16>(0x6C00 | (record.size() & 0xFF)));
    }
    return Data(record);
  }
  if (apdu.le != kPropertiesLength && apdu.le != 256) return SimResponse::Status(kSwPropertiesLength);
  Bytes properties(kPropertiesLength, 0x00);
  properties[0] = 0x01;  // generic container applet, version 1
  properties[1] = applet->keyApplet ? 0x02 : 0x01;
  // Capacities go out low byte first: a value size of 2048 (0x0800) becomes 00 08.
  properties[28] = static_cast<u8>(applet->tagSize);
  properties[29] = static_cast<u8>(applet->tagSize >> 8);
  properties[30] = static_cast<u8>(applet->valueSize);
  properties[31] = static_cast<u8>(applet->valueSize >> 8);
  return Data(properties);
}

SimResponse ActivIdSim::ReadBufferCommand(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet) return SimResponse::Status(kSwConditions);
  // On T=0 the command comes without Le: its data say how much.
  if (apdu.data.size() != 2) return SimResponse::Status(kSwWrongLength);
  const Bytes* buffer = apdu.data[0] == 1 ? &applet->tags : apdu.data[0] == 2 ? &applet->values : nullptr;
  if (!buffer) return SimResponse::Status(kSwWrongData);
  // P1 and P2 form the offset with the high byte first, unlike the lengths inside the buffers.
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  if (offset > buffer->size()) return SimResponse::Status(kSwWrongOffset);
  // The smallest of the requested count (0 means 256), Le and what is left wins. Asking for 16
  // bytes at offset 10 of a 14-byte buffer returns 4, and reading exactly at the end succeeds with
  // no data.
  const size_t n = std::min<size_t>({apdu.data[1] ? apdu.data[1] : 256u, apdu.hasLe ? apdu.le : 256u, buffer->size() - offset});
  const auto first = buffer->begin() + static_cast<std::ptrdiff_t>(offset);
  return Data(Bytes(first, first + static_cast<std::ptrdiff_t>(n)));
}

SimResponse ActivIdSim::UpdateBufferCommand(const SimApdu& apdu) {
  Applet* applet = Selected();
  if (!applet) return SimResponse::Status(kSwConditions);
  if (apdu.data.empty()) return SimResponse::Status(kSwWrongLength);
  // Reading needs no login, but writing needs the PIN unless the container was opened with
  // SetOpenWrite.
  if (!pinVerified_ && !applet->openWrite) return SimResponse::Status(kSwSecurity);
  Bytes* buffer = apdu.data[0] == 1 ? &applet->tags : apdu.data[0] == 2 ? &applet->values : nullptr;
  if (!buffer) return SimResponse::Status(kSwWrongData);
  const u32 size = apdu.data[0] == 1 ? applet->tagSize : applet->valueSize;
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  const size_t n = apdu.data.size() - 1;
  // Writing may start at the current end at the latest, so a buffer never gets a gap of bytes
  // nobody wrote.
  if (offset > buffer->size()) return SimResponse::Status(kSwWrongOffset);
  // The capacity counts the two length bytes. With 64 bytes, 4 at offset 60 fit and 5 are refused.
  if (offset + n > size) return SimResponse::Status(kSwNoSpace);
  // The buffer only grows, and the length in its first two bytes is not recomputed. The host has
  // to write that itself through this same command.
  if (offset + n > buffer->size()) buffer->resize(offset + n);
  std::copy(apdu.data.begin() + 1, apdu.data.end(), buffer->begin() + static_cast<std::ptrdiff_t>(offset));
  return SimResponse::Status(kSwOk);
}

// Answers only while the card manager is selected; selecting any applet ends that. With the
// default 45-byte data, a wrong Le gets 6C2D.
SimResponse ActivIdSim::Cplc(const SimApdu& apdu) {
  if (apdu.p1 != 0x9F || apdu.p2 != 0x7F) return SimResponse::Status(kSwWrongP1P2);
  if (!managerSelected_) return SimResponse::Status(kSwConditions);
  if (!apdu.hasLe) return SimResponse::Status(kSwWrongLength);
  if (apdu.le != cplc_.size() && apdu.le != 256) {
    return SimResponse::Status(static_cast<u16>(0x6C00 | (cplc_.size() & 0xFF)));
  }
  return Data(cplc_);
}
