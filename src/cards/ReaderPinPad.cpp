// PIN entry on the reader's pin pad: the PC/SC part 10 verify and modify
// structures, the CCID feature list, and the exchange through SCardControl.
#include <algorithm>
#include <cstring>

#include "cards/CardRecords.h"
#include "cards/CardServices.h"
#include "cards/PcscSettings.h"
#include "cards/ReaderPCSC.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"

namespace {

// Stands in for a PC/SC result when the reader offers no usable set of features, so that case
// shares the error path of a failed control call.
constexpr u32 kSCardUnsupportedFeature = 0x80100022;
// Also returned for bad arguments, timeouts and failed control calls, so a caller cannot take it
// as proof that the user pressed cancel.
constexpr CK_RV kPinPadCancelled = 1;
constexpr CK_RV CKR_PIN_LEN_RANGE_CARD = 0xA1;
constexpr CK_RV CKR_PIN_INVALID_CARD = 0xA2;
constexpr u32 kKeyPollMs = 333;
constexpr CK_RV CKR_PIN_INCORRECT_CARD_PAD = 0xA0;
constexpr CK_RV CKR_PIN_LOCKED_CARD_PAD = 0xA4;

// Writing byte by byte gives little-endian order on any host: 0x0408 becomes 08 04.
void PutLe16(std::vector<u8>* out, u16 value) {
  out->push_back(static_cast<u8>(value));
  out->push_back(static_cast<u8>(value >> 8));
}

void PutLe32(std::vector<u8>* out, u32 value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<u8>(value >> (8 * i)));
}

// The high byte is the minimum and the low byte the maximum number of digits. Zero means no limits
// were set and gives 4 to 8; a maximum above 8 is cut, so 0x060C becomes 0x0608.
u16 PinLengthWord(u16 limits) {
  if (limits == 0) return 0x0408;
  u8 minimum = static_cast<u8>(limits >> 8);
  u8 maximum = static_cast<u8>(limits);
  if (maximum > 8) maximum = 8;
  return static_cast<u16>((minimum << 8) | maximum);
}

const char* KeyName(u8 key) {
  switch (key) {
    case 0x00:
      return "NONE";
    case 0x08:
      return "BACK";
    case 0x0A:
      return "NEXT";
    case 0x0D:
      return "OK";
    case 0x0E:
      return "TIMEOUT";
    case 0x1B:
      return "CANCEL";
    case 0x2B:
      return "KEY";
    case 0x40:
      return "ABORT";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

// The fixed part takes 19 bytes and the command follows it unchanged. The fields are packed
// without padding, so their order and widths are the format itself and cannot be rearranged.
std::vector<u8> PinPadVerifyStructure(const u8* command, u32 length, bool bcd, u16 pinLength, u16 language) {
  const u16 word = PinLengthWord(pinLength);
  const u8 maximum = static_cast<u8>(word);
  std::vector<u8> s;
  s.reserve(19 + size_t{length});
  s.push_back(0);                                                        // bTimerOut
  s.push_back(0);                                                        // bTimerOut2
  s.push_back(bcd ? 0x89 : 0x82);                                        // bmFormatString
  // The low half is the PIN block size in bytes, and for BCD the high half says that a 4-bit PIN
  // length is inserted. A maximum of 8 gives 0x48 for BCD and 0x08 otherwise.
  s.push_back(static_cast<u8>(bcd ? ((maximum & 0x0F) | 0x40) : (maximum & 0x0F)));  // bmPINBlockString
  s.push_back(bcd ? 4 : 0);                                              // bmPINLengthFormat
  PutLe16(&s, word);                                                     // wPINMaxExtraDigit
  s.push_back(0x02);                                                     // bEntryValidationCondition
  s.push_back(0xFF);                                                     // bNumberMessage
  PutLe16(&s, language);                                                 // wLangId
  s.push_back(0);                                                        // bMsgIndex
  s.insert(s.end(), 3, 0);                                               // bTeoPrologue
  PutLe32(&s, length);                                                   // ulDataLength
  if (length) s.insert(s.end(), command, command + length);
  return s;
}

// The command must hold at least its 5 header bytes, because the subtractions below are unsigned
// and would wrap. PinPadCommand rejects shorter ones before calling. The fixed part takes 24
// bytes.
std::vector<u8> PinPadModifyStructure(const u8* command, u32 length, bool bcd, u16 pinLength, u16 offsets,
                                      u16 language) {
  const u16 word = PinLengthWord(pinLength);
  u8 oldOffset;
  u8 newOffset;
  // Given offsets carry the old PIN's position in the high byte and the new PIN's in the low byte.
  // Zero means they are derived from the command length.
  if (offsets) {
    oldOffset = static_cast<u8>(offsets >> 8);
    newOffset = static_cast<u8>(offsets);
  } else {
    // Without BCD, a 21-byte command has 16 data bytes, so the old PIN goes to offset 0 and the
    // new one to offset 8, each in a block of 8.
    const u32 t = (length - 5 - (bcd ? 1 : 0)) % 256;
    oldOffset = static_cast<u8>(t % 2);
    newOffset = static_cast<u8>((t + 1) / 2);
  }
  std::vector<u8> s;
  s.reserve(24 + size_t{length});
  s.push_back(0);                                       // bTimerOut
  s.push_back(0);                                       // bTimerOut2
  s.push_back(bcd ? 1 : 2);                             // bmFormatString
  s.push_back(static_cast<u8>((length - 5) / 2));       // bmPINBlockString
  s.push_back(0);                                       // bmPINLengthFormat
  s.push_back(oldOffset);                               // bInsertionOffsetOld
  s.push_back(newOffset);                               // bInsertionOffsetNew
  PutLe16(&s, word);                                    // wPINMaxExtraDigit
  // Asks for the current PIN and for a repeat of the new one. Together with the new PIN that makes
  // three entries, the number PinPadCommand waits for in a change.
  s.push_back(0x03);                                    // bConfirmPIN
  s.push_back(0x02);                                    // bEntryValidationCondition
  s.push_back(0x03);                                    // bNumberMessage
  PutLe16(&s, language);                                // wLangId
  s.insert(s.end(), 3, 0);                              // bMsgIndex1..3
  s.insert(s.end(), 3, 0);                              // bTeoPrologue
  PutLe32(&s, length);                                  // ulDataLength
  if (length) s.insert(s.end(), command, command + length);
  return s;
}

// Slots without an entry stay 0, which PinPadCommand reads as a feature the reader lacks. An empty
// list is valid and leaves every slot 0, while a null list fails.
bool PinPadParseFeatures(const u8* list, u32 length, u32 codes[kFeatureSlots]) {
  for (u32 i = 0; i < kFeatureSlots; ++i) codes[i] = 0;
  if (!list || length % 6 != 0) return false;
  // Going backwards lets the first entry of a repeated tag win, since it is written last.
  for (u32 at = length; at >= 6; at -= 6) {
    const u8* entry = list + at - 6;
    if (entry[1] != 4) continue;
    const u8 tag = entry[0];
    // The check also keeps the tag inside the array: tags 8 to 10 and those above 11 are skipped.
    const bool known = (tag >= kFeatureVerifyPinStart && tag <= kFeatureModifyPinDirect) || tag == kFeatureAbort;
    if (!known) continue;
    // The entry 06 04 42 33 00 06 stores 0x42330006 in slot 6.
    codes[tag] = (u32{entry[2]} << 24) | (u32{entry[3]} << 16) | (u32{entry[4]} << 8) | entry[5];
  }
  return true;
}

// Only the listed status words become errors. Others, such as 90 00 or 69 82, return CKR_OK so
// that the caller finds them in the response and judges them itself.
CK_RV PinPadMapAnswer(const u8* answer, u32 length) {
  if (!answer || length < 2) {
    TraceMessage("PCSC - Bad pin pad response");
    return kPinPadCancelled;
  }
  // More than two bytes means data came with the status word, so the answer is passed on without
  // looking at it.
  if (length != 2) return CKR_OK;
  const u8 sw1 = answer[0];
  const u8 sw2 = answer[1];
  // The low half of the second byte is the number of tries left: 63 C2 is a wrong PIN with two
  // tries remaining, 63 C0 a locked one.
  if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
    TraceMessage("PCSC - Failed to call pin pad: 'PIN INCORRECT'");
    return (sw2 & 0x0F) > 0 ? CKR_PIN_INCORRECT_CARD_PAD : CKR_PIN_LOCKED_CARD_PAD;
  }
  if (sw1 == 0x64) {
    switch (sw2) {
      case 0x00:
        TraceMessage("PCSC - Failed to call pin pad: 'TIMEOUT'");
        return kPinPadCancelled;
      case 0x01:
        TraceMessage("PCSC - Failed to call pin pad: 'CANCEL'");
        return kPinPadCancelled;
      case 0x02:
        TraceMessage("PCSC - Failed to call pin pad: 'NOT EQUAL'");
        return CKR_PIN_LEN_RANGE_CARD;
      case 0x03:
        TraceMessage("PCSC - Failed to call pin pad: 'BAD LENGTH'");
        return CKR_PIN_INVALID_CARD;
      default:
        TraceMessage("PCSC - Failed to call pin pad: 0x%.2X", sw2);
        return kPinPadCancelled;
    }
  }
  if (sw1 == 0x69 && sw2 == 0x83) {
    TraceMessage("PCSC - Failed to call pin pad: 'PIN LOCKED'");
    return CKR_PIN_LOCKED_CARD_PAD;
  }
  if (sw1 == 0x6B && sw2 == 0x80) {
    TraceMessage("PCSC - Failed to call pin pad: 'BAD PARAMETER'");
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CReaderPCSC::VerifyPinPad(const u8* command, u32 length, u8* response, u32* responseLength) {
  return PinPadCommand(command, length, response, responseLength);
}

CK_RV CReaderPCSC::ChangePinPad(const u8* command, u32 length, u8* response, u32* responseLength) {
  return PinPadCommand(command, length, response, responseLength);
}

CK_RV CReaderPCSC::UnlockPinPad(const u8*, u32, u8*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Builds the structure, runs the entry in steps or in one direct call, then maps the reader's
// answer. On failures after the argument checks the response length is set to 0.
CK_RV CReaderPCSC::PinPadCommand(const u8* command, u32 length, u8* response, u32* responseLength) {
  if (!responseLength || (length && !command)) return kPinPadCancelled;
  const bool modify = (pinPadCommand_ & 0x0F) == kPinPadChange;
  const bool bcd = pinPadCommand_ & kPinPadBcd;
  const u16 language = PcscGetState().pinPadLanguage;
  if (modify && length < 5) return kPinPadCancelled;
  std::vector<u8> structure = modify ? PinPadModifyStructure(command, length, bcd, pinLength_, pinOffsets_, language)
                                     : PinPadVerifyStructure(command, length, bcd, pinLength_, language);
  const u32 start = features_[modify ? kFeatureModifyPinStart : kFeatureVerifyPinStart];
  const u32 finish = features_[modify ? kFeatureModifyPinFinish : kFeatureVerifyPinFinish];
  const u32 direct = features_[modify ? kFeatureModifyPinDirect : kFeatureVerifyPinDirect];
  const u32 keyPressed = features_[kFeatureGetKeyPressed];
  const u32 entries = modify ? 3 : 1;
  // The extra 10 bytes leave room for a status word even when the caller offers little or no
  // space. The length is widened first, so the addition cannot wrap.
  std::vector<u8> answer(size_t{*responseLength} + 10);
  u32 returned = 0;
  u32 rv = SCARD_S_SUCCESS;
  // The stepwise way is preferred because it reports key presses, which are needed to show
  // progress. It takes all three codes; with any of them missing, the direct feature is tried.
  if (start && finish && keyPressed) {
    auto publish = [&](u32 entry, u32 digits) {
      // The value packs the operation, the number of finished entries and the digits typed in the
      // current one. In a change, three digits into the second entry give the bytes 00 02 01 03.
      const u32 value = ((modify ? 2u : 1u) << 16) | (entry << 8) | digits;
      const u8 bytes[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                           static_cast<u8>(value)};
      CardServicePublishPinPadProgress(name_.c_str(), bytes, sizeof bytes);
    };
    publish(0, 0);
    u8 ignored[16];
    u32 ignoredLength = 0;
    rv = SendControl(start, structure.data(), static_cast<u32>(structure.size()), ignored, sizeof ignored,
                     &ignoredLength);
    u32 entry = 0;
    u32 digits = 0;
    // If the start call failed the loop is skipped, and a failed key poll leaves it without the
    // finish call. Both reach the common error return below.
    while (rv == SCARD_S_SUCCESS) {
      OsSleep(kKeyPollMs);
      u8 keys[16];
      u32 count = 0;
      rv = SendControl(keyPressed, nullptr, 0, keys, sizeof keys, &count);
      if (rv != SCARD_S_SUCCESS) break;
      bool done = false;
      for (u32 i = 0; i < count && !done; ++i) {
        const u8 key = keys[i];
        TraceMessage("PCSC - Feedback pin pad: %s", KeyName(key));
        // A timeout key ends an entry just as OK does, and the digit count starts again for the
        // next one.
        if (key == 0x0D || key == 0x0E) {
          ++entry;
          digits = 0;
        } else if (key == 0x2B) {
          // The reader reports the same code for every digit, so only the count is known here and
          // never the digits themselves.
          ++digits;
        } else if (key == 0x08) {
          if (digits) --digits;
        } else if (key == 0x0A) {
          digits = 0;
        }
        publish(entry, digits);
        done = entry >= entries || key == 0x1B || key == 0x40;
      }
      if (done) {
        // The finish call is also made after a cancel or abort key, as it fetches the reader's
        // answer, which PinPadMapAnswer then turns into the result.
        rv = SendControl(finish, nullptr, 0, answer.data(), static_cast<u32>(answer.size()), &returned);
        break;
      }
    }
    // A null message of length 0 follows the last progress report on success and failure alike, so
    // listeners are not left with an unfinished entry.
    CardServicePublishPinPadProgress(name_.c_str(), nullptr, 0);
  } else if (direct) {
    rv = SendControl(direct, structure.data(), static_cast<u32>(structure.size()), answer.data(),
                     static_cast<u32>(answer.size()), &returned);
  } else {
    rv = kSCardUnsupportedFeature;
  }
  // Wiped before the result is examined, so every outcome of the exchange passes through here.
  SecureWipe(structure.data(), static_cast<u32>(structure.size()));
  if (rv != SCARD_S_SUCCESS) {
    TraceMessage("PCSC - Failed to call pin pad: '%s'", OsGetErrorString(rv));
    *responseLength = 0;
    return kPinPadCancelled;
  }
  CK_RV result = PinPadMapAnswer(answer.data(), returned);
  if (result == CKR_OK) {
    // An answer longer than the caller's space is cut to fit. With a null response the length is
    // still reported.
    const u32 n = std::min(returned, *responseLength);
    if (response && n) std::memcpy(response, answer.data(), n);
    *responseLength = n;
  } else {
    *responseLength = 0;
  }
  return result;
}
