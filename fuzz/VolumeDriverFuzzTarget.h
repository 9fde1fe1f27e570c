// The volume driver client's readers of driver answers: the input is what a
// driver (or something posing as one) wrote back, a version word and then
// a mounted list, cut at a random length. A list is taken only whole and
// with every name ended; a version is served only when its mount request
// fits its layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "agent/crypt/VolumeDriver.h"

namespace fuzz {

inline void VolumeDriverRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void VolumeDriverFuzzOne(const uint8_t* data, size_t size, Random& random) {
  u32 version = 0;
  const u32 versionBytes = static_cast<u32>(size < 4 ? size : random.Below(5));
  if (DriverParseVersion(data, versionBytes, &version)) {
    VolumeDriverRequire(versionBytes >= 4);
    DriverMountLayout layout{};
    if (DriverGetMountLayout(version, &layout)) {
      VolumeDriverRequire(DriverIsSupported(version));
      VolumeDriverRequire(layout.password + kDriverPasswordMax <= layout.size);
      VolumeDriverRequire(layout.name + 2 * kDriverNameUnits <= layout.passwordLength);
      std::vector<u8> request;
      const std::u16string name(random.Below(300), u'n');
      const u8 password[kDriverPasswordMax] = {};
      const u32 length = random.Below(kDriverPasswordMax + 2);
      const bool built = DriverBuildMountRequest(version, name.c_str(), password, length, random.Below(27),
                                                 random.Coin(), &request);
      if (built) VolumeDriverRequire(request.size() == layout.size);
    }
  }
  // The list: the rest of the input, repeated up to the list's size or cut.
  const uint8_t* rest = data + (size >= 4 ? 4 : size);
  const size_t restSize = size >= 4 ? size - 4 : 0;
  std::vector<u8> answer;
  const u32 wanted = random.Coin() ? kDriverMountedListSize : random.Below(kDriverMountedListSize + 1);
  while (restSize && answer.size() < wanted) {
    const size_t n = std::min(restSize, wanted - answer.size());
    answer.insert(answer.end(), rest, rest + n);
  }
  DriverMountedList list;
  if (DriverParseMountedList(answer.data(), static_cast<u32>(answer.size()), &list)) {
    VolumeDriverRequire(answer.size() >= kDriverMountedListSize);
    for (const std::u16string& entry : list.names) VolumeDriverRequire(entry.size() < kDriverNameUnits);
  } else {
    VolumeDriverRequire(list.mask == 0);
  }
}

}  // namespace fuzz
