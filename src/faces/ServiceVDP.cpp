#include "faces/ServiceVDP.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/HelperText.h"
#include "core/HelperTraceSwitch.h"
#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

constexpr u32 kServiceChannelNew = 0x10;
constexpr u32 kProtocolSize = 8;

// The probe result is shared by every thread of the process.
struct ProtocolCache {
  std::mutex lock;
  char name[kProtocolSize] = {};
  u32 took = 0;
  bool logged = false;
};

ProtocolCache& Protocol() {
  static ProtocolCache cache;
  return cache;
}

}  // namespace

void VdpInterfaceId(u32 number, char (&id)[kVdpInterfaceIdSize]) {
  std::snprintf(id, sizeof id, "A500A600-00%02X-81E2-88C1-29A7D3A93A62", number & 0xFF);
}

CServiceVDP& ServiceVDP() {
  // Never destroyed: a face wrapper that still holds a channel closes it
  // from its own static destructor at the process's exit.
  static CServiceVDP* service = new CServiceVDP;
  return *service;
}

CServiceVDP::~CServiceVDP() {
  while (ServerExit(session_)) {
  }
  std::free(name_);
  name_ = nullptr;
  init_ = nullptr;
  exit_ = nullptr;
  query_ = nullptr;
  CLoad::Unload();
}

bool CServiceVDP::Bind() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (init_ && exit_ && query_) return true;
  if (!IsLoaded() && !Load(kVdpServiceLibrary)) return false;
  init_ = reinterpret_cast<VdpServerInitFn>(GetProcAddress("VDPService_ServerInit2"));
  exit_ = reinterpret_cast<VdpServerExitFn>(GetProcAddress("VDPService_ServerExit2"));
  query_ = reinterpret_cast<VdpGetQueryInterfaceFn>(GetProcAddress("VDPService_GetQueryInterface"));
  if (init_ && exit_ && query_) return true;
  init_ = nullptr;
  exit_ = nullptr;
  query_ = nullptr;
  CLoad::Unload();
  return false;
}

bool CServiceVDP::ServerInit(u32 session, const char* channelName, VdpInterfaceRecord* record,
                             void** instance) {
  if (!channelName || !record || !instance) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!Bind()) return false;
  if (count_ > 0) {
    if (session != session_ || !name_ || std::strcmp(name_, channelName) != 0) return false;
    ++count_;
    *record = record_;
    *instance = instance_;
    return true;
  }
  VdpInterfaceRecord opened{};
  void* handle = nullptr;
  if (!Call(init_, false, session, channelName, &opened, &handle)) return false;
  char* copy = StrDuplicate(channelName);
  if (!copy) {
    Call(exit_, false, session);
    return false;
  }
  std::free(name_);
  name_ = copy;
  session_ = session;
  count_ = 1;
  instance_ = handle;
  record_ = opened;
  *record = opened;
  *instance = handle;
  return true;
}

bool CServiceVDP::ServerExit(u32 session) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (count_ == 0 || session != session_) return false;
  if (--count_ > 0) return true;
  instance_ = nullptr;
  record_ = {};
  return Call(exit_, false, session);
}

bool CServiceVDP::GetQueryInterface(const char* name, VdpInterfaceRecord* record) {
  if (!record || !Bind()) return false;
  return Call(query_, false, name, record);
}

bool CServiceVDP::DetectProtocol(const char* name) {
  ProtocolCache& cache = Protocol();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (!cache.name[0]) {
    StrCopyN(cache.name, "-", sizeof cache.name - 1);
    const u32 stamp = MillisecondsSince(0);
    VdpInterfaceRecord record{};
    VdpServiceChannelTable table{};
    char id[kVdpInterfaceIdSize];
    VdpInterfaceId(kServiceChannelNew, id);
    if (Bind() && GetQueryInterface(name, &record) && record.query &&
        record.query(record.context, id, &table) && table.protocol) {
      switch (table.protocol()) {
        case -1:
          StrCopyN(cache.name, "NONE", sizeof cache.name - 1);
          break;
        case 0:
          StrCopyN(cache.name, "PCOIP", sizeof cache.name - 1);
          break;
        case 1:
          StrCopyN(cache.name, "BLAST", sizeof cache.name - 1);
          break;
        default:
          break;
      }
    }
    cache.took = MillisecondsSince(stamp);
  }
  if (!cache.logged && IsTraceActiveAnywhere()) {
    cache.logged = true;
    TraceMessage("VDP - Server protocol '%s' (%ums)",
                 std::strcmp(cache.name, "-") == 0 ? "UNAVAILABLE" : cache.name, cache.took);
  }
  return std::strcmp(cache.name, "-") != 0;
}

const char* VdpDetectedProtocol(char* buffer, u32 size) {
  ProtocolCache& cache = Protocol();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (buffer && size) StrCopyN(buffer, cache.name, size - 1);
  return buffer;
}

void VdpResetProtocolForTest() {
  ProtocolCache& cache = Protocol();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.name[0] = 0;
  cache.took = 0;
  cache.logged = false;
}
