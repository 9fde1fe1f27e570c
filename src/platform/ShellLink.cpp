/*
 * Keeps a link's properties in memory behind two COM interfaces and writes them out as desktop
 * entry text. A caller gets the object from PlatformCreateShellLink, fills it through the setters
 * and calls Save on the file interface, which hands the values as UTF-8 to PlatformDesktopEntry.
 * Nothing reaches the disk before Save, and Save needs a target path. The Exec line passes two
 * layers of escaping whose order matters: argument quoting first, then the escapes of the entry's
 * values.
 */
#include "platform/ShellLink.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/ComInterfaces.h"
#include "platform/Ole32.h"
#include "platform/PlatformText.h"
#include "system/OsFile.h"

namespace {

constexpr i32 kComNoInterface = static_cast<i32>(0x80004002);  // E_NOINTERFACE
constexpr i32 kComFail = static_cast<i32>(0x80004005);         // E_FAIL

bool Same(const void* a, const GUID& b) { return a && std::memcmp(a, &b, sizeof(GUID)) == 0; }

// Text that does not fit is cut and still reported as success: "abcdef" into a size of 4 gives
// "abc" and the terminator.
i32 CopyOut(const std::u16string& text, char16_t* buffer, i32 size) {
  if (!buffer || size <= 0) return kComInvalidArgument;
  const size_t n = text.size() < static_cast<size_t>(size) ? text.size() : static_cast<size_t>(size) - 1;
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return kComOk;
}

std::u16string In(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// A value of the entry: its escapes (backslash, line ends).
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A raw line end would finish the key's line and turn the rest into a new one. The backslash
    // is doubled so that it is not read as the start of an escape.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// An Exec argument: quoted when it holds a reserved character, with the
// characters the quotes keep special escaped; '%' is doubled everywhere.
std::string ExecArgument(const std::string& word) {
  // An empty word needs quotes, or the argument would vanish from the command line.
  bool quote = word.empty();
  for (char c : word) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) quote = true;
  }
  std::string out;
  for (char c : word) {
    // A single '%' starts a field code in Exec, so "50%" becomes "50%%"; it does not call for
    // quotes by itself.
    if (c == '%') {
      out += "%%";
    } else if (quote && std::strchr("\"`$\\", c)) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

// The arguments as the Windows rules split them (quotes group, a
// backslash escapes a quote).
std::string ExecArguments(const std::string& text) {
  std::string out, word;
  // inWord is kept apart from the word's length so that a pair of quotes with nothing between them
  // still counts as an argument.
  bool inWord = false, quoted = false;
  const auto flush = [&] {
    if (inWord) out += " " + ExecArgument(word);
    word.clear();
    inWord = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // This test comes before the plain quote test, so an escaped quote is stored and does not
    // switch grouping. A backslash before any other character is an ordinary one.
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      word += '"';
      inWord = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      flush();
    } else {
      word += c;
      inWord = true;
    }
  }
  // The last word has no blank after it; this also puts out a word whose quote was never closed.
  flush();
  return out;
}

class ShellLink final : public WinShellLinkW, public WinPersistFile {
 public:
  i32 QueryInterface(const GUID* iid, void** object) override {
    if (!object) return kComInvalidArgument;
    *object = nullptr;
    // The two bases sit at different addresses in the object, so each cast must name the base the
    // caller will use. IUnknown gets the same pointer each time, which COM callers rely on to
    // compare identity.
    if (Same(iid, kIidUnknown) || Same(iid, kIidShellLinkW)) {
      *object = static_cast<WinShellLinkW*>(this);
    } else if (Same(iid, kIidPersistFile)) {
      *object = static_cast<WinPersistFile*>(this);
    } else {
      return kComNoInterface;
    }
    AddRef();
    return kComOk;
  }
  u32 AddRef() override { return ++references_; }
  u32 Release() override {
    const u32 left = --references_;
    if (left == 0) delete this;
    return left;
  }

  i32 GetPath(char16_t* file, i32 size, void*, u32) override { return CopyOut(path_, file, size); }
  i32 GetIDList(void**) override { return kComNotImplemented; }
  i32 SetIDList(const void*) override { return kComNotImplemented; }
  i32 GetDescription(char16_t* name, i32 size) override { return CopyOut(description_, name, size); }
  i32 SetDescription(const char16_t* name) override { return Set(&description_, name); }
  i32 GetWorkingDirectory(char16_t* directory, i32 size) override { return CopyOut(directory_, directory, size); }
  i32 SetWorkingDirectory(const char16_t* directory) override { return Set(&directory_, directory); }
  i32 GetArguments(char16_t* arguments, i32 size) override { return CopyOut(arguments_, arguments, size); }
  i32 SetArguments(const char16_t* arguments) override { return Set(&arguments_, arguments); }
  // Hotkey and show command are not kept: their setters succeed without effect, and the getters
  // answer the fixed values 0 and 1.
  i32 GetHotkey(u16* hotkey) override {
    if (!hotkey) return kComInvalidArgument;
    *hotkey = 0;
    return kComOk;
  }
  i32 SetHotkey(u16) override { return kComOk; }
  i32 GetShowCmd(i32* show) override {
    if (!show) return kComInvalidArgument;
    *show = 1;
    return kComOk;
  }
  i32 SetShowCmd(i32) override { return kComOk; }
  i32 GetIconLocation(char16_t* path, i32 size, i32* index) override {
    // The index is given even when the copy of the path below fails.
    if (index) *index = iconIndex_;
    return CopyOut(icon_, path, size);
  }
  i32 SetIconLocation(const char16_t* path, i32 index) override {
    iconIndex_ = index;
    return Set(&icon_, path);
  }
  i32 SetRelativePath(const char16_t*, u32) override { return kComOk; }
  i32 Resolve(void*, u32) override { return kComOk; }
  i32 SetPath(const char16_t* file) override { return Set(&path_, file); }

  i32 GetClassID(GUID* clsid) override {
    if (!clsid) return kComInvalidArgument;
    *clsid = kClsidShellLink;
    return kComOk;
  }
  i32 IsDirty() override { return kComOk; }
  i32 Load(const char16_t*, u32) override { return kComNotImplemented; }
  i32 Save(const char16_t* file, i32) override {
    // In turns a null file name into an empty string, which the next line refuses.
    const std::string path = PlatformToUtf8(In(file).c_str());
    if (path.empty() || path_.empty()) return kComInvalidArgument;
    std::string name = PlatformToUtf8(description_.c_str());
    if (name.empty()) {
      name = path.substr(path.find_last_of('/') + 1);
      // Only a ".desktop" at the very end is removed: "Tool.desktop" gives "Tool", while
      // "Tool.desktop.bak" stays whole. The 8 is the length of the ending.
      const size_t dot = name.rfind(".desktop");
      if (dot != std::string::npos && dot + 8 == name.size()) name.resize(dot);
    }
    const std::string text =
        PlatformDesktopEntry(name, PlatformToUtf8(path_.c_str()), PlatformToUtf8(arguments_.c_str()),
                             PlatformToUtf8(icon_.c_str()), PlatformToUtf8(directory_.c_str()));
    return OsWriteFileAtomic(path.c_str(), reinterpret_cast<const u8*>(text.data()), text.size()) ? kComOk
                                                                                                 : kComFail;
  }
  i32 SaveCompleted(const char16_t*) override { return kComOk; }
  i32 GetCurFile(char16_t** file) override {
    if (file) *file = nullptr;
    return kComNotImplemented;
  }

 private:
  // Private, so the object cannot live on the stack or be deleted from outside; Release is the way
  // it ends.
  ~ShellLink() = default;
  static i32 Set(std::u16string* field, const char16_t* text) {
    *field = In(text);
    return kComOk;
  }

  u32 references_ = 1;
  std::u16string path_, arguments_, description_, directory_, icon_;
  // Returned by GetIconLocation but not written by Save.
  i32 iconIndex_ = 0;
};

}  // namespace

std::string PlatformDesktopEntry(const std::string& name, const std::string& target, const std::string& arguments,
                                 const std::string& icon, const std::string& directory) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + Escaped(name) + "\n";
  // Quoting comes first, and Escaped then doubles the backslashes it added. The argument a$b
  // becomes "a\$b" and stands in the file as "a\\$b"; a reader undoes the two layers in reverse.
  text += "Exec=" + Escaped(ExecArgument(target) + ExecArguments(arguments)) + "\n";
  if (!icon.empty()) text += "Icon=" + Escaped(icon) + "\n";
  if (!directory.empty()) text += "Path=" + Escaped(directory) + "\n";
  return text;
}

i32 PlatformCreateShellLink(const void* iid, void** object) {
  if (!object) return kComInvalidArgument;
  *object = nullptr;
  auto* link = new (std::nothrow) ShellLink;
  if (!link) return kComOutOfMemory;
  // The object starts with one reference and a successful query adds the caller's. The Release
  // below drops the first, leaving 1 for the caller, or 0 after a refused interface, which deletes
  // the object.
  const i32 rv = link->QueryInterface(static_cast<const GUID*>(iid), object);
  link->Release();
  return rv;
}
