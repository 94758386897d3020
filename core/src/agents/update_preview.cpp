// The entries of an upstream update preview and the notices about repository-synced changes, as
// the host shows them.
#include "kestrom/core/agents/update_preview.hpp"

#include "agents/texts.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents/repository_texts.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace json = contracts::json;

namespace {

// Each previewed file is reduced to its paths, flags, a label and a hash and size per copy, so the
// entry carries no file contents. Notices are built first as a RepositoryNotice, whose message
// depends on the error code or on whether the change was already set aside, and notice_to_json
// then turns them into JSON. In both, an absent optional still sets its key, with a default
// json::Value.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

json::Value optional_summary(const std::optional<std::string>& bytes) {
  return bytes ? content_summary_json(*bytes) : json::Value();
}

std::string_view summary_label(const UpdatePreviewFile& file) {
  // The upstream test comes first: a removal that also changed locally is still a removal.
  if (!file.upstream) return texts::kRemovedUpstream;
  if (!file.local) return texts::kNewUpstreamFile;
  // A conflict is tested before a rename, so a file with both is labelled as changed in both
  // copies.
  if (file.conflict) return texts::kBothCopiesChanged;
  if (file.local_path) return texts::kRenamedUpstream;
  return texts::kUpdatedUpstream;
}

bool any_binary(const UpdatePreviewFile& file) {
  for (const auto* copy : {&file.local, &file.upstream, &file.base}) {
    // Absent copies are skipped. One copy that is not valid UTF-8 marks the whole entry binary,
    // even if it is only the base.
    if (*copy && !contracts::is_valid_utf8(**copy)) return true;
  }
  return false;
}

}  // namespace

json::Value content_summary_json(std::string_view bytes) {
  json::Value out = json::Value::object();
  out.set("sha256", json::Value::string(contracts::sha256_hex(bytes)));
  // The size counts bytes, not characters. An empty file still gets a summary, with size 0, which
  // tells it apart from an absent copy.
  out.set("size", json::Value::unsigned_integer(bytes.size()));
  return out;
}

json::Value update_preview_entry_json(const UpdatePreviewFile& file) {
  json::Value out = json::Value::object();
  out.set("base", optional_summary(file.base));
  out.set("basePath", optional_text(file.base_path));
  out.set("binary", json::Value::boolean(any_binary(file)));
  out.set("conflict", json::Value::boolean(file.conflict));
  out.set("local", optional_summary(file.local));
  out.set("localPath", optional_text(file.local_path));
  out.set("path", json::Value::string(file.path));
  out.set("summary", json::Value::string(std::string(summary_label(file))));
  out.set("upstream", optional_summary(file.upstream));
  return out;
}

RepositoryNotice notice_refused(std::string_view change, const std::optional<std::string>& code,
                                const std::optional<std::string>& operation) {
  // These two codes select a fixed message that does not mention `change`. Another code, or none,
  // gives the message built from `change`; the outcome is refused either way.
  const bool group_refused =
      code && (*code == texts::kCodeForbidden || *code == texts::kCodeAuthorityChanged);
  return RepositoryNotice{
      std::string(texts::kOutcomeRefused),
      group_refused ? std::string(texts::kGroupRefusedChange) : texts::change_not_set_aside(change),
      operation};
}

// `set_aside` picks only the wording, past or future; the outcome is the same in both cases.
RepositoryNotice notice_next_sync(std::string_view change, const contracts::SourceLink& source,
                                  SetAside set_aside, const std::optional<std::string>& operation) {
  const std::string name = repository_source_label(source);
  return RepositoryNotice{std::string(texts::kOutcomeNextSync),
                          set_aside == SetAside::Already
                              ? texts::change_was_set_aside(change, name)
                              : texts::change_will_be_set_aside(change, name),
                          operation};
}

json::Value notice_to_json(const RepositoryNotice& notice) {
  json::Value out = json::Value::object();
  out.set("message", json::Value::string(notice.message));
  out.set("operationId", optional_text(notice.operation));
  out.set("outcome", json::Value::string(notice.outcome));
  return out;
}

}  // namespace kestrom::core
