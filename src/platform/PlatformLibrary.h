// The function table of a stand-in library: what a loader finds in place of
// the exports of a system library that this platform does not have.
#pragma once

struct PlatformFunction {
  const char* name;  // the system function's name
  void* address;
};

// A stand-in function as a table address.
template <typename F>
void* PlatformAddress(F* function) {
  return reinterpret_cast<void*>(function);
}
