#include "front/envelope.hpp"

#include "front/cli_error.hpp"
#include "front/envelope_slots.hpp"
#include "front/texts.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"

namespace kestrom::cli {
namespace {

namespace texts = front_texts;
using contracts::json::Value;

std::string envelope_line(const Value& envelope) {
  std::string bytes = contracts::json::to_json(envelope);
  bytes.push_back('\n');
  return bytes;
}

Value schema_value() { return Value::string(std::string(product::kCliSchema)); }

}  // namespace

std::string success_envelope_text(const CommandOutput& output) {
  // Written around the result instead of from an envelope holding a copy of it: a large
  // listing's tree would be held twice. The keys go in byte order, as the writer orders them.
  static_assert(texts::kOkKey < texts::kResultKey && texts::kResultKey < texts::kSchemaKey);
  std::string bytes;
  contracts::json::Writer writer(bytes);
  writer.begin_object();
  writer.key(texts::kOkKey);
  writer.boolean(true);
  writer.key(texts::kResultKey);
  writer.value(output.value);
  writer.key(texts::kSchemaKey);
  writer.string(product::kCliSchema);
  writer.end_object();
  bytes.push_back('\n');
  return bytes;
}

std::string failure_envelope_text(const core::LibraryError& error) {
  Value body = Value::object();
  body.set(std::string(texts::kCodeKey), Value::string(std::string(cli_error_code(error.kind()))));
  // One slot after the other, never both locks at once.
  body.set(std::string(texts::kHostKey), last_host_error_copy());
  body.set(std::string(texts::kMessageKey), Value::string(error.message()));
  body.set(std::string(texts::kRecordedKey), recorded_change_copy());
  Value envelope = Value::object();
  envelope.set(std::string(texts::kErrorKey), std::move(body));
  envelope.set(std::string(texts::kOkKey), Value::boolean(false));
  envelope.set(std::string(texts::kSchemaKey), schema_value());
  return envelope_line(envelope);
}

}  // namespace kestrom::cli
