/*
 * Switches the Remote Desktop add-in registration on in Create and off in Free, and does neither
 * under SYSTEM, where Create returns null instead of the marker's address.
 */
#include "agent/TsRegisterComponent.h"

#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "faces/WtsAddin.h"
#include "system/OsProcess.h"

namespace {

// A marker: the component holds no object.
int g_marker;

void* Create(CServiceHost*, CConfig*) {
  if (OsIsSystemAccount()) return nullptr;
  WtsSetupAddin(true);
  return &g_marker;
}

void Free(void*) {
  if (!OsIsSystemAccount()) WtsSetupAddin(false);
}

const ServiceComponentCalls kCalls = {Create, nullptr, Free, nullptr, nullptr, nullptr};

}  // namespace

void TsRegisterComponentRegister() { ServiceRegisterComponent(kComponentTsRegister, &kCalls); }
