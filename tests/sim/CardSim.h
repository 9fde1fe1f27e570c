// A simulated ISO/IEC 7816-4 card: an ATR, a file system and a table of
// instruction handlers. The base answers SELECT (by file id and by path),
// READ BINARY and GET CHALLENGE; card families derive from it and add or
// replace handlers for their own instructions.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "core/Types.h"
#include "sim/SimApdu.h"
#include "sim/SimFileSystem.h"
#include "sim/SimStatus.h"

struct SimResponse {
  std::vector<u8> data;
  u16 sw = kSwOk;

  static SimResponse Status(u16 sw) { return SimResponse{{}, sw}; }
};

class CardSim {
 public:
  // T=1 card with the historical bytes "vemox sim".
  static std::vector<u8> DefaultAtr();

  explicit CardSim(std::vector<u8> atr = DefaultAtr());
  virtual ~CardSim() = default;
  CardSim(const CardSim&) = delete;
  CardSim& operator=(const CardSim&) = delete;

  const std::vector<u8>& Atr() const { return atr_; }
  // Another ATR of the same card, before the card is inserted.
  void SetAtr(std::vector<u8> atr) { atr_ = std::move(atr); }
  // Set the files up before the card is inserted; afterwards only the
  // reader's thread touches them.
  SimFileSystem& Files() { return files_; }

  // One command APDU in; response data and the status word out.
  std::vector<u8> Process(std::span<const u8> command);
  // The reader switched the card on, reset it, or switched it off: the
  // selection starts again at the master file.
  virtual void PowerOn();
  virtual void Reset();
  virtual void PowerOff();

  // Command APDUs answered since construction.
  u32 CommandCount() const { return commands_.load(); }

  // ---- behaviour a test chooses (before or while the card is in) ----

  // T=0 transport rules: a case 4 command arrives without Le, so response
  // data waits behind 61xx for GET RESPONSE; an Le that does not match the
  // data at hand is answered 6Cxx with the exact length.
  void SetT0Behaviour(bool on) { t0_.store(on); }
  // Command chaining (CLA bit 0x10): the parts are joined and the last one
  // runs with all the data; without it chained parts get 6884.
  void SetChaining(bool on) { chaining_.store(on); }
  // The next commands are answered with these status words (and no data),
  // one each, before the card itself is asked.
  void InjectStatus(std::initializer_list<u16> words);

  enum class Hostile {
    None,
    ShortAnswer,  // one byte, no status word
    EmptyAnswer,  // nothing at all
    LongAnswer,   // more data than the command asked for
    Disconnect,   // the link to the reader goes down instead of an answer
  };
  // The next `count` commands get the hostile answer.
  void SetHostile(Hostile mode, u32 count = 1);
  // The next `count` commands with this instruction byte get the hostile
  // answer, or with Hostile::None the status word (and no data), whatever
  // comes between them.
  void ArmOnInstruction(u8 ins, Hostile mode, u16 status = 0, u32 count = 1);
  // True once when the reader link should drop now (for VpcdClient).
  bool TakeDisconnect();

  // Every command APDU as it arrived, in order (also the chained parts).
  std::vector<std::vector<u8>> Received() const;
  void ClearReceived();

 protected:
  using Handler = std::function<SimResponse(const SimApdu&)>;

  // Installs (or, with an empty handler, removes) the handler of an
  // instruction of the interindustry class.
  void SetHandler(u8 ins, Handler handler);
  // Commands of a proprietary class (bit 8 of CLA set); the base knows none.
  virtual SimResponse HandleProprietary(const SimApdu& apdu);
  // A command with secure messaging (CLA bits 0x0C), before chaining: true
  // with the plain command in its place, or false with the refusal. The
  // base leaves the command to HandleSecureMessaging.
  virtual bool UnwrapCommand(SimApdu* apdu, SimResponse* refusal);
  // The answer to a command that UnwrapCommand took, protected.
  virtual SimResponse WrapAnswer(SimResponse response);
  // Interindustry commands with secure-messaging bits in the class; the
  // base has no secure messaging.
  virtual SimResponse HandleSecureMessaging(const SimApdu& apdu);

  SimResponse Select(const SimApdu& apdu);
  SimResponse ReadBinary(const SimApdu& apdu);
  SimResponse GetChallenge(const SimApdu& apdu);

 private:
  void Restart();
  SimResponse Transport(const SimApdu& apdu);
  SimResponse TakePending(u32 le);
  SimResponse Dispatch(const SimApdu& apdu);
  SimResponse FileControl(const SimFile& file) const;

  std::vector<u8> atr_;
  SimFileSystem files_;
  std::map<u8, Handler> handlers_;
  std::mt19937 random_;
  mutable std::mutex lock_;
  std::atomic<u32> commands_{0};
  std::atomic<bool> t0_{false};
  std::atomic<bool> chaining_{false};
  std::vector<u16> injected_;
  Hostile hostile_ = Hostile::None;
  u32 hostileCount_ = 0;
  bool disconnectNow_ = false;
  u32 armed_ = 0;
  u8 armedIns_ = 0;
  Hostile armedMode_ = Hostile::None;
  u16 armedStatus_ = 0;
  std::vector<std::vector<u8>> received_;
  std::vector<u8> chainData_;
  bool chainOpen_ = false;
  std::vector<u8> pendingResponse_;  // T=0: waiting for GET RESPONSE
};
