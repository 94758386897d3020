#include "sync/entry_packing.hpp"

#include <zlib.h>

#include <algorithm>

#include "sync/partition_store.hpp"
#include "sync/texts.hpp"

namespace kestrom::core::detail {
namespace {

// The members of a cloud record and of a mapping in the order they are written, with the values
// most entries share. Deflate finds its matches nearest the end first, so the mapping, the entry
// a receive writes most, comes last. Fixed for good: every row of `EntryPacking::Deflated` was
// packed against exactly these bytes.
constexpr std::string_view kEntryDictionary =
    R"({"skillId":"","owner":{"kind":"account","accountId":""},"version":1,"metadata":)"
    R"({"displayName":"","description":"","provenance":{"sourceUrl":null,"author":null,)"
    R"("license":null,"upstreamRevision":null,"copiedFromSkillId":null}},"currentRevisionId":"",)"
    R"("state":"active","deletedAt":null,"restoreUntil":null,"updatedAt":"T00:00:00Z",)"
    R"("removedRevisions":0}{"cloudID":"","local":{"localId":"","root":"","name":""},)"
    R"("enabled":true,"base":{"version":1,"revisionId":""},"localHash":"",)"
    R"("installedRevisionID":"","desiredRevisionID":"","status":"installed","failureCode":null,)"
    R"("pendingApply":null})";

// Raw deflate with a 2 KiB window: the dictionary and a whole entry fit in it, and the form
// fixes it, so a reader needs no more. The smallest hash tables find the same matches in so
// short a text, and the compressor clears them for every entry.
constexpr int kWindowBits = 11;
constexpr int kMemoryLevel = 2;
// The level only chooses how hard the compressor looks for matches; the stream it makes reads
// back the same at any level. Past the fast search of level 2 an entry packs no smaller (its
// identifiers and digests do not repeat, and the dictionary's names are found either way), and
// the lazy search of the higher levels took about a fifth longer on the sync thread at every
// commit.
constexpr int kLevel = 2;

const Bytef* dictionary_bytes() { return reinterpret_cast<const Bytef*>(kEntryDictionary.data()); }

LibraryError entry_unreadable() {
  return LibraryError::recovery_required(std::string(sync_texts::kSyncStateEntryUnreadable));
}

}  // namespace

struct EntryPacker::Stream {
  z_stream z{};
  bool ready = false;
};

EntryPacker::EntryPacker() : stream_(std::make_unique<Stream>()) {
  stream_->ready = deflateInit2(&stream_->z, kLevel, Z_DEFLATED, -kWindowBits, kMemoryLevel,
                                Z_DEFAULT_STRATEGY) == Z_OK;
}

EntryPacker::~EntryPacker() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

Result<std::string, LibraryError> EntryPacker::pack(std::string_view text) {
  z_stream& z = stream_->z;
  if (!stream_->ready || deflateReset(&z) != Z_OK ||
      deflateSetDictionary(&z, dictionary_bytes(), static_cast<uInt>(kEntryDictionary.size())) !=
          Z_OK) {
    return unexpected(LibraryError::internal(std::string(sync_texts::kSyncStateEntryNotPacked)));
  }
  std::string packed(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  // deflateBound's size holds the whole stream, so one call finishes it.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
    return unexpected(LibraryError::internal(std::string(sync_texts::kSyncStateEntryNotPacked)));
  }
  packed.resize(packed.size() - z.avail_out);
  return packed;
}

Result<std::string, LibraryError> entry_text_unpacked(std::string stored, std::int64_t packing) {
  if (packing == static_cast<std::int64_t>(EntryPacking::Plain)) return stored;
  if (packing != static_cast<std::int64_t>(EntryPacking::Deflated)) {
    return unexpected(entry_unreadable());
  }
  z_stream z{};
  if (inflateInit2(&z, -kWindowBits) != Z_OK) return unexpected(entry_unreadable());
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  if (inflateSetDictionary(&z, dictionary_bytes(), static_cast<uInt>(kEntryDictionary.size())) !=
      Z_OK) {
    return unexpected(entry_unreadable());
  }
  z.next_in = reinterpret_cast<Bytef*>(stored.data());
  z.avail_in = static_cast<uInt>(stored.size());
  std::string text;
  int status = Z_OK;
  while (status == Z_OK) {
    // No entry is longer than the document that holds it: a damaged stream stops there.
    if (text.size() >= kPartitionDocumentMaxBytes) return unexpected(entry_unreadable());
    const std::size_t at = text.size();
    text.resize(at + std::max<std::size_t>(1024, stored.size() * 4));
    z.next_out = reinterpret_cast<Bytef*>(text.data() + at);
    z.avail_out = static_cast<uInt>(text.size() - at);
    status = inflate(&z, Z_FINISH);
    if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;
    text.resize(text.size() - z.avail_out);
  }
  // The whole stream and nothing after it.
  if (status != Z_STREAM_END || z.avail_in != 0) return unexpected(entry_unreadable());
  return text;
}

}  // namespace kestrom::core::detail
