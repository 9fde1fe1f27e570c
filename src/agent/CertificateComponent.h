// The service component "Certificate": the certificate propagation of each
// update round, which hands every pass's list to the host and completes
// the round the host started.
#pragma once

// Fills component 11 of the service host.
void CertificateComponentRegister();
