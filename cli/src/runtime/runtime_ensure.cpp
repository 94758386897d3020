// `kestrom runtime ensure` and the check `serve` makes before its host starts: both move a
// profile that follows installed releases (or, for ensure, has no pin) onto this executable.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "host/host_client.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/platform/process.hpp"
#include "runtime/handover.hpp"
#include "runtime/runtime_commands.hpp"
#include "runtime/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = runtime_texts;
using contracts::json::Value;
using core::LibraryError;

const Value* field(const Value& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}

std::optional<std::string_view> text_field(const Value& object, std::string_view name) {
  const Value* value = field(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

CommandOutput no_change(std::string_view text) {
  Value value = Value::object();
  value.set("current", Value::boolean(true));
  return CommandOutput{std::string(text), std::move(value)};
}

// A pin stays until the person asks for this installation; the answer says how.
CommandOutput pinned_outcome(const host::RuntimeSelection& selection, Value identity) {
  std::string text = fmt::format(
      fmt::runtime(texts::kEnsurePinned),
      fmt::arg("version",
               text_field(selection.selected.build, "version").value_or(texts::kUnknownVersion)),
      fmt::arg("generation", selection.generation));
  Value value = Value::object();
  value.set("generation", Value::unsigned_integer(selection.generation));
  value.set("installed", std::move(identity));
  value.set("needsConfirmation", Value::boolean(true));
  value.set("selected", host::runtime_selection_to_json(selection));
  return CommandOutput{std::move(text), std::move(value)};
}

// The copy installed now must be the file this process runs: a file replaced since the process
// started is another engine than the identity says.
Result<host::EngineRecord, LibraryError> this_executable_install(
    const host::ProfileContext& context, const host::ProfileLocation& location,
    const Value& identity, std::string_view changed_refusal) {
  auto self = platform::current_executable_start_path();
  if (!self) return unexpected(LibraryError::internal(self.error().text()));
  KESTROM_TRY_ASSIGN(host::EngineRecord installed,
                     engine_install_checked(context, location, *self));
  if (std::optional<std::string_view>(installed.runtime_id) !=
      std::optional<std::string_view>(text_field(identity, "runtimeId").value_or(""))) {
    return unexpected(LibraryError::conflict(std::string(changed_refusal)));
  }
  return installed;
}

// Ensure's handovers accept a forward migration and a one-way switch: this is the installed
// release, and the person asked for it (or the profile follows it).
constexpr HandoverAsk kEnsureHandover{std::nullopt, OneWay::Yes, host::FollowInstalled::Yes};

}  // namespace

std::optional<std::string_view> builtin_issuer_for_profile(std::string_view name) {
  if (name == "default") return product::kProductionServiceOrigin;
  if (name == "staging") return product::kStagingServiceOrigin;
  return std::nullopt;
}

EnsureStart ensure_start_decide(const std::optional<host::RuntimeSelection>& selection,
                                const Value& identity, const EnsureAsk& ask) {
  if (!selection) {
    return ask.use_installed ? EnsureStart::InstallThis : EnsureStart::AskHostWithoutSelection;
  }
  if (!selection->follow_installed && !ask.use_installed) return EnsureStart::Pinned;
  if (selection->follow_installed &&
      text_field(identity, "runtimeId") ==
          std::optional<std::string_view>(selection->selected.runtime_id)) {
    return EnsureStart::AskHostFollowing;
  }
  if (ask.use_installed || build_is_newer(identity, selection->selected.build)) {
    return EnsureStart::InstallThis;
  }
  return EnsureStart::SelectedCurrent;
}

EnsureUnselected ensure_unselected_decide(const Value& identity, const UnselectedFacts& facts) {
  if (facts.host_engine) {
    return build_is_newer(identity, *facts.host_engine) ? EnsureUnselected::InstallThis
                                                        : EnsureUnselected::RunningCurrent;
  }
  // A development build is not an installed release: whatever starts next serves the profile.
  if (!build_release_version(identity)) return EnsureUnselected::StartsWhenNeeded;
  if (facts.profile_recorded) return EnsureUnselected::InstallThis;
  if (facts.issuer_given || facts.builtin_issuer) return EnsureUnselected::ConnectThenInstall;
  return EnsureUnselected::NotConnected;
}

Result<CommandOutput, LibraryError> runtime_ensure_run(const HostOptions& options,
                                                       const EnsureAsk& ask) {
  const host::ProfileContext context;
  // 1.-2. The profile, and its configuration when it has one.
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  auto recorded = host::profile_file_read(context, location);
  if (!recorded) return unexpected(LibraryError::incompatible_state(recorded.error().message));
  const bool profile_recorded = recorded->has_value();
  if (profile_recorded) {
    if (auto read = host::profile_config_read(context, location, options.library_home); !read) {
      return unexpected(LibraryError::incompatible_state(read.error().message));
    }
    if (options.issuer) {
      if (auto opened = host::profile_config_load_or_create(context, location, options.issuer);
          !opened) {
        return unexpected(LibraryError::input(opened.error().message));
      }
    }
  }
  // 3.-6. The selection and this engine, held against what the caller saw.
  auto selection = host::runtime_selection_load(location.folder);
  if (!selection) return unexpected(LibraryError::incompatible_state(selection.error().message));
  const std::uint64_t generation = host::selection_generation(*selection).value_or(0);
  if (ask.expect_generation && *ask.expect_generation != generation) {
    return unexpected(LibraryError::conflict(std::string(texts::kEnsureSelectionChanged)));
  }
  KESTROM_TRY_ASSIGN(Value identity, engine_identity_json());
  if (ask.expect_runtime &&
      text_field(identity, "runtimeId") != std::optional<std::string_view>(*ask.expect_runtime)) {
    return unexpected(LibraryError::conflict(std::string(texts::kEnsureRuntimeChanged)));
  }
  // 7. The decision; 8. the handover to this executable's installed copy.
  const auto install_this = [&]() -> Result<CommandOutput, LibraryError> {
    KESTROM_TRY_ASSIGN(
        const host::EngineRecord candidate,
        this_executable_install(context, location, identity, texts::kExecutableChangedPreparing));
    return runtime_handover_run(context, options, location, candidate, generation, kEnsureHandover);
  };
  switch (ensure_start_decide(*selection, identity, ask)) {
    case EnsureStart::InstallThis:
      return install_this();
    case EnsureStart::Pinned:
      return pinned_outcome(**selection, std::move(identity));
    case EnsureStart::SelectedCurrent:
      return no_change(texts::kEnsureSelectedCurrent);
    case EnsureStart::AskHostFollowing: {
      KESTROM_TRY_ASSIGN(auto reached, profile_host_reach(context, location));
      const auto& selected = (*selection)->selected;
      if (!reached ||
          host_runs_engine_at_generation(reached->answer, selected.runtime_id, generation)) {
        return no_change(texts::kEnsureFollowsInstalled);
      }
      // Served under an older generation, or by another engine: the selected engine takes the
      // profile again, which confirms it. This connection stays open until that has returned.
      return runtime_handover_run(context, options, location, selected, generation,
                                  kEnsureHandover);
    }
    case EnsureStart::AskHostWithoutSelection:
      break;
  }
  UnselectedFacts facts;
  {
    KESTROM_TRY_ASSIGN(auto reached, profile_host_reach(context, location));
    if (reached) {
      const Value* welcome = field(reached->answer, "welcome");
      const Value* engine = welcome != nullptr ? field(*welcome, "engine") : nullptr;
      facts.host_engine = engine != nullptr ? *engine : Value();
    }
  }
  facts.profile_recorded = profile_recorded;
  facts.issuer_given = options.issuer.has_value();
  facts.builtin_issuer = builtin_issuer_for_profile(location.name).has_value();
  switch (ensure_unselected_decide(identity, facts)) {
    case EnsureUnselected::InstallThis:
      return install_this();
    case EnsureUnselected::RunningCurrent:
      return no_change(texts::kEnsureRunningCurrent);
    case EnsureUnselected::StartsWhenNeeded:
      return no_change(texts::kEnsureStartsWhenNeeded);
    case EnsureUnselected::NotConnected:
      return no_change(texts::kEnsureNotConnected);
    case EnsureUnselected::ConnectThenInstall:
      break;
  }
  if (auto opened = host::profile_config_load_or_create(context, location, options.issuer);
      !opened) {
    return unexpected(LibraryError::input(opened.error().message));
  }
  return install_this();
}

Result<CommandOutput, LibraryError> run_runtime_ensure(const CommandLine& line) {
  EnsureAsk ask;
  ask.use_installed = line.use_installed;
  ask.expect_generation = line.expect_generation;
  ask.expect_runtime = line.expect_runtime;
  return runtime_ensure_run(host_options_from_command(line), ask);
}

Result<void, LibraryError> serve_check_engine_selection(const HostOptions& options,
                                                        const host::ProfileLocation& location) {
  const host::ProfileContext context;
  auto selection = host::runtime_selection_load(location.folder);
  if (!selection) return unexpected(LibraryError::incompatible_state(selection.error().message));
  // Only a profile that follows installed releases moves, and only to a newer release.
  if (!*selection || !(*selection)->follow_installed) return {};
  if (!build_is_newer(host::build_info_json(), (*selection)->selected.build)) return {};
  // This program's digest, taken once per process and so as serve starts: a file replaced since
  // (Linux then names the running one "... (deleted)") is another engine than this process.
  KESTROM_TRY_ASSIGN(const Value identity, engine_identity_json());
  if (auto read = host::profile_config_read(context, location, options.library_home); !read) {
    return unexpected(LibraryError::incompatible_state(read.error().message));
  }
  KESTROM_TRY_ASSIGN(
      const host::EngineRecord candidate,
      this_executable_install(context, location, identity, texts::kExecutableChanged));
  KESTROM_TRY(
      runtime_selection_commit_for_serve(context, location, candidate, (*selection)->generation));
  return {};
}

}  // namespace kestrom::cli
