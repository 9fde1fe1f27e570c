// A dialog of the program's own pages, named by its type.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebCustom : public CDlgWeb {
 public:
  CDlgWebCustom();
  ~CDlgWebCustom() override;

  // The type names the dialog; a mode that fits is tried with it first.
  bool SetType(const char* type, const char* mode, const char* parameter);
  // Writes the value under section "Temp" with the dialog's name as key.
  bool SaveTemp(const char* value);

 protected:
  bool BuildArguments(char** arguments) override;

 private:
  char* kind_ = nullptr;
  char* parameter_ = nullptr;
};
