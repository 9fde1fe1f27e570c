/*
 * Plays a smart card that turns one command APDU into response data and a status word. Process is
 * the entry: under the lock it records the command, lets a hostile answer or an injected status
 * word go first, and otherwise parses the command and hands it to Transport. Transport applies
 * secure messaging, chaining and the T=0 rules around Dispatch, which sorts by class byte and
 * looks the instruction up in the handler table. The file selection, an open chain and data
 * waiting for GET RESPONSE carry over between commands; Restart clears them.
 */
#include "sim/CardSim.h"

#include <algorithm>
#include <utility>

namespace {

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsGetResponse = 0xC0;

// CLA bits of the interindustry class that this card does not offer.
constexpr u8 kClaProprietary = 0x80;
constexpr u8 kClaChaining = 0x10;
constexpr u8 kClaSecureMessaging = 0x0C;
constexpr u8 kClaChannel = 0x03;

// SELECT P1: by file id, path from the MF, path from the current DF.
constexpr u8 kSelectById = 0x00;
constexpr u8 kSelectPathFromMf = 0x08;
constexpr u8 kSelectPathFromDf = 0x09;
// SELECT P2: file control parameters, FCI, or no response data.
constexpr u8 kSelectFci = 0x00;
constexpr u8 kSelectFcp = 0x04;
constexpr u8 kSelectNoData = 0x0C;

// The frame length of the reader link limits one response.
constexpr size_t kMaxResponseData = 65535 - 2;

// The length goes out as a single byte, so a value must stay below 128 bytes to be valid BER-TLV.
void PutTlv(std::vector<u8>* out, u8 tag, std::initializer_list<u8> value) {
  out->push_back(tag);
  out->push_back(static_cast<u8>(value.size()));
  out->insert(out->end(), value);
}

}  // namespace

std::vector<u8> CardSim::DefaultAtr() {
  // TS, T0 (TD1 follows, 9 historical bytes), TD1 (TD2 follows, T=0),
  // TD2 (T=1), the historical bytes and TCK.
  std::vector<u8> atr = {0x3B, 0x89, 0x80, 0x01, 'v', 'e', 'm', 'o', 'x', ' ', 's', 'i', 'm'};
  // TCK makes the XOR of the bytes from T0 to the end zero; TS at index 0 stays out of the sum.
  u8 check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

// The handlers capture this, so the object must stay where it was built. A derived constructor
// runs later and can replace an entry by calling SetHandler with the same instruction.
CardSim::CardSim(std::vector<u8> atr) : atr_(std::move(atr)), random_(std::random_device{}()) {
  SetHandler(kInsSelect, [this](const SimApdu& a) { return Select(a); });
  SetHandler(kInsReadBinary, [this](const SimApdu& a) { return ReadBinary(a); });
  SetHandler(kInsGetChallenge, [this](const SimApdu& a) { return GetChallenge(a); });
}

// Takes no lock, while Dispatch reads the table with the lock held by Process, so install handlers
// before commands arrive from another thread.
void CardSim::SetHandler(u8 ins, Handler handler) {
  if (handler) {
    handlers_[ins] = std::move(handler);
  } else {
    handlers_.erase(ins);
  }
}

// Injected words, the hostile and armed modes and the received log survive, so a test can set them
// before the card is switched on.
void CardSim::Restart() {
  std::lock_guard<std::mutex> guard(lock_);
  files_.ResetSelection();
  chainData_.clear();
  chainOpen_ = false;
  pendingResponse_.clear();
}

void CardSim::PowerOn() { Restart(); }

void CardSim::Reset() { Restart(); }

void CardSim::PowerOff() { Restart(); }

void CardSim::InjectStatus(std::initializer_list<u16> words) {
  std::lock_guard<std::mutex> guard(lock_);
  injected_.insert(injected_.end(), words.begin(), words.end());
}

void CardSim::SetHostile(Hostile mode, u32 count) {
  std::lock_guard<std::mutex> guard(lock_);
  hostile_ = mode;
  hostileCount_ = mode == Hostile::None ? 0 : count;
}

// One arming is held at a time; a second call replaces the first together with its remaining
// count.
void CardSim::ArmOnInstruction(u8 ins, Hostile mode, u16 status, u32 count) {
  std::lock_guard<std::mutex> guard(lock_);
  armed_ = count;
  armedIns_ = ins;
  armedMode_ = mode;
  armedStatus_ = status;
}

// Reading the flag clears it, so one Disconnect answer drops the link once.
bool CardSim::TakeDisconnect() {
  std::lock_guard<std::mutex> guard(lock_);
  const bool now = disconnectNow_;
  disconnectNow_ = false;
  return now;
}

std::vector<std::vector<u8>> CardSim::Received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

void CardSim::ClearReceived() {
  std::lock_guard<std::mutex> guard(lock_);
  received_.clear();
}

// The lock is held while handlers and overridden hooks run, and std::mutex is not recursive:
// calling InjectStatus, SetHostile, Received or another locking method from one of them would
// deadlock.
std::vector<u8> CardSim::Process(std::span<const u8> command) {
  SimResponse response;
  {
    std::lock_guard<std::mutex> guard(lock_);
    received_.emplace_back(command.begin(), command.end());
    SimApdu apdu;
    // The instruction byte sits at index 1. A command under four bytes has no complete header and
    // leaves the arming untouched.
    if (armed_ && command.size() >= 4 && command[1] == armedIns_) {
      --armed_;
      if (armedMode_ == Hostile::None) {
        // Goes to the front so that this very command gets it, ahead of words injected earlier.
        injected_.insert(injected_.begin(), armedStatus_);
      } else {
        hostile_ = armedMode_;
        hostileCount_ = 1;
      }
    }
    // These answers return at once: the command is not parsed, injected words stay queued and
    // commands_ does not grow.
    if (hostileCount_ > 0) {
      --hostileCount_;
      const Hostile mode = hostile_;
      if (!hostileCount_) hostile_ = Hostile::None;
      switch (mode) {
        case Hostile::ShortAnswer:
          return {0x90};
        case Hostile::EmptyAnswer:
          return {};
        case Hostile::LongAnswer: {
          std::vector<u8> flood(600, 0x5A);
          flood.push_back(0x90);
          flood.push_back(0x00);
          return flood;
        }
        case Hostile::Disconnect:
          disconnectNow_ = true;
          return {};
        case Hostile::None:
          break;
      }
    }
    // The injected word goes out before parsing, so a malformed command uses one up too, and an
    // open chain or selection stays as it was.
    if (!injected_.empty()) {
      response = SimResponse::Status(injected_.front());
      injected_.erase(injected_.begin());
    } else if (!SimApdu::Parse(command, &apdu)) {
      response = SimResponse::Status(kSwWrongLength);
    } else {
      response = Transport(apdu);
    }
  }
  commands_.fetch_add(1);
  // 65533 data bytes plus the two status bytes make 65535, the largest 16-bit length.
  if (response.data.size() > kMaxResponseData) response.data.resize(kMaxResponseData);
  response.data.push_back(static_cast<u8>(response.sw >> 8));
  response.data.push_back(static_cast<u8>(response.sw));
  // A member of a local object is not moved implicitly on return, so std::move spares a copy.
  return std::move(response.data);
}

SimResponse CardSim::HandleProprietary(const SimApdu&) { return SimResponse::Status(kSwClaNotSupported); }

// Left as it is, the command reaches HandleSecureMessaging.
bool CardSim::UnwrapCommand(SimApdu*, SimResponse*) { return true; }

SimResponse CardSim::WrapAnswer(SimResponse response) { return response; }

SimResponse CardSim::HandleSecureMessaging(const SimApdu&) {
  return SimResponse::Status(kSwSecureMessagingNotSupported);
}

// The transport rules around the card's own answer: chaining, T=0's GET
// RESPONSE and 6Cxx.
SimResponse CardSim::Transport(const SimApdu& incoming) {
  SimApdu apdu = incoming;
  // Noted from the incoming class byte, because UnwrapCommand may clear those bits and the answer
  // still has to be wrapped.
  const bool wrapped = !(apdu.cla & kClaProprietary) && (apdu.cla & kClaSecureMessaging);
  if (wrapped) {
    SimResponse refusal;
    if (!UnwrapCommand(&apdu, &refusal)) return refusal;
  }
  if (chaining_.load() && !(apdu.cla & kClaProprietary)) {
    if (apdu.cla & kClaChaining) {
      chainData_.insert(chainData_.end(), apdu.data.begin(), apdu.data.end());
      chainOpen_ = true;
      return wrapped ? WrapAnswer(SimResponse::Status(kSwOk)) : SimResponse::Status(kSwOk);
    }
    if (chainOpen_) {
      // The last part comes without the chaining bit. Earlier data goes in front of its own, so
      // the parts AA BB and CC run as AA BB CC.
      apdu.data.insert(apdu.data.begin(), chainData_.begin(), chainData_.end());
      chainData_.clear();
      chainOpen_ = false;
    }
  }
  // Must come before the clear below, which drops the waiting data once another command is
  // executed.
  if (t0_.load() && apdu.ins == kInsGetResponse && apdu.cla == 0) {
    if (pendingResponse_.empty()) return SimResponse::Status(kSwNoCurrentEf);
    return TakePending(apdu.hasLe ? apdu.le : 256);
  }
  pendingResponse_.clear();
  SimResponse response = Dispatch(apdu);
  if (wrapped) response = WrapAnswer(std::move(response));
  if (!t0_.load() || (response.sw != kSwOk && response.sw != kSwEndOfFile) || response.data.empty()) return response;
  if (!apdu.data.empty() && !apdu.hasLe) {
    // Case 4 on T=0: the data waits for GET RESPONSE.
    pendingResponse_ = std::move(response.data);
    const size_t n = pendingResponse_.size();
    // The low byte is the waiting length, with 00 for 256 or more: 20 bytes give 6114, 300 bytes
    // give 6100.
    return SimResponse::Status(static_cast<u16>(0x6100 | (n >= 256 ? 0 : n)));
  }
  // Le 256 accepts whatever length there is, and READ BINARY reports a short read itself. With 20
  // bytes at hand and Le 10 the answer is 6C14 without data, so the reader has to repeat the
  // command.
  if (apdu.hasLe && apdu.le != 256 && apdu.le != response.data.size() && apdu.ins != kInsReadBinary) {
    return SimResponse::Status(static_cast<u16>(0x6C00 | (response.data.size() & 0xFF)));
  }
  return response;
}

// With 300 bytes waiting and Le 256, the first call gives 256 bytes and 612C, the second the
// remaining 44 and kSwOk.
SimResponse CardSim::TakePending(u32 le) {
  SimResponse response;
  const size_t n = std::min<size_t>(le, pendingResponse_.size());
  response.data.assign(pendingResponse_.begin(), pendingResponse_.begin() + static_cast<std::ptrdiff_t>(n));
  pendingResponse_.erase(pendingResponse_.begin(), pendingResponse_.begin() + static_cast<std::ptrdiff_t>(n));
  const size_t left = pendingResponse_.size();
  response.sw = left ? static_cast<u16>(0x6100 | (left >= 256 ? 0 : left)) : kSwOk;
  return response;
}

// The proprietary test comes first because the lower class bits have the meanings tested below
// just in the interindustry class. After the four masks the bits 0x60 can still be set, and the
// last class test refuses those.
SimResponse CardSim::Dispatch(const SimApdu& apdu) {
  if (apdu.cla & kClaProprietary) return HandleProprietary(apdu);
  if (apdu.cla & kClaChaining) return SimResponse::Status(kSwChainingNotSupported);
  if (apdu.cla & kClaSecureMessaging) return HandleSecureMessaging(apdu);
  if (apdu.cla & kClaChannel) return SimResponse::Status(kSwChannelNotSupported);
  if (apdu.cla != 0) return SimResponse::Status(kSwClaNotSupported);
  auto handler = handlers_.find(apdu.ins);
  if (handler == handlers_.end()) return SimResponse::Status(kSwInsNotSupported);
  return handler->second(apdu);
}

// FCP template: file descriptor, file id and, for an EF, its size.
SimResponse CardSim::FileControl(const SimFile& file) const {
  std::vector<u8> body;
  PutTlv(&body, 0x82, {static_cast<u8>(file.dedicated ? 0x38 : 0x01)});
  PutTlv(&body, 0x83, {static_cast<u8>(file.id >> 8), static_cast<u8>(file.id)});
  if (!file.dedicated) {
    const size_t size = file.content.size();
    PutTlv(&body, 0x80, {static_cast<u8>(size >> 8), static_cast<u8>(size)});
  }
  SimResponse response;
  // The length byte is patched once the body is known. The body has at most 11 bytes, so one
  // length byte is enough: file 2F00 with 300 bytes gives 62 0B 82 01 01 83 02 2F 00 80 02 01 2C.
  PutTlv(&response.data, 0x62, {});
  response.data[1] = static_cast<u8>(body.size());
  for (u8 b : body) response.data.push_back(b);
  return response;
}

SimResponse CardSim::Select(const SimApdu& apdu) {
  if (apdu.p2 != kSelectFci && apdu.p2 != kSelectFcp && apdu.p2 != kSelectNoData) {
    return SimResponse::Status(kSwWrongP1P2);
  }
  // File ids are two bytes, high byte first: 3F 00 2F 00 becomes 3F00 and 2F00.
  if (apdu.data.size() % 2 != 0) return SimResponse::Status(kSwWrongData);
  std::vector<u16> ids;
  for (size_t i = 0; i < apdu.data.size(); i += 2) {
    ids.push_back(static_cast<u16>((apdu.data[i] << 8) | apdu.data[i + 1]));
  }
  u16 sw;
  switch (apdu.p1) {
    case kSelectById:
      // No data selects the master file.
      if (ids.size() > 1) return SimResponse::Status(kSwWrongData);
      sw = Files().SelectById(ids.empty() ? kSimMasterFileId : ids[0]);
      break;
    case kSelectPathFromMf:
    case kSelectPathFromDf:
      sw = Files().SelectPath(ids, apdu.p1 == kSelectPathFromMf);
      break;
    default:
      return SimResponse::Status(kSwWrongP1P2);
  }
  if (sw != kSwOk) return SimResponse::Status(sw);
  // Response data only when asked for and an Le came with the command.
  if (apdu.p2 == kSelectNoData || !apdu.hasLe) return SimResponse::Status(kSwOk);
  SimResponse response = FileControl(*Files().Selected());
  // An Le shorter than the template cuts it instead of failing.
  if (response.data.size() > apdu.le) response.data.resize(apdu.le);
  return response;
}

SimResponse CardSim::ReadBinary(const SimApdu& apdu) {
  // Bit 8 of P1 would name a short EF identifier, which this card lacks.
  if (apdu.p1 & 0x80) return SimResponse::Status(kSwFunctionNotSupported);
  if (!apdu.hasLe || !apdu.data.empty()) return SimResponse::Status(kSwWrongLength);
  const SimFile* ef = Files().CurrentEf();
  if (!ef) return SimResponse::Status(kSwNoCurrentEf);
  // P1 has its top bit clear here, so offsets reach 32767; P1 01 with P2 10 gives 272.
  const size_t offset = (size_t{apdu.p1} << 8) | apdu.p2;
  // An offset equal to the size passes and reads nothing.
  if (offset > ef->content.size()) return SimResponse::Status(kSwWrongOffset);
  const size_t count = std::min<size_t>(apdu.le, ef->content.size() - offset);
  SimResponse response;
  const auto first = ef->content.begin() + static_cast<std::ptrdiff_t>(offset);
  response.data.assign(first, first + static_cast<std::ptrdiff_t>(count));
  // A short read still returns its data: 100 bytes of content, offset 90 and Le 256 give 10 bytes
  // and kSwEndOfFile.
  response.sw = count < apdu.le ? kSwEndOfFile : kSwOk;
  return response;
}

SimResponse CardSim::GetChallenge(const SimApdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return SimResponse::Status(kSwWrongP1P2);
  if (!apdu.hasLe || !apdu.data.empty()) return SimResponse::Status(kSwWrongLength);
  SimResponse response;
  response.data.resize(apdu.le);
  for (u8& b : response.data) b = static_cast<u8>(random_());
  return response;
}
