// CReaderCTAPI: a card terminal driven through a CT-API library loaded by
// path (CT_init, CT_data, CT_close) with the CT-BCS terminal commands.
// Terminals are configured, not discovered: each numbered line of section
// "SmartCardReader CTAPI" names a terminal number, a port number and the
// library, and the reader factory creates one reader per line.
#pragma once

#include <mutex>

#include "cards/Reader.h"

class CConfig;

// A CT-API return code (signed 8-bit).
using CtResult = signed char;

// CT-API return codes (signed 8-bit).
constexpr CtResult kCtOk = 0;
constexpr CtResult kCtErrInvalid = -1;
constexpr CtResult kCtErrCt = -8;
constexpr CtResult kCtErrTrans = -10;
constexpr CtResult kCtErrMemory = -11;
constexpr CtResult kCtErrHost = -127;
constexpr CtResult kCtErrHtsi = -128;

// CT_data addresses.
constexpr u8 kCtAddressCard = 0;
constexpr u8 kCtAddressTerminal = 1;
constexpr u8 kCtAddressHost = 2;

// "Mode" bits of section "SmartCardReader CTAPI".
constexpr u32 kCtapiModeEnabled = 0x1;
constexpr u32 kCtapiModeDebug = 0x2;
constexpr u32 kCtapiModeKeypad = 0x4;

// "CTAPI_DEBUG" bits.
constexpr u32 kCtapiDebugDump = 0x1;
constexpr u32 kCtapiDebugDriver = 0x2;

constexpr u32 kCtapiListCapacity = 2600;
constexpr u32 kCtapiPathMax = 259;

using CtInitFunction = CtResult (*)(u16 ctn, u16 pn);
using CtCloseFunction = CtResult (*)(u16 ctn);
using CtDataFunction = CtResult (*)(u16 ctn, u8* dad, u8* sad, u16 lenc, const u8* command, u16* lenr, u8* response);

// Reads "Mode" and rebuilds the configured list of terminal lines.
void LoadCtapiSettings(CConfig* config);
void ReleaseCtapiList();
u32 CtapiGetMode();
// The configured lines, NUL-separated. Without a list 6; without a buffer
// *length becomes the needed size; a short buffer gives 0x150 with it.
CK_RV GetCtapiReaderList(char* buffer, u32* length);
// The name of a CT-API return code, or its decimal text in `scratch`.
const char* CtapiResultName(CtResult code, char* scratch, u32 size);

class CReaderCTAPI : public CReader {
 public:
  // A configured line: "ctn,pn,library path".
  explicit CReaderCTAPI(const char* line);
  ~CReaderCTAPI() override;

  CK_RV OpenCard(u8* atr, u32* atrLength, char* name, u32 nameSize) override;
  bool Initialize() override;
  bool Release() override;
  bool Connect() override;
  bool Disconnect() override;
  bool IsCardPresent() override;
  CK_RV CloseCard() override;
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) override;

  virtual CK_RV VerifyPinPad(const u8* command, u32 length, u8* response, u32* responseLength);
  virtual CK_RV ChangePinPad(const u8* command, u32 length, u8* response, u32* responseLength);
  virtual CK_RV UnlockPinPad(const u8* command, u32 length, u8* response, u32* responseLength);

  // One CT_data exchange; *responseLength is the capacity in, the answer's
  // length out. A CT-API code.
  CtResult SendCommand(u16 ctn, u8 destination, u8 source, const u8* command, u32 length, u8* response,
                 u32* responseLength);

  bool IsValid() const { return valid_; }
  u16 Terminal() const { return ctn_; }
  u16 Port() const { return pn_; }
  const char* LibraryPath() const { return path_; }

 protected:
  // With the library's functions bound: CT_init, RESET CT and the status
  // records. False leaves the terminal released.
  bool StartTerminal();

  CtInitFunction ctInit_ = nullptr;
  CtCloseFunction ctClose_ = nullptr;
  CtDataFunction ctData_ = nullptr;

 private:
  // Fills name, manufacturer and version from the manufacturer record.
  void TakeManufacturerRecord(const u8* record, u32 length);
  // The pin-pad commands share their framing; `modify` adds the new-PIN
  // position.
  CK_RV PinPadCommand(bool modify, const u8* command, u32 n, u8* response, u32* responseLength);
  void Dump(const char* prefix, u8 destination, u8 source, const u8* bytes, u32 length, bool answer,
            const u8* command, u32 commandLength);

  char path_[kCtapiPathMax + 1] = {};
  char names_[32 + 12] = {};
  OsHandle library_ = nullptr;
  u16 ctn_ = 0;
  u16 pn_ = 0;
  bool valid_ = false;
  u32 debug_ = 0;
  // The supervisor's presence checks and a token's commands come from
  // different threads; one exchange at a time reaches the library.
  std::mutex exchange_;
};
