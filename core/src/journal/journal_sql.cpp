#include <cstdlib>

#include "journal/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core::detail {

namespace json = contracts::json;

namespace {

// null, booleans, integers, reals and texts bind as themselves; an integer above the signed
// range binds as its nearest real; arrays and objects bind as their compact JSON text.
SqlValue bind_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null:
      return SqlValue();
    case json::Value::Kind::Bool:
      return SqlValue(value.as_bool());
    case json::Value::Kind::Number: {
      if (auto i = value.as_i64()) return SqlValue(*i);
      if (auto u = value.as_u64()) return SqlValue(static_cast<double>(*u));
      return SqlValue(std::strtod(value.number().c_str(), nullptr));
    }
    case json::Value::Kind::String:
      return SqlValue(value.as_string());
    case json::Value::Kind::Array:
    case json::Value::Kind::Object:
      break;
  }
  return SqlValue(json::to_json(value));
}

}  // namespace

Result<void, LibraryError> journal_sql_run(StateStore& store, const std::vector<Sql>& statements) {
  for (const auto& sql : statements) {
    std::vector<SqlValue> params;
    params.reserve(sql.params.size());
    for (const auto& p : sql.params) params.push_back(bind_value(p));
    auto statement = store.prepare(sql.statement);
    if (!statement) return unexpected(std::move(statement).error());
    // bind() refuses a parameter list whose length differs from the statement's.
    if (auto bound = statement->bind(params); !bound) return bound;
    auto stepped = statement->step();
    if (!stepped) return unexpected(std::move(stepped).error());
    if (*stepped) {
      // A database step holds only changes; a query here is a programming error.
      return unexpected(internal_error_from_sql(journal_texts::kDbStepReturnedRow));
    }
  }
  return {};
}

}  // namespace kestrom::core::detail
