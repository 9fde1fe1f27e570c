#include "browser/PlgSigner.h"

#include <cstring>

#include "core/Memory.h"
#include "core/StringUtil.h"

namespace {

constexpr struct {
  const char* word;
  u32 bit;
} kOptions[] = {
    {"Base64", 0x2},
    {"URLEncode", 0x4},
    {"IncludeRootCaCert", 0x8},
    {"IncludeCaCert", 0x10},
    {"Exportable", 0x80},
    {"Extractable", 0x80},
    {"Authentication", 0x200},
    {"Raw", 0x400},
    {"Detached", 0x800},
    {"Other", 0x1000},
    {"AllowExternalCert", 0x2000},
    {"ForceExternalCert", 0x4000},
    {"AppendCert", 0x8000},
    {"MIME", 0x10000},
    {"Remove", 0x20000},
    {"Time", 0x40000},
    {"IncludeHostInfo", 0x80000},
    {"Compact", 0x200000},
    {"Session", 0x400000},
    {"Digested", 0x800000},
    {"Dialog", kPlgOptionDialog},
    {"AllowDuplicate", 0x2000000},
    {"ShortSignTimeFormat", 0x4000000},
    {"Standalone", 0x80000000},
};

}  // namespace

bool PlgParseOption(const char* word, const char* value, u32* bit, bool* flag) {
  *bit = 0;
  *flag = value && (std::strcmp(value, "1") == 0 || StrCompareNoCase(value, "true") == 0 ||
                    StrCompareNoCase(value, "yes") == 0);
  if (!word) return false;
  for (const auto& option : kOptions) {
    if (StrCompareNoCase(word, option.word) == 0) {
      *bit = option.bit;
      return true;
    }
  }
  return false;
}

CPlgSigner::~CPlgSigner() { SignerReset(); }

void CPlgSigner::SetProperty(const char* name, const char* value) {
  u32 bit = 0;
  bool flag = false;
  if (ParseOption(name, value, &bit, &flag)) {
    options_ = flag ? options_ | bit : options_ & ~bit;
    return;
  }
  if (name && StrCompareNoCase(name, "Data") == 0) {
    SecureWipe(data_.data(), static_cast<u32>(data_.size()));
    data_ = value ? value : "";
  }
}

const char* CPlgSigner::GetProperty(const char*) { return nullptr; }

char* CPlgSigner::SignerReadProperty(const char*) { return nullptr; }

bool CPlgSigner::ParseOption(const char* word, const char* value, u32* bit, bool* flag) {
  return PlgParseOption(word, value, bit, flag);
}

bool CPlgSigner::IsOptionUnchanged(const char*, const char*) { return false; }

const char* CPlgSigner::GetSite() { return nullptr; }

void CPlgSigner::SignerReset() {
  options_ = 0;
  SecureWipe(data_.data(), static_cast<u32>(data_.size()));
  data_.clear();
}

u32 CPlgSigner::SignerInvoke(const char*) { return 0x54; }
