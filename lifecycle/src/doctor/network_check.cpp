// The doctor's direct network check: the name looked up with port 443, then at most four of its
// addresses tried, five seconds each. Every outcome is a record; nothing fails.
#include <fmt/format.h>

#include <chrono>

#include "doctor/texts.hpp"
#include "kestrom/lifecycle/doctor.hpp"
#include "kestrom/platform/network_probe.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = doctor_texts;
using contracts::json::Value;

constexpr std::uint16_t kHttpsPort = 443;
constexpr std::size_t kAddressesTried = 4;
constexpr std::chrono::seconds kConnectLimit{5};

Value unreachable_record(std::string_view host, std::string detail) {
  Value record = Value::object();
  record.set("detail", Value::string(std::move(detail)));
  record.set("host", Value::string(std::string(host)));
  record.set("reachable", Value::boolean(false));
  return record;
}

}  // namespace

Value doctor_network_check(std::string_view host) {
  // The time counts from before the lookup: a slow resolver is part of what a person waits for.
  const auto started = std::chrono::steady_clock::now();
  auto addresses = platform::host_addresses_resolve(host, kHttpsPort);
  if (!addresses) {
    return unreachable_record(host, fmt::format(fmt::runtime(texts::kLookupFailed),
                                                fmt::arg("error", addresses.error().text())));
  }
  std::string last_error(texts::kNoAddresses);
  const std::size_t tried = std::min(addresses->size(), kAddressesTried);
  for (std::size_t i = 0; i < tried; ++i) {
    auto connected = platform::tcp_connect_probe((*addresses)[i], kConnectLimit);
    if (!connected) {
      last_error = connected.error().text();
      continue;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    Value record = Value::object();
    record.set("detail", Value::string(std::string(texts::kReachable)));
    record.set("host", Value::string(std::string(host)));
    record.set("ms", Value::unsigned_integer(static_cast<std::uint64_t>(ms.count())));
    record.set("reachable", Value::boolean(true));
    return record;
  }
  return unreachable_record(
      host, fmt::format(fmt::runtime(texts::kConnectFailed), fmt::arg("error", last_error)));
}

}  // namespace kestrom::lifecycle
