// A parsed JSON value.
//
// Objects keep their members in the order they were read (a repeated name keeps its first place
// and its last value). Numbers keep their exact source text, so nothing is lost or rounded between
// reading and writing. A value read from text remembers the byte span it came from, so a caller
// can take the exact source text of any value (`source_text`). Spans are held in 32 bits each,
// which keeps every node of a large tree smaller (a value is 48 bytes, a member 80): a text read
// here is far below 4 GiB (frames are at most 1 MiB, hosted answers 6 MiB), and offsets past
// that are held as 4 GiB.
//
// Strings read from text that are too long to be held inside the value itself are held in one
// block of texts per reading, which those strings share and the last of them frees: a document
// of many long strings costs one allocation for their texts rather than one for each. Reading
// such a string out of a document keeps that document's texts (at most its own size) alive.
//
// The arrays and objects of a value read from text keep their entries in blocks of entries, one
// chain per reading, which the containers share and the last of them frees: a document of many
// containers costs a few allocations rather than one for each, and freeing it returns a few
// blocks. A copy of such a container holds entries of its own on the heap, so a copy given to
// another thread owns its memory; a move keeps the block. An entry vector that grows after the
// reading takes its new room from the heap.
//
// The compact and indented writers (writer.hpp) write free objects with their members in
// ascending byte order of the names, whatever order they are held in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrom::contracts::json {

struct Member;

// Says that the caller took the hold for the block it passes (a reader takes them in batches).
struct HoldTaken {};

// The entry blocks of one reading (value.cpp): counted, and freed by their last holder.
class EntryArena {
 public:
  // A chain with a first block of at least `bytes`, held once by its caller.
  static EntryArena* make(std::size_t bytes);
  static void hold(EntryArena* arena, std::size_t count = 1) {
    arena->holders_.fetch_add(count, std::memory_order_relaxed);
  }
  static void release(EntryArena* arena, std::size_t count = 1);
  // Makes sure the next `bytes` (of entries) fit the current block; else adds a block of
  // `block_bytes`, or of `bytes` when they are more.
  void reserve(std::size_t bytes, std::size_t block_bytes);

  // Room for `bytes`: from the blocks when this thread is filling this chain, else from the heap.
  // Either way a word before the room says which, so that a release needs no shared state.
  void* allocate(std::size_t bytes);
  static void deallocate(void* room);

  // The chain that containers built on this thread take their room from, while a reader builds
  // them (null otherwise).
  static EntryArena*& filling();

 private:
  struct Block;
  EntryArena() = default;
  ~EntryArena();
  std::atomic<std::size_t> holders_{1};
  std::size_t first_capacity_ = 0;
  // The blocks after the first, the last added first.
  Block* blocks_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// The allocator of arrays and objects: the heap, or a reading's entry blocks. It propagates on
// moves and swaps and is not copied with a container, so that a copy lives on the heap.
template <typename T>
class EntryAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  EntryAllocator() noexcept = default;
  // Holds `arena` as long as this allocator and its copies live.
  explicit EntryAllocator(EntryArena* arena) noexcept : arena_(arena) {
    if (arena_ != nullptr) EntryArena::hold(arena_);
  }
  EntryAllocator(EntryArena* arena, HoldTaken) noexcept : arena_(arena) {}
  EntryAllocator(const EntryAllocator& other) noexcept : EntryAllocator(other.arena_) {}
  template <typename U>
  EntryAllocator(const EntryAllocator<U>& other) noexcept : EntryAllocator(other.arena()) {}
  EntryAllocator(EntryAllocator&& other) noexcept : arena_(std::exchange(other.arena_, nullptr)) {}
  EntryAllocator& operator=(EntryAllocator other) noexcept {
    std::swap(arena_, other.arena_);
    return *this;
  }
  ~EntryAllocator() {
    if (arena_ != nullptr) EntryArena::release(arena_);
  }
  EntryAllocator select_on_container_copy_construction() const { return EntryAllocator(); }

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ == nullptr) return std::allocator<T>().deallocate(p, n);
    EntryArena::deallocate(p);
  }
  EntryArena* arena() const { return arena_; }

  template <typename U>
  friend bool operator==(const EntryAllocator& a, const EntryAllocator<U>& b) {
    return a.arena_ == b.arena();
  }

 private:
  EntryArena* arena_ = nullptr;
};

// Byte offsets [begin, end) of a value in the text it was read from. Values built in code have
// an empty span at 0.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value, EntryAllocator<Value>>;
  using Object = std::vector<Member, EntryAllocator<Member>>;

  Value() = default;  // null
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();
  static Value boolean(bool b);
  // `text` must be a JSON number (the writer copies it unchanged).
  static Value number_text(std::string text);
  static Value integer(std::int64_t n);
  static Value unsigned_integer(std::uint64_t n);
  static Value string(std::string text);
  // Separate empty forms: a defaulted `Object` argument would need `Member` complete here.
  static Value array();
  static Value array(Array elements);
  static Value object();
  static Value object(Object members);

  Kind kind() const {
    const std::size_t index = data_.index();
    return index == kSharedTextIndex ? Kind::String : static_cast<Kind>(index);
  }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // The accessors below require the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  // The number's source text, such as "-12" or "1.5e3".
  const std::string& number() const { return std::get<NumberText>(data_).text; }
  std::string_view as_string() const {
    if (const auto* shared = std::get_if<SharedText>(&data_)) return shared->view();
    return std::get<std::string>(data_);
  }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  // Whoever holds the members may reorder or rename them: lookups scan them from then on.
  Object& as_object() {
    span_end_ &= ~kMembersAscending;
    return std::get<Object>(data_);
  }

  // A number without fraction or exponent that fits the type; none otherwise.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;

  // Object member lookup by exact name; null when absent or when this is not an object. Members
  // in strictly ascending byte order (host replies, sorted records, most of what code builds)
  // are found by halving; others by a scan.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Sets a member of an object: replaces the value of an existing name, else appends.
  void set(std::string name, Value value);

  Span span() const { return Span{span_begin_, span_end_ & ~kMembersAscending}; }
  void set_span(Span span) {
    span_begin_ = span_offset(span.begin);
    span_end_ = span_offset(span.end) | (span_end_ & kMembersAscending);
  }
  // The exact text of this value in `document`, the text it was read from.
  std::string_view source_text(std::string_view document) const {
    return document.substr(span_begin_, (span_end_ & ~kMembersAscending) - span_begin_);
  }

  // Structural equality: numbers compare by text, objects by their set of members.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string text;
  };
  // The texts of the long strings of one reading, laid one after the other behind this header.
  struct TextBlock {
    std::atomic<std::size_t> holders;
    std::size_t used;
    std::size_t capacity;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    // A block with room for `capacity` bytes, held once by its caller.
    static TextBlock* make(std::size_t capacity);
    static void hold(TextBlock* block, std::size_t count = 1) {
      block->holders.fetch_add(count, std::memory_order_relaxed);
    }
    static void release(TextBlock* block, std::size_t count = 1);
  };
  // A string's text in a shared block.
  class SharedText {
   public:
    SharedText(TextBlock* block, const char* data, std::size_t size)
        : block_(block), data_(data), size_(size) {
      TextBlock::hold(block_);
    }
    SharedText(TextBlock* block, const char* data, std::size_t size, HoldTaken)
        : block_(block), data_(data), size_(size) {}
    SharedText(const SharedText& other)
        : block_(other.block_), data_(other.data_), size_(other.size_) {
      TextBlock::hold(block_);
    }
    SharedText(SharedText&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          data_(other.data_),
          size_(std::exchange(other.size_, 0)) {}
    SharedText& operator=(SharedText other) noexcept {
      std::swap(block_, other.block_);
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      return *this;
    }
    ~SharedText() {
      if (block_ != nullptr) TextBlock::release(block_);
    }
    std::string_view view() const { return std::string_view(data_, size_); }

   private:
    TextBlock* block_;
    const char* data_;
    std::size_t size_;
  };
  // The span's end keeps, in its top bit, whether an object's names ascend strictly; offsets
  // stop below it (no document read is near 2 GiB).
  static constexpr std::uint32_t kMembersAscending = 0x8000'0000u;
  static constexpr std::uint32_t kSpanLast = kMembersAscending - 1;
  static std::uint32_t span_offset(std::size_t offset) {
    return offset < kSpanLast ? static_cast<std::uint32_t>(offset) : kSpanLast;
  }
  // Notes whether the members' names ascend strictly, after they were laid out whole.
  void members_order_note();

  // Releases the entries of a non-empty array or object, each after asking for the blocks it
  // holds, so that freeing a large tree does not wait for every block in turn.
  void release_entries();
  // Asks for the lines that freeing `v` will read, ahead of its free.
  static void freed_lines_asked(const Value& v);

  // The reader builds values in place.
  friend class Reader;

  std::variant<std::monostate, bool, NumberText, std::string, Array, Object, SharedText> data_;
  static constexpr std::size_t kSharedTextIndex = 6;
  std::uint32_t span_begin_ = 0;
  std::uint32_t span_end_ = 0;
};

struct Member {
  std::string name;
  Value value;
};

inline Value::~Value() {
  if (const auto* elements = std::get_if<Array>(&data_);
      elements != nullptr && !elements->empty()) {
    release_entries();
  } else if (const auto* members = std::get_if<Object>(&data_);
             members != nullptr && !members->empty()) {
    release_entries();
  }
}

}  // namespace kestrom::contracts::json
