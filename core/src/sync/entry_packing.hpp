// The stored form of a partition entry (a row of `sync_partition_entries`): its text as it
// stands in the document (`"key":{...}`), deflated against a dictionary of the entries' own
// member names. An entry is about 560 bytes of JSON, so a 1 KiB page of the state database held
// one and each entry a receive rewrote cost a whole page of the log; deflated it is about 150 to
// 210 bytes, three to a page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// The row's `packing`: how its `entry` holds the text. Each value names one form for good (a
// new dictionary would be a new value), since rows of every value may be read back.
enum class EntryPacking : std::int64_t {
  // The text itself: the rows written before entries were packed.
  Plain = 0,
  // Raw deflate (RFC 1951) of the text, with a 2 KiB window and the entries' dictionary preset.
  Deflated = 1,
};

// Packs entry texts one after another, reusing one compressor's memory: a commit packs every
// entry that changed.
class EntryPacker {
 public:
  EntryPacker();
  ~EntryPacker();
  EntryPacker(const EntryPacker&) = delete;
  EntryPacker& operator=(const EntryPacker&) = delete;

  // The text in the form `packing()` names.
  Result<std::string, LibraryError> pack(std::string_view text);
  static constexpr EntryPacking packing() { return EntryPacking::Deflated; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// The entry's text from its stored bytes. Bytes that do not unpack, or a packing this program
// does not know, are a damaged state: RecoveryRequired.
Result<std::string, LibraryError> entry_text_unpacked(std::string stored, std::int64_t packing);

}  // namespace kestrom::core::detail
