#include "kestrom/contracts/json/value.hpp"

#include <charconv>
#include <memory>
#include <new>
#include <type_traits>
#include <variant>

#include "json/prefetch.hpp"

namespace kestrom::contracts::json {

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::number_text(std::string text) {
  Value v;
  v.data_ = NumberText{std::move(text)};
  return v;
}

Value Value::integer(std::int64_t n) { return number_text(std::to_string(n)); }

Value Value::unsigned_integer(std::uint64_t n) { return number_text(std::to_string(n)); }

Value Value::string(std::string text) {
  Value v;
  v.data_ = std::move(text);
  return v;
}

Value Value::array() { return array(Array{}); }

Value Value::array(Array elements) {
  Value v;
  v.data_ = std::move(elements);
  return v;
}

Value Value::object() { return object(Object{}); }

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

Value::TextBlock* Value::TextBlock::make(std::size_t capacity) {
  static_assert(
      std::is_same_v<std::variant_alternative_t<kSharedTextIndex, decltype(data_)>, SharedText>,
      "kind() takes this index for a string");
  return ::new (::operator new(sizeof(TextBlock) + capacity)) TextBlock{{1}, 0, capacity};
}

void Value::TextBlock::release(TextBlock* block) {
  // The last holder frees the block; the others' reads of its texts happen before.
  if (block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~TextBlock();
  ::operator delete(block);
}

void Value::release_entries() {
  if (auto* members = std::get_if<Object>(&data_)) {
    // An object's members are few: all their blocks are asked for at once, and the vector then
    // frees them in order.
    for (const Member& m : *members) prefetch::held(m.value);
    return;
  }
  // An array may hold thousands: each element is released here, a few steps behind the asking,
  // and left null for the vector to drop.
  auto& elements = std::get<Array>(data_);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i + prefetch::kAhead < elements.size()) prefetch::held(elements[i + prefetch::kAhead]);
    std::destroy_at(&elements[i]);
    std::construct_at(&elements[i]);
  }
}

namespace {
template <typename T>
std::optional<T> parse_integer_text(const std::string& text) {
  T out{};
  const char* first = text.data();
  const char* last = first + text.size();
  const auto r = std::from_chars(first, last, out);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_number()) return std::nullopt;
  return parse_integer_text<std::int64_t>(number());
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_number()) return std::nullopt;
  return parse_integer_text<std::uint64_t>(number());
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(name));
}

void Value::set(std::string name, Value value) {
  if (!is_object()) data_ = Object{};
  if (Value* existing = find(name)) {
    *existing = std::move(value);
    return;
  }
  as_object().push_back(Member{std::move(name), std::move(value)});
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::Number:
      return a.number() == b.number();
    case Value::Kind::String:
      return a.as_string() == b.as_string();
    case Value::Kind::Array:
      return a.as_array() == b.as_array();
    case Value::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const Member& m : x) {
        const Value* other = b.find(m.name);
        if (other == nullptr || !(*other == m.value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace kestrom::contracts::json
