/*
 * Turns PKCS#15 entries for keys, certificates, data objects and PINs from DER into entry
 * structures and back, and maps their flag bit strings to flag words. A decoder clears the entry,
 * picks a kind from the leading tags, has ReadParts split the bytes into common, class, [0] and
 * [1] parts, and passes the parts it uses to the Read functions. An encoder writes its parts in
 * the same order through an EntryWriter, then closes them with the outer tag for the kind. Many
 * decoded fields are pointer and length pairs, so what they point at has to outlive the entry.
 */
#include "pki/DerPkcs15Entries.h"

#include <cstring>

#include "core/Trace.h"
#include "pki/DerPkcs15FieldReader.h"
#include "pki/DerPkcs15FieldWriter.h"

namespace {

constexpr u8 kTagBoolean = 0x01;
constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagBitString = 0x03;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagEnumerated = 0x0A;
constexpr u8 kTagUtf8 = 0x0C;
constexpr u8 kTagTime = 0x18;
constexpr u8 kTagSequence = 0x30;
// 0x80 and 0xA0 are both context tag 0 and differ in the constructed bit 0x20. The primitive form
// carries a bare value, such as a key's end date or a PIN reference; the constructed form wraps
// further elements.
constexpr u8 kTagContext0 = 0x80;
constexpr u8 kTagConstructed0 = 0xA0;
constexpr u8 kTagConstructed1 = 0xA1;
constexpr u8 kTagConstructed2 = 0xA2;

constexpr const char* kFailedToGetValue = "DerPkcs15 - Failed to get value";
constexpr const char* kIdMissing = "DerPkcs15 - iD is missing";

// The four parts of an entry, by position.
struct EntryParts {
  Pkcs15Element common;
  Pkcs15Element classAttributes;
  Pkcs15Element subclassAttributes;
  Pkcs15Element typeAttributes;
  // The common part has no flag because its absence is an error with its own message in ReadParts.
  // The other three may be left out, and stay zero then because callers start from EntryParts
  // parts{}.
  bool hasClass;
  bool hasSubclass;
  bool hasType;
};

// Opens the entry's outer element and sorts its children by table position. The common and class
// parts are both plain SEQUENCEs, so their order is what tells them apart, while subclass and type
// carry [0] and [1]. The outer tag is not judged here; each decoder looks at it before or after
// its own fashion and sets the kind first.
int ReadParts(const u8* data, u32 length, EntryParts* parts) {
  DerValue content{};
  if (Pkcs15OpenStructure(data, length, kFailedToGetValue, &content) != kDerOk) return kDerBadLength;
  static const Pkcs15Field kFields[] = {
      {kTagSequence, 0, false, true, "DerPkcs15 - Common object attributes missing"},
      {kTagSequence, 0, true, false, nullptr},
      {kTagConstructed0, 0, true, false, nullptr},
      {kTagConstructed1, 0, true, false, nullptr},
  };
  Pkcs15FieldReader reader(content.data, content.length, kFields, 4, kFailedToGetValue);
  u32 field = 0;
  Pkcs15Element element{};
  int more = 0;
  // Next gives a positive result for each element found. The loop ends on zero or a negative code,
  // and that last value is returned as the result, so a clean end of the content compares equal to
  // kDerOk. The other readers here use the same pattern.
  while ((more = reader.Next(&field, &element)) > 0) {
    switch (field) {
      case 0:
        parts->common = element;
        break;
      case 1:
        parts->classAttributes = element;
        parts->hasClass = true;
        break;
      case 2:
        parts->subclassAttributes = element;
        parts->hasSubclass = true;
        break;
      default:
        parts->typeAttributes = element;
        parts->hasType = true;
        break;
    }
  }
  return more;
}

// Copies the pointer and the length, not the bytes. The view covers the content without its tag
// and length; code that needs the whole element uses start and length instead.
DerValue ValueOf(const Pkcs15Element& element) { return {element.value, element.valueLength}; }

// The SEQUENCE inside a [0] or [1] wrapper.
int OpenInner(const Pkcs15Element& wrapper, const char* message, DerValue* content) {
  return Pkcs15OpenStructure(wrapper.value, wrapper.valueLength, message, content);
}

// ---- Common attributes ------------------------------------------------------------

int ReadCommonObject(Pkcs15CommonObject* common, const Pkcs15Element& element) {
  // The rows are label, flags, authId, userConsent and accessControlRules, and the case numbers
  // below are indexes into this table. A row added in the middle shifts every later case.
  static const Pkcs15Field kFields[] = {
      {kTagUtf8, 0, true, false, nullptr},        {kTagBitString, 0, true, false, nullptr},
      {kTagOctetString, 0, true, false, nullptr}, {kTagInteger, 0, true, false, nullptr},
      {kTagSequence, 0, true, false, nullptr},
  };
  Pkcs15FieldReader reader(element.value, element.valueLength, kFields, 5,
                           "DerPkcs15 - Failed to get common attributes value");
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    switch (field) {
      case 0:
        common->label = ValueOf(e);
        break;
      case 1:
        DerGetBitStringBits(e.value, e.valueLength, &common->flags);
        break;
      case 2:
        common->authId = ValueOf(e);
        break;
      case 3:
        // A consent count that can't be read is taken as none.
        if (DerDecodeUInt32(e.value, e.valueLength, &common->userConsent, 0) != kDerOk)
          common->userConsent = {};
        break;
      default: {
        // The rules are kept as undecoded bytes, which WriteCommonObject can write back as they
        // are. The decode into scratch serves only to log malformed rules: a failure there does
        // not fail the entry.
        common->accessControlRules = ValueOf(e);
        Pkcs15AccessRules scratch;
        if (DerPkcs15DecodeAccessRules(&scratch, e.value, e.valueLength) != kDerOk) {
          TraceMessage("DerPkcs15 - Bad access control rules");
        }
        break;
      }
    }
  }
  return more;
}

int ReadCommonKey(Pkcs15CommonKey* key, const Pkcs15Element& element) {
  static const Pkcs15Field kFields[] = {
      {kTagOctetString, 0, true, false, kIdMissing},
      {kTagBitString, 0, false, true, "DerPkcs15 - Key usage flags are missing"},
      {kTagBoolean, 0, true, false, nullptr},
      {kTagBitString, 0, true, false, nullptr},
      {kTagInteger, 0, true, false, nullptr},
      {kTagTime, 0, true, false, nullptr},
      {kTagContext0, 0, true, false, nullptr},
      {kTagConstructed1, 0, true, false, nullptr},
  };
  // The native flag counts as true when its BOOLEAN is absent, so the default has to be set before
  // the loop, where case 2 may overwrite it. WriteCommonKey relies on the same default and writes
  // the flag only when it is false.
  key->native = 1;
  key->nativePresent = 1;
  Pkcs15FieldReader reader(element.value, element.valueLength, kFields, 8,
                           "DerPkcs15 - Failed to get key attributes value");
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    switch (field) {
      case 0:
        key->iD = ValueOf(e);
        break;
      case 1:
        DerGetBitStringBits(e.value, e.valueLength, &key->usage);
        break;
      case 2:
        // A nonzero first content byte is true, not only the FF that DER prescribes. A BOOLEAN
        // with no content reads as false, and the length test comes first so that no byte is read
        // from it.
        key->native = e.valueLength > 0 && e.value[0] != 0 ? 1 : 0;
        break;
      case 3:
        DerGetBitStringBits(e.value, e.valueLength, &key->accessFlags);
        break;
      case 4:
        // An unreadable key reference fails the whole key, in contrast to the user consent count
        // in ReadCommonObject, which is just dropped.
        if (DerDecodeUInt32(e.value, e.valueLength, &key->keyReference, 0) != kDerOk) {
          TraceMessage("DerPkcs15 - Key reference valid is invalid");
          return kDerBadLength;
        }
        break;
      case 5:
        key->startDate = ValueOf(e);
        break;
      case 6:
        key->endDate = ValueOf(e);
        break;
      default:
        key->algReference = ValueOf(e);
        break;
    }
  }
  return more;
}

// ---- Key attributes ---------------------------------------------------------------

int ReadKeyInfo(Pkcs15KeyInfo* info, const Pkcs15Element& element) {
  // The element's own tag is remembered so that WriteKeyInfo can wrap the content in the same tag
  // again.
  info->tag = element.tag;
  if (element.value[0] != kTagOctetString) {
    // Content that doesn't begin with an OCTET STRING is kept whole as parameters. For an element
    // 30 04 30 02 05 00 the bytes kept are 30 02 05 00, inner header included.
    info->kind = kPkcs15KeyInfoParameters;
    info->bytes = ValueOf(element);
    return kDerOk;
  }
  // An OCTET STRING needs at least a tag and a length byte, so one byte of content can't hold a
  // reference.
  if (element.valueLength < 2) {
    TraceMessage("DerPkcs15 - Bad reference encoding");
    return kDerBadTag;
  }
  DerValue reference{};
  if (DerGetContent(element.value, element.valueLength, &reference, kTagOctetString) != kDerOk) {
    TraceMessage("DerPkcs15 - Bad reference encoding value");
    TraceMessage("DerPkcs15 - Failed to key info reference");
    return kDerBadLength;
  }
  // For a reference, the OCTET STRING's header is stripped as well. An element 30 03 04 01 05
  // leaves the single byte 05, and WriteKeyInfo puts the 04 01 back when encoding.
  info->kind = kPkcs15KeyInfoReference;
  info->bytes = reference;
  return kDerOk;
}

// RSA: value, modulusLength, keyInfo; EC: value, keyInfo.
int ReadKeyType(u32 kind, const Pkcs15Element& wrapper, Pkcs15ObjectValue* value, DerUInt32* modulusLength,
                Pkcs15KeyInfo* keyInfo) {
  // The layout of the type attributes depends on the kind, which the caller has taken from the
  // entry's outer tag, so any other kind is refused before a byte is read.
  if (kind != kPkcs15KeyRsa && kind != kPkcs15KeyEc) {
    TraceMessage("DerPkcs15 - We only support rsa/ecc keys");
    return kDerUnsupported;
  }
  DerValue content{};
  if (OpenInner(wrapper, "DerPkcs15 - Failed to get type attributes value", &content) != kDerOk) {
    return kDerBadLength;
  }
  static const Pkcs15Field kRsa[] = {
      {kTagSequence, 0, false, true, "DerPkcs15 - Object value is missing"},
      {kTagInteger, 0, false, false, "DerPkcs15 - Modulus length is missing"},
      {kPkcs15AnyTag, 0, true, true, nullptr},
  };
  static const Pkcs15Field kEc[] = {
      {kTagSequence, 0, false, true, "DerPkcs15 - Object value is missing"},
      {kPkcs15AnyTag, 0, true, true, nullptr},
  };
  // The table and its row count are chosen by the same test and have to change together: three
  // rows for RSA, two for EC.
  const bool rsa = kind == kPkcs15KeyRsa;
  Pkcs15FieldReader reader(content.data, content.length, rsa ? kRsa : kEc, rsa ? 3 : 2, kFailedToGetValue);
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    if (field == 0) {
      // The object value decoder gets the complete element from start, tag and length included,
      // not just its content.
      const int rc = DerPkcs15DecodeObjectValue(value, e.start, e.length);
      if (rc != kDerOk) {
        TraceMessage("DerPkcs15 - Object value invalid");
        return rc;
      }
    } else if (rsa && field == 1) {
      // Index 1 is the modulus length in the RSA table but the key info in the EC table, which is
      // why the branch tests the kind too. Without that, an EC key's parameters would be decoded
      // as an integer.
      if (DerDecodeUInt32(e.value, e.valueLength, modulusLength, 0) != kDerOk) {
        TraceMessage("DerPkcs15 - Modulus length is invalid");
        return kDerBadLength;
      }
    } else {
      const int rc = ReadKeyInfo(keyInfo, e);
      if (rc != kDerOk) {
        TraceMessage("DerPkcs15 - Key info invalid");
        return rc;
      }
    }
  }
  return more;
}

// The entry's outer tag to a key kind (RSA 30, EC A0); 0 for other tags.
u32 KeyKind(const u8* data, u32 length) {
  // The length is checked before the tag is looked at, so null or one-byte input yields 0 and the
  // decoders report an unsupported key type.
  if (!data || length < 2) return 0;
  if (data[0] == kTagSequence) return kPkcs15KeyRsa;
  if (data[0] == kTagConstructed0) return kPkcs15KeyEc;
  return 0;
}

// The parts every key entry shares: common object and key attributes.
int ReadKeyCommon(const EntryParts& parts, Pkcs15CommonObject* common, Pkcs15CommonKey* key) {
  int rc = ReadCommonObject(common, parts.common);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to decode common attributes");
    return rc;
  }
  if (parts.hasClass) {
    rc = ReadCommonKey(key, parts.classAttributes);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs15 - Failed to decode class attributes");
      return rc;
    }
  } else {
    // Without class attributes ReadCommonKey never runs, so its default for native has to be
    // repeated here. Otherwise such a key would read as not native from the cleared entry.
    key->native = 1;
    key->nativePresent = 1;
  }
  return kDerOk;
}

// A private key's [0] part holds a SEQUENCE with an optional subject name, tag 30, and optional
// key identifiers, tag A0. Both are stored undecoded, and WriteKeyEntry writes them back in this
// order.
int ReadPrivateSubclass(Pkcs15KeyEntry* entry, const Pkcs15Element& wrapper) {
  DerValue content{};
  if (OpenInner(wrapper, "DerPkcs15 - Failed to get private key attributes", &content) != kDerOk) {
    return kDerBadLength;
  }
  static const Pkcs15Field kFields[] = {
      {kTagSequence, 0, true, false, nullptr},
      {kTagConstructed0, 0, true, false, nullptr},
  };
  Pkcs15FieldReader reader(content.data, content.length, kFields, 2,
                           "DerPkcs15 - Failed to get private key attributes value");
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    if (field == 0) {
      entry->subjectName = ValueOf(e);
    } else {
      entry->keyIdentifiers = ValueOf(e);
    }
  }
  return more;
}

// Public and secret keys: only the first element of the subclass SEQUENCE.
int ReadFirstSubclassElement(const Pkcs15Element& wrapper, Pkcs15Element* first, bool* found) {
  DerValue content{};
  if (OpenInner(wrapper, kFailedToGetValue, &content) != kDerOk) return kDerBadLength;
  *found = false;
  // An empty SEQUENCE is valid and leaves found false, so callers have to test found before they
  // look at first. The tag of the element is not checked here either; each caller decides which
  // tag it accepts.
  if (content.length == 0) return kDerOk;
  if (Pkcs15ReadElement(content.data, content.length, first) != kDerOk) {
    TraceMessage("%s", kFailedToGetValue);
    return kDerBadLength;
  }
  *found = true;
  return kDerOk;
}

// Logs the failure and hands the code back unchanged. The decoders below already hold the code in
// rc and ignore the result.
int ReadSubclassFailed(int rc) {
  TraceMessage("DerPkcs15 - Failed to decode sub class attributes");
  return rc;
}

// ---- Certificates and data objects -------------------------------------------------

int ReadCertificateClass(Pkcs15CertificateEntry* entry, const Pkcs15Element& element) {
  static const Pkcs15Field kFields[] = {
      {kTagOctetString, 0, true, false, kIdMissing},
      {kTagBoolean, 0, true, false, nullptr},
      {kTagSequence, 0, true, false, nullptr},
      {kTagConstructed0, 0, true, false, nullptr},
  };
  // Authority defaults to false. The value itself is already 0 from the cleared entry, so only the
  // present mark is set here, before the loop can find an explicit BOOLEAN.
  entry->authorityPresent = 1;
  Pkcs15FieldReader reader(element.value, element.valueLength, kFields, 4,
                           "DerPkcs15 - Failed to get certificate attributes value");
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  // The fourth row, tag A0, is accepted so that certificates carrying it still decode, but no
  // branch stores it. It is therefore lost when the entry is encoded again.
  while ((more = reader.Next(&field, &e)) > 0) {
    if (field == 0) {
      entry->iD = ValueOf(e);
    } else if (field == 1) {
      entry->authority = e.valueLength > 0 && e.value[0] != 0 ? 1 : 0;
    } else if (field == 2) {
      entry->identifier = ValueOf(e);
    }
  }
  return more;
}

// Reads the certificate's [1] part: the object value, then optional subject, issuer and serial
// number. The last three stay undecoded views, so a serial number may be longer than 32 bits.
int ReadCertificateType(Pkcs15CertificateEntry* entry, const Pkcs15Element& wrapper) {
  DerValue content{};
  if (OpenInner(wrapper, "DerPkcs15 - Failed to get type attributes value", &content) != kDerOk) {
    return kDerBadLength;
  }
  static const Pkcs15Field kFields[] = {
      {kTagSequence, 0, false, true, "DerPkcs15 - Object value is missing"},
      {kTagSequence, 0, true, false, nullptr},
      {kTagConstructed0, 0, true, false, nullptr},
      {kTagInteger, 0, true, false, nullptr},
  };
  Pkcs15FieldReader reader(content.data, content.length, kFields, 4, kFailedToGetValue);
  // Runs parallel to kFields: views[field] is where that row's content goes. Slot 0 is null
  // because the object value takes the decoding branch and never reaches the assignment through
  // this array.
  DerValue* views[] = {nullptr, &entry->subject, &entry->issuer, &entry->serialNumber};
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    if (field == 0) {
      const int rc = DerPkcs15DecodeObjectValue(&entry->value, e.start, e.length);
      if (rc != kDerOk) {
        TraceMessage("DerPkcs15 - Object value invalid");
        return rc;
      }
    } else {
      *views[field] = ValueOf(e);
    }
  }
  return more;
}

// Both fields are optional. The name is kept as a view of its content, while the OID goes through
// DerDecodeOid, which is given the whole element, and a bad OID fails the class part.
int ReadDataClass(Pkcs15DataObjectEntry* entry, const Pkcs15Element& element) {
  static const Pkcs15Field kFields[] = {
      {kTagUtf8, 0, true, false, nullptr},
      {kTagOid, 0, true, false, nullptr},
  };
  Pkcs15FieldReader reader(element.value, element.valueLength, kFields, 2,
                           "DerPkcs15 - Failed to get data object attributes value");
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    if (field == 0) {
      entry->applicationName = ValueOf(e);
    } else {
      const int rc = DerDecodeOid(e.start, e.length, &entry->applicationOID);
      if (rc != kDerOk) {
        TraceMessage("DerPkcs15 - Failed to decode application oid");
        return rc;
      }
    }
  }
  return more;
}

// The layout of the [1] part depends on entry->kind, so the kind has to be set before the call.
// Opaque and external objects have the object value directly inside the wrapper, and an empty
// wrapper is accepted as no value. An OID object has a SEQUENCE in between that holds the OID and
// then the value.
int ReadDataType(Pkcs15DataObjectEntry* entry, const Pkcs15Element& wrapper) {
  if (entry->kind != kPkcs15DataOid) {
    if (wrapper.valueLength == 0) return kDerOk;
    return DerPkcs15DecodeObjectValue(&entry->value, wrapper.value, wrapper.valueLength);
  }
  DerValue content{};
  if (OpenInner(wrapper, kFailedToGetValue, &content) != kDerOk) return kDerBadLength;
  static const Pkcs15Field kFields[] = {
      {kTagOid, 0, true, true, "DerPkcs15 - Data object oid not specified"},
      {kTagSequence, 0, true, false, "DerPkcs15 - Data object value not specified"},
  };
  Pkcs15FieldReader reader(content.data, content.length, kFields, 2, kFailedToGetValue);
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    if (field == 0) {
      const int rc = DerDecodeOid(e.start, e.length, &entry->id);
      if (rc != kDerOk) {
        TraceMessage("DerPkcs15 - Failed to decode data object oid");
        return rc;
      }
    } else {
      const int rc = DerPkcs15DecodeObjectValue(&entry->value, e.start, e.length);
      if (rc != kDerOk) {
        TraceMessage("DerPkcs15 - Failed to decode data object value");
        return rc;
      }
    }
  }
  return more;
}

// ---- PINs ---------------------------------------------------------------------------

int ReadPinAttributes(Pkcs15PinAttributes* pin, const Pkcs15Element& wrapper) {
  DerValue content{};
  if (OpenInner(wrapper, "DerPkcs15 - Failed to get type attributes value", &content) != kDerOk) {
    return kDerBadLength;
  }
  static const Pkcs15Field kFields[] = {
      {kTagBitString, 0, false, true, "DerPkcs15 - Pin flags are missing"},
      {kTagEnumerated, 0, false, true, "DerPkcs15 - Pin type are missing"},
      {kTagInteger, 0, false, false, "DerPkcs15 - Min pin length are missing"},
      {kTagInteger, 0, false, false, "DerPkcs15 - Stored pin length are missing"},
      {kTagInteger, 0, true, false, nullptr},
      {kTagContext0, 0, true, false, nullptr},
      {kTagOctetString, 0, true, false, nullptr},
      {kTagTime, 0, true, false, nullptr},
      {kTagSequence, 0, true, false, nullptr},
  };
  // Row n of kFields, kFailures and numbers describes the same field, so the three tables have to
  // be changed together. The null messages belong to the pad character and the last change time,
  // which are stored as views and can't fail.
  static const char* const kFailures[] = {
      "DerPkcs15 - Failed to decode pin flags",
      "DerPkcs15 - Failed to decode pin type",
      "DerPkcs15 - Failed to decode min pin length",
      "DerPkcs15 - Failed to decode stored pin length",
      "DerPkcs15 - Failed to decode max pin length",
      "DerPkcs15 - Failed to decode pin reference",
      nullptr,
      nullptr,
      "DerPkcs15 - Failed to decode pin path",
  };
  // The targets of the integer fields, rows 1 to 5, which share the default case below. The null
  // rows must each keep a case of their own, or a null pointer would be passed to DerDecodeUInt32.
  DerUInt32* numbers[] = {nullptr,         &pin->pinType,      &pin->minLength, &pin->storedLength,
                          &pin->maxLength, &pin->pinReference, nullptr,         nullptr,
                          nullptr};
  Pkcs15FieldReader reader(content.data, content.length, kFields, 9, kFailedToGetValue);
  u32 field = 0;
  Pkcs15Element e{};
  int more = 0;
  while ((more = reader.Next(&field, &e)) > 0) {
    int rc = kDerOk;
    switch (field) {
      case 0:
        DerGetBitStringBits(e.value, e.valueLength, &pin->pinFlags);
        break;
      case 6:
        pin->padChar = ValueOf(e);
        break;
      case 7:
        pin->lastPinChange = ValueOf(e);
        break;
      case 8:
        rc = DerPkcs15DecodePath(&pin->path, e.start, e.length);
        break;
      default:
        rc = DerDecodeUInt32(e.value, e.valueLength, numbers[field], 0);
        break;
    }
    if (rc != kDerOk) {
      TraceMessage("%s", kFailures[field]);
      // Whatever code the field's decoder gave, the caller sees kDerBadTag; which field failed is
      // only in the trace.
      return kDerBadTag;
    }
  }
  return more;
}

// ---- Writers --------------------------------------------------------------------------

// Logs the field's name when its encoder fails.
int Named(int rc, const char* name) {
  // The code is passed through, so callers can wrap an encoder call in Named and test the result
  // in one expression.
  if (rc != kDerOk) TraceMessage("DerPkcs15 - Failed to encode %s", name);
  return rc;
}

// On entry *outLength is the room at out, and on success Wrap sets it to the bytes used; the other
// writers keep to this too. Fields without content are left out, and the rest follow the order of
// ReadCommonObject's table. The bare (rc = ...) tests work because kDerOk is zero.
int WriteCommonObject(const Pkcs15CommonObject& common, u8* out, u32* outLength) {
  Pkcs15FieldWriter w(out, *outLength);
  int rc = kDerOk;
  if (common.label.length && (rc = Named(w.Value(kTagUtf8, common.label), "label"))) return rc;
  if (common.flags.length && (rc = Named(w.Bits(kTagBitString, common.flags), "flags"))) return rc;
  if (common.authId.length && (rc = Named(w.Value(kTagOctetString, common.authId), "authId"))) return rc;
  // Tested by the present mark and not by the value, so a consent count of 0 that was really there
  // is written again, while an unreadable one, cleared on decoding, is not.
  if (common.userConsent.present &&
      (rc = Named(w.Integer(kTagInteger, common.userConsent.value), "userConsent"))) {
    return rc;
  }
  if (common.accessControlRules.length &&
      (rc = Named(w.Value(kTagSequence, common.accessControlRules), "accessControlRules"))) {
    return rc;
  }
  return w.Wrap(kTagSequence, outLength);
}

// The identifier and the usage bits are written unconditionally; every other field depends on its
// length or present mark. The order and tags match ReadCommonKey's table, including the primitive
// [0] that tells the end date from the start date.
int WriteCommonKey(const Pkcs15CommonKey& key, u8* out, u32* outLength) {
  Pkcs15FieldWriter w(out, *outLength);
  int rc = kDerOk;
  if ((rc = Named(w.Value(kTagOctetString, key.iD), "iD"))) return rc;
  if ((rc = Named(w.Bits(kTagBitString, key.usage), "usage"))) return rc;
  // True is the default and is left out, so the BOOLEAN appears only for a key marked as not
  // native. Reading the result back gives 1 for an absent field, which closes the round trip.
  if (key.nativePresent && key.native == 0 &&
      (rc = Named(w.Put([](u8* at, u32* room) { return DerEncodeBoolean(kTagBoolean, false, at, room); }),
                  "native"))) {
    return rc;
  }
  if (key.accessFlags.length && (rc = Named(w.Bits(kTagBitString, key.accessFlags), "accessFlags")))
    return rc;
  // Key reference 0 is a usable number, so the present mark decides and not the value.
  if (key.keyReference.present &&
      (rc = Named(w.Integer(kTagInteger, key.keyReference.value), "keyReference"))) {
    return rc;
  }
  if (key.startDate.length && (rc = Named(w.Value(kTagTime, key.startDate), "startDate"))) return rc;
  if (key.endDate.length && (rc = Named(w.Value(kTagContext0, key.endDate), "endDate"))) return rc;
  if (key.algReference.length && (rc = Named(w.Value(kTagConstructed1, key.algReference), "algReference"))) {
    return rc;
  }
  return w.Wrap(kTagSequence, outLength);
}

// The counterpart of ReadKeyInfo. A kind of none adds nothing and succeeds, and an info without a
// remembered tag is wrapped as a SEQUENCE. The content is built by an inner writer in the room Put
// offers, then wrapped in place.
int WriteKeyInfo(const Pkcs15KeyInfo& info, Pkcs15FieldWriter* w) {
  if (info.kind == kPkcs15KeyInfoNone) return kDerOk;
  const u8 tag = info.tag ? info.tag : kTagSequence;
  return Named(w->Put([&](u8* at, u32* room) {
    Pkcs15FieldWriter inner(at, *room);
    int rc = kDerOk;
    if (info.kind == kPkcs15KeyInfoReference) {
      // Only the bare reference was stored, so the OCTET STRING header is added here. Parameters,
      // in the next branch, were stored with their inner headers and go out raw.
      rc = inner.Value(kTagOctetString, info.bytes);
    } else if (info.kind == kPkcs15KeyInfoParameters) {
      rc = inner.Raw(info.bytes);
      if (rc != kDerOk) TraceMessage("DerPkcs15 - Buffer too small");
    } else {
      TraceMessage("DerPkcs15 - Unknown key info type");
      return kDerUnsupported;
    }
    return rc != kDerOk ? rc : inner.Wrap(tag, room);
  }),
               "keyInfo");
}

int WriteKeyType(u32 kind, const Pkcs15ObjectValue& value, const DerUInt32& modulusLength,
                 const Pkcs15KeyInfo& keyInfo, u8* out, u32* outLength) {
  if (kind != kPkcs15KeyRsa && kind != kPkcs15KeyEc) {
    TraceMessage("DerPkcs15 - We only support rsa/ecc keys");
    return kDerUnsupported;
  }
  Pkcs15FieldWriter w(out, *outLength);
  int rc =
      Named(w.Put([&](u8* at, u32* room) { return DerPkcs15EncodeObjectValue(value, at, room); }), "value");
  if (rc != kDerOk) return rc;
  // For RSA the modulus length is written without looking at its present mark, since ReadKeyType's
  // table treats it as a required field. An entry built by hand needs the value filled in. EC keys
  // have no such field.
  if (kind == kPkcs15KeyRsa && (rc = Named(w.Integer(kTagInteger, modulusLength.value), "modulusLength"))) {
    return rc;
  }
  if ((rc = WriteKeyInfo(keyInfo, &w)) != kDerOk) return rc;
  // Two headers go on from the inside out. Wrap reports into inner, so *outLength still holds the
  // full room for the second header. With 40 bytes after the SEQUENCE wrap, the header A1 28 makes
  // the total 42. *outLength changes only if that succeeds.
  u32 inner = 0;
  if ((rc = w.Wrap(kTagSequence, &inner)) != kDerOk) return rc;
  u32 total = *outLength;
  rc = DerPrependHeader(kTagConstructed1, inner, out, &total);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

// A structure written by body into a SEQUENCE, that wrapped once more in tag.
template <typename Body>
int WriteWrapped(u8 tag, u8* out, u32* outLength, Body&& body) {
  // The body only adds fields; both headers are put on here, SEQUENCE first, in the same two steps
  // as in WriteKeyType. If the body fails, nothing is wrapped and *outLength keeps the room it was
  // given.
  Pkcs15FieldWriter w(out, *outLength);
  int rc = body(&w);
  if (rc != kDerOk) return rc;
  u32 inner = 0;
  if ((rc = w.Wrap(kTagSequence, &inner)) != kDerOk) return rc;
  u32 total = *outLength;
  rc = DerPrependHeader(tag, inner, out, &total);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

// The parts of an entry written in turn, then the entry's outer tag.
struct EntryWriter {
  Pkcs15FieldWriter w;
  template <typename Part>
  int Part_(Part&& part, const char* failure) {
    // The part is called with the place to write and the room left, and has to set that room to
    // the bytes it used. Parts land in the order of the calls, so the calls must follow the
    // entry's layout.
    const int rc = w.Put(part);
    if (rc != kDerOk) TraceMessage("DerPkcs15 - %s", failure);
    return rc;
  }
  int Finish(u8 tag, u32* outLength) {
    const int rc = w.Wrap(tag, outLength);
    if (rc != kDerOk) TraceMessage("DerPkcs15 - Failed to encode top value");
    return rc;
  }
};

// Shared by private and public keys. The public entry has no key identifiers, so they come in as
// an argument with a switch instead of being read from the entry. After a failure the buffer may
// hold parts already written, so its bytes mean nothing then.
template <typename Entry>
int WriteKeyEntry(const Entry& entry, u8* out, u32* outLength, bool hasKeyIdentifiers,
                  const DerValue& keyIdentifiers) {
  if (!out || !outLength) return kDerBadTag;
  // A key that failed to decode encodes to zero bytes and success, so a caller writing several
  // entries can go on without it.
  if (entry.kind == kPkcs15KeyFailed) {
    *outLength = 0;
    return kDerOk;
  }
  EntryWriter e{Pkcs15FieldWriter(out, *outLength)};
  int rc = e.Part_([&](u8* at, u32* room) { return WriteCommonObject(entry.common, at, room); },
                   "Failed to encode common attributes");
  if (rc != kDerOk) return rc;
  rc = e.Part_([&](u8* at, u32* room) { return WriteCommonKey(entry.key, at, room); },
               "Failed to encode class attributes");
  if (rc != kDerOk) return rc;
  // The whole [0] part is left out when it would be empty. It is recognised by its tag on reading,
  // so the type part that follows is still found as [1].
  if (entry.subjectName.length || (hasKeyIdentifiers && keyIdentifiers.length)) {
    rc = e.Part_(
        [&](u8* at, u32* room) {
          return WriteWrapped(kTagConstructed0, at, room, [&](Pkcs15FieldWriter* w) {
            int r = kDerOk;
            if (entry.subjectName.length &&
                (r = Named(w->Value(kTagSequence, entry.subjectName), "subjectName"))) {
              return r;
            }
            if (hasKeyIdentifiers && keyIdentifiers.length) {
              r = Named(w->Value(kTagConstructed0, keyIdentifiers), "keyIdentifiers");
            }
            return r;
          });
        },
        "Failed to encode subclass attributes");
    if (rc != kDerOk) return rc;
  }
  rc = e.Part_(
      [&](u8* at, u32* room) {
        return WriteKeyType(entry.kind, entry.value, entry.modulusLength, entry.keyInfo, at, room);
      },
      "Failed to encode type attributes");
  if (rc != kDerOk) return rc;
  // The reverse of KeyKind: 30 for RSA, A0 for EC. The second choice can stand for EC alone
  // because WriteKeyType has already refused other kinds.
  return e.Finish(entry.kind == kPkcs15KeyRsa ? kTagSequence : kTagConstructed0, outLength);
}

}  // namespace

// ---- Readers ------------------------------------------------------------------------

int DerPkcs15DecodePrivateKey(Pkcs15KeyEntry* entry, const u8* data, u32 length) {
  if (!entry) return kDerBadTag;
  // The entry is cleared without releasing anything, so pointers left in it from earlier use are
  // dropped. Clearing also gives optional fields their absent state: zero lengths and unset
  // present marks.
  std::memset(entry, 0, sizeof *entry);
  entry->kind = KeyKind(data, length);
  if (entry->kind == 0) {
    TraceMessage("DerPkcs15 - Unsupported private key type");
    entry->kind = kPkcs15KeyFailed;
    return kDerUnsupported;
  }
  EntryParts parts{};
  int rc = ReadParts(data, length, &parts);
  if (rc == kDerOk) rc = ReadKeyCommon(parts, &entry->common, &entry->key);
  // The assignment in the condition runs only if the earlier steps succeeded and the part exists,
  // so an earlier error in rc is never overwritten by a later step.
  if (rc == kDerOk && parts.hasSubclass && (rc = ReadPrivateSubclass(entry, parts.subclassAttributes))) {
    ReadSubclassFailed(rc);
  }
  if (rc == kDerOk && parts.hasType) {
    rc =
        ReadKeyType(entry->kind, parts.typeAttributes, &entry->value, &entry->modulusLength, &entry->keyInfo);
  }
  // Fields read before the failure stay filled in, so callers have to go by the kind or the
  // result. The failed kind also makes WriteKeyEntry produce no bytes for this entry.
  if (rc != kDerOk) entry->kind = kPkcs15KeyFailed;
  return rc;
}

int DerPkcs15DecodePublicKey(Pkcs15PublicKeyEntry* entry, const u8* data, u32 length) {
  if (!entry) return kDerBadTag;
  std::memset(entry, 0, sizeof *entry);
  entry->kind = KeyKind(data, length);
  if (entry->kind == 0) {
    TraceMessage("DerPkcs15 - Unsupported public key type");
    entry->kind = kPkcs15KeyFailed;
    return kDerUnsupported;
  }
  EntryParts parts{};
  int rc = ReadParts(data, length, &parts);
  if (rc == kDerOk) rc = ReadKeyCommon(parts, &entry->common, &entry->key);
  if (rc == kDerOk && parts.hasSubclass) {
    Pkcs15Element first{};
    bool found = false;
    rc = ReadFirstSubclassElement(parts.subclassAttributes, &first, &found);
    if (rc != kDerOk) {
      ReadSubclassFailed(rc);
    } else if (found && first.tag == kTagSequence) {
      // Only a SEQUENCE is taken as the subject name. Any other first element is passed over
      // without an error, and the name stays empty.
      entry->subjectName = ValueOf(first);
    }
  }
  if (rc == kDerOk && parts.hasType) {
    rc =
        ReadKeyType(entry->kind, parts.typeAttributes, &entry->value, &entry->modulusLength, &entry->keyInfo);
  }
  if (rc != kDerOk) entry->kind = kPkcs15KeyFailed;
  return rc;
}

int DerPkcs15DecodeSecretKey(Pkcs15SecretKeyEntry* entry, const u8* data, u32 length) {
  if (!entry) return kDerBadTag;
  std::memset(entry, 0, sizeof *entry);
  // Accepts 30 and the context tags A0 to A4. The null and length tests have to come before
  // data[0] is read.
  if (!data || length < 2 || (data[0] != kTagSequence && (data[0] < kTagConstructed0 || data[0] > 0xA4))) {
    TraceMessage("DerPkcs15 - Unsupported secret key type");
    entry->kind = kPkcs15SecretKeyFailed;
    return kDerUnsupported;
  }
  // Numbers the accepted tags in a row: 30 gives 1, A0 gives 2 and A4 gives 6. For A2 the sum is
  // A2 - A0 + 2 = 4.
  entry->kind = data[0] == kTagSequence ? 1 : static_cast<u32>(data[0] - kTagConstructed0) + 2;
  EntryParts parts{};
  int rc = ReadParts(data, length, &parts);
  if (rc == kDerOk) rc = ReadKeyCommon(parts, &entry->common, &entry->key);
  if (rc == kDerOk && parts.hasSubclass) {
    Pkcs15Element first{};
    bool found = false;
    rc = ReadFirstSubclassElement(parts.subclassAttributes, &first, &found);
    // A secret key's first subclass element is its length when it is an INTEGER. Another tag
    // leaves keyLen as cleared, but an INTEGER that can't be read fails the entry.
    if (rc == kDerOk && found && first.tag == kTagInteger &&
        DerDecodeUInt32(first.value, first.valueLength, &entry->keyLen, 0) != kDerOk) {
      TraceMessage("DerPkcs15 - Key length is invalid");
      rc = kDerBadLength;
    }
    if (rc != kDerOk) ReadSubclassFailed(rc);
  }
  if (rc == kDerOk && parts.hasType) {
    DerValue content{};
    rc = OpenInner(parts.typeAttributes, "DerPkcs15 - Failed to get type attributes value", &content);
    if (rc == kDerOk) {
      static const Pkcs15Field kFields[] = {
          {kTagSequence, 0, false, true, "DerPkcs15 - Object value is missing"},
      };
      Pkcs15FieldReader reader(content.data, content.length, kFields, 1, kFailedToGetValue);
      u32 field = 0;
      Pkcs15Element e{};
      // rc serves both as loop state and as result. After a good value the next call to Next
      // overwrites it, ending at zero when the content is used up; after a bad value the break
      // keeps the decoder's error.
      while ((rc = reader.Next(&field, &e)) > 0) {
        rc = DerPkcs15DecodeObjectValue(&entry->value, e.start, e.length);
        if (rc != kDerOk) {
          TraceMessage("DerPkcs15 - Object value invalid");
          break;
        }
      }
    }
  }
  if (rc != kDerOk) entry->kind = kPkcs15SecretKeyFailed;
  return rc;
}

int DerPkcs15DecodeCertificate(Pkcs15CertificateEntry* entry, const u8* data, u32 length) {
  if (!entry) return kDerBadTag;
  std::memset(entry, 0, sizeof *entry);
  Pkcs15Element outer{};
  // The certificate kind is judged by the first child, which has to be the SEQUENCE of common
  // attributes. More than two content bytes are required before outer.value[0] is read, so an
  // entry holding just an empty SEQUENCE, 30 02 30 00, is refused.
  if (!data || Pkcs15ReadElement(data, length, &outer) != kDerOk || outer.valueLength <= 2 ||
      outer.value[0] != kTagSequence) {
    TraceMessage("DerPkcs15 - Unsupported certificate object");
    entry->kind = kPkcs15CertificateFailed;
    return kDerBadTag;
  }
  entry->kind = kPkcs15CertificateX509;
  EntryParts parts{};
  int rc = ReadParts(data, length, &parts);
  if (rc == kDerOk && (rc = ReadCommonObject(&entry->common, parts.common)) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to decode common attributes");
  }
  if (rc == kDerOk) {
    if (parts.hasClass) {
      rc = ReadCertificateClass(entry, parts.classAttributes);
      if (rc != kDerOk) TraceMessage("DerPkcs15 - Failed to decode class attributes");
    } else {
      entry->authorityPresent = 1;
    }
  }
  // The type part is optional here, so an entry with common attributes alone decodes successfully
  // with an empty value. A subclass part, if there is one, is split off by ReadParts but not used.
  if (rc == kDerOk && parts.hasType) rc = ReadCertificateType(entry, parts.typeAttributes);
  if (rc != kDerOk) entry->kind = kPkcs15CertificateFailed;
  return rc;
}

int DerPkcs15DecodeDataObject(Pkcs15DataObjectEntry* entry, const u8* data, u32 length) {
  if (!entry) return kDerBadTag;
  std::memset(entry, 0, sizeof *entry);
  // Empty input is not an error: the entry stays all zero and the call succeeds, so callers can't
  // take kDerOk alone as proof that an object was read.
  if (!data || length == 0) return kDerOk;
  // The outer tag sets the kind, and ReadDataType later uses the kind to choose the layout.
  // DerPkcs15EncodeDataObject turns the kind back into the tag through kOuter, so the two mappings
  // have to agree.
  switch (data[0]) {
    case kTagSequence:
      entry->kind = kPkcs15DataOpaque;
      break;
    case kTagConstructed0:
      entry->kind = kPkcs15DataExternal;
      break;
    case kTagConstructed1:
      entry->kind = kPkcs15DataOid;
      break;
    default:
      TraceMessage("DerPkcs15 - Unknown data object");
      return kDerUnsupported;
  }
  EntryParts parts{};
  int rc = ReadParts(data, length, &parts);
  if (rc == kDerOk && (rc = ReadCommonObject(&entry->common, parts.common)) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to decode common attributes");
  }
  if (rc == kDerOk && parts.hasClass && (rc = ReadDataClass(entry, parts.classAttributes)) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to decode class attributes");
  }
  if (rc == kDerOk && parts.hasType && (rc = ReadDataType(entry, parts.typeAttributes)) != kDerOk) {
    // The label is a view without a terminating zero, so its length is passed as the precision. It
    // is available here because the common attributes were read first.
    TraceMessage("DerPkcs15 - Failed to decode type attributes for '%.*s'",
                 static_cast<int>(entry->common.label.length),
                 reinterpret_cast<const char*>(entry->common.label.data));
  }
  if (rc != kDerOk) entry->kind = kPkcs15DataNone;
  return rc;
}

int DerPkcs15DecodeAuthObject(Pkcs15AuthObjectEntry* entry, const u8* data, u32 length) {
  if (!entry) return kDerBadTag;
  std::memset(entry, 0, sizeof *entry);
  // Only PIN objects, a plain SEQUENCE, are decoded. The other tags are logged and refused with
  // the entry still all zero, so a caller walking a list can skip them.
  if (!data || length <= 2 || data[0] != kTagSequence) {
    // The tag is fetched again under its own guard because this branch is also reached with null
    // or empty data, which is then logged as 0x00.
    const u8 tag = data && length ? data[0] : 0;
    if (tag == kTagConstructed0) {
      TraceMessage("DerPkcs15 - Ignored authentication object: biometric");
    } else if (tag == kTagConstructed1) {
      TraceMessage("DerPkcs15 - Ignored authentication object: authKey");
    } else if (tag == kTagConstructed2) {
      TraceMessage("DerPkcs15 - Ignored authentication object: external");
    } else {
      TraceMessage("DerPkcs15 - Ignored authentication object: 0x%.2X", tag);
    }
    return kDerBadTag;
  }
  entry->kind = kPkcs15AuthPin;
  EntryParts parts{};
  int rc = ReadParts(data, length, &parts);
  if (rc == kDerOk && (rc = ReadCommonObject(&entry->common, parts.common)) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to decode common attributes");
  }
  // Only the first class attribute matters, and only if it is an OCTET STRING: it becomes the
  // authId. An empty class part is accepted, and so is a first element of another type.
  if (rc == kDerOk && parts.hasClass && parts.classAttributes.valueLength > 0) {
    Pkcs15Element first{};
    if (Pkcs15ReadElement(parts.classAttributes.value, parts.classAttributes.valueLength, &first) != kDerOk) {
      TraceMessage("DerPkcs15 - Failed to decode class attributes");
      rc = kDerBadLength;
    } else if (first.tag == kTagOctetString) {
      entry->authId = ValueOf(first);
    }
  }
  if (rc == kDerOk && parts.hasType) rc = ReadPinAttributes(&entry->pin, parts.typeAttributes);
  // On failure the whole entry is cleared, while the key and certificate decoders only change the
  // kind. No half-read PIN limits or flags are left behind.
  if (rc != kDerOk) std::memset(entry, 0, sizeof *entry);
  return rc;
}

// ---- Writers ------------------------------------------------------------------------

int DerPkcs15EncodePrivateKey(const Pkcs15KeyEntry& entry, u8* out, u32* outLength) {
  return WriteKeyEntry(entry, out, outLength, true, entry.keyIdentifiers);
}

int DerPkcs15EncodePublicKey(const Pkcs15PublicKeyEntry& entry, u8* out, u32* outLength) {
  return WriteKeyEntry(entry, out, outLength, false, DerValue{nullptr, 0});
}

int DerPkcs15EncodeCertificate(const Pkcs15CertificateEntry& entry, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  // An entry whose decoding failed yields zero bytes and success, as with keys. Any other kind but
  // X.509 is an error.
  if (entry.kind == kPkcs15CertificateFailed) {
    *outLength = 0;
    return kDerOk;
  }
  if (entry.kind != kPkcs15CertificateX509) {
    TraceMessage("DerPkcs15 - We only support x509 certificate");
    return kDerUnsupported;
  }
  EntryWriter e{Pkcs15FieldWriter(out, *outLength)};
  int rc = e.Part_([&](u8* at, u32* room) { return WriteCommonObject(entry.common, at, room); },
                   "Failed to encode common attributes");
  if (rc != kDerOk) return rc;
  rc = e.Part_(
      [&](u8* at, u32* room) {
        Pkcs15FieldWriter w(at, *room);
        int r = kDerOk;
        if ((r = Named(w.Value(kTagOctetString, entry.iD), "iD"))) return r;
        // Authority is written only when it is 1. False is what ReadCertificateClass assumes for
        // an absent field, so leaving it out loses nothing.
        if (entry.authorityPresent && entry.authority == 1 &&
            (r = Named(w.Put([](u8* to, u32* left) { return DerEncodeBoolean(kTagBoolean, true, to, left); }),
                       "authority"))) {
          return r;
        }
        if (entry.identifier.length && (r = Named(w.Value(kTagSequence, entry.identifier), "identifier")))
          return r;
        return w.Wrap(kTagSequence, room);
      },
      "Failed to encode class attributes");
  if (rc != kDerOk) return rc;
  rc = e.Part_(
      [&](u8* at, u32* room) {
        return WriteWrapped(kTagConstructed1, at, room, [&](Pkcs15FieldWriter* w) {
          // The object value always goes first; subject, issuer and serial number follow only if
          // they have content, in the order of ReadCertificateType's table. The issuer has tag A0,
          // which keeps it apart from the subject's SEQUENCE when the subject is absent.
          int r = Named(
              w->Put([&](u8* to, u32* left) { return DerPkcs15EncodeObjectValue(entry.value, to, left); }),
              "value");
          if (r != kDerOk) return r;
          if (entry.subject.length && (r = Named(w->Value(kTagSequence, entry.subject), "subject"))) return r;
          if (entry.issuer.length && (r = Named(w->Value(kTagConstructed0, entry.issuer), "issuer")))
            return r;
          if (entry.serialNumber.length) r = Named(w->Value(kTagInteger, entry.serialNumber), "serialNumber");
          return r;
        });
      },
      "Failed to encode type attributes");
  if (rc != kDerOk) return rc;
  return e.Finish(kTagSequence, outLength);
}

int DerPkcs15EncodeDataObject(Pkcs15DataObjectEntry* entry, u8* out, u32* outLength) {
  if (!entry || !out || !outLength) return kDerBadTag;
  if (entry->kind == kPkcs15DataSkip) {
    *outLength = 0;
    return kDerOk;
  }
  // This check also guards the lookup in kOuter at the end, where the kind is used as an index.
  if (entry->kind < kPkcs15DataOpaque || entry->kind > kPkcs15DataOid) {
    TraceMessage("DerPkcs15 - Unknown data object");
    return kDerUnsupported;
  }
  if (entry->applicationName.length == 0 && entry->applicationOID.length == 0) {
    // This is why the entry is not const: an object with neither application name nor OID takes
    // its label as the name, and the caller's entry keeps that change. The new name shares the
    // label's bytes, it is not a copy.
    entry->applicationName = entry->common.label;
  }
  EntryWriter e{Pkcs15FieldWriter(out, *outLength)};
  int rc = e.Part_([&](u8* at, u32* room) { return WriteCommonObject(entry->common, at, room); },
                   "Failed to encode common attributes");
  if (rc != kDerOk) return rc;
  // Shared by the application OID and the object's own id, both written through
  // DerEncodeValueOrElement under the OID tag.
  auto oid = [](const DerOid& value, Pkcs15FieldWriter* w, const char* name) {
    return Named(w->Put([&](u8* at, u32* room) {
      return DerEncodeValueOrElement(kTagOid, DerValue{value.der, value.length}, at, room);
    }),
                 name);
  };
  rc = e.Part_(
      [&](u8* at, u32* room) {
        Pkcs15FieldWriter w(at, *room);
        int r = kDerOk;
        if (entry->applicationName.length &&
            (r = Named(w.Value(kTagUtf8, entry->applicationName), "applicationName"))) {
          return r;
        }
        if (entry->applicationOID.length && (r = oid(entry->applicationOID, &w, "applicationOID"))) return r;
        r = w.Wrap(kTagSequence, room);
        if (r != kDerOk) TraceMessage("DerPkcs15 - Failed to encode class attributes top value");
        return r;
      },
      "Failed to encode class attributes");
  if (rc != kDerOk) return rc;
  rc = e.Part_(
      [&](u8* at, u32* room) {
        Pkcs15FieldWriter w(at, *room);
        int r = kDerOk;
        if (entry->kind == kPkcs15DataOid) {
          // An OID object gets one level more than the others: [1] { SEQUENCE { id, value } }
          // instead of [1] { value }. The inner writer closes the SEQUENCE, and the [1] is added
          // for both forms by the final Wrap. This is the layout ReadDataType expects.
          r = w.Put([&](u8* to, u32* left) {
            Pkcs15FieldWriter inner(to, *left);
            int q = kDerOk;
            if (entry->id.length && (q = oid(entry->id, &inner, "id"))) return q;
            q = Named(
                inner.Put([&](u8* v, u32* n) { return DerPkcs15EncodeObjectValue(entry->value, v, n); }),
                "value");
            return q != kDerOk ? q : inner.Wrap(kTagSequence, left);
          });
        } else {
          r = Named(
              w.Put([&](u8* to, u32* left) { return DerPkcs15EncodeObjectValue(entry->value, to, left); }),
              "value");
        }
        return r != kDerOk ? r : w.Wrap(kTagConstructed1, room);
      },
      "Failed to encode type attributes");
  if (rc != kDerOk) return rc;
  // Indexed by kind, so it depends on the opaque, external and OID kinds being numbered 1, 2 and
  // 3. Renumbering them would give objects the wrong outer tag.
  static const u8 kOuter[] = {0, kTagSequence, kTagConstructed0, kTagConstructed1};
  return e.Finish(kOuter[entry->kind], outLength);
}

// ---- ObjectFlags ----------------------------------------------------------------------

namespace {

// One bit of a DER bit string and the flag it stands for. Bit strings count from the top of the
// first byte, so bit 0 is mask 0x80 of byte 0 and bit 8 is mask 0x80 of byte 1.
struct FlagBit {
  u8 byte;
  u8 mask;
  u32 flag;
};

constexpr FlagBit kObjectBits[] = {
    {0, 0x80, kPkcs15FlagPrivate},
    {0, 0x40, kPkcs15FlagModifiable},
};
constexpr FlagBit kAccessBits[] = {
    {0, 0x80, kPkcs15FlagSensitive},       {0, 0x40, kPkcs15FlagExtractable},
    {0, 0x20, kPkcs15FlagAlwaysSensitive}, {0, 0x10, kPkcs15FlagNeverExtractable},
    {0, 0x08, kPkcs15FlagLocal},
};
// Each pair of usage bits maps to one flag; written back, both bits are set.
constexpr FlagBit kUsageBits[] = {
    {0, 0x80, kPkcs15FlagEncrypt},        {0, 0x40, kPkcs15FlagEncrypt}, {0, 0x20, kPkcs15FlagSign},
    {0, 0x02, kPkcs15FlagSign},           {0, 0x10, kPkcs15FlagRecover}, {0, 0x01, kPkcs15FlagRecover},
    {0, 0x08, kPkcs15FlagWrap},           {0, 0x04, kPkcs15FlagWrap},    {1, 0x80, kPkcs15FlagDerive},
    {1, 0x40, kPkcs15FlagNonRepudiation},
};

// Adds flags and never clears any. The bytes argument limits how far the table may look and
// bits.length how far the data goes; a shorter string reads as if its missing bits were 0.
template <size_t N>
void GetBits(const FlagBit (&table)[N], const DerValue& bits, u32 bytes, u32* flags) {
  for (const FlagBit& bit : table) {
    if (bit.byte < bytes && bit.byte < bits.length && (bits.data[bit.byte] & bit.mask)) *flags |= bit.flag;
  }
}

// Sets bits without clearing, so the callers zero the bytes first. Usage does not come back bit
// for bit: 06 reads as wrap and sign, and those two flags are written as 2E, both bits of each
// pair.
template <size_t N>
void SetBits(const FlagBit (&table)[N], u32 flags, u8* out) {
  for (const FlagBit& bit : table) {
    if (flags & bit.flag) out[bit.byte] |= bit.mask;
  }
}

// The caller's bit string room is written through the view's pointer.
u8* Room(DerValue* bits) { return const_cast<u8*>(bits->data); }

}  // namespace

// The flags are added to what *flags already holds, so the caller has to initialise it. In return,
// the three getters can be run one after another on the same word.
void DerPkcs15GetObjectFlags(const DerValue& bits, u32* flags) {
  if (flags && bits.data) GetBits(kObjectBits, bits, 1, flags);
}

void DerPkcs15GetAccessFlags(const DerValue& bits, u32* flags) {
  if (!flags) return;
  if (bits.data) GetBits(kAccessBits, bits, 1, flags);
  // Not extractable is reported as a flag of its own whenever bit 0x40 is not set, even if there
  // is no bit string at all. So 80 gives sensitive and not extractable, while 40 gives extractable
  // alone.
  if (!bits.data || bits.length == 0 || !(bits.data[0] & 0x40)) *flags |= kPkcs15FlagNotExtractable;
}

void DerPkcs15GetKeyUsage(const DerValue& bits, u32* flags) {
  if (flags && bits.data) GetBits(kUsageBits, bits, 2, flags);
}

// bits->length is the room on entry and the size used on return. One byte is always produced, even
// if no flag matches, so WriteCommonObject then writes the flags field with zero bits. Without
// room nothing is touched.
void DerPkcs15SetObjectFlags(u32 flags, DerValue* bits) {
  if (!bits || !bits->data || bits->length < 1) return;
  u8* out = Room(bits);
  out[0] = 0;
  SetBits(kObjectBits, flags, out);
  bits->length = 1;
}

// The not extractable flag has no bit in kAccessBits. It is expressed by leaving 0x40 clear, which
// is how DerPkcs15GetAccessFlags finds it again.
void DerPkcs15SetAccessFlags(u32 flags, DerValue* bits) {
  if (!bits || !bits->data || bits->length < 1) return;
  u8* out = Room(bits);
  out[0] = 0;
  SetBits(kAccessBits, flags, out);
  bits->length = 1;
}

void DerPkcs15SetKeyUsage(u32 flags, DerValue* bits) {
  if (!bits) return;
  // Two bytes of room are required even if one would do, and too little room is reported as length
  // 0. The call may leave length 1 behind, so the caller has to restore the room before using the
  // same view again.
  if (!bits->data || bits->length < 2) {
    bits->length = 0;
    return;
  }
  u8* out = Room(bits);
  out[0] = 0;
  out[1] = 0;
  SetBits(kUsageBits, flags, out);
  // The second byte counts only if derive or non-repudiation set a bit in it. Sign alone gives 22
  // with length 1; derive alone gives 00 80 with length 2.
  bits->length = out[1] != 0 ? 2 : 1;
}
