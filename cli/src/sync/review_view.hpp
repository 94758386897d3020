// The text of a review the host prepared (what a change will do, the bundle's files, the scanner's
// findings of keys and personal data) and the one command that applies exactly it.
#pragma once

#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::cli {

// The review's text, every line ending in a line feed. Not made terminal-safe here: the caller
// prints it with print_text_block, which does that line by line.
std::string render_review(const contracts::json::Value& review);
// One line per finding (no line feeds), then the truncation notice when the scan was cut short.
std::vector<std::string> sensitive_findings_lines(const contracts::json::Value& review);
std::vector<std::string> collect_finding_lines(const contracts::json::Value::Array& findings);

}  // namespace kestrom::cli
