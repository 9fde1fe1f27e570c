// The process-wide variable list: named texts that applications set through
// the PKCS#11 variables and that other modules read as parameters (the soft
// tokens to create or delete at the next reinitialisation, and the like).
// Names compare exactly; a name is the part after the "vemox-" prefix.
#pragma once

#include "core/Types.h"

// One entry {name, value, value length + 1}; the texts are owned.
struct ContextVariable {
  ContextVariable* next;
  char* name;
  char* value;
  u32 length;
};

// The value of the first entry with the name, or null.
const char* ContextVariableFind(const ContextVariable* list, const char* name);
// Removes the entries of the name and, for a non-null value, puts a new entry
// at the head. Returns the new head; when memory runs out the list is
// returned unchanged.
ContextVariable* ContextVariableSet(ContextVariable* list, const char* name, const char* value);
void ContextVariableFreeList(ContextVariable* list);

// The process's own list, guarded by a lock. Get copies the value (an empty
// text when there is none): 0, or 0x150 when it does not fit (the buffer
// then holds an empty text); 7 for a null name or buffer.
CK_RV ContextVariableGet(const char* name, char* buffer, u32 size);
// Null or empty value removes the entry: 0, 2 when memory runs out, 7 for a
// null or empty name.
CK_RV ContextVariablePut(const char* name, const char* value);
// Drops the whole list (called when the process context is released).
void ContextVariablesRelease();
