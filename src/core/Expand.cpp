// The placeholder engine and its entries.
//
// The text is kept as a run of segments while it is expanded: the parts
// that still belong to the template, and the values put in. Only template
// segments are searched for placeholders, so a value is never expanded
// again; a product text that is meant to hold placeholders is put in as a
// template segment one level deeper, and the depth is bounded.
#include "core/Expand.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/ExpandFamilies.h"
#include "core/StringUtil.h"

namespace {

constexpr u32 kMaxDepth = 8;      // nesting of product texts inside values
constexpr u32 kMaxRounds = 4096;  // blocks handled in one call
constexpr u32 kDupSize = 256;
constexpr u32 kMaxValueLength = 0x10000;  // longer values count as unknown

std::mutex g_servicesLock;
ExpandServices g_services{};

struct Segment {
  std::string text;
  bool literal;  // a value: never searched again
  u32 depth;     // template nesting
};

struct Block {
  size_t segment;
  size_t start;
  std::string text;
};

// The first '{' of the template segments and its matching '}' in the same
// segment; false when there is none (or the first has no match).
bool FindFirstBlock(const std::vector<Segment>& segments, Block* block) {
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].literal) continue;
    const std::string& text = segments[i].text;
    size_t open = text.find('{');
    if (open == std::string::npos) continue;
    u32 depth = 0;
    for (size_t at = open; at < text.size(); ++at) {
      if (text[at] == '{') {
        ++depth;
      } else if (text[at] == '}' && --depth == 0) {
        *block = {i, open, text.substr(open, at - open + 1)};
        return true;
      }
    }
    return false;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// '{1234}' and braced GUIDs are data, not placeholders.
bool IsDataBlock(const std::string& block) {
  if (block.size() == 6) {
    for (size_t i = 1; i < 5; ++i) {
      if (!IsDigit(block[i])) return false;
    }
    return true;
  }
  return block.size() == 38 && block[9] == '-' && block[14] == '-' && block[19] == '-' && block[24] == '-';
}

size_t TotalLength(const std::vector<Segment>& segments) {
  size_t total = 0;
  for (const Segment& segment : segments) total += segment.text.size();
  return total;
}

bool IsArgumentBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }

// Whether the command-line parser is inside a quoted part just before the
// given place: a quote preceded by an odd number of backslashes is text.
bool InQuotes(const std::vector<Segment>& segments, size_t segment, size_t position) {
  bool quoted = false;
  u32 backslashes = 0;
  for (size_t i = 0; i <= segment; ++i) {
    const std::string& text = segments[i].text;
    size_t end = i == segment ? position : text.size();
    for (size_t at = 0; at < end; ++at) {
      char c = text[at];
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"' && backslashes % 2 == 0) quoted = !quoted;
      backslashes = 0;
    }
  }
  return quoted;
}

// The value as one argument by the Windows command-line rules. Inside a
// quoted part only the quotes (and the backslashes before them) are
// escaped; trailing backslashes are doubled when a quote follows.
std::string QuoteArgument(const std::string& value, bool insideQuotes, bool quoteFollows) {
  bool plain = !value.empty() || insideQuotes;
  for (char c : value) {
    if (IsArgumentBlank(c) || c == '"') plain = false;
  }
  if (plain && !(quoteFollows && value.back() == '\\')) return value;
  bool addQuotes = !insideQuotes;
  std::string out;
  if (addQuotes) out += '"';
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(addQuotes || quoteFollows ? 2 * backslashes : backslashes, '\\');
  if (addQuotes) out += '"';
  return out;
}

class CEngine {
 public:
  CEngine(const ExpandScope& scope, bool removeUnknown, bool repeat, bool commandLine)
      : scope_(scope),
        services_(expand_internal::SnapshotServices()),
        removeUnknown_(removeUnknown),
        repeat_(repeat),
        commandLine_(commandLine) {}

  bool Run(char* text, u32 capacity);

 private:
  enum class Step { kGoOn, kStop, kFail };
  Step HandleNextBlock(u32 capacity);
  // Replaces every occurrence of the block in the template segments; false
  // when one does not fit the capacity (those before it stay replaced).
  bool ReplaceAll(const std::string& block, const std::string* value, bool literal, u32 depth, u32 capacity);
  std::string Tidy();

  ExpandScope scope_;
  ExpandServices services_;
  bool removeUnknown_;
  bool repeat_;
  bool commandLine_;
  std::vector<Segment> segments_;
};

bool CEngine::Run(char* text, u32 capacity) {
  size_t length = strnlen(text, capacity);
  if (length == capacity) return false;  // not terminated within its buffer
  segments_.push_back({std::string(text, length), false, 0});
  bool result = true;
  for (u32 round = 0;; ++round) {
    Step step = round < kMaxRounds ? HandleNextBlock(capacity) : Step::kFail;
    if (step == Step::kFail) result = false;
    if (step != Step::kGoOn || !repeat_) break;
  }
  std::string tidy = Tidy();
  // Tidying only shortens the text, which fitted before.
  if (tidy.size() < capacity) std::memcpy(text, tidy.c_str(), tidy.size() + 1);
  return result;
}

CEngine::Step CEngine::HandleNextBlock(u32 capacity) {
  Block block;
  if (!FindFirstBlock(segments_, &block) || IsDataBlock(block.text)) return Step::kStop;
  if (block.text == "{}") return Step::kFail;
  u32 depth = segments_[block.segment].depth;
  // A product text that keeps naming placeholders that give it again.
  if (depth >= kMaxDepth) return Step::kFail;
  std::string name = block.text.substr(1, block.text.size() - 2);
  std::string value;
  u32 maxLength = capacity < kMaxValueLength ? capacity : kMaxValueLength;
  auto kind = expand_internal::ComputeValue(name.c_str(), scope_, services_, maxLength, &value);
  if (kind == expand_internal::ValueKind::kUnknown) {
    if (!removeUnknown_) return Step::kFail;
    return ReplaceAll(block.text, nullptr, true, depth, capacity) ? Step::kGoOn : Step::kFail;
  }
  bool literal = kind == expand_internal::ValueKind::kLiteral;
  return ReplaceAll(block.text, &value, literal, depth + 1, capacity) ? Step::kGoOn : Step::kFail;
}

bool CEngine::ReplaceAll(const std::string& block, const std::string* value, bool literal, u32 depth,
                         u32 capacity) {
  size_t total = TotalLength(segments_);
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].literal) continue;
    size_t at = segments_[i].text.find(block);
    if (at == std::string::npos) continue;
    std::string inserted;
    if (value) {
      inserted = *value;
      if (commandLine_) {
        const std::string& text = segments_[i].text;
        bool quoteFollows = at + block.size() < text.size() && text[at + block.size()] == '"';
        inserted = QuoteArgument(*value, InQuotes(segments_, i, at), quoteFollows);
      }
    }
    if (total - block.size() + inserted.size() >= capacity) return false;
    total = total - block.size() + inserted.size();
    Segment tail{segments_[i].text.substr(at + block.size()), false, segments_[i].depth};
    segments_[i].text.resize(at);
    Segment middle{inserted, literal || commandLine_, depth};
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(i) + 1, {middle, tail});
    ++i;  // the tail is searched next
  }
  return true;
}

// Removes what is left of the template's punctuation around values that
// were removed: "()", "[]", doubled commas, blanks and commas at the ends.
// In a command line the values themselves are left as they are.
std::string CEngine::Tidy() {
  std::string text;
  std::vector<bool> fixed;  // characters of a protected value
  for (const Segment& segment : segments_) {
    text += segment.text;
    fixed.insert(fixed.end(), segment.text.size(), commandLine_ && segment.literal);
  }
  auto replace = [&](const char* search, const char* replacement) {
    size_t searchLength = std::strlen(search);
    size_t replacementLength = std::strlen(replacement);
    size_t at = 0;
    while ((at = text.find(search, at)) != std::string::npos) {
      bool touchesValue = false;
      for (size_t k = at; k < at + searchLength; ++k) touchesValue = touchesValue || fixed[k];
      if (touchesValue) {
        ++at;
        continue;
      }
      text.replace(at, searchLength, replacement);
      fixed.erase(fixed.begin() + static_cast<std::ptrdiff_t>(at),
                  fixed.begin() + static_cast<std::ptrdiff_t>(at + searchLength - replacementLength));
      at += replacementLength;
    }
  };
  replace("()", "");
  replace("[]", "");
  replace(",,", ",");
  replace(", ,", ",");
  auto trimmable = [&](size_t at) { return !fixed[at] && (text[at] == ' ' || text[at] == ','); };
  while (text.size() > 1 && trimmable(text.size() - 1)) {
    text.pop_back();
    fixed.pop_back();
  }
  size_t lead = 0;
  while (text.size() - lead > 1 && trimmable(lead)) ++lead;
  text.erase(0, lead);
  if (text == "," && !fixed[lead]) text.clear();
  return text;
}

bool RunEngine(char* text, u32 capacity, const ExpandScope& scope, bool removeUnknown, bool repeat,
               bool commandLine) {
  if (!text || !capacity) return false;
  try {
    CEngine engine(scope, removeUnknown, repeat, commandLine);
    return engine.Run(text, capacity);
  } catch (...) {
    return false;
  }
}

bool MentionsToken(const char* text) { return StrFind(text, "{slot") || StrFind(text, "{token"); }

// The token context that a call with a certificate node is about; the
// given one when no better is found. Owned contexts are freed by the
// holder.
class CTokenContextHolder {
 public:
  CTokenContextHolder(const ExpandServices& services) : services_(services) {}
  ~CTokenContextHolder() {
    if (owned_ && services_.tokenContextFree) services_.tokenContextFree(owned_);
  }
  CTokenContextHolder(const CTokenContextHolder&) = delete;
  CTokenContextHolder& operator=(const CTokenContextHolder&) = delete;

  TokenListEntry* Resolve(TokenListEntry* given, const CertListEntry* node, const char* text);

 private:
  TokenListEntry* Keep(TokenListEntry* context, TokenListEntry* given) {
    if (context && context != given) owned_ = context;
    return context ? context : given;
  }
  const ExpandServices& services_;
  TokenListEntry* owned_ = nullptr;
};

TokenListEntry* CTokenContextHolder::Resolve(TokenListEntry* given, const CertListEntry* node,
                                             const char* text) {
  if (!MentionsToken(text) || !services_.tokenListActive || !services_.tokenListActive()) return given;
  u32 slotId = node && services_.nodeSlotId ? services_.nodeSlotId(node) : 0;
  ExpandTokenFields fields{};
  if (!slotId && given && services_.tokenFields && services_.tokenFields(given, &fields) && fields.present) {
    slotId = fields.slotId;
  }
  if (slotId && services_.tokenContextCreate) return Keep(services_.tokenContextCreate(given, slotId), given);
  if (!given && node && services_.nodeLabel && services_.tokenContextFind) {
    const char* label = services_.nodeLabel(node);
    if (label && label[0]) return Keep(services_.tokenContextFind(0, label), given);
  }
  return given;
}

const CDerCertificate* CertificateOf(const ExpandServices& services, const CertListEntry* node) {
  return node && services.nodeCertificate ? services.nodeCertificate(node) : nullptr;
}

bool ExpandWithNode(char* text, u32 capacity, TokenListEntry* token, const CertListEntry* node,
                    const char* session, bool removeUnknown, bool repeat, bool commandLine) {
  if (!text || !capacity) return false;
  try {
    ExpandServices services = expand_internal::SnapshotServices();
    CTokenContextHolder holder(services);
    ExpandScope scope{holder.Resolve(token, node, text), CertificateOf(services, node), session};
    return RunEngine(text, capacity, scope, removeUnknown, repeat, commandLine);
  } catch (...) {
    return false;
  }
}

void Merge(ExpandServices* into, const ExpandServices& from) {
  auto take = [](auto* target, auto source) {
    if (source) *target = source;
  };
  take(&into->tokenListActive, from.tokenListActive);
  take(&into->tokenContextFind, from.tokenContextFind);
  take(&into->tokenContextCreate, from.tokenContextCreate);
  take(&into->tokenContextFree, from.tokenContextFree);
  take(&into->tokenFields, from.tokenFields);
  take(&into->tokenValue, from.tokenValue);
  take(&into->nodeSlotId, from.nodeSlotId);
  take(&into->nodeLabel, from.nodeLabel);
  take(&into->nodeCertificate, from.nodeCertificate);
  take(&into->certificateValue, from.certificateValue);
  take(&into->translatedText, from.translatedText);
  take(&into->currentLanguage, from.currentLanguage);
  take(&into->sessionText, from.sessionText);
  take(&into->componentProviderName, from.componentProviderName);
  take(&into->dataUrlOfStoreFile, from.dataUrlOfStoreFile);
}

}  // namespace

namespace expand_internal {

ExpandServices SnapshotServices() {
  std::lock_guard<std::mutex> guard(g_servicesLock);
  return g_services;
}

}  // namespace expand_internal

void ExpandRegisterServices(const ExpandServices& services) {
  std::lock_guard<std::mutex> guard(g_servicesLock);
  Merge(&g_services, services);
}

void ExpandClearServices() {
  std::lock_guard<std::mutex> guard(g_servicesLock);
  g_services = ExpandServices{};
}

bool ExpandVariablesEx(char* text, u32 capacity, TokenListEntry* token, const CDerCertificate* certificate,
                       const char* session, bool removeUnknown, bool repeat) {
  return RunEngine(text, capacity, {token, certificate, session}, removeUnknown, repeat, false);
}

bool ExpandVariables(char* text, u32 capacity) {
  return ExpandVariablesEx(text, capacity, nullptr, nullptr, nullptr, false, true);
}

bool ExpandVariablesFor(char* text, u32 capacity, TokenListEntry* token, const CertListEntry* node,
                        const char* session) {
  return ExpandWithNode(text, capacity, token, node, session, true, true, false);
}

bool ExpandVariablesForToken(char* text, u32 capacity, const CertListEntry* node) {
  if (!node) return ExpandVariables(text, capacity);
  return ExpandWithNode(text, capacity, nullptr, node, nullptr, true, true, false);
}

bool ExpandVariablesForCertificate(char* text, u32 capacity, const CDerCertificate* certificate,
                                   bool removeUnknown) {
  return ExpandVariablesEx(text, capacity, nullptr, certificate, nullptr, removeUnknown, true);
}

bool ExpandVariablesWithToken(char* text, u32 capacity, TokenListEntry* token, const CertListEntry* node,
                              const char* session, bool removeUnknown, bool repeat) {
  return ExpandWithNode(text, capacity, token, node, session, removeUnknown, repeat, false);
}

bool ExpandCommandLine(char* text, u32 capacity, TokenListEntry* token, const CertListEntry* node,
                       const char* session, bool removeUnknown) {
  return ExpandWithNode(text, capacity, token, node, session, removeUnknown, true, true);
}

bool ExpandVariablesWide(char16_t* text, u32 capacity) {
  if (!text || !capacity) return false;
  if (!text[0]) return true;
  char* narrow = nullptr;
  WideToUtf8(text, &narrow);
  if (!narrow) return false;
  u32 size = 2 * capacity + 2;
  char* buffer = static_cast<char*>(std::calloc(size, 1));
  bool result = false;
  if (buffer && StrLength(narrow) < size) {
    StrCopy(buffer, narrow);
    result = ExpandVariables(buffer, size);
    char16_t* wide = nullptr;
    u32 units = buffer[0] ? Utf8ToWide(buffer, &wide) : 0;
    if (!buffer[0]) {
      text[0] = 0;
    } else if (wide && units && units < capacity) {
      std::memcpy(text, wide, (units + 1) * sizeof(char16_t));
    } else {
      result = false;
    }
    std::free(wide);
  }
  std::free(buffer);
  std::free(narrow);
  return result;
}

char* ExpandVariablesDup(char* text) {
  if (!text || !StrFindChar(text, '{') || StrLength(text) >= kDupSize) return text;
  char* copy = static_cast<char*>(std::calloc(kDupSize, 1));
  if (!copy) return text;
  StrCopy(copy, text);
  if (!ExpandVariables(copy, kDupSize)) {
    std::free(copy);
    return text;
  }
  std::free(text);
  return copy;
}
