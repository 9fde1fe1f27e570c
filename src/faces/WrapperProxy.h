// The proxy relay: serves a listen connection and passes every frame it
// receives on through a second serializer to a connect connection,
// returning that side's reply. Both connection texts come from templates
// with "{type}", "{name}" and "{protocol}". A relay lives in the service's
// proxy list (its requester gets a response text with the listen side's
// key, protected for that requester) or in a proxy process of its own
// ("-proxy process run type name[,protocol]"), which announces its process
// id in a shared memory named after the listen connection with "pid".
//
// Protection: a client that agrees keys with its server in the Hello
// keeps that protection end to end through the relay. The relay itself
// answers the protection of its listen side (and the connect side sees the
// calls in the clear) when "ProxyRemoveProtection" is set, or when the
// client protects with the relay's own key; no key ever crosses the
// connect side in the clear.
//
// A proxy's type and name are plain words (letters, digits, "-", "_",
// "."): they become parts of connection texts and of a command line.
//
// Configuration read here:
//   [Service] ProxyListen, ProxyConnect   connection templates (at most 255
//                                         characters)
//             ProxyRemoveProtection        default 0
//             Debug                        detail lines while tracing
//
// Log tags "WrapperProxy" and "Proxy".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Types.h"
#include "rpc/Serialize.h"

class CConfig;

class CWrapperProxy : public CSerialize {
 public:
  CWrapperProxy();
  ~CWrapperProxy() override;

  bool OnReceive(const u8* frame, u32 length, u8* reply, u32* replyLength) override;
  bool HandleCall(const u8* frame, u32 length, u8* out, u32* outLength) override;
  void Unload() override;

  // Builds and opens both sides; with a response pointer also the key and
  // the response for the user (a new text). True on success.
  bool Load(CConfig* config, const char* type, const char* name, const char* protocol, const char* user,
            char** response);
  // "'<last activity>' active|dead '<listen>|<connect>'", a new text.
  char* StatusText();
  // False only while both sides have a transport.
  bool IsDead();
  // The two connection texts (new texts) of the templates; false when a
  // template is missing or a text does not fit.
  bool BuildConnections(CConfig* config, const char* type, const char* name, const char* protocol,
                        char** listen, char** connect);
  // Whether a request for the type and name is served by this proxy.
  bool IsSameConnection(const char* type, const char* name);
  // "<listen>|<protected key>|<connect side's info>", a new text; null
  // without a listen side or key, or when the key cannot be protected
  // for the user.
  char* GetResponse(const char* user);
  bool MakeProtectionKey();

  // The proxy process: runs until its window closes; 0, or 6 when the
  // relay could not be loaded.
  u32 ProcessRun(const char* arguments);
  // Closes the window of the running proxy process of "type name".
  u32 ProcessStop(const char* arguments);
  // The id of the running proxy process of the type and name, 0 when none;
  // with a text pointer "<listen>|<connect>" (new text).
  u32 FindRunningProcess(const char* type, const char* name, CConfig* config, char** text);
  // The announcement's shared-memory name (new text), null for a listen
  // connection without one (neither "mem" nor "usr").
  char* GetMemoryMapName(const char* type, const char* name, CConfig* config);
  static bool GetWindowName(const char* name, u32 processId, char* buffer, u32 size);

  // Rebuilds a Hello for the connect side (head and items, written into
  // out); false when the frame is no Hello that can be rebuilt. The
  // protection texts and point given replace the Hello's.
  bool RebuildHello(const u8* frame, u32 length, const char* agreement, const char* cipher, const u8* point,
                    u32 pointLength, u8* out, u32* outLength);

  const char* GetListen() const { return listen_.c_str(); }
  const char* GetConnect() const { return connect_.c_str(); }
  CSerialize* GetConnectSide() const { return connectSide_.get(); }
  bool HasKey() const { return !key_.empty(); }
  bool IsHelloSeen() const { return helloSeen_; }

 private:
  struct ClientKeys;
  bool RelayHello(const u8* frame, u32 length, u8* out, u32* outLength);
  bool RelayCall(const u8* frame, u32 length, u8* out, u32* outLength);
  bool Relay(const u8* frame, u32 length, u8* out, u32* outLength) { return CSerialize::HandleCall(frame, length, out, outLength); }
  std::shared_ptr<ClientKeys> FindClient(const u8* frame, u32 length);
  void ClearKeys();

  std::unique_ptr<CSerialize> connectSide_;
  std::string type_;
  std::string name_;
  std::string listen_;
  std::string connect_;
  bool typeUsed_ = false;
  bool nameUsed_ = false;
  bool removeProtection_ = false;
  bool detail_ = false;
  std::atomic<i64> lastActivity_{0};
  std::string memoryMapName_;
  std::string key_;
  bool helloSeen_ = false;
  bool loading_ = false;
  u32 announcementOwner_ = 0;  // of the last announcement read
  // The relay's own protection of each client it answers, by connection id.
  std::mutex clientsGuard_;
  std::map<std::string, std::shared_ptr<ClientKeys>> clients_;
};

// Whether a text is a plain word: letters, digits, "-", "_" and ".".
bool ProxyIsPlainWord(const char* text);

// The "proxy" connection word's start: finds the proxy process of the type
// and name or starts one; true when one runs, with "<listen>|<connect>"
// (new text).
bool ProxyStart(CConfig* config, const char* name, const char* type, char** text);
// "-proxy process " followed by "run type name[,protocol]" or "stop type
// name".
u32 ProxyCommand(const char* text);
