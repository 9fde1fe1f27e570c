// vemox-pin-tries: logs in to the token of a named reader with each PIN in
// turn, in one process, and prints after each login the token's flags, the
// way an application watches the PIN's tries count down.
//
//   vemox-pin-tries MODULE READER PIN...
//
// One line per PIN: "PIN rv 0xRV flags 0xFLAGS". Exit 0 when every line
// was printed, 2 on a usage or module error.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

using host::CK_FUNCTION_LIST;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

// The first slot of the reader that holds a token; false when none does
// within ten seconds.
bool FindSlot(CK_FUNCTION_LIST* f, const std::string& reader, CK_SLOT_ID* slot) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    CK_ULONG count = 0;
    if (f->C_GetSlotList(1, nullptr, &count) == 0 && count) {
      std::vector<CK_SLOT_ID> slots(count);
      if (f->C_GetSlotList(1, slots.data(), &count) == 0) {
        for (CK_ULONG i = 0; i < count; ++i) {
          host::CK_SLOT_INFO info{};
          if (f->C_GetSlotInfo(slots[i], &info) != 0) continue;
          const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                        sizeof info.slotDescription);
          if (description.rfind(reader, 0) == 0) {
            *slot = slots[i];
            return true;
          }
        }
      }
    }
    usleep(250000);
  }
  return false;
}

int Run(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODULE READER PIN...\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto getList =
      module ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  if (!getList || getList(&f) != 0 || !f || f->C_Initialize(nullptr) != 0) {
    std::fprintf(stderr, "%s: cannot use %s\n", argv[0], argv[1]);
    return 2;
  }
  CK_SLOT_ID slot = 0;
  if (!FindSlot(f, argv[2], &slot)) {
    std::fprintf(stderr, "%s: no token in %s\n", argv[0], argv[2]);
    f->C_Finalize(nullptr);
    return 2;
  }
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    CK_SESSION_HANDLE session = 0;
    host::CK_TOKEN_INFO info{};
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != 0) {
      status = 2;
      break;
    }
    const CK_RV rv =
        f->C_Login(session, CKU_USER, reinterpret_cast<unsigned char*>(argv[i]), std::strlen(argv[i]));
    if (rv == 0) f->C_Logout(session);
    f->C_CloseSession(session);
    if (f->C_GetTokenInfo(slot, &info) != 0) {
      status = 2;
      break;
    }
    std::printf("%s rv 0x%lX flags 0x%lX\n", argv[i], rv, info.flags);
    std::fflush(stdout);
  }
  f->C_Finalize(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
