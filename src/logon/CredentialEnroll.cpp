// Enrolment from the tile: an empty tile of a token that the enrolment
// library offers to enrol asks for a user name and the PIN, and the
// certificate issued to the token becomes the tile's.
#include <cstdlib>
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonEnroll.h"
#include "pki/Certificate.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kComponentEnroll = 7;

}  // namespace

void CCredential::EnrollSessionRelease::operator()(EnrollSession* session) const { EnrollFree(session); }

bool CCredential::IsEnrollMode() const {
  // Enrolment is per token: a tile without a token's serial number has none.
  if (Kind() != 1 || loading_ || !empty_ || !entry_ || !entry_->serialNumber[0] ||
      !IsCredentialComponentEnabled(kComponentEnroll))
    return false;
  if (enroll_ && EnrollGetState(enroll_.get()) == EnrollDone) return false;
  // The question makes the enrolment record and opens the token session
  // it needs; both stay with the tile.
  auto* self = const_cast<CCredential*>(this);
  if (!self->LoadTokenSession(false)) return false;
  EnrollSession* session = enroll_.get();
  const bool offered = EnrollOpen(&self->session_, entry_->serialNumber, &session);
  if (session != enroll_.get()) enroll_.reset(session);
  if (!offered) return false;
  self->enrollAlwaysUnlock_ = CredentialGetBool("LRA", "EnrollAlwaysUnlock", "0");
  return true;
}

void CCredential::SetEnrolledCertificate(CertificateRecord* certificate) {
  CertificateRecord* copy = certificate ? CertificateDuplicate(certificate) : nullptr;
  if (!copy) return;
  if (certificate_) CertificateFree(certificate_);
  certificate_ = copy;
  if (SlotId()) certificate_->tag = SlotId();
  u8* der = nullptr;
  u32 length = 0;
  char* container = nullptr;
  char* provider = nullptr;
  if (certificate_->cert.GetData(&der, &length) == 0 && der &&
      FindCspContainerByCertificate(&session_, der, length, &container, &provider)) {
    std::free(cspName_);
    std::free(containerName_);
    cspName_ = provider;
    containerName_ = container;
    // The container was found by its exchange key.
    keySpec_ = 1;
  }
  UpdateFromCache();
  SecureWipe(username_, sizeof username_);
  SetFieldText(RoleUsername, "");
  TraceMessage("Credential - Enrolled certificate for '%s'", containerName_ ? containerName_ : "");
}
