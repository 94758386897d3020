// The GitHub methods of the host: the token's status, check-and-store and removal, and the
// review of a GitHub folder (review.importGitHub, review.sharedSkillLink) for a new skill of the
// shared library folder. The token goes into no reply, event, log line or error.
#include <fmt/format.h>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/host/account/credential_locations.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "remote/github.hpp"
#include "remote/texts.hpp"
#include "service/engine_handlers.hpp"
#include "service/import_reviews.hpp"
#include "service/records.hpp"

namespace kestrom::host {

namespace texts = remote_texts;
using contracts::json::Value;

namespace {

// The limit counts bytes of the trimmed token, not characters, and is inclusive: 512 bytes pass,
// 513 are refused.
constexpr std::size_t kTokenLimit = 512;

HostError code_error(std::string_view code, std::string message) {
  return host_error_owned_message(std::string(code), std::move(message));
}

// Unicode white space, as far as UTF-8 spells it.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  // The caller keeps `at` below text.size(), which is why unicode_trimmed tests for an empty text
  // before it asks.
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return 1;
  const std::string_view rest = text.substr(at);
  // Each sequence begins with a lead byte (C2, E1, E2 or E3), so in valid UTF-8 a match cannot
  // start in the middle of another character. They are two or three bytes long, and
  // unicode_trimmed relies on three being the longest.
  for (const std::string_view space :
       {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (rest.starts_with(space)) return space.size();
  }
  // Zero means that no white space starts here. Callers use the result both as that test and as
  // the number of bytes to cut.
  return 0;
}

// The result is a view into the caller's text, so that text has to outlive it. Text made of white
// space alone comes back empty.
std::string_view unicode_trimmed(std::string_view text) {
  while (!text.empty() && white_space_length(text, 0) > 0) {
    text.remove_prefix(white_space_length(text, 0));
  }
  // Trailing: step back over the longest space sequence that ends the text.
  bool trimmed = true;
  while (!text.empty() && trimmed) {
    trimmed = false;
    // A candidate counts only when the space found at `at` is exactly as long as the rest of the
    // text. For "ab" followed by C2 A0, length 1 looks at A0 and finds nothing, length 2 finds a
    // two-byte space and cuts it. For "a b", length 2 finds a one-byte space, 1 is not 2, and
    // nothing is cut.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      const std::size_t at = text.size() - length;
      if (white_space_length(text, at) == length) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// 1 to 512 bytes, no white space and no control character (below 32, and 127 to 159).
bool token_text_valid(std::string_view token) {
  // The UTF-8 check has to come before the loop: only in valid text is a C2 byte certain to be the
  // lead of a two-byte character.
  if (token.empty() || token.size() > kTokenLimit || !contracts::json::is_valid_utf8(token)) {
    return false;
  }
  // The walk goes byte by byte, not character by character. Continuation bytes (80 to BF) pass all
  // the tests below, so only the first byte of a character can decide.
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto byte = static_cast<unsigned char>(token[i]);
    if (byte < 32 || byte == 127) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < token.size()) {
      const auto next = static_cast<unsigned char>(token[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    // This catches the plain space, which is 32 and so passes the control test above, and the
    // multi-byte spaces inside the token, which trimming leaves alone.
    if (white_space_length(token, i) > 0) return false;
  }
  return true;
}

// The kept record, none when nothing usable is kept.
Result<std::optional<Value>, HostError> github_token_record_read(EngineHandlers& handlers,
                                                                 HostState& state) {
  // Status, import, set and clear all open the store with this same suffix, so they work on one
  // record. A different suffix in one of them would split them apart.
  auto store = handlers.secret_store_open(state, texts::kGithubSuffix);
  auto loaded = store->load();
  if (!loaded) {
    // A profile on the passphrase vault keeps no side secret, and a session without a secret
    // service (no session bus) has nowhere one could have been kept: nothing is kept, and an
    // import of a public repository goes on without a token.
    if (store->backend_name() == texts::kUnavailableStoreName ||
        loaded.error().kind == CredentialStoreState::Kind::Absent) {
      return std::optional<Value>{};
    }
    // Any other load failure is reported, so neither the status nor an import takes a store that
    // could not be read for one that holds no token.
    return unexpected(code_error(
        texts::kSecureStorageCode,
        fmt::format(fmt::runtime(texts::kTokenUnreadable),
                    fmt::arg("detail", credential_store_state_message(loaded.error())))));
  }
  if (!loaded->has_value()) return std::optional<Value>{};
  // A record that is not JSON counts as nothing kept: the status then answers stored false, and a
  // new token can be set as if for the first time.
  auto parsed = contracts::json::value_from_json((*loaded)->view());
  if (!parsed) return std::optional<Value>{};
  return std::optional<Value>(std::move(*parsed));
}

// Takes the login out by name instead of answering the record, because the record also holds the
// token. Without a record the reply has no "login" key at all; with a record that lacks one, the
// key is there with an empty Value.
Value status_json(const std::optional<Value>& record) {
  Value out = Value::object();
  if (record) {
    const Value* login = record->find("login");
    out.set("login", login != nullptr ? *login : Value());
  }
  out.set("stored", Value::boolean(record.has_value()));
  return out;
}

}  // namespace

std::unique_ptr<CredentialStore> EngineHandlers::secret_store_open(HostState& state,
                                                                   std::string_view suffix) {
  // A store opener given in the options takes precedence and gets the suffix only; the profile and
  // its folder then play no part.
  if (options_.secret_store_open) return options_.secret_store_open(suffix);
  return profile_secret_store_open(options_.context, state.profile, state.profile_folder.string(),
                                   suffix);
}

// Reduces the record to its token. A missing "token", or one that is not a string, gives none
// instead of an error, and the import then goes on without a token.
Result<std::optional<std::string>, HostError> github_token_read(EngineHandlers& handlers,
                                                                HostState& state) {
  KESTROM_TRY_ASSIGN(const auto record, github_token_record_read(handlers, state));
  if (!record) return std::optional<std::string>{};
  const Value* token = record->find("token");
  if (token == nullptr || !token->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(token->as_string()));
}

ArmResult handle_github_token_status(ArmContext& context, const Value&) {
  KESTROM_TRY_ASSIGN(const auto record, github_token_record_read(context.handlers, context.host));
  return status_json(record);
}

ArmResult arm_github_token_set(ArmContext& context, const Value& params) {
  // 1.-2. A token that could be one, checked before anything leaves the computer.
  const Value* given = params.find("token");
  // Only a text that is empty as given is answered with "required". One of spaces alone passes
  // here, is trimmed to nothing and is then refused as invalid.
  if (given == nullptr || !given->is_string() || given->as_string().empty()) {
    return unexpected(refused(texts::kTokenRequired));
  }
  // Trimming first lets a token pasted with a line break around it through. The copy is this
  // function's own, since the trimmed text is only a view into the parameters.
  const std::string token(unicode_trimmed(given->as_string()));
  if (!token_text_valid(token)) return unexpected(refused(texts::kTokenInvalid));
  // 3. GitHub names the account; nothing is stored when it does not.
  const GithubClient client = github_client_new();
  auto login = handle_github_token_set(client, token);
  if (!login) {
    // The code stays the same, but the message is replaced by the one about a rejected token.
    // Other failures are passed on as they came.
    if (login.error().code == texts::kUnauthorizedCode) {
      return unexpected(code_error(texts::kUnauthorizedCode, std::string(texts::kTokenRejected)));
    }
    return unexpected(std::move(login.error()));
  }
  // 4. The record, keys in byte order.
  Value record = Value::object();
  record.set("login", Value::string(*login));
  record.set("token", Value::string(token));
  std::string bytes = contracts::json::to_json(record);
  auto store = context.handlers.secret_store_open(context.host, texts::kGithubSuffix);
  auto saved = store->save(bytes);
  // Wiped before the result is looked at, so the serialized record is cleared on the failing path
  // as well.
  secret_text_wipe(bytes);
  // A failed save returns before the announcement below, so listeners hear of a change only when a
  // record was stored.
  if (!saved) {
    return unexpected(
        code_error(texts::kUnsupportedCode,
                   fmt::format(fmt::runtime(texts::kTokenNotStored),
                               fmt::arg("detail", credential_store_state_message(saved.error())))));
  }
  // 5. Announced, and answered with the login only.
  status_changed_emit(context.host, {"library"}, "github.token.set");
  Value out = Value::object();
  out.set("login", Value::string(*login));
  out.set("stored", Value::boolean(true));
  return out;
}

// Removes the local record without calling GitHub. The change is announced only after the removal
// worked.
ArmResult arm_github_token_clear(ArmContext& context, const Value&) {
  auto store = context.handlers.secret_store_open(context.host, texts::kGithubSuffix);
  if (auto removed = store->delete_record(); !removed) {
    return unexpected(
        code_error(texts::kSecureStorageCode, credential_store_state_message(removed.error())));
  }
  status_changed_emit(context.host, {"library"}, "github.token.clear");
  Value out = Value::object();
  out.set("stored", Value::boolean(false));
  return out;
}

namespace {

// What the router reads of the request before anything is fetched.
struct GithubImportRequest {
  GithubRepository repository;
  // The path inside the repository; empty means the repository's root.
  std::string folder;
  // A branch, tag or commit name, "HEAD" when the request gives none. It may point elsewhere
  // later, so the fetched commit is recorded beside it.
  std::string ref;
  // The name after slugify_name, never empty once github_import_request_read has succeeded.
  std::string install_name;
  ClaudeCodex agents;
  // The commit the caller expects the ref to give; none skips the comparison.
  std::optional<std::string> expected_commit;
};

// Only the ends are cut: "/skills/pdf/" becomes "skills/pdf", and "///" becomes the empty text
// that stands for the root.
std::string_view slashes_trimmed(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

Result<GithubImportRequest, HostError> github_import_request_read(std::string_view method,
                                                                  const Value& params) {
  GithubImportRequest request;
  const Value* link = params.find("link");
  // The link is read for this one method only. When it is missing or not a string, the request
  // falls through to the separate fields and needs a "repository" like the other method.
  if (method == "review.sharedSkillLink" && link != nullptr && link->is_string()) {
    KESTROM_TRY_ASSIGN(SharedSkillLink parsed, handle_review_shared_skill_link(link->as_string()));
    request.repository = std::move(parsed.repository);
    request.folder = std::move(parsed.folder);
    request.ref = std::move(parsed.ref);
  } else {
    KESTROM_TRY_ASSIGN(const std::string_view repository, param_required_str(params, "repository"));
    KESTROM_TRY_ASSIGN(request.repository, github_repository_url_parse(repository));
    const Value* folder = params.find("folder");
    // A "folder" that is not a string counts as absent, and the same holds for "ref", "name" and
    // "expectedCommit" below. Only "repository" is required in this branch.
    request.folder = folder != nullptr && folder->is_string()
                         ? std::string(slashes_trimmed(folder->as_string()))
                         : std::string();
    const Value* ref = params.find("ref");
    request.ref = ref != nullptr && ref->is_string() ? std::string(ref->as_string()) : "HEAD";
    if (!github_folder_path_valid(request.folder) || !github_ref_valid(request.ref)) {
      return unexpected(refused(texts::kPlainFolderAndRef));
    }
  }
  KESTROM_TRY_ASSIGN(request.agents, agents_param_parse(params));
  const Value* name = params.find("name");
  std::string requested;
  if (name != nullptr && name->is_string() && !name->as_string().empty()) {
    requested = name->as_string();
  } else if (!request.folder.empty()) {
    // The last part of the path: for "skills/pdf" rfind gives 6 and the name starts at 7, "pdf".
    // Without a slash rfind gives npos, npos + 1 wraps to 0, and the whole folder is the name.
    requested = request.folder.substr(request.folder.rfind('/') + 1);
  } else {
    requested = request.repository.name;
  }
  request.install_name = core::slugify_name(requested);
  // An empty name would make the destination the shared library folder itself, so it is refused
  // here.
  if (request.install_name.empty()) return unexpected(refused(texts::kNameWithoutLetters));
  if (const Value* expected = params.find("expectedCommit");
      expected != nullptr && expected->is_string()) {
    request.expected_commit = std::string(expected->as_string());
  }
  return request;
}

// Hexadecimal digits may come in either case. The lengths have to agree, so an abbreviated commit
// does not match a full one.
bool same_commit_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Fetches the folder, checks it and issues a review; nothing is written to the destination here.
// The engine lock is taken twice inside and free during the download, so a caller must not already
// hold it.
Result<Value, HostError> EngineHandlers::github_import_review(HostState& state,
                                                              std::string_view method,
                                                              const Value& params) {
  // 1. The request, read before anything is fetched.
  KESTROM_TRY_ASSIGN(GithubImportRequest request, github_import_request_read(method, params));
  // 2. The token, under the engine lock like every read of the profile's stores.
  std::optional<std::string> token;
  {
    // The braces end this lock before the download starts.
    const std::lock_guard engine(state.engine_lock);
    KESTROM_TRY_ASSIGN(token, github_token_read(*this, state));
  }
  // 3. The download, without the engine lock: it may take a minute, and nothing of the engine
  //    is read or changed by it.
  const GithubClient client = github_client_new();
  // True only when a token is kept and the client sends it; the reply shows it as "authenticated".
  const bool authenticated = token.has_value() && client.token_sent();
  KESTROM_TRY_ASSIGN(
      GithubFolderListing listing,
      github_skill_tree_fetch(client, request.repository, request.folder, request.ref, token));
  if (token) secret_text_wipe(*token);
  // Compared before the bundle is built, so a ref that has moved ends the review with the commit
  // it points to now.
  if (request.expected_commit &&
      !same_commit_ignoring_case(*request.expected_commit, listing.commit)) {
    return unexpected(
        code_error(texts::kReviewStaleCode,
                   fmt::format(fmt::runtime(texts::kRefMoved), fmt::arg("ref", request.ref),
                               fmt::arg("commit", listing.commit))));
  }
  std::vector<contracts::BundleFile> files;
  files.reserve(listing.files.size());
  // Paths and bytes are moved out, so listing.files is hollow from here on. listing.commit and
  // listing.skipped stay whole and are used below.
  for (auto& file : listing.files) {
    files.push_back(
        contracts::BundleFile{std::move(file.path), std::move(file.bytes), file.executable});
  }
  auto bundle = contracts::bundle_from_files(std::move(files));
  if (!bundle) {
    return unexpected(refused_owned(
        fmt::format(fmt::runtime(texts::kCannotImport),
                    fmt::arg("detail", contracts::bundle_error_message(bundle.error())))));
  }

  // 4. The review, under the engine lock.
  const std::lock_guard engine(state.engine_lock);
  // Checked only now, because the state could change while the lock was free for the download.
  library_account_check(state);
  const std::filesystem::path destination =
      core::shared_library_folder(state.library_home) / request.install_name;
  // A link, even a broken one, takes the name as much as a folder does.
  if (platform::path_exists(destination.string())) {
    return unexpected(code_error(
        texts::kNameTakenCode,
        fmt::format(fmt::runtime(texts::kNameTaken), fmt::arg("name", request.install_name))));
  }
  KESTROM_TRY_ASSIGN(const auto rewritten, import_skill_md_name_fix(*bundle, request.install_name));
  // A rewritten SKILL.md is parsed once more, so a text the library cannot read ends the review
  // instead of being offered.
  if (rewritten) KESTROM_TRY(from_library(core::skill_md_parse(*rewritten)));

  const std::string repository = github_web_address(request.repository);
  // For ref "main" and folder "skills/pdf" this ends in "/tree/main/skills/pdf"; for the root it
  // ends in the slash after the ref.
  const std::string origin = fmt::format("{}/tree/{}/{}", repository, request.ref, request.folder);
  // The stored source of the skill: kind "github", so the update review follows it.
  Value source = Value::object();
  source.set("commit", Value::string(listing.commit));
  source.set("folder", Value::string(request.folder));
  source.set("kind", Value::string(std::string(texts::kSourceKindGithub)));
  source.set("ref", Value::string(request.ref));
  source.set("repository", Value::string(repository));
  source.set("source", Value::string(origin));

  Value::Array agents;
  if (request.agents.claude_on) agents.push_back(Value::string("claude"));
  if (request.agents.codex_on) agents.push_back(Value::string("codex"));
  Value::Array entries;
  // The entries come from the bundle's manifest, since the downloaded files have been moved into
  // it.
  for (const auto& entry : bundle->manifest().files()) {
    Value record = Value::object();
    record.set("executable", Value::boolean(entry.executable));
    record.set("path", Value::string(entry.path));
    record.set("sha256", Value::string(entry.sha256));
    record.set("size", Value::unsigned_integer(entry.size));
    entries.push_back(std::move(record));
  }
  Value::Array ignored;
  for (auto& path : listing.skipped) ignored.push_back(Value::string(std::move(path)));
  const std::string kind_name(method == "review.sharedSkillLink" ? texts::kKindSharedSkillLink
                                                                 : texts::kKindImportGitHub);
  // The conversion can fail, so it is done before a review is issued.
  KESTROM_TRY_ASSIGN(Value destination_text, path_to_json_string(destination));

  Value result = Value::object();
  result.set("agents", Value::array(std::move(agents)));
  result.set("authenticated", Value::boolean(authenticated));
  result.set("bundleHash", Value::string(contracts::manifest_digest(bundle->manifest())));
  result.set("commit", Value::string(listing.commit));
  result.set("destination", std::move(destination_text));
  result.set("files", Value::array(std::move(entries)));
  result.set("folder", Value::string(request.folder));
  result.set("ignored", Value::array(std::move(ignored)));
  result.set("kind", Value::string(kind_name));
  result.set("origin", Value::string(origin));
  result.set("ref", Value::string(request.ref));
  result.set("repository", Value::string(repository));

  // This has to stay after the reply is built: the source and the bundle are moved into the stored
  // review, and the manifest and its digest are read from that bundle above.
  auto issued = reviews_.review_issue(
      state, bound_, wall_clock(),
      GitHubImportReview{request.install_name, std::move(source), kind_name, std::move(*bundle),
                         request.agents.claude_on, request.agents.codex_on});
  return review_result_with_token(std::move(result), issued);
}

}  // namespace kestrom::host
