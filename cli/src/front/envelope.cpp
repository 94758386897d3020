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

// What the envelope's writer holds before it hands its text on.
constexpr std::size_t kEnvelopePieceBytes = 65'536;

std::string envelope_line(const Value& envelope) {
  std::string bytes = contracts::json::to_json(envelope);
  bytes.push_back('\n');
  return bytes;
}

Value schema_value() { return Value::string(std::string(product::kCliSchema)); }

}  // namespace

void success_envelope_write(const CommandOutput& output,
                            const std::function<void(std::string_view)>& write) {
  // Written around the result instead of from an envelope holding a copy of it: a large
  // listing's tree would be held twice. The keys go in byte order, as the writer orders them.
  static_assert(texts::kOkKey < texts::kResultKey && texts::kResultKey < texts::kSchemaKey);
  std::string bytes;
  contracts::json::Writer writer(bytes);
  // The text goes out a piece at a time as it is written: a large listing's text, held whole
  // beside its tree in a string grown by doubling, was up to twice the listing's bytes.
  writer.drain_set(
      [](void* context, std::string_view written) {
        (*static_cast<const std::function<void(std::string_view)>*>(context))(written);
      },
      const_cast<std::function<void(std::string_view)>*>(&write), kEnvelopePieceBytes);
  writer.begin_object();
  writer.key(texts::kOkKey);
  writer.boolean(true);
  writer.key(texts::kResultKey);
  if (output.result_write) {
    output.result_write(writer);
  } else {
    writer.value(output.value);
  }
  writer.key(texts::kSchemaKey);
  writer.string(product::kCliSchema);
  writer.end_object();
  bytes.push_back('\n');
  write(bytes);
}

std::string success_envelope_text(const CommandOutput& output) {
  std::string bytes;
  success_envelope_write(output, [&](std::string_view piece) { bytes += piece; });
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
