// Selection rules of the agent integrations, the store links and publishing.
#include "agents/selection_rules.hpp"

#include <algorithm>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/wire/local_collection.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"

namespace kestrom::core {

namespace json = contracts::json;

namespace {

constexpr std::string_view kInstallPathKey = "installPath";
constexpr std::string_view kPublishKind = "publish";
constexpr std::string_view kReviewIdKey = "reviewId";
constexpr std::string_view kRevisionRemoved = "revision_removed";

// Splits on both separators whatever the platform, and drops empty parts: "a//b\" gives "a" and
// "b". A leading separator is lost as well, so callers that care about it must compare it
// themselves.
std::vector<std::string> components_either_separator(const std::string& text) {
  std::vector<std::string> out;
  std::string part;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before the next component
      // is gathered.
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

}  // namespace

std::vector<std::string> agent_ids_collect(std::span<const AgentDescriptor* const> table) {
  std::vector<std::string> out;
  for (const AgentDescriptor* agent : table) {
    if (agent->supports_group_toggle()) out.emplace_back(agent->id());
  }
  return out;
}

// Rows follow the table's order, and an agent that yields no skills folder for this home gets no
// row.
std::vector<std::pair<std::string, std::filesystem::path>> agent_folder_rows(
    std::span<const AgentDescriptor* const> table, const std::filesystem::path& home) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  for (const AgentDescriptor* agent : table) {
    if (auto folder = agent->skills_dir_path(home)) {
      out.emplace_back(std::string(agent->product_name()), std::move(*folder));
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> installed_plugin_paths(const json::Value& plugins) {
  std::map<std::string, std::vector<std::string>> out;
  if (!plugins.is_object()) return out;
  for (const json::Member& member : plugins.as_object()) {
    // The key is created before the value is checked, so a plugin whose value is not an array
    // still appears, with an empty list.
    std::vector<std::string>& paths = out[member.name];
    if (!member.value.is_array()) continue;
    for (const json::Value& element : member.value.as_array()) {
      const json::Value* path = element.find(kInstallPathKey);
      if (path != nullptr && path->is_string()) paths.emplace_back(path->as_string());
    }
  }
  return out;
}

// Folders that have no plugin-cache origin or no version component are passed over, and a version
// found in several folders is returned once.
std::set<std::string> plugin_cache_versions(std::span<const std::filesystem::path> folders,
                                            std::string_view agent, std::string_view cache_group,
                                            std::string_view plugin) {
  std::set<std::string> out;
  for (const std::filesystem::path& folder : folders) {
    auto origin = plugin_cache_origin(folder);
    if (origin && origin->agent == agent && origin->cache_group == cache_group &&
        origin->plugin == plugin && origin->version) {
      out.insert(*origin->version);
    }
  }
  return out;
}

// Resolves the unsigned entries to normalized paths, with surrounding whitespace trimmed. With
// home /h and base /b, " ~/x " becomes /h/x, "y" becomes /b/y and "/z" stays as it is.
std::vector<std::filesystem::path> pi_plain_setting_paths(std::span<const std::string> entries,
                                                          const std::filesystem::path& base,
                                                          const std::filesystem::path& home) {
  std::vector<std::filesystem::path> out;
  for (const std::string& entry : entries) {
    if (!entry.empty() && std::string_view("!+-").find(entry.front()) != std::string_view::npos) {
      continue;
    }
    const std::size_t first = entry.find_first_not_of(" \t\r\n\f\v");
    const std::string text =
        first == std::string::npos
            ? std::string()
            : entry.substr(first, entry.find_last_not_of(" \t\r\n\f\v") - first + 1);
    std::filesystem::path resolved;
    if (text == "~") {
      resolved = home;
    } else if (text.starts_with("~/")) {
      resolved = home / text.substr(2);
    } else if (std::filesystem::path(text).is_absolute()) {
      resolved = text;
    } else {
      resolved = base / text;
    }
    out.push_back(path_normalize_lexical(resolved));
  }
  return out;
}

bool path_equal_either_separator(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A leading separator is part of the path: "/a" and "a" differ.
  const std::string at = a.string();
  const std::string bt = b.string();
  const auto rooted = [](const std::string& t) {
    return !t.empty() && (t.front() == '/' || t.front() == '\\');
  };
  return rooted(at) == rooted(bt) &&
         components_either_separator(at) == components_either_separator(bt);
}

// The comparison ignores which separator was used, so a link stored as "C:\a\b" is dropped for the
// path "C:/a/b".
void personal_links_drop(std::vector<contracts::AgentLink>& links,
                         const std::filesystem::path& path) {
  std::erase_if(links, [&](const contracts::AgentLink& link) {
    return path_equal_either_separator(link.link, path);
  });
}

// Drops only this skill's restores that are blocked as removed and not uncertain. Their keys are
// appended to released, which keeps what it already held; the remaining operations keep their
// order.
void removed_restores_drop(std::vector<contracts::PendingOperation>& queue,
                           std::string_view skill_id, std::vector<std::string>& released) {
  std::vector<contracts::PendingOperation> kept;
  kept.reserve(queue.size());
  for (contracts::PendingOperation& operation : queue) {
    const bool drop = operation.kind == contracts::OperationKind::Restore && !operation.uncertain &&
                      operation.blocked == kRevisionRemoved && operation.skill_id == skill_id;
    if (drop) {
      released.insert(released.end(), operation.keys.begin(), operation.keys.end());
    } else {
      kept.push_back(std::move(operation));
    }
  }
  // The kept operations were moved out of the queue, so it has to be replaced before anyone reads
  // it again.
  queue = std::move(kept);
}

// Gathers distinct review ids from publish operations. A body that doesn't parse, or has no string
// id, is skipped without an error, so the result can hold fewer ids than there are publish
// operations.
std::set<std::string> publish_review_ids(std::span<const contracts::HostedOperation> operations) {
  std::set<std::string> out;
  for (const contracts::HostedOperation& operation : operations) {
    if (operation.kind != kPublishKind) continue;
    auto body = json::value_from_json(operation.body);
    if (!body) continue;
    const json::Value* review = body->find(kReviewIdKey);
    if (review != nullptr && review->is_string()) out.emplace(review->as_string());
  }
  return out;
}

}  // namespace kestrom::core
