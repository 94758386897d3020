#include "kestrom/contracts/stored/partition.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <type_traits>

#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/texts.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/validators.hpp"

namespace kestrom::contracts {

Partition partition_document_new(std::string_view issuer, const Account& account) {
  Partition partition;
  partition.schema = 1;
  partition.issuer = std::string(issuer);
  partition.account = account;
  partition.needs_snapshot = true;
  return partition;
}

Result<std::string, std::string> partition_document_write(const Partition& partition) {
  return detail::text_with_utf8_paths(json::to_json(partition));
}

namespace {

enum class Members : std::uint8_t { Every, ThoseThatDiffer };

// One member of a record (the document, or its follows record) as the compact writer puts it
// between the record's braces, or nothing when the member is left out.
template <typename R, std::size_t I>
std::string member_text(const R& record) {
  std::string text;
  json::Writer writer(text);
  writer.begin_object();
  json::detail::write_field<R, I>(writer, record);
  writer.end_object();
  return text.substr(1, text.size() - 2);
}

// One entry of a map as the compact writer puts it between the map's braces: `"key":value`.
template <typename V>
std::string map_entry_text(const std::string& key, const V& value) {
  std::string text;
  json::Writer writer(text);
  writer.begin_object();
  writer.key(key);
  json::Codec<V>::write(writer, value);
  writer.end_object();
  return text.substr(1, text.size() - 2);
}

// The entry's text, or nothing when it is not UTF-8 (entries are cut at ASCII bytes, so the map
// is UTF-8 exactly when every entry is).
template <typename V>
std::optional<std::string> entry_text(const std::string& key, const V& value) {
  std::string text = map_entry_text(key, value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

template <typename T>
struct IsStringKeyedMap : std::false_type {};
template <typename V>
struct IsStringKeyedMap<std::map<std::string, V>> : std::true_type {};

// Whether a member was written again, kept as it was, or could not be written (a path that is
// not UTF-8).
enum class Rewrite : std::uint8_t { Changed, Kept, NotUtf8 };

template <std::size_t I>
void map_member_join(PartitionTextCache& cache);

// A map member written whole from the document's map, which the cache's copy becomes; any entry
// may have changed, and which is not known, unless `members` is Every (a whole write copies the
// document into the cache after its members).
template <std::size_t I>
Rewrite map_rewritten_whole(const Partition& partition, PartitionTextCache& cache,
                            Members members) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const auto& wanted = partition.*field.member;
  std::vector<std::string> next;
  std::vector<std::string> next_keys;
  next.reserve(wanted.size());
  next_keys.reserve(wanted.size());
  for (const auto& [key, value] : wanted) {
    auto text = entry_text(key, value);
    if (!text) return Rewrite::NotUtf8;
    next.push_back(std::move(*text));
    next_keys.push_back(key);
  }
  if (members != Members::Every) {
    cache.written.*field.member = wanted;
    PartitionTextCache::EntryChanges changes;
    changes.listed = false;
    changes.rewrite = cache.rewrites + 1;
    cache.entry_changes[I] = std::move(changes);
  }
  cache.entry_texts[I] = std::move(next);
  cache.entry_keys[I] = std::move(next_keys);
  map_member_join<I>(cache);
  return Rewrite::Changed;
}

// A map member written from its entries' texts, writing again only the entries that differ from
// the cache's copy of the map and bringing that copy to the document's. A placement changes a few
// mappings among a thousand, a received revision one cloud record: the rest are copied. Its key
// comes first, as write_field puts it.
template <std::size_t I>
Rewrite map_rewritten(const Partition& partition, PartitionTextCache& cache, Members members) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const auto& wanted = partition.*field.member;
  auto& held = cache.written.*field.member;
  std::vector<std::string>& texts = cache.entry_texts[I];
  std::vector<std::string>& keys_of = cache.entry_keys[I];
  // Texts that do not line up with the held entries are never trusted.
  if (members == Members::Every || texts.size() != held.size()) {
    return map_rewritten_whole<I>(partition, cache, members);
  }
  // Keys that do not line up with the texts are taken from the held entries instead.
  const bool keys_aligned = keys_of.size() == texts.size();
  PartitionTextCache::EntryChanges changes;
  std::vector<std::string> next;
  std::vector<std::string> next_keys;
  // Both maps in key order, side by side, in one walk: each wanted entry is kept, changed or
  // new, and each held entry passed over is gone. Most writes (an idle pass's among them)
  // change no entry at all, so the next texts are gathered only from the first difference on:
  // up to it the two maps are entry for entry the same.
  bool differs = false;
  auto at = held.begin();
  std::size_t text_at = 0;
  const auto difference_met = [&] {
    if (differs) return;
    differs = true;
    next.reserve(wanted.size());
    next_keys.reserve(wanted.size());
    for (std::size_t k = 0; k < text_at; ++k) next.push_back(std::move(texts[k]));
    if (keys_aligned) {
      for (std::size_t k = 0; k < text_at; ++k) next_keys.push_back(std::move(keys_of[k]));
    } else {
      // Nothing held was changed before the first difference.
      auto before = held.begin();
      for (std::size_t k = 0; k < text_at; ++k, ++before) next_keys.push_back(before->first);
    }
  };
  const auto gone = [&] {
    difference_met();
    changes.dropped.push_back(at->first);
    at = held.erase(at);
    ++text_at;
  };
  const auto added = [&](const std::string& key, std::string&& text) {
    difference_met();
    changes.written.push_back({key, next.size()});
    next.push_back(std::move(text));
    next_keys.push_back(key);
  };
  for (const auto& [key, value] : wanted) {
    while (at != held.end() && at->first < key) gone();
    if (at != held.end() && at->first == key) {
      if (at->second == value) {
        if (differs) {
          next.push_back(std::move(texts[text_at]));
          next_keys.push_back(keys_aligned ? std::move(keys_of[text_at]) : at->first);
        }
      } else {
        auto text = entry_text(key, value);
        if (!text) return Rewrite::NotUtf8;
        added(key, std::move(*text));
        at->second = value;
      }
      ++at;
      ++text_at;
      continue;
    }
    auto text = entry_text(key, value);
    if (!text) return Rewrite::NotUtf8;
    added(key, std::move(*text));
    held.emplace_hint(at, key, value);
  }
  while (at != held.end()) gone();
  if (!differs) return Rewrite::Kept;
  // The changes of the rewrite this write makes, if it makes one.
  changes.rewrite = cache.rewrites + 1;
  cache.entry_changes[I] = std::move(changes);
  texts = std::move(next);
  keys_of = std::move(next_keys);
  map_member_join<I>(cache);
  return Rewrite::Changed;
}

// The member's text from its entries' texts between `open` and `close` (a map's braces, a
// list's brackets); nothing when it is left out empty.
template <std::size_t I>
void entries_member_join(PartitionTextCache& cache, char open, char close) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const std::vector<std::string>& texts = cache.entry_texts[I];
  std::string& out = cache.member_texts[I];
  out.clear();
  if (field.omit_empty && texts.empty()) return;
  std::size_t size = field.key.size() + 5;
  for (const std::string& text : texts) size += text.size() + 1;
  out.reserve(size);
  {
    json::Writer writer(out);
    writer.begin_object();
    writer.key(field.key);
  }
  out.erase(0, 1);  // the brace before the key
  out.push_back(open);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    if (n > 0) out.push_back(',');
    out += texts[n];
  }
  out.push_back(close);
}

// The map member's text from its entries' texts.
template <std::size_t I>
void map_member_join(PartitionTextCache& cache) {
  entries_member_join<I>(cache, '{', '}');
}

// map_rewritten for a map of which only the entries under `keys` (ascending) may differ from the
// cache's copy, as its caller knows: only those are compared. Each key's text is found by a
// search of the texts' keys and its entry by a search of the map; the texts of the rest stay
// where they are.
template <std::size_t I>
Rewrite map_rewritten_at_keys(const Partition& partition, PartitionTextCache& cache,
                              const std::set<std::string>& keys) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const auto& wanted = partition.*field.member;
  auto& held = cache.written.*field.member;
  std::vector<std::string>& texts = cache.entry_texts[I];
  std::vector<std::string>& keys_of = cache.entry_keys[I];
  // Texts or keys that do not line up with the held entries are never trusted.
  if (texts.size() != held.size() || keys_of.size() != texts.size()) {
    return map_rewritten<I>(partition, cache, Members::ThoseThatDiffer);
  }
  PartitionTextCache::EntryChanges changes;
  bool differs = false;
  // The keys ascend, so a text put in or taken out moves only texts after every place recorded
  // before it: each recorded place is where its text ends.
  for (const std::string& key : keys) {
    const auto found = wanted.find(key);
    const auto place = std::lower_bound(keys_of.begin(), keys_of.end(), key);
    const auto text_at = static_cast<std::size_t>(place - keys_of.begin());
    const auto at = held.find(key);
    const bool is_held = at != held.end();
    if (is_held != (place != keys_of.end() && *place == key)) {
      // The keys do not stand for the held entries after all: the map is written whole.
      return map_rewritten_whole<I>(partition, cache, Members::ThoseThatDiffer);
    }
    if (found == wanted.end()) {
      if (!is_held) continue;
      differs = true;
      changes.dropped.push_back(key);
      held.erase(at);
      texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(text_at));
      keys_of.erase(place);
      continue;
    }
    if (is_held && at->second == found->second) continue;
    auto text = entry_text(key, found->second);
    if (!text) return Rewrite::NotUtf8;
    differs = true;
    changes.written.push_back({key, text_at});
    if (is_held) {
      texts[text_at] = std::move(*text);
      at->second = found->second;
    } else {
      texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(text_at), std::move(*text));
      keys_of.insert(place, key);
      held.emplace(key, found->second);
    }
  }
  if (!differs) return Rewrite::Kept;
  changes.rewrite = cache.rewrites + 1;
  cache.entry_changes[I] = std::move(changes);
  map_member_join<I>(cache);
  return Rewrite::Changed;
}

// The follows member's text from the texts of its own members.
template <std::size_t I>
void follows_member_join(PartitionTextCache& cache) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const std::vector<std::string>& texts = cache.entry_texts[I];
  std::string& out = cache.member_texts[I];
  out.clear();
  {
    json::Writer writer(out);
    writer.begin_object();
    writer.key(field.key);
  }
  out.erase(0, 1);  // the brace before the key
  out.push_back('{');
  bool first = true;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    if (!first) out.push_back(',');
    out += text;
    first = false;
  }
  out.push_back('}');
}

// The follows member written from its own members' texts, writing again only those that differ
// from the cache's copy: every follows run records its summary time, beside the groups' records
// that an idle run leaves as they were. Its key comes first, as write_field puts it.
template <std::size_t I, std::size_t... J>
Rewrite follows_rewritten(const Partition& partition, PartitionTextCache& cache, Members members,
                          std::index_sequence<J...>) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const FollowState& wanted = partition.*field.member;
  FollowState& held = cache.written.*field.member;
  std::vector<std::string>& texts = cache.entry_texts[I];
  // Texts that do not line up with the record's members are never trusted.
  const bool whole = members == Members::Every || texts.size() != sizeof...(J);
  if (whole) texts.assign(sizeof...(J), std::string());
  bool changed = whole;
  const auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    const auto member = json::field_at<K>(json::Record<FollowState>::fields).member;
    if (!whole && held.*member == wanted.*member) return true;
    std::string text = member_text<FollowState, K>(wanted);
    // Members are cut at ASCII bytes, as the document's are.
    if (!is_valid_utf8(text)) return false;
    texts[K] = std::move(text);
    // A whole write copies the document into the cache after its members.
    if (!whole) held.*member = wanted.*member;
    changed = true;
    return true;
  };
  if (!(one(std::integral_constant<std::size_t, J>{}) && ...)) return Rewrite::NotUtf8;
  if (!changed) return Rewrite::Kept;
  follows_member_join<I>(cache);
  return Rewrite::Changed;
}

template <typename T>
struct IsOperationList : std::false_type {};
template <>
struct IsOperationList<std::vector<PendingOperation>> : std::true_type {};

// One operation of a list as the compact writer puts it between the list's brackets.
std::optional<std::string> operation_text(const PendingOperation& op) {
  std::string text;
  json::Writer writer(text);
  json::Codec<PendingOperation>::write(writer, op);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A list of operations written from its operations' texts, writing again only those that differ
// from the cache's copy, each found there by its id: a queue step changes one operation of a
// thousand, and the rest are copied. The changes name each operation written again or added by
// its id and place, and each one gone by its id; operations whose ids repeat are never matched,
// and the list's changes are then not `listed`. Most writes keep the list's order, so each
// operation is first looked for where the one before it was found, plus one; the ids are
// searched only where that misses, and the held operations are moved, not copied, into the
// next copy: a step's commit then costs one comparison of each operation and no copy of it.
template <std::size_t I>
Rewrite operations_rewritten(const Partition& partition, PartitionTextCache& cache,
                             Members members) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const std::vector<PendingOperation>& wanted = partition.*field.member;
  std::vector<PendingOperation>& held = cache.written.*field.member;
  std::vector<std::string>& texts = cache.entry_texts[I];
  // Texts that do not line up with the held operations are never trusted.
  const bool whole = members == Members::Every || texts.size() != held.size();
  // The held ids in byte order with their places, for the operations not found in order.
  std::vector<std::pair<std::string_view, std::size_t>> held_by_id;
  bool ids_repeat = false;
  if (!whole) {
    held_by_id.reserve(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) held_by_id.emplace_back(held[i].id, i);
    std::sort(held_by_id.begin(), held_by_id.end());
    ids_repeat =
        std::adjacent_find(held_by_id.begin(), held_by_id.end(), [](const auto& a, const auto& b) {
          return a.first == b.first;
        }) != held_by_id.end();
  }
  const auto held_place = [&](std::string_view id, std::size_t in_order) -> std::size_t {
    if (in_order < held.size() && held[in_order].id == id) return in_order;
    const auto found = std::lower_bound(held_by_id.begin(), held_by_id.end(), id,
                                        [](const std::pair<std::string_view, std::size_t>& a,
                                           std::string_view b) { return a.first < b; });
    return found != held_by_id.end() && found->first == id ? found->second : held.size();
  };
  if (!whole && ids_repeat && held == wanted) return Rewrite::Kept;
  PartitionTextCache::EntryChanges changes;
  changes.listed = !whole && !ids_repeat;
  std::vector<bool> matched(held.size(), false);
  // Where each wanted operation's held copy is when the two are the same, else held.size(): the
  // copies are moved only after every id was looked up, since the sorted ids view their bytes.
  std::vector<std::size_t> same_at(wanted.size(), held.size());
  std::vector<std::string> next;
  next.reserve(wanted.size());
  std::size_t in_order = 0;
  for (std::size_t j = 0; j < wanted.size(); ++j) {
    const PendingOperation& op = wanted[j];
    const std::size_t at = changes.listed ? held_place(op.id, in_order) : held.size();
    if (at < held.size() && !matched[at]) {
      matched[at] = true;
      in_order = at + 1;
      if (held[at] == op) {
        same_at[j] = at;
        next.push_back(std::move(texts[at]));
        continue;
      }
    }
    // A failure leaves the cache part way; the caller then empties it.
    auto text = operation_text(op);
    if (!text) return Rewrite::NotUtf8;
    changes.written.push_back({op.id, next.size()});
    next.push_back(std::move(*text));
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (changes.listed && !matched[i]) changes.dropped.push_back(held[i].id);
  }
  texts = std::move(next);
  if (changes.listed) {
    std::vector<PendingOperation> next_held;
    next_held.reserve(wanted.size());
    for (std::size_t j = 0; j < wanted.size(); ++j) {
      if (same_at[j] < held.size()) {
        next_held.push_back(std::move(held[same_at[j]]));
      } else {
        next_held.push_back(wanted[j]);
      }
    }
    held = std::move(next_held);
    // Every operation found where it was, as it was: the member's text stands.
    if (changes.written.empty() && changes.dropped.empty()) return Rewrite::Kept;
  }
  // A whole write copies the document into the cache after its members.
  if (members != Members::Every) {
    if (!changes.listed) held = wanted;
    changes.rewrite = cache.rewrites + 1;
    cache.entry_changes[I] = std::move(changes);
  }
  entries_member_join<I>(cache, '[', ']');
  return Rewrite::Changed;
}

// operations_rewritten for a list of which only the operations under `ids` may differ from the
// cache's copy, as its caller knows, each where it stood: the list is compared whole instead
// when its length or any id's place differs, or a noted id stands twice. Checking each id where
// it stands costs a few bytes an operation, where comparing every operation costs all of them.
template <std::size_t I>
Rewrite operations_rewritten_at_ids(const Partition& partition, PartitionTextCache& cache,
                                    const std::set<std::string>& ids) {
  const auto& field = json::field_at<I>(json::Record<Partition>::fields);
  const std::vector<PendingOperation>& wanted = partition.*field.member;
  std::vector<PendingOperation>& held = cache.written.*field.member;
  std::vector<std::string>& texts = cache.entry_texts[I];
  const auto compared_whole = [&] {
    return operations_rewritten<I>(partition, cache, Members::ThoseThatDiffer);
  };
  if (texts.size() != held.size() || held.size() != wanted.size()) return compared_whole();
  std::vector<std::size_t> noted;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (held[i].id != wanted[i].id) return compared_whole();
    if (ids.contains(wanted[i].id)) noted.push_back(i);
  }
  if (noted.size() > ids.size()) return compared_whole();
  PartitionTextCache::EntryChanges changes;
  for (const std::size_t i : noted) {
    if (held[i] == wanted[i]) continue;
    auto text = operation_text(wanted[i]);
    if (!text) return Rewrite::NotUtf8;
    changes.written.push_back({wanted[i].id, i});
    texts[i] = std::move(*text);
    held[i] = wanted[i];
  }
  if (changes.written.empty()) return Rewrite::Kept;
  changes.rewrite = cache.rewrites + 1;
  cache.entry_changes[I] = std::move(changes);
  entries_member_join<I>(cache, '[', ']');
  return Rewrite::Changed;
}

template <std::size_t I>
Rewrite member_rewritten(const Partition& partition, PartitionTextCache& cache, Members members,
                         const PartitionEntryKeys* keys) {
  using Member = json::detail::FieldMember<Partition, I>;
  if constexpr (IsStringKeyedMap<Member>::value) {
    if (keys != nullptr && members == Members::ThoseThatDiffer) {
      const auto member = json::field_at<I>(json::Record<Partition>::fields).member;
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(member)>,
                                   std::map<std::string, CloudSkill> Partition::*>) {
        if (member == &Partition::cloud)
          return map_rewritten_at_keys<I>(partition, cache, keys->cloud);
      } else if constexpr (std::is_same_v<std::remove_cv_t<decltype(member)>,
                                          std::map<std::string, SkillState> Partition::*>) {
        if (member == &Partition::mappings) {
          return map_rewritten_at_keys<I>(partition, cache, keys->mappings);
        }
      } else if constexpr (std::is_same_v<std::remove_cv_t<decltype(member)>,
                                          std::map<std::string, StoredResponse> Partition::*>) {
        if (member == &Partition::receipts && keys->receipts) {
          return map_rewritten_at_keys<I>(partition, cache, *keys->receipts);
        }
      }
    }
    return map_rewritten<I>(partition, cache, members);
  } else if constexpr (IsOperationList<Member>::value) {
    if (keys != nullptr && members == Members::ThoseThatDiffer && keys->queue &&
        json::field_at<I>(json::Record<Partition>::fields).member == &Partition::queue) {
      return operations_rewritten_at_ids<I>(partition, cache, *keys->queue);
    }
    return operations_rewritten<I>(partition, cache, members);
  } else if constexpr (std::is_same_v<Member, FollowState>) {
    static_assert(!json::field_at<I>(json::Record<Partition>::fields).omit_empty);
    return follows_rewritten<I>(partition, cache, members,
                                std::make_index_sequence<json::detail::field_count<FollowState>>{});
  } else {
    const auto member = json::field_at<I>(json::Record<Partition>::fields).member;
    const bool whole = members == Members::Every;
    if (!whole && cache.written.*member == partition.*member) return Rewrite::Kept;
    std::string text = member_text<Partition, I>(partition);
    // Members are cut at ASCII bytes, so the document is UTF-8 exactly when every member is;
    // a kept member was checked when it was written.
    if (!is_valid_utf8(text)) return Rewrite::NotUtf8;
    cache.member_texts[I] = std::move(text);
    if (!whole) cache.written.*member = partition.*member;
    return Rewrite::Changed;
  }
}

// The size of the document's text, from its members' texts; the text is joined when asked.
void document_size_note(PartitionTextCache& cache) {
  std::size_t size = 2;
  std::size_t members = 0;
  for (const std::string& member : cache.member_texts) {
    if (member.empty()) continue;
    size += member.size();
    ++members;
  }
  cache.text_size = size + (members > 0 ? members - 1 : 0);
  cache.text_joined = false;
}

// Where a member stands in its record's declared fields.
template <typename R, typename M, std::size_t... I>
constexpr std::size_t field_index_in(M R::*member, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  const auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if constexpr (std::is_same_v<
                      std::remove_cv_t<decltype(json::field_at<K>(json::Record<R>::fields).member)>,
                      M R::*>) {
      if (json::field_at<K>(json::Record<R>::fields).member == member) found = K;
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return found;
}
template <typename R, typename M>
constexpr std::size_t field_index(M R::*member) {
  return field_index_in<R>(member, std::make_index_sequence<json::detail::field_count<R>>{});
}

// Changed when any member was written again, NotUtf8 at the first member that is not UTF-8.
template <std::size_t... I>
Rewrite members_rewritten(const Partition& partition, PartitionTextCache& cache, Members members,
                          const PartitionEntryKeys* keys, std::index_sequence<I...>) {
  Rewrite result = Rewrite::Kept;
  const auto one = [&](Rewrite member) {
    if (member == Rewrite::NotUtf8) {
      result = Rewrite::NotUtf8;
      return false;
    }
    if (member == Rewrite::Changed) result = Rewrite::Changed;
    return true;
  };
  (one(member_rewritten<I>(partition, cache, members, keys)) && ...);
  return result;
}

}  // namespace

namespace {

Result<PartitionTextChange, std::string> document_write_reusing(const Partition& partition,
                                                                PartitionTextCache& cache,
                                                                const PartitionEntryKeys* keys) {
  constexpr std::size_t count = json::detail::field_count<Partition>;
  // An empty cache has nothing to compare with: every member is written and the document
  // copied once.
  const bool whole = cache.member_texts.size() != count || cache.entry_changes.size() != count;
  if (whole) {
    cache.member_texts.assign(count, std::string());
    cache.entry_texts.assign(count, std::vector<std::string>());
    cache.entry_changes.assign(count, PartitionTextCache::EntryChanges{});
  }
  // Keys not known are found again by the walk of the map.
  if (whole || cache.entry_keys.size() != count) {
    cache.entry_keys.assign(count, std::vector<std::string>());
  }
  const Rewrite rewritten =
      members_rewritten(partition, cache, whole ? Members::Every : Members::ThoseThatDiffer, keys,
                        std::make_index_sequence<count>{});
  if (rewritten == Rewrite::NotUtf8) {
    // Counted on: no copy of the entries made from a text before the failure matches a later one.
    const std::uint64_t rewrites = cache.rewrites;
    cache = PartitionTextCache{};
    cache.rewrites = rewrites + 1;
    return unexpected(std::string(path_not_utf8_message()));
  }
  if (whole) cache.written = partition;
  // Every member as it was last written: the text already holds them, and the changes of the
  // write that made it still stand.
  if (rewritten == Rewrite::Kept) return PartitionTextChange::Unchanged;
  document_size_note(cache);
  cache.entry_changes_known = !whole;
  ++cache.rewrites;
  return PartitionTextChange::Rewritten;
}

}  // namespace

const std::string& partition_cache_text(PartitionTextCache& cache) {
  if (cache.text_joined) return cache.text;
  cache.text.clear();
  cache.text.reserve(cache.text_size);
  cache.text.push_back('{');
  for (const std::string& member : cache.member_texts) {
    if (member.empty()) continue;
    if (cache.text.size() > 1) cache.text.push_back(',');
    cache.text += member;
  }
  cache.text.push_back('}');
  cache.text_joined = true;
  return cache.text;
}

Result<PartitionTextChange, std::string> partition_document_write_reusing(
    const Partition& partition, PartitionTextCache& cache) {
  return document_write_reusing(partition, cache, nullptr);
}

Result<PartitionTextChange, std::string> partition_document_write_reusing_at_keys(
    const Partition& partition, PartitionTextCache& cache, const PartitionEntryKeys& keys) {
  return document_write_reusing(partition, cache, &keys);
}

Result<PartitionTextChange, std::string> partition_document_write_summary_time(
    const Partition& partition, PartitionTextCache& cache) {
  constexpr std::size_t count = json::detail::field_count<Partition>;
  constexpr std::size_t follows_count = json::detail::field_count<FollowState>;
  constexpr std::size_t follows = field_index<Partition>(&Partition::follows);
  constexpr std::size_t time = field_index<FollowState>(&FollowState::summarized_at);
  static_assert(follows < count && time < follows_count);
  // Texts that do not line up with the record's members are never trusted.
  if (cache.member_texts.size() != count || cache.entry_changes.size() != count ||
      cache.entry_texts[follows].size() != follows_count) {
    return partition_document_write_reusing(partition, cache);
  }
  const std::optional<std::int64_t>& wanted = partition.follows.summarized_at;
  std::optional<std::int64_t>& held = cache.written.follows.summarized_at;
  if (held == wanted) return PartitionTextChange::Unchanged;
  // A number or nothing: ASCII, so UTF-8.
  std::string text = member_text<FollowState, time>(partition.follows);
  held = wanted;
  std::vector<std::string>& texts = cache.entry_texts[follows];
  std::string& member = cache.member_texts[follows];
  if (!text.empty() && text.size() == texts[time].size() && !member.empty()) {
    // A time of as many digits as the last: its bytes are replaced where they stand in the
    // follows member's text, its parts joined with commas after the opening brace, as the join
    // below makes them. Bytes found other than expected are joined again instead.
    std::size_t in_member = member.find('{') + 1;
    for (std::size_t k = 0; k < time; ++k) {
      if (!texts[k].empty()) in_member += texts[k].size() + 1;
    }
    const std::string_view was = texts[time];
    if (member.compare(in_member, was.size(), was) == 0) {
      member.replace(in_member, text.size(), text);
      // Of the same size; joined again when asked.
      cache.text_joined = false;
      texts[time] = std::move(text);
      // No entry of a map changed: theirs are the changes of earlier rewrites.
      cache.entry_changes_known = true;
      ++cache.rewrites;
      return PartitionTextChange::Rewritten;
    }
  }
  texts[time] = std::move(text);
  follows_member_join<follows>(cache);
  document_size_note(cache);
  cache.entry_changes_known = true;
  ++cache.rewrites;
  return PartitionTextChange::Rewritten;
}

Result<Partition, json::ReadError> partition_document_parse(std::string_view text) {
  // The record reader also takes the array form; a stored document is an object only.
  json::Reader probe(text);
  if (probe.peek_nonspace() == '[') {
    probe.fail_peek(
        json::invalid_type_message(json::describe_value(json::Value::array()),
                                   json_texts::record_expectation(json::Record<Partition>::name)));
    return unexpected(probe.error());
  }
  return json::from_json<Partition>(text);
}

namespace {

constexpr std::size_t kPartitionMembers = json::detail::field_count<Partition>;

template <std::size_t I>
void member_copy(const Partition& from, Partition& to) {
  const auto member = json::field_at<I>(json::Record<Partition>::fields).member;
  to.*member = from.*member;
}

template <std::size_t... I>
void member_copy_by_index(std::size_t index, const Partition& from, Partition& to,
                          std::index_sequence<I...>) {
  using Fn = void (*)(const Partition&, Partition&);
  static constexpr Fn table[] = {&member_copy<I>...};
  table[index](from, to);
}

template <std::size_t I>
bool member_equal(const Partition& a, const Partition& b) {
  const auto member = json::field_at<I>(json::Record<Partition>::fields).member;
  return a.*member == b.*member;
}

template <std::size_t I>
void member_move(Partition& from, Partition& to) {
  const auto member = json::field_at<I>(json::Record<Partition>::fields).member;
  to.*member = std::move(from.*member);
}

template <std::size_t... I>
bool member_equal_by_index(std::size_t index, const Partition& a, const Partition& b,
                           std::index_sequence<I...>) {
  using Fn = bool (*)(const Partition&, const Partition&);
  static constexpr Fn table[] = {&member_equal<I>...};
  return table[index](a, b);
}

template <std::size_t... I>
void member_move_by_index(std::size_t index, Partition& from, Partition& to,
                          std::index_sequence<I...>) {
  using Fn = void (*)(Partition&, Partition&);
  static constexpr Fn table[] = {&member_move<I>...};
  table[index](from, to);
}

template <std::size_t... I>
bool members_settled(json::Reader& reader, const std::array<bool, kPartitionMembers>& seen,
                     std::index_sequence<I...>) {
  return (json::detail::settle_field<Partition, I>(reader, seen) && ...);
}

// The member-wise read of a whole document; false on anything that is not a plain, valid
// object (the caller then reads the text whole, for its error). A member whose text the cache
// holds is left out of `out` and marked in `unchanged`, for the caller to fill once the whole
// text has read.
// The number of leading members (in the order of the text) whose values end before the first
// byte where `text` and the text last read differ. Strictly before: the byte after a number's
// value is read to end it, so it must be the same too.
std::size_t members_in_shared_start(std::string_view text, const PartitionReadCache& cache) {
  const std::string_view before = cache.text;
  const std::size_t both = std::min(text.size(), before.size());
  // Whole blocks first: memcmp runs them at memory speed, where a byte loop would not.
  constexpr std::size_t kBlock = 4096;
  std::size_t shared = 0;
  while (shared + kBlock <= both &&
         std::memcmp(text.data() + shared, before.data() + shared, kBlock) == 0) {
    shared += kBlock;
  }
  while (shared < both && text[shared] == before[shared]) ++shared;
  std::size_t count = 0;
  while (count < cache.spans.size() && cache.spans[count].end < shared) ++count;
  return count;
}

bool members_read_reusing(std::string_view text, const PartitionReadCache& cache, Partition& out,
                          std::array<bool, kPartitionMembers>& seen,
                          std::array<bool, kPartitionMembers>& unchanged,
                          std::array<std::string_view, kPartitionMembers>& texts,
                          std::vector<PartitionReadCache::MemberSpan>& spans) {
  constexpr auto members = std::make_index_sequence<kPartitionMembers>{};
  const bool cached = cache.member_texts.size() == kPartitionMembers;
  json::Reader reader(text);
  if (reader.peek_nonspace() != '{' || !reader.enter()) return false;
  reader.bump();
  bool first = true;
  // The start this text shares with the one read last, byte for byte, read exactly as it did
  // then: the same members, each unchanged, and the cursor after the last of them.
  const std::size_t shared = cached ? members_in_shared_start(text, cache) : 0;
  for (std::size_t k = 0; k < shared; ++k) {
    const PartitionReadCache::MemberSpan& span = cache.spans[k];
    seen[span.index] = true;
    unchanged[span.index] = true;
    texts[span.index] = text.substr(span.begin, span.end - span.begin);
    spans.push_back(span);
  }
  if (shared > 0) {
    reader.advance_to(cache.spans[shared - 1].end);
    first = false;
  }
  std::string_view key;
  for (;;) {
    const int next = reader.next_key(first, reader.key_scratch(), key);
    if (next < 0) return false;
    if (next == 0) break;
    const std::size_t index = json::detail::find_key<Partition>(key);
    if (index == kPartitionMembers || seen[index] || !reader.read_colon()) return false;
    seen[index] = true;
    json::Reader after = reader;
    if (!after.skip_value()) return false;
    texts[index] = text.substr(reader.position(), after.position() - reader.position());
    spans.push_back({index, reader.position(), after.position()});
    if (cached && cache.member_texts[index] == texts[index]) {
      unchanged[index] = true;
      reader = after;
      continue;
    }
    if (!json::detail::read_field_by_index(index, reader, out, members)) return false;
    // The member read must end where the value ends, or its text is not what it was read from.
    if (reader.position() != after.position()) return false;
  }
  if (!members_settled(reader, seen, members)) return false;
  reader.leave();
  return reader.end_object(true) && reader.end_document();
}

}  // namespace

namespace {

Result<Partition, json::ReadError> document_parse_reusing(std::string_view text,
                                                          PartitionReadCache& cache,
                                                          Partition* held,
                                                          std::vector<std::size_t>* taken) {
  constexpr auto members = std::make_index_sequence<kPartitionMembers>{};
  Partition out{};
  std::array<bool, kPartitionMembers> seen{};
  std::array<bool, kPartitionMembers> unchanged{};
  std::array<std::string_view, kPartitionMembers> texts{};
  std::vector<PartitionReadCache::MemberSpan> spans;
  spans.reserve(kPartitionMembers);
  if (!members_read_reusing(text, cache, out, seen, unchanged, texts, spans)) {
    cache = PartitionReadCache{};
    return partition_document_parse(text);
  }
  for (std::size_t index = 0; index < kPartitionMembers; ++index) {
    if (!unchanged[index]) continue;
    // The value read before still stands in `held` when nothing changed it since: moved, not
    // copied, so neither a copy nor the old value's release is paid for.
    if (held != nullptr && member_equal_by_index(index, *held, cache.read, members)) {
      member_move_by_index(index, *held, out, members);
      taken->push_back(index);
    } else {
      member_copy_by_index(index, cache.read, out, members);
    }
  }
  const bool cached = cache.member_texts.size() == kPartitionMembers;
  if (!cached) cache.member_texts.assign(kPartitionMembers, std::string());
  for (std::size_t index = 0; index < kPartitionMembers; ++index) {
    // Set only where the cache held the same text, compared above.
    if (unchanged[index]) continue;
    cache.member_texts[index] = std::string(texts[index]);
    member_copy_by_index(index, out, cache.read, members);
  }
  cache.text.assign(text);
  cache.spans = std::move(spans);
  return out;
}

}  // namespace

Result<Partition, json::ReadError> partition_document_parse_reusing(std::string_view text,
                                                                    PartitionReadCache& cache) {
  return document_parse_reusing(text, cache, nullptr, nullptr);
}

Result<Partition, json::ReadError> partition_document_parse_reusing(
    std::string_view text, PartitionReadCache& cache, Partition& held,
    std::vector<std::size_t>& taken) {
  return document_parse_reusing(text, cache, &held, &taken);
}

void partition_members_put_back(const PartitionReadCache& cache, std::span<const std::size_t> taken,
                                Partition& held) {
  for (const std::size_t index : taken) {
    member_copy_by_index(index, cache.read, held, std::make_index_sequence<kPartitionMembers>{});
  }
}

bool partition_identity_matches(const Partition& partition, std::string_view issuer,
                                const std::optional<Account>& expected) {
  if (partition.schema != 1 || partition.issuer != issuer) return false;
  if (!is_uuid(partition.account.account_id) || !is_uuid(partition.account.device_id)) {
    return false;
  }
  return !expected || partition.account == *expected;
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

KESTROM_JSON_INSTANTIATE_RECORD(Partition);

}  // namespace kestrom::contracts::json
