/*
 * Offers the loaded certificates to the page and maps its answer back to one of them.
 * BuildArguments sends their count and encoded list; ShowSelect looks the answer up with
 * FindCertificate.
 */
#include "agent/dialogs/DlgWebSelect.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

CDlgWebSelect::CDlgWebSelect() : CDlgWeb("Select") { SetTitleIds(1009, 0); }

bool CDlgWebSelect::BuildArguments(char** arguments) {
  // The buffer grows with the list, 512 bytes a certificate: three give 4 * 512 + 8192 = 10240.
  const u32 room = (certificateCount_ + 1) * 512 + 8192;
  std::vector<char> buffer(room, 0);
  char count[8];
  // Capped at three digits to fit count; the list itself is not shortened by this.
  std::snprintf(count, sizeof count, "%u", certificateCount_ > 999 ? 999 : certificateCount_);
  AppendArgument("count", count, buffer.data(), room);
  std::vector<char> list(certificateCount_ * 512 + 1, 0);
  if (GetCertificateList(list.data(), static_cast<u32>(list.size()))) {
    char* encoded = Encode(list.data());
    AppendArgument("info", encoded, buffer.data(), room);
    std::free(encoded);
  }
  AppendCommonArguments(buffer.data(), room);
  return TakeArguments(buffer.data(), arguments);
}

CertListEntry* CDlgWebSelect::ShowSelect(void* owner, u32* result) {
  char answer[64] = "";
  u32 shown = Show(owner, answer, sizeof answer);
  CertListEntry* chosen = shown == kDlgOk ? FindCertificate(answer) : nullptr;
  // An answer matching no certificate counts as cancelled, so kDlgOk comes only with an entry.
  if (!chosen) shown = kDlgCancel;
  if (result) *result = shown;
  return chosen;
}
