// Hostile enrolment values as a page writes them: certificate values and
// request-information texts of any bytes. What decodes comes back the same
// through its hex form; a certificate value goes on to the certificate
// reader, and request information into the face's table without a crash.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzDriver.h"
#include "browser/PlgRegUtil.h"
#include "core/Encoding.h"
#include "pki/Certificate.h"

namespace fuzz {

inline std::string HexOf(const std::string& bytes) {
  char* hex = HexEncodeDup(bytes.data(), static_cast<u32>(bytes.size()));
  std::string out = hex ? hex : "";
  std::free(hex);
  return out;
}

inline void PlgRegUtilValueFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x8000) return;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* value = text.c_str();  // up to the first NUL, as a page's text
  std::string bytes;
  if (PlgDecodeCertificateText(value, &bytes)) {
    if (bytes.empty()) __builtin_trap();
    std::string again;
    if (!PlgDecodeCertificateText(("0x" + HexOf(bytes)).c_str(), &again) || again != bytes) __builtin_trap();
    CertificateFree(CertificateCreate(reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size())));
  }
  std::string oid, info;
  if (PlgParseRequestInfo(value, &oid, &info)) {
    if (oid.empty() || info.empty()) __builtin_trap();
    std::string oidBack, infoBack;
    if (!PlgParseRequestInfo((oid + ";" + HexOf(info)).c_str(), &oidBack, &infoBack) || oidBack != oid ||
        infoBack != info)
      __builtin_trap();
  }
  CPlgRegUtil face;
  face.SetProperty("RequestInfo2", value);
  face.SetProperty("Certificate", value);
  face.SetProperty("KeyCurve1", value);
  face.SetProperty("KeyId3", value);
  if (face.KeyEntries().size() != 3) __builtin_trap();
}

}  // namespace fuzz
