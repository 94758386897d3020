// Checks on the records that describe a skill and an account, applied where the engine takes a
// value in from outside or is about to send one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/base.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/metadata.hpp"

namespace kestrom::contracts {

// An account record for a signed-in account and device; both ids must pass is_uuid.
Result<Account, std::string> account_new(std::string_view account_id, std::string_view device_id);

// The account's limits on a skill's display name (1 to 100) and description (at most 1024), in
// characters: checked where a skill is offered for upload, so that a skill beyond them is named
// before it is chosen rather than refused by the service afterwards.
inline constexpr std::size_t kMetadataDisplayNameLimit = 100;
inline constexpr std::size_t kMetadataDescriptionLimit = 1024;
// The characters of UTF-8 text as the limits count them: Unicode scalar values.
std::size_t metadata_text_characters(std::string_view text);

// Holds metadata against its limits (counted in characters); fails with "metadata: " and the
// first broken rule.
Result<void, std::string> metadata_validate(const Metadata& metadata);

// The "metadata" member of upload and group-write bodies: every member present, absent
// provenance fields as null, members in ascending byte order.
json::Value metadata_to_value(const Metadata& metadata);

// Whether a skill record from the service is a sound personal skill of `account_id`; then the
// metadata must pass metadata_validate too, whose message is passed on unchanged.
Result<void, std::string> cloud_skill_check_personal(const CloudSkill& skill,
                                                     std::string_view account_id);

// The base a local change of this skill builds on.
Base cloud_skill_base(const CloudSkill& skill);
// Whether `base` is the skill's base, compared without making one.
bool cloud_skill_base_is(const CloudSkill& skill, const Base& base);

}  // namespace kestrom::contracts
