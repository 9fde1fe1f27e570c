// The card layer's parsers of card and reader answers: the BER-TLV helpers,
// the tagged-record search, the ATR pattern lists, the CCID feature list and
// pin-pad answers, and whole exchanges through the card transport with the
// input as the card's answer. A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "cards/AtrTable.h"
#include "cards/Card.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "cards/ReaderPCSC.h"

namespace fuzz {

inline void CardRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// A reader whose card answers with the given bytes, cut to what the
// transport offers room for, as a real reader would.
class AnswerReader : public CReader {
 public:
  AnswerReader(const uint8_t* data, size_t size, bool t1) : data_(data), size_(size) {
    protocol_ = t1 ? kProtocolT1 : kProtocolT0;
  }
  CK_RV TransmitRaw(const u8*, u32, u8* response, u32* responseLength, u32) override {
    const u32 n = static_cast<u32>(size_ < *responseLength ? size_ : *responseLength);
    if (n) std::memcpy(response, data_, n);
    *responseLength = n;
    return CKR_OK;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

inline void CardCheckTlv(const uint8_t* data, size_t size, Random& random) {
  const u32 length = static_cast<u32>(size);
  u32 header = 0;
  u32 value = 0;
  if (CardParseTlvLength(data, length, &header, &value)) CardRequire(header + value <= length);
  CardTlvTotalLength(data, length, random.Below(8) + 1);
  std::vector<u8> copy(data, data + size);
  u32 stripped = length;
  if (size && CardStripTlvHeader(copy.empty() ? 0 : copy[0], copy.data(), &stripped) == CKR_OK) {
    CardRequire(stripped <= length);
    // A stripped value wraps back into the same element.
    std::vector<u8> again(stripped + 4);
    std::memcpy(again.data(), copy.data(), stripped);
    u32 rewrapped = stripped;
    CardRequire(CardPrependTlvHeader(data[0], again.data(), &rewrapped, static_cast<u32>(again.size())) == CKR_OK);
  }
  const u8* found = nullptr;
  u32 foundLength = 0;
  const u32 tag = size >= 4 ? (u32{data[0]} << 24) | (u32{data[1]} << 16) | (u32{data[2]} << 8) | data[3] : 0;
  if (CardFindTaggedRecord(tag, data, length, &found, &foundLength)) {
    CardRequire(found >= data && found + foundLength <= data + size);
  }
}

inline void CardCheckPatterns(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  const size_t split = text.find('|');
  const std::string list = text.substr(0, split);
  const std::string atr = split == std::string::npos ? "3B00" : text.substr(split + 1);
  MatchAtrPattern(list.c_str(), atr.c_str());
  u32 codes[kFeatureSlots];
  if (PinPadParseFeatures(data, static_cast<u32>(size), codes)) CardRequire(size % 6 == 0);
  PinPadMapAnswer(data, static_cast<u32>(size));
}

inline void CardCheckExchange(const uint8_t* data, size_t size, Random& random) {
  AnswerReader reader(data, size, random.Coin());
  CCard card(&reader);
  const u32 capacity = random.Below(300);
  std::vector<u8> response(capacity);
  u32 length = capacity;
  u16 sw = 0;
  std::vector<u8> command(random.Below(600));
  CK_RV rv = card.SendCommand(0x00, 0xB0, 0, 0, command.empty() ? nullptr : command.data(),
                              static_cast<u32>(command.size()), capacity ? response.data() : nullptr,
                              capacity ? &length : nullptr, &sw);
  if (rv == CKR_OK && capacity) CardRequire(length <= capacity);
  if (rv == CKR_OK) CardRequire(size >= 2);
  u8 challenge[24];
  ByteString out{random.Below(sizeof challenge + 1), challenge};
  const u32 wanted = out.length;
  if (card.GetChallenge(0, &out) == CKR_OK) CardRequire(out.length == wanted);
  CardRequire(out.length <= wanted);
}

inline void CardAnswerFuzzOne(const uint8_t* data, size_t size, Random& random) {
  CardCheckTlv(data, size, random);
  CardCheckPatterns(data, size);
  CardCheckExchange(data, size, random);
}

}  // namespace fuzz
