// The IDPrime 940 P15 identity of the simulated card, the applet data
// objects (label, version, free memory) and the PIN reset that the
// administrator key allows.
#include "sim/IdPrimeSim.h"

namespace {

constexpr u16 kSwSecurity = 0x6982;
constexpr u16 kSwNotFound = 0x6A88;

// Appends one data object: the tag, a single length byte, then the characters without a
// terminator. The length byte limits the text to 255 characters; "IDPrime P15" goes out as C0 0B
// and 11 bytes.
void AppendText(std::vector<u8>* out, u8 tag, const char* text) {
  const std::string value(text);
  out->push_back(tag);
  out->push_back(static_cast<u8>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}

}  // namespace

IdPrimeSim::Bytes IdPrimeSim::P15Atr() {
  return {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
          0x85, 0x05, 0x10, 0x24, 0x12, 0x0F, 0xFF, 0x82, 0x90, 0x00};
}

IdPrimeSim::Bytes IdPrimeSim::P15Aid() {
  return {0xA0, 0x00, 0x00, 0x00, 0x18, 0x40, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
}

// For a P15 card the 7F30 body is 13 bytes of label plus 7 of version, so its length byte is 14
// hex.
SimResponse IdPrimeSim::AppletData(u16 tag) const {
  if (tag == 0x7F30) {
    Bytes body;
    AppendText(&body, 0xC0, isP15_ ? "IDPrime P15" : "IDPrime MD");
    AppendText(&body, 0xC1, "4.5.1");
    Bytes out = {0x7F, 0x30, static_cast<u8>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return SimResponse{out, kSwOk};
  }
  // A memory value of zero counts as absent and falls through to the not-found status.
  if (tag == 0xDF35 && appletMemory_)
    return SimResponse{
        {0xDF, 0x35, 0x02, static_cast<u8>(appletMemory_ >> 8), static_cast<u8>(appletMemory_)}, kSwOk};
  return SimResponse::Status(kSwNotFound);
}

// An unknown reference is reported before the missing authentication. Success clears the verified
// flag, so the new value must still be presented, while adminAuthenticated_ stays set.
SimResponse IdPrimeSim::AdminResetRetryCounter(const SimApdu& apdu) {
  auto pin = pins_.find(apdu.p2);
  if (pin == pins_.end()) return SimResponse::Status(kSwNotFound);
  if (!adminAuthenticated_) return SimResponse::Status(kSwSecurity);
  if (apdu.data.empty()) return SimResponse::Status(kSwWrongData);
  Pin& p = pin->second;
  p.value.assign(apdu.data.begin(), apdu.data.end());
  p.tries = p.maximum;
  p.verified = false;
  ++adminUnblocks_;
  return SimResponse::Status(kSwOk);
}
