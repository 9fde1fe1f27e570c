// The signing face of the plug-in object: the option word the signing
// methods read, the input data and the parameters they keep. The methods
// themselves come with the signing work; until then the face keeps its
// options and parameters and answers no property of its own.
#pragma once

#include <string>

#include "core/Types.h"

constexpr u32 kPlgOptionDialog = 0x1000000;

// The option bit of a word (0 for an unknown one) and the flag of a value
// ("1", "true" or "yes"); false only for an unknown word.
bool PlgParseOption(const char* word, const char* value, u32* bit, bool* flag);

class CPlgSigner {
 public:
  virtual ~CPlgSigner();
  // Keeps the option words and the parameters it knows; ignores the rest.
  virtual void SetProperty(const char* name, const char* value);
  // The object's answer, as a page gets it (the object's text, valid
  // until its next call); none here.
  virtual const char* GetProperty(const char* name);
  // The face's own answer: a new text (std::free), null for a name it does
  // not answer.
  char* SignerReadProperty(const char* name);
  // Runs one of the face's methods: 0x54 until the face carries it out.
  u32 SignerInvoke(const char* method);
  virtual bool ParseOption(const char* word, const char* value, u32* bit, bool* flag);
  virtual bool IsOptionUnchanged(const char* name, const char* value);
  // The site of the page, null without one.
  virtual const char* GetSite();
  void SignerSetProperty(const char* name, const char* value) { CPlgSigner::SetProperty(name, value); }
  void SignerReset();
  u32 SignerOptions() const { return options_; }

 protected:
  u32 options_ = 0;
  std::string data_;
};
