// CReaderPCSC: a reader of PC/SC, one object per reader name, through the
// PC/SC loader on the system library or another implementation named at
// construction. Card sessions run inside a PC/SC transaction, and a shared
// connection stays open between them; a lost-data exchange is sent once
// more; CCID pin pads are driven with the PC/SC part 10 structures. A
// "static" reader wraps a host program's context and card handle and never
// establishes, releases or disconnects them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cards/Reader.h"
#include "core/ThreadSignal.h"
#include "system/PcscTypes.h"

// CCID feature tags of the PC/SC part 10 feature list.
enum PcscFeature : u8 {
  kFeatureVerifyPinStart = 1,
  kFeatureVerifyPinFinish = 2,
  kFeatureModifyPinStart = 3,
  kFeatureModifyPinFinish = 4,
  kFeatureGetKeyPressed = 5,
  kFeatureVerifyPinDirect = 6,
  kFeatureModifyPinDirect = 7,
  kFeatureAbort = 11,
};
constexpr u32 kFeatureSlots = 12;

// The PIN verify and modify structures of PC/SC part 10 (little-endian).
std::vector<u8> PinPadVerifyStructure(const u8* command, u32 length, bool bcd, u16 pinLength, u16 language);
std::vector<u8> PinPadModifyStructure(const u8* command, u32 length, bool bcd, u16 pinLength, u16 offsets,
                                      u16 language);
// The control codes of a feature list (TLV entries of tag, length 4 and a
// big-endian code), read from the last to the first; false for a list whose
// length is not a multiple of 6.
bool PinPadParseFeatures(const u8* list, u32 length, u32 codes[kFeatureSlots]);
// The card layer's answer to a 2-byte pin-pad answer (0 passes it on).
CK_RV PinPadMapAnswer(const u8* answer, u32 length);

class CReaderPCSC : public CReader {
 public:
  CReaderPCSC(const char* displayName, const char* implementation);
  ~CReaderPCSC() override;

  CK_RV OpenCard(u8* atr, u32* atrLength, char* name, u32 nameSize) override;
  bool Initialize() override;
  bool Release() override;
  bool IsOpen() override;
  void Cancel(bool inUse) override;
  bool Connect() override;
  bool Disconnect() override;
  bool IsConnectionValid() override;
  bool IsCardPresent() override;
  CK_RV CloseCard() override;
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) override;
  CK_RV GetAttribute(u32 id, u8* buffer, u32* length) override;
  CK_RV Control(u32 code, const ByteString* input, ByteString* output) override;

  virtual bool AttachExternal(PcscContext context, PcscHandle card);
  virtual bool OpenReader(bool acquire);
  virtual bool CloseReader(bool release);
  virtual void RecoverFromError();
  virtual bool StartStatusThread();
  virtual void StopStatusThread(bool cancel);
  virtual bool WantsStatusThread();
  virtual bool IsStatusThreadRunning();
  virtual void SetCardState(bool present, bool closing);
  virtual void CloseStatusThreadHandle();
  virtual u32 GetStatusChange(u32 timeout, PcscDword* state, bool* serviceGone);
  virtual void ReloadContexts();
  virtual void RefreshNameFromCard();
  virtual CK_RV VerifyPinPad(const u8* command, u32 length, u8* response, u32* responseLength);
  virtual CK_RV ChangePinPad(const u8* command, u32 length, u8* response, u32* responseLength);
  virtual CK_RV UnlockPinPad(const u8* command, u32 length, u8* response, u32* responseLength);
  virtual CK_RV PinPadCommand(const u8* command, u32 length, u8* response, u32* responseLength);
  virtual void ReadReaderAttributes();
  virtual void ReadFeatures();
  virtual void SetName(const char* name);
  virtual CK_RV MapError(u32 error);

  const char* PcscName() const { return pcscName_.c_str(); }
  bool HasCardHandle() const { return card_handle_ != -1; }
  u32 FeatureCode(PcscFeature feature) const { return features_[feature]; }

 private:
  static u32 StatusThread(void* parameter);
  PcscContext StatusContext() const;
  void DropHandle(PcscDword disposition);
  bool KeepsHandle() const;
  u32 BeginKeptSession();
  u32 SendControl(u32 code, const u8* input, u32 inLength, u8* output, u32 outSize, u32* returned);

  const char* Impl() const { return implementation_.empty() ? nullptr : implementation_.c_str(); }

  std::string implementation_;
  std::string pcscName_;
  PcscContext cardContext_ = -1;
  PcscContext statusContext_ = -1;
  PcscHandle card_handle_ = -1;
  // The protocol of the connection, for sessions on a kept handle.
  PcscDword activeProtocol_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<bool> cardPresent_{true};
  bool checkInfo_ = false;
  bool attributesRead_ = false;
  bool featuresRead_ = false;
  u32 features_[kFeatureSlots] = {};
  OsThread* statusThread_ = nullptr;
  // 0 stop requested, 1 starting, 2 running.
  std::atomic<u8> statusState_{0};
  std::atomic<bool> statusThreadAlive_{false};
  // Told when the status thread starts running, is asked to stop or ends.
  CThreadSignal statusChanged_;
};
