// The rules that attribute sets obey beyond their types and sizes: what a
// caller may give to each object-making operation, the final check of a new
// object, the values a copy recomputes, and the trace form of templates.
#pragma once

#include "pkcs11/AttributeTypes.h"
#include "pkcs11/Attributes.h"

// A caller's template of values (create, copy, set, find, generate, unwrap,
// derive): CKR_ARGUMENTS_BAD for a null value with a length,
// CKR_ATTRIBUTE_VALUE_INVALID for a CK_ULONG or CK_BBOOL attribute of another
// length (an empty one among them: a class or token flag of no bytes is no
// value); else CKR_OK.
CK_RV CheckCallerTemplate(const CK_ATTRIBUTE* templ, u32 count);

// True when the template holds none of the types that the operation sets
// itself; false logs why once.
bool CheckCreate(const CAttributes& templ);
bool CheckGenerate(const CAttributes& templ);
bool CheckUnwrap(const CAttributes& templ);
bool CheckDerive(const CAttributes& templ);
bool CheckCopy(const CAttributes& templ);

// The last step of building an object: drops the placeholders a key may
// lack, checks key material, locks trusted objects and cleans the label.
// True when the set is a complete object.
bool ValidateKeyAttributes(CAttributes& set);

// CKR_ATTRIBUTE_READ_ONLY (after a log line) when the changes would alter
// what the object fixes: an entry it marks read-only, CKA_CLASS or its key or
// certificate type, CKA_SENSITIVE back to FALSE, CKA_EXTRACTABLE back to
// TRUE, or the flags only the token sets (CKA_LOCAL, CKA_ALWAYS_SENSITIVE,
// CKA_NEVER_EXTRACTABLE). A copy may change CKA_TOKEN, CKA_PRIVATE and
// CKA_MODIFIABLE; CKA_TRUSTED is the session's to judge. Values equal to the
// object's are no change.
CK_RV CheckFixedAttributes(const CAttributes& object, const CAttributes& changes, bool copy);
// Drops the values a copy derives again.
void RemoveInternal(CAttributes& set);

bool TemplateIsPrivate(const CK_ATTRIBUTE* attributes, u32 count);
void TraceTemplate(const CK_ATTRIBUTE* attributes, u32 count);
