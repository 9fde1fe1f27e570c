/*
 * Carries out create, read, write, delete, list and info requests on the elements a context holds
 * in memory, and writes changes back to the token one role at a time. An ordinary change runs the
 * freshness check, looks the names up, asks the context for permission, alters the elements,
 * stores the file system of the element's role and then runs the freshness check again with true.
 * Blocks handed to the caller come from the context's allocator and become the caller's.
 * Certificate files and, when the context says so, cardcf take a side path in which the data sits
 * on the token instead of in the element.
 */
#include "winprov/minidriver/MiniDriverFileCalls.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/MdNames.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"
#include "winprov/minidriver/MiniDriverSettings.h"
#include "winprov/minidriver/MiniDriverTable.h"

namespace {

constexpr u32 kCounterBlock = 16;
constexpr u32 kPlainCertificateMinimum = 260;

void Load(CMiniDriverContext* context) { context->ReloadFileSystem(); }
// The flag turns over on the way: beforeUse true becomes CheckFreshness(false), the form the calls
// below make before they look at elements; true is the form they make after a change.
void Freshness(CMiniDriverContext* context, bool beforeUse) { context->CheckFreshness(!beforeUse); }
void FreeAll(CMiniDriverContext* context) { context->FreeElements(); }

const MiniDriverFileSystemCalls kCalls = {Load, Freshness, FreeAll};

bool ReadOnly(const CMiniDriverContext* context) {
  if (!context->readOnlyMode) return false;
  TraceMessage("MD - Card is read only");
  return true;
}

std::string Path(const char* directory, const char* file) {
  // Two names of 8 characters need 19 bytes with both backslashes and the end; longer text is cut
  // at 39 characters, which matters little since it goes only to the trace.
  char text[40];
  MiniDriverPathText(directory, file, text, sizeof text);
  return text;
}

u32 NotFound(CMiniDriverContext* context, const char* directory) {
  TraceMessage("MD - File not found");
  return MiniDriverIsRoot(directory) || context->FindDirectory(directory) ? SCARD_E_FILE_NOT_FOUND
                                                                         : SCARD_E_DIR_NOT_FOUND;
}

// Adds a new element and stores the file system of its role.
u32 AddAndStore(CMiniDriverContext* context, MiniDriverElement* element) {
  // A null element is what a failed NewFileElement hands on, so callers pass its result straight
  // in. From here this function owns the element: it frees it on failure, and the context holds it
  // once AddElement succeeds.
  if (!element) {
    TraceMessage("MD - Failed to create new element");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!context->MayCreate(element)) {
    TraceMessage("MD - Bad access condition");
    // Not yet in the context's list, so it is freed directly; after AddElement it has to leave
    // through RemoveElement instead.
    context->FreeElement(element);
    return SCARD_W_SECURITY_VIOLATION;
  }
  if (!context->AddElement(element)) {
    TraceMessage("MD - Failed to add new element");
    context->FreeElement(element);
    return SCARD_E_NO_MEMORY;
  }
  if (!context->StoreFileSystem(element->role ? element->role : ROLE_USER)) {
    TraceMessage("MD - Failed to write virtual file system");
    // What the token did not take is not shown either.
    context->RemoveElement(element);
    return SCARD_E_NO_MEMORY;
  }
  context->CheckFreshness(true);
  return SCARD_S_SUCCESS;
}

// Role 0 is stored with the user's file system. AddAndStore picks the same way, so creating,
// writing and deleting an element rewrite the same role's store.
u32 StoreRole(const MiniDriverElement* element) { return element->role ? element->role : ROLE_USER; }

// At least 260 bytes of one DER SEQUENCE with a two-byte length.
bool PlainCertificate(const u8* data, u32 length) {
  // The length test comes first because four bytes are read after it. The two length bytes count
  // what follows the 4-byte header: 30 82 01 00 means 256, so length must be exactly 260, and
  // trailing bytes make the data fail.
  return length >= kPlainCertificateMinimum && data[0] == 0x30 && data[1] == 0x82 &&
         length == static_cast<u32>(data[2] << 8 | data[3]) + 4;
}

}  // namespace

void MiniDriverRegisterFiles() { MiniDriverRegisterFileSystem(&kCalls); }

u32 MiniDriverCreateDirectory(CMiniDriverContext* context, const char* directory, u32 access) {
  if (ReadOnly(context)) return SCARD_E_UNSUPPORTED_FEATURE;
  if (!MiniDriverValidName(directory)) {
    TraceMessage("MD - Bad directory name");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (access != kMdDirectoryUserCreateDelete && access != kMdDirectoryAdminCreateDelete) {
    TraceMessage("MD - Bad directory access value (%u)", access);
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - Directory '\\%s'", directory);
  // Comes before the name test and before element pointers are fetched; the calls here do not use
  // a pointer across it.
  context->CheckFreshness(false);
  if (context->NameExists(directory, nullptr)) {
    TraceMessage("MD - Name already exist");
    return ERROR_FILE_EXISTS;
  }
  return AddAndStore(context, context->NewFileElement(directory, nullptr, access, nullptr, 0));
}

u32 MiniDriverDeleteDirectory(CMiniDriverContext* context, const char* directory) {
  if (ReadOnly(context)) return SCARD_E_UNSUPPORTED_FEATURE;
  if (!directory || !*directory) {
    TraceMessage("MD - Bad name");
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - Directory '\\%s'", directory);
  context->CheckFreshness(false);
  MiniDriverElement* element = context->FindDirectory(directory);
  if (!element) {
    TraceMessage("MD - Name not found");
    return SCARD_E_DIR_NOT_FOUND;
  }
  if (!context->MayModify(element)) {
    TraceMessage("MD - May not delete directory");
    return SCARD_W_SECURITY_VIOLATION;
  }
  u32 cursor = 0;
  // The walks below use the element's own spelling, not the caller's. Each walk starts at cursor
  // 0, and the second is skipped once a file was found.
  const char* ownName = element->directoryName;
  bool empty = context->NextFileInDirectory(ownName, &cursor) == nullptr;
  cursor = 0;
  empty = empty && context->NextSubdirectory(ownName, &cursor) == nullptr;
  if (!empty) {
    TraceMessage("MD - Directory not empty");
    return ERROR_DIR_NOT_EMPTY;
  }
  const u32 role = StoreRole(element);
  context->RemoveElement(element);
  if (!context->StoreFileSystem(role)) {
    TraceMessage("MD - Failed to write virtual file system");
    return SCARD_E_UNEXPECTED;
  }
  context->CheckFreshness(true);
  return SCARD_S_SUCCESS;
}

u32 MiniDriverCreateFile(CMiniDriverContext* context, const char* directory, const char* file, u32 initialSize,
                         u32 access) {
  if (ReadOnly(context)) return SCARD_E_UNSUPPORTED_FEATURE;
  // Just the file name is checked for form; the directory has to be the root or one that
  // FindDirectory knows, which is tested below.
  if (!MiniDriverValidName(file)) {
    TraceMessage("MD - Bad name");
    return SCARD_E_INVALID_PARAMETER;
  }
  // Leaves 1, 2, 3, 5 and 6 as conditions a new file can have.
  if (access == kMdFileInvalid || access == kMdFileUnknown || access > kMdFileAdminReadWrite) {
    TraceMessage("MD - Bad file access value (%u)", access);
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - File '%s'", Path(directory, file).c_str());
  context->CheckFreshness(false);
  if (context->NameExists(directory, file)) {
    TraceMessage("MD - Name already exist");
    return ERROR_FILE_EXISTS;
  }
  if (!MiniDriverIsRoot(directory) && !context->FindDirectory(directory)) {
    TraceMessage("MD - Directory does not exist");
    return SCARD_E_DIR_NOT_FOUND;
  }
  if (initialSize > kMdMaxFileSize) {
    TraceMessage("MD - No free space (%u wanted)", initialSize);
    return SCARD_E_INVALID_PARAMETER;
  }
  // Takes the name text from the found directory, so the file carries the directory's own
  // spelling; without a parent element it is the empty root name.
  const MiniDriverElement* parent = context->FindDirectory(directory);
  return AddAndStore(context, context->NewFileElement(parent ? parent->directoryName : "", file, access, nullptr,
                                                      initialSize));
}

u32 MiniDriverReadFile(CMiniDriverContext* context, const char* directory, const char* file, u32 flags, u8** data,
                       u32* length) {
  if (!file || !*file || flags != 0 || !data || !length) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  *data = nullptr;
  *length = 0;
  // With the counter on the token, cardcf is answered from there and the element's content is not
  // consulted. The name must match exactly, lower case included.
  if (context->cardcfOnToken && std::strcmp(file, "cardcf") == 0) {
    u8* block = static_cast<u8*>(context->Alloc(kCounterBlock));
    if (!block) {
      TraceMessage("MD - Out of memory");
      return SCARD_E_NO_MEMORY;
    }
    // Goes in as the room in the block and comes back as the bytes used, which is the length
    // reported to the caller.
    u32 size = kCounterBlock;
    if (HelperPkcs11GetUpdateCounter(context->binding.firstSlot, block, &size) != CKR_OK) {
      TraceMessage("MD - Read update counter failed");
      context->Free(block);
      return SCARD_E_INVALID_PARAMETER;
    }
    *data = block;
    *length = size;
    context->CheckFreshness(false);
    return SCARD_S_SUCCESS;
  }
  const std::string path = Path(directory, file);
  TraceMessage("MD - File '%s'", path.c_str());
  context->CheckFreshness(false);
  MiniDriverElement* element = context->FindFile(directory, file);
  if (!element) return NotFound(context, directory);
  if (!context->MayRead(element)) {
    TraceMessage("MD - Bad access condition");
    return SCARD_W_SECURITY_VIOLATION;
  }
  // A certificate file whose data the token could not take as a
  // certificate keeps that data as its content.
  const bool onToken = MiniDriverIsCertificateFile(element->directoryName, element->fileName, nullptr, nullptr) &&
                       element->contentLength == 0 && !context->settings->noPkcs11Certificate;
  // The certificate read fills data and length itself. A file that is empty and not on the token
  // takes neither branch and succeeds with a null pointer and length 0.
  if (onToken) {
    if (!context->ReadCertificateFile(element, data, length)) return SCARD_E_FILE_NOT_FOUND;
  } else if (element->contentLength > 0) {
    u8* block = static_cast<u8*>(context->Alloc(element->contentLength));
    if (!block) {
      TraceMessage("MD - Out of memory");
      return SCARD_E_NO_MEMORY;
    }
    std::memcpy(block, element->content, element->contentLength);
    *data = block;
    *length = element->contentLength;
  }
  if (std::strcmp(element->fileName, "cardcf") == 0 && *length == 6) {
    const u8* c = *data;
    TraceMessage("MD - Cache file '%s' read (0x%.2X%.2X%.2X%.2X%.2X%.2X)", path.c_str(), c[0], c[1], c[2], c[3], c[4],
                 c[5]);
  } else {
    TraceMessage("MD - File '%s' read (%u bytes)", path.c_str(), *length);
  }
  return SCARD_S_SUCCESS;
}

u32 MiniDriverWriteFile(CMiniDriverContext* context, const char* directory, const char* file, u32 flags,
                        const u8* data, u32 length) {
  if (!file || !*file || flags != 0 || !data || length == 0) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (context->cardcfOnToken && std::strcmp(file, "cardcf") == 0) {
    TraceMessage("MD - File '\\cardcf' write (%u bytes)", length);
    if (HelperPkcs11SetUpdateCounter(context->binding.firstSlot, data, length) != CKR_OK) {
      TraceMessage("MD - Update card counter failed");
      return SCARD_W_SECURITY_VIOLATION;
    }
    MiniDriverElement* cache = context->FindFile(nullptr, "cardcf");
    // The block holds contentLength bytes, so it is overwritten in place only when the new value
    // has that very length.
    if (cache && cache->contentLength == length) std::memcpy(cache->content, data, length);
    context->CheckFreshness(true);
    return SCARD_S_SUCCESS;
  }
  TraceMessage("MD - File '%s' write (%u bytes)", Path(directory, file).c_str(), length);
  context->CheckFreshness(false);
  MiniDriverElement* element = context->FindFile(directory, file);
  if (!element) return NotFound(context, directory);
  if (!context->MayModify(element)) {
    TraceMessage("MD - Bad access condition");
    return SCARD_W_SECURITY_VIOLATION;
  }
  if (length > kMdMaxFileSize) {
    TraceMessage("MD - No free space (%u wanted)", length);
    return SCARD_E_WRITE_TOO_MANY;
  }
  // Kept until the store has succeeded: the failure paths after a change put these back, and the
  // block is freed at the end.
  u8* oldContent = element->content;
  const u32 oldLength = element->contentLength;
  u32 index = 0;
  u32 keySpec = 0;
  const bool certificateFile =
      MiniDriverIsCertificateFile(element->directoryName, element->fileName, &index, &keySpec) &&
      !context->settings->noPkcs11Certificate;
  bool onToken = false;
  if (certificateFile && PlainCertificate(data, length)) {
    // The element's old content stays ours until the store is done.
    element->content = nullptr;
    // Content length 0 is also how MiniDriverReadFile tells that a certificate file's data is to
    // be fetched from the token.
    element->contentLength = 0;
    if (!context->WriteCertificateFile(element, index, keySpec, data, length)) {
      element->content = oldContent;
      element->contentLength = oldLength;
      TraceMessage("MD - Failed to write certificate");
      return SCARD_E_WRITE_TOO_MANY;
    }
    onToken = true;
  } else {
    if (certificateFile) TraceMessage("MD - Writing bad certificate data, kept as the file's content");
    // Allocated before the element is changed, so running out of memory leaves the old content in
    // place.
    u8* copy = static_cast<u8*>(context->Alloc(length));
    if (!copy) {
      TraceMessage("MD - Out of memory");
      return SCARD_E_NO_MEMORY;
    }
    std::memcpy(copy, data, length);
    element->content = copy;
    element->contentLength = length;
  }
  if (!context->StoreFileSystem(StoreRole(element))) {
    TraceMessage("MD - Failed to write virtual file system");
    if (!onToken) context->Free(element->content);
    element->content = oldContent;
    element->contentLength = oldLength;
    return SCARD_E_WRITE_TOO_MANY;
  }
  // The old block goes last, when nothing can fail any more that would need it back.
  context->Free(oldContent);
  context->CheckFreshness(true);
  return SCARD_S_SUCCESS;
}

u32 MiniDriverDeleteFile(CMiniDriverContext* context, const char* directory, const char* file, u32 flags) {
  if (ReadOnly(context)) return SCARD_E_UNSUPPORTED_FEATURE;
  if (!file || !*file || flags != 0) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - File '%s'", Path(directory, file).c_str());
  context->CheckFreshness(false);
  MiniDriverElement* element = context->FindFile(directory, file);
  if (!element) return NotFound(context, directory);
  if (!context->MayModify(element)) {
    TraceMessage("MD - May not delete file");
    return SCARD_W_SECURITY_VIOLATION;
  }
  u32 index = 0;
  u32 keySpec = 0;
  const bool certificateFile = MiniDriverIsCertificateFile(element->directoryName, element->fileName, &index, &keySpec);
  // What is needed after the removal is copied out first: the name as a string of its own, and
  // index, keySpec and role by value.
  const std::string name = element->fileName;
  const u32 role = StoreRole(element);
  context->RemoveElement(element);
  if (!context->StoreFileSystem(role)) {
    TraceMessage("MD - Failed to write virtual file system");
    return SCARD_E_UNEXPECTED;
  }
  // Runs after the store took the removal, so a failed store leaves the certificate object alone.
  if (certificateFile && !context->settings->noPkcs11Certificate) {
    context->DeleteCertificateFile(name.c_str(), index, keySpec);
  }
  context->CheckFreshness(true);
  return SCARD_S_SUCCESS;
}

u32 MiniDriverEnumFiles(CMiniDriverContext* context, const char* directory, char** names, u32* length, u32 flags) {
  if (!names || !length || flags != 0) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  *names = nullptr;
  *length = 0;
  if (!MiniDriverIsRoot(directory)) {
    if (!MiniDriverValidName(directory)) {
      TraceMessage("MD - Bad directory name");
      return SCARD_E_INVALID_PARAMETER;
    }
    if (!context->FindDirectory(directory)) {
      TraceMessage("MD - Directory not found");
      return SCARD_E_DIR_NOT_FOUND;
    }
  }
  const char* exact = MiniDriverIsRoot(directory) ? "" : directory;
  // Built as names that each end in a zero byte, with one more zero after the last. Files kxc00
  // and ksc00 give 6 + 6 + 1 = 13 bytes, and length counts them all. Subdirectories come before
  // files.
  std::string list;
  u32 cursor = 0;
  while (MiniDriverElement* sub = context->NextSubdirectory(exact, &cursor)) {
    list += std::strrchr(sub->directoryName, '\\') + 1;
    list += '\0';
  }
  cursor = 0;
  while (MiniDriverElement* file = context->NextFileInDirectory(exact, &cursor)) {
    list += file->fileName;
    list += '\0';
  }
  // Tested before the closing zero is added, which would make the list non-empty; an empty
  // directory is an error rather than an empty list.
  if (list.empty()) {
    TraceMessage("MD - No files found");
    return SCARD_E_FILE_NOT_FOUND;
  }
  list += '\0';
  char* block = static_cast<char*>(context->Alloc(static_cast<u32>(list.size())));
  if (!block) {
    TraceMessage("MD - Out of memory");
    return SCARD_E_NO_MEMORY;
  }
  std::memcpy(block, list.data(), list.size());
  *names = block;
  *length = static_cast<u32>(list.size());
  return SCARD_S_SUCCESS;
}

u32 MiniDriverGetFileInfo(CMiniDriverContext* context, const char* directory, const char* file,
                          CARD_FILE_INFO* info) {
  if (!file || !*file || !info) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  // An older version passes and is raised to the current one when the fields are filled.
  if (info->dwVersion > CARD_FILE_INFO_CURRENT_VERSION) {
    TraceMessage("MD - Bad file info structure version");
    return ERROR_REVISION_MISMATCH;
  }
  TraceMessage("MD - File '%s'", Path(directory, file).c_str());
  MiniDriverElement* element = context->FindFile(directory, file);
  if (!element) return NotFound(context, directory);
  if (!context->MayRead(element)) {
    TraceMessage("MD - Bad access condition");
    return SCARD_W_SECURITY_VIOLATION;
  }
  info->dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
  info->cbFileSize = element->contentLength;
  info->AccessCondition = element->access;
  return SCARD_S_SUCCESS;
}
