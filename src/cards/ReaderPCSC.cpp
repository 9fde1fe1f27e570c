/*
 * Drives one PC/SC reader: its contexts, card handle, transactions, commands and pin-pad features.
 * Initialize opens a context for card work and, outside single-connection mode, a second one for
 * status, then starts the status thread. Connect obtains the card handle and, for shared access, a
 * transaction; OpenCard and TransmitRaw work on that handle, and Disconnect ends the transaction
 * but may keep the handle for the next Connect. The value -1 stands for "no context" or "no
 * handle" throughout. A reader attached to a host's connection uses the host's handles, and
 * closing it leaves them open.
 */
#include "cards/ReaderPCSC.h"

#include <algorithm>
#include <cstring>

#include "cards/Card.h"
#include "cards/CardRecords.h"
#include "cards/CardServices.h"
#include "cards/PcscSettings.h"
#include "core/Encoding.h"
#include "core/TextHelper.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kAttrMaxIfsd = 0x30125;
constexpr u32 kAttrVendorName = 0x10100;
constexpr u32 kAttrVendorIfdType = 0x10101;
constexpr u32 kAttrVendorIfdVersion = 0x10102;
constexpr u32 kAttrVendorIfdSerial = 0x10103;
constexpr u32 kSCardCommDataLost = 0x8010002F;
constexpr u32 kInvalidHandle = 6;

// The PC/SC service itself is gone or stopping, so Connect gives up at once instead of retrying.
bool IsClosingRequestedError(u32 rv) { return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED; }

// Setting 0 asks for T=0, 1 for T=1, and other values let either protocol be negotiated.
PcscDword PreferredProtocols() {
  const u32 setting = ReaderGetSettings().protocol;
  return setting == 0 ? SCARD_PROTOCOL_T0 : setting == 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_ANY;
}

}  // namespace

CReaderPCSC::CReaderPCSC(const char* displayName, const char* implementation)
    : implementation_(implementation ? implementation : "") {
  kind_ = kReaderKindPcsc;
  // Holds until ReadReaderAttributes learns the reader's own limit.
  maxTransfer_ = ReaderGetSettings().maxTransfer;
  SetName(displayName);
}

CReaderPCSC::~CReaderPCSC() {
  // The lock-delay thread calls this object's overrides: end it first.
  StopLockDelayThread();
  CloseReader(true);
}

// The name serves for display, as the manufacturer and as the name passed to SCardConnect. It also
// decides checkInfo_, which gates the attribute and feature queries; a match in the deny list
// beats the allow list.
void CReaderPCSC::SetName(const char* name) {
  name_ = name ? name : "";
  pcscName_ = name_;
  manufacturer_ = name_;
  const PcscState& s = PcscGetState();
  const char* allow = s.checkInfoAllow ? s.checkInfoAllow : "";
  const char* deny = s.checkInfoDeny ? s.checkInfoDeny : "";
  checkInfo_ = IsNameInList(name_.c_str(), allow, true) && !IsNameInList(name_.c_str(), deny, false);
}

// Just a removed card is reported as a missing token; other failures, a reset card among them,
// become a device error.
CK_RV CReaderPCSC::MapError(u32 error) {
  if (error == SCARD_S_SUCCESS) return CKR_OK;
  return error == SCARD_W_REMOVED_CARD ? CKR_TOKEN_NOT_PRESENT_READER : CKR_DEVICE_ERROR;
}

// Falls back to the card context in single-connection mode or when no status context was opened.
PcscContext CReaderPCSC::StatusContext() const {
  return PcscModeOn(kPcscModeSingleConnection) || statusContext_ == -1 ? cardContext_ : statusContext_;
}

// Forgets the handle after a failure so that the next Connect starts afresh. A handle attached
// from a host is forgotten but not disconnected, since it belongs to the host.
void CReaderPCSC::DropHandle(PcscDword disposition) {
  NoteRelease();
  if (card_handle_ == -1) return;
  if (!static_) PcscLoader().SCardDisconnect(Impl(), card_handle_, disposition);
  card_handle_ = -1;
}

// Needs the handle made by Connect or AttachExternal and reads ATR, name, state and protocol with
// SCardStatus. Both outputs are optional: local buffers stand in for a missing ATR pointer, ATR
// length or name.
CK_RV CReaderPCSC::OpenCard(u8* atr, u32* atrLength, char* name, u32 nameSize) {
  if (card_handle_ == -1) {
    TraceMessage("PCSC - Not connected");
    return CKR_DEVICE_ERROR;
  }
  u8 ownAtr[64];
  char ownName[256];
  u32 ownAtrLength = sizeof ownAtr;
  if (!atr || !atrLength) {
    atr = ownAtr;
    atrLength = &ownAtrLength;
  }
  if (!name || nameSize == 0) {
    name = ownName;
    nameSize = sizeof ownName;
  }
  PcscDword nameLength = nameSize;
  PcscDword state = 0;
  PcscDword protocol = 0;
  PcscDword length = *atrLength;
  u32 rv = PcscLoader().SCardStatus(Impl(), card_handle_, name, &nameLength, &state, &protocol, atr, &length);
  if (rv != SCARD_S_SUCCESS) {
    DropHandle(PcscGetState().disposition);
    TraceMessage("PCSC - Open card failed for reader '%s', rc = %s", name_.c_str(), OsGetErrorString(rv));
    return MapError(rv);
  }
  // pcsc-lite reports the card state as bits; a card is there from
  // SCARD_PRESENT on.
  if (state & (SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC)) {
    *atrLength = static_cast<u32>(std::min<PcscDword>(length, *atrLength));
    // Ends the text even if the library filled the whole buffer.
    name[nameSize - 1] = 0;
    TraceMessage("PCSC - Card opened, ATR %u bytes (%x:%x)", *atrLength, static_cast<u32>(state),
                 static_cast<u32>(protocol));
    // Another protocol value leaves protocol_ as Connect set it.
    if (protocol == SCARD_PROTOCOL_T0) protocol_ = kProtocolT0;
    if (protocol == SCARD_PROTOCOL_T1) protocol_ = kProtocolT1;
    // The feature request needs a connected card handle, which is certain at this point.
    ReadFeatures();
    return CKR_OK;
  }
  TraceMessage("PCSC - Open card failed for reader '%s', card status %u", name_.c_str(), static_cast<u32>(state));
  return CKR_TOKEN_NOT_PRESENT_READER;
}

bool CReaderPCSC::Initialize() { return cardContext_ == -1 ? OpenReader(true) : true; }

bool CReaderPCSC::Release() { return CloseReader(true); }

bool CReaderPCSC::IsOpen() { return cardContext_ != -1; }

void CReaderPCSC::Cancel(bool inUse) {
  if (inUse) {
    // The abort goes out only while a pin-pad command is pending and the reader offers that
    // feature; a zero entry in features_ means it doesn't.
    if (pinPadCommand_ && features_[kFeatureAbort] && card_handle_ != -1) {
      u8 out[2];
      u32 returned = 0;
      SendControl(features_[kFeatureAbort], nullptr, 0, out, sizeof out, &returned);
    }
    // SCardCancel ends a status wait blocked on the context. Where both roles share one context,
    // it is cancelled once.
    if (cardContext_ != -1) PcscLoader().SCardCancel(Impl(), cardContext_);
    if (statusContext_ != -1 && statusContext_ != cardContext_) PcscLoader().SCardCancel(Impl(), statusContext_);
  }
  StopStatusThread(false);
}

// Returns true with card_handle_ ready for commands. It tries in turn a session still running in
// its lock delay, the handle kept by Disconnect, and a new connection with retries.
bool CReaderPCSC::Connect() {
  if (static_) return true;
  // The last session hasn't ended yet, so its handle is used on without a new transaction.
  if (card_handle_ != -1 && IsLockDelayRunning()) {
    TraceMessage("PCSC - Continue session towards reader '%s'", name_.c_str());
    return true;
  }
  NoteRelease();
  if (cardContext_ == -1) return false;
  // The stored flag spares a query; the reader is asked only when the flag says there is no card.
  if (!cardPresent_.load() && !IsCardPresent()) return false;
  const ReaderSettings& settings = ReaderGetSettings();
  const PcscDword protocols = PreferredProtocols();
  const bool exclusive = PcscModeOn(kPcscModeExclusive);
  const PcscDword share = exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED;
  const u32 disposition = PcscGetState().disposition;
  TraceMessage("PCSC - %s %s session towards reader '%s'", card_handle_ == -1 ? "Connect" : "Reconnect",
               exclusive ? "exclusive" : "shared", name_.c_str());
  CLoadPCSC& pcsc = PcscLoader();
  PcscDword active = 0;
  u32 rv = SCARD_S_SUCCESS;
  u32 limit = 0;
  // The handle kept from the last session: a new transaction is all it
  // needs. Only when that fails is it given up for a new connection.
  bool kept = false;
  if (card_handle_ != -1 && KeepsHandle()) {
    rv = BeginKeptSession();
    kept = rv == SCARD_S_SUCCESS;
    if (kept) {
      // Nothing is negotiated on a kept handle, so the protocol saved at its last connection feeds
      // the choice at the end.
      active = activeProtocol_;
    } else {
      TraceMessage("PCSC - Kept session towards reader '%s' failed, rc = %s", name_.c_str(), OsGetErrorString(rv));
      DropHandle(disposition);
    }
  }
  for (u32 attempt = 0; !kept;) {
    if (card_handle_ == -1) {
      rv = pcsc.SCardConnect(Impl(), cardContext_, pcscName_.c_str(), share, protocols, &card_handle_, &active);
      // Restores the "no handle" mark whatever the failed call left in the variable.
      if (rv != SCARD_S_SUCCESS) card_handle_ = -1;
    } else {
      rv = pcsc.SCardReconnect(Impl(), card_handle_, share, protocols, disposition, &active);
    }
    if (rv == SCARD_S_SUCCESS) {
      activeProtocol_ = active;
      // An exclusive connection already shuts out other programs and needs no transaction. A
      // shared one without it would let their commands mix with this session's, so a failure here
      // drops the handle and ends the loop.
      if (!exclusive) {
        u32 begin = pcsc.SCardBeginTransaction(Impl(), card_handle_);
        if (begin != SCARD_S_SUCCESS) {
          TraceMessage("PCSC - Begin transaction '%s' failed, rc = %s", name_.c_str(), OsGetErrorString(begin));
          DropHandle(disposition);
          rv = begin;
          break;
        }
      }
      ReadReaderAttributes();
      break;
    }
    TraceMessage("PCSC - Connecting reader '%s' failed, rc = %s [0x%.8X]", name_.c_str(), OsGetErrorString(rv), rv);
    // The next attempt then makes a new connection rather than reconnecting the failed handle.
    DropHandle(disposition);
    // The first error fixes the number of attempts: lockTimeout for a busy reader or bad handle,
    // otherwise 2. With 2, the first failure sleeps 99 and the second breaks off. With a
    // lockTimeout of 4, the sleeps are 99, 999 and 999 before the fourth and last try. A
    // lockTimeout of 0 or 1 ends after the first failure.
    if (attempt == 0) {
      const bool busy = rv == SCARD_E_SHARING_VIOLATION || rv == SCARD_E_INVALID_HANDLE || rv == kInvalidHandle;
      limit = busy ? settings.lockTimeout : 2;
    }
    if (IsClosingRequestedError(rv)) {
      RecoverFromError();
      TraceMessage("PCSC - Connecting reader '%s' failed", name_.c_str());
      break;
    }
    // After a communication error the same context is tried again without recovery.
    if (rv != SCARD_F_COMM_ERROR) RecoverFromError();
    ++attempt;
    if (attempt >= limit) {
      TraceMessage("PCSC - Connecting reader '%s' failed ... breaking", name_.c_str());
      break;
    }
    TraceMessage("PCSC - Connecting reader '%s' failed ... (%u of %u)", name_.c_str(), attempt, limit);
    OsSleep(attempt == 1 ? 99 : 999);
    // Without a card context there is nothing left to connect through.
    if (cardContext_ == -1) break;
  }
  if (card_handle_ == -1) {
    // Makes the next Connect ask the reader again instead of trusting the old flag.
    cardPresent_.store(false);
  } else if (active == SCARD_PROTOCOL_T0) {
    protocol_ = kProtocolT0;
    TraceMessage("PCSC - Reader '%s' connected with T=0", name_.c_str());
  } else if (active == SCARD_PROTOCOL_T1) {
    protocol_ = kProtocolT1;
    TraceMessage("PCSC - Reader '%s' connected with T=1", name_.c_str());
  } else {
    protocol_ = kProtocolT0;
    TraceMessage("PCSC - Reader '%s' connected with unknown protocol (%u), assuming T=0", name_.c_str(),
                 static_cast<u32>(active));
  }
  return rv == SCARD_S_SUCCESS && card_handle_ != -1;
}

// pcsc-lite powers a card down soon after its last connection closes (well
// under a second with some drivers), and another program may reset it
// then: either way the card forgets its selected file, verified PINs and
// secure messaging without a word to the next connection. So the shared
// connection stays between sessions, and only the transaction ends; an
// exclusive connection or a disposition other than "leave" still goes.
bool CReaderPCSC::KeepsHandle() const {
  // This mode overrides both conditions below, so even an exclusive connection is kept.
  if (PcscModeOn(kPcscModeStayConnected)) return true;
  return !PcscModeOn(kPcscModeExclusive) && PcscGetState().disposition == SCARD_LEAVE_CARD;
}

// A new transaction on the kept handle. A card reset by another connection
// since the last session is taken note of (the warning stays until the
// handle is reconnected) and told to the layers above, whose card state is
// gone; the session then goes on with the reset card.
u32 CReaderPCSC::BeginKeptSession() {
  CLoadPCSC& pcsc = PcscLoader();
  // A kept exclusive connection has no transaction to renew.
  if (PcscModeOn(kPcscModeExclusive)) return SCARD_S_SUCCESS;
  u32 rv = pcsc.SCardBeginTransaction(Impl(), card_handle_);
  if (rv != SCARD_W_RESET_CARD) return rv;
  TraceMessage("PCSC - Card in reader '%s' was reset", name_.c_str());
  NoteRelease();
  CardServiceSmartCardReset(name_.c_str());
  const PcscDword protocols = PreferredProtocols();
  PcscDword active = 0;
  // SCARD_LEAVE_CARD keeps the reconnection from resetting the card a second time. The protocol
  // may come out differently after a reset, so the new one is saved.
  rv = pcsc.SCardReconnect(Impl(), card_handle_, SCARD_SHARE_SHARED, protocols, SCARD_LEAVE_CARD, &active);
  if (rv != SCARD_S_SUCCESS) return rv;
  activeProtocol_ = active;
  // The first attempt gave no transaction, only the reset warning, so it has to be begun again.
  return pcsc.SCardBeginTransaction(Impl(), card_handle_);
}

bool CReaderPCSC::Disconnect() {
  CReader::Disconnect();
  if (static_ || card_handle_ == -1) return true;
  const u32 disposition = PcscGetState().disposition;
  CLoadPCSC& pcsc = PcscLoader();
  // Done even when the handle is kept, so that other programs can reach the card between sessions.
  if (!PcscModeOn(kPcscModeExclusive)) pcsc.SCardEndTransaction(Impl(), card_handle_, disposition);
  if (KeepsHandle()) return true;
  pcsc.SCardDisconnect(Impl(), card_handle_, disposition);
  card_handle_ = -1;
  TraceMessage("PCSC - Reader '%s' disconnected (%s)", name_.c_str(), PcscDispositionName(disposition));
  return true;
}

// Asks for the transmit count as a probe that sends the card no command. An internal error still
// counts as connected; other errors don't.
bool CReaderPCSC::IsConnectionValid() {
  if (card_handle_ == -1) return false;
  PcscDword count = 0;
  u32 rv = PcscLoader().SCardGetTransmitCount(Impl(), card_handle_, &count);
  return rv == SCARD_S_SUCCESS || rv == SCARD_F_INTERNAL_ERROR;
}

// Nothing to do for the card here: Disconnect ends the session.
CK_RV CReaderPCSC::CloseCard() { return CKR_OK; }

// Sends one command, either as a plain exchange or through the pin pad if pinPadCommand_ is set.
// *responseLength is the buffer's capacity on entry and the answer's length on return, and becomes
// 0 when the plain exchange fails.
CK_RV CReaderPCSC::TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) {
  if (card_handle_ == -1 || !responseLength) {
    TraceMessage("PCSC - Not connected");
    pinPadCommand_ = 0;
    return CKR_DEVICE_ERROR;
  }
  CK_RV result;
  if (pinPadCommand_ & kPinPadVerify) {
    TraceMessage("PCSC - Pin pad verify command");
    result = VerifyPinPad(command, length, response, responseLength);
  } else if (pinPadCommand_ & kPinPadChange) {
    TraceMessage("PCSC - Pin pad change command");
    result = ChangePinPad(command, length, response, responseLength);
  } else if (pinPadCommand_ & kPinPadUnlock) {
    TraceMessage("PCSC - Pin pad unlock command");
    result = UnlockPinPad(command, length, response, responseLength);
  } else {
    CLoadPCSC& pcsc = PcscLoader();
    const PcscIoRequest pci{protocol_ == kProtocolT1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0, 8};
    const u32 capacity = *responseLength;
    PcscDword got = capacity;
    u32 rv = pcsc.SCardTransmit(Impl(), card_handle_, &pci, command, length, nullptr, response, &got);
    if (rv != SCARD_S_SUCCESS) {
      TraceMessage("PCSC - Send command (%u bytes) failed for reader '%s', rc = %s", length, name_.c_str(),
                   OsGetErrorString(rv));
      // Lost data gets one repeat of the same command. `got` is set back to the capacity because
      // the failed call may have changed it.
      if (rv == kSCardCommDataLost) {
        got = capacity;
        rv = pcsc.SCardTransmit(Impl(), card_handle_, &pci, command, length, nullptr, response, &got);
        if (rv != SCARD_S_SUCCESS) {
          TraceMessage("PCSC - Send command (%u bytes) failed for reader '%s', rc = %s", length, name_.c_str(),
                       OsGetErrorString(rv));
        }
      }
    }
    // A length above the capacity counts as a device error even if the call itself succeeded.
    if (rv == SCARD_S_SUCCESS && got <= capacity) {
      *responseLength = static_cast<u32>(got);
      result = CKR_OK;
    } else {
      *responseLength = 0;
      result = rv == SCARD_S_SUCCESS ? CKR_DEVICE_ERROR : MapError(rv);
      // A reset wipes the card's selected file and verified PINs, so the layers above must drop
      // what they assumed about them.
      if (rv == SCARD_W_RESET_CARD) CardServiceSmartCardReset(name_.c_str());
      // Recovery is skipped while the reader is closing.
      if (!closing_.load() && ReaderGetSettings().reloadOnError > 0) RecoverFromError();
    }
  }
  // The request covers a single command. Left set, it would send the next ordinary command to the
  // pin pad.
  pinPadCommand_ = 0;
  return result;
}

// *length is the capacity on entry and the attribute's size on success; a failure leaves it
// unchanged.
CK_RV CReaderPCSC::GetAttribute(u32 id, u8* buffer, u32* length) {
  if (card_handle_ == -1 || !length) return CKR_DEVICE_ERROR;
  PcscDword size = *length;
  u32 rv = PcscLoader().SCardGetAttrib(Impl(), card_handle_, id, buffer, &size);
  if (rv != SCARD_S_SUCCESS) return MapError(rv);
  *length = static_cast<u32>(size);
  return CKR_OK;
}

// Returns the PC/SC code itself, not a CK_RV, and leaves the check for a handle to its callers.
// The reported count is limited to outSize and is 0 on failure.
u32 CReaderPCSC::SendControl(u32 code, const u8* input, u32 inLength, u8* output, u32 outSize, u32* returned) {
  PcscDword got = 0;
  u32 rv = PcscLoader().SCardControl(Impl(), card_handle_, code, input, inLength, output, outSize, &got);
  if (returned) *returned = rv == SCARD_S_SUCCESS ? static_cast<u32>(std::min<PcscDword>(got, outSize)) : 0;
  return rv;
}

// output->length is the capacity on entry and the number of bytes received on return, 0 after a
// failed call.
CK_RV CReaderPCSC::Control(u32 code, const ByteString* input, ByteString* output) {
  if (card_handle_ == -1) return CKR_DEVICE_ERROR;
  u32 returned = 0;
  u32 rv = SendControl(code, input ? input->value : nullptr, input ? input->length : 0,
                       output ? output->value : nullptr, output ? output->length : 0, &returned);
  if (output) output->length = returned;
  return MapError(rv);
}

// Takes over a connection the host has already made; no status thread is started. If PcscAcquire
// fails, nothing is stored, so a later CloseReader finds no context and has nothing to give back.
bool CReaderPCSC::AttachExternal(PcscContext context, PcscHandle card) {
  if (!PcscAcquire()) return false;
  cardContext_ = context;
  // One context fills both roles, which Cancel and CloseReader recognise by comparing the two.
  statusContext_ = context;
  card_handle_ = card;
  cardPresent_.store(true);
  static_ = true;
  TraceMessage("PCSC - External reader available [0x%.8X:0x%.8X]", static_cast<u32>(context), static_cast<u32>(card));
  RefreshNameFromCard();
  return true;
}

// Replaces the placeholder name given at creation with the one SCardStatus reports. Without a card
// the old name stays.
void CReaderPCSC::RefreshNameFromCard() {
  char name[256] = {};
  if (OpenCard(nullptr, nullptr, name, sizeof name) == CKR_OK && name[0]) SetName(name);
}

// With `acquire` false, PcscAcquire isn't called here and a failure doesn't call PcscRelease
// either.
bool CReaderPCSC::OpenReader(bool acquire) {
  if (pcscName_.empty()) return false;
  TraceMessage("PCSC - Initializing '%s' (%s)", pcscName_.c_str(), Impl() ? Impl() : "Default");
  CReader::Initialize();
  u32 rv = SCARD_S_SUCCESS;
  if (acquire && !PcscAcquire()) rv = SCARD_E_UNKNOWN_READER;
  PcscContext context = -1;
  if (rv == SCARD_S_SUCCESS) {
    rv = EstablishContext(&context, Impl());
    if (rv == SCARD_S_SUCCESS) cardContext_ = context;
  }
  if (rv == SCARD_S_SUCCESS) {
    if (PcscModeOn(kPcscModeSingleConnection)) {
      TraceMessage("PCSC - Single reader connection");
    } else {
      PcscContext status = -1;
      rv = EstablishContext(&status, Impl());
      if (rv == SCARD_S_SUCCESS) statusContext_ = status;
    }
  }
  // Undoes a half-finished opening: if the status context fails, the card context goes too, so a
  // context other than -1 means a fully opened reader.
  if (rv != SCARD_S_SUCCESS) {
    if (cardContext_ != -1) ReleaseContext(cardContext_, false, Impl());
    cardContext_ = -1;
    if (acquire) PcscRelease();
    TraceMessage("PCSC - Reader '%s' not available, rc = %s", pcscName_.c_str(), OsGetErrorString(rv));
    return false;
  }
  TraceMessage("PCSC - Reader '%s' available [0x%.8X:0x%.8X]", pcscName_.c_str(), static_cast<u32>(cardContext_),
               static_cast<u32>(statusContext_));
  // Started last, when the contexts are in place.
  StartStatusThread();
  return true;
}

bool CReaderPCSC::CloseReader(bool release) {
  // The thread has to end before the contexts are released below.
  StopStatusThread(true);
  // Makes a repeated close harmless: the destructor after Release finds no context and doesn't
  // call PcscRelease twice.
  if (cardContext_ == -1) return true;
  // Leaves the card as it is, whatever disposition is configured for sessions.
  if (!static_ && card_handle_ != -1) PcscLoader().SCardDisconnect(Impl(), card_handle_, SCARD_LEAVE_CARD);
  card_handle_ = -1;
  if (!static_) {
    ReleaseContext(cardContext_, false, Impl());
    // In the shared case the context was already released by the line above.
    if (statusContext_ != -1 && statusContext_ != cardContext_) ReleaseContext(statusContext_, false, Impl());
  }
  cardContext_ = -1;
  statusContext_ = -1;
  cardPresent_.store(false);
  if (release) PcscRelease();
  return true;
}

void CReaderPCSC::ReadReaderAttributes() {
  if (attributesRead_ || !checkInfo_ || card_handle_ == -1) return;
  // Set before the queries, so a driver that refuses them isn't asked again at each new
  // connection.
  attributesRead_ = true;
  CLoadPCSC& pcsc = PcscLoader();
  // Room for 64 bytes of text plus the closing NUL written below.
  u8 buffer[65];
  PcscDword length = 4;
  if (pcsc.SCardGetAttrib(Impl(), card_handle_, kAttrMaxIfsd, buffer, &length) == SCARD_S_SUCCESS && length >= 4) {
    // Assembled from little-endian bytes: FE 00 00 00 gives 254, while 00 01 00 00 gives 256 and
    // is capped at 255.
    const u32 ifsd = u32{buffer[0]} | (u32{buffer[1]} << 8) | (u32{buffer[2]} << 16) | (u32{buffer[3]} << 24);
    maxTransfer_ = std::min<u32>(ifsd, 255);
    TraceMessage("PCSC - Max transfer:   %u bytes", maxTransfer_);
  }
  const struct {
    u32 id;
    const char* format;
  } texts[] = {{kAttrVendorName, "PCSC - Vendor name:    %s"},
               {kAttrVendorIfdType, "PCSC - Vendor type:    %s"},
               {kAttrVendorIfdSerial, "PCSC - Vendor number:  %s"}};
  for (const auto& t : texts) {
    length = 64;
    if (pcsc.SCardGetAttrib(Impl(), card_handle_, t.id, buffer, &length) == SCARD_S_SUCCESS) {
      buffer[std::min<PcscDword>(length, 64)] = 0;
      TraceMessage(t.format, reinterpret_cast<char*>(buffer));
    }
  }
  length = 4;
  if (pcsc.SCardGetAttrib(Impl(), card_handle_, kAttrVendorIfdVersion, buffer, &length) == SCARD_S_SUCCESS &&
      length >= 4) {
    // Major version in the top byte, minor in the next, build in the low half: 0x01020003 is
    // traced as 01.02.0003 and stored as 1 and 2.
    const u32 v = u32{buffer[0]} | (u32{buffer[1]} << 8) | (u32{buffer[2]} << 16) | (u32{buffer[3]} << 24);
    TraceMessage("PCSC - Vendor version: %.2u.%.2u.%.4u", v >> 24, (v >> 16) & 0xFF, v & 0xFFFF);
    versionMajor_ = static_cast<u8>(v >> 24);
    versionMinor_ = static_cast<u8>(v >> 16);
  }
}

void CReaderPCSC::ReadFeatures() {
  if (featuresRead_ || !checkInfo_ || !PcscModeOn(kPcscModeCheckPinPad)) return;
  // Set before the request, so a reader without features is asked once and not at every OpenCard.
  featuresRead_ = true;
  hasPinPad_ = false;
  u8 list[256];
  u32 returned = 0;
  u32 rv = SendControl(kPcscFeatureRequest, nullptr, 0, list, sizeof list, &returned);
  if (rv != SCARD_S_SUCCESS) {
    TraceMessage("PCSC - No features: '%s'", OsGetErrorString(rv));
    return;
  }
  if (TraceIsMessageOn()) {
    // Two hex digits for each of the 256 bytes and a NUL, 513 in all.
    char hex[2 * sizeof list + 1];
    HexEncode(list, returned, hex, sizeof hex);
    TraceMessage("PCSC - Get features returned %u bytes (%s)", returned, hex);
  }
  if (!PinPadParseFeatures(list, returned, features_)) {
    TraceMessage("PCSC - Bad features returned (%u not multiple of %u bytes)", returned, 6u);
    return;
  }
  // A PIN can be entered at the reader either with the single direct command or with start, finish
  // and key polling together; one of these three alone isn't enough.
  hasPinPad_ = features_[kFeatureVerifyPinDirect] ||
               (features_[kFeatureVerifyPinStart] && features_[kFeatureVerifyPinFinish] &&
                features_[kFeatureGetKeyPressed]);
  TraceMessage("PCSC - Pin pad %s", hasPinPad_ ? "available" : "missing");
}
