// The card file system of CMiniDriverContext as it lives on the token: up
// to three data objects (public, user, administrator) whose value is a row
// of DER elements, the default files every card shows, and the freshness
// check that reloads the list when another context or process changed the
// token.
#include <cstring>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/MdNames.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Der.h"
#include "profiles/MinidriverFiles.h"
#include "system/OsTime.h"
#include "tokens/SmartCardGuid.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"
#include "winprov/minidriver/MiniDriverObjects.h"
#include "winprov/minidriver/MiniDriverSettings.h"
#include "winprov/minidriver/MiniDriverTable.h"

namespace {

// The first two are constructed context-specific tags that mark a whole element; the other three
// are the universal DER tags of the items inside. EncodeStorage writes kTagFile elements only,
// while DecodeStorage takes both kinds.
constexpr u8 kTagContainer = 0xA1;
constexpr u8 kTagFile = 0xA2;
constexpr u8 kTagUtf8 = 0x0C;
constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagOctets = 0x04;
// An updateCount with this value makes CheckFreshness treat the call as its first, which takes
// over the counter without a reload.
constexpr u32 kNotChecked = 0xFFFFFFFF;
constexpr u8 kCardApps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};

// The role makes a difference for private objects only. The label is part of the search in
// FindStorageObject, so an object stored under another text is no longer found.
const char* Label(u32 role, bool isPrivate) {
  if (!isPrivate) return "Smart Card Minidriver VFS";
  return role == ROLE_ADMIN ? "Smart Card Minidriver VFS (admin)" : "Smart Card Minidriver VFS (user)";
}

// Part of the search in FindStorageObject as well: a process with a different product name looks
// for different objects on the same token.
const char* Application() {
  const ProcessContext* pc = ContextGet();
  return pc && pc->productName[0] ? pc->productName : "Vemox";
}

// A null text becomes an empty UTF8String and not a missing item, so an element without a
// directory name still begins with the item that DecodeStorage demands first.
void AppendText(std::vector<u8>* out, const char* text) {
  DerAppend(out, kTagUtf8, reinterpret_cast<const u8*>(text ? text : ""),
            static_cast<u32>(text ? std::strlen(text) : 0));
}

// Collects the bytes lowest first and then reverses them, since DER wants the highest first. A
// zero byte goes in front when the top bit is set, or the number would read as negative: 0x80
// becomes 02 02 00 80, and 0 becomes 02 01 00. That extra byte is why the buffer holds five.
void AppendInteger(std::vector<u8>* out, u32 value) {
  u8 bytes[5];
  u32 count = 0;
  do {
    bytes[count++] = static_cast<u8>(value);
    value >>= 8;
  } while (value);
  if (bytes[count - 1] & 0x80) bytes[count++] = 0;
  std::vector<u8> big(bytes, bytes + count);
  std::vector<u8> ordered(big.rbegin(), big.rend());
  DerAppend(out, kTagInteger, ordered.data(), count);
}

// One item of an element's content: its tag, content and the rest.
struct Item {
  u8 tag;
  const u8* content;
  u32 length;
};

// Steps over one item and leaves cursor and remaining as they were when it fails. False means the
// end of the data as well as a damaged item, so callers cannot tell the two apart. The header is
// compared with the remaining bytes before it is subtracted, which keeps the unsigned difference
// from wrapping.
bool NextItem(const u8** cursor, u32* remaining, Item* item) {
  if (*remaining < 2) return false;
  u32 header = 0;
  const int length = DerDecodeHeader(*cursor, *remaining, &header);
  if (length < 0 || header > *remaining || static_cast<u32>(length) > *remaining - header) return false;
  item->tag = **cursor;
  item->content = *cursor + header;
  item->length = static_cast<u32>(length);
  *cursor += header + item->length;
  *remaining -= header + item->length;
  return true;
}

// An unsigned big-endian INTEGER into 32 bits.
bool ItemValue(const Item& item, u32* value) {
  // Five bytes are let in for the leading zero that AppendInteger may write. 00 FF FF FF FF is
  // therefore accepted, while 01 00 00 00 00 has the same length but fails the 32-bit test below.
  if (item.tag != kTagInteger || item.length == 0 || item.length > 5) return false;
  u64 v = 0;
  for (u32 i = 0; i < item.length; ++i) v = v << 8 | item.content[i];
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<u32>(v);
  return true;
}

// Goes by the item's length and does not stop at a zero byte, so that DecodeStorage can find such
// a byte in a name and refuse it.
std::string ItemText(const Item& item) {
  return std::string(reinterpret_cast<const char*>(item.content), item.length);
}

bool IsRootFile(const MiniDriverElement* e, const char* name) {
  return e->IsFile() && MiniDriverIsRoot(e->directoryName) && std::strcmp(e->fileName, name) == 0;
}

bool IsMapFile(const MiniDriverElement* e) {
  return e->IsFile() && MiniDriverSameName(e->directoryName, "mscp") && MiniDriverSameName(e->fileName, "cmapfile");
}

// Whether the role's private object may be read: logged in through this
// context, or its session is logged in by another part of the process.
bool PrivateReadable(CMiniDriverContext* context, u32 role) {
  if (context->authenticated & (1u << role)) return true;
  if (role != ROLE_USER && role != ROLE_ADMIN) return false;
  bool admin = false;
  bool user = false;
  context->LoginState(role, &admin, &user);
  return role == ROLE_ADMIN ? admin : user;
}

// Rounds up to whole blocks, and to one block at least: with a block of 256, a length of 0 gives
// 256 and 300 gives 512. A block size of 0 switches the rounding off.
u32 RoundUp(u32 length, u32 block) {
  if (block == 0) return length;
  const u32 rounded = (length + block - 1) / block * block;
  return rounded < block ? block : rounded;
}

}  // namespace

// Tells which files stay out of the stored objects. Encoding, decoding and StorageNeeded all ask
// here, so that a file skipped on writing is also ignored when an older object still holds it.
// Only EncodeStorage asks for the trace lines. Without settings nothing is left out.
bool CMiniDriverContext::LeftOutOfStorage(const MiniDriverElement* element, bool log) {
  const MiniDriverSettings* s = settings;
  if (!s || !element->IsFile()) return false;
  if (s->ignoreFileCardCF && IsRootFile(element, "cardcf")) {
    if (log) TraceMessage("MD - Ignore encode of cardcf file");
    return true;
  }
  if (!IsMapFile(element)) return false;
  if (s->ignoreFileCMap) {
    if (log) TraceMessage("MD - Ignore encode of cmapfile file");
    return true;
  }
  if (!s->checkFileCMap || s->noPkcs11Certificate) return false;
  RenameKeyIds(element);
  // The map is built afresh in a temporary element and compared byte by byte, since a map equal to
  // the built one can be made again by AddDefaultFiles. If it cannot be built, the answer is false
  // and the file is stored. Two empty maps count as equal without a call to memcmp.
  MiniDriverElement* built = NewFileElement("mscp", "cmapfile", kMdFileEveryoneReadUserWrite, nullptr, 0);
  if (!built) return false;
  const bool same = BuildContainerMap(built, false) && built->contentLength == element->contentLength &&
                    (element->contentLength == 0 ||
                     std::memcmp(built->content, element->content, element->contentLength) == 0);
  FreeElement(built);
  if (same && log) TraceMessage("MD - Ignore store of 'cmapfile', since same content as default");
  return same;
}

// Returns 0 when the object is not there and was not to be created, or could not be.
u32 CMiniDriverContext::FindStorageObject(u32 session, u32 role, bool isPrivate, bool create) {
  const char* application = Application();
  const char* label = Label(role, isPrivate);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1;
  CK_BBOOL privateFlag = isPrivate ? 1 : 0;
  const u32 block = settings ? settings->writeBlockSize : 0;
  // A new object starts out as zeros, at the size of one write block where that is set.
  // DecodeStorage takes a leading zero byte as the end of the row, so an object never written to
  // reads as an empty list.
  std::vector<u8> zeros(block < 2 ? 2 : block, 0);
  CK_ATTRIBUTE attributes[] = {
      {CKA_APPLICATION, const_cast<char*>(application), static_cast<CK_ULONG>(std::strlen(application))},
      {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))},
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &privateFlag, sizeof privateFlag},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_VALUE, zeros.data(), static_cast<CK_ULONG>(zeros.size())},
  };
  // The search uses the first six attributes and leaves out the value, so that an object matches
  // whatever it holds; creation uses all seven. CKA_VALUE must therefore stay last in the array.
  u32 object = MdFindFirstObject(session, attributes, 6);
  if (object == 0 && create) MdCreateObject(session, attributes, 7, &object);
  return object;
}

// Builds the value of one object from the list in memory. The items of an element go out in the
// order directory, file name, access, content, which is the order DecodeStorage expects. On
// success the caller owns the block and releases it with Free.
bool CMiniDriverContext::EncodeStorage(u32 role, bool isPrivate, u8** value, u32* length) {
  *value = nullptr;
  *length = 0;
  DumpElements();
  std::vector<u8> encoded;
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (u32 i = 0; i < elementCount && list[i]; ++i) {
    const MiniDriverElement* e = list[i];
    if (e->IsContainer()) continue;
    const bool privateFile = e->IsFile() && MiniDriverIsPrivateAccess(e->access);
    // The private object takes only the private files of its own role. The public object takes
    // everything else and the private files too, but those without content.
    if (isPrivate && (!privateFile || e->role != role)) continue;
    if (LeftOutOfStorage(e, true)) continue;
    std::vector<u8> content;
    AppendText(&content, e->directoryName);
    if (e->fileName) AppendText(&content, e->fileName);
    if (e->access) AppendInteger(&content, e->access);
    // This keeps the content of a private file out of the public object, which then shows just its
    // name and access. An access of 0 or an empty content is not written at all, and the decoder
    // falls back to the same values.
    const bool written = isPrivate || !privateFile;
    if (written && e->contentLength) DerAppend(&content, kTagOctets, e->content, e->contentLength);
    DerAppend(&encoded, kTagFile, content.data(), static_cast<u32>(content.size()));
  }
  const u32 padded = RoundUp(static_cast<u32>(encoded.size()), settings ? settings->writeBlockSize : 0);
  u8* block = static_cast<u8*>(Alloc(padded));
  if (!block) return false;
  if (!encoded.empty()) std::memcpy(block, encoded.data(), encoded.size());
  TraceMessage("MD - Encoded size %u bytes (real %u)", padded, static_cast<u32>(encoded.size()));
  *value = block;
  *length = padded;
  return true;
}

// Asked when an object can be neither found nor created. The answer is true at the first element
// that a later load would not bring back by itself, because only then does the missing object lose
// data.
bool CMiniDriverContext::StorageNeeded(u32 role, bool isPrivate) {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  u8 identifier[16];
  const bool haveIdentifier = CardIdentifier(identifier);
  for (u32 i = 0; i < elementCount && list[i]; ++i) {
    const MiniDriverElement* e = list[i];
    if (e->IsContainer()) continue;
    const bool privateFile = e->IsFile() && MiniDriverIsPrivateAccess(e->access);
    if (isPrivate) {
      if (privateFile && e->role == role) return true;
      continue;
    }
    if (LeftOutOfStorage(e, false)) continue;
    // What the next load makes again by itself needs no object.
    if (IsRootFile(e, "cardcf")) continue;
    // AddDefaultFiles writes the computed identifier, so a cardid with other bytes would be lost
    // without the object. The same holds for cardapps below.
    if (IsRootFile(e, "cardid") && haveIdentifier && e->contentLength == 16 &&
        std::memcmp(e->content, identifier, 16) == 0)
      continue;
    if (IsRootFile(e, "cardapps") && e->contentLength == sizeof kCardApps &&
        std::memcmp(e->content, kCardApps, sizeof kCardApps) == 0)
      continue;
    // The access is compared too: a directory with other rights would come back with the default
    // ones.
    if (e->IsDirectory() && MiniDriverSameName(e->directoryName, "mscp") &&
        e->access == kMdDirectoryUserCreateDelete)
      continue;
    if (e->contentLength == 0 && MiniDriverIsCertificateFile(e->directoryName, e->fileName, nullptr, nullptr))
      continue;
    return true;
  }
  return false;
}

// Reads a row of elements into the list. The first bad element ends the reading with false, but
// the elements added before it stay in the list.
bool CMiniDriverContext::DecodeStorage(u32 role, bool isPrivate, const u8* data, u32 length) {
  TraceMessage("MD - Decode %s virtual file system ...", MdRoleName(role));
  bool ok = true;
  const u8* cursor = data;
  u32 remaining = data ? length : 0;
  // A zero where a tag should be marks the padding after the last element, and fewer than three
  // bytes left are ignored. Both are a normal end and no failure.
  while (remaining >= 3 && *cursor != 0) {
    Item element{};
    if (*cursor != kTagContainer && *cursor != kTagFile) {
      ok = false;
      break;
    }
    if (!NextItem(&cursor, &remaining, &element)) {
      TraceMessage("MD - Failed to get elem top sequence");
      ok = false;
      break;
    }
    const u8* inner = element.content;
    u32 left = element.length;
    Item item{};
    MiniDriverElement* decoded = nullptr;
    if (element.tag == kTagFile) {
      if (!NextItem(&inner, &left, &item) || item.tag != kTagUtf8) {
        TraceMessage("MD - Directory missing");
        ok = false;
        break;
      }
      const std::string directory = ItemText(item);
      std::string file;
      bool hasFile = false;
      u32 access = 0;
      const u8* content = nullptr;
      u32 contentLength = 0;
      // The items after the directory are optional. Each is read ahead and used only if its tag
      // fits, else it is tried as the next kind: a directory name followed directly by an INTEGER
      // leaves hasFile false and gives a directory with that access. What is left over at the end
      // is traced and skipped.
      bool have = NextItem(&inner, &left, &item);
      if (have && item.tag == kTagUtf8) {
        file = ItemText(item);
        hasFile = true;
        have = NextItem(&inner, &left, &item);
      }
      if (have && item.tag == kTagInteger) {
        if (!ItemValue(item, &access)) {
          TraceMessage("MD - Failed to get value");
          ok = false;
          break;
        }
        have = NextItem(&inner, &left, &item);
      }
      if (have && item.tag == kTagOctets) {
        content = item.content;
        contentLength = item.length;
        have = NextItem(&inner, &left, &item);
      }
      while (have) {
        TraceMessage("MD - Ignored der value (%u bytes)", item.length);
        have = NextItem(&inner, &left, &item);
      }
      // A name is text: an empty one, or one with a zero byte, names nothing.
      const bool badName = (hasFile && (file.empty() || file.find('\0') != std::string::npos)) ||
                           directory.find('\0') != std::string::npos;
      // An empty directory name is let through, unlike an empty file name, because AppendText
      // writes a null directory that way.
      if (contentLength > kMdMaxFileSize || badName) {
        TraceMessage("MD - Failed to get value");
        ok = false;
        break;
      }
      decoded = NewFileElement(directory.c_str(), hasFile ? file.c_str() : nullptr, access, content, contentLength);
    } else {
      u32 values[4] = {};
      static const char* const kMissing[] = {"MD - Index missing", "MD - Flags missing", "MD - KeySpec missing",
                                             "MD - KeySize missing"};
      bool fields = true;
      // The four numbers must come in this order, and k picks the trace line of the first one that
      // fails: a bad third number ends the loop at k = 2 with the KeySpec text.
      for (u32 k = 0; k < 4 && fields; ++k) {
        fields = NextItem(&inner, &left, &item) && ItemValue(item, &values[k]);
        if (!fields) TraceMessage("%s", kMissing[k]);
      }
      if (!fields) {
        ok = false;
        break;
      }
      if (!NextItem(&inner, &left, &item) || item.tag != kTagOctets || item.length > 64) {
        TraceMessage("MD - KeyId missing");
        ok = false;
        break;
      }
      // Copied because the reads that follow reuse item. The content pointer still points into the
      // caller's data and stays good until the element is made.
      const Item keyId = item;
      std::string name;
      bool have = NextItem(&inner, &left, &item);
      if (have && item.tag == kTagUtf8) {
        name = ItemText(item);
        have = NextItem(&inner, &left, &item);
      }
      while (have) {
        TraceMessage("MD - Ignored der value (%u bytes)", item.length);
        have = NextItem(&inner, &left, &item);
      }
      decoded = NewContainerElement(role, values[0], values[1], values[2], values[3], keyId.content, keyId.length,
                                    name.c_str());
    }
    if (!decoded) {
      ok = false;
      break;
    }
    char path[40];
    MiniDriverPathText(decoded->directoryName, decoded->fileName, path, sizeof path);
    // A file keeps the role its access gives it, so that its content goes
    // back into the object it came from.
    if (decoded->IsContainer()) decoded->role = role;
    if (LeftOutOfStorage(decoded, false)) {
      TraceMessage("MD - File in virtual file system ignored '%s'", path);
      FreeElement(decoded);
      continue;
    }
    // The public object holds a private file without its content: a copy
    // with content already in the list stays.
    if (!isPrivate && decoded->IsFile() && MiniDriverIsPrivateAccess(decoded->access)) {
      MiniDriverElement* known = FindFile(decoded->directoryName, decoded->fileName);
      if (known && known->access == decoded->access) {
        FreeElement(decoded);
        continue;
      }
    }
    // Once added, the element belongs to the list; when adding fails it is still owned here and
    // must be freed.
    if (!AddElement(decoded)) {
      FreeElement(decoded);
      ok = false;
      break;
    }
  }
  DumpElements();
  TraceMessage("MD - Decode %s virtual file system ... %s", MdRoleName(role), ok ? "OK" : "FAILED");
  return ok;
}

// Writes the list back to the token. A user session writes the public object and the user's
// private one, an administrator session writes the administrator's as well. A failed object does
// not stop the others, but makes the result false.
bool CMiniDriverContext::StoreFileSystem(u32 role) {
  if (role != ROLE_USER && role != ROLE_ADMIN) return false;
  const u32 session = GetWriteSession(role);
  if (session == 0) return false;
  struct Target {
    u32 role;
    bool isPrivate;
    const char* failed;
    const char* removed;
  };
  const Target targets[] = {
      {ROLE_USER, false, "MD - Failed to write public virtual file system", "MD - Remove virtual file system object"},
      {ROLE_USER, true, "MD - Failed to write private user virtual file system",
       "MD - Remove private user virtual file system object"},
      {ROLE_ADMIN, true, "MD - Failed to write private virtual file system",
       "MD - Remove private admin virtual file system object"},
  };
  bool ok = true;
  for (const Target& t : targets) {
    if (t.role == ROLE_ADMIN && role != ROLE_ADMIN) continue;
    const u32 object = FindStorageObject(session, t.role, t.isPrivate, true);
    if (object == 0) {
      // A token that cannot keep the object loses nothing only while the
      // next load makes every element of it again.
      if (StorageNeeded(t.role, t.isPrivate)) {
        TraceMessage("%s", t.failed);
        ok = false;
      }
      continue;
    }
    u8* value = nullptr;
    u32 length = 0;
    if (!EncodeStorage(t.role, t.isPrivate, &value, &length)) {
      TraceMessage("%s", t.removed);
      MdDestroyObject(session, object);
      continue;
    }
    const CK_RV rv = MdSetAttribute(session, object, CKA_VALUE, value, length);
    Free(value);
    if (rv != CKR_OK) {
      TraceMessage("%s", t.failed);
      ok = false;
    }
  }
  return ok;
}

// Loads what the role can read and has not read yet. Having no session counts as success and sets
// no bits, so a later call tries again. False is returned only when an object was read and could
// not be decoded.
bool CMiniDriverContext::LoadFileSystem(u32 role) {
  u32 session = 0;
  if (GetSession(role, &session, nullptr) != SCARD_S_SUCCESS) return true;
  bool ok = true;
  const auto load = [&](bool isPrivate) {
    const u32 object = FindStorageObject(session, role, isPrivate, false);
    std::vector<u8> value;
    // An object that is missing or cannot be read leaves the list as it is.
    if (object == 0 || !MdReadAttribute(session, object, CKA_VALUE, &value)) return;
    if (!DecodeStorage(role, isPrivate, value.data(), static_cast<u32>(value.size()))) ok = false;
  };
  const u32 bit = 1u << role;
  // The bit is set before the read, so a missing or damaged object is not tried again until
  // ReloadFileSystem clears the bits. The one public object is read in the user's pass, and for
  // other roles only the bit is set.
  if (!(publicLoaded & bit)) {
    publicLoaded |= bit;
    if (role == ROLE_USER) {
      TraceMessage("MD - Load public virtual file system objects");
      load(false);
    }
  }
  // Without a login the private bit stays clear, which lets CheckFreshness come back for this part
  // once the role is logged in.
  if (!(privateLoaded & bit) && PrivateReadable(this, role)) {
    privateLoaded |= bit;
    if (role == ROLE_USER || role == ROLE_ADMIN) {
      TraceMessage("MD - Load private virtual file system objects");
      load(true);
    }
  }
  return ok;
}

// Starts again from an empty list. The bits must be cleared first, or LoadFileSystem would skip
// what it has read before. The default files come last because they only fill in what the token
// did not supply.
void CMiniDriverContext::ReloadFileSystem() {
  FreeElements();
  const u32 bits = (1u << ROLE_USER) | (1u << ROLE_ADMIN);
  publicLoaded &= ~bits;
  privateLoaded &= ~bits;
  // The administrator goes first: private files with their content are then in the list before the
  // user's pass decodes the public object, and DecodeStorage drops the copies without content.
  if (!LoadFileSystem(ROLE_ADMIN)) TraceMessage("MD - Failed to read public admin virtual file system");
  if (!LoadFileSystem(ROLE_USER)) TraceMessage("MD - Failed to read public user virtual file system");
  AddDefaultFiles();
}

// The identifier comes from the serial number, and without a usable one there is none and
// AddDefaultFiles adds no cardid. With the file cache disabled, the first four of its 16 bytes are
// replaced by random ones that stay the same for the life of the process.
bool CMiniDriverContext::CardIdentifier(u8 out[16]) {
  if (!binding.serialNumber[0]) return false;
  if (!SmartCardGuidFromText(binding.serialNumber, out, 16)) return false;
  if (settings && settings->fileCacheDisable) {
    // Drawn once per process, so that no two processes share the cache.
    static u8 random[4];
    static bool drawn = false;
    if (!drawn) {
      RandomBytes(random, sizeof random);
      drawn = true;
    }
    std::memcpy(out, random, sizeof random);
  }
  return true;
}

// Gets both counters from either of two value forms, told apart by length and leading bytes.
// valueLength is set even when the form is not known, and AddDefaultFiles uses it to see which
// form the token has.
u32 CMiniDriverContext::ReadUpdateCounter(u32* c, u32* p, u32* valueLength) {
  *c = 0;
  *p = 0;
  if (valueLength) *valueLength = 0;
  u8 value[64];
  u32 length = sizeof value;
  if (binding.firstSlot == 0 || HelperPkcs11GetUpdateCounter(binding.firstSlot, value, &length) != CKR_OK)
    return SCARD_E_UNEXPECTED;
  if (valueLength) *valueLength = length;
  // This form has the layout of the cardcf file, with c in little-endian order: 34 12 at bytes 4
  // and 5 gives 0x1234.
  if (length == kMdCacheFileSize) {
    *c = static_cast<u32>(value[4] | value[5] << 8);
    *p = value[1];
    return SCARD_S_SUCCESS;
  }
  // Here the value is two DER INTEGERs of four bytes each, highest byte first: 02 04 00 00 01 02
  // 02 04 00 00 00 05 gives c = 258 and p = 5.
  if (length >= 12 && value[0] == 0x02 && value[1] == 0x04 && value[6] == 0x02 && value[7] == 0x04) {
    *c = static_cast<u32>(value[2]) << 24 | value[3] << 16 | value[4] << 8 | value[5];
    *p = static_cast<u32>(value[8]) << 24 | value[9] << 16 | value[10] << 8 | value[11];
    return SCARD_S_SUCCESS;
  }
  return SCARD_E_UNEXPECTED;
}

void CMiniDriverContext::AddDefaultFiles() {
  TraceMessage("MD - Add default files ...");
  const auto add = [this](const char* directory, const char* file, u32 access, const u8* content, u32 length,
                          const char* createFailed, const char* addFailed) -> MiniDriverElement* {
    MiniDriverElement* e = NewFileElement(directory, file, access, content, length);
    if (!e) {
      TraceMessage("%s", createFailed);
      return nullptr;
    }
    if (!AddElement(e)) {
      TraceMessage("%s", addFailed);
      FreeElement(e);
      return nullptr;
    }
    return e;
  };
  u8 identifier[16];
  if (!FindFile(nullptr, "cardid") && CardIdentifier(identifier)) {
    TraceHex("MD - Card Identifier", identifier, sizeof identifier);
    add(nullptr, "cardid", kMdFileEveryoneReadAdminWrite, identifier, sizeof identifier,
        "MD - Failed to create cardid file", "MD - Failed to add cardid file");
  }
  if (!FindFile(nullptr, "cardcf")) {
    u32 c = 0;
    u32 p = 0;
    u32 length = 0;
    u8 cache[kMdCacheFileSize] = {};
    // If the counter cannot be read, the file is still added, with all bytes zero.
    if (ReadUpdateCounter(&c, &p, &length) == SCARD_S_SUCCESS) {
      // From here on CheckFreshness compares the shared UpdateTime value first and no longer reads
      // the counter at each call.
      if (settings && settings->useExternCardCF && length == kMdCacheFileSize) cardcfOnToken = true;
      // The two low bytes of p are folded into one and the low 16 bits of c are written twice, low
      // byte first. With p = 0x0102 and c = 0x1234, byte 1 is 03, bytes 2 and 4 are 34, and bytes
      // 3 and 5 are 12.
      cache[1] = static_cast<u8>(p ^ (p >> 8));
      cache[2] = cache[4] = static_cast<u8>(c);
      cache[3] = cache[5] = static_cast<u8>(c >> 8);
    }
    TraceHex("MD - Card cache", cache, sizeof cache);
    add(nullptr, "cardcf", kMdFileEveryoneReadUserWrite, cache, sizeof cache, "MD - Failed to create cardcf file",
        "MD - Failed to add cardcf file");
  }
  if (!FindFile(nullptr, "cardapps")) {
    add(nullptr, "cardapps", kMdFileEveryoneReadUserWrite, kCardApps, sizeof kCardApps,
        "MD - Failed to create cardapps file", "MD - Failed to add cardapps file");
  }
  if (!FindDirectory("mscp")) {
    add("mscp", nullptr, kMdDirectoryUserCreateDelete, nullptr, 0, "MD - Failed to create mscp directory",
        "MD - Failed to add mscp directory");
  }
  // A map from the token is loaded before containers are added for further keys, so that its own
  // entries come first. Without one, a map is built and added to the list even when building it
  // failed.
  if (MiniDriverElement* map = FindFile("mscp", "cmapfile")) {
    if (!LoadContainerMap(map)) TraceMessage("MD - Failed to load cmapfile content");
    if (!settings || !settings->noPkcs11Keys) {
      const u32 added = AddKeyContainers(map);
      if (added) TraceMessage("MD - Loaded additional %u containers", added);
    }
  } else {
    MiniDriverElement* fresh = NewFileElement("mscp", "cmapfile", kMdFileEveryoneReadUserWrite, nullptr, 0);
    if (!fresh) {
      TraceMessage("MD - Failed to create cmapfile file");
    } else {
      if (!BuildContainerMap(fresh, true)) TraceMessage("MD - Failed to get cmapfile content");
      if (!AddElement(fresh)) {
        TraceMessage("MD - Failed to add cmapfile file");
        FreeElement(fresh);
      }
    }
  }
  RegisterCertificates(nullptr, 0);
  DumpElements();
  TraceMessage("MD - Add default files ... DONE");
}

// Reloads the list when the token was changed elsewhere; change says that this context has just
// changed it itself. With cardcfOnToken, the shared UpdateTime value decides whether the counter
// is worth reading; otherwise the counter is read at every call.
void CMiniDriverContext::CheckFreshness(bool change) {
  const bool first = updateCount == kNotChecked;
  bool otherChange = false;
  if (cardcfOnToken) {
    const u32 t = GetConfigDword("MiniDriver", "UpdateTime", true);
    if (first && t != 0) updateTime = t;
    if (t != updateTime) {
      TraceMessage("MD - Reload update counter");
      otherChange = true;
      if (updateTime != 0) TraceMessage("MD - Updated by other part");
    }
    updateTime = t;
    // A new time tells the other contexts and processes to look at the counter. It is kept in
    // updateTime too, so that the next call does not take this context's own mark for a foreign
    // change. A stored time of 0 means none was set, and one is written then as well.
    if (change || t == 0) {
      i64 now = 0;
      OsGetTime(&now);
      updateTime = static_cast<u32>(now);
      SetConfigDword("MiniDriver", "UpdateTime", updateTime, true);
      TraceMessage("MD - Update time %u", updateTime);
    }
  }
  // After a change of this context the counter is read as well: what the
  // change moved it by is no other part's change to reload for.
  if (first || otherChange || !cardcfOnToken) {
    u32 c = 0;
    u32 p = 0;
    if (ReadUpdateCounter(&c, &p, nullptr) == SCARD_S_SUCCESS) {
      TraceMessage("MD - Current update count %u", c);
      // Suppose updateCount is 7 and the token says 8. With change set, 8 is simply taken over;
      // without it, somebody else moved the counter and the list is reloaded. Either way
      // updateCount ends at 8, so one change causes one reload.
      if (!change && !first && c != updateCount) {
        DumpElements();
        TraceMessage("MD - Reload virtual file system");
        // A context on the same slot that took the counter already has the
        // token read afresh, or changed it itself.
        if (cardData && !MiniDriverSlotHasCounter(this, c)) MiniDriverReattach(cardData, this);
        ReloadFileSystem();
      }
      updateCount = c;
    }
  }
  // Done even when nothing changed, since a role may have logged in after the last load and its
  // private object can be read only now.
  for (u32 role : {ROLE_ADMIN, ROLE_USER}) {
    if (!(privateLoaded & (1u << role)) && PrivateReadable(this, role)) LoadFileSystem(role);
  }
}
