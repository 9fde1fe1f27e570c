#include "winprov/csp/CspCertificates.h"

#include <cstring>

#include "core/Buffer.h"
#include "pki/CertStores.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspContextStore.h"

namespace {

u32 SlotOf(const CspContext* context) { return context ? context->slotId : 0; }

// The text of the selected entries: ";" between two, one NUL at the end.
bool ListText(const CertListEntry* list, CBuffer* text) {
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (entry != list && text->AppendByte(';') != CKR_OK) return false;
    if (!CertListEntryToText(entry, text)) return false;
  }
  return text->AppendByte(0) == CKR_OK;
}

u32 Answer(const CBuffer& text, u8* data, u32* length) {
  const u32 needed = text.GetLength();
  if (!data) {
    *length = needed;
    return 0;
  }
  if (*length < needed) {
    *length = needed;
    return kNteBufferTooSmall;
  }
  std::memcpy(data, text.GetData(), needed);
  *length = needed;
  return 0;
}

}  // namespace

u32 CspCertificateBuffer(const CspContext* context, bool endEntity, u8* data, u32* length) {
  if (!length) return kNteInvalidParameter;
  const CspSettings* settings = CspGetSettings();
  if (!settings) {
    *length = 0;
    return kNteFail;
  }
  bool any = false;
  CertListEntry* list =
      CertListSelectForSlot(endEntity, SlotOf(context), settings->allowToken,
                            settings->allowCertificate.c_str(), settings->sortCertificate, &any);
  if (!any) {
    *length = 0;
    return settings->allowEmptyMemoryStore ? 0 : kNteFail;
  }
  CBuffer text;
  const bool written = ListText(list, &text);
  CertListFree(list);
  if (!written) {
    *length = 0;
    return kNteFail;
  }
  return Answer(text, data, length);
}

bool CspCertificateStoreParam(const CspContext* context, bool endEntity, void** store) {
  if (store) *store = nullptr;
  const CspSettings* settings = CspGetSettings();
  void* opened = settings && store
                     ? CertMemoryStoreForSlot(endEntity, SlotOf(context), settings->allowToken,
                                              settings->allowCertificate.c_str(), settings->sortCertificate,
                                              settings->allowEmptyMemoryStore, settings->friendlyName.c_str())
                     : nullptr;
  if (!opened) {
    OsSetLastError(kNteFail);
    return false;
  }
  *store = opened;
  return true;
}
