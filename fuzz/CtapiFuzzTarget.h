// The CT-API reader's parsers of terminal answers: the manufacturer record
// and the functional units of GET STATUS, the answer to REQUEST ICC and
// RESET ICC, the ICC status and the keypad's answers, each taken from the
// input by a CT_data that answers in order. A broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
//
// Input: one mode byte (its bits: keypad detection, BCD pin pad, a VERIFY
// with a PIN block), then answers of a 16-bit big-endian length and that
// many bytes, one for each CT_data call; past the last one CT_data fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "cards/ReaderCTAPI.h"

namespace fuzz {

inline void CtapiRequire(bool condition) {
  if (!condition) __builtin_trap();
}

struct CtapiScript {
  std::vector<std::vector<uint8_t>> answers;
  size_t next = 0;
};
inline CtapiScript*& CtapiCurrent() {
  static CtapiScript* script = nullptr;
  return script;
}

inline CtResult CtapiFuzzInit(u16, u16) { return kCtOk; }
inline CtResult CtapiFuzzClose(u16) { return kCtOk; }
inline CtResult CtapiFuzzData(u16, u8* dad, u8* sad, u16 lenc, const u8* command, u16* lenr, u8* response) {
  CtapiScript* script = CtapiCurrent();
  CtapiRequire(dad && sad && lenr && response && (lenc == 0 || command));
  if (!script || script->next >= script->answers.size()) return kCtErrTrans;
  const std::vector<uint8_t>& answer = script->answers[script->next++];
  if (answer.size() > *lenr) return kCtErrMemory;
  if (!answer.empty()) std::memcpy(response, answer.data(), answer.size());
  *lenr = static_cast<u16>(answer.size());
  return kCtOk;
}

class CtapiFuzzReader : public CReaderCTAPI {
 public:
  CtapiFuzzReader() : CReaderCTAPI("1,3,fuzz") {}
  bool Start() {
    ctInit_ = &CtapiFuzzInit;
    ctClose_ = &CtapiFuzzClose;
    ctData_ = &CtapiFuzzData;
    return StartTerminal();
  }
};

inline void CtapiFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  const uint8_t mode = data[0];
  CtapiScript script;
  size_t at = 1;
  while (size - at >= 2) {
    const size_t n = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    script.answers.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  CtapiCurrent() = &script;
  CtapiFuzzReader reader;
  if (reader.Start()) {
    char name[40];
    reader.GetName(name, sizeof name, false);
    CtapiRequire(std::strlen(name) < 32);
    char maker[16];
    reader.GetManufacturer(maker, sizeof maker);
    u8 atr[64];
    u32 length = random.Below(sizeof atr + 1);
    const u32 room = length;
    if (reader.OpenCard(atr, &length, nullptr, 0) == CKR_OK) CtapiRequire(length <= room);
    reader.IsCardPresent();
    std::vector<u8> command = {0x00, 0x20, 0x00, 0x80, 0x08};
    command.insert(command.end(), 8, (mode & 4) ? 0x24 : 0xFF);
    if (mode & 4) command[6] = 0x12;
    for (u8 pending : {kPinPadVerify, kPinPadChange, u8{0}}) {
      reader.SetPinPadCommand(static_cast<u8>(pending | ((mode & 2) ? kPinPadBcd : 0)));
      u8 answer[64];
      u32 answerLength = random.Below(sizeof answer + 1);
      const u32 capacity = answerLength;
      if (reader.TransmitRaw(command.data(), static_cast<u32>(command.size()), answer, &answerLength, 0) == CKR_OK)
        CtapiRequire(answerLength <= capacity);
      CtapiRequire(reader.GetPinPadCommand() == 0);
    }
  }
  CtapiCurrent() = nullptr;
}

}  // namespace fuzz
