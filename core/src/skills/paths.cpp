// Path comparisons: lenient canonical forms, component equality and prefixes, links and the store.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/names.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/resolution_memo.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace {

// The components that count for equality, read from the text one at a time without copying:
// the root "/" when the path has one, then each name, "." and empty names (repeated or trailing
// separators) dropped. Every listing compares each skill's folder with many others, so these
// comparisons make no copies.
class SignificantComponents {
 public:
  explicit SignificantComponents(std::string_view text) : text_(text) {}

  // The next component, or none past the last one.
  std::optional<std::string_view> next() {
    if (at_ == 0 && text_.starts_with('/')) {
      at_ = 1;
      return text_.substr(0, 1);
    }
    while (at_ < text_.size()) {
      std::size_t end = text_.find('/', at_);
      if (end == std::string_view::npos) end = text_.size();
      const std::string_view name = text_.substr(at_, end - at_);
      at_ = end + 1;
      if (!name.empty() && name != ".") return name;
    }
    at_ = text_.size() + 1;
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

namespace {

// The last few lenient canonical forms found inside one resolution scope: the library folders are
// asked for once per skill and per probe in a listing, and inside a scope their answer is fixed.
struct LenientAnswers {
  struct Answer {
    std::string asked;
    std::filesystem::path canonical;
    std::uint64_t used = 0;  // when last asked, so the least recently asked gives way
  };
  std::uint64_t scope = 0;
  std::uint64_t clock = 0;
  std::array<Answer, 4> answers;
};

thread_local LenientAnswers lenient_answers;

std::filesystem::path canonicalize_lenient_walk(const std::filesystem::path& path);

}  // namespace

namespace {

// The remembered answer for the path text, or the slot to remember it in.
LenientAnswers::Answer* lenient_answer_find(std::string_view asked, std::uint64_t scope,
                                            LenientAnswers::Answer*& oldest) {
  LenientAnswers& cache = lenient_answers;
  if (cache.scope != scope) cache = LenientAnswers{scope, 0, {}};
  ++cache.clock;
  oldest = &cache.answers[0];
  for (LenientAnswers::Answer& answer : cache.answers) {
    if (answer.used != 0 && answer.asked == asked) {
      answer.used = cache.clock;
      return &answer;
    }
    if (answer.used < oldest->used) oldest = &answer;
  }
  return nullptr;
}

}  // namespace

bool PathComponentsLess::operator()(std::string_view x, std::string_view y) const {
  // Two absolute paths whose text holds no repeated separator up to where they first differ
  // have the same components there as the path iterator gives (a trailing "/" included, as its
  // empty last name): their order is the byte order with "/" below every other byte. Listings
  // compare every skill folder with many others, so this one pass is taken whenever it applies.
  if (x.starts_with('/') && y.starts_with('/')) {
    const std::size_t shared = std::min(x.size(), y.size());
    // Skill folders share long leading text: the first difference is found eight bytes at a time.
    std::size_t at = 0;
    while (at + 8 <= shared && std::memcmp(x.data() + at, y.data() + at, 8) == 0) at += 8;
    while (at < shared && x[at] == y[at]) ++at;
    const bool after_slash = at > 0 && x[at - 1] == '/';
    const bool doubled = x.substr(0, at).find("//") != std::string_view::npos;
    const auto doubled_at = [&](std::string_view text) {
      return at < text.size() && text[at] == '/' &&
             (after_slash || (at + 1 < text.size() && text[at + 1] == '/'));
    };
    if (!doubled && !doubled_at(x) && !doubled_at(y)) {
      if (at == shared) return x.size() < y.size();
      const auto rank = [](char c) {
        return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
      };
      return rank(x[at]) < rank(y[at]);
    }
  }
  const std::filesystem::path a(x);
  const std::filesystem::path b(y);
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const std::filesystem::path& p, const std::filesystem::path& q) {
        return p.native() < q.native();
      });
}

std::filesystem::path canonicalize_lenient(const std::filesystem::path& path) {
  const std::uint64_t scope = platform::resolution_memo_scope_id();
  // A relative path depends on the working folder, which the scope does not hold still.
  if (scope == 0 || !path.native().starts_with('/')) return canonicalize_lenient_walk(path);
  LenientAnswers::Answer* oldest = nullptr;
  if (LenientAnswers::Answer* found = lenient_answer_find(path.native(), scope, oldest)) {
    return found->canonical;
  }
  std::filesystem::path out = canonicalize_lenient_walk(path);
  *oldest = LenientAnswers::Answer{path.native(), out, lenient_answers.clock};
  return out;
}

std::string path_text_join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

const std::filesystem::path& canonicalize_lenient_kept(const std::filesystem::path& home,
                                                       std::string_view relative) {
  thread_local std::filesystem::path fresh;
  const std::uint64_t scope = platform::resolution_memo_scope_id();
  if (scope == 0 || !home.native().starts_with('/')) {
    fresh = canonicalize_lenient_walk(home / std::filesystem::path(relative));
    return fresh;
  }
  // The text of home / relative, without making a path of it first.
  thread_local std::string asked;
  asked.assign(home.native());
  if (!asked.ends_with('/')) asked += '/';
  asked.append(relative);
  LenientAnswers::Answer* oldest = nullptr;
  if (LenientAnswers::Answer* found = lenient_answer_find(asked, scope, oldest)) {
    return found->canonical;
  }
  *oldest = LenientAnswers::Answer{asked, canonicalize_lenient_walk(std::filesystem::path(asked)),
                                   lenient_answers.clock};
  return oldest->canonical;
}

namespace {

std::filesystem::path canonicalize_lenient_walk(const std::filesystem::path& path) {
  // Walk up until an ancestor resolves; the names passed on the way come back in path order.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = path;
  for (;;) {
    if (auto canonical = platform::canonical_path_of(current.native())) {
      std::filesystem::path out(std::move(*canonical));
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
    const std::filesystem::path name = current.filename();
    const std::filesystem::path parent = current.parent_path();
    // A path ending in a root or ".." has no last name to set aside.
    if (name.empty() || name == "." || name == ".." || parent.empty() || parent == current) {
      return path;
    }
    missing.push_back(name);
    current = parent;
  }
}

}  // namespace

bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  SignificantComponents left(a.native());
  SignificantComponents right(b.native());
  for (;;) {
    const auto x = left.next();
    const auto y = right.next();
    if (!x || !y) return !x && !y;
    if (*x != *y) return false;
  }
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  SignificantComponents whole(path.native());
  SignificantComponents lead(prefix.native());
  for (;;) {
    const auto y = lead.next();
    if (!y) return true;
    const auto x = whole.next();
    if (!x || *x != *y) return false;
  }
}

}  // namespace kestrom::core

namespace kestrom::core {

namespace {
namespace texts = skills_texts;
}  // namespace

bool same_existing_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ca = platform::canonical_path_of(a.native());
  if (!ca) return false;
  auto cb = platform::canonical_path_of(b.native());
  if (!cb) return false;
  return path_components_equal(*ca, *cb);
}

bool link_resolves_to(const std::filesystem::path& path, const std::filesystem::path& target) {
  auto canonical = platform::canonical_path_of(path.native());
  return canonical && path_components_equal(*canonical, target);
}

bool resolves_same(const std::filesystem::path& path, const std::filesystem::path& target) {
  return platform::path_is_link(path.native()) && link_resolves_to(path, target);
}

std::filesystem::path path_normalize_lexical(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> names;
  std::filesystem::path lead;  // the root, kept apart so ".." never takes it back
  for (const auto& part : path) {
    if (part == path.root_path() && names.empty() && lead.empty() && path.has_root_path()) {
      lead = part;
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(part);
    }
  }
  std::filesystem::path out = lead;
  for (const auto& name : names) out /= name;
  return out;
}

bool in_personal_store(const std::filesystem::path& home, const std::filesystem::path& path) {
  return path_starts_with(path, canonicalize_lenient_kept(home, agents_texts::kPersonalStore));
}

}  // namespace kestrom::core
