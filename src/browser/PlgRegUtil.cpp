#include "browser/PlgRegUtil.h"

#include "browser/PlgSigner.h"
#include "core/Memory.h"
#include "core/StringUtil.h"

CPlgRegUtil::~CPlgRegUtil() = default;

void CPlgRegUtil::SetProperty(const char* name, const char* value) {
  if (name && (StrCompareNoCase(name, "UnlockPassword") == 0 || StrCompareNoCase(name, "TokenNumber") == 0)) {
    std::string* field = StrCompareNoCase(name, "UnlockPassword") == 0 ? &unlockPassword_ : &tokenNumber_;
    SecureWipe(field->data(), static_cast<u32>(field->size()));
    *field = value ? value : "";
    return;
  }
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

void CPlgRegUtil::RegUtilReset() {
  options_ = 0;
  for (std::string* field : {&unlockPassword_, &tokenNumber_}) {
    SecureWipe(field->data(), static_cast<u32>(field->size()));
    field->clear();
  }
}
