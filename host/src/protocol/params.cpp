/*
 * Reads typed values out of a request's JSON parameters and turns bad ones into HostError
 * refusals, next to a few small decisions on review tokens, a sync flag and bundle differences.
 * Required readers build on param_required_str and pass its refusal straight up; optional ones
 * build on param_optional_string, which treats a missing key and a value of the wrong type alike.
 * The functions keep no state of their own, so they can be called in any order.
 */
#include "kestrom/host/params.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/validators.hpp"
#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;

namespace {

// The form is a runtime format string that names its field {key}; a form with a differently named
// field makes fmt throw instead of giving a refusal.
HostError param_refusal(std::string_view form, std::string_view key) {
  return host_error_owned_message(std::string(texts::kInvalidInput),
                                  fmt::format(fmt::runtime(form), fmt::arg("key", key)));
}

std::optional<std::string> param_optional_string(const json::Value& params, std::string_view key) {
  const json::Value* value = params.find(key);
  // An empty string still counts as present here, unlike in param_required_str.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

Result<std::string_view, HostError> param_required_str(const json::Value& params,
                                                       std::string_view key) {
  const json::Value* value = params.find(key);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) {
    return unexpected(param_refusal(texts::kParamRequired, key));
  }
  // This is a view and not a copy, so `params` must outlive it; callers that keep the text copy
  // it.
  return std::string_view(value->as_string());
}

Result<std::filesystem::path, HostError> param_required_absolute_path(const json::Value& params,
                                                                      std::string_view key) {
  KESTROM_TRY_ASSIGN(const auto text, param_required_str(params, key));
  std::filesystem::path path(text);
  // Only the form of the path is tested; the disk is not consulted, so a path that passes may not
  // exist.
  if (!path.is_absolute()) return unexpected(param_refusal(texts::kParamAbsolutePath, key));
  return path;
}

Result<GroupCollectionIds, HostError> param_group_collection_ids(const json::Value& params) {
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto collection_id, param_required_str(params, "collectionId"));
  // Two valid ids that are equal are refused as well: a group and its collection never share one.
  if (!contracts::is_uuid(group_id) || !contracts::is_uuid(collection_id) ||
      group_id == collection_id) {
    // The sync engine's protocol error, as its conversion gives it.
    return unexpected(host_error(texts::kProtocolViolationCode, texts::kInvalidGroupOrCollection));
  }
  return GroupCollectionIds{std::string(group_id), std::string(collection_id)};
}

contracts::Metadata skill_metadata_from_params(const json::Value& params,
                                               std::string_view fallback_display_name) {
  contracts::Metadata out;
  // The fallback replaces only an absent or non-string name. A displayName of "" is kept as the
  // empty string.
  out.display_name =
      param_optional_string(params, "displayName").value_or(std::string(fallback_display_name));
  out.description = param_optional_string(params, "description").value_or("");
  // Provenance members stay absent when not sent, whereas a missing description becomes "".
  out.provenance.source_url = param_optional_string(params, "sourceUrl");
  out.provenance.license = param_optional_string(params, "license");
  out.provenance.author = param_optional_string(params, "author");
  out.provenance.upstream_revision = param_optional_string(params, "upstreamRevision");
  return out;
}

std::optional<std::string> review_commit_param(const json::Value& params) {
  if (auto commit = param_optional_string(params, "commit")) return commit;
  // The first string found wins: the top-level commit, then the one in "of", then the one in
  // "replace". An "of" without a string commit does not end the search.
  for (const auto* outer : {"of", "replace"}) {
    const json::Value* nested = params.find(outer);
    if (nested == nullptr) continue;
    if (auto commit = param_optional_string(*nested, "commit")) return commit;
  }
  return std::nullopt;
}

std::optional<ReviewTokenEntry> review_token_fresh(const std::optional<ReviewTokenEntry>& entry,
                                                   const HostState& state,
                                                   const ReviewIdentity& identity) {
  if (!entry) return std::nullopt;
  // The end is exclusive: an entry that expires at 100 is still good at 99 and refused at 100.
  if (!(state.clock.now() < entry->expires_at)) return std::nullopt;
  // A raised session generation retires every entry made under an earlier one, however much time
  // it had left.
  if (entry->session_generation != state.session_generation.load()) return std::nullopt;
  // Both absent, or both present and equal: optional's equality says exactly that.
  if (entry->account_id != identity.account_id || entry->device_id != identity.device_id) {
    return std::nullopt;
  }
  return entry;
}

// The flag counts only as a JSON true; a failed configuration, a missing member or a value such as
// "true" or 1 all mean off.
bool group_sync_v2_enabled(const Result<json::Value, core::SyncError>& configuration) {
  if (!configuration) return false;
  const json::Value* flag = configuration->find("groupSyncV2");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

std::optional<json::Value> bundle_file_change(std::string_view path, const BundleFileMap& before,
                                              const BundleFileMap& after) {
  const auto from = before.find(std::string(path));
  const auto to = after.find(std::string(path));
  const bool in_before = from != before.end();
  const bool in_after = to != after.end();
  std::string_view change;
  if (!in_before && !in_after) return std::nullopt;
  if (!in_before) {
    change = "added";
  } else if (!in_after) {
    // The digest is compared before the executable bit, so a file that differs in both is reported
    // as "changed", and "mode" means that the bytes are the same.
    change = "removed";
  } else if (from->second.digest != to->second.digest) {
    change = "changed";
  } else if (from->second.executable != to->second.executable) {
    change = "mode";
  } else {
    return std::nullopt;
  }
  json::Value entry = json::Value::object();
  entry.set("change", json::Value::string(std::string(change)));
  // The side that lacks the file gets a default Value in place of a size. A file edited from 120
  // to 150 bytes gives fromSize 120 and toSize 150; an added one has only toSize as a number.
  entry.set("fromSize",
            in_before ? json::Value::unsigned_integer(from->second.size) : json::Value());
  entry.set("path", json::Value::string(std::string(path)));
  entry.set("toSize", in_after ? json::Value::unsigned_integer(to->second.size) : json::Value());
  return entry;
}

}  // namespace kestrom::host
