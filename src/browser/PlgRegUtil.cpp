#include "browser/PlgRegUtil.h"

#include "browser/PlgSigner.h"

CPlgRegUtil::~CPlgRegUtil() = default;

void CPlgRegUtil::SetProperty(const char* name, const char* value) {
  u32 bit = 0;
  bool flag = false;
  if (ParseOption(name, value, &bit, &flag)) options_ = flag ? options_ | bit : options_ & ~bit;
}

const char* CPlgRegUtil::GetProperty(const char*) { return nullptr; }

char* CPlgRegUtil::RegUtilReadProperty(const char*) { return nullptr; }

bool CPlgRegUtil::ParseOption(const char* word, const char* value, u32* bit, bool* flag) {
  return PlgParseOption(word, value, bit, flag);
}

u32 CPlgRegUtil::RegUtilInvoke(const char*) { return 0x54; }
