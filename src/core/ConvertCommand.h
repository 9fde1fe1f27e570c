// The tool command "-format": in-place file conversions (encodings, line
// ends, character clean-up, compression, HTML page inlining, scaled style
// sheets, an XML value) and the MIME part builder of S/MIME output. Every
// conversion reads the whole file, transforms it in memory and writes it
// back to the same path; nothing is logged.
#pragma once

#include "core/Types.h"

// Chooses the conversion by the first words of the text behind "-format ";
// any other text does nothing.
void ConvertCommand(const char* text);

void Base64FileCommand(const char* path, bool encode);
void HexFileCommand(const char* path, bool encode);
void CrlfConvertFile(const char* path, bool unix);
// Keeps printable ASCII, with the flag also TAB, LF and CR; any other byte
// becomes '?' with the replace flag, else is removed. Terminates the text
// (the buffer holds n + 1 bytes) and returns the new length.
u32 AsciiClean(char* bytes, u32 n, bool keepControls, bool replace);
void AsciiCleanFile(const char* path, bool replace);

// New texts (std::free) of the page with its linked style sheets, scripts
// or images inlined from the folder (null when memory fails).
char* InlineStylesheets(const char* folder, const char* html, u32 length);
char* InlineScripts(const char* folder, const char* html, u32 length);
char* InlineImages(const char* folder, const char* html, u32* length);
void HtmlCompactCommand(const char* path);
void HtmlImagesCommand(const char* path);

// Scales a style sheet in place by 125 to 300 percent: "scale100" names and
// every pixel size. False outside that range or when it would not fit.
bool ScaleText(char* text, u32 capacity, u32 scale);
void ScaleCommand(const char* arguments);

// One MIME part (header lines, an empty line, the data, CR LF) as a new
// text; its length, 0 when memory fails.
u32 MimePart(bool mimeVersion, const char* contentType, const char* encoding, const char* charset,
             const char* name, const u8* data, u32 length, char** out);
// "base64" (64-character lines), "7bit" and "8bit"; any other encoding 0.
u32 MimePartEncoded(const char* contentType, const char* encoding, const char* charset, const char* name,
                    const u8* data, u32 length, char** out);
