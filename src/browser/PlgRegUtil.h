// The enrolment face of the plug-in object: its own option word and the
// parameters the enrolment methods keep. The methods come with the
// enrolment work; until then the face keeps its options.
#pragma once

#include <string>

#include "core/Types.h"

class CPlgRegUtil {
 public:
  virtual ~CPlgRegUtil();
  virtual void SetProperty(const char* name, const char* value);
  // The object's answer, as a page gets it; none here.
  virtual const char* GetProperty(const char* name);
  // The face's own answer: a new text (std::free), or null.
  char* RegUtilReadProperty(const char* name);
  // Runs one of the face's methods: 0x54 until the face carries it out.
  u32 RegUtilInvoke(const char* method);
  virtual bool ParseOption(const char* word, const char* value, u32* bit, bool* flag);
  void RegUtilSetProperty(const char* name, const char* value) { CPlgRegUtil::SetProperty(name, value); }
  void RegUtilReset();
  u32 RegUtilOptions() const { return options_; }
  const std::string& UnlockPasswordText() const { return unlockPassword_; }
  const std::string& TokenNumber() const { return tokenNumber_; }

 protected:
  u32 options_ = 0;
  std::string unlockPassword_, tokenNumber_;
};
