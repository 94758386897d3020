/*
 * Answers yes-or-no questions about queued operations, group writes, publication fields and path
 * texts, and decodes base64url text. The functions work on their arguments alone and keep no state
 * between calls; partition_drop_skill_entries is the one that changes what it is given. The queue
 * questions compare kinds, flags and ids, and ids held in a write's JSON body are tested for
 * presence and type before they are compared.
 */
#include "kestrom/contracts/predicates.hpp"

#include <sodium.h>

#include <algorithm>

#include "kestrom/contracts/utf8.hpp"

namespace kestrom::contracts {

namespace {

// An absent value matches no text, not even an empty one.
bool equals(const std::optional<std::string>& value, std::string_view text) {
  return value.has_value() && *value == text;
}

bool characters_between(std::string_view text, std::size_t low, std::size_t high) {
  // Counts Unicode scalar values, not bytes. When no count comes back the text fails, whatever the
  // range.
  const auto count = utf8_scalar_count(text);
  return count && *count >= low && *count <= high;
}

// Components of a path text where both "/" and "\" separate; empty components vanish.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final component is also pushed.
  // Example: "a\b//c" gives "a", "b", "c". The views point into text, and "." and ".." stay as
  // they are.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool rooted(std::string_view text) {
  return !text.empty() && (text.front() == '/' || text.front() == '\\');
}

}  // namespace

bool slug_valid(std::string_view slug) {
  if (slug.empty() || slug.size() > kSlugMaxBytes) return false;
  bool after_dash = true;  // a leading "-" is an empty group
  for (const char c : slug) {
    if (c == '-') {
      if (after_dash) return false;
      after_dash = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_dash = false;
    } else {
      return false;
    }
  }
  // Still true here after a trailing dash, so "ab-" fails, as "-ab" and "a--b" did in the loop.
  return !after_dash;
}

bool exclusions_contain(const ExclusionSets& sets, std::string_view group_id,
                        std::string_view skill_id) {
  // An excluded group covers all its skills; otherwise the exact pair of group and skill must be
  // listed.
  if (sets.groups.contains(std::string(group_id))) return true;
  return sets.skills.contains({std::string(group_id), std::string(skill_id)});
}

void partition_drop_skill_entries(std::vector<PendingOperation>& retained,
                                  std::map<std::string, StoredResponse>& receipts,
                                  const std::optional<std::string>& skill_id) {
  if (!skill_id) return;
  std::vector<std::string> keys;
  // Only a restore that is blocked because its revision was removed, and whose outcome is not
  // marked uncertain, is dropped. Its keys are copied out here because the operation no longer
  // exists once erase_if returns.
  std::erase_if(retained, [&](const PendingOperation& op) {
    const bool drop = op.kind == OperationKind::Restore && !op.uncertain &&
                      equals(op.blocked, "revision_removed") && equals(op.skill_id, *skill_id);
    if (drop) keys.insert(keys.end(), op.keys.begin(), op.keys.end());
    return drop;
  });
  // The stored responses go together with the operations they belong to, so none stays behind for
  // a dropped one.
  for (const std::string& key : keys) receipts.erase(key);
}

bool queued_cloud_deleted_match(const PendingOperation& operation, std::string_view skill_id,
                                const std::map<std::string, StoredResponse>& receipts) {
  if (!equals(operation.skill_id, skill_id)) return false;
  if (operation.kind != OperationKind::Content || !operation.automatic) return false;
  if (!equals(operation.blocked, "cloud_deleted")) return false;
  // Any sign of progress or of a tie to a conflict rules the operation out: a later step, an
  // uncertain outcome or a superseded conflict.
  if (operation.step != 0 || operation.uncertain || !operation.supersedes.empty()) return false;
  // One stored response under any of the keys is enough to refuse. An operation without keys
  // passes this test.
  return std::none_of(operation.keys.begin(), operation.keys.end(),
                      [&](const std::string& key) { return receipts.contains(key); });
}

bool operation_refers_to_conflict(const PendingOperation& candidate,
                                  const PendingOperation& current, std::string_view conflict_id,
                                  std::string_view revision_id) {
  // An operation never counts as referring to its own conflict.
  if (candidate.id == current.id) return false;
  if (candidate.skill_id != current.skill_id) return false;
  if (equals(candidate.reference_id, conflict_id)) return true;
  return std::any_of(
      candidate.supersedes.begin(), candidate.supersedes.end(), [&](const SupersededConflict& s) {
        // Either id is enough, so a superseded conflict is also found by its candidate revision
        // when the conflict id differs.
        return s.conflict_id == conflict_id || s.candidate_revision_id == revision_id;
      });
}

namespace {

bool write_takes_skill_from_source(const GroupWrite& write, std::string_view skill_id) {
  // Matches a body such as {"source": {"skillId": "s1"}} for "s1". A missing member or an id that
  // is not a string gives false.
  const json::Value* source = write.body.find("source");
  if (source == nullptr) return false;
  const json::Value* id = source->find("skillId");
  return id != nullptr && id->is_string() && id->as_string() == skill_id;
}

template <typename Test>
bool either_list_any(std::span<const GroupWrite> first, std::span<const GroupWrite> second,
                     Test test) {
  return std::any_of(first.begin(), first.end(), test) ||
         std::any_of(second.begin(), second.end(), test);
}

}  // namespace

bool group_write_moves_skill(const GroupWrite& write, std::string_view skill_id) {
  return write.kind == FollowOperationKind::Move && write_takes_skill_from_source(write, skill_id);
}

bool conflict_resolution_queued(std::span<const GroupWrite> first,
                                std::span<const GroupWrite> second,
                                const std::optional<std::string>& skill_id,
                                std::string_view conflict_id) {
  return either_list_any(first, second, [&](const GroupWrite& write) {
    if (write.kind != FollowOperationKind::Resolve && write.kind != FollowOperationKind::Discard) {
      return false;
    }
    // The skill comes from the write itself here, not from "source" in the body as it does for
    // moves and copies; only the conflict id is read from the body.
    if (write.skill_id != skill_id) return false;
    const json::Value* conflict = write.body.find("conflictId");
    return conflict != nullptr && conflict->is_string() && conflict->as_string() == conflict_id;
  });
}

bool skill_move_or_copy_queued(std::span<const GroupWrite> first,
                               std::span<const GroupWrite> second, std::string_view skill_id) {
  return either_list_any(first, second, [&](const GroupWrite& write) {
    return (write.kind == FollowOperationKind::Move || write.kind == FollowOperationKind::Copy) &&
           write_takes_skill_from_source(write, skill_id);
  });
}

bool skill_move_queued(std::span<const GroupWrite> first, std::span<const GroupWrite> second,
                       std::string_view skill_id) {
  return either_list_any(first, second, [&](const GroupWrite& write) {
    return group_write_moves_skill(write, skill_id);
  });
}

bool publication_fields_valid(const PublicationFields& fields) {
  // Limits count characters, so a title of 100 two-byte letters passes at 200 bytes. The summary
  // alone may be empty. An absent credit or slug is fine, but one that is present must pass its
  // own test.
  if (!characters_between(fields.title, 1, 100)) return false;
  if (!characters_between(fields.summary, 0, 1024)) return false;
  if (!characters_between(fields.license, 1, 500)) return false;
  if (fields.source_credit && !characters_between(*fields.source_credit, 1, 2048)) return false;
  if (fields.slug && !slug_valid(*fields.slug)) return false;
  return true;
}

std::optional<std::string> base64url_text_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Each four characters give three bytes, and the extra three cover a shorter tail. Example:
  // "aGk" gets 0 * 3 + 3 = 3 bytes of room and decodes to the two bytes of "hi".
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and still
  // reports success, so end must be compared with the end of the text.
  const char* end = nullptr;
  // libsodium refuses a lone last character and set bits below the last byte.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool parent_is(std::string_view path, std::string_view folder) {
  auto parts = components(path);
  if (parts.empty()) return false;
  parts.pop_back();
  if (parts.empty() && !rooted(path)) return false;  // a bare name has no parent
  // Compares text only, without looking at the disk. "/a" has the parent "/", since both are
  // rooted and have no components left; "x\y" has the parent "x", but not "/x".
  return rooted(path) == rooted(folder) && parts == components(folder);
}

}  // namespace kestrom::contracts
