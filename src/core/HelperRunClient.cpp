// The registered client table of the runners and trace switches.
#include "core/HelperRunClient.h"

#include <mutex>

namespace {

// Keeps one process-wide table of callbacks and forwards each request to it, answering "not
// available" when the callback is unset. Registration and lookup share this lock, and each
// forwarder works on a copy taken under it. The callback therefore runs with the lock released,
// and a table replaced meanwhile affects later calls only.
std::mutex& ClientLock() {
  static std::mutex lock;
  return lock;
}

HelperRunClient& ClientTable() {
  static HelperRunClient table{};
  return table;
}

// A copy taken under the lock, so that a call never races a registration.
HelperRunClient Current() {
  std::lock_guard<std::mutex> guard(ClientLock());
  return ClientTable();
}

}  // namespace

void HelperRegisterRunClient(const HelperRunClient* client) {
  std::lock_guard<std::mutex> guard(ClientLock());
  // The whole table is replaced, not merged, so members left null in the new one drop their
  // earlier callbacks.
  ClientTable() = client ? *client : HelperRunClient{};
}

bool RunClientTestConnection(const char* connection) {
  HelperRunClient client = Current();
  return client.CommunicationTestConnection && connection && client.CommunicationTestConnection(connection);
}

u32 RunClientReportOperation(const char* operation, u32 number, const char* text, u32 flags) {
  HelperRunClient client = Current();
  if (!client.ReportNamedOperation) return kReportNotAvailable;
  return client.ReportNamedOperation(operation, number, text, flags);
}

bool RunClientTraceState(bool* on) {
  if (on) *on = false;
  HelperRunClient client = Current();
  bool state = false;
  // The callback fills a local, so the caller's flag stays false if the query fails partway.
  if (!client.TraceServiceGetState || !client.TraceServiceGetState(&state)) return false;
  if (on) *on = state;
  return true;
}

bool RunClientTraceEnable() {
  HelperRunClient client = Current();
  return client.TraceServiceEnable && client.TraceServiceEnable();
}

bool RunClientTraceDisable() {
  HelperRunClient client = Current();
  return client.TraceServiceDisable && client.TraceServiceDisable();
}

bool RunClientTraceClear() {
  HelperRunClient client = Current();
  return client.TraceServiceClear && client.TraceServiceClear();
}

bool RunClientTracePath(char* buffer) {
  if (!buffer) return false;
  buffer[0] = 0;
  HelperRunClient client = Current();
  if (!client.TraceServiceGetPath || !client.TraceServiceGetPath(buffer)) {
    buffer[0] = 0;
    return false;
  }
  // Forces a terminator in the last byte, so the caller's buffer must hold kTraceServicePathSize
  // bytes. An empty path counts as failure.
  buffer[kTraceServicePathSize - 1] = 0;
  return buffer[0] != 0;
}
