// The combined dispatcher: the receiving end for serialized calls of
// several interfaces at once. It holds one server-side serializer per
// interface and binds each to the process-wide wrapper of that interface,
// so that every call it receives goes on through that wrapper's own
// connection; it executes no call itself. The remote-token serializer is
// never bound and answers every call with CKR_FUNCTION_FAILED.
//
// A failed or unknown call is answered with 8 bytes: a 32-bit zero and the
// value 0x80FFFFFF. A request of exactly 4 bytes is a client-information
// query. When a call fails that way after the session's desktop (window
// station) changed, the bound channel connections are reloaded and the call
// replayed once ("CommunicationMaxReconnect" of section "Service").
//
// Log tag "WrapperCombined".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rpc/Serialize.h"

class CConfig;
class CSerializePKCS11;
class CSerializeCSP;
class CSerializeKSP;
class CSerializePlugin;
class CSerializeRTK;

constexpr u32 kCombinedFailure = 0x80FFFFFF;

class CWrapperCombined : public CSerialize {
 public:
  CWrapperCombined();
  ~CWrapperCombined() override;

  // True when at least one interface was bound; false on a loaded object.
  bool Load(CConfig* config, bool withoutConnection, bool requireDesktopName);
  bool LoadDefault(CConfig* config, bool withoutConnection) { return Load(config, withoutConnection, false); }
  bool OnReceive(const u8* frame, u32 length, u8* reply, u32* replyLength) override;
  bool HandleCall(const u8* frame, u32 length, u8* out, u32* outLength) override;
  bool Dispatch(u32 callNumber, const u8* frame, u32 length, u8* out, u32* outLength);
  bool Reconnect(bool retry) override;
  void Unload() override;

  bool IsLoaded() const { return loaded_; }
  u32 GetLastCallNumber() const { return lastCall_; }
  // The window-station name of the session, or empty.
  virtual std::string GetDesktopName();

 private:
  enum Slot { kPkcs11 = 0, kCsp, kKsp, kPlugin, kRtk, kSlots };
  CSerialize* Embedded(Slot slot) const;
  CSerialize* Wrapper(Slot slot) const;
  bool BindSlot(Slot slot, CConfig* config, bool withoutConnection);
  const char* DesktopText() const { return desktop_.empty() ? "default" : desktop_.c_str(); }

  std::unique_ptr<CSerializePKCS11> pkcs11_;
  std::unique_ptr<CSerializeCSP> csp_;
  std::unique_ptr<CSerializeKSP> ksp_;
  std::unique_ptr<CSerializePlugin> plugin_;
  std::unique_ptr<CSerializeRTK> rtk_;
  bool bound_[kSlots] = {};
  bool loaded_ = false;
  bool replay_ = true;
  u32 lastCall_ = 0;
  std::string desktop_;
};
