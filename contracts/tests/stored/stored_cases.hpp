// The stored record tests' use of the record table runner: a refusal is the text reader's whole
// display text, message and place, and the fixed texts many stored tables share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "record_cases.hpp"

namespace kestrom::contracts::stored_test {

using record_test::Case;
using record_test::without_place;

// The stored tables give the text reader's whole display text, message and place.
template <typename T>
void run_cases(const std::vector<Case>& cases, record_test::TextReader<T> text,
               record_test::ValueReader<T> value) {
  record_test::run_cases<T>(cases, text, value, record_test::TextError::Display);
}

// Fixed texts shared by many tables.
inline constexpr std::string_view kUuidA = "6f1c2d3e-4a5b-4c6d-8e7f-00112233aaaa";
inline constexpr std::string_view kUuidB = "6f1c2d3e-4a5b-4c6d-8e7f-00112233bbbb";
inline constexpr std::string_view kUuidC = "6f1c2d3e-4a5b-4c6d-8e7f-00112233cccc";
inline constexpr std::string_view kUuidD = "6f1c2d3e-4a5b-4c6d-8e7f-00112233dddd";
inline const std::string kHashA(64, 'a');
inline const std::string kHashB(64, 'b');
inline const std::string kProvenanceNone =
    R"({"sourceUrl":null,"author":null,"license":null,"upstreamRevision":null,)"
    R"("copiedFromSkillId":null})";
inline const std::string kMetadataIn = R"({"displayName":"D","description":"d","provenance":{}})";
inline const std::string kMetadataOut =
    R"({"displayName":"D","description":"d","provenance":)" + kProvenanceNone + "}";

}  // namespace kestrom::contracts::stored_test
