// What readers report to the card layer: the input as a CCID feature list
// and pin-pad answers, the PIN structures built around commands of its
// length, and as the answers of an external reader's callbacks (its name,
// version and transfer size, the ATR and the responses, lengths claimed
// past the buffers included), read through the reader base. A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "cards/ReaderExtern.h"
#include "cards/ReaderPCSC.h"

namespace fuzz {

inline void ReadersRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void ReadersCheckPinPad(const uint8_t* data, size_t size, Random& random) {
  const u32 length = static_cast<u32>(size);
  u32 codes[kFeatureSlots];
  if (PinPadParseFeatures(data, length, codes)) {
    ReadersRequire(size % 6 == 0);
    for (u32 tag = 0; tag < kFeatureSlots; ++tag) {
      if (codes[tag] == 0) continue;
      // A code came from an entry of that tag and length 4.
      bool seen = false;
      for (size_t at = 0; at + 6 <= size && !seen; at += 6) seen = data[at] == tag && data[at + 1] == 4;
      ReadersRequire(seen);
    }
  } else {
    ReadersRequire(size % 6 != 0);
  }
  PinPadMapAnswer(data, length);
  const bool bcd = random.Coin();
  const u16 pinLength = static_cast<u16>(random.Next());
  const std::vector<u8> verify = PinPadVerifyStructure(data, length, bcd, pinLength, 0x0409);
  ReadersRequire(verify.size() == 19 + size);
  const std::vector<u8> modify =
      PinPadModifyStructure(data, length, bcd, pinLength, static_cast<u16>(random.Next()), 0x0409);
  ReadersRequire(modify.size() == 24 + size);
}

// An external reader whose callbacks answer with pieces of the input.
struct ReadersHost {
  const uint8_t* data;
  size_t size;
  size_t at;
  // The next n bytes (fewer when the input ends).
  size_t Take(u8* out, size_t n) {
    n = n < size - at ? n : size - at;
    if (n) std::memcpy(out, data + at, n);
    at += n;
    return n;
  }
  u8 Byte() {
    u8 b = 0;
    Take(&b, 1);
    return b;
  }
};

inline ReadersHost* ReadersOf(void* user) { return static_cast<ReadersHost*>(user); }

inline const ExternCallbacks kReadersCallbacks{
    nullptr,
    [](void* user, char* name, u32 nameSize, char* maker, u32 makerSize, u16* version, u32* maxTransfer) -> u32 {
      ReadersHost* h = ReadersOf(user);
      // Texts as the host writes them: not always terminated.
      h->Take(reinterpret_cast<u8*>(name), nameSize);
      h->Take(reinterpret_cast<u8*>(maker), makerSize);
      *version = static_cast<u16>(h->Byte() << 8 | h->Byte());
      *maxTransfer = h->Byte() * 7u;
      return h->Byte() & 1;
    },
    [](void*) {},
    [](void* user) -> bool { return ReadersOf(user)->Byte() != 0; },
    [](void* user, u8* atr, u32* atrLength, u32* protocol) -> u32 {
      ReadersHost* h = ReadersOf(user);
      const u32 room = *atrLength;
      const u32 n = static_cast<u32>(h->Take(atr, h->Byte() % (room + 1)));
      // Some hosts claim more than they wrote.
      *atrLength = h->Byte() & 1 ? n + h->Byte() : n;
      *protocol = h->Byte() % 3;
      return h->Byte() % 4 == 0 ? 1 : 0;
    },
    [](void*) {},
    [](void* user, const u8*, u32, u8* response, u32* responseLength) -> u32 {
      ReadersHost* h = ReadersOf(user);
      const u32 room = *responseLength;
      const u32 wanted = h->Byte();
      const u32 n = static_cast<u32>(h->Take(response, wanted < room ? wanted : room));
      *responseLength = h->Byte() % 8 == 0 ? n + 1 + h->Byte() : n;
      return h->Byte() % 16 == 0 ? 1 : 0;
    },
};

inline void ReadersCheckExtern(const uint8_t* data, size_t size, Random& random) {
  ReadersHost host{data, size, 0};
  ExternCallbacks callbacks = kReadersCallbacks;
  callbacks.user = &host;
  CReaderExtern reader(callbacks);
  if (!reader.Initialize()) return;
  // The name as a text, or blank-padded to a field (unterminated then).
  char name[64];
  const bool pad = random.Coin();
  if (reader.GetName(name, sizeof name, pad) == CKR_OK && !pad) {
    ReadersRequire(std::memchr(name, 0, sizeof name) != nullptr);
  }
  u8 atr[40];
  u32 atrLength = static_cast<u32>(random.Below(sizeof atr + 1));
  const u32 atrRoom = atrLength;
  reader.OpenCard(atr, &atrLength, nullptr, 0);
  ReadersRequire(atrLength <= atrRoom);
  (void)reader.IsCardPresent();
  for (int i = 0; i < 8 && host.at < host.size; ++i) {
    const u8 command[] = {0x00, 0xB0, 0x00, 0x00, static_cast<u8>(random.Below(256))};
    std::vector<u8> response(random.Below(300) + 2);
    u32 length = static_cast<u32>(response.size());
    const u32 room = length;
    if (reader.TransmitRaw(command, sizeof command, response.data(), &length, 0) == CKR_OK) {
      ReadersRequire(length <= room);
    }
  }
  reader.CloseCard();
}

inline void ReadersFuzzOne(const uint8_t* data, size_t size, Random& random) {
  ReadersCheckPinPad(data, size, random);
  ReadersCheckExtern(data, size, random);
}

}  // namespace fuzz
