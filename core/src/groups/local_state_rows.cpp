// The SQL of the groups' own tables, `group_agent_choices`, `group_saved_agents` and
// `group_inactive`: nothing else names them. A choice row holds `claude` and `codex` in columns and
// every other agent in `extra_agents`, a compact JSON object whose keys are in byte order.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "groups/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/state/sql_rows.hpp"

namespace kestrom::core {

namespace json = contracts::json;
namespace texts = groups_texts;

namespace {

// These two spellings serve both as the keys of an AgentChoices map and as the names of the
// columns, so the code that reads a row and the code that writes one must agree on them.
constexpr std::string_view kClaude = "claude";
constexpr std::string_view kCodex = "codex";

// One row of either `group_agent_choices` or `group_saved_agents`. The issuer and account are left
// out because every query that fills it binds them.
struct ChoiceRow {
  std::string group_id;
  // Empty in `group_agent_choices` when the row is the choice for the whole group.
  std::string skill_id;
  bool claude = false;
  bool codex = false;
  std::string extra_agents;
};
// Every SELECT read through this shape lists these five columns in this order; a column added here
// has to be added to all of them.
inline constexpr auto kChoiceRow = sql_row_shape<ChoiceRow>(
    sql_column("group_id", &ChoiceRow::group_id), sql_column("skill_id", &ChoiceRow::skill_id),
    sql_column("claude", &ChoiceRow::claude), sql_column("codex", &ChoiceRow::codex),
    sql_column("extra_agents", &ChoiceRow::extra_agents));

// The choice that stands when nothing is stored: group_skill_effective_agents falls back to it,
// and group_agent_choices_write compares a skill's choice with it when the group has no row.
AgentChoices every_choosable_on() {
  AgentChoices out;
  for (std::string& id : choosable_agent_ids()) out.emplace(std::move(id), true);
  return out;
}

// The stored map first, the two columns over it, then every choosable agent still missing as
// off; keys of agents that are not choosable stay as stored.
Result<AgentChoices, LibraryError> choices_from_row(bool claude, bool codex,
                                                    std::string_view extra_agents) {
  // Text that does not parse as a map of booleans is an error, not an empty map, so the caller
  // never takes a damaged row for a choice with the other agents off.
  auto extra = json::from_json<std::map<std::string, bool>>(extra_agents);
  if (!extra) {
    return unexpected(LibraryError::incompatible_state(std::string(texts::kGroupAgentsPrefix) +
                                                       extra.error().display()));
  }
  AgentChoices out = std::move(*extra);
  // Assignment, not emplace, so the columns win: a stored {"claude":true} with the claude column
  // at 0 gives claude off.
  out[std::string(kClaude)] = claude;
  out[std::string(kCodex)] = codex;
  // emplace leaves a key that is already there alone, so this only fills gaps. An agent that
  // became choosable after the row was written reads as off here, while a group with no row at all
  // gets it on from every_choosable_on.
  for (std::string& id : choosable_agent_ids()) out.emplace(std::move(id), false);
  return out;
}

// An agent missing from the map counts as off; looking it up with find keeps the caller's map
// unchanged.
bool entry_on(const AgentChoices& choices, std::string_view id) {
  const auto it = choices.find(std::string(id));
  return it != choices.end() && it->second;
}

// Every entry but the two column agents, as compact JSON ({} when none is left).
std::string extra_agents_text(const AgentChoices& choices) {
  // The std::map orders its keys by byte, which gives equal choices the same text whatever order
  // they were made in.
  std::map<std::string, bool> rest = choices;
  rest.erase(std::string(kClaude));
  rest.erase(std::string(kCodex));
  return json::to_json(rest);
}

std::int64_t sql_flag(bool on) { return on ? 1 : 0; }

}  // namespace

// Reads every choice of the owner with one query and sorts the rows into the two maps that
// group_skill_effective_agents looks in. One row that cannot be parsed fails the whole read, with
// no partial result.
Result<GroupAgentChoices, LibraryError> group_agent_choices_read(StateStore& store,
                                                                 GroupStateOwner owner) {
  KESTROM_TRY_ASSIGN(auto rows,
                     sql_rows_query(store, kChoiceRow,
                                    "SELECT group_id, skill_id, claude, codex, extra_agents "
                                    "FROM group_agent_choices WHERE issuer = ?1 AND "
                                    "account_id = ?2",
                                    {SqlValue(owner.issuer), SqlValue(owner.account_id)}));
  GroupAgentChoices out;
  for (ChoiceRow& row : rows) {
    KESTROM_TRY_ASSIGN(AgentChoices choices,
                       choices_from_row(row.claude, row.codex, row.extra_agents));
    // The empty skill id marks the group's own row; any other belongs to a single skill and is
    // keyed by group and skill together.
    if (row.skill_id.empty()) {
      out.by_group.insert_or_assign(std::move(row.group_id), std::move(choices));
    } else {
      out.by_skill.insert_or_assign({std::move(row.group_id), std::move(row.skill_id)},
                                    std::move(choices));
    }
  }
  return out;
}

// Group rows and skill rows count alike, over all groups of the owner, so the limit checked in
// group_agent_choices_write is one per owner and not one per group.
Result<std::size_t, LibraryError> group_agent_choices_count(StateStore& store,
                                                            GroupStateOwner owner) {
  KESTROM_TRY_ASSIGN(auto row,
                     store.query_row("SELECT COUNT(*) FROM group_agent_choices WHERE "
                                     "issuer = ?1 AND account_id = ?2",
                                     {SqlValue(owner.issuer), SqlValue(owner.account_id)}));
  if (!row) return std::size_t{0};
  KESTROM_TRY_ASSIGN(const std::int64_t count, row->integer(0));
  return static_cast<std::size_t>(count);
}

// Without a skill id this sets the group's choice and drops every skill choice under it, so all
// its skills follow the new one. With a skill id it stores an exception for that skill, or removes
// the exception when it says the same as the group.
Result<void, LibraryError> group_agent_choices_write(StateStore& store, GroupStateOwner owner,
                                                     std::string_view group_id,
                                                     const std::optional<std::string>& skill_id,
                                                     const AgentChoices& choices) {
  // The group's own row is stored under empty text and not NULL, because the lookups compare with
  // = and the upsert needs the key to conflict, and in SQL a NULL does neither.
  const std::string key_skill = skill_id.value_or("");
  const SqlValue issuer(owner.issuer);
  const SqlValue account(owner.account_id);
  const SqlValue group(group_id);
  // The count, the deletes and the insert are one change: the write lock is taken first.
  return store.with_transaction(TransactionMode::Immediate, [&]() -> Result<void, LibraryError> {
    if (skill_id) {
      KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kChoiceRow,
                                                   "SELECT group_id, skill_id, claude, codex, "
                                                   "extra_agents FROM group_agent_choices WHERE "
                                                   "issuer = ?1 AND account_id = ?2 AND "
                                                   "group_id = ?3 AND skill_id = ''",
                                                   {issuer, account, group}));
      // With no group row the group stands at all on, so a skill set to all on needs no row
      // either.
      AgentChoices group_choice = every_choosable_on();
      if (!rows.empty()) {
        KESTROM_TRY_ASSIGN(group_choice, choices_from_row(rows.front().claude, rows.front().codex,
                                                          rows.front().extra_agents));
      }
      // A skill row lives only while it differs from its group's choice.
      if (choices == group_choice) {
        // Maps are compared whole, so a key present in only one of them counts as a difference
        // even when its value is off. This returns before the limit is checked: going back to the
        // group's choice works with a full table.
        return store.execute(
            "DELETE FROM group_agent_choices WHERE issuer = ?1 AND account_id = ?2 AND "
            "group_id = ?3 AND skill_id = ?4",
            {issuer, account, group, SqlValue(key_skill)});
      }
    } else {
      // Runs before the count, so the removed rows make room: an owner at the limit with three
      // skill rows in this group can still store a first choice for the group.
      KESTROM_TRY(
          store.execute("DELETE FROM group_agent_choices WHERE issuer = ?1 AND account_id = ?2 AND "
                        "group_id = ?3 AND skill_id <> ''",
                        {issuer, account, group}));
    }
    // Only a new key needs room; changing a row that exists is allowed at the limit.
    KESTROM_TRY_ASSIGN(auto existing,
                       store.query_row("SELECT 1 FROM group_agent_choices WHERE issuer = ?1 AND "
                                       "account_id = ?2 AND group_id = ?3 AND skill_id = ?4",
                                       {issuer, account, group, SqlValue(key_skill)}));
    if (!existing) {
      // The test is >= because the insert below adds one row: a count one under the limit passes
      // and ends exactly at it.
      KESTROM_TRY_ASSIGN(const std::size_t count, group_agent_choices_count(store, owner));
      if (count >= kGroupAgentChoicesLimit) {
        return unexpected(LibraryError::refused(refusal::kAgentChoicesFull,
                                                std::string(texts::kAgentChoicesFullPrefix) +
                                                    std::to_string(kGroupAgentChoicesLimit) +
                                                    std::string(texts::kAgentChoicesFullSuffix)));
      }
    }
    // A conflict updates the agents only, so `created_at` keeps the time of the first insert.
    return store.execute(
        "INSERT INTO group_agent_choices (issuer, account_id, group_id, skill_id, claude, codex, "
        "extra_agents, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
        "ON CONFLICT (issuer, account_id, group_id, skill_id) DO UPDATE SET claude = ?5, "
        "codex = ?6, extra_agents = ?7",
        {issuer, account, group, SqlValue(key_skill),
         SqlValue(sql_flag(entry_on(choices, kClaude))),
         SqlValue(sql_flag(entry_on(choices, kCodex))), SqlValue(extra_agents_text(choices)),
         SqlValue(store.now_seconds())});
  });
}

// The first map found is taken whole and never merged with the next: the skill's own, then the
// group's, then all on. If the group has codex on and the skill's row has it off, the skill gets
// off.
AgentChoices group_skill_effective_agents(const GroupAgentChoices& choices,
                                          std::string_view group_id, std::string_view skill_id) {
  const auto own = choices.by_skill.find({std::string(group_id), std::string(skill_id)});
  if (own != choices.by_skill.end()) return own->second;
  const auto group = choices.by_group.find(std::string(group_id));
  if (group != choices.by_group.end()) return group->second;
  return every_choosable_on();
}

// Unlike group_agent_choices_write, this neither compares with the group's choice nor checks a
// limit. A second save for the same skill replaces the first and renews `updated_at`.
Result<void, LibraryError> group_saved_agents_save(StateStore& store, GroupStateOwner owner,
                                                   std::string_view group_id,
                                                   std::string_view skill_id,
                                                   const AgentChoices& choices) {
  return store.execute(
      "INSERT INTO group_saved_agents (issuer, account_id, group_id, skill_id, claude, codex, "
      "extra_agents, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
      "ON CONFLICT (issuer, account_id, group_id, skill_id) DO UPDATE SET claude = ?5, "
      "codex = ?6, extra_agents = ?7, updated_at = ?8",
      {SqlValue(owner.issuer), SqlValue(owner.account_id), SqlValue(group_id), SqlValue(skill_id),
       SqlValue(sql_flag(entry_on(choices, kClaude))),
       SqlValue(sql_flag(entry_on(choices, kCodex))), SqlValue(extra_agents_text(choices)),
       SqlValue(store.now_seconds())});
}

// No skill id means the saved agents of every skill in the group, so a caller that means one skill
// must pass its id.
Result<void, LibraryError> group_saved_agents_delete(StateStore& store, GroupStateOwner owner,
                                                     std::string_view group_id,
                                                     const std::optional<std::string>& skill_id) {
  if (!skill_id) {
    return store.execute(
        "DELETE FROM group_saved_agents WHERE issuer = ?1 AND account_id = ?2 AND group_id = ?3",
        {SqlValue(owner.issuer), SqlValue(owner.account_id), SqlValue(group_id)});
  }
  return store.execute(
      "DELETE FROM group_saved_agents WHERE issuer = ?1 AND account_id = ?2 AND group_id = ?3 "
      "AND skill_id = ?4",
      {SqlValue(owner.issuer), SqlValue(owner.account_id), SqlValue(group_id),
       SqlValue(*skill_id)});
}

// Hands the saved agents out once: the row is read and then deleted, and a second take finds
// nothing until the next save.
Result<std::optional<AgentChoices>, LibraryError> group_saved_agents_take(
    StateStore& store, GroupStateOwner owner, std::string_view group_id,
    std::string_view skill_id) {
  KESTROM_TRY_ASSIGN(auto rows,
                     sql_rows_query(store, kChoiceRow,
                                    "SELECT group_id, skill_id, claude, codex, extra_agents FROM "
                                    "group_saved_agents WHERE issuer = ?1 AND account_id = ?2 AND "
                                    "group_id = ?3 AND skill_id = ?4",
                                    {SqlValue(owner.issuer), SqlValue(owner.account_id),
                                     SqlValue(group_id), SqlValue(skill_id)}));
  // The id is passed as a filled optional, since an empty one would delete the whole group's rows.
  // The delete comes before the row is parsed, so a row that cannot be parsed is deleted too and
  // the call returns the error.
  KESTROM_TRY(group_saved_agents_delete(store, owner, group_id, std::string(skill_id)));
  // Nothing saved is an empty optional, which differs from a saved map with every agent off.
  if (rows.empty()) return std::optional<AgentChoices>{};
  KESTROM_TRY_ASSIGN(AgentChoices choices, choices_from_row(rows.front().claude, rows.front().codex,
                                                            rows.front().extra_agents));
  return std::optional<AgentChoices>(std::move(choices));
}

namespace {

// A row's presence is the whole state: a group with a row is inactive, one without is active. The
// account is needed only by group_inactive_everywhere_read, which reads across accounts.
struct InactiveRow {
  std::string account_id;
  std::string group_id;
};
inline constexpr auto kInactiveRow =
    sql_row_shape<InactiveRow>(sql_column("account_id", &InactiveRow::account_id),
                               sql_column("group_id", &InactiveRow::group_id));

}  // namespace

Result<std::set<std::string>, LibraryError> group_inactive_list(StateStore& store,
                                                                GroupStateOwner owner) {
  KESTROM_TRY_ASSIGN(auto rows,
                     sql_rows_query(store, kInactiveRow,
                                    "SELECT account_id, group_id FROM group_inactive "
                                    "WHERE issuer = ?1 AND account_id = ?2",
                                    {SqlValue(owner.issuer), SqlValue(owner.account_id)}));
  std::set<std::string> out;
  for (InactiveRow& row : rows) out.insert(std::move(row.group_id));
  return out;
}

// Answers for one group by its key, without loading the set that group_inactive_list builds.
Result<bool, LibraryError> group_inactive_contains(StateStore& store, GroupStateOwner owner,
                                                   std::string_view group_id) {
  KESTROM_TRY_ASSIGN(auto row, store.query_row("SELECT 1 FROM group_inactive WHERE issuer = ?1 "
                                               "AND account_id = ?2 AND group_id = ?3",
                                               {SqlValue(owner.issuer), SqlValue(owner.account_id),
                                                SqlValue(group_id)}));
  return row.has_value();
}

// Active removes the row and any other activity writes it. Repeating either leaves the same state,
// except that marking an inactive group again renews `updated_at`.
Result<void, LibraryError> group_inactive_set(StateStore& store, GroupStateOwner owner,
                                              std::string_view group_id, GroupActivity activity) {
  if (activity == GroupActivity::Active) {
    return store.execute(
        "DELETE FROM group_inactive WHERE issuer = ?1 AND account_id = ?2 AND group_id = ?3",
        {SqlValue(owner.issuer), SqlValue(owner.account_id), SqlValue(group_id)});
  }
  return store.execute(
      "INSERT INTO group_inactive (issuer, account_id, group_id, updated_at) VALUES (?1, ?2, ?3, "
      "?4)\nON CONFLICT (issuer, account_id, group_id) DO UPDATE SET updated_at = ?4",
      {SqlValue(owner.issuer), SqlValue(owner.account_id), SqlValue(group_id),
       SqlValue(store.now_seconds())});
}

// Covers all issuers and accounts, but the pairs carry no issuer: rows of two issuers with the
// same account and group ids become one entry.
Result<std::set<std::pair<std::string, std::string>>, LibraryError> group_inactive_everywhere_read(
    StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kInactiveRow,
                                               "SELECT account_id, group_id FROM group_inactive"));
  std::set<std::pair<std::string, std::string>> out;
  for (InactiveRow& row : rows) out.emplace(std::move(row.account_id), std::move(row.group_id));
  return out;
}

}  // namespace kestrom::core
