/*
 * Runs text commands that convert a file in place. ConvertCommand matches the start of the text
 * against a table and hands the rest, a path or options, to a handler. The handlers implemented
 * here read the whole file into memory, transform it and write it back to the same path; an empty
 * or unreadable file ends the command before anything is written. The inlining and MIME functions
 * also work on memory alone and hand out malloc'ed text that the caller frees. No state is kept
 * between commands.
 */
#include "core/ConvertCommand.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Compress.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/XmlKeyValue.h"

namespace {

// The reference markers are searched for literally, so a link or script tag with other spacing,
// quoting or attribute order stays as it is.
constexpr const char* kLinkStart = "<link rel=\"stylesheet\" media=\"all\" href=\"";
constexpr const char* kLinkEnd = "\" />";
constexpr const char* kStyleStart = "<style type=\"text/css\">";
constexpr const char* kStyleEnd = "</style>";
constexpr const char* kScriptSourceStart = "<script type=\"text/javascript\" src=\"";
constexpr const char* kScriptSourceEnd = "\"></script>";
constexpr const char* kScriptStart = "<script type=\"text/javascript\">";
constexpr const char* kScriptEnd = "</script>";
// The three image markers together match IMAGE_LIST.push(new ImageInfo("title", "img/a.png")); and
// the path is what lies between the separator and the call end.
constexpr const char* kImageCallStart = "IMAGE_LIST.push(new ImageInfo(\"";
constexpr const char* kImageSeparator = "\", \"";
constexpr const char* kImageCallEnd = "\"));";
constexpr const char* kVariableStart = "\r\nvar IMAGE_";
constexpr const char* kVariableAssign = " = \"";
constexpr const char* kVariableEnd = "\";\r\n";
constexpr const char* kContinuation = "\";\r\nIMAGE_";
constexpr const char* kContinuationAssign = " += \"";
constexpr size_t kImagePiece = 8192;
// Both limits are accepted values. Each scale in the range has three digits, which lets ScaleText
// overwrite the 100 of "scale100" without moving text.
constexpr u32 kScaleMin = 125;
constexpr u32 kScaleMax = 300;
// Fifteen digits times 300 still fit in a u64, and the scaled result fits the 24-byte buffer in
// ScaleText.
constexpr u32 kMaxDigits = 15;
constexpr u32 kMaxStyleSheetPath = 260;

// The file's bytes, empty when it is missing or empty.
std::string ReadAll(const char* path) {
  u8* data = nullptr;
  const u32 n = HelperReadFile(&data, path);
  std::string text;
  if (data && n) text.assign(reinterpret_cast<const char*>(data), n);
  std::free(data);
  return text;
}

// Empty output is not written, so a conversion that leaves nothing over keeps the old file
// content.
void WriteAll(const char* path, const std::string& bytes) {
  if (bytes.empty()) return;
  HelperWriteFile(reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()), path);
}

// The copy takes size() + 1 bytes, so zero bytes inside the text survive and a terminator follows.
// The result is null when memory runs out; otherwise the caller frees it.
char* NewText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The separator stays on the result because callers append file names directly: "C:\web\page.html"
// gives "C:\web\". A slash is looked for only when there is no backslash, and a bare file name
// gives an empty folder.
std::string PageFolder(const char* path) {
  std::string page = path;
  size_t cut = page.rfind('\\');
  if (cut == std::string::npos) cut = page.rfind('/');
  return cut == std::string::npos ? std::string() : page.substr(0, cut + 1);
}

// Replaces every reference between the two markers by the element holding
// the referenced file. The search goes on behind the inserted content, so a
// file that holds the marker itself is not inlined into itself without end.
std::string InlineFiles(const std::string& folder, std::string text, const char* start, const char* end,
                        const char* elementStart, const char* elementEnd) {
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(start, from);
    if (at == std::string::npos) return text;
    const size_t nameAt = at + std::strlen(start);
    const size_t stop = text.find(end, nameAt);
    if (stop == std::string::npos) return text;
    const std::string content = ReadAll((folder + text.substr(nameAt, stop - nameAt)).c_str());
    // A missing or empty file ends the whole pass, not just this reference: elements inlined
    // before it stay, and later references are left untouched.
    if (content.empty()) return text;
    std::string element = std::string(elementStart) + content + elementEnd;
    text.replace(at, stop + std::strlen(end) - at, element);
    from = at + element.size();
  }
}

// Turns a relative path into the tail of a script variable name: the last extension is cut,
// letters become upper case and other characters become underscores, so "img/logo-1.png" gives
// "IMG_LOGO_1".
std::string ImageName(const std::string& relative) {
  std::string name = relative.substr(0, relative.rfind('.'));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return name;
}

bool StartsWith(const char* text, const char* word, bool ignoreCase) {
  const u32 n = static_cast<u32>(std::strlen(word));
  return ignoreCase ? StrCompareNoCaseN(text, word, n) == 0 : std::strncmp(text, word, n) == 0;
}

}  // namespace

void Base64FileCommand(const char* path, bool encode) {
  const std::string content = ReadAll(path);
  if (content.empty()) return;
  if (encode) {
    char* text = nullptr;
    const u32 n = Base64EncodeDup(&text, content.data(), static_cast<u32>(content.size()));
    if (text && n) WriteAll(path, std::string(text, n));
    std::free(text);
    return;
  }
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, content.data(), static_cast<u32>(content.size()));
  // The file is replaced only after a decode that yields bytes; otherwise the encoded text stays
  // in place.
  if (bytes && n > 0) WriteAll(path, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)));
  std::free(bytes);
}

void HexFileCommand(const char* path, bool encode) {
  std::string content = ReadAll(path);
  if (content.empty()) return;
  if (encode) {
    char* text = HexEncodeDup(content.data(), static_cast<u32>(content.size()));
    if (text) WriteAll(path, text);
    std::free(text);
    return;
  }
  // HexFilter works on the buffer itself, and its result is used as the number of digits now at
  // the front. Room is made for digits / 2 bytes, so 5 digits allow 2 bytes, and fewer than two
  // digits leave the file alone.
  const u32 digits = HexFilter(content.data(), static_cast<u32>(content.size()));
  std::string bytes(digits / 2, '\0');
  if (bytes.empty()) return;
  const int n = HexDecode(content.data(), digits, reinterpret_cast<u8*>(bytes.data()), static_cast<u32>(bytes.size()));
  if (n > 0) WriteAll(path, bytes.substr(0, static_cast<size_t>(n)));
}

void CrlfConvertFile(const char* path, bool unix) {
  const std::string content = ReadAll(path);
  if (content.empty()) return;
  std::string out;
  out.reserve(content.size() + content.size() / 8);
  for (char c : content) {
    // All carriage returns are dropped first and one is put back before each line feed for
    // Windows, so lines that already end in CR LF do not get a second CR. A carriage return
    // without a line feed disappears too.
    if (c == '\r') continue;
    if (c == '\n' && !unix) out.push_back('\r');
    out.push_back(c);
  }
  WriteAll(path, out);
}

// Compacts in place: kept never passes i, so no unread byte is overwritten. The terminator goes to
// bytes[kept], which is bytes[n] when nothing is dropped, so the buffer needs n + 1 bytes.
// Replacement works per byte: a two-byte UTF-8 character becomes two question marks.
u32 AsciiClean(char* bytes, u32 n, bool keepControls, bool replace) {
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    const u8 c = static_cast<u8>(bytes[i]);
    const bool printable = c >= 0x20 && c <= 0x7E;
    const bool control = c == '\t' || c == '\n' || c == '\r';
    if (printable || (control && keepControls)) {
      bytes[kept++] = static_cast<char>(c);
    } else if (replace) {
      bytes[kept++] = '?';
    }
  }
  bytes[kept] = '\0';
  return kept;
}

void AsciiCleanFile(const char* path, bool replace) {
  std::string content = ReadAll(path);
  if (content.empty()) return;
  const u32 n = AsciiClean(content.data(), static_cast<u32>(content.size()), true, replace);
  WriteAll(path, content.substr(0, n));
}

// A null folder counts as empty. The length excludes any terminator, and the caller frees the
// result.
char* InlineStylesheets(const char* folder, const char* html, u32 length) {
  if (html == nullptr) return nullptr;
  return NewText(InlineFiles(folder ? folder : "", std::string(html, length), kLinkStart, kLinkEnd, kStyleStart,
                             kStyleEnd));
}

char* InlineScripts(const char* folder, const char* html, u32 length) {
  if (html == nullptr) return nullptr;
  return NewText(InlineFiles(folder ? folder : "", std::string(html, length), kScriptSourceStart,
                             kScriptSourceEnd, kScriptStart, kScriptEnd));
}

// On entry length is the size of the html, on return the size of the result, which may differ from
// strlen when the text holds zero bytes. Every early stop in the loop still returns the text with
// the calls converted so far.
char* InlineImages(const char* folder, const char* html, u32* length) {
  if (html == nullptr || length == nullptr) return nullptr;
  const std::string base = folder ? folder : "";
  std::string text(html, *length);
  const size_t separatorLength = std::strlen(kImageSeparator);
  for (;;) {
    // The search restarts at the top each round. A converted call no longer has a quote after its
    // comma, so the separator search runs past it to the next unconverted call; this is what moves
    // the loop forward.
    const size_t call = text.find(kImageCallStart);
    if (call == std::string::npos) break;
    const size_t separator = text.find(kImageSeparator, call + std::strlen(kImageCallStart));
    if (separator == std::string::npos) break;
    const size_t pathAt = separator + separatorLength;
    const size_t end = text.find(kImageCallEnd, pathAt);
    if (end == std::string::npos) break;
    const std::string relative = text.substr(pathAt, end - pathAt);
    const std::string path = base + relative;
    const size_t slash = path.rfind('/');
    // The joined path needs a forward slash with a dot somewhere behind the last one, as in
    // "img/logo.png". Any other path ends the pass.
    if (slash == std::string::npos || path.find('.', slash) == std::string::npos) break;
    const std::string image = ReadAll(path.c_str());
    if (image.empty()) break;
    char* encoded = nullptr;
    const u32 encodedLength = Base64EncodeDup(&encoded, image.data(), static_cast<u32>(image.size()));
    if (encoded == nullptr || encodedLength == 0) {
      std::free(encoded);
      break;
    }
    const std::string name = ImageName(relative);
    // The call's quoted path becomes the variable: the separator keeps ", "
    // and the closing quote goes with the path.
    text.replace(pathAt - 1, end + 1 - (pathAt - 1), "IMAGE_" + name);
    text += kVariableStart;
    text += name;
    text += kVariableAssign;
    // The base64 text is split over several statements: 20000 characters give a first assignment
    // of 8192, then += pieces of 8192 and 3616. The continuation marker closes the previous string
    // before it names the variable again.
    for (size_t at = 0; at < encodedLength; at += kImagePiece) {
      if (at > 0) {
        text += kContinuation;
        text += name;
        text += kContinuationAssign;
      }
      text.append(encoded + at, std::min(kImagePiece, encodedLength - at));
    }
    text += kVariableEnd;
    std::free(encoded);
  }
  *length = static_cast<u32>(text.size());
  return NewText(text);
}

void HtmlCompactCommand(const char* path) {
  const std::string page = ReadAll(path);
  if (page.empty()) return;
  const std::string folder = PageFolder(path);
  char* styled = InlineStylesheets(folder.c_str(), page.data(), static_cast<u32>(page.size()));
  if (styled == nullptr) return;
  // Scripts are inlined after the style sheets, so a style sheet link that occurs inside an
  // inlined script is not followed. The length comes from strlen, so the text ends at its first
  // zero byte.
  char* scripted = InlineScripts(folder.c_str(), styled, static_cast<u32>(std::strlen(styled)));
  std::free(styled);
  if (scripted) WriteAll(path, scripted);
  std::free(scripted);
}

void HtmlImagesCommand(const char* path) {
  const std::string page = ReadAll(path);
  if (page.empty()) return;
  u32 length = static_cast<u32>(page.size());
  char* done = InlineImages(PageFolder(path).c_str(), page.data(), &length);
  // The length from InlineImages is used instead of strlen, which keeps zero bytes of the page.
  if (done) WriteAll(path, std::string(done, length));
  std::free(done);
}

// Scales the zero-terminated text in place, first the "scale100" names, then the pixel numbers.
// False means a scale out of range, with the text untouched, or too little capacity, with the
// numbers before that point already scaled.
bool ScaleText(char* text, u32 capacity, u32 scale) {
  if (text == nullptr || scale < kScaleMin || scale > kScaleMax) return false;
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03u", scale);
  for (char* at = std::strstr(text, "scale100"); at; at = std::strstr(at + 8, "scale100")) {
    std::memcpy(at + 5, digits, 3);
  }
  u32 length = static_cast<u32>(std::strlen(text));
  for (u32 i = 2; i + 1 < length; ++i) {
    if (text[i] != 'p' || text[i + 1] != 'x') continue;
    u32 first = i;
    while (first > 0 && i - first < kMaxDigits && text[first - 1] >= '0' && text[first - 1] <= '9') --first;
    // A "px" without a digit directly before it is not a size, and 0px needs no scaling.
    if (first == i) continue;
    u64 number = 0;
    for (u32 k = first; k < i; ++k) number = number * 10 + static_cast<u64>(text[k] - '0');
    if (number == 0) continue;
    char scaled[24];
    // The division truncates: 5px at 125 percent is 6.25 and becomes 6px.
    const int n = std::snprintf(scaled, sizeof scaled, "%llu",
                                static_cast<unsigned long long>(number * scale / 100));
    const u32 old = i - first;
    const u32 grow = static_cast<u32>(n) - old;
    // The extra byte is the terminator, which the memmove below shifts along with the tail.
    if (length + grow + 1 > capacity) return false;
    std::memmove(text + i + grow, text + i, length - i + 1);
    std::memcpy(text + first, scaled, static_cast<size_t>(n));
    length += grow;
    // Steps to the moved "x", and the loop increment then goes behind it. For 80px at 125 percent,
    // 100 takes one digit more, so grow is 1 and i advances by 3 in all; the new number is not
    // scaled again.
    i += grow + 1;
  }
  return true;
}

void ScaleCommand(const char* arguments) {
  char path[kMaxStyleSheetPath];
  if (!HelperGetOption(arguments, "-file", path, sizeof path) || !path[0]) return;
  const std::string sheet = ReadAll(path);
  if (sheet.empty()) return;
  // The buffer must hold the sheet, up to four scaled copies and the digits they gain. It starts
  // zero-filled, so the sheet copied in is already terminated.
  const size_t capacity = sheet.size() * 20;
  std::string buffer(capacity, '\0');
  std::memcpy(buffer.data(), sheet.data(), sheet.size());
  u32 number = 0;
  if (HelperGetOptionNumber(arguments, "-scale", &number)) {
    // With -scale the sheet itself is scaled and no copy is added. A number outside the accepted
    // range leaves the buffer as it was read.
    ScaleText(buffer.data(), static_cast<u32>(capacity), number);
  } else {
    // Without -scale the original stays first and one copy per scale is appended. Each copy starts
    // from the sheet as read, so scales do not compound: 80px becomes 100px, 120px, 140px and
    // 160px.
    for (u32 scale : {125u, 150u, 175u, 200u}) {
      const size_t used = std::strlen(buffer.c_str());
      if (used + sheet.size() + 1 > capacity) break;
      std::memcpy(buffer.data() + used, sheet.data(), sheet.size());
      buffer[used + sheet.size()] = '\0';
      if (!ScaleText(buffer.data() + used, static_cast<u32>(capacity - used), scale)) break;
    }
  }
  // Written back also after a failed step.
  WriteAll(path, std::string(buffer.c_str()));
}

// Builds the header lines, a blank line and then the data unchanged. The returned size excludes
// the terminator and must be used for data that may contain zero bytes.
u32 MimePart(bool mimeVersion, const char* contentType, const char* encoding, const char* charset,
             const char* name, const u8* data, u32 length, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  // Growing the string can throw when memory runs out; the caller then gets 0 and a null out.
  try {
    std::string part;
    if (mimeVersion) part += "MIME-Version: 1.0\r\n";
    part += std::string("Content-Type: ") + (contentType ? contentType : "") + ";\r\n";
    if (charset && *charset) part += std::string("\tcharset=\"") + charset + "\"\r\n";
    if (name && *name) part += std::string("\tname=\"") + name + "\"\r\n";
    part += std::string("Content-Transfer-Encoding: ") + (encoding ? encoding : "") + "\r\n";
    if (name && *name) part += std::string("Content-Disposition: attachment;\r\n\tfilename=\"") + name + "\"\r\n";
    part += "\r\n";
    if (data && length) part.append(reinterpret_cast<const char*>(data), length);
    part += "\r\n";
    *out = NewText(part);
    return *out ? static_cast<u32>(part.size()) : 0;
  } catch (...) {
    return 0;
  }
}

// Only base64 transforms the data, and it drops the charset; 7bit and 8bit pass the data and
// charset through. Other encodings, such as "quoted-printable", give 0 and a null out.
u32 MimePartEncoded(const char* contentType, const char* encoding, const char* charset, const char* name,
                    const u8* data, u32 length, char** out) {
  if (out) *out = nullptr;
  if (encoding == nullptr) return 0;
  if (StrCompareNoCase(encoding, "base64") == 0) {
    char* lines = nullptr;
    const u32 n = Base64EncodeLines(&lines, data, length);
    const u32 result = MimePart(true, contentType, encoding, nullptr, name, reinterpret_cast<const u8*>(lines), n, out);
    std::free(lines);
    return result;
  }
  if (StrCompareNoCase(encoding, "7bit") == 0 || StrCompareNoCase(encoding, "8bit") == 0) {
    return MimePart(true, contentType, encoding, charset, name, data, length, out);
  }
  return 0;
}

void ConvertCommand(const char* text) {
  if (text == nullptr) return;
  struct Word {
    const char* word;
    void (*run)(const char* rest);
  };
  // The first match wins, so longer words must stand before their own prefixes. With "crlf " ahead
  // of "crlf unix ", the text "crlf unix a.txt" would be run on a file named "unix a.txt".
  static const Word kWords[] = {
      {"expand ", [](const char* rest) { ExpandCommand(rest); }},
      {"compress ", [](const char* rest) { CompressCommand(rest); }},
      {"base64 encode ", [](const char* rest) { Base64FileCommand(rest, true); }},
      {"base64 decode ", [](const char* rest) { Base64FileCommand(rest, false); }},
      {"hex encode ", [](const char* rest) { HexFileCommand(rest, true); }},
      {"hex decode ", [](const char* rest) { HexFileCommand(rest, false); }},
      {"crlf windows ", [](const char* rest) { CrlfConvertFile(rest, false); }},
      {"crlf unix ", [](const char* rest) { CrlfConvertFile(rest, true); }},
      {"crlf ", [](const char* rest) { CrlfConvertFile(rest, true); }},
      {"ascii clean windows ",
       [](const char* rest) {
         // The clean forms drop unprintable bytes, while plain "ascii " puts a question mark in
         // their place. Cleaning keeps line ends, which the second step then converts after
         // reading the file again.
         AsciiCleanFile(rest, false);
         CrlfConvertFile(rest, false);
       }},
      {"ascii clean unix ",
       [](const char* rest) {
         AsciiCleanFile(rest, false);
         CrlfConvertFile(rest, true);
       }},
      {"ascii ", [](const char* rest) { AsciiCleanFile(rest, true); }},
      {"html compact ", HtmlCompactCommand},
      {"html images ", HtmlImagesCommand},
      {"css ", ScaleCommand},
  };
  for (const Word& word : kWords) {
    if (StartsWith(text, word.word, true)) {
      word.run(text + std::strlen(word.word));
      return;
    }
  }
  // Unlike the table words, "xml " must be in lower case. Text that matches nothing is ignored.
  if (StartsWith(text, "xml ", false)) XmlValueCommand(text + 4);
}
