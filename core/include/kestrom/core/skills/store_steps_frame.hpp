// The frame every journaled step body shares: begin the journal, run the body, complete the
// journal, or hand the body's first failure to journal_abort and return what the abort returns.
// A body that ends in a database step may complete the journal in that step's commit.
#pragma once

#include <string_view>
#include <utility>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

template <typename T, typename Body>
Result<T, LibraryError> journaled_step(EngineState& engine, std::string_view title, Body&& body) {
  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, title));
  Result<T, LibraryError> done = body(journal);
  if (!done) return unexpected(journal_abort(engine, std::move(journal), done.error()));
  // A failed completion is returned as it is: the change is in place by then.
  KESTROM_TRY(journal_complete(engine, std::move(journal)));
  return done;
}

// As journaled_step, for a body whose last step completes the journal itself
// (journal_complete_with_db_step): only a failure before it goes to journal_abort.
template <typename T, typename Body>
Result<T, LibraryError> journaled_step_completed_by_body(EngineState& engine,
                                                         std::string_view title, Body&& body) {
  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, title));
  Result<T, LibraryError> done = body(journal);
  if (!done) return unexpected(journal_abort(engine, std::move(journal), done.error()));
  return done;
}

}  // namespace kestrom::core::detail
