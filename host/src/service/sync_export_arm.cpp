// sync.export: the synced library with its history written into a folder the person names.
#include "kestrom/contracts/stored/export_index.hpp"
#include "kestrom/core/export.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/sync_runtime.hpp"

namespace kestrom::host {
using contracts::json::Value;

namespace {

// A core refusal keeps its kind and reason; every other failure is the sync engine's.
HostError export_error(core::SyncError error) {
  if (const core::LibraryError* library = error.library_error()) {
    return host_error_from_library(*library);
  }
  return host_error_from_sync(std::move(error));
}

Result<Value, HostError> sync_export_run(core::SyncContext& sync, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto dir, param_required_absolute_path(params, "dir"));
  // Only the JSON true asks for git history.
  const Value* git = params.find("git");
  const core::ExportGit history = git != nullptr && *git == Value::boolean(true)
                                      ? core::ExportGit::With
                                      : core::ExportGit::Without;
  auto report = core::export_library(sync, dir.native(), history);
  if (!report) return unexpected(export_error(std::move(report.error())));
  Value answer = contracts::export_report_to_value(*report);
  // A reply must always be an object: one that could not be built is answered empty.
  if (!answer.is_object()) return Value::object();
  return answer;
}

}  // namespace

ArmResult arm_sync_export(ArmContext& context, const Value& params) {
  if (core::SyncContext* sync = context.handlers.sync_runtime().context()) {
    return sync_export_run(*sync, params);
  }
  // A host without the service's client has no sync context; a signed-out export needs none of
  // its requests, so it runs on one of its own that can send nothing.
  core::SyncContext local(core::SyncContextParts{context.engine, context.handlers.issuer(), nullptr,
                                                 nullptr, core::system_sync_clock()});
  local.home = context.home;
  return sync_export_run(local, params);
}

}  // namespace kestrom::host
