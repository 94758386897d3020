// What the hosted import review asks of the public catalogue client: a finished inspection of a
// public release, confirmed against the catalogue. The client owns the inspections, their
// downloads and their lifetime; the review only installs what an inspection verified.
#pragma once

#include <optional>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

// The verified bundle of an inspection and its release record as the catalogue confirms it now.
struct ConfirmedInspection {
  contracts::Bundle bundle;
  contracts::json::Value release;
};

class PublicInspections {
 public:
  virtual ~PublicInspections() = default;
  // None when the inspection is unknown, older than its lifetime or not complete; a failure of
  // the confirmation (the bundle's digest or the release read again) as the client gives it.
  virtual Result<std::optional<ConfirmedInspection>, HostError> public_inspection_confirm(
      std::string_view inspection_id) = 0;
};

}  // namespace kestrom::host
