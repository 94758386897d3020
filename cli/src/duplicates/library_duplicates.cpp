// `kestrom library duplicates`: the skill names that occur more than once on this computer
// (letter case ignored), whether the copies' contents match, and every copy's place, sync state
// and folder. Also the plugin-copy sentences that the guided setup shows.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "everyday/library_commands.hpp"
#include "everyday/texts.hpp"
#include "front/envelope_slots.hpp"
#include "host/host_client.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace texts = everyday_texts;
using contracts::json::Value;
using core::LibraryError;

bool duplicate_copy_order(const Value* a, const Value* b) {
  const int rank_a = skill_place_rank(*a);
  const int rank_b = skill_place_rank(*b);
  if (rank_a != rank_b) return rank_a < rank_b;
  return member_text(*a, "folder").value_or("") < member_text(*b, "folder").value_or("");
}

std::set<std::string> distinct_content_hashes(const std::vector<const Value*>& copies) {
  std::set<std::string> hashes;
  for (const Value* copy : copies) {
    if (auto hash = member_text(*copy, "contentHash"); hash && !hash->empty()) {
      hashes.insert(std::move(*hash));
    }
  }
  return hashes;
}

}  // namespace

CommandOutput report_library_duplicates(const Value& reply, const Value& snapshot,
                                        const Value& follows) {
  const GroupNames names = group_names_of(follows);
  const StatusWords words = status_words_of(snapshot);
  const auto home = member_text(reply, "libraryHome");
  std::string text;
  Value::Array groups_json;
  std::size_t identical_tally = 0;
  std::size_t different_tally = 0;
  for (auto& [key, group] : skills_by_lower_name(member_elements(reply, "skills"))) {
    if (group.size() < 2) continue;
    std::vector<const Value*> copies = group;
    std::stable_sort(copies.begin(), copies.end(), duplicate_copy_order);
    const std::string name = *member_text(*copies.front(), "name");
    const auto hashes = distinct_content_hashes(copies);
    const bool all_hashed = std::all_of(copies.begin(), copies.end(), [](const Value* copy) {
      const auto hash = member_text(*copy, "contentHash");
      return hash && !hash->empty();
    });
    const bool identical = all_hashed && hashes.size() == 1;
    const bool different = hashes.size() >= 2;
    identical_tally += identical ? 1 : 0;
    different_tally += different ? 1 : 0;
    const std::string_view word = different   ? texts::kDifferentContent
                                  : identical ? texts::kIdentical
                                              : texts::kComparisonUnavailable;
    if (!text.empty()) text += "\n";
    text += fmt::format(fmt::runtime(texts::kDuplicateHeading),
                        fmt::arg("name", terminal_safe_text(name)),
                        fmt::arg("count", copies.size()), fmt::arg("word", word));
    std::vector<std::string> places;
    std::vector<std::string> syncs;
    std::size_t place_width = 0;
    std::size_t sync_width = 0;
    for (const Value* copy : copies) {
      places.push_back(skill_place_label(*copy, names));
      syncs.push_back(skill_sync_word(*copy, words));
      place_width = std::max(place_width, text_width(places.back()));
      sync_width = std::max(sync_width, text_width(syncs.back()));
    }
    Value::Array copies_json;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const Value& copy = *copies[i];
      const auto folder = member_text(copy, "folder");
      text += fmt::format(
          fmt::runtime(texts::kDuplicateCopy), fmt::arg("place", padded_to(places[i], place_width)),
          fmt::arg("sync", padded_to(syncs[i], sync_width)),
          fmt::arg("folder", terminal_safe_text(folder ? display_folder(*folder, home)
                                                       : std::string(texts::kUnknownValue))));
      if (verbose_requested()) {
        text += fmt::format(
            fmt::runtime(texts::kDuplicateVerbose),
            fmt::arg("id", terminal_safe_text(member_text(copy, "id").value_or("?"))),
            fmt::arg("hash",
                     terminal_safe_text(
                         member_text(copy, "contentHash").value_or(std::string(texts::kNoHash)))));
      }
      Value copy_json = Value::object();
      for (const std::string_view member :
           {"id", "name", "folder", "managed", "cloudSkillId", "contentHash", "plugin"}) {
        copy_json.set(std::string(member), json_member(copy, member));
      }
      copy_json.set("place", Value::string(places[i]));
      copy_json.set("sync", Value::string(syncs[i]));
      copy_json.set("synced", Value::boolean(skill_is_synced(copy)));
      copies_json.push_back(std::move(copy_json));
    }
    Value group_json = Value::object();
    group_json.set("copies", Value::array(std::move(copies_json)));
    group_json.set("different", Value::boolean(different));
    group_json.set("identical", Value::boolean(identical));
    group_json.set("name", Value::string(name));
    groups_json.push_back(std::move(group_json));
  }
  Value result = Value::object();
  if (groups_json.empty()) {
    result.set("duplicates", Value::array());
    return CommandOutput{std::string(texts::kNoDuplicates), std::move(result)};
  }
  text +=
      fmt::format(fmt::runtime(texts::kDuplicateSummary),
                  fmt::arg("names", fmt::format(fmt::runtime(texts::kSkillNameCount),
                                                fmt::arg("count", groups_json.size()),
                                                fmt::arg("s", plural_s(groups_json.size())))),
                  fmt::arg("identical", identical_tally), fmt::arg("different", different_tally));
  text += texts::kInspectCopy;
  result.set("duplicates", Value::array(std::move(groups_json)));
  return CommandOutput{std::move(text), std::move(result)};
}

Result<CommandOutput, LibraryError> run_library_duplicates(HostClient& client) {
  Value list_params = Value::object();
  list_params.set("duplicateContentHashes", Value::boolean(true));
  list_params.set("watched", Value::boolean(true));
  KESTROM_TRY_ASSIGN(const Value reply, host_call(client, "library.list", std::move(list_params)));
  const Value snapshot = host_call_tolerated(client, "status.snapshot", Value::object());
  const Value follows = host_call_tolerated(client, "groups.follows", Value::object());
  return report_library_duplicates(reply, snapshot, follows);
}

namespace {

bool plugin_managed(const Value& skill) {
  return member_text(skill, "managed") == std::optional<std::string>("plugin");
}

}  // namespace

Value::Array plugin_managed_skills(const Value::Array& skills) {
  Value::Array plugins;
  for (const Value& skill : skills) {
    if (plugin_managed(skill)) plugins.push_back(skill);
  }
  return plugins;
}

std::vector<std::string> duplicate_copies_lines(const Value& skill, const Value::Array& skills) {
  std::vector<std::string> lines;
  const auto name = member_text(skill, "name");
  if (!name || name->empty()) return lines;
  const auto hash = member_text(skill, "contentHash");
  for (const Value& other : skills) {
    if (json_member(other, "id") == json_member(skill, "id")) continue;
    if (!plugin_managed(other)) continue;
    const auto other_name = member_text(other, "name");
    if (!other_name || !ascii_case_equal(*other_name, *name)) continue;
    const auto label = member_text(json_member(other, "plugin"), "label");
    const std::string shown_label =
        label && !label->empty() ? terminal_safe_text(*label) : std::string(texts::kAPlugin);
    const auto other_hash = member_text(other, "contentHash");
    const bool differs =
        hash && !hash->empty() && other_hash && !other_hash->empty() && *hash != *other_hash;
    lines.push_back(
        fmt::format(fmt::runtime(differs ? texts::kAlsoExistsDifferent : texts::kAlsoExists),
                    fmt::arg("name", terminal_safe_text(*name)), fmt::arg("label", shown_label)));
  }
  return lines;
}

}  // namespace kestrom::cli
