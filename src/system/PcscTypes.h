// PC/SC types and constants as the system's PC/SC library lays them out on
// this platform (pcsc-lite): its DWORD and LONG are the C long types, the
// reader state carries 33 ATR bytes and the protocol header is two longs.
// Written from the published interface; values of result codes are the
// common PC/SC ones.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"

using PcscDword = unsigned long;
using PcscLong = long;
using PcscContext = long;  // SCARDCONTEXT
using PcscHandle = long;   // SCARDHANDLE

constexpr u32 kPcscMaxAtrSize = 33;

// SCARD_READERSTATE.
struct PcscReaderState {
  const char* szReader;
  void* pvUserData;
  PcscDword dwCurrentState;
  PcscDword dwEventState;
  PcscDword cbAtr;
  u8 rgbAtr[kPcscMaxAtrSize];
};

// The same entry with a UTF-16 reader name, for libraries that take wide
// text.
struct PcscReaderStateW {
  const char16_t* szReader;
  void* pvUserData;
  PcscDword dwCurrentState;
  PcscDword dwEventState;
  PcscDword cbAtr;
  u8 rgbAtr[kPcscMaxAtrSize];
};

// SCARD_IO_REQUEST: the protocol and the length of the whole header.
struct PcscIoRequest {
  PcscDword dwProtocol;
  PcscDword cbPciLength;
};
static_assert(sizeof(PcscIoRequest) == 2 * sizeof(long), "protocol header of two longs");

// ---- result codes ----
constexpr u32 SCARD_S_SUCCESS = 0x00000000;
constexpr u32 SCARD_F_INTERNAL_ERROR = 0x80100001;
constexpr u32 SCARD_E_CANCELLED = 0x80100002;
constexpr u32 SCARD_E_INVALID_HANDLE = 0x80100003;
constexpr u32 SCARD_E_INVALID_PARAMETER = 0x80100004;
constexpr u32 SCARD_E_NO_MEMORY = 0x80100006;
constexpr u32 SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
constexpr u32 SCARD_E_UNKNOWN_READER = 0x80100009;
constexpr u32 SCARD_E_TIMEOUT = 0x8010000A;
constexpr u32 SCARD_E_SHARING_VIOLATION = 0x8010000B;
constexpr u32 SCARD_E_NO_SMARTCARD = 0x8010000C;
constexpr u32 SCARD_E_PROTO_MISMATCH = 0x8010000F;
constexpr u32 SCARD_E_NOT_READY = 0x80100010;
constexpr u32 SCARD_E_INVALID_VALUE = 0x80100011;
constexpr u32 SCARD_F_COMM_ERROR = 0x80100013;
constexpr u32 SCARD_E_NOT_TRANSACTED = 0x80100016;
constexpr u32 SCARD_E_READER_UNAVAILABLE = 0x80100017;
constexpr u32 SCARD_E_NO_SERVICE = 0x8010001D;
constexpr u32 SCARD_E_SERVICE_STOPPED = 0x8010001E;
constexpr u32 SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
constexpr u32 SCARD_W_UNRESPONSIVE_CARD = 0x80100066;
constexpr u32 SCARD_W_UNPOWERED_CARD = 0x80100067;
constexpr u32 SCARD_W_RESET_CARD = 0x80100068;
constexpr u32 SCARD_W_REMOVED_CARD = 0x80100069;

// ---- context scope, share modes, protocols, dispositions ----
constexpr PcscDword SCARD_SCOPE_USER = 0;
constexpr PcscDword SCARD_SCOPE_SYSTEM = 2;

constexpr PcscDword SCARD_SHARE_EXCLUSIVE = 1;
constexpr PcscDword SCARD_SHARE_SHARED = 2;
constexpr PcscDword SCARD_SHARE_DIRECT = 3;

constexpr PcscDword SCARD_PROTOCOL_UNDEFINED = 0;
constexpr PcscDword SCARD_PROTOCOL_T0 = 0x0001;
constexpr PcscDword SCARD_PROTOCOL_T1 = 0x0002;
constexpr PcscDword SCARD_PROTOCOL_RAW = 0x0004;  // pcsc-lite's value
constexpr PcscDword SCARD_PROTOCOL_ANY = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

constexpr PcscDword SCARD_LEAVE_CARD = 0;
constexpr PcscDword SCARD_RESET_CARD = 1;
constexpr PcscDword SCARD_UNPOWER_CARD = 2;
constexpr PcscDword SCARD_EJECT_CARD = 3;

// ---- reader states of SCardGetStatusChange ----
constexpr PcscDword SCARD_STATE_UNAWARE = 0x0000;
constexpr PcscDword SCARD_STATE_IGNORE = 0x0001;
constexpr PcscDword SCARD_STATE_CHANGED = 0x0002;
constexpr PcscDword SCARD_STATE_UNKNOWN = 0x0004;
constexpr PcscDword SCARD_STATE_UNAVAILABLE = 0x0008;
constexpr PcscDword SCARD_STATE_EMPTY = 0x0010;
constexpr PcscDword SCARD_STATE_PRESENT = 0x0020;
constexpr PcscDword SCARD_STATE_ATRMATCH = 0x0040;
constexpr PcscDword SCARD_STATE_EXCLUSIVE = 0x0080;
constexpr PcscDword SCARD_STATE_INUSE = 0x0100;
constexpr PcscDword SCARD_STATE_MUTE = 0x0200;
constexpr PcscDword SCARD_STATE_UNPOWERED = 0x0400;

// ---- card states of SCardStatus (pcsc-lite's bit values) ----
constexpr PcscDword SCARD_UNKNOWN = 0x0001;
constexpr PcscDword SCARD_ABSENT = 0x0002;
constexpr PcscDword SCARD_PRESENT = 0x0004;
constexpr PcscDword SCARD_SWALLOWED = 0x0008;
constexpr PcscDword SCARD_POWERED = 0x0010;
constexpr PcscDword SCARD_NEGOTIABLE = 0x0020;
constexpr PcscDword SCARD_SPECIFIC = 0x0040;

// Time-out of SCardGetStatusChange without end.
constexpr PcscDword kPcscInfinite = 0xFFFFFFFF;
// The length that asks the library to allocate the result itself.
constexpr PcscDword SCARD_AUTOALLOCATE = static_cast<PcscDword>(-1);

// Control codes of SCardControl: pcsc-lite's SCARD_CTL_CODE.
constexpr PcscDword PcscControlCode(PcscDword code) { return 0x42000000 + code; }
// The CCID feature request (the reader's list of its control codes).
constexpr PcscDword kPcscFeatureRequest = PcscControlCode(3400);
