// The error of every JSON record and value reader.
#pragma once

#include <cstddef>
#include <string>

namespace kestrom::contracts::json {

struct ReadError {
  std::string message;
  // Where the reader stood when it failed: lines count from 1, the column counts bytes of that
  // line from 1. Both are 0 for errors without a place (readers of parsed values).
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone when there is no place.
  std::string display() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace kestrom::contracts::json
