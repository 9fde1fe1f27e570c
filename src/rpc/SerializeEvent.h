// CSerializeEvent: one call (0x501 "Action") with which a process asks the
// service to run a token-event action, waiting for its result and output
// or in the background. An action text that begins with "-" is a tool
// command line: the service runs it only for its own user or the system
// account and only as far as the command policy allows.
#pragma once

#include <mutex>

#include "rpc/Serialize.h"

struct CertificateRecord;
struct CertListEntry;
struct TokenListEntry;

namespace eventcall {
constexpr u32 kAction = 0x501;
}  // namespace eventcall

// A token entry crosses as its bytes.
constexpr u32 kEventTokenEntrySize = 332;

class CSerializeEvent;

// One background action of the service, from its request to its end.
struct EventActionRecord {
  CSerializeEvent* owner = nullptr;
  OsThread* thread = nullptr;
  char* action = nullptr;
  u8* entry = nullptr;  // kEventTokenEntrySize bytes or null
  u8* certificate = nullptr;
  u32 certificateLength = 0;
  char* extra = nullptr;
  bool mayRunTool = false;  // the caller may run tool command lines
  EventActionRecord* next = nullptr;
};

// The least form of the desktop helpers an action's output goes through: a
// new empty file (mode 0600) in the user's temporary folder named "~", the
// file-name key, "_", 16 random letters and digits and ".txt", or null.
char* DlgMakeTempFileName();
// The file's whole content as a text, the file deleted; null for an empty
// path or an unreadable file.
char* DlgReadAndDeleteFile(const char* path);

class CSerializeEvent : public CSerialize {
 public:
  CSerializeEvent();
  ~CSerializeEvent() override;

  // The window station is the given one, else this process's.
  virtual bool InitializeEvent(CConfig* config, bool server, bool noTransport, void* reserved,
                               const char* winStation);

  // The client call; after a call result of 0, *result is the action's
  // result and *output (when asked) a new copy of its output text or null.
  virtual u32 Action(const char* action, const TokenListEntry* entry, const CertificateRecord* certificate,
                     const char* extra, u32* result, bool wait, char** output, u32 timeout);

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;
  const char* GetCallName(u32 callNumber) override;

  // Serving side.
  virtual u32 ReceiveAction(u8* items, u32 length, u32* replyLength);
  virtual u32 RunAction(EventActionRecord* record, const char* action, const u8* entry, const u8* certificate,
                        u32 certificateLength, const char* extra, bool mayRunTool, char** output);
  void ReleaseActionRecord(EventActionRecord* record);
  void TerminateActions();
  static void FreeActionRecord(EventActionRecord* record);
  u32 CountRunningActions();

  // What an action runs; tests stand in for the programs.
  virtual u32 RunToolCommand(const char* command);
  virtual u32 RunEventActions(const char* list, TokenListEntry* entry, const CertListEntry* certificate,
                              const char* extra);

 protected:
  static u32 BackgroundEntry(void* record);

  std::mutex actionsGuard_;
  EventActionRecord* actions_ = nullptr;
};
