// vemox_tokenadmin: creates or deletes a soft token through the convenience
// layer, in a process that carries the library the way vemox.so does, so
// that another client of the module sees the result.
//
//   vemox_tokenadmin create LABEL   prints the new token's slot id
//   vemox_tokenadmin delete LABEL
#include <cstdio>
#include <cstring>

#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "create") != 0 && std::strcmp(argv[1], "delete") != 0)) {
    std::fprintf(stderr, "usage: vemox_tokenadmin create|delete LABEL\n");
    return 2;
  }
  CWrapperPKCS11& wrapper = WrapperPkcs11Get();
  if (wrapper.C_Initialize(nullptr) != CKR_OK) {
    std::fprintf(stderr, "vemox_tokenadmin: C_Initialize failed\n");
    return 1;
  }
  const char* label = argv[2];
  CK_RV rv = CKR_OK;
  if (argv[1][0] == 'c') {
    CK_SLOT_ID slot = 0;
    rv = HelperPkcs11CreateToken(nullptr, 0, label, 4, 16, 0, nullptr, nullptr, nullptr, &slot);
    if (rv == CKR_OK) std::printf("%u\n", static_cast<u32>(slot));
  } else {
    const CK_SLOT_ID slot = HelperPkcs11FindSlotByLabel(label);
    rv = slot ? HelperPkcs11DeleteToken(slot) : CKR_FUNCTION_FAILED;
  }
  wrapper.C_Finalize(nullptr);
  if (rv != CKR_OK) std::fprintf(stderr, "vemox_tokenadmin: %s '%s' failed (0x%X)\n", argv[1], label, rv);
  return rv == CKR_OK ? 0 : 1;
}
