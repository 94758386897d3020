// The sensitive-content check of a change: the scanner's findings in the candidate, less those
// an earlier version of the same skill already held, so a secret already in the account or in
// the local copy does not hold the change back a second time. A file the scanner could not read
// as text is never clean: it is reported unless an earlier version held the same bytes at the
// same path.
#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>
#include <utility>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/scan.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "sync/queue_selection.hpp"

namespace kestrom::core {

namespace {

// A finding's key: its category and the text it matched, wherever it stands.
std::string change_finding_key(SensitiveCategory category, std::string_view matched) {
  std::string key(1, static_cast<char>(category));
  key.append(matched);
  return key;
}

struct ChangeBaseline {
  std::unordered_set<std::string> finding_keys;
  // Path and digest of every file an earlier version held.
  std::set<std::pair<std::string, std::string>> files;

  void add(const contracts::Bundle& version) {
    const SensitiveScan scan = sensitive_scan_text(version, kNoFindingLimit);
    for (std::size_t i = 0; i < scan.findings.size(); ++i) {
      finding_keys.insert(change_finding_key(scan.findings[i].category, scan.matched_lines[i]));
    }
    for (const contracts::WireEntry& entry : version.manifest().files()) {
      files.emplace(entry.path, entry.sha256);
    }
  }
};

// The earliest versions are read only when the candidate holds something to discount.
SensitiveScan change_scan_less(const contracts::Bundle& candidate,
                               const std::function<void(ChangeBaseline&)>& earlier) {
  SensitiveScan found = sensitive_scan_text(candidate, kNoFindingLimit);
  SensitiveScan result;
  result.limit = kShownFindingLimit;
  if (found.findings.empty() && found.not_scanned.empty()) return result;
  ChangeBaseline baseline;
  earlier(baseline);
  for (std::size_t i = 0; i < found.findings.size(); ++i) {
    if (baseline.finding_keys.contains(
            change_finding_key(found.findings[i].category, found.matched_lines[i]))) {
      continue;
    }
    if (result.findings.size() == kShownFindingLimit) {
      result.truncated = true;
      continue;
    }
    result.findings.push_back(std::move(found.findings[i]));
    result.matched_lines.push_back(std::move(found.matched_lines[i]));
  }
  const auto& entries = candidate.manifest().files();
  for (UnscannedFile& file : found.not_scanned) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.path == file.path; });
    if (entry != entries.end() && baseline.files.contains({entry->path, entry->sha256})) continue;
    result.not_scanned.push_back(std::move(file));
  }
  return result;
}

}  // namespace

SensitiveScan sensitive_scan_change(const contracts::Bundle& candidate, EngineState& engine,
                                    std::span<const std::optional<std::string>> base_hashes) {
  return change_scan_less(candidate, [&](ChangeBaseline& baseline) {
    // One version at a time, released once scanned.
    for (const auto& hash : base_hashes) {
      if (!hash) continue;
      const std::optional<std::string> one[] = {hash};
      for (const contracts::Bundle& version : verified_manifests(engine, one))
        baseline.add(version);
    }
  });
}

SensitiveScan sensitive_scan_received(const contracts::Bundle& candidate, EngineState& engine,
                                      const contracts::Bundle& in_hand,
                                      std::span<const std::string> base_hashes) {
  return change_scan_less(candidate, [&](ChangeBaseline& baseline) {
    baseline.add(in_hand);
    for (const std::string& hash : base_hashes) {
      const std::optional<std::string> one[] = {hash};
      for (const contracts::Bundle& version : verified_manifests(engine, one))
        baseline.add(version);
    }
  });
}

bool skill_has_sensitive_content(SyncContext& context, const contracts::Bundle& change,
                                 const std::optional<std::string>& baseline_hash) {
  const std::optional<std::string> bases[] = {baseline_hash};
  return !sensitive_scan_is_clean(sensitive_scan_change(change, context.engine, bases));
}

}  // namespace kestrom::core
