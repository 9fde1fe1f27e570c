// The clean-up of Program Compatibility Assistant entries that precedes
// every setup command: entries of the user's "Persisted" and "Store" keys
// that name a setup program or file of this product ("<key>." or
// "<key>setup" as the file name, letter case ignored) go when they are
// stale, that is a file inside a zip archive that is gone, or a program
// whose binary type is the running host program's or cannot be read. The
// host program is then recorded as "Persisted" with 1, so that the
// Assistant leaves it alone.
//
// On this platform a value name is a path with either separator.
#pragma once

void SetupCleanAppCompat();
