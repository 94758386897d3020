// The public catalogue's methods: a page of the catalogue, the current release of a publication,
// the inspection of a release step by step and the reading of a file it verified. The requests,
// the inspection table and the sorting of the answers are the catalogue reader's
// (remote/public_catalogue.hpp); the arms read the parameters and shape the answers. Each release
// the reader receives passes the publication records' own checks, the same ones publishing uses.
#include <algorithm>

#include "kestrom/core/publish.hpp"
#include "kestrom/host/params.hpp"
#include "remote/public_catalogue.hpp"
#include "remote/texts.hpp"
#include "service/engine_handlers.hpp"
#include "service/import_texts.hpp"
#include "service/records.hpp"

namespace kestrom::host {

namespace texts = import_texts;
using contracts::json::Value;

namespace {

PublicRecordChecks publication_record_checks() {
  PublicRecordChecks checks;
  checks.release_from_value = [](const Value& value) { return core::release_from_value(value); };
  checks.release_validation_from_value = [](const Value& value) -> Result<Value, core::SyncError> {
    KESTROM_TRY(core::validation_report_check(value));
    return value;
  };
  return checks;
}

// What review.hostedImport asks of the reader: a complete inspection, its bundle proven to be
// the release's and the release still published as it was.
class CatalogueInspections final : public PublicInspections {
 public:
  explicit CatalogueInspections(std::shared_ptr<PublicCatalogue> catalogue)
      : catalogue_(std::move(catalogue)) {}

  Result<std::optional<ConfirmedInspection>, HostError> public_inspection_confirm(
      std::string_view inspection_id) override {
    auto inspection = catalogue_->public_inspection_lookup(inspection_id);
    if (!inspection || !inspection->bundle || !inspection->release) return std::nullopt;
    KESTROM_TRY(catalogue_->handle_public_inspect_read(*inspection->release, *inspection->bundle));
    return ConfirmedInspection{std::move(*inspection->bundle), std::move(*inspection->release)};
  }

 private:
  std::shared_ptr<PublicCatalogue> catalogue_;
};

Result<PublicCatalogue*, HostError> catalogue_of(ArmContext& context) {
  PublicCatalogue* catalogue = context.handlers.public_catalogue();
  if (catalogue == nullptr) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kCatalogueUnavailable));
  }
  return catalogue;
}

ArmResult value_or_public_error(ArmContext& context, PublicOutcome outcome) {
  if (auto* value = std::get_if<Value>(&outcome)) return std::move(*value);
  return unexpected(
      host_error_from_public_outcome(std::move(outcome), context.handlers.wall_clock()));
}

}  // namespace

std::shared_ptr<PublicCatalogue> public_catalogue_new(HostedHttpClient& http,
                                                      const contracts::Clock& wall) {
  return std::make_shared<PublicCatalogue>(http, publication_record_checks(),
                                           monotonic_system_clock(), wall);
}

std::shared_ptr<PublicInspections> public_inspections_over(
    std::shared_ptr<PublicCatalogue> catalogue) {
  return std::make_shared<CatalogueInspections>(std::move(catalogue));
}

ArmResult arm_public_discover(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(PublicCatalogue * catalogue, catalogue_of(context));
  const Value* given = params.find("cursor");
  std::optional<std::string> cursor;
  if (given != nullptr && given->is_string()) cursor = std::string(given->as_string());
  PublicOutcome outcome = catalogue->handle_public_discover(cursor);
  // A pause is no failure for a page: the client shows nothing yet and asks again with the same
  // cursor, exactly as it sent it.
  if (const auto* paused = std::get_if<PublicPaused>(&outcome)) {
    const std::int64_t now = std::max<std::int64_t>(context.handlers.wall_clock().now_seconds(), 0);
    Value page = Value::object();
    page.set("items", Value::array({}));
    page.set("nextCursor", given != nullptr ? *given : Value());
    page.set("retryNotBefore", Value::integer(now + static_cast<std::int64_t>(paused->seconds)));
    return page;
  }
  return value_or_public_error(context, std::move(outcome));
}

ArmResult arm_public_current(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(PublicCatalogue * catalogue, catalogue_of(context));
  KESTROM_TRY_ASSIGN(const auto publication_id, param_required_str(params, "publicationId"));
  return value_or_public_error(context, catalogue->handle_public_current(publication_id));
}

ArmResult arm_public_inspect(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(PublicCatalogue * catalogue, catalogue_of(context));
  // A string id continues that inspection, whatever else is given; any other value starts one.
  if (const Value* id = params.find("inspectionId"); id != nullptr && id->is_string()) {
    return catalogue->handle_public_inspect(id->as_string());
  }
  KESTROM_TRY_ASSIGN(const auto publication_id, param_required_str(params, "publicationId"));
  KESTROM_TRY_ASSIGN(const auto release_id, param_required_str(params, "releaseId"));
  KESTROM_TRY_ASSIGN(const std::string started,
                     catalogue->public_inspection_start(publication_id, release_id));
  return catalogue->handle_public_inspect(started);
}

ArmResult arm_public_inspect_read(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(PublicCatalogue * catalogue, catalogue_of(context));
  KESTROM_TRY_ASSIGN(const auto inspection_id, param_required_str(params, "inspectionId"));
  const auto inspection = catalogue->public_inspection_lookup(inspection_id);
  if (!inspection) {
    return unexpected(host_error(remote_texts::kReviewStaleCode, remote_texts::kInspectionExpired));
  }
  if (!inspection->bundle) return unexpected(refused(texts::kFinishInspection));
  KESTROM_TRY_ASSIGN(const auto path, param_required_str(params, "path"));
  KESTROM_TRY_ASSIGN(auto window, bundle_file_window(*inspection->bundle, path, params));
  window.set("path", Value::string(std::string(path)));
  return window;
}

}  // namespace kestrom::host
