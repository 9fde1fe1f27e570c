// The binder of the Horizon VDP service library ("vdpService"): one
// process-wide object holds its three server functions and the one server
// channel that the managers of this process share, counted by reference.
#pragma once

#include <mutex>

#include "core/Types.h"
#include "faces/VdpHost.h"
#include "system/Load.h"

constexpr const char* kVdpServiceLibrary = "vdpService";

class CServiceVDP : public CLoad {
 public:
  CServiceVDP() = default;
  ~CServiceVDP() override;

  bool Resolve() override { return Bind(); }

  // All three server functions, or none.
  virtual bool Bind();
  // Opens the server channel of the session (or counts one more user of the
  // same one) and hands out its record and instance handle.
  virtual bool ServerInit(u32 session, const char* channelName, VdpInterfaceRecord* record, void** instance);
  virtual bool ServerExit(u32 session);
  virtual bool GetQueryInterface(const char* name, VdpInterfaceRecord* record);
  // Which remote protocol the session runs, probed once per process.
  virtual bool DetectProtocol(const char* name);

  u32 GetServerCount() const { return count_; }

 private:
  VdpServerInitFn init_ = nullptr;
  VdpServerExitFn exit_ = nullptr;
  VdpGetQueryInterfaceFn query_ = nullptr;
  u32 count_ = 0;
  u32 session_ = 0;
  char* name_ = nullptr;
  void* instance_ = nullptr;
  VdpInterfaceRecord record_{};
  std::recursive_mutex lock_;
};

// The object every manager's host calls go through.
CServiceVDP& ServiceVDP();

// The probed protocol ("" not probed, "-" no answer, "NONE", "PCOIP",
// "BLAST"); the reset is for tests.
const char* VdpDetectedProtocol(char* buffer, u32 size);
void VdpResetProtocolForTest();
