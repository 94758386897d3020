#include "kestrom/contracts/json/value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <variant>

#include "json/name_prefix.hpp"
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
  v.members_order_note();
  return v;
}

void Value::members_order_note() {
  const auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return;
  const auto later = [](const Member& a, const Member& b) {
    return !name_before_by_prefix(a.name, name_prefix(a.name), b.name, name_prefix(b.name));
  };
  const bool ascending =
      std::adjacent_find(members->begin(), members->end(), later) == members->end();
  span_end_ = ascending ? span_end_ | kMembersAscending : span_end_ & ~kMembersAscending;
}

// ---- blocks of a reading ----------------------------------------------------------------------

namespace {

// The large blocks of texts and entries are all of one size, and each thread keeps a few that it
// freed for its next readings: a freed block of that size would go back to the system, and the
// next reading would wait for the kernel to hand out its pages again.
constexpr std::size_t kLargeBlockBytes = 64 * 1024;
constexpr std::size_t kLargeBlocksKept = 32;

// The kept blocks are plain data, which lives as long as its thread; a separate guard frees them
// when the thread ends, and whatever is released after that (a static value freed at exit) goes
// straight back to the heap.
struct LargeBlocksKept {
  enum class State : std::uint8_t { Unused, Keeping, Ended };
  std::array<void*, kLargeBlocksKept> blocks;
  std::size_t count;
  State state;
};
thread_local LargeBlocksKept large_blocks_kept{};

struct LargeBlocksKeptAtThreadEnd {
  LargeBlocksKeptAtThreadEnd() = default;
  LargeBlocksKeptAtThreadEnd(const LargeBlocksKeptAtThreadEnd&) = delete;
  LargeBlocksKeptAtThreadEnd& operator=(const LargeBlocksKeptAtThreadEnd&) = delete;
  ~LargeBlocksKeptAtThreadEnd() {
    LargeBlocksKept& kept = large_blocks_kept;
    for (std::size_t i = 0; i < kept.count; ++i) ::operator delete(kept.blocks[i]);
    kept.count = 0;
    kept.state = LargeBlocksKept::State::Ended;
  }
};

void* large_block_take() {
  LargeBlocksKept& kept = large_blocks_kept;
  return kept.count > 0 ? kept.blocks[--kept.count] : ::operator new(kLargeBlockBytes);
}

void large_block_give(void* block) {
  LargeBlocksKept& kept = large_blocks_kept;
  if (kept.state == LargeBlocksKept::State::Unused) {
    // The guard is made by the first block kept, so that a thread that keeps none has none.
    thread_local LargeBlocksKeptAtThreadEnd guard;
    kept.state = LargeBlocksKept::State::Keeping;
  }
  if (kept.state == LargeBlocksKept::State::Ended || kept.count == kLargeBlocksKept) {
    return ::operator delete(block);
  }
  kept.blocks[kept.count++] = block;
}

// Room for a block of `bytes` with a header of `header` bytes; `bytes` grows to the rest of a
// large block when it takes more than half of one.
void* block_room_take(std::size_t header, std::size_t& bytes) {
  if (header + bytes > kLargeBlockBytes / 2 && header + bytes <= kLargeBlockBytes) {
    bytes = kLargeBlockBytes - header;
    return large_block_take();
  }
  return ::operator new(header + bytes);
}

void block_room_free(void* room, std::size_t header_and_bytes) {
  if (header_and_bytes == kLargeBlockBytes) return large_block_give(room);
  ::operator delete(room);
}

}  // namespace

Value::TextBlock* Value::TextBlock::make(std::size_t capacity) {
  static_assert(
      std::is_same_v<std::variant_alternative_t<kSharedTextIndex, decltype(data_)>, SharedText>,
      "kind() takes this index for a string");
  void* room = block_room_take(sizeof(TextBlock), capacity);
  return ::new (room) TextBlock{{1}, 0, capacity};
}

void Value::TextBlock::release(TextBlock* block, std::size_t count) {
  // The last holder frees the block; the others' reads of its texts happen before.
  if (block->holders.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  const std::size_t bytes = sizeof(TextBlock) + block->capacity;
  block->~TextBlock();
  block_room_free(block, bytes);
}

// ---- entry blocks ---------------------------------------------------------------------------

namespace {
// The word before each room: its blocks free room from the blocks all at once, the heap's each
// alone.
constexpr std::uint64_t kRoomInBlock = 0x626c6f636b;  // "block"
constexpr std::uint64_t kRoomOnHeap = 0x68656170;     // "heap"
constexpr std::size_t kRoomWord = sizeof(std::uint64_t);
}  // namespace

struct EntryArena::Block {
  Block* next;
  std::size_t capacity;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

EntryArena* EntryArena::make(std::size_t bytes) {
  // The first block lies right behind the chain's own header, in one room with it.
  static_assert(sizeof(EntryArena) % alignof(Member) == 0 && sizeof(Block) % alignof(Member) == 0 &&
                    alignof(Member) == kRoomWord && alignof(Value) == kRoomWord,
                "entries right behind a header and a room's word stay aligned");
  std::size_t capacity = bytes + kRoomWord;
  void* room = block_room_take(sizeof(EntryArena), capacity);
  auto* arena = ::new (room) EntryArena();
  arena->first_capacity_ = capacity;
  arena->next_ = reinterpret_cast<char*>(arena + 1);
  arena->end_ = arena->next_ + capacity;
  return arena;
}

EntryArena::~EntryArena() {
  for (Block* block = blocks_; block != nullptr;) {
    Block* next = block->next;
    block_room_free(block, sizeof(Block) + block->capacity);
    block = next;
  }
}

void EntryArena::release(EntryArena* arena, std::size_t count) {
  // The last holder frees the blocks; the others' reads of their entries happen before.
  if (arena->holders_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  const std::size_t bytes = sizeof(EntryArena) + arena->first_capacity_;
  arena->~EntryArena();
  block_room_free(arena, bytes);
}

void EntryArena::reserve(std::size_t bytes, std::size_t block_bytes) {
  const std::size_t needed = bytes + kRoomWord;
  if (static_cast<std::size_t>(end_ - next_) >= needed) return;
  std::size_t capacity = std::max(needed, block_bytes);
  void* room = block_room_take(sizeof(Block), capacity);
  auto* block = ::new (room) Block{blocks_, capacity};
  blocks_ = block;
  next_ = block->bytes();
  end_ = next_ + capacity;
}

EntryArena*& EntryArena::filling() {
  thread_local EntryArena* arena = nullptr;
  return arena;
}

void* EntryArena::allocate(std::size_t bytes) {
  // Rounded up so that the next room stays aligned for its word and its entries.
  const std::size_t rounded = (bytes + kRoomWord - 1) & ~(kRoomWord - 1);
  char* room;
  if (filling() == this) {
    reserve(rounded, 0);
    room = next_;
    next_ += rounded + kRoomWord;
    std::memcpy(room, &kRoomInBlock, kRoomWord);
  } else {
    room = static_cast<char*>(::operator new(rounded + kRoomWord));
    std::memcpy(room, &kRoomOnHeap, kRoomWord);
  }
  return room + kRoomWord;
}

void EntryArena::deallocate(void* room) {
  if (room == nullptr) return;
  char* word = static_cast<char*>(room) - kRoomWord;
  std::uint64_t kind;
  std::memcpy(&kind, word, kRoomWord);
  if (kind == kRoomOnHeap) ::operator delete(word);
}

// ---- values ---------------------------------------------------------------------------------

namespace {
// The most lines of one container's entries asked for ahead of its free: all of a record's
// members (about twenty lines), only the first lines of a long array, whose own walk asks for
// the rest. Asking for more than the free reads costs it: the walk of a tree that has left the
// caches is bound by its loads, and lines asked for in vain take their place.
constexpr std::size_t kEntryLinesAsked = 32;

template <typename Entries>
void entry_lines_asked(const Entries& entries) {
  prefetch::lines(entries.data(), std::min(entries.size() * sizeof(typename Entries::value_type),
                                           kEntryLinesAsked * prefetch::kLine));
}
}  // namespace

void Value::freed_lines_asked(const Value& v) {
  // Only what the free reads: a container's entries, a heap string's allocator header. The text
  // of a shared string is not read, only its block's count, which is one line for many strings.
  switch (v.data_.index()) {
    case static_cast<std::size_t>(Kind::Array):
      return entry_lines_asked(*std::get_if<Array>(&v.data_));
    case static_cast<std::size_t>(Kind::Object):
      return entry_lines_asked(*std::get_if<Object>(&v.data_));
    case static_cast<std::size_t>(Kind::String):
      return prefetch::ask(std::get_if<std::string>(&v.data_)->data());
    default:
      return;
  }
}

void Value::release_entries() {
  if (auto* members = std::get_if<Object>(&data_)) {
    // An object's members are few: what their frees read is asked for at once, and the vector
    // then frees them in order.
    for (const Member& m : *members) freed_lines_asked(m.value);
    return;
  }
  // An array may hold thousands: each element is released here, a few steps behind the asking,
  // and left null for the vector to drop.
  auto& elements = std::get<Array>(data_);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i + prefetch::kAhead < elements.size()) freed_lines_asked(elements[i + prefetch::kAhead]);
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
  const auto* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  if ((span_end_ & kMembersAscending) != 0) {
    // Halved on the names' first eight bytes as numbers: a call to compare bytes is left for
    // the names that agree in them.
    const std::uint64_t wanted_prefix = name_prefix(name);
    const auto at = std::lower_bound(members->begin(), members->end(), name,
                                     [wanted_prefix](const Member& m, std::string_view wanted) {
                                       return name_before_by_prefix(m.name, name_prefix(m.name),
                                                                    wanted, wanted_prefix);
                                     });
    if (at == members->end() || at->name.size() != name.size()) return nullptr;
    // Names of at most eight bytes that agree in those are equal.
    if (name_prefix(at->name) != wanted_prefix) return nullptr;
    return name.size() <= 8 || at->name == name ? &at->value : nullptr;
  }
  for (const Member& m : *members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(name));
}

void Value::set(std::string name, Value value) {
  if (!is_object()) {
    data_ = Object{};
    span_end_ |= kMembersAscending;
  }
  if (Value* existing = find(name)) {
    *existing = std::move(value);
    return;
  }
  auto& members = std::get<Object>(data_);
  // A name after the last keeps the order; any other makes lookups scan.
  if (!members.empty() && !(members.back().name < name)) span_end_ &= ~kMembersAscending;
  members.push_back(Member{std::move(name), std::move(value)});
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
