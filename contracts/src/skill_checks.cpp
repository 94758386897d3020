/*
 * Checks accounts, skill metadata and cloud skills, and turns metadata into a JSON value. Each
 * check stops at the first broken rule and returns its fixed text. cloud_skill_check_personal
 * first tests ids, owner, state and counters, and only then passes the metadata to
 * metadata_validate, so a skill broken in both ways is reported as not personal. cloud_skill_base
 * and cloud_skill_base_is work on the same pair, version and revision id, and must change
 * together.
 */
#include "kestrom/contracts/skill_checks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kestrom/contracts/validators.hpp"
#include "skill/texts.hpp"

namespace kestrom::contracts {

namespace {

constexpr std::size_t kMaxDisplayName = kMetadataDisplayNameLimit;
constexpr std::size_t kMaxDescription = kMetadataDescriptionLimit;
// The limits from here to kMaxUpstreamRevision count characters, not bytes.
constexpr std::size_t kMaxSourceUrl = 2048;
constexpr std::size_t kMaxAuthor = 200;
constexpr std::size_t kMaxLicense = 500;
constexpr std::size_t kMaxUpstreamRevision = 200;
constexpr std::int64_t kMaxInt32 = 2'147'483'647;

std::size_t characters(std::string_view text) { return metadata_text_characters(text); }

bool present_within(const std::optional<std::string>& field, std::size_t limit) {
  // Absent is fine, but a field that is present must not be empty.
  if (!field) return true;
  const std::size_t length = characters(*field);
  return length >= 1 && length <= limit;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme syntax of RFC 3986 before the first ':'; nothing after it is looked at.
bool has_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(url[0])) return false;
  for (char c : url.substr(0, colon)) {
    if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

json::Value optional_string(const std::optional<std::string>& field) {
  // An absent field becomes a default Value rather than being left out, so the provenance object
  // has the same five names every time.
  return field ? json::Value::string(*field) : json::Value();
}

// Values are held in 64 bits but must fit a signed 32-bit integer. The lower bound is 1 for a
// version and 0 for a count.
bool in_int32_range(std::int64_t value, std::int64_t low) {
  return value >= low && value <= kMaxInt32;
}

bool is_sound_personal(const CloudSkill& skill, std::string_view account_id) {
  if (!is_uuid(skill.skill_id) || !is_uuid(skill.current_revision_id)) return false;
  if (!in_int32_range(skill.version, 1)) return false;
  const Owner& owner = skill.owner;
  // The owner must be this very account, compared as exact text, and must not name a group as
  // well.
  if (owner.kind != "account" || !owner.account_id || *owner.account_id != account_id ||
      owner.group_id) {
    return false;
  }
  if (skill.state != "active" && skill.state != "deleted") return false;
  const bool deleted = skill.state == "deleted";
  // Both times must be present for a deleted skill and absent for an active one; having just one
  // of them fails in either state.
  if (skill.deleted_at.has_value() != deleted || skill.restore_until.has_value() != deleted) {
    return false;
  }
  if (!in_int32_range(skill.removed_revisions, 0)) return false;
  if (skill.unresolved_conflicts && !in_int32_range(*skill.unresolved_conflicts, 0)) return false;
  return true;
}

}  // namespace

// Unicode scalar values in UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t metadata_text_characters(std::string_view text) {
  std::size_t count = 0;
  // Example: "é" is the bytes C3 A9. C3 masks to C0 and counts, A9 masks to 80 and does not, so
  // the result is 1. Malformed UTF-8 is counted the same way and not refused.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

Result<Account, std::string> account_new(std::string_view account_id, std::string_view device_id) {
  if (!is_uuid(account_id) || !is_uuid(device_id))
    return unexpected(std::string(skill_texts::kAccountNotUuid));
  return Account{std::string(account_id), std::string(device_id)};
}

Result<void, std::string> metadata_validate(const Metadata& metadata) {
  const std::size_t name = characters(metadata.display_name);
  // The name needs at least one character, while the description may be empty.
  if (name < 1 || name > kMaxDisplayName || characters(metadata.description) > kMaxDescription) {
    return unexpected(skill_texts::metadata_names_invalid(kMaxDisplayName, kMaxDescription));
  }
  const Provenance& p = metadata.provenance;
  if (!present_within(p.source_url, kMaxSourceUrl) || !present_within(p.author, kMaxAuthor) ||
      !present_within(p.license, kMaxLicense) ||
      !present_within(p.upstream_revision, kMaxUpstreamRevision)) {
    return unexpected(skill_texts::metadata_provenance_too_long());
  }
  if (p.copied_from_skill_id && !is_uuid(*p.copied_from_skill_id)) {
    return unexpected(skill_texts::metadata_copied_from_invalid());
  }
  // The length test above has already refused an empty address, so this judges only its scheme.
  if (p.source_url && !has_scheme(*p.source_url))
    return unexpected(skill_texts::metadata_source_without_scheme());
  return {};
}

json::Value metadata_to_value(const Metadata& metadata) {
  const Provenance& p = metadata.provenance;
  // Held in ascending byte order of the names, the order in which the writer puts them.
  json::Value provenance = json::Value::object({
      {"author", optional_string(p.author)},
      {"copiedFromSkillId", optional_string(p.copied_from_skill_id)},
      {"license", optional_string(p.license)},
      {"sourceUrl", optional_string(p.source_url)},
      {"upstreamRevision", optional_string(p.upstream_revision)},
  });
  // These names are in ascending byte order as well, and a new member must be put in its sorted
  // place.
  return json::Value::object({
      {"description", json::Value::string(metadata.description)},
      {"displayName", json::Value::string(metadata.display_name)},
      {"provenance", std::move(provenance)},
  });
}

Result<void, std::string> cloud_skill_check_personal(const CloudSkill& skill,
                                                     std::string_view account_id) {
  if (!is_sound_personal(skill, account_id)) {
    return unexpected(skill_texts::skill_not_personal(skill.skill_id));
  }
  return metadata_validate(skill.metadata);
}

Base cloud_skill_base(const CloudSkill& skill) {
  Base base;
  base.version = skill.version;
  base.revision_id = skill.current_revision_id;
  return base;
}

bool cloud_skill_base_is(const CloudSkill& skill, const Base& base) {
  // Both must match: an equal version with another revision id is a different base.
  return base.version == skill.version && base.revision_id == skill.current_revision_id;
}

}  // namespace kestrom::contracts
