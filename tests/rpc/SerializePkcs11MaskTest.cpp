// The masking of PINs in recorded requests (the network relay's dumps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/Serialize.h"
#include "rpc/SerializePKCS11.h"

namespace {

using Bytes = std::vector<u8>;

// Builds recorded request frames byte by byte, runs SerializePkcs11MaskPins over them in place and
// then searches them for the PIN text. Frame puts each request together from the small helpers,
// which append to the vector they are given, so the order of their calls is the order in the
// frame. With or without a connection id and a length prefix there are four layouts, and the
// masking must find the PINs in each without being told which one it has.
void Le32(Bytes* out, u32 v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<u8>(v >> (8 * i)));
}
void Item(Bytes* out, u8 tag, const std::string& value) {
  out->push_back(tag);
  Le32(out, static_cast<u32>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}
void U32Item(Bytes* out, u32 v) {
  out->push_back(kTagResult);
  Le32(out, 4);
  Le32(out, v);
}
// A request: the call number, in connection mode an id, the items; with
// the TCP length prefix when asked.
Bytes Frame(u32 call, bool connection, bool prefix, const std::vector<std::string>& blobs) {
  Bytes frame;
  Le32(&frame, call);
  if (connection) {
    // The id is followed by a zero byte that kConnectionIdLength does not count.
    const std::string id(kConnectionIdLength, 'C');
    frame.insert(frame.end(), id.begin(), id.end());
    frame.push_back(0);
  }
  U32Item(&frame, 1);
  U32Item(&frame, 1);
  for (const std::string& b : blobs) Item(&frame, kTagBlob, b);
  if (!prefix) return frame;
  const u32 n = static_cast<u32>(frame.size());
  // The prefix has its high byte first, unlike the numbers inside, and does not count itself. A
  // plain login with two six-character PINs has 4 + 9 + 9 + 11 + 11 = 44 bytes, so it starts 0, 0,
  // 0, 44.
  Bytes whole = {static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n)};
  whole.insert(whole.end(), frame.begin(), frame.end());
  return whole;
}
// Building the string from iterators keeps zero bytes, so the search covers the whole frame.
bool Holds(const Bytes& bytes, const std::string& text) {
  return std::string(bytes.begin(), bytes.end()).find(text) != std::string::npos;
}

TEST(SerializePkcs11MaskPins, HidesThePinsOfEachForm) {
  for (const u32 call : {pkcs11call::kLogin, pkcs11call::kInitPIN, pkcs11call::kSetPIN, pkcs11call::kInitToken}) {
    for (const bool connection : {false, true}) {
      for (const bool prefix : {false, true}) {
        Bytes frame = Frame(call, connection, prefix, {"123456", "654321"});
        const size_t size = frame.size();
        SerializePkcs11MaskPins(frame.data(), static_cast<u32>(frame.size()));
        EXPECT_EQ(frame.size(), size);
        EXPECT_FALSE(Holds(frame, "123456") || Holds(frame, "654321")) << call << connection << prefix;
        // Each PIN character is replaced by a star, so lengths and item borders stay as they were.
        EXPECT_TRUE(Holds(frame, "******")) << call << connection << prefix;
        if (connection) EXPECT_TRUE(Holds(frame, std::string(kConnectionIdLength, 'C')));
      }
    }
  }
}

TEST(SerializePkcs11MaskPins, LeavesOtherCallsAndMasksBrokenPinFrames) {
  Bytes other = Frame(pkcs11call::kCreateObject, false, true, {"123456"});
  const Bytes before = other;
  SerializePkcs11MaskPins(other.data(), static_cast<u32>(other.size()));
  EXPECT_EQ(other, before);
  // A login cut short: everything behind the call number goes.
  Bytes cut = Frame(pkcs11call::kLogin, false, false, {"123456"});
  // Leaves 31 of 33 bytes: the last item promises six characters but holds "1234", which is why
  // the check looks for those four.
  cut.resize(cut.size() - 2);
  SerializePkcs11MaskPins(cut.data(), static_cast<u32>(cut.size()));
  EXPECT_FALSE(Holds(cut, "1234"));
  SerializePkcs11MaskPins(nullptr, 10);
  // Too short to hold a four-byte call number, so it must be left alone.
  u8 tiny[2] = {0x16, 0x01};
  SerializePkcs11MaskPins(tiny, sizeof tiny);
  EXPECT_EQ(tiny[0], 0x16);
}

}  // namespace
