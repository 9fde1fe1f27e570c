/*
 * Decodes and encodes the PKCS#15 structures that describe a card application as a whole, plus the
 * paths, object values and access rules nested in them. The larger decoders open the outer
 * element, then let a Pkcs15FieldReader match the content against an ordered field table and store
 * views into the caller's input by field index; lists of rules and ODF entries are walked by
 * offset instead. Encoders append fields through a Pkcs15FieldWriter and call Wrap last, once the
 * content length is known. Nested structures run inside Put, so an inner encoder sees the
 * remaining room and hands back the length it used. No state is kept between calls.
 */
#include "pki/DerPkcs15Files.h"

#include <cstring>

#include "core/Trace.h"
#include "pki/DerPkcs15FieldReader.h"
#include "pki/DerPkcs15FieldWriter.h"

namespace {

constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagBitString = 0x03;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagNull = 0x05;
constexpr u8 kTagUtf8 = 0x0C;
constexpr u8 kTagPrintable = 0x13;
constexpr u8 kTagTime = 0x18;
constexpr u8 kTagSequence = 0x30;
// Tags are compared as whole identifier octets. Context-specific tags start at 80, a constructed
// element adds 20, and the low five bits hold the number, so A5 is 80 + 20 + 5, the constructed
// form of [5].
constexpr u8 kTagContext0 = 0x80;
constexpr u8 kTagConstructed0 = 0xA0;
constexpr u8 kTagConstructed1 = 0xA1;
constexpr u8 kTagConstructed2 = 0xA2;
constexpr u8 kTagLastUpdate = 0xA5;
constexpr u8 kTagDescription = 0xA6;
// Serves twice: as the first field of a DIR record and as the alternative tag of the OID in a DDO.
constexpr u8 kTagAid = 0x4F;

constexpr const char* kFailedToGetValue = "DerPkcs15 - Failed to get value";
constexpr const char* kFailedCondition = "DerPkcs15 - Failed to decode security condition";

// An OID element tagged 4F is read through a copy, since the input may be a
// shared or read-only card buffer. Longer elements than this carry no OID
// whose text would fit anyway.
constexpr u32 kMaxOidElement = 256;

// ---- Security conditions ----------------------------------------------------

int ReadLeaf(Pkcs15ConditionLeaf* node, const Pkcs15Element& element) {
  // The last level of the tree has no child nodes to fill, so an authId is the one form accepted.
  // An "and" holding an "or" holding an authId fits the three levels; a further list or negation
  // in place of that authId is refused. The two groups of refused tags return the same code and
  // differ just in the trace.
  switch (element.tag) {
    case kTagOctetString:
      node->kind = kPkcs15ConditionAuthId;
      node->authId = {element.value, element.valueLength};
      return kDerOk;
    case kTagNull:
    case kTagContext0:
    case kTagConstructed1:
    case kTagConstructed2:
      TraceMessage("DerPkcs15 - Unsupported condition tree");
      return kDerBadTag;
    default:
      TraceMessage("DerPkcs15 - Security condition unknown");
      return kDerBadTag;
  }
}

// One level of the tree; Child is the node type of the next level, read by
// ReadChild, so the depth is fixed by the types.
template <typename Node, typename Child, int (*ReadChild)(Child*, const Pkcs15Element&)>
int ReadNode(Node* node, const Pkcs15Element& element) {
  // The tag alone selects the node kind, and just the members belonging to that kind are written.
  // The others keep what the caller's record held, so kind must be checked before authId, negated
  // or nodes is used.
  switch (element.tag) {
    case kTagOctetString:
      node->kind = kPkcs15ConditionAuthId;
      node->authId = {element.value, element.valueLength};
      return kDerOk;
    case kTagNull:
      node->kind = kPkcs15ConditionAlways;
      return kDerOk;
    case kTagContext0: {
      // The negation holds one condition element of the next level.
      node->kind = kPkcs15ConditionNot;
      Pkcs15Element inner{};
      int rc = Pkcs15ReadElement(element.value, element.valueLength, &inner);
      if (rc != kDerOk) {
        TraceMessage("%s", kFailedToGetValue);
        return rc;
      }
      // kind is already set to "not" when the child fails, so after an error the node can look
      // complete. The return code decides, not the kind.
      rc = ReadChild(&node->negated, inner);
      if (rc != kDerOk) TraceMessage("%s", kFailedCondition);
      return rc;
    }
    case kTagConstructed1:
    case kTagConstructed2: {
      // Both lists share one layout and differ in kind alone. For a value of 04 01 01 04 01 02,
      // left runs from 6 to 3 to 0 and two authId nodes are stored, giving count 2.
      node->kind = element.tag == kTagConstructed1 ? kPkcs15ConditionAnd : kPkcs15ConditionOr;
      node->count = 0;
      const u8* at = element.value;
      u32 left = element.valueLength;
      while (left >= 3) {
        Pkcs15Element inner{};
        int rc = Pkcs15ReadElement(at, left, &inner);
        if (rc != kDerOk) {
          TraceMessage("%s", kFailedToGetValue);
          return rc;
        }
        // Tested before the child is read, because nodes[count] is about to be written. With 8
        // nodes stored the valid indexes 0 to 7 are used up, so a ninth element has to fail here.
        if (node->count == kPkcs15ConditionNodes) {
          TraceMessage("DerPkcs15 - Too many security conditions (more than %u)", kPkcs15ConditionNodes);
          return kDerBadTag;
        }
        rc = ReadChild(&node->nodes[node->count], inner);
        if (rc != kDerOk) {
          TraceMessage("%s", kFailedCondition);
          return rc;
        }
        // Raised after the child was read in full, so a node that failed halfway is never counted.
        // The cursor then moves by the whole element, header included.
        ++node->count;
        at += inner.length;
        left -= inner.length;
      }
      return kDerOk;
    }
    default:
      TraceMessage("DerPkcs15 - Security condition unknown");
      return kDerBadTag;
  }
}

// Gives the middle level a plain function name with the signature ReadNode expects, so that it can
// be passed as the ReadChild argument one level up.
int ReadInner(Pkcs15ConditionInner* node, const Pkcs15Element& element) {
  return ReadNode<Pkcs15ConditionInner, Pkcs15ConditionLeaf, ReadLeaf>(node, element);
}

// Entry point for the root of a condition. Control runs from here through ReadInner to ReadLeaf,
// and a deeper tree would need another node type and another such step.
int ReadCondition(Pkcs15SecurityCondition* node, const Pkcs15Element& element) {
  return ReadNode<Pkcs15SecurityCondition, Pkcs15ConditionInner, ReadInner>(node, element);
}

// Takes one whole rule element and reads two parts by position: the access mode, then the
// condition. Failures in either part come back as kDerBadTag whatever the inner code was; the more
// precise cause is in the trace.
int ReadRule(Pkcs15AccessRule* rule, const u8* data, u32 length) {
  DerValue content{};
  if (Pkcs15OpenStructure(data, length, "DerPkcs15 - Failed to get access control rules top sequence",
                          &content) != kDerOk) {
    return kDerBadLength;
  }
  Pkcs15Element mode{};
  // The length test comes first so that no header is read from empty content. A BIT STRING value
  // starts with its unused-bits octet, so a value of length 0 is malformed and is refused before
  // that octet is looked at.
  if (content.length == 0 || Pkcs15ReadElement(content.data, content.length, &mode) != kDerOk ||
      mode.tag != kTagBitString || mode.valueLength == 0) {
    TraceMessage("DerPkcs15 - Access mode missing");
    return kDerBadTag;
  }
  DerGetBitStringBits(mode.value, mode.valueLength, &rule->accessMode);
  Pkcs15Element condition{};
  // mode.length covers header and value, so it is also the offset of the condition. For content 03
  // 02 04 F0 05 00 the mode takes 4 bytes, left is 2, and the condition is the NULL at offset 4.
  const u32 left = content.length - mode.length;
  if (left == 0 || Pkcs15ReadElement(content.data + mode.length, left, &condition) != kDerOk ||
      ReadCondition(&rule->condition, condition) != kDerOk) {
    TraceMessage("%s", kFailedCondition);
    return kDerBadTag;
  }
  return kDerOk;
}

// outLength carries the room on entry and the rule's length on return, as Put expects. The mode is
// written before the condition because ReadRule tells the two apart by order.
int WriteRule(const Pkcs15AccessRule& rule, u8* out, u32* outLength) {
  Pkcs15FieldWriter writer(out, *outLength);
  int rc = writer.Bits(kTagBitString, rule.accessMode);
  if (rc != kDerOk) return rc;
  // Negations and lists can be read but not written. They fail here instead of being left out,
  // since a rule without its condition would no longer say who may use the object.
  switch (rule.condition.kind) {
    case kPkcs15ConditionAuthId:
      rc = writer.Value(kTagOctetString, rule.condition.authId);
      break;
    case kPkcs15ConditionAlways: {
      // A NULL has no content, so its encoding is the same two bytes each time and can be copied
      // as it stands.
      static const u8 kNull[] = {kTagNull, 0x00};
      rc = writer.Raw({kNull, sizeof kNull});
      break;
    }
    default:
      TraceMessage("DerPkcs15 - Failed to encode security condition");
      return kDerBadOid;
  }
  if (rc != kDerOk) return rc;
  return writer.Wrap(kTagSequence, outLength);
}

// ---- Paths and values -------------------------------------------------------

int ReadLastUpdate(Pkcs15LastUpdate* update, const u8* data, u32 length) {
  Pkcs15Element element{};
  // The input is the content of the outer lastUpdate element, so another complete element is
  // expected inside. Fewer than 3 bytes cannot hold a tag, a length and at least one byte of
  // value.
  if (length < 3 || Pkcs15ReadElement(data, length, &element) != kDerOk) {
    TraceMessage("Der Pkcs15 LastUpdate - Invalid encoding");
    return kDerBadTag;
  }
  if (element.tag == kTagTime) {
    update->kind = kPkcs15LastUpdateTime;
    // The view starts at the tag, not at the value, because WriteLastUpdate copies these bytes
    // back unchanged and relies on the header being there.
    update->time = {element.start, element.length};
    return kDerOk;
  }
  if (element.tag == kTagSequence) {
    update->kind = kPkcs15LastUpdateReferenced;
    update->referenceForm = 0;
    const int rc = DerPkcs15DecodePath(&update->path, element.start, element.length);
    if (rc != kDerOk) TraceMessage("Der Pkcs15 LastUpdate - Failed to decode referenced value");
    return rc;
  }
  TraceMessage("Der Pkcs15 LastUpdate - Invalid encoding");
  return kDerBadTag;
}

// Kind 0 is both "time" and the state of a zero-filled record, so the kind alone cannot show that
// a time is present; the length of the view settles it. A referenced update counts as present by
// its kind.
bool HasLastUpdate(const Pkcs15LastUpdate& update) {
  return update.kind == kPkcs15LastUpdateReferenced || update.time.length > 0;
}

int WriteLastUpdate(const Pkcs15LastUpdate& update, u8* out, u32* outLength) {
  Pkcs15FieldWriter writer(out, *outLength);
  // Starts as unsupported so that an unknown kind or reference form falls through both branches
  // and is refused before anything is wrapped.
  int rc = kDerUnsupported;
  if (update.kind == kPkcs15LastUpdateTime) {
    rc = writer.Raw(update.time);
  } else if (update.kind == kPkcs15LastUpdateReferenced && update.referenceForm == 0) {
    rc = writer.Put([&](u8* at, u32* room) { return DerPkcs15EncodePath(update.path, at, room); });
  }
  if (rc != kDerOk) return rc;
  return writer.Wrap(kTagLastUpdate, outLength);
}

// ---- DIR record -------------------------------------------------------------

int ReadDdoOid(DerOid* oid, const Pkcs15Element& element) {
  int rc = kDerOk;
  if (element.tag == kTagOid) {
    // An element with the normal OID tag goes to the decoder directly, which needs the whole
    // element with its header.
    rc = DerDecodeOid(element.start, element.length, oid);
  } else if (element.length > kMaxOidElement) {
    rc = kDerBadLength;
  } else {
    // The size test above keeps the copy within its 256 bytes. Replacing the first byte turns the
    // element into an ordinary OID element for DerOidToText; length and content stay the same.
    u8 copy[kMaxOidElement];
    std::memcpy(copy, element.start, element.length);
    copy[0] = kTagOid;
    rc = DerOidToText(copy, element.length, oid->text, sizeof oid->text);
    if (rc == kDerOk) {
      // Points at the caller's input and not at the local copy, which ends with this block. The
      // bytes seen through der therefore still begin with the original tag.
      oid->der = element.start;
      oid->length = element.length;
    }
  }
  if (rc != kDerOk) TraceMessage("DerPkcs15 - Failed to decode oid from DDO");
  return rc;
}

int ReadDdo(Pkcs15Ddo* ddo, const u8* data, u32 length) {
  static const Pkcs15Field kFields[] = {
      {kTagOid, kTagAid, false, true, "DerPkcs15 - Oid missing in DDO"},
      {kTagSequence, 0, true, false, nullptr},
      {kTagConstructed0, 0, true, false, nullptr},
      {kTagConstructed1, 0, true, false, nullptr},
  };
  static const char* const kPathMessages[] = {
      "DerPkcs15 - Failed to decode ODF path from DDO",
      "DerPkcs15 - Failed to decode TokenInfo path from DDO",
      "DerPkcs15 - Failed to decode UnusedSpace path from DDO",
  };
  Pkcs15FieldReader reader(data, length, kFields, 4, kFailedToGetValue);
  // The order follows fields 1 to 3 of the table, so field - 1 indexes both this array and the
  // messages. A field added to the table needs an entry in both.
  Pkcs15Path* paths[] = {&ddo->odfPath, &ddo->tokenInfoPath, &ddo->unusedPath};
  u32 field = 0;
  Pkcs15Element element{};
  int more = 0;
  while ((more = reader.Next(&field, &element)) > 0) {
    if (field == 0) {
      const int rc = ReadDdoOid(&ddo->oid, element);
      if (rc != kDerOk) return rc;
      continue;
    }
    // The whole element is passed because DerPkcs15DecodePath strips one header itself, whatever
    // its tag. A0 04 04 02 50 31 thus yields the path bytes 50 31, just as it would under the tag
    // 30.
    const int rc = DerPkcs15DecodePath(paths[field - 1], element.start, element.length);
    if (rc != kDerOk) {
      TraceMessage("%s", kPathMessages[field - 1]);
      return rc;
    }
  }
  // Next returns a positive number while it delivers fields, so the loop ends with either 0 or an
  // error code, and that value is the decoder's own result.
  return more;
}

// ---- ODF --------------------------------------------------------------------

int ReadOdfEntry(Pkcs15OdfEntry* entry, const u8* data, u32 length) {
  Pkcs15Element element{};
  if (length < 2 || Pkcs15ReadElement(data, length, &element) != kDerOk) {
    TraceMessage("Der Pkcs15 Objects - Failed to get top sequence");
    return kDerBadTag;
  }
  // A tag of A4 gives 4, certificates. The result can be anything from 0 to 15 and is not compared
  // with the named kinds, which end at 8.
  entry->kind = element.tag & 0x0F;
  // The entry's tag names the object kind, so the choice between path and objects is made on the
  // first byte of its value: 30 for a path, A0 for objects held in place. The length test guards
  // that byte.
  if (element.valueLength > 2 && element.value[0] == kTagSequence) {
    entry->form = kPkcs15OdfFormPath;
    const int rc = DerPkcs15DecodePath(&entry->path, element.value, element.valueLength);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs15 - Failed to decode path");
      TraceMessage("Der Pkcs15 Objects - Failed to decode path or objects");
    }
    return rc;
  }
  if (element.valueLength > 2 && element.value[0] == kTagConstructed0) {
    entry->form = kPkcs15OdfFormObjects;
    entry->objects = {element.value, element.valueLength};
    return kDerOk;
  }
  TraceMessage("DerPkcs15 - Bad tag for path or objects");
  TraceMessage("Der Pkcs15 Objects - Failed to decode path or objects");
  return kDerBadTag;
}

// ---- TokenInfo --------------------------------------------------------------

enum TokenInfoField : u32 {
  // These positions index both kFields and views in DerPkcs15DecodeTokenInfo and follow the order
  // of the elements on the card. Moving or inserting one means changing both arrays in step.
  kVersion,
  kSerialNumber,
  kManufacturer,
  kLabel,
  kTokenFlags,
  kSeInfo,
  kRecordInfo,
  kAlgorithms,
  kIssuer,
  kHolder,
  kLastUpdate,
  kClosing,
  // The number of fields, used as the size of both arrays; it has to stay last.
  kTokenInfoFields
};

// The closing element: a [6] holding exactly one short-form string is the
// description, a PrintableString the preferred language.
void ReadClosing(Pkcs15TokenInfo* info, const Pkcs15Element& element) {
  // The table lets two different tags into the closing field, so the tag has to be looked at again
  // here.
  if (element.tag == kTagPrintable) {
    info->preferredLanguage = {element.value, element.valueLength};
    TraceMessage("DerPkcs15 - Language '%.*s'", static_cast<int>(element.valueLength),
                 reinterpret_cast<const char*>(element.value));
    return;
  }
  const u8* v = element.value;
  // A length byte below 80 is the short form, which puts the text at offset 2. For 0C 04 43 61 72
  // 64 the value length is 6, equal to 4 + 2, so the description is the last four bytes. Content
  // of another shape leaves the description untouched and raises no error.
  if (element.valueLength > 2 && (v[0] == kTagPrintable || v[0] == kTagUtf8) && v[1] < 0x80 &&
      element.valueLength == static_cast<u32>(v[1]) + 2) {
    info->description = {v + 2, v[1]};
    TraceMessage("DerPkcs15 - Description '%.*s'", static_cast<int>(v[1]),
                 reinterpret_cast<const char*>(v + 2));
  }
}

}  // namespace

// ---- Paths and object values --------------------------------------------------

int DerPkcs15DecodePath(Pkcs15Path* path, const u8* data, u32 length) {
  if (!path) return kDerBadTag;
  const u8* content = nullptr;
  u32 contentLength = 0;
  if (!data || DerGetValue(data, length, &content, &contentLength, nullptr) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to get path attributes");
    return kDerBadLength;
  }
  static const Pkcs15Field kFields[] = {
      {kTagOctetString, 0, false, false, "DerPkcs15 - Octet string missing for path"},
      {kTagInteger, 0, true, false, nullptr},
      {kTagContext0, 0, true, false, nullptr},
  };
  // A Path without any element is an empty path.
  Pkcs15FieldReader reader(content, contentLength, kFields, 3,
                           "DerPkcs15 - Failed to get path attributes value", false);
  u32 field = 0;
  Pkcs15Element element{};
  int more = 0;
  while ((more = reader.Next(&field, &element)) > 0) {
    // Field 0 is kept as raw bytes, while fields 1 and 2 are integers that share one decoder call
    // and differ in target and message.
    if (field == 0) {
      path->path = {element.value, element.valueLength};
    } else if (DerDecodeUInt32(element.value, element.valueLength, field == 1 ? &path->index : &path->length,
                               0) != kDerOk) {
      TraceMessage(field == 1 ? "DerPkcs15 - Path index is invalid" : "DerPkcs15 - Path length is invalid");
      return kDerBadLength;
    }
  }
  return more;
}

int DerPkcs15EncodePath(const Pkcs15Path& path, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  Pkcs15FieldWriter writer(out, *outLength);
  int rc = writer.Value(kTagOctetString, path.path);
  // Index and length go out as a pair: if either is present both are written, the absent one with
  // the value its record holds. Path bytes 3F 00 with index 0 and length 16 give 04 02 3F 00 02 01
  // 00 80 01 10, ten bytes that are wrapped as 30 0A.
  if (rc == kDerOk && (path.index.present || path.length.present)) {
    rc = writer.Integer(kTagInteger, path.index.value);
    if (rc == kDerOk) rc = writer.Integer(kTagContext0, path.length.value);
  }
  if (rc != kDerOk) return rc;
  return writer.Wrap(kTagSequence, outLength);
}

int DerPkcs15DecodeObjectValue(Pkcs15ObjectValue* value, const u8* data, u32 length) {
  if (!value || !data || length == 0) return kDerBadTag;
  // Another form is not treated as an error, so that the surrounding object can still be read. The
  // record stays as the caller passed it, and kDerOk alone does not prove that a path was found.
  if (data[0] != kTagSequence) {
    TraceMessage("DerPkcs15 - Only indirect values are supported");
    return kDerOk;
  }
  value->valueForm = 0;
  value->referenceForm = 0;
  const int rc = DerPkcs15DecodePath(&value->path, data, length);
  if (rc != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to decode path");
    TraceMessage("DerPkcs15 - Failed to decode referenced value");
  }
  return rc;
}

int DerPkcs15EncodeObjectValue(const Pkcs15ObjectValue& value, u8* out, u32* outLength) {
  // Both form checks come before any output. Null pointers are left to DerPkcs15EncodePath.
  if (value.valueForm != 0) {
    TraceMessage("DerPkcs15 - Only indirect values are supported");
    return kDerUnsupported;
  }
  if (value.referenceForm != 0) {
    TraceMessage("DerPkcs15 - Only path alternative supported");
    return kDerUnsupported;
  }
  return DerPkcs15EncodePath(value.path, out, outLength);
}

// ---- Access rules -------------------------------------------------------------

int DerPkcs15DecodeAccessRules(Pkcs15AccessRules* rules, const u8* data, u32 length) {
  if (!rules || (!data && length)) return kDerBadTag;
  // Reset first, so an empty input, which may come with null data, yields zero rules. After a
  // failure count covers the rules read in full; the slot behind them may be partly filled.
  rules->count = 0;
  u32 offset = 0;
  while (offset < length && rules->count < kPkcs15AccessRules) {
    Pkcs15Element element{};
    if (Pkcs15ReadElement(data + offset, length - offset, &element) != kDerOk) {
      TraceMessage("%s", kFailedToGetValue);
      return kDerBadLength;
    }
    if (ReadRule(&rules->rules[rules->count], element.start, element.length) != kDerOk) {
      TraceMessage("DerPkcs15 - Failed to get access control rule");
      return kDerBadLength;
    }
    ++rules->count;
    offset += element.length;
  }
  return kDerOk;
}

int DerPkcs15EncodeAccessRules(const Pkcs15AccessRules& rules, u8* out, u32* outLength) {
  // The count comes from the caller and bounds the loop over a fixed array of 8, so a larger one
  // is refused before the first rule is touched.
  if (!out || !outLength || rules.count > kPkcs15AccessRules) return kDerBadTag;
  Pkcs15FieldWriter writer(out, *outLength);
  for (u32 i = 0; i < rules.count; ++i) {
    const int rc = writer.Put([&](u8* at, u32* room) { return WriteRule(rules.rules[i], at, room); });
    if (rc != kDerOk) {
      TraceMessage("DerPkcs15 - Failed to encode access control rule (%u)", i);
      return rc;
    }
  }
  return writer.Wrap(kTagSequence, outLength);
}

// ---- EF(DIR) ------------------------------------------------------------------

int DerPkcs15DecodeDirRecord(Pkcs15DirRecord* record, const u8* data, u32 length) {
  if (!record) return kDerBadTag;
  DerValue content{};
  if (Pkcs15OpenStructure(data, length, "DerPkcs15 - Failed to get DIR top sequence", &content) != kDerOk) {
    return kDerBadLength;
  }
  static const Pkcs15Field kFields[] = {
      {kTagAid, 0, true, true, "DerPkcs15 - AID missing in EF(DIR)"},
      {0x50, kTagUtf8, true, false, nullptr},
      {0x51, 0, true, false, nullptr},
      {0x73, 0, true, false, nullptr},
  };
  Pkcs15FieldReader reader(content.data, content.length, kFields, 4, kFailedToGetValue);
  // Matches fields 0 to 2 of the table. Field 3, the DDO, is a structure and is decoded below
  // instead of being kept as a view.
  DerValue* views[] = {&record->aid, &record->label, &record->path};
  u32 field = 0;
  Pkcs15Element element{};
  int more = 0;
  while ((more = reader.Next(&field, &element)) > 0) {
    if (field < 3) {
      *views[field] = {element.value, element.valueLength};
      continue;
    }
    // ReadDdo expects the fields without an enclosing header, hence the value here and not the
    // whole element as for a path.
    const int rc = ReadDdo(&record->ddo, element.value, element.valueLength);
    if (rc != kDerOk) {
      TraceMessage("DerPkcs15 - Failed to decode DIR object DDO");
      return rc;
    }
  }
  return more;
}

// ---- EF(ODF) ------------------------------------------------------------------

int DerPkcs15DecodeOdf(Pkcs15Odf* odf, const u8* data, u32 length) {
  if (!odf || (!data && length)) return kDerBadTag;
  u32 offset = 0;
  u32 count = 0;
  int rc = kDerOk;
  while (offset < length && count < kPkcs15OdfEntries) {
    Pkcs15Element element{};
    rc = Pkcs15ReadElement(data + offset, length - offset, &element);
    if (rc != kDerOk) {
      TraceMessage("Der Pkcs15 ODF - Failed to get value");
      break;
    }
    rc = ReadOdfEntry(&odf->entries[count], element.start, element.length);
    if (rc != kDerOk) {
      TraceMessage("Der Pkcs15 ODF - Failed to decode object");
      break;
    }
    ++count;
    offset += element.length;
  }
  // Reached from the breaks above as well, so entries decoded before a failure remain usable along
  // with the error code. A full table of 64 entries also ends the loop, with kDerOk.
  odf->count = count;
  return rc;
}

// ---- EF(TokenInfo) ------------------------------------------------------------

int DerPkcs15DecodeTokenInfo(Pkcs15TokenInfo* info, const u8* data, u32 length) {
  if (!info) return kDerBadTag;
  DerValue content{};
  if (Pkcs15OpenStructure(data, length, "DerPkcs15 - Failed to get token info top sequence", &content) !=
      kDerOk) {
    return kDerBadLength;
  }
  static const Pkcs15Field kFields[kTokenInfoFields] = {
      {kTagInteger, 0, false, true, "DerPkcs15 - Token info version number missing"},
      {kTagOctetString, 0, true, false, nullptr},
      {kTagUtf8, 0, true, false, nullptr},
      {kTagContext0, 0, true, false, nullptr},
      {kTagBitString, 0, false, false, "DerPkcs15 - Token flags are missing"},
      {kTagSequence, 0, true, false, nullptr},
      {kTagConstructed1, 0, true, false, nullptr},
      {kTagConstructed2, 0, true, false, nullptr},
      {0x83, 0, true, false, nullptr},
      {0x84, 0, true, false, nullptr},
      {kTagLastUpdate, 0, true, false, nullptr},
      {kTagDescription, kTagPrintable, true, false, nullptr},
  };
  // A null entry marks a field that has its own case in the switch. The default case dereferences
  // its entry without a test, so a new field needs either a view here or a case there.
  DerValue* views[kTokenInfoFields] = {nullptr,
                                       &info->serialNumber,
                                       &info->manufacturerID,
                                       &info->label,
                                       nullptr,
                                       &info->seInfo,
                                       &info->recordInfo,
                                       &info->supportedAlgorithms,
                                       &info->issuerId,
                                       &info->holderId,
                                       nullptr,
                                       nullptr};
  Pkcs15FieldReader reader(content.data, content.length, kFields, kTokenInfoFields, kFailedToGetValue);
  u32 field = 0;
  Pkcs15Element element{};
  int more = 0;
  while ((more = reader.Next(&field, &element)) > 0) {
    const DerValue value{element.value, element.valueLength};
    switch (field) {
      case kVersion:
        if (DerDecodeUInt32(element.value, element.valueLength, &info->version, 0) != kDerOk) {
          TraceMessage("DerPkcs15 - Failed to decode token info version number");
          return kDerBadTag;
        }
        break;
      case kTokenFlags:
        DerGetBitStringBits(element.value, element.valueLength, &info->tokenFlags);
        break;
      case kLastUpdate: {
        const int rc = ReadLastUpdate(&info->lastUpdate, element.value, element.valueLength);
        if (rc != kDerOk) {
          TraceMessage("DerPkcs15 - Failed to decode token last update");
          return rc;
        }
        break;
      }
      case kClosing:
        ReadClosing(info, element);
        // The closing field is the last one in the table, so decoding ends here without asking the
        // reader for another element.
        return kDerOk;
      default:
        *views[field] = value;
        if (field == kIssuer) {
          TraceMessage("DerPkcs15 - Issuer '%.*s'", static_cast<int>(value.length),
                       reinterpret_cast<const char*>(value.data));
        } else if (field == kHolder) {
          TraceMessage("DerPkcs15 - Holder '%.*s'", static_cast<int>(value.length),
                       reinterpret_cast<const char*>(value.data));
        }
        break;
    }
  }
  return more;
}

int DerPkcs15EncodeTokenInfo(const Pkcs15TokenInfo& info, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  Pkcs15FieldWriter writer(out, *outLength);
  const int version = writer.Integer(kTagInteger, info.version.value);
  if (version != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode version");
    return version;
  }
  // Holds a reference to the record's field, not a copy, so the tables are valid while info is.
  // With always set, the field is written even when its length is 0.
  struct Optional {
    const DerValue& value;
    const char* name;
    u8 tag;
    bool always;
  };
  const Optional before[] = {
      {info.serialNumber, "serialNumber", kTagOctetString, true},
      {info.manufacturerID, "manufacturerID", kTagUtf8, false},
      {info.label, "label", kTagContext0, false},
  };
  const Optional after[] = {
      {info.seInfo, "seInfo", kTagSequence, false},
      {info.recordInfo, "recordInfo", kTagConstructed1, false},
      {info.supportedAlgorithms, "supportedAlgorithms", kTagConstructed2, false},
      {info.issuerId, "issuerId", 0x83, false},
      {info.holderId, "holderId", 0x84, false},
  };
  // Returns true for a skipped field as well, so false means that encoding really failed.
  auto put = [&](const Optional& field) {
    if (!field.always && field.value.length == 0) return true;
    if (writer.Value(field.tag, field.value) == kDerOk) return true;
    TraceMessage("DerPkcs15 - Failed to encode %s", field.name);
    return false;
  };
  for (const Optional& field : before) {
    if (!put(field)) return kDerBadOid;
  }
  // Written between the two tables because the decoder goes by position, and by itself because a
  // bit string needs Bits rather than Value.
  if (writer.Bits(kTagBitString, info.tokenFlags) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode tokenFlags");
    return kDerBadOid;
  }
  for (const Optional& field : after) {
    if (!put(field)) return kDerBadOid;
  }
  if (HasLastUpdate(info.lastUpdate) &&
      writer.Put([&](u8* at, u32* room) { return WriteLastUpdate(info.lastUpdate, at, room); }) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode lastUpdate");
    return kDerBadOid;
  }
  if (!put({info.preferredLanguage, "preferredLanguage", kTagPrintable, false})) return kDerBadOid;
  // The inner writer starts at the outer write position. "Card" becomes 0C 04 43 61 72 64, and
  // wrapping makes it A6 06 followed by those six bytes; room is then 8, which Put adds to the
  // outer length.
  if (info.description.length > 0 && writer.Put([&](u8* at, u32* room) {
        Pkcs15FieldWriter inner(at, *room);
        const int rc = inner.Value(kTagUtf8, info.description);
        return rc != kDerOk ? rc : inner.Wrap(kTagDescription, room);
      }) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode description");
    return kDerBadOid;
  }
  // Collected in a local so that the caller's outLength is replaced only after the final wrap
  // succeeded.
  u32 total = 0;
  if (writer.Wrap(kTagSequence, &total) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode token info");
    return kDerBadOid;
  }
  *outLength = total;
  return kDerOk;
}

// ---- EF(UnusedSpace) ----------------------------------------------------------

int DerPkcs15DecodeUnusedSpace(Pkcs15UnusedSpace* space, const u8* data, u32 length) {
  if (!space) return kDerBadTag;
  DerValue content{};
  if (Pkcs15OpenStructure(data, length, "DerPkcs15 - Failed to get unused space top sequence", &content) !=
      kDerOk) {
    return kDerBadLength;
  }
  // The first and third fields have the same tag and are told apart by position alone, so their
  // order in this table matters.
  static const Pkcs15Field kFields[] = {
      {kTagSequence, 0, false, true, "DerPkcs15 - Path value missing"},
      {kTagOctetString, 0, true, false, nullptr},
      {kTagSequence, 0, true, false, nullptr},
  };
  Pkcs15FieldReader reader(content.data, content.length, kFields, 3, kFailedToGetValue);
  u32 field = 0;
  Pkcs15Element element{};
  int more = 0;
  while ((more = reader.Next(&field, &element)) > 0) {
    if (field == 0) {
      // The path decoder takes the whole element, while the rules decoder below takes the bare
      // content of its SEQUENCE OF.
      if (DerPkcs15DecodePath(&space->path, element.start, element.length) != kDerOk) {
        TraceMessage("DerPkcs15 - Failed to decode path");
        return kDerBadTag;
      }
    } else if (field == 1) {
      space->authId = {element.value, element.valueLength};
    } else if (DerPkcs15DecodeAccessRules(&space->accessControlRules, element.value, element.valueLength) !=
               kDerOk) {
      TraceMessage("DerPkcs15 - Failed to decode access control rule");
      return kDerBadTag;
    }
  }
  // Taken over only after a clean end of the structure; on an error the caller's value stays as it
  // was.
  if (more == 0) space->ignored = reader.Ignored();
  return more;
}

int DerPkcs15EncodeUnusedSpace(const Pkcs15UnusedSpace& space, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  Pkcs15FieldWriter writer(out, *outLength);
  int rc = writer.Put([&](u8* at, u32* room) { return DerPkcs15EncodePath(space.path, at, room); });
  if (rc != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode path");
    return rc;
  }
  if (space.authId.length > 0 && (rc = writer.Value(kTagOctetString, space.authId)) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode authId");
    return rc;
  }
  // With no rules the field is left out altogether instead of being written as an empty list.
  if (space.accessControlRules.count != 0 && (rc = writer.Put([&](u8* at, u32* room) {
                                               return DerPkcs15EncodeAccessRules(space.accessControlRules, at,
                                                                                 room);
                                             })) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode accessControlRules");
    return rc;
  }
  // The view holds a complete element with its own header, so it is copied raw, behind the known
  // fields.
  if (space.ignored.length > 0 && writer.Raw(space.ignored) != kDerOk) {
    TraceMessage("DerPkcs15 - Failed to encode ignored");
  }
  return writer.Wrap(kTagSequence, outLength);
}
