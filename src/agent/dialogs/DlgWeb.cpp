/*
 * Shows an HTML dialog and returns its answer. LoadDialog joins the slot, the certificate, the
 * page arguments and the dialog's "Info" line of the configuration into one command line; without
 * it Show cancels. Show then picks a mode: a separate host program that answers through a
 * temporary file, a handler that takes a redirected dialog, or a native PIN prompt. Live dialogs
 * stand in a global list whose lock also guards their response files, so DlgCloseAll can reach
 * them from another thread. The later methods make the encoded texts, images and certificate
 * entries that the pages receive.
 */
#include "agent/dialogs/DlgWeb.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/dialogs/DlgDisplay.h"
#include "agent/dialogs/DlgResources.h"
#include "agent/service/ServiceMask.h"
#include "rpc/SerializeEvent.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsWindow.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Language.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/Trace.h"
#include "core/Memory.h"
#include "crypto/Random.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "pkcs11/HelperPkcs11Variables.h"

namespace {

constexpr const char* kSection = "Dialog";
constexpr u32 kTokenProtectedPath = 0x100;
constexpr u32 kPathLimit = 260;

std::mutex g_listLock;
// A static inside the function exists from its first use, so a dialog built during static
// initialisation finds a ready list. Callers hold g_listLock.
std::vector<CDlgWeb*>& DialogList() {
  static std::vector<CDlgWeb*> list;
  return list;
}

// Returns a malloc block, so owners release it with std::free like the texts from the helpers;
// null when memory is short.
char* Duplicate(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The target must hold 32 bytes. A name of 32 characters or more is dropped whole, not cut, and
// leaves an empty name.
void CopyName(char* target, const char* source) {
  target[0] = 0;
  if (source && std::strlen(source) < 32) std::strcpy(target, source);
}

bool EndsWith(const char* text, const char* tail) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

// Cuts the option from its dash to the next dash after it, or to the end.
void RemoveOption(char* options, const char* name) {
  // The name must stand alone, at the start or after a blank and before a blank or the end, so
  // "-secure" does not hit "-secured". "-secure 1 -type x" becomes "-type x". The search ends with
  // the first match.
  const size_t n = std::strlen(name);
  for (char* at = std::strstr(options, name); at; at = std::strstr(at + 1, name)) {
    if (at != options && at[-1] != ' ') continue;
    if (at[n] != 0 && at[n] != ' ') continue;
    char* next = std::strchr(at + 1, '-');
    if (!next) {
      *at = 0;
    } else {
      std::memmove(at, next, std::strlen(next) + 1);
    }
    return;
  }
}

void TrimBlanks(char* text) {
  size_t n = std::strlen(text);
  while (n && text[n - 1] == ' ') text[--n] = 0;
  size_t start = 0;
  while (text[start] == ' ') ++start;
  // Source and target overlap, hence memmove; the added 1 moves the terminator along.
  if (start) std::memmove(text, text + start, n - start + 1);
}

// Null until a reader is set, and LoadTokenOptions then fails when it needs one. Atomic, so it can
// be set while dialogs on other threads read it.
std::atomic<DlgTokenOptionsReader> g_tokenOptions{nullptr};

}  // namespace

void DlgSetTokenOptionsReader(DlgTokenOptionsReader reader) { g_tokenOptions.store(reader); }

u32 DlgCount() {
  std::lock_guard<std::mutex> guard(g_listLock);
  return static_cast<u32>(DialogList().size());
}

CDlgWeb::CDlgWeb(const char* name) {
  CopyName(name_, name);
  // The Setup dialog runs before there is a configuration and waits for no
  // answer.
  setup_ = strcasecmp(name_, "Setup") == 0;
  noResponseStore_ = setup_;
  OpenConfiguration();
  // The titles, buttons and field texts are translated texts.
  LanguageObject().EnsureLoaded();
  // Registered last, with the configuration already open, because from here on DlgCloseAll can
  // reach the object from another thread.
  std::lock_guard<std::mutex> guard(g_listLock);
  DialogList().push_back(this);
}

CDlgWeb::~CDlgWeb() {
  {
    // The dialog leaves the list before its members are freed, so DlgCloseAll cannot touch them
    // meanwhile. After DlgCloseAll has emptied the list, the erase finds nothing and does no harm.
    std::lock_guard<std::mutex> guard(g_listLock);
    auto& list = DialogList();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  std::free(title_);
  std::free(arguments_);
  std::free(parameters_);
  std::free(responseStore_);
  std::free(windowStation_);
  if (certificate_) CertificateFree(certificate_);
  FreeNativePrompt(nativePrompt_);
  std::memset(name_, 0, sizeof name_);
  std::memset(theme_, 0, sizeof theme_);
  std::memset(type_, 0, sizeof type_);
  std::memset(context_, 0, sizeof context_);
  if (config_) ReleaseConfig(config_);
}

// Setup opens the "static" configuration and other dialogs share the common one; when that gives
// none, a configuration file in the current directory is tried. config_ may stay null:
// BuildParameters then fails and GetMode reports no user interface.
void CDlgWeb::OpenConfiguration() {
  config_ = setup_ ? OpenConfigFile("static", false, true, false) : GetConfig();
  if (config_) return;
  ProcessContext* ctx = ContextGet();
  char folder[kMaxPath];
  if (!ctx || !HelperGetCurrentDirectory(folder, sizeof folder)) return;
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += ctx->configFileName;
  if (HelperPathExists(path.c_str())) config_ = OpenConfigFile(path.c_str(), false, true, false);
}

// The order of the steps matters. The default wait comes first because the "-timeout" option may
// replace it. The slot comes before the arguments because it sets the token and may change name_.
// The parameters come last because they embed the arguments. Called without a certificate, the
// dialog keeps the one it has.
bool CDlgWeb::LoadDialog(u32 slotId, const u8* certificate, u32 length) {
  std::free(arguments_);
  std::free(parameters_);
  arguments_ = nullptr;
  parameters_ = nullptr;
  closed_.store(false);
  waitTime_ = config_ ? config_->GetDwordDefault(kSection, "Timeout", kDlgDefaultTimeout) : kDlgDefaultTimeout;
  if (certificate && length) {
    if (certificate_) CertificateFree(certificate_);
    certificate_ = CertificateCreate(certificate, length);
  }
  if (slotId && !LoadSlot(slotId)) {
    TraceMessage("DlgWeb - Failed to load slot %u", slotId);
    return false;
  }
  if (!BuildArguments(&arguments_)) {
    TraceMessage("DlgWeb - Failed to load arguments");
    return false;
  }
  if (!BuildParameters(arguments_ ? arguments_ : "", &parameters_)) {
    TraceMessage("DlgWeb - Failed to load parameters");
    return false;
  }
  return true;
}

// Keeps the first token it finds: later calls return at once. Slot 0 or an unknown slot falls back
// to the token that holds the dialog's certificate.
bool CDlgWeb::LoadSlot(u32 slotId) {
  if (hasToken_) return true;
  TokenListEntry entry{};
  bool found = slotId && TokenListFind(slotId, nullptr, &entry);
  if (!found && certificate_) {
    u8* der = nullptr;
    u32 length = 0;
    found = certificate_->cert.GetData(&der, &length) == 0 && der &&
            TokenListFindByCertificate(der, length, &entry);
  }
  if (!found) return false;
  UseToken(entry);
  return true;
}

bool CDlgWeb::LoadTokenOptions(const char* options) {
  // A slot or certificate set before wins over the options, which are then not read.
  if (slotId_ || certificate_) return true;
  DlgTokenOptionsReader reader = g_tokenOptions.load();
  if (!reader || !options) return false;
  u32 slotId = 0;
  CertificateRecord* certificate = nullptr;
  // A reader may fail after it has created a certificate, so that one is freed here; on success
  // the dialog takes it over.
  if (!reader(options, &slotId, &certificate)) {
    if (certificate) CertificateFree(certificate);
    return false;
  }
  certificate_ = certificate;
  // Without a slot the certificate's tag serves as the slot. If that is 0 too, LoadSlot searches
  // by certificate_, which is why the member is set first.
  if (!slotId && certificate) slotId = certificate->tag;
  return LoadSlot(slotId);
}

bool CDlgWeb::GetResult() {
  TraceMessage("DlgWeb - Get result not supported");
  return false;
}

char* CDlgWeb::GetSystemInfo() {
  char* info = HelperPkcs11BuildSystemInfo();
  if (!info) return nullptr;
  char* encoded = Encode(info);
  std::free(info);
  return encoded;
}

// A PIN dialog for a token with the protected-path flag changes its name and so its configuration
// line: "PIN" becomes "PIN-PAD" and BuildParameters reads "InfoPIN-PAD". Names with "PUK" or "CHV"
// stay as they are. The limit of 31 leaves room for the terminator in 32 bytes, so a name of up to
// 27 characters can take the suffix.
void CDlgWeb::UseToken(const TokenListEntry& entry) {
  token_ = entry;
  hasToken_ = true;
  slotId_ = entry.slotId;
  if ((entry.tokenFlags & kTokenProtectedPath) && std::strstr(name_, "PIN") && !std::strstr(name_, "PUK") &&
      !std::strstr(name_, "CHV") && std::strlen(name_) + 4 <= 31) {
    std::strcat(name_, "-PAD");
  }
}

// Meant for two calls: a null buffer yields the size with the terminator, a filled one the length
// without it. For "-url x" that is 7, then 6. A buffer that is too small fails and leaves *length
// unchanged.
bool CDlgWeb::GetParameters(char* buffer, u32* length) {
  if (!length || !parameters_) return false;
  const u32 needed = static_cast<u32>(std::strlen(parameters_)) + 1;
  if (!buffer) {
    *length = needed;
    return true;
  }
  if (*length < needed) return false;
  std::memcpy(buffer, parameters_, needed);
  *length = needed - 1;
  return true;
}

// No page arguments by default. The text is empty and not null, because LoadDialog takes a failed
// allocation as an error.
bool CDlgWeb::BuildArguments(char** arguments) {
  *arguments = Duplicate("");
  return *arguments != nullptr;
}

// Joins with "&" unless the buffer is empty: "a=1" with key "b" and value "2" becomes "a=1&b=2".
// An empty value adds nothing and counts as success. A part that does not fit is refused whole, so
// the buffer stays a valid list.
bool CDlgWeb::AppendArgument(const char* key, const char* value, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  if (!value || !value[0]) return true;
  std::string part;
  if (buffer[0]) part += '&';
  if (key) part += std::string(key) + "=";
  part += value;
  const size_t used = std::strlen(buffer);
  if (used + part.size() >= size) {
    TraceMessage("DlgWeb - Arguments error (data too big)");
    return false;
  }
  std::memcpy(buffer + used, part.c_str(), part.size() + 1);
  return true;
}

// Turns the characters that separate arguments and list items into blanks, so a translated text
// cannot split them: "PIN: a&b" becomes "PIN  a b". It has to run before the encoding, which would
// hide them.
void CDlgWeb::CleanText(char* text) {
  for (; text && *text; ++text) {
    if (*text == '&' || *text == ';' || *text == ':' || *text == ',') *text = ' ';
  }
}

// Fills the buffer with random bytes as hex digits, two for each byte: a size of 33 gives 16 bytes
// and 32 digits. Each snprintf also writes a terminator, which the next pair overwrites. The raw
// bytes are cleared afterwards.
bool CDlgWeb::MakeContext(char* buffer, u32 size) {
  if (!buffer || size < 3) return false;
  const u32 count = (size - 1) / 2;
  std::vector<u8> bytes(count);
  RandomBytes(bytes.data(), count);
  for (u32 i = 0; i < count; ++i) std::snprintf(buffer + 2 * i, 3, "%02X", bytes[i]);
  std::fill(bytes.begin(), bytes.end(), 0);
  return true;
}

// Changes the low 16 bits of the size for the number of items; the high 16 bits stay. adjust
// holds, from the low byte up, the step, a margin and the base count. With 0x00021428 (step 40,
// margin 20, base 2), size 0x0190012C (low part 300) and count 4, the low part becomes 300 + 160 -
// 80 = 380, so 0x0190017C. The base count, or a low part under 40 * 2 + 20 = 100, leaves the size
// alone.
u32 CDlgWeb::AdjustSize(u32 adjust, u32 size, u32 count) {
  const u32 step = adjust & 0xFF;
  const u32 margin = (adjust >> 8) & 0xFF;
  const u32 base = (adjust >> 16) & 0xFF;
  const u32 low = size & 0xFFFF;
  if (count == base || low < step * base + margin) return size;
  const u32 grown = (low + step * count - step * base) & 0xFFFF;
  return (size & 0xFFFF0000u) | grown;
}

// Quotes by the usual command-line rule: backslashes count double only before a quote. One
// backslash followed by a quote becomes three backslashes and the quote, and a backslash at the
// end is doubled so it cannot escape the closing quote. Elsewhere, as in C:\dir, they stay single.
// The old *line is freed and replaced, and no blank is put in front.
void CDlgWeb::AppendQuoted(const char* text, char** line) {
  std::string out = *line ? *line : "";
  out += '"';
  u32 slashes = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\\') {
      ++slashes;
      continue;
    }
    if (*p == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += *p;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  std::free(*line);
  *line = Duplicate(out);
}

bool CDlgWeb::GetResourceRoot(char* buffer, u32 size) { return DlgGetResourceRoot(buffer, size, config_); }

bool CDlgWeb::ExpandPath(char* path, u32 size) {
  if (setup_) {
    // Setup runs from the unpacked install files, not from the install folder.
    char* at = strcasestr(path, "%INSTALL%");
    char folder[kMaxPath];
    if (at && HelperGetCurrentDirectory(folder, sizeof folder)) {
      // "%INSTALL%" has 9 characters, so at + 9 is the rest of the path. The first occurrence is
      // replaced, whatever its case.
      const std::string replaced = std::string(path, at) + folder + (at + 9);
      if (replaced.size() >= size) return false;
      std::strcpy(path, replaced.c_str());
    }
  }
  return HelperExpandPath(path, size);
}

bool CDlgWeb::CheckPage(const char* path) {
  if (!path || !path[0]) {
    TraceMessage("DlgWeb - Configuration missing");
    return false;
  }
  if (strncasecmp(path, "file:///", 8) != 0) return true;
  std::string file = path + 7;
  const size_t query = file.find('?');
  if (query != std::string::npos) file.resize(query);
  if (HelperPathExists(file.c_str())) return true;
  TraceMessage("DlgWeb - File '%s' missing", path);
  return false;
}

bool CDlgWeb::ResolvePage(char* path, u32 size) {
  if (!std::strstr(path, "://")) {
    char root[kMaxPath];
    if (!GetResourceRoot(root, sizeof root)) return false;
    const size_t rootLength = std::strlen(root);
    const size_t pathLength = std::strlen(path);
    if (rootLength + pathLength >= kPathLimit || rootLength + pathLength >= size) return false;
    // The path moves right first, with its terminator, to make room for the root; copying the root
    // first would overwrite it.
    std::memmove(path + rootLength, path, pathLength + 1);
    std::memcpy(path, root, rootLength);
  }
  if (strncasecmp(path, "file:///", 8) == 0) {
    char file[kMaxPath];
    if (std::strlen(path + 7) >= sizeof file) return false;
    std::strcpy(file, path + 7);
    if (!ExpandPath(file, sizeof file) || std::strlen(file) + 7 >= size) return false;
    std::snprintf(path, size, "file://%s", file);
  }
  return CheckPage(path);
}

// Takes over the options that the dialog needs itself and trims the text in place; what is left
// goes on to the command line. type_, theme_, mode_ and title_ must be set here before
// BuildParameters writes the address and the title.
bool CDlgWeb::ApplyOptions(char* options, u32 size) {
  (void)size;
  char value[256];
  auto expanded = [&](const char* name, u32 capacity) -> bool {
    if (!HelperGetOption(options, name, value, capacity)) return false;
    // An unknown placeholder is dropped, the rest of the value stays.
    ExpandVariablesFor(value, sizeof value, hasToken_ ? &token_ : nullptr, nullptr, nullptr);
    return true;
  };
  u32 number = 0;
  // The value 0xFFFFFFFF is stored as mode 1. The option is cut from the text because secureMode_
  // carries it on, to ShowInHost and DlgStartHost.
  if (HelperGetOptionNumber(options, "-secure", &number)) {
    secureMode_ = number == 0xFFFFFFFFu ? 1 : number;
    RemoveOption(options, "-secure");
  }
  // A wait of 0 means no waiting, so the option is removed; another number stays in the text for
  // the host as well.
  if (HelperGetOptionNumber(options, "-timeout", &number) && number != 0xFFFFFFFFu) {
    waitTime_ = number;
    if (number == 0) RemoveOption(options, "-timeout");
  }
  type_[0] = 0;
  if (expanded("-type", 32) && std::strlen(value) < sizeof type_) std::strcpy(type_, value);
  theme_[0] = 0;
  if (expanded("-theme", 32) && std::strlen(value) < sizeof theme_) std::strcpy(theme_, value);
  if (HelperHasOption(options, "-foreground")) foreground_ = true;
  if (HelperGetOptionNumber(options, "-mode", &number) && number != 0xFFFFFFFFu) mode_ = number;
  if (expanded("-title", sizeof value)) {
    std::free(title_);
    title_ = Duplicate(value);
  }
  TrimBlanks(options);
  return true;
}

// Builds the command line from the line "Info" plus name_, which reads page;size;adjust;options,
// such as "index.html;0x0190012C;0x00021428;-type pin -timeout 30". The result has the form -url
// "address" -title "title" -size 0x0190012C, then the options and the general "Parameters" value.
// On failure *parameters is null.
bool CDlgWeb::BuildParameters(const char* arguments, char** parameters) {
  *parameters = nullptr;
  if (!config_) return false;
  std::string key = std::string("Info") + name_;
  const char* line = nullptr;
  if (!config_->GetString(kSection, key.c_str(), &line, nullptr) || !line) {
    line = nullptr;
    // A "-PAD" dialog without a line of its own uses that of the plain dialog: "InfoPIN-PAD" falls
    // back to "InfoPIN". The length test demands a name before the suffix, as "Info-PAD" alone has
    // 8 characters.
    if (EndsWith(name_, "-PAD") && key.size() > 8) {
      key.resize(key.size() - 4);
      if (!config_->GetString(kSection, key.c_str(), &line, nullptr)) line = nullptr;
    }
  }
  if (!line) {
    TraceMessage("DlgWeb - Configuration missing for '%s' dialog", name_);
    return false;
  }
  std::string fields[4];
  {
    std::string rest = line;
    for (u32 i = 0; i < 4; ++i) {
      // The fourth field takes the rest of the line, so the options may contain ";" themselves.
      // Fields that are missing stay empty.
      const size_t semicolon = i < 3 ? rest.find(';') : std::string::npos;
      fields[i] = rest.substr(0, semicolon);
      if (semicolon == std::string::npos) break;
      rest = rest.substr(semicolon + 1);
    }
  }
  if (fields[0].size() >= 260 || fields[3].size() >= 1040) return false;
  char page[kMaxPath * 2];
  std::strcpy(page, fields[0].c_str());
  TrimBlanks(page);
  if (!ResolvePage(page, sizeof page)) return false;
  // Each load draws a new context. It goes into the page's address, and ShowInHost hands the same
  // value to DlgAnswerFromResponse with the response.
  if (!MakeContext(context_, sizeof context_)) return false;
  // A size set beforehand wins over the line. Base 0 lets strtoul read both "0x0190012C" and
  // decimal numbers.
  if (size_ == 0) {
    size_ = kDlgDefaultSize;
    if (!fields[1].empty() && fields[1].size() < 12) {
      size_ = static_cast<u32>(std::strtoul(fields[1].c_str(), nullptr, 0));
    }
    if (!fields[2].empty() && fields[2].size() < 12) {
      size_ = AdjustDialogSize(static_cast<u32>(std::strtoul(fields[2].c_str(), nullptr, 0)), size_);
    }
  }
  char options[1040];
  std::strcpy(options, fields[3].c_str());
  if (!ApplyOptions(options, sizeof options)) return false;

  ProcessContext* ctx = ContextGet();
  // The title comes from the "-title" option, else from the translated title of titleId_, else it
  // is the product name.
  std::string title = title_ ? title_ : "";
  if (title.empty() && titleId_) {
    char text[512] = "";
    LanguageObject().GetTitle(titleId_, text, sizeof text);
    title = text;
  }
  if (title.empty() && ctx) title = ctx->productName;
  std::string url = std::string(page) + "?context=" + context_ + "&type=" + type_ + "&theme=" + theme_;
  if (mode_) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%08X", mode_);
    url += std::string("&mode=") + mode;
  }
  url += std::string("&") + arguments;
  char* text = Duplicate("-url ");
  AppendQuoted(url.c_str(), &text);
  std::string tail = " -title ";
  std::string line2 = (text ? text : "") + tail;
  std::free(text);
  text = Duplicate(line2);
  AppendQuoted(title.c_str(), &text);
  if (!text) return false;
  char size[24];
  std::snprintf(size, sizeof size, " -size 0x%08X", size_);
  std::string result = std::string(text) + size;
  std::free(text);
  if (noClose_) result += " -noclose";
  if (options[0]) result += std::string(" ") + options;
  const char* extra = nullptr;
  if (config_->GetString(kSection, "Parameters", &extra, nullptr) && extra && extra[0]) {
    result += std::string(" ") + extra;
  }
  *parameters = Duplicate(result);
  return *parameters != nullptr;
}

// ---- showing ----

namespace {

constexpr u32 kEventComponent = 8;

}  // namespace

void CDlgWeb::SetWindowStation(const char* name) {
  std::free(windowStation_);
  windowStation_ = name ? Duplicate(name) : nullptr;
}

// A name with a separator is taken as it stands, without a test that it exists. A bare name is
// sought in the program, library, current and install folders, in that order, and the first hit
// wins.
bool CDlgWeb::FindFile(const char* name, char* buffer, u32 size) {
  if (!name || !name[0] || !buffer || !size) return false;
  if (std::strchr(name, '/') || std::strchr(name, '\\')) {
    if (std::strlen(name) >= size) return false;
    std::strcpy(buffer, name);
    return true;
  }
  char folders[4][kMaxPath] = {};
  OsGetProgramDirectory(folders[0], kMaxPath);
  OsGetLibraryDirectory(folders[1], kMaxPath);
  HelperGetCurrentDirectory(folders[2], kMaxPath);
  OsGetInstallDirectory(folders[3], kMaxPath);
  for (const char* folder : folders) {
    if (!folder[0]) continue;
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += name;
    if (path.size() < size && HelperPathExists(path.c_str())) {
      std::strcpy(buffer, path.c_str());
      return true;
    }
  }
  return false;
}

// A configured "Application" is final: when it is not found, the default host names are not tried.
// The value "none" turns the host off, which GetMode reports as no user interface.
bool CDlgWeb::FindHost(char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  const char* application = nullptr;
  if (config_ && config_->GetString(kSection, "Application", &application, nullptr) && application &&
      application[0]) {
    if (!strcasecmp(application, "none")) return false;
    return FindFile(application, buffer, size);
  }
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  return FindFile(ctx->dialogHostName, buffer, size) || FindFile(ctx->hostProgramName, buffer, size);
}

// The first setting that applies wins: no user interface, then native, then library, and otherwise
// the host program. The redirect and preload flags are added to the host mode alone, and
// redirecting for the system account is on unless configured off.
u32 CDlgWeb::GetMode() {
  if (!config_) return kDlgModeNoUserInterface;
  if (config_->GetBoolDefault(kSection, "ModeNoUserInterface", false)) return kDlgModeNoUserInterface;
  if (config_->GetBoolDefault(kSection, "ModeLibraryNative", false)) return kDlgModeNative;
  if (config_->GetBoolDefault(kSection, "ModeLibraryWeb", false)) return kDlgModeLibrary;
  char host[kMaxPath];
  if (!FindHost(host, sizeof host)) return kDlgModeNoUserInterface;
  u32 mode = kDlgModeHost;
  if (config_->GetBoolDefault(kSection, "ModeRedirectAll", false)) mode |= kDlgModeRedirectAll;
  if (config_->GetBoolDefault(kSection, "ModeRedirectSystem", true)) mode |= kDlgModeRedirectSystem;
  if (config_->GetBoolDefault(kSection, "ModeRedirectNoSecure", false)) mode |= kDlgModeRedirectNoSecure;
  if (config_->GetBoolDefault(kSection, "ModePreloadPlugin", false)) mode |= kDlgModePreloadPlugin;
  return mode;
}

// Returns kDlgOk with the answer or another result with the answer buffer cleared in full.
// LoadDialog must have succeeded before, since parameters_ is the command line of the dialog.
u32 CDlgWeb::Show(void* owner, char* answer, u32 size) {
  TraceMessage("DlgWeb - Show ...");
  if (answer && size) answer[0] = 0;
  if (!parameters_ || !answer || !size) return kDlgCancel;
  if (!owner && foreground_) owner = OsGetForegroundWindow();
  const u32 mode = GetMode();
  u32 result = kDlgCancel;
  if (!(mode & kDlgModeHost)) {
    result = ShowInLibrary(owner, mode, answer, size);
  } else {
    char host[kMaxPath];
    if (FindHost(host, sizeof host)) result = ShowInHost(mode, host, answer, size);
  }
  // Clears the whole buffer, not just its first byte, so no part of an answer is left after a
  // cancel.
  if (result != kDlgOk) {
    std::memset(answer, 0, size);
  }
  TraceMessage("DlgWeb - Show ... %s", result == kDlgOk ? "OK" : "CANCEL");
  return result;
}

// Picks the temporary file through which the host answers. Without a wait, or for Setup, there is
// nobody to read an answer, so the call succeeds without a file. A path left from an earlier show
// is deleted first.
bool CDlgWeb::PrepareResponseStore() {
  DeleteResponseStore();
  if (!waitTime_ || noResponseStore_) return true;
  char* path = DlgMakeTempFileName();
  if (!path) {
    TraceMessage("DlgWeb - Unable to load response store");
    return false;
  }
  std::lock_guard<std::mutex> guard(g_listLock);
  responseStore_ = path;
  return true;
}

// Reads the answer once: the file and the stored path are gone afterwards, and a second call gives
// null. The lock keeps DlgCloseAll from deleting the path in the middle.
char* CDlgWeb::ReadResponseStore(u32* length) {
  *length = 0;
  std::lock_guard<std::mutex> guard(g_listLock);
  if (!responseStore_) return nullptr;
  char* text = DlgReadAndDeleteFile(responseStore_);
  std::free(responseStore_);
  responseStore_ = nullptr;
  if (text) *length = static_cast<u32>(std::strlen(text));
  return text;
}

void CDlgWeb::DeleteResponseStore() {
  std::lock_guard<std::mutex> guard(g_listLock);
  DeleteResponseStoreLocked();
}

// The caller holds g_listLock. DlgCloseAll needs this form because std::mutex cannot be locked
// twice by one thread.
void CDlgWeb::DeleteResponseStoreLocked() {
  if (!responseStore_) return;
  HelperDeleteFileEx(responseStore_, true);
  std::free(responseStore_);
  responseStore_ = nullptr;
}

// Completes the command line, then either hands it to the redirect handler or starts the host here
// and reads the response file. Both ways end in DlgAnswerFromResponse, which gets the context of
// this load.
u32 CDlgWeb::ShowInHost(u32 mode, const char* host, char* answer, u32 size) {
  if (!PrepareResponseStore()) return kDlgCancel;
  char* line = Duplicate(parameters_);
  if (!line) return kDlgCancel;
  std::string tail;
  if ((mode & kDlgModePreloadPlugin) && slotId_) tail += " -plugin";
  {
    std::lock_guard<std::mutex> guard(g_listLock);
    // AppendQuoted writes at the end of the line, so the tail is joined in before " -store " and
    // then cleared, or it would be added a second time below.
    if (responseStore_) {
      std::string joined = std::string(line) + tail + " -store ";
      tail.clear();
      std::free(line);
      line = Duplicate(joined);
      AppendQuoted(responseStore_, &line);
    }
  }
  std::string command = std::string(line ? line : "") + tail;
  std::free(line);
  if (secureMode_) command += " -notification";

  // Two conditions must meet: the service component check agrees, and one of the modes asks for
  // it, which are redirect everything, redirect under the system account, or redirect dialogs
  // without a secure mode.
  const bool redirect = ServiceIsClientComponentIn(kEventComponent, config_) &&
                        ((mode & kDlgModeRedirectAll) || ((mode & kDlgModeRedirectSystem) && OsIsSystemAccount()) ||
                         ((mode & kDlgModeRedirectNoSecure) && secureMode_ == 0));
  if (redirect) {
    // A redirected answer comes back through the handler's buffer, so the local response file is
    // not needed. Its path still stands in the command line.
    DeleteResponseStore();
    DlgRedirectHandler handler = DlgGetRedirectHandler();
    // The host there is held to the same wait.
    if (waitTime_) command += " -timeout " + std::to_string(waitTime_);
    u32 result = 0;
    // The handler is given five seconds more than the host: a wait of 30 gives the host "-timeout
    // 30" and the handler 35000 ms, so the host's own limit runs out first. A wait of 0 is passed
    // on as 0.
    if (!handler || !handler(windowStation_, command.c_str(), waitTime_ ? (waitTime_ + 5) * 1000 : 0, &result,
                             answer, size)) {
      TraceMessage("DlgWeb - Redirected dialog not sent");
      return kDlgCancel;
    }
    if (result != 0) {
      // Refused, or no host there: nothing was answered.
      TraceMessage("DlgWeb - Redirected dialog failed 0x%X", result);
      std::memset(answer, 0, size);
      return kDlgCancel;
    }
    // answer holds the raw response and also receives the final answer, so the response is copied
    // out first. The copy is wiped, as it may contain a PIN.
    std::string response(answer);
    const u32 answered = DlgAnswerFromResponse(response.data(), static_cast<u32>(response.size()), protectResult_,
                                               context_, answer, size);
    SecureWipe(response.data(), static_cast<u32>(response.size()));
    return answered;
  }
  if (mode & kDlgModeNoUserInterface) {
    TraceMessage("DlgWeb - Unable to show user interface");
    DeleteResponseStore();
    return kDlgCancel;
  }
  // closed_ goes along by address, so the wait for the host can notice a Close from another
  // thread.
  if (!DlgStartHost(secureMode_, host, command.c_str(), waitTime_, windowStation_, &closed_)) {
    DeleteResponseStore();
    return kDlgCancel;
  }
  u32 length = 0;
  char* response = ReadResponseStore(&length);
  const u32 result = DlgAnswerFromResponse(response, length, protectResult_, context_, answer, size);
  if (response) {
    // The response may contain a PIN, so it is wiped before its memory is released.
    SecureWipe(response, length);
    std::free(response);
  }
  return result;
}

u32 CDlgWeb::ShowInLibrary(void* owner, u32 mode, char* answer, u32 size) {
  if (answer && size) answer[0] = 0;
  if (mode & kDlgModeNoUserInterface) {
    TraceMessage("DlgWeb - Unable to show user interface");
    return kDlgCancel;
  }
  if (OsIsSystemAccount()) {
    TraceBanner("DlgWeb", "WARNING: Showing dialog as system user, please check your configuration");
  }
  if (mode & kDlgModeNative) {
    // The prompt of an earlier show is released first; the new one stays with the dialog until the
    // next show or the destructor.
    FreeNativePrompt(nativePrompt_);
    nativePrompt_ = CreateNativePrompt();
    if (nativePrompt_) {
      const u32 result = DlgShowNativePin(owner, name_, nativePrompt_);
      if (result == kDlgOk) {
        // A native answer is the bare PIN and not a page response, so no context goes with it. The
        // PIN must be copied out before the wipe below, which runs whatever the result is.
        context_[0] = 0;
        GetNativeResult(nativePrompt_, answer, size);
      }
      SecureWipe(nativePrompt_->pin, sizeof nativePrompt_->pin);
      return result;
    }
  }
  // No dialog library is built here: as for a missing one, CANCEL.
  return kDlgCancel;
}

// Copies the PIN whole or leaves the buffer empty. strnlen stops at the end of the array, so a PIN
// without a terminator is refused instead of read past its end.
bool CDlgWeb::GetNativeResult(DlgNativePrompt* prompt, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  if (!prompt) return false;
  const size_t n = strnlen(prompt->pin, sizeof prompt->pin);
  if (n >= size || n >= sizeof prompt->pin) return false;
  std::memcpy(buffer, prompt->pin, n + 1);
  return true;
}

DlgNativePrompt* CDlgWeb::NewNativePrompt() {
  DlgNativePrompt* prompt = new (std::nothrow) DlgNativePrompt;
  if (!prompt) return nullptr;
  prompt->dialog = this;
  prompt->token = Token();
  prompt->waitTime = waitTime_;
  if (certificate_) {
    // The prompt gets its own copy of the certificate, which FreeNativePrompt releases, and the
    // copy's tag names the token's slot.
    prompt->certificate = CertificateDuplicate(certificate_);
    if (prompt->certificate && hasToken_) prompt->certificate->tag = token_.slotId;
  }
  // The words of the page's address: "-url", then the address itself.
  const std::vector<std::string> words = OsSplitArguments(parameters_ ? parameters_ : "");
  // Splitting undoes the quoting of AppendQuoted, so words[0] is "-url" and words[1] the bare
  // address. The title and text are then read back from the page arguments in its query.
  if (words.size() > 1 && words[1].find('?') != std::string::npos) {
    prompt->title = UrlGetParameter(words[1].c_str(), "title");
    prompt->text = UrlGetParameter(words[1].c_str(), "text2");
  }
  return prompt;
}

// Wipes the PIN before the memory is given back, then frees what the prompt owns. Null is
// accepted, as the destructor passes nativePrompt_ unchecked.
void CDlgWeb::FreeNativePrompt(DlgNativePrompt* prompt) {
  if (!prompt) return;
  SecureWipe(prompt->pin, sizeof prompt->pin);
  if (prompt->certificate) CertificateFree(prompt->certificate);
  std::free(prompt->title);
  std::free(prompt->text);
  delete prompt;
}

void DlgCloseAll() {
  std::vector<CDlgWeb*> dialogs;
  {
    std::lock_guard<std::mutex> guard(g_listLock);
    // The swap empties the global list, so DlgCount is 0 afterwards, while the dialogs themselves
    // live on until their owners destroy them.
    dialogs.swap(DialogList());
    // Under the list's lock: a dialog cannot end on its thread meanwhile.
    for (CDlgWeb* dialog : dialogs) {
      dialog->Close();
      dialog->DeleteResponseStoreLocked();
    }
  }
}

// ---- arguments of the pages ----

char* CDlgWeb::Encode(const char* text) {
  if (!text || !text[0]) return Duplicate("");
  return UrlEncodeDup(text, static_cast<u32>(std::strlen(text)));
}

// Id 0 gives an empty text. The separators are removed before the encoding, and the result is a
// new block for the caller.
char* CDlgWeb::GetText(u32 id, bool encode, bool title) {
  char text[512] = "";
  if (id) {
    if (title) {
      LanguageObject().GetTitle(id, text, sizeof text);
    } else {
      LanguageObject().GetText(id, text, sizeof text);
    }
  }
  CleanText(text);
  return encode ? Encode(text) : Duplicate(text);
}

// A text of 1024 characters or more gives an empty result, not a cut one. The alternatives are
// tried with the dialog's token but without a certificate.
char* CDlgWeb::ExpandText(const char* text, bool encode) {
  char buffer[1024];
  if (!text || std::strlen(text) >= sizeof buffer) return Duplicate("");
  std::strcpy(buffer, text);
  DlgExpandAlternatives(hasToken_ ? &token_ : nullptr, nullptr, buffer, sizeof buffer);
  return encode ? Encode(buffer) : Duplicate(buffer);
}

// Each of the five ids adds its text and a ";", even when the text is empty, so a button keeps its
// place in the list: "A;;C;" still has C third. The list is encoded as one value.
char* CDlgWeb::GetButtons() {
  std::string buttons;
  for (u32 id = 1100; id <= 1104; ++id) {
    char text[128] = "";
    LanguageObject().GetText(id, text, sizeof text);
    buttons += std::string(text) + ";";
  }
  return Encode(buttons.c_str());
}

// No image gives an empty text, which AppendArgument and GetCertificateEntry then leave out.
char* CDlgWeb::GetImage(const CertListEntry* certificate) {
  char image[256];
  if (!DlgGetImageName(config_, hasToken_ ? &token_ : nullptr, certificate, image, sizeof image)) return Duplicate("");
  return Encode(image);
}

char* CDlgWeb::GetThumbprint(CertificateRecord* certificate) {
  if (!certificate) return nullptr;
  u8* der = nullptr;
  u32 length = 0;
  if (certificate->cert.GetData(&der, &length) != 0 || !der || !length) return nullptr;
  // Room for 40 characters and the terminator.
  char text[41];
  return CertificateGetThumbprintText(der, length, text, sizeof text) ? Duplicate(text) : nullptr;
}

// An argument that is empty or does not fit is left out while the others stay, since the results
// of AppendArgument are not looked at. titleId_ is read through GetText here, but through GetTitle
// for the window title in BuildParameters.
char* CDlgWeb::GetCommonArguments() {
  char arguments[4096] = "";
  char* buttons = GetButtons();
  char* title = GetText(titleId_, true, false);
  char* subtitle = GetText(subtitleId_, true, false);
  char language[8] = "";
  LanguageObject().GetCurrent(language, sizeof language);
  char* thumbprint = GetThumbprint(certificate_);
  AppendArgument("buttons", buttons, arguments, sizeof arguments);
  AppendArgument("title", title, arguments, sizeof arguments);
  AppendArgument("subtitle", subtitle, arguments, sizeof arguments);
  AppendArgument("language", language, arguments, sizeof arguments);
  AppendArgument("certificate", thumbprint, arguments, sizeof arguments);
  std::free(buttons);
  std::free(title);
  std::free(subtitle);
  std::free(thumbprint);
  return Duplicate(arguments);
}

char** CDlgWeb::GetFieldTextsFor(const CertListEntry* node, u32* count) {
  *count = 0;
  std::string field = std::string("dlg-") + name_;
  // The "-PAD" dialog shares the field texts of the plain one: "dlg-PIN-PAD" is looked up as
  // "dlg-PIN".
  if (EndsWith(name_, "-PAD")) field.resize(field.size() - 4);
  std::vector<char*> texts;
  char text[1024];
  // Stops at the first index without a text. A text whose alternatives all fail is kept as an
  // empty one, so the numbers of the later texts do not shift.
  for (u32 index = 0; index < 64; ++index) {
    if (!DlgGetFieldText(field.c_str(), index, hasToken_ ? &token_ : nullptr, node, text, sizeof text)) break;
    texts.push_back(Encode(text));
  }
  // The PIN-field labels by mask bit, each from its field of "Edit".
  static const u32 kEditField[] = {0, 4, 5, 6, 1, 2, 3};
  // The distance from the main slot selects the label variant: a slot two above its main slot has
  // index 2, and without a slot the index is 0.
  const u32 pinIndex = slotId_ ? slotId_ - GetMainSlotId(slotId_) : 0;
  const size_t limit = texts.size() + 4;
  for (u32 bit = 0; bit < 7 && texts.size() < limit; ++bit) {
    if (!(pinFieldMask_ & (1u << bit))) continue;
    if (DlgGetEditText(kEditField[bit], pinIndex, text, sizeof text)) texts.push_back(Encode(text));
  }
  if (texts.empty()) return nullptr;
  // calloc leaves a null pointer after the last text. The caller frees each text and then the list
  // itself.
  char** list = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
  if (!list) {
    for (char* item : texts) std::free(item);
    return nullptr;
  }
  std::copy(texts.begin(), texts.end(), list);
  *count = static_cast<u32>(texts.size());
  return list;
}

bool CDlgWeb::AppendFieldTexts(char* buffer, u32 size) {
  u32 count = 0;
  char** texts = GetFieldTexts(&count);
  bool fits = true;
  for (u32 i = 0; i < count; ++i) {
    // The number comes from the position in the list, so a dropped text leaves a gap and does not
    // rename the ones after it.
    const std::string key = "text" + std::to_string(i);
    // A text that does not fit is dropped; the others stay.
    if (!AppendArgument(key.c_str(), texts[i], buffer, size)) fits = false;
    std::free(texts[i]);
  }
  std::free(texts);
  return fits;
}

void CDlgWeb::AppendImageAndTexts(char* buffer, u32 size) {
  if (char* image = GetImage(nullptr)) {
    AppendArgument("image", image, buffer, size);
    std::free(image);
  }
  AppendFieldTexts(buffer, size);
}

bool CDlgWeb::AppendCommonArguments(char* buffer, u32 size) {
  char* common = GetCommonArguments();
  if (!common) return false;
  // The null key adds the text as it is, because it already consists of key=value pairs.
  const bool fits = AppendArgument(nullptr, common, buffer, size);
  std::free(common);
  return fits;
}

bool CDlgWeb::TakeArguments(const char* buffer, char** arguments) {
  *arguments = Duplicate(buffer ? buffer : "");
  return *arguments != nullptr;
}

// ---- the certificate list ----

namespace {

// In the first byte of the X.509 key usage the non-repudiation bit has the value 0x40.
constexpr u8 kNonRepudiation = 0x40;

bool CertificateBytes(CertificateRecord* record, u8** der, u32* length) {
  return record && record->cert.GetData(der, length) == 0 && *der && *length;
}

// 0 other, 1 non-repudiation, 2 CA.
u32 CertificateGroup(CertificateRecord* record) {
  u8* der = nullptr;
  u32 length = 0;
  if (!CertificateBytes(record, &der, &length)) return 0;
  // The CA test comes first, so a CA certificate with the non-repudiation bit is still in group 2.
  // A certificate without readable bytes is in group 0.
  if (CertificateIsCa(record)) return 2;
  u8 usage = 0;
  return CertificateGetKeyUsage(der, length, &usage) && (usage & kNonRepudiation) ? 1 : 0;
}

}  // namespace

// Relinks the nodes in place, group by group, and keeps the order inside a group: CA, A,
// non-repudiation, B becomes A, B, non-repudiation, CA. The nodes are collected before a link
// changes. The old head may now stand elsewhere, so callers must go on with the returned one.
CertListEntry* CDlgWeb::SortCertificates(CertListEntry* list) {
  std::vector<CertListEntry*> groups[3];
  for (CertListEntry* node = list; node; node = node->next) groups[CertificateGroup(node->certificate)].push_back(node);
  CertListEntry* head = nullptr;
  CertListEntry** tail = &head;
  for (auto& group : groups) {
    for (CertListEntry* node : group) {
      *tail = node;
      tail = &node->next;
    }
  }
  *tail = nullptr;
  return head;
}

// Writes the new head back to the caller's list and keeps a pointer into it without copying, so
// the list must outlive the use of this dialog. The certificates are set before LoadDialog so that
// the page arguments can draw on them.
bool CDlgWeb::LoadCertificates(u32 slotId, CertListEntry** list) {
  if (list) *list = SortCertificates(*list);
  certificates_ = list ? *list : nullptr;
  certificateCount_ = 0;
  for (CertListEntry* node = certificates_; node; node = node->next) ++certificateCount_;
  return LoadDialog(slotId, nullptr, 0);
}

// Joins thumbprint, key usage, field texts and image with commas, such as
// "<thumbprint>,192,Name,card.png" for usage 0xC0. A certificate without a thumbprint gives null
// and is left out of the list.
char* CDlgWeb::GetCertificateEntry(const CertListEntry* node) {
  if (!node) return nullptr;
  char* thumbprint = GetThumbprint(node->certificate);
  if (!thumbprint) return nullptr;
  u8* der = nullptr;
  u32 length = 0;
  u8 usage = 0;
  // An unreadable key usage is written as 0, so the second item is present in each entry.
  if (!CertificateBytes(node->certificate, &der, &length) || !CertificateGetKeyUsage(der, length, &usage)) usage = 0;
  std::string entry = std::string(thumbprint) + "," + std::to_string(usage);
  std::free(thumbprint);
  u32 count = 0;
  if (char** texts = GetFieldTextsFor(node, &count)) {
    for (u32 i = 0; i < count; ++i) {
      entry += std::string(",") + texts[i];
      std::free(texts[i]);
    }
    std::free(texts);
  }
  if (char* image = GetImage(node)) {
    if (image[0]) entry += std::string(",") + image;
    std::free(image);
  }
  return Duplicate(entry);
}

// Ends each entry with ";". An entry of 512 characters or more is left out, and a list that does
// not fit the buffer as a whole fails and leaves it empty.
bool CDlgWeb::GetCertificateList(char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  std::string list;
  for (const CertListEntry* node = certificates_; node; node = node->next) {
    char* entry = GetCertificateEntry(node);
    if (!entry) continue;
    // Each entry has room for 512 bytes.
    if (std::strlen(entry) + 1 <= 512) list += std::string(entry) + ";";
    std::free(entry);
  }
  if (list.size() >= size) return false;
  std::memcpy(buffer, list.c_str(), list.size() + 1);
  return true;
}

// The page answers with a thumbprint, which is compared with the certificates in list order. The
// node returned is the list's own, not a copy; null for an empty answer or no match.
CertListEntry* CDlgWeb::FindCertificate(const char* answer) {
  if (!answer || !answer[0]) return nullptr;
  for (CertListEntry* node = certificates_; node; node = node->next) {
    u8* der = nullptr;
    u32 length = 0;
    if (CertificateBytes(node->certificate, &der, &length) && CertificateMatchThumbprint(der, length, answer)) {
      return node;
    }
  }
  return nullptr;
}
