/*
 * Joins the certificate mover to the service host through two call tables: the host creates,
 * updates and frees the mover, which hands back its lists and round updates.
 */
#include "agent/CertificateComponent.h"

#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "winprov/certs/CertificateMover.h"

namespace {

// The owner is the host that Create passed in, which makes this cast valid.
void SetCertificates(void* owner, CertListEntry* list) {
  ServiceSetCertificates(static_cast<CServiceHost*>(owner), list);
}

void CompleteRound(void* owner) { ServiceUpdateRound(static_cast<CServiceHost*>(owner), true); }

const CertificateMoverOwnerCalls kOwnerCalls = {SetCertificates, CompleteRound};

void* Create(CServiceHost* host, CConfig* config) {
  return CertificateComponentCreate(host, &kOwnerCalls, config);
}

void Round(void* object, bool complete) { CertificateComponentUpdate(object, complete ? 1 : 0); }

const ServiceComponentCalls kCalls = {Create, nullptr, CertificateComponentFree, Round, nullptr, nullptr};

}  // namespace

void CertificateComponentRegister() { ServiceRegisterComponent(kComponentCertificate, &kCalls); }
