// The wire record tests' use of the record table runner: a refusal is the reader's message
// without its place, and the fixed texts many wire tables share.
#pragma once

#include <string>
#include <vector>

#include "record_cases.hpp"

namespace kestrom::contracts::wire_test {

using record_test::Case;

// The wire tables give the text reader's message alone.
template <typename T>
void run_cases(const std::vector<Case>& cases, record_test::TextReader<T> text,
               record_test::ValueReader<T> value) {
  record_test::run_cases<T>(cases, text, value, record_test::TextError::Message);
}

// Texts shared by many tables.
inline const std::string kProvenanceNone =
    R"({"sourceUrl":null,"author":null,"license":null,"upstreamRevision":null,)"
    R"("copiedFromSkillId":null})";
inline const std::string kMetadataIn =
    R"({"displayName":"Lint","description":"d","provenance":{}})";
inline const std::string kMetadataOut =
    R"({"displayName":"Lint","description":"d","provenance":)" + kProvenanceNone + "}";

}  // namespace kestrom::contracts::wire_test
