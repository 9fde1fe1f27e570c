// CReader: the card reader as the card layer sees it. It opens a card
// session, reads the ATR, carries APDUs to the card and back, keeps the
// session open for a while after the last command (lock delay), and tells
// the card layer about the reader. The kinds derive from it: PC/SC, CT-API
// and readers driven by a host program's callbacks.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/Buffer.h"
#include "core/ThreadSignal.h"
#include "core/Types.h"

class CCard;
class CConfig;
struct ByteString;
struct OsThread;

constexpr u32 kReaderKindBase = 0;
constexpr u32 kReaderKindPcsc = 1;
constexpr u32 kReaderKindCtapi = 2;
constexpr u32 kReaderKindExtern = 4;

constexpr i32 kProtocolUnknown = -1;
constexpr i32 kProtocolT0 = 0;
constexpr i32 kProtocolT1 = 1;

// Pending pin-pad command bits.
constexpr u8 kPinPadVerify = 0x01;
constexpr u8 kPinPadChange = 0x02;
constexpr u8 kPinPadUnlock = 0x04;
constexpr u8 kPinPadBcd = 0x80;

// ReleaseLock's "after the reader's lock delay".
constexpr u32 kReleaseAfterDelay = 0xFFFFFFFF;

constexpr CK_RV CKR_TOKEN_NOT_PRESENT_READER = 0xE0;

// The process-wide reader settings of section "SmartCardReader" that the
// readers read (the supervisor loads them with the rest of its settings).
struct ReaderSettings {
  u32 lockTimeout = 60;
  u32 lockDelay = 0;
  u32 maxTransfer = 255;
  i32 protocol = -1;
  u32 reloadOnError = 0;
};
ReaderSettings& ReaderGetSettings();
void ReaderLoadSettings(CConfig* config);

// Transmit callback of the base TransmitRaw.
using ReaderTransmitCallback = CK_RV (*)(void* user, const u8* command, u32 length, u8* response,
                                         u32* responseLength, u32 extra);

class CReader {
 public:
  CReader();
  virtual ~CReader();
  CReader(const CReader&) = delete;
  CReader& operator=(const CReader&) = delete;

  virtual CK_RV OpenCard(u8* atr, u32* atrLength, char* name, u32 nameSize);
  virtual bool SetCallback(ReaderTransmitCallback callback, void* user, u32 protocol, u32 maxTransfer);
  virtual bool Initialize();
  virtual bool Release();
  virtual void NoOperation();
  virtual bool IsOpen();
  virtual bool IsStatic();
  virtual bool IsStaticPcsc();
  virtual void Cancel(bool inUse);
  virtual void SetCard(CCard* card);
  virtual void Detach();
  virtual CK_RV GetName(char* buffer, u32 size, bool pad);
  virtual bool Connect();
  virtual bool Disconnect();
  virtual bool IsConnectionValid();
  virtual bool IsCardPresent();
  virtual CK_RV CloseCard();
  virtual CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra);
  virtual CK_RV GetAttribute(u32 id, u8* buffer, u32* length);
  // The reader's control call; the base has none.
  virtual CK_RV Control(u32 code, const ByteString* input, ByteString* output);

  // The one entry of the card layer: connects unless a delayed release
  // holds the session, exchanges, and disconnects unless kept connected.
  CK_RV Transmit(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra);
  CK_RV ReadAtr(u8* atr, u32* length);
  CK_RV CloseCardSession();
  void SetKeepConnected(bool on);
  bool EndSession();
  void SetLockDelay(u32 seconds);
  // The card layer's name for SetLockDelay.
  void StartLockDelay(u32 seconds) { SetLockDelay(seconds); }
  bool ReleaseLock(u32 seconds);
  CK_RV GetManufacturer(char* buffer, u32 size);
  CK_RV GetVersion(u8* major, u8* minor);
  bool IsCardPresentNow() { return IsCardPresent(); }
  void SetOwner(CCard* card) { owner_ = card; }
  // The card marks an exchange that carries secrets: a reader that traces
  // exchanges itself shows no data of it.
  void SetSecretExchange(bool on) { secretExchange_ = on; }
  CCard* GetOwner() const { return owner_; }

  // Fields the card layer reads and sets.
  u32 GetKind() const { return kind_; }
  i32 GetProtocol() const { return protocol_; }
  void SetProtocol(i32 protocol) { protocol_ = protocol; }
  u32 GetMaxTransfer() const { return maxTransfer_; }
  bool HasPinPad() const { return hasPinPad_; }
  u8 GetPinPadCommand() const { return pinPadCommand_; }
  void SetPinPadCommand(u8 command) { pinPadCommand_ = command; }
  u16 GetPinLengthLimits() const { return pinLength_; }
  void SetPinLengthLimits(u16 limits) { pinLength_ = limits; }
  u16 GetPinInsertionOffsets() const { return pinOffsets_; }
  void SetPinInsertionOffsets(u16 offsets) { pinOffsets_ = offsets; }
  bool IsConnected() const { return connected_; }
  u32 GetLockDelay() const { return lockDelay_; }
  const CBuffer& LastCommand() const { return lastCommand_; }
  // Grows with every command sent and every end of a card session: the
  // same value means that nothing reached the card in between.
  u32 ExchangeCount() const { return exchanges_; }
  // Grows whenever the reader may have let the card go (a new connection,
  // a disconnection, a failed exchange): the same value means that the card
  // stayed held, so no other program reached it in between.
  u32 HoldCount() const { return holds_.load(); }
  const CBuffer& LastResponse() const { return lastResponse_; }
  const char* Name() const { return name_.c_str(); }
  CCard* GetCard() const { return card_; }
  // True while the lock-delay thread runs.
  bool IsLockDelayRunning();

 protected:
  // The delayed-release check of the lock-delay thread and of Transmit.
  bool HoldsDelayedLock();
  void NoteRelease() { ++holds_; }
  // Ends the lock-delay thread (its deadline cleared) and waits for it.
  void StopLockDelayThread();

  u32 kind_ = kReaderKindBase;
  std::string name_ = "<Unknown>";
  std::string manufacturer_ = "<Unknown>";
  u8 versionMajor_ = 0;
  u8 versionMinor_ = 0;
  CCard* card_ = nullptr;
  CCard* owner_ = nullptr;
  i32 protocol_ = kProtocolUnknown;
  std::atomic<bool> connected_{false};  // also read by the lock-delay thread
  bool keepConnected_ = false;
  u32 maxTransfer_ = 255;
  bool hasPinPad_ = false;
  u8 pinPadCommand_ = 0;
  u16 pinLength_ = 0;
  u16 pinOffsets_ = 0;
  ReaderTransmitCallback callback_ = nullptr;
  void* callbackUser_ = nullptr;
  CBuffer lastCommand_;
  CBuffer lastResponse_;
  u32 exchanges_ = 0;
  // Also moved by the lock-delay thread's release.
  std::atomic<u32> holds_{0};
  bool static_ = false;
  bool secretExchange_ = false;

 private:
  static u32 LockDelayThread(void* parameter);
  // Ends the held session; the caller holds lock_.
  void ReleaseDelayedLocked(i64 now);

  // Guards the delayed-release state, shared with the lock-delay thread.
  std::mutex lock_;
  u32 lockDelay_ = 0;
  u32 configuredLockDelay_ = 0;
  i64 deadline_ = 0;
  OsThread* thread_ = nullptr;
  std::atomic<bool> threadRunning_{false};
  // The lock-delay thread's tick ends early when its deadline was moved to
  // now or cleared; its end is told to the waiters.
  std::atomic<bool> lockDelayWake_{false};
  CThreadSignal lockDelaySignal_;
};
