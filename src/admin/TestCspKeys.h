// The "CSP Generate Key" and "CSP Import Key" families of the self-test
// tool: each of ten key kinds (RSA signature and exchange keys of 1024 and
// 2048 bits, ECDSA and ECDH keys on P-256, P-384 and P-521) generated in a
// new container for each hash, or imported wrapped under each session
// cipher, then signed with and checked independently; every container is
// deleted again. Registered with the tool at load.
#pragma once

#include "admin/TestTool.h"

bool TestCspGenerateKeys(u32 id, const char* provider, const char* reader, const char* pin,
                         TestReportCallback report);
bool TestCspImportKeys(u32 id, const char* provider, const char* reader, const char* pin,
                       TestReportCallback report);
