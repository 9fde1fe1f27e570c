// CSerializeTrace: the calls between the trace engine of any process and
// the separate trace process (0x601 to 0x607), which writes the lines of
// every process into one trace file, rotated at "MaxSize", and lets tools
// switch the file on and off, clear it and copy it. Switching, clearing,
// copying and stopping are for the trace process's own user and the
// system account.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/Event.h"
#include "rpc/Serialize.h"

struct OsPeerIdentity;

namespace tracecall {
constexpr u32 kWrite = 0x601;
constexpr u32 kActive = 0x602;
constexpr u32 kEnable = 0x603;
constexpr u32 kDisable = 0x604;
constexpr u32 kClear = 0x605;
constexpr u32 kCopy = 0x606;
constexpr u32 kStop = 0x607;
}  // namespace tracecall

// The global lock of the trace file, its line queue and its path.
constexpr u32 kTraceServiceLock = 12;

class CSerializeTrace : public CSerialize {
 public:
  CSerializeTrace();
  ~CSerializeTrace() override;

  // Serves: with an address the send name becomes "net " and the address;
  // the path (when not empty) is the trace file.
  virtual bool Listen(CConfig* config, const char* address, const char* path, bool echo);

  // Client calls.
  virtual u32 TraceWrite(const char* line);
  virtual u32 TraceActive(bool* active);
  virtual u32 TraceEnable();
  virtual u32 TraceDisable();
  virtual u32 TraceClear();
  virtual u32 TraceCopy(const char* target);
  virtual u32 TraceStop();

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;
  const char* GetCallName(u32 callNumber) override;
  bool Initialize(CConfig* config, bool server, bool noTransport) override;
  void Unload() override;

  // Serving side.
  virtual u32 ServeTraceWrite(u8* items, u32 length, u32* replyLength);
  virtual u32 ServeTraceActive(u8* items, u32 length, u32* replyLength);
  virtual u32 ServeTraceEnable(u8* items, u32 length, u32* replyLength);
  virtual u32 ServeTraceDisable(u8* items, u32 length, u32* replyLength);
  virtual u32 ServeTraceClear(u8* items, u32 length, u32* replyLength);
  virtual u32 ServeTraceCopy(u8* items, u32 length, u32* replyLength);
  virtual u32 ServeTraceStop(u8* items, u32 length, u32* replyLength);

  void FlushLoop();
  void ReadTraceSettings(bool server, CConfig* config, const char* path);
  void ApplyTracePath();
  void UpdateLineTime(char* line);
  void CheckTraceSize();
  void SetTracePath(const char* path);
  void AppendTraceText(const char* text, u32 length);
  void DeleteTraceFile();
  void CopyTraceFile(const char* target);

  // Reads for tests.
  std::string GetTracePath();
  bool IsFlushRunning() const { return flushThread_.load() != nullptr; }
  u32 GetMaxSize() const { return maxSize_; }

 protected:
  static u32 FlushEntry(void* self);
  void StopFlush();
  // The target after resolving links and "..": in a private trace folder.
  static bool IsFitCopyTarget(const char* target);

  char* path_ = nullptr;
  bool echo_ = false;
  std::string queue_;
  u32 maxSize_ = 100u * 1024 * 1024;
  bool updateTime_ = false;
  bool viaEngine_ = false;
  u32 flushTimeout_ = 0;
  std::atomic<OsThread*> flushThread_{nullptr};
  std::unique_ptr<CEvent> flushEvent_;
  std::atomic<bool> flushStop_{false};
  i64 nextSizeCheck_ = 0;
};
