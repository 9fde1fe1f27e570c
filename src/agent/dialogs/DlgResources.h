// What the HTML dialogs show besides their code: where the pages are (the
// resource root, and the page folder unpacked from the data store), which
// image belongs to a token or certificate (section "Dialog Image") and
// which field and information texts a dialog or a logon tile field shows
// (section "Dialog Field").
#pragma once

#include "core/Types.h"

class CConfig;
struct TokenListEntry;
struct CertListEntry;

// The dialogs' global lock.
constexpr u32 kDlgLockIndex = 20;

// The root URL of the dialog pages: the resource environment variable, else
// [Dialog] "PathResource" of the configuration (the shared one when null),
// kept when it is a "res://" URL or a "file:///" URL of an existing path;
// else the page folder as a "file:///" URL.
bool DlgGetResourceRoot(char* buffer, u32 size, CConfig* config);
// The per-version page folder (with a trailing separator), private to its
// user, holding the pages of the data store's "index.html.gz"; unpacked
// again when missing or when its page differs from the bundle.
bool DlgPreparePages(char* buffer, u32 size);
// The folder part of the above without unpacking: the user's temporary
// folder, "gui" and the version as packed digits.
bool DlgGetPageFolder(char* buffer, u32 size);

// ---- MIME types and data URLs ----

// The image MIME type of the name's extension (case ignored), or null.
const char* DlgGetMimeType(const char* name);
bool DlgIsImageName(const char* name, const char** mime);
// New text "data:" + MIME + ";base64," + Base64 of the data; only the
// Base64 without a MIME.
char* DlgMakeDataUrl(const char* mime, const u8* data, u32 length);

// ---- loading ----

// An image by name: a "file:///" path read whole, or a bare name as a data
// entry of the configuration, else as a data-store file. A name with a
// separator that is no "file:///" URL loads nothing. The MIME (a new copy)
// and the data (a new block) belong to the caller.
bool DlgLoadImageData(const char* name, char** mime, u8** data, u32* length);
// A page (".html", ".js", ".css") as a configuration data entry, else a
// data-store file.
bool DlgLoadPageData(const char* name, u8** data, u32* length);
char* DlgGetImageDataUrl(const char* name, bool withMime);
bool DlgGetFileDataUrl(const char* name, char* buffer, u32 size);
// The loader of the dialog files for the window facade.
u8* DlgLoadDialogFile(const char* name, u32* length);
// Installs that loader.
void DlgRegisterFileLoader();

// ---- images of tokens and certificates ----

// The first line of "Dialog Image" that applies and loads: for a logon
// field (field name not null) or a dialog, a loading request or not, of
// the size (0 = any). The name is copied when it fits.
bool DlgFindImage(CConfig* config, const char* field, bool loading, TokenListEntry* token,
                  const CertListEntry* certificate, u32 imageSize, char** mime, char* name, u32 nameSize,
                  u8** data, u32* length);
bool DlgGetImageName(CConfig* config, TokenListEntry* token, const CertListEntry* certificate, char* buffer,
                     u32 size);
char* DlgGetImageUrl(CConfig* config, TokenListEntry* token, const CertListEntry* certificate, u32 imageSize,
                     bool withMime);
// Only a ".png" image serves a transparent logon tile.
bool DlgGetTransparentImage(CConfig* config, const char* field, bool loading, TokenListEntry* token,
                            const CertListEntry* certificate, u32 imageSize, u8** data, u32* length);

// An image handle of the size (above 0xFFFF the width in the upper 16
// bits) from the found image: an icon for ".ico", else a bitmap; or null.
void* DlgGetImageBitmap(CConfig* config, const char* field, bool loading, TokenListEntry* token,
                        const CertListEntry* certificate, u32 imageSize);

// ---- field texts ----

// The text with the index of the "," list that section "Dialog Field" gives
// the name (through its "Text" pairs), expanded with its alternatives.
bool DlgGetFieldText(const char* name, u32 index, TokenListEntry* token, const CertListEntry* certificate,
                     char* buffer, u32 size);
// The "Info" text of the field index, expanded; false when there is none.
bool DlgGetFieldInfo(u32 index, TokenListEntry* token, const CertListEntry* certificate, char* buffer,
                     u32 size);
// The first ";" alternative of the text whose placeholders all expand;
// empty when none does.
bool DlgExpandAlternatives(TokenListEntry* token, const CertListEntry* certificate, char* buffer, u32 size);
// The PIN-field label of the "Edit" field, the variant of the PIN index.
bool DlgGetEditText(u32 field, u32 pinIndex, char* buffer, u32 size);

// The display scale in percent for a DPI-aware host program, else 0.
u32 DlgGetDisplayScale();
