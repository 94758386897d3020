// Engine identity, the probe that asks another engine executable to describe itself, and the
// compatibility rules that hold an identity against what a profile holds.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/process.hpp"
#include "texts.hpp"

namespace kestrom::host {
namespace {

using contracts::json::Value;
namespace texts = profile_texts;

// Compared for equality in engine_compatibility_check, so an engine with either a lower or a
// higher number gets a reason. Raising it here parts this program from each engine that still
// reports the old number.
constexpr std::int64_t kRpcProtocol = 1;
// The schema this program's engine writes: the state's own number, so the two never part.
constexpr std::int64_t kStateSchema = core::kStateSchemaVersion;
// Held by equality against each partition schema stored in the state. Unlike the state schema
// there is no migration case: a stored 1 and an engine at 2 is a plain mismatch.
constexpr std::int64_t kPartitionSchema = 1;
// These tags do two jobs: they say what this engine can read, and, without the read-only one, what
// runtime_check_for_serve records in a profile. Dropping a tag makes this engine refuse the
// profiles that have it recorded; adding one that is written at startup shuts out engines that
// cannot read it.
constexpr std::array kEngineFormats = {"partition.1", "journal.1", "settings.1",  "profile.1",
                                       "vault.1",     "runtime.1", "filesystem.2"};
// Formats the engine reads but does not write into a profile when it starts.
constexpr std::string_view kReadOnlyFormat = "filesystem.2";

// The only variables a probed engine sees: what it needs to find its folders and programs.
constexpr std::array kProbeVariables = {"HOME", "USERPROFILE", "LOCALAPPDATA",
                                        "PATH", "TMPDIR",      "SystemRoot"};

// The text is a run-time format string, so the compiler does not check its placeholders. A text
// that names an argument other than path makes fmt throw when the message is built.
std::string with_path(std::string_view text, std::string_view path) {
  return fmt::format(fmt::runtime(text), fmt::arg("path", path));
}

// Folds a missing field, a value that is no integer and a negative number into one empty result,
// so the caller tests once. For example 0 gives 0, while -1 gives nothing.
std::optional<std::int64_t> non_negative(const Value* v) {
  if (!v) return std::nullopt;
  auto n = v->as_i64();
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// An empty array passes, as std::all_of is true on no elements. A null pointer is refused first,
// so the result of a find can be handed over unchecked.
bool all_strings(const Value* v) {
  if (!v || !v->is_array()) return false;
  return std::all_of(v->as_array().begin(), v->as_array().end(),
                     [](const Value& e) { return e.is_string(); });
}

// Leaves the formats list empty; only the missing-format reason fills it afterwards.
CompatibilityReason reason(std::string_view code, std::string message) {
  return CompatibilityReason{std::string(code), std::move(message), {}};
}

}  // namespace

// Derived from the one list by leaving out the read-only tag, so startup formats are always a
// subset of the readable ones, which engine_compatibility_check demands. Seven tags in the list
// give six here.
std::vector<std::string> engine_startup_formats() {
  std::vector<std::string> out;
  for (std::string_view tag : kEngineFormats) {
    if (tag != kReadOnlyFormat) out.emplace_back(tag);
  }
  return out;
}

// This program's own identity, in the shape engine_compatibility_check reads, so the host can hold
// itself against a profile by the same rules as another engine. It carries no runtimeId;
// runtime_check_for_serve gets that from runtime_id_current.
Value build_info_json() {
  Value::Array formats;
  for (std::string_view tag : kEngineFormats) formats.push_back(Value::string(std::string(tag)));
  Value::Array startup;
  for (const auto& tag : engine_startup_formats()) startup.push_back(Value::string(tag));
  // The "schema" in this block numbers the block's own layout, not the state. The check accepts 1
  // and nothing else, so a change of the number makes programs with this check report the engine
  // as unknown.
  Value compatibility = Value::object({{"formats", Value::array(std::move(formats))},
                                       {"partitionSchema", Value::integer(kPartitionSchema)},
                                       {"rpcProtocol", Value::integer(kRpcProtocol)},
                                       {"schema", Value::integer(1)},
                                       {"startupFormats", Value::array(std::move(startup))},
                                       {"stateSchema", Value::integer(kStateSchema)}});
  return Value::object({{"channel", Value()},
                        {"commit", Value()},
                        {"compatibility", std::move(compatibility)},
                        {"dirty", Value()},
                        {"version", Value::string(std::string(product::kVersion))}});
}

// Builds NAME=value entries for the names in kProbeVariables. A variable that is not set is left
// out and not passed as an empty one, so the probed engine can tell the two apart.
std::vector<std::string> engine_probe_environment(const ProfileContext& context) {
  std::vector<std::string> out;
  if (!context.environment.variable) return out;
  for (std::string_view name : kProbeVariables) {
    if (auto value = context.environment.variable(name)) {
      out.push_back(fmt::format("{}={}", name, *value));
    }
  }
  return out;
}

// Digests the file, runs it under the limits, then accepts its answer only if the envelope is well
// formed and the described id equals the digest. On success the caller gets the whole result
// object, including the runtimeId that engine_compatibility_report looks for.
Result<Value, ProfileError> engine_probe(const ProfileContext& context, std::string_view executable,
                                         const ProbeLimits& limits) {
  // Taken from the file itself before it runs, so the id in the answer has something independent
  // to be compared with. It also ends the probe early when the file cannot be digested.
  auto runtime_id = engine_file_digest(executable);
  if (!runtime_id) {
    return unexpected(ProfileError::failed(
        fmt::format(fmt::runtime(texts::kPathError), fmt::arg("path", executable),
                    fmt::arg("error", runtime_id.error().message))));
  }
  platform::ProcessRunLimits run;
  run.time_limit = limits.time_limit;
  run.environment = engine_probe_environment(context);
  run.output_cap = limits.output_cap;
  auto output =
      platform::process_run_captured_limited(executable, {"runtime", "identity", "--json"}, run);
  if (!output) {
    // A timeout gets its own message, since the program did start; the other run errors are
    // reported as a failed start with their cause.
    if (output.error().kind == platform::ProcessRunError::Kind::TimedOut) {
      return unexpected(ProfileError::failed(with_path(texts::kProbeTimedOut, executable)));
    }
    return unexpected(ProfileError::failed(
        fmt::format(fmt::runtime(texts::kProbeStartFailed), fmt::arg("path", executable),
                    fmt::arg("error", output.error().cause.text()))));
  }
  auto not_engine = [&] {
    return unexpected(ProfileError::failed(with_path(texts::kProbeNotEngine, executable)));
  };
  // Output cut at the cap is not a whole answer, so it does not parse either.
  if (output->exit_status != 0 || output->out.size() >= limits.output_cap) return not_engine();
  // The answer must be an object with "ok" set to true and an object under "result". Another
  // program that exits with 0 and prints something else ends here as not an engine.
  auto envelope = contracts::json::value_from_json(output->out);
  if (!envelope || !envelope->is_object()) return not_engine();
  const Value* ok = envelope->find("ok");
  const Value* result = envelope->find("result");
  if (!ok || !ok->is_bool() || !ok->as_bool() || !result || !result->is_object()) {
    return not_engine();
  }
  const Value* compatibility = result->find("compatibility");
  if (!compatibility || compatibility->is_null()) return not_engine();
  const Value* described = result->find("runtimeId");
  // Catches an executable that answers with the id of some other file, for instance one that hands
  // the call on to another engine. Without this the description would be attached to the wrong
  // file.
  if (!described || !described->is_string() || described->as_string() != *runtime_id) {
    return unexpected(ProfileError::failed(with_path(texts::kProbeOtherExecutable, executable)));
  }
  return *result;
}

// Returns an empty list when the engine fits. A description that cannot be relied on gives exactly
// one reason and ends the check, because the later rules would compare unusable numbers; after
// that, reasons add up, so one call can report protocol, state, partition and format problems
// together.
std::vector<CompatibilityReason> engine_compatibility_check(
    const Value& identity, const std::optional<StateProbe>& state,
    const std::set<std::string>& recorded_formats) {
  const Value* c = identity.is_object() ? identity.find("compatibility") : nullptr;
  const auto rpc = c ? non_negative(c->find("rpcProtocol")) : std::nullopt;
  const auto writes = c ? non_negative(c->find("stateSchema")) : std::nullopt;
  const auto reads = c ? non_negative(c->find("partitionSchema")) : std::nullopt;
  // All three numbers and the formats list must be present and valid before any is used; the
  // dereferences further down rely on this test.
  if (!c || !c->is_object() || !rpc || !writes || !reads || !all_strings(c->find("formats"))) {
    return {reason(texts::kUnknownCompatibility, std::string(texts::kCompatMalformed))};
  }
  const Value* schema = c->find("schema");
  // A missing or non-integer schema is treated like an unknown layout, not as 1.
  if (!schema || schema->as_i64() != std::optional<std::int64_t>(1)) {
    return {reason(texts::kUnknownCompatibility, std::string(texts::kCompatNewerSchema))};
  }
  std::set<std::string> readable;
  for (const auto& f : c->find("formats")->as_array()) readable.emplace(f.as_string());
  const Value* startup = c->find("startupFormats");
  const bool startup_ok =
      all_strings(startup) &&
      std::all_of(startup->as_array().begin(), startup->as_array().end(),
                  [&](const Value& f) { return readable.count(std::string(f.as_string())) == 1; });
  // Each startup format must also be in the readable set, so an engine that would write a format
  // it cannot read back is not judged further.
  if (!startup_ok) {
    return {reason(texts::kUnknownCompatibility, std::string(texts::kCompatStartupFormats))};
  }

  std::vector<CompatibilityReason> reasons;
  if (*rpc != kRpcProtocol) {
    reasons.push_back(reason(texts::kRpcProtocol, fmt::format(fmt::runtime(texts::kCompatRpc),
                                                              fmt::arg("protocol", *rpc),
                                                              fmt::arg("ours", kRpcProtocol))));
  }
  // A profile without a state, or with schema 0, sets no limits here: both the schema rules and
  // the partition rule are skipped.
  if (state && state->schema > 0) {
    // The engine must reach both numbers. With the state at 5 and a minimum writer of 4, an engine
    // writing 4 is too old because 4 < 5; one writing 6 passes this test and needs a migration
    // instead. The two reasons exclude each other.
    if (*writes < state->schema || *writes < state->min_writer_schema) {
      reasons.push_back(
          reason(texts::kStateNewer,
                 fmt::format(fmt::runtime(texts::kCompatStateNewer),
                             fmt::arg("state", state->schema), fmt::arg("engine", *writes))));
    } else if (state->schema < *writes) {
      reasons.push_back(
          reason(texts::kMigrationRequired,
                 fmt::format(fmt::runtime(texts::kCompatMigration),
                             fmt::arg("state", state->schema), fmt::arg("engine", *writes))));
    }
    for (auto stored : state->partition_schemas) {
      if (stored != *reads) {
        reasons.push_back(
            reason(texts::kPartitionSchema,
                   fmt::format(fmt::runtime(texts::kCompatPartition), fmt::arg("stored", stored),
                               fmt::arg("engine", *reads))));
        // One reason is enough: with stored schemas 1, 2 and 3 and an engine at 1, only the 2 is
        // named.
        break;
      }
    }
  }
  // The recorded set is sorted, so the list in the message has a stable order.
  std::vector<std::string> missing;
  for (const auto& tag : recorded_formats) {
    if (readable.count(tag) == 0) missing.push_back(tag);
  }
  if (!missing.empty()) {
    auto r = reason(texts::kFormatMissing, fmt::format(fmt::runtime(texts::kCompatFormatMissing),
                                                       fmt::arg("list", fmt::join(missing, ", "))));
    // Moved only after the message above has been joined from the same list.
    r.formats = std::move(missing);
    reasons.push_back(std::move(r));
  }
  return reasons;
}

std::vector<CompatibilityReason> engine_compatibility_reasons(
    const Value& identity, const std::optional<StateProbe>& state,
    const std::set<std::string>& recorded_formats, KeepMigration keep) {
  auto reasons = engine_compatibility_check(identity, state, recorded_formats);
  if (keep == KeepMigration::No) {
    // Only the migration reason is dropped, as the caller accepts a move to a newer schema. A
    // state too new for the engine still refuses.
    std::erase_if(reasons,
                  [](const CompatibilityReason& r) { return r.code == texts::kMigrationRequired; });
  }
  return reasons;
}

Value compatibility_reason_to_json(const CompatibilityReason& r) {
  Value out =
      Value::object({{"code", Value::string(r.code)}, {"message", Value::string(r.message)}});
  // The formats key appears for this code alone, so readers of the JSON should not expect it on
  // other reasons.
  if (r.code == texts::kFormatMissing) {
    Value::Array formats;
    for (const auto& f : r.formats) formats.push_back(Value::string(f));
    out.set("formats", Value::array(std::move(formats)));
  }
  return out;
}

}  // namespace kestrom::host

namespace kestrom::host {

namespace {

Value::Array reason_array(const std::vector<CompatibilityReason>& reasons) {
  Value::Array out;
  for (const auto& r : reasons) out.push_back(compatibility_reason_to_json(r));
  return out;
}

}  // namespace

// Tells whether the profile could go back to the previous engine. The unfiltered check is used, so
// a needed migration counts against the return too.
Value runtime_status_build(std::string_view profile_folder, const EngineRecord& previous) {
  const bool available = selected_engine_verify(previous).has_value();
  Value::Array reasons;
  // What cannot be read counts as a reason: a return that cannot be checked is not offered.
  auto formats = recorded_formats_load(profile_folder);
  auto state = state_store_probe(profile_folder);
  if (!formats || !state) {
    // When both reads fail, only the formats error is told.
    const std::string& message = !formats ? formats.error().message : state.error().message;
    reasons.push_back(Value::object({{"code", Value::string(std::string(texts::kUnreadable))},
                                     {"message", Value::string(message)}}));
  } else {
    reasons = reason_array(engine_compatibility_check(previous.build, *state, *formats));
  }
  // Worked out before the array is moved into the result. A missing executable makes this false
  // even with an empty reasons list.
  const bool compatible = available && reasons.empty();
  return Value::object({{"available", Value::boolean(available)},
                        {"compatible", Value::boolean(compatible)},
                        {"reasons", Value::array(std::move(reasons))},
                        {"runtimeId", Value::string(previous.runtime_id)}});
}

// Unlike runtime_status_build, an unreadable state, format record or selection fails the whole
// report and does not become a reason.
Result<Value, ProfileError> engine_compatibility_report(std::string_view profile_folder,
                                                        const Value& candidate) {
  auto state = state_store_probe(profile_folder);
  if (!state) {
    return unexpected(ProfileError::failed(
        fmt::format("{}: {}", texts::kStateUnreadable, state.error().message)));
  }
  KESTROM_TRY_ASSIGN(const auto formats, recorded_formats_load(profile_folder));
  const auto reasons = engine_compatibility_check(candidate, *state, formats);
  KESTROM_TRY_ASSIGN(const auto selection, runtime_selection_load(profile_folder));
  Value back;
  const Value* candidate_id = candidate.find("runtimeId");
  // A candidate without a string runtimeId never counts as the selected engine, so the way back is
  // still examined.
  const bool same = selection && candidate_id != nullptr && candidate_id->is_string() &&
                    candidate_id->as_string() == selection->selected.runtime_id;
  if (selection && !same) {
    // Could the engine selected now read the profile once the candidate has served it?
    std::set<std::string> after = formats;
    const Value* compat = candidate.find("compatibility");
    const Value* written = compat != nullptr ? compat->find("startupFormats") : nullptr;
    // A description without startupFormats falls back to its full formats list, which may count
    // more tags than the engine would write. If the candidate adds journal.2 and the selected
    // engine reads only journal.1, the way back reports journal.2 as missing.
    if (written == nullptr && compat != nullptr) written = compat->find("formats");
    if (written != nullptr && written->is_array()) {
      for (const auto& tag : written->as_array()) {
        if (tag.is_string()) after.insert(std::string(tag.as_string()));
      }
    }
    Value::Array back_reasons;
    // An engine without a stored description cannot be checked, so the way back is reported as not
    // compatible.
    if (selection->selected.build.is_null()) {
      back_reasons.push_back(
          Value::object({{"code", Value::string(std::string(texts::kUnknownCompatibility))},
                         {"message", Value::string(std::string(texts::kSelectedUndescribed))}}));
    } else {
      back_reasons =
          reason_array(engine_compatibility_check(selection->selected.build, *state, after));
    }
    const bool back_compatible = back_reasons.empty();
    back = Value::object({{"compatible", Value::boolean(back_compatible)},
                          {"reasons", Value::array(std::move(back_reasons))},
                          {"runtimeId", Value::string(selection->selected.runtime_id)}});
  }
  // Stays a default value when the profile has no state yet, which keeps that case apart from a
  // state with empty fields.
  Value state_json;
  if (*state) {
    Value::Array partitions;
    for (const auto p : (*state)->partition_schemas) partitions.push_back(Value::integer(p));
    state_json = Value::object({{"minWriterSchema", Value::integer((*state)->min_writer_schema)},
                                {"partitionSchemas", Value::array(std::move(partitions))},
                                {"schema", Value::integer((*state)->schema)}});
  }
  Value::Array recorded;
  for (const auto& tag : formats) recorded.push_back(Value::string(tag));
  return Value::object({{"candidate", candidate},
                        {"compatible", Value::boolean(reasons.empty())},
                        {"reasons", Value::array(reason_array(reasons))},
                        {"recordedFormats", Value::array(std::move(recorded))},
                        {"returnAfterSwitch", std::move(back)},
                        {"state", std::move(state_json)}});
}

}  // namespace kestrom::host
