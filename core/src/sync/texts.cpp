#include "sync/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::sync_texts {

std::string followed_group_state(std::string_view breach) {
  return fmt::format("followed group state: {}", breach);
}

std::string directory_link_to(std::string_view target) {
  return fmt::format("Directory link \u2192 {}", target);
}

std::string broken_directory_link_to(std::string_view target) {
  return fmt::format("Broken directory link \u2192 {}", target);
}

std::string unknown_local_skill(std::string_view local_id) {
  return fmt::format("unknown local skill {id}", fmt::arg("id", local_id));
}

std::string root_open_failed(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

std::string not_an_approved_root(std::string_view path) {
  return fmt::format("{path} is not an approved library root", fmt::arg("path", path));
}

std::string root_replaced(std::string_view path) {
  return fmt::format("{path} was replaced; rebind the root first", fmt::arg("path", path));
}

std::string refusing_to_send(std::string_view method, std::string_view path) {
  return fmt::format("refusing to send {method} {path}", fmt::arg("method", method),
                     fmt::arg("path", path));
}

std::string unexpected_retryable_code(std::string_view code) {
  return fmt::format("unexpected retryable code {code}", fmt::arg("code", code));
}

std::string service_answered(std::uint16_t status) {
  return fmt::format("the service answered {status}", fmt::arg("status", status));
}

std::string get_returned(std::string_view path, std::uint16_t status) {
  return fmt::format("GET {path} returned {status}", fmt::arg("path", path),
                     fmt::arg("status", status));
}

std::string page_unreadable(std::string_view reason) {
  return fmt::format("page: {reason}", fmt::arg("reason", reason));
}

std::string preferences_response(std::uint16_t status, std::string_view text) {
  return fmt::format("preferences response {status}: {text}", fmt::arg("status", status),
                     fmt::arg("text", text));
}

std::string unexpected_for_step(std::string_view what, std::string_view kind, std::uint64_t step) {
  return fmt::format("unexpected {what} for {kind} step {step}", fmt::arg("what", what),
                     fmt::arg("kind", kind), fmt::arg("step", step));
}

std::string unexpected_for_group_step(std::string_view what, std::string_view kind,
                                      std::uint64_t step) {
  return fmt::format("unexpected {what} for group {kind} step {step}", fmt::arg("what", what),
                     fmt::arg("kind", kind), fmt::arg("step", step));
}

std::string entry_unreadable(std::string_view path, std::string_view error) {
  return fmt::format("{path}: {error}", fmt::arg("path", path), fmt::arg("error", error));
}

std::string queued_operation_incomplete(std::string_view id) {
  return fmt::format("queued operation {id} is incomplete", fmt::arg("id", id));
}

std::string queued_snapshot_unreadable(std::string_view hash, std::string_view error) {
  return fmt::format("queued snapshot {hash}: {error}", fmt::arg("hash", hash),
                     fmt::arg("error", error));
}

std::string queued_snapshot_damaged(std::string_view hash) {
  return fmt::format("queued snapshot {hash} is damaged", fmt::arg("hash", hash));
}

std::string synced_from_source(std::string_view source, std::string_view domain) {
  return fmt::format(
      "This skill is synced from {source}. Change it there, or move it to Kestrom on {domain}.",
      fmt::arg("source", source), fmt::arg("domain", domain));
}

}  // namespace kestrom::core::sync_texts
