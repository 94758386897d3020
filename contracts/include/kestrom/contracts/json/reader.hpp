// The text cursor that every JSON record reader runs on.
//
// Most code never touches it: declare a record (record.hpp) and call `from_json<T>(text)`.
// A field kind of your own (a `Codec<T>` specialisation, see record.hpp) reads through these
// members. Conventions: every reading member returns true on success; on failure it has stored
// the error (see `error()`), returns false, and the caller returns false at once.
//
// Errors carry the place where the reader stood: `fail_here` after what was consumed so far,
// `fail_peek` after the byte under the cursor, and `fail_unplaced` leaves the place to the
// enclosing object or array, which puts it where that container's reading ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/error.hpp"
#include "kestrom/contracts/json/value.hpp"

namespace kestrom::contracts::json {

// A number as the reader found it.
struct ParsedNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float: had a fraction or an exponent, or too many digits
  std::size_t begin = 0, end = 0;
};

// "integer `5`", "floating point `1.5`": how a number is named in error messages.
std::string describe_number(const ParsedNumber& n);
std::string describe_float(double f);
// "string \"text\"": how a string is named in error messages.
std::string describe_string(std::string_view text);

class Reader {
 public:
  // Nesting budget of a document: the 128th level of objects and arrays is refused.
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t position() const { return index_; }
  bool at_end() const { return index_ >= text_.size(); }
  // The byte under the cursor, or -1 at the end.
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  void bump() { ++index_; }
  // Moves the cursor forward to `index`, over text the caller knows reads cleanly from here and
  // leaves the nesting as it is (the same bytes, read before in the same place).
  void advance_to(std::size_t index) { index_ = index; }
  // Skips space, tab, line feed and carriage return; returns the byte then under the cursor.
  // Compact text has no space between tokens: a byte above the space is answered here, and
  // only space is passed over by a call.
  int peek_nonspace() {
    if (index_ < text_.size() && static_cast<unsigned char>(text_[index_]) > ' ') {
      return static_cast<unsigned char>(text_[index_]);
    }
    return skip_space_then_peek();
  }

  // --- errors -----------------------------------------------------------------------------
  bool fail_here(std::string message);
  bool fail_peek(std::string message);
  bool fail_unplaced(std::string message);
  // Gives an unplaced error the current place (what an object or array does as it closes).
  void place_error();
  bool failed() const { return failed_; }
  // The stored error with its line and column.
  ReadError error() const;

  // --- tokens -----------------------------------------------------------------------------
  // With the cursor on the opening quote: reads the string and sets `out` to its decoded text
  // (a view of the input, or of `scratch` when it held escapes).
  bool read_string(std::string& scratch, std::string_view& out);
  // Reads a string into `out`.
  bool read_string(std::string& out);
  // With the cursor on '-' or a digit: reads a number.
  bool read_number(ParsedNumber& out);
  // With the cursor just past the first letter: requires the rest of a literal ("ull").
  bool read_ident(std::string_view rest);
  // Requires ':' after an object key.
  bool read_colon();
  // Reads over one well-formed value of any depth without using the nesting budget and without
  // recursion.
  bool skip_value();
  // Reads one value whole. Objects keep their first member order; a repeated name keeps the
  // last value.
  bool read_value(Value& out);
  // Reads over one value and gives its exact text.
  bool read_raw(std::string_view& out);
  // Reads the whole text as one value and whitespace, as `read_value` and `end_document` do,
  // by the text's structural index instead of byte by byte. False, with nothing stored in `out`,
  // whenever the text holds anything but what the index reads cleanly: an error is never
  // placed here, so the caller reads such a text again with a fresh reader to give it.
  bool read_document_indexed(Value& out);
  // Whether the whole text reads as `read_document_indexed` reads it, had its value stood inside
  // `levels_around` containers of a larger text; nothing is built. The indexed reading accepts
  // every text the byte-by-byte one does, so false means that the text does not read.
  bool document_checked_indexed(int levels_around);

  // Fails with "invalid type: {found}, expected {expected}" where found describes the value
  // under the cursor (scalars are read over; an object or array is not).
  bool invalid_type(std::string_view expected);

  // --- containers -------------------------------------------------------------------------
  // Takes one level of the nesting budget before an object or array is opened.
  bool enter();
  void leave() { ++depth_left_; }
  // Array elements: returns 1 with the cursor on the next element, 0 at the closing bracket
  // (not consumed), -1 on error. `first` is true for the first call of an array.
  int next_element(bool& first);
  // Object members: returns 1 with the key read into `key`, 0 at the closing brace (not
  // consumed), -1 on error. The key's text lives in `scratch` or the input.
  int next_key(bool& first, std::string& scratch, std::string_view& key);
  // Closes an array or an object after its elements were read (`ok` says whether they were).
  // Returns whether the whole container was read.
  bool end_array(bool ok);
  bool end_object(bool ok);
  // After the top-level value: only whitespace may follow.
  bool end_document();

  // Scratch buffer for keys.
  std::string& key_scratch() { return key_scratch_; }

 private:
  bool fail_at(std::size_t index, std::string message);
  int skip_space_then_peek();
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);
  bool skip_number();
  bool read_number_tail(bool positive, std::uint64_t significand, ParsedNumber& out);
  bool read_float_rest(ParsedNumber& out);
  // Passes over an optional fraction and exponent after the integer digits of a number.
  bool skip_fraction_and_exponent();
  // Makes the alternative `T` of `out`, a value just made and still null, right over the null:
  // a null holds nothing, so there is nothing to destroy first.
  template <typename T, typename... Args>
  static T& made_over_null(Value& out, Args&&... args);
  // `read_value` into a null `out`, once the entry counts of the value are known: each container
  // is made with room for its count and its entries are read straight into it.
  bool read_value_in_place(Value& out);
  // With the cursor on the first byte of a bare token, `c` (-1 at the end): reads the literal or
  // number into the null `out`, or fails as a value that is none.
  bool token_read_in_place(Value& out, int c);
  // The string of decoded `text` made in the null `out`.
  void string_made(Value& out, std::string_view text);
  // The walk of `read_document_indexed`: the position of the next byte indexed (the text's size
  // past the last), and a value or a string that starts at the indexed byte at `at`.
  std::size_t indexed_next() { return index_next_ < index_end_ ? *index_next_++ : text_.size(); }
  bool indexed_value(Value& out, std::size_t at);
  // `indexed_value` without the value: the same grammar, budget and token checks.
  bool indexed_value_checked(std::size_t at);
  bool indexed_string_checked(std::size_t open);
  bool indexed_string(std::size_t open, std::string_view& out);
  // The rest of `indexed_string` once the next byte indexed, at `at`, is not the closing quote.
  bool indexed_escaped_string(std::size_t open, std::size_t at, std::string_view& out);
  // The array or object that opens at `at`, made in the null `out`, with each entry read by
  // `entry_read(container, at)` from its first indexed byte; the cursor then stands past its
  // closing.
  template <typename Container, typename EntryRead>
  bool indexed_container(Value& out, std::size_t at, char closing, EntryRead entry_read);
  // A long string's text, copied into the reading's block of texts.
  Value::SharedText shared_text(std::string_view text);
  // A new block of texts for this reading, with room for at least `bytes`, in place of the last.
  Value::TextBlock* text_block_started(std::size_t bytes);

  // Room in this reading's entry blocks for `bytes` of a container's entries, which the next
  // container built while the blocks are filling takes.
  EntryArena* entry_room(std::size_t bytes);
  // Makes the container that opens here in `out`, with room in the reading's entry blocks for the
  // number of entries counted for it.
  template <typename Container>
  Container& container_opened(Value& out);

  // A block this reading writes into (its long strings' texts, or its containers' entries),
  // held while it has room. A copy of the reader starts a block of its own when it needs one,
  // so that two readers never write into one block. The holds of the strings and containers
  // made in the block are taken in batches, one count of the block's holders for many of them;
  // those not given out are returned with the reader's own.
  template <typename Block>
  class BlockHold {
   public:
    BlockHold() = default;
    BlockHold(const BlockHold&) {}
    BlockHold& operator=(const BlockHold&) { return *this; }
    ~BlockHold() { replace(nullptr); }
    Block* get() const { return block_; }
    void replace(Block* block) {
      if (block_ != nullptr) Block::release(block_, 1 + spare_holds_);
      block_ = block;
      spare_holds_ = 0;
    }
    // A hold of the block for one more string or container, given out with `HoldTaken`.
    Block* hold_taken() {
      if (spare_holds_ == 0) {
        Block::hold(block_, kHoldsTakenAtOnce);
        spare_holds_ = kHoldsTakenAtOnce;
      }
      --spare_holds_;
      return block_;
    }

   private:
    static constexpr std::size_t kHoldsTakenAtOnce = 256;
    Block* block_ = nullptr;
    std::size_t spare_holds_ = 0;
  };

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_left_ = kDepthBudget;
  bool failed_ = false;
  std::size_t error_index_ = 0;
  bool error_placed_ = false;
  std::string error_message_;
  std::string key_scratch_;
  std::vector<char> frames_;
  // The entry counts of the containers of the value `read_value` reads, in the order they open
  // (entry_counts.hpp), and the next one to open.
  std::vector<std::uint32_t> entry_counts_;
  std::size_t next_entry_count_ = 0;
  // The positions of the structural index not yet walked, while `read_document_indexed` runs.
  const std::uint32_t* index_next_ = nullptr;
  const std::uint32_t* index_end_ = nullptr;
  BlockHold<Value::TextBlock> texts_;
  BlockHold<EntryArena> entries_;
};

}  // namespace kestrom::contracts::json
