// Match conditions and the process-wide list of named match expressions.
#include "core/Match.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/ExpandFamilies.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/TextList.h"

namespace {

constexpr u32 kSideSize = 2560;  // expanded comparison sides, terminator included
constexpr u32 kMaxReferenceDepth = 16;

// The list is published and freed under this lock, but read from the
// configuration outside it: a configuration read may evaluate conditions
// that come back here. Evaluation works on a copy so that another thread
// may free the list meanwhile. Conditions evaluated while this thread
// loads the list see none.
std::mutex g_matchLock;
char** g_matchList = nullptr;
thread_local bool t_loading = false;

// Named references evaluating named references: bounded, so that an entry
// that names itself ends as false.
thread_local u32 t_referenceDepth = 0;

bool LoadMatchList(char*** list);

// Publishes a loaded list unless another thread was first (then frees it).
void Publish(char** list) {
  if (!g_matchList) {
    g_matchList = list;
  } else {
    TextListFree(&list);
  }
}

// A copy of the list, loaded first when needed; the copy is taken under
// the same lock that publishes, so a free in between cannot empty it.
std::vector<std::string> CopyMatchList() {
  std::vector<std::string> copy;
  auto take = [&copy] {
    for (char** entry = g_matchList; entry && *entry; ++entry) copy.emplace_back(*entry);
  };
  {
    std::lock_guard<std::mutex> guard(g_matchLock);
    if (g_matchList || t_loading) {
      take();
      return copy;
    }
  }
  t_loading = true;
  char** list = nullptr;
  bool loaded = LoadMatchList(&list);
  t_loading = false;
  std::lock_guard<std::mutex> guard(g_matchLock);
  if (loaded) {
    Publish(list);
  } else {
    TextListFree(&list);
  }
  take();
  return copy;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Trimmed(std::string text) {
  size_t end = text.size();
  while (end && IsBlank(text[end - 1])) --end;
  size_t start = 0;
  while (start < end && IsBlank(text[start])) ++start;
  return text.substr(start, end - start);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Takes a leading '!' off the text; true when there was one.
bool TakeNot(std::string* text) {
  if (text->empty() || (*text)[0] != '!') return false;
  text->erase(0, 1);
  return true;
}

class CMatchEvaluator {
 public:
  CMatchEvaluator(TokenListEntry* token, const CertListEntry* node) : token_(token), node_(node) {}

  bool Condition(const char* text);
  bool ConditionList(const char* text);
  bool Comparison(const char* text);

 private:
  bool Part(const std::string& part);
  bool Group(const std::string& group);
  bool Term(std::string term);
  bool Reference(const std::string& term);
  bool ExpandSide(const std::string& side, std::string* out);

  TokenListEntry* token_;
  const CertListEntry* node_;
};

// Exactly one reference: '{' at the start (after an optional '!') whose
// matching '}' ends the text.
bool IsOneReference(const char* text) {
  if (*text == '!') ++text;
  if (*text != '{') return false;
  u32 depth = 0;
  for (const char* at = text; *at; ++at) {
    if (*at == '{') ++depth;
    if (*at == '}' && --depth == 0) return at[1] == 0;
  }
  return false;
}

bool CMatchEvaluator::Condition(const char* text) {
  if (!text) return false;
  u32 size = StrLength(text) + 1;
  std::vector<char> copy(text, text + size);
  static constexpr const char* kNormalise[][2] = {
      {" !", "!"},         {"} ", "}"},      {" {", "{"},        {"}and{", "}\t{"},
      {"}and!{", "}\t!{"}, {"}or{", "}\n{"}, {"}or!{", "}\n!{"},
  };
  // Every replacement is shorter than its search text, so all fit.
  for (const auto& pair : kNormalise) StrReplaceAll(copy.data(), size, pair[0], pair[1]);
  const char* normal = copy.data();
  if (StrFindChar(normal, '\t') || StrFindChar(normal, '\n') || IsOneReference(normal)) {
    return ConditionList(normal);
  }
  return Comparison(normal);
}

bool CMatchEvaluator::ConditionList(const char* text) {
  if (!text || !text[0]) return true;
  std::string all = text;
  size_t semicolon = all.find(';');
  std::string include = all.substr(0, semicolon);
  if (TakeNot(&include)) return !Part(include);
  if (!Part(include)) return false;
  return semicolon == std::string::npos || !Part(all.substr(semicolon + 1));
}

bool CMatchEvaluator::Part(const std::string& part) {
  for (std::string group : Split(part, '\n')) {
    group = Trimmed(group);
    bool negate = TakeNot(&group);
    if (Group(group) != negate) return true;
  }
  return false;
}

bool CMatchEvaluator::Group(const std::string& group) {
  for (const std::string& term : Split(group, '\t')) {
    if (!Term(Trimmed(term))) return false;
  }
  return true;
}

bool CMatchEvaluator::Term(std::string term) {
  bool negate = TakeNot(&term);
  bool holds = term == "*" || Reference(term);
  return holds != negate;
}

// An entry '{name} expression' of the Match list whose name equals the
// term, tried in list order.
bool CMatchEvaluator::Reference(const std::string& term) {
  if (term.size() < 2 || term[0] != '{' || term.back() != '}') return false;
  if (t_referenceDepth >= kMaxReferenceDepth) return false;
  struct DepthStep {
    DepthStep() { ++t_referenceDepth; }
    ~DepthStep() { --t_referenceDepth; }
  } step;
  for (const std::string& entry : CopyMatchList()) {
    size_t close = entry.find('}');
    if (close == std::string::npos || entry.compare(0, close + 1, term) != 0) continue;
    size_t start = close + 1;
    while (start < entry.size() && entry[start] == ' ') ++start;
    if (Condition(entry.c_str() + start)) return true;
  }
  return false;
}

bool CMatchEvaluator::ExpandSide(const std::string& side, std::string* out) {
  std::vector<char> buffer(kSideSize, 0);
  std::memcpy(buffer.data(), side.data(), side.size());
  if (side.find('%') != std::string::npos && UrlDecodeInPlace(buffer.data(), kSideSize) == 0) return false;
  ExpandServices services = expand_internal::SnapshotServices();
  const CDerCertificate* certificate =
      node_ && services.nodeCertificate ? services.nodeCertificate(node_) : nullptr;
  if (!ExpandVariablesEx(buffer.data(), kSideSize, token_, certificate, nullptr, true, true)) return false;
  *out = buffer.data();
  return true;
}

bool HasDot(const std::string& text) { return text.find('.') != std::string::npos; }

bool CMatchEvaluator::Comparison(const char* text) {
  if (!text) return false;
  std::string all = text;
  size_t at = all.find('=');
  for (char candidate : {'>', '<', '&'}) {
    if (at == std::string::npos) at = all.find(candidate);
  }
  if (at == std::string::npos) return false;
  char op = all[at];
  std::string left = all.substr(0, at);
  bool negate = (op == '=' || op == '&') && !left.empty() && left.back() == '!';
  if (negate) left.pop_back();
  while (!left.empty() && left.back() == ' ') left.pop_back();
  std::string right = all.substr(at + 1);
  size_t lead = right.find_first_not_of(' ');
  right.erase(0, lead == std::string::npos ? right.size() : lead);
  if (left.empty() || left.size() >= kSideSize || right.size() >= kSideSize) return false;
  std::string a;
  std::string b;
  if (!ExpandSide(left, &a) || !ExpandSide(right, &b)) return false;
  bool holds = false;
  switch (op) {
    case '=':
      if (b.find('*') != std::string::npos) {
        holds = StrMatchWildcard(a.c_str(), b.c_str());
      } else if (a.find('*') != std::string::npos) {
        holds = StrMatchWildcard(b.c_str(), a.c_str());
      } else {
        holds = a == b;
      }
      return holds != negate;
    case '&': {
      i64 mask = TextToNumber(b.c_str());
      return ((TextToNumber(a.c_str()) & mask) == mask) != negate;
    }
    default:
      break;
  }
  // '<' and '>': two non-empty, different sides, as versions or numbers.
  if (a.empty() || b.empty() || a == b) return false;
  bool greater = op == '>';
  if (HasDot(a) || HasDot(b)) return VersionIsLess(a.c_str(), b.c_str(), greater);
  i64 x = TextToNumber(a.c_str());
  i64 y = TextToNumber(b.c_str());
  return greater ? x > y : x < y;
}

bool LoadMatchList(char*** list) {
  if (!ContextGet()) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  TextListAppend(list, "-");
  u32 counter = 0;
  while (const char* value = config->GetNumbered("Match", &counter)) TextListAppend(list, value);
  ReleaseConfig(config);
  return true;
}

template <typename F>
bool Guarded(F evaluate) {
  try {
    return evaluate();
  } catch (...) {
    return false;
  }
}

}  // namespace

bool EvaluateCondition(TokenListEntry* token, const CertListEntry* node, const char* text) {
  return Guarded([&] { return CMatchEvaluator(token, node).Condition(text); });
}

bool EvaluateConditionList(TokenListEntry* token, const CertListEntry* node, const char* text) {
  return Guarded([&] { return CMatchEvaluator(token, node).ConditionList(text); });
}

bool EvaluateComparison(TokenListEntry* token, const CertListEntry* node, const char* text) {
  return Guarded([&] { return CMatchEvaluator(token, node).Comparison(text); });
}

char** GetMatchList() {
  {
    std::lock_guard<std::mutex> guard(g_matchLock);
    if (g_matchList || t_loading) return g_matchList;
  }
  t_loading = true;
  char** list = nullptr;
  bool loaded = LoadMatchList(&list);
  t_loading = false;
  std::lock_guard<std::mutex> guard(g_matchLock);
  if (loaded) {
    Publish(list);
  } else {
    TextListFree(&list);
  }
  return g_matchList;
}

void FreeMatchList() {
  std::lock_guard<std::mutex> guard(g_matchLock);
  TextListFree(&g_matchList);
}
