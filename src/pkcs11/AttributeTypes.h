// What the attribute sets know about attribute types beyond their own
// checks (CAttributes::IsValidType, IsValidSize and Dump live with these):
// which values a trace hides.
#pragma once

#include "pkcs11/Attributes.h"

bool IsPrivateObject(const CAttributes& set);
bool IsTraceHiddenType(u32 type, u32 length);
// Key material and secrets: masked in every trace.
bool IsSecretAttributeType(u32 type);
void TraceAttribute(u32 index, u32 type, const void* value, u32 length, bool showAll);
