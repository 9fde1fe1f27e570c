// The "-test " command: its first word picks the test to run, which gets
// the rest of the text: "cp " the credential provider's tests, "plugin " a
// plug-in script, "tool" the self-test tool, "other " the PKCS#11 load
// test, "app " the timed application sequences, "config" a configuration
// object made and released, "csp -read containers A;B" parallel container
// reads, "pkcs11" PKCS#11 variables and sessions, "wts wfapi ..." and
// "vdp " the Citrix and Horizon channel tests, "process N" the process's
// ancestry, "load LIB" a library load; "ksp", "md", "tls " and "wfapi " do
// nothing here.
#pragma once

#include "core/Types.h"

// The test's result (0, or 1 when it failed); 1 for an unknown word.
u32 TestCommand(const char* text);
// Traces the path of the process (0: this one) and of each ancestor.
void TestProcessTree(u32 processId);
// "-initialize", then "-variable NAME[=VALUE]" or "-session SLOT -count N".
u32 TestPkcs11Command(const char* text);
// Reads the certificate of each ';'-separated container in a thread of its
// own; 0, or 1 when one could not be read.
u32 TestReadContainers(const char* list);
