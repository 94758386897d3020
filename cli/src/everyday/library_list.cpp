// `kestrom library list`: the four-column table of this computer's skills, its footer, the
// duplicate hint and the reply's warnings. Only the library reply is required; the sync status
// and the followed groups only enrich the table.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <utility>

#include "everyday/library_commands.hpp"
#include "everyday/texts.hpp"
#include "host/host_client.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace texts = everyday_texts;
using contracts::json::Member;
using contracts::json::Value;
using core::LibraryError;

using TableRow = std::array<std::string, 4>;

TableRow library_list_row(const Value& item, const std::vector<AgentCatalogEntry>& catalog,
                          const GroupNames& names, const StatusWords& words, const Value& snapshot,
                          const Value& follows) {
  const auto name = member_text(item, "name");
  std::string sync = skill_sync_word(item, words);
  if (const Value* record = skill_link_record(item, snapshot, follows);
      record != nullptr && (sync == texts::kSyncNotApplicable || sync == texts::kSynced)) {
    sync = fmt::format(fmt::runtime(texts::kSyncedFrom),
                       fmt::arg("source", terminal_safe_text(*link_source_of(*record))));
  }
  return {name ? terminal_safe_text(*name) : std::string(texts::kUnknownValue),
          skill_agents_text(item, catalog), skill_place_label(item, names), std::move(sync)};
}

std::array<std::size_t, 3> library_column_widths(const TableRow& header,
                                                 const std::vector<TableRow>& rows) {
  std::array<std::size_t, 3> widths{};
  for (std::size_t column = 0; column < 3; ++column) {
    widths[column] = text_width(header[column]);
    for (const auto& row : rows) widths[column] = std::max(widths[column], text_width(row[column]));
  }
  return widths;
}

std::string library_table_line(const std::array<std::size_t, 3>& widths, const TableRow& row) {
  return padded_to(row[0], widths[0]) + "  " + padded_to(row[1], widths[1]) + "  " +
         padded_to(row[2], widths[2]) + "  " + row[3] + "\n";
}

std::string empty_library_places(const Value& listing,
                                 const std::vector<AgentCatalogEntry>& catalog) {
  const std::string home =
      member_text(listing, "libraryHome").value_or(std::string(texts::kHomeFallback));
  std::vector<std::string> places = {
      fmt::format(fmt::runtime(texts::kAgentsSkillsPlace), fmt::arg("home", home))};
  for (const auto& entry : catalog) {
    if (entry.skills_dir.empty()) continue;
    const bool named = entry.id == "pi" || entry.id == "codex" || entry.id == "claude" ||
                       entry.id == "antigravity";
    if (!entry.configured && !named) continue;
    places.push_back(fmt::format(fmt::runtime(texts::kAgentPlace), fmt::arg("home", home),
                                 fmt::arg("dir", entry.skills_dir)));
  }
  if (places.size() == 1) return places.front();
  const std::string last = places.back();
  places.pop_back();
  return fmt::format("{} and {}", fmt::join(places, ", "), last);
}

// The `--json` result of a listing whose entries came compact: each entry is made whole as it is
// written and freed once written, so that the next one takes its room and the listing is never
// held whole. The members go in byte order of their names, as the writer orders a free object's.
std::function<void(contracts::json::Writer&)> listing_write_completing(
    Value listing, host::ListingEntryCompleter completer) {
  struct Held {
    Value listing;
    host::ListingEntryCompleter completer;
  };
  auto held = std::make_shared<Held>(Held{std::move(listing), std::move(completer)});
  return [held](contracts::json::Writer& writer) {
    std::vector<Member*> members;
    for (Member& member : held->listing.as_object()) members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const Member* a, const Member* b) { return a->name < b->name; });
    writer.begin_object();
    for (Member* member : members) {
      writer.key(member->name);
      if (member->name != "skills" || !member->value.is_array()) {
        writer.value(member->value);
        continue;
      }
      writer.begin_array();
      for (Value& entry : member->value.as_array()) {
        held->completer.complete(entry);
        writer.value(entry);
        entry = Value();
      }
      writer.end_array();
    }
    writer.end_object();
  };
}

}  // namespace

std::vector<std::string> synced_duplicate_names(const Value& reply) {
  std::vector<std::string> names;
  const Value::Array& skills = member_elements(reply, "skills");
  // Only a synced skill is ever named: without one, the names (each folded to lower case and
  // sorted) need not be grouped at all.
  if (std::none_of(skills.begin(), skills.end(), skill_is_synced)) return names;
  for (const auto& [key, group] : skills_by_lower_name(skills)) {
    if (group.size() < 2) continue;
    bool reported = false;
    for (const Value* synced : group) {
      if (reported || !skill_is_synced(*synced)) continue;
      const auto hash = member_text(*synced, "contentHash");
      if (!hash || hash->empty()) continue;
      for (const Value* other : group) {
        if (json_member(*other, "id") == json_member(*synced, "id")) continue;
        const auto other_hash = member_text(*other, "contentHash");
        if (other_hash && !other_hash->empty() && *other_hash != *hash) {
          reported = true;
          break;
        }
      }
    }
    if (!reported) continue;
    for (const Value* synced : group) {
      if (skill_is_synced(*synced)) {
        names.push_back(*member_text(*synced, "name"));
        break;
      }
    }
  }
  return names;
}

std::optional<std::string> synced_duplicate_hint(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) {
    return fmt::format(fmt::runtime(texts::kOneSyncedDuplicate),
                       fmt::arg("name", terminal_safe_text(names.front())));
  }
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    shown.push_back(terminal_safe_text(names[i]));
  }
  const std::string more = names.size() > 3 ? fmt::format(fmt::runtime(texts::kAndMore),
                                                          fmt::arg("count", names.size() - 3))
                                            : std::string();
  return fmt::format(fmt::runtime(texts::kSyncedDuplicates), fmt::arg("count", names.size()),
                     fmt::arg("names", fmt::join(shown, ", ")), fmt::arg("more", more));
}

Result<CommandOutput, LibraryError> run_library_list(HostClient& client,
                                                     const std::optional<std::string>& agent,
                                                     SyncedFilter synced, ListingOutput output) {
  Value list_params = Value::object();
  list_params.set("duplicateContentHashes", Value::boolean(true));
  // The host answers from what its watcher heard when that is what a full read would give.
  list_params.set("watched", Value::boolean(true));
  KESTROM_TRY_ASSIGN(ListingAsSent sent, host_call_listing_as_sent(client, std::move(list_params)));
  Value& reply = sent.listing;
  const auto catalog = agent_catalog(reply);

  std::optional<std::string> agent_filter;
  if (agent) {
    const std::string key = agent_word_key(*agent);
    const bool known = std::any_of(catalog.begin(), catalog.end(),
                                   [&](const AgentCatalogEntry& entry) { return entry.id == key; });
    if (!known) {
      std::vector<std::string> ids;
      for (const auto& entry : catalog) ids.push_back(entry.id);
      return unexpected(LibraryError::input(fmt::format(fmt::runtime(texts::kUnknownAgentAvailable),
                                                        fmt::arg("agent", *agent),
                                                        fmt::arg("ids", fmt::join(ids, ", ")))));
    }
    agent_filter = key;
  }

  const bool filtered = synced == SyncedFilter::SyncedOnly || agent_filter.has_value();
  // When filtered, the reply's other members with only the matching skills, made whole; else
  // the reply itself, which a large library would make costly to copy, its entries made whole
  // one at a time as they are read.
  Value filtered_listing;
  const bool own_listing = filtered && reply.is_object();
  if (own_listing) {
    filtered_listing = Value::object();
    for (const auto& member : std::as_const(reply).as_object()) {
      if (member.name != "skills") filtered_listing.set(member.name, member.value);
    }
    // The filters read no member that the compact form leaves out or numbers.
    Value::Array rows = filter_library_rows(member_elements(reply, "skills"), synced, agent_filter);
    if (sent.completer) {
      for (Value& row : rows) sent.completer->complete(row);
    }
    filtered_listing.set("skills", Value::array(std::move(rows)));
  }
  const Value& listing = own_listing ? filtered_listing : reply;
  const bool entries_compact = !own_listing && sent.completer.has_value();
  const auto listing_out = [&] {
    return own_listing ? std::move(filtered_listing) : std::move(reply);
  };
  // `--json` prints the listing alone: the sync status and the followed groups only enrich the
  // table, so neither is asked for and no row of it is made.
  if (output == ListingOutput::ValueOnly) {
    if (!entries_compact) return CommandOutput{std::string(), listing_out()};
    return CommandOutput{std::string(), Value(),
                         listing_write_completing(std::move(reply), std::move(*sent.completer))};
  }
  const Value snapshot = host_call_tolerated(client, "status.snapshot", Value::object());
  const Value follows = host_call_tolerated(client, "groups.follows", Value::object());
  const GroupNames names = group_names_of(follows);
  const StatusWords words = status_words_of(snapshot);
  const auto& rows_in = member_elements(listing, "skills");

  std::string text;
  if (rows_in.empty()) {
    if (filtered && !member_elements(reply, "skills").empty()) {
      text = std::string(texts::kNoMatchingSkills);
    } else {
      text = fmt::format(fmt::runtime(texts::kNoSkillsYet),
                         fmt::arg("places", empty_library_places(listing, catalog)));
    }
    return CommandOutput{std::move(text), listing_out()};
  }
  // Before the rows, which may free the entries they read: the hint reads no member that the
  // compact form leaves out or numbers.
  const auto hint = synced_duplicate_hint(synced_duplicate_names(reply));
  std::vector<TableRow> rows;
  rows.reserve(rows_in.size());
  if (entries_compact) {
    // Each entry is made whole for its row and freed after it: the next one takes its room.
    for (Value& item : reply.find("skills")->as_array()) {
      sent.completer->complete(item);
      rows.push_back(library_list_row(item, catalog, names, words, snapshot, follows));
      item = Value();
    }
  } else {
    for (const Value& item : rows_in) {
      rows.push_back(library_list_row(item, catalog, names, words, snapshot, follows));
    }
  }
  const TableRow header = {std::string(texts::kHeaderName), std::string(texts::kHeaderSettings),
                           std::string(texts::kHeaderWhere), std::string(texts::kHeaderSync)};
  const auto widths = library_column_widths(header, rows);
  text += library_table_line(widths, header);
  for (const auto& row : rows) text += library_table_line(widths, row);
  text += fmt::format(fmt::runtime(texts::kSkillCount), fmt::arg("count", rows.size()),
                      fmt::arg("s", plural_s(rows.size())));
  text += texts::kSettingsMeaning;
  text += texts::kOtherAppsLine;
  text += "\n";
  if (hint) text += *hint;
  for (const Value& warning : member_elements(listing, "warnings")) {
    if (!warning.is_string()) continue;
    text += fmt::format(fmt::runtime(texts::kWarningNote),
                        fmt::arg("warning", terminal_safe_text(warning.as_string())));
  }
  return CommandOutput{std::move(text), listing_out()};
}

}  // namespace kestrom::cli
