// The indexed first reading of the strict gate.
//
// Each 64-byte block is classified at once: quotes, backslashes, structural bytes, whitespace,
// control and high bytes become one bit per byte. Backslashes are rare, so the bytes they escape
// are found one by one; the string bytes then follow from the unescaped quotes by a carry-less
// multiplication (each bit the parity of the quotes up to it). What lies outside strings gives
// the block's index: the structural bytes, both quotes of every string and the first byte of
// every bare token. The grammar then takes the index a bit at a time, and each block is
// classified one block ahead of the walk, so the two overlap; nothing is stored between them.
#include "json/strict_index.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "json/avx2_bits.hpp"
#include "json/scan.hpp"
#include "json/strict_names.hpp"
#include "kestrom/contracts/json/strict.hpp"

#if KESTROM_STRICT_INDEX
// The C library's processor table where its header reads as C++: clang refuses the header's C
// `_Bool`, which g++ accepts.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#define KESTROM_LIBC_PROCESSOR_TABLE 1
#include <sys/platform/x86.h>
#else
#define KESTROM_LIBC_PROCESSOR_TABLE 0
#include <cpuid.h>
#endif
#endif

namespace kestrom::contracts::json::strict_index {

#if KESTROM_STRICT_INDEX

namespace {

constexpr std::size_t kBlock = 64;

// Whether the escape whose backslash is at `at` is one the exact reading passes without a fault:
// a one-letter escape, or a \u escape outside the surrogates (a pair is left to the exact reading).
bool plain_escape(const char* p, std::size_t n, std::size_t at) {
  if (n - at < 2) return false;
  const char letter = p[at + 1];
  if (letter != 'u') return scan::one_letter_escape(letter);
  if (n - at < 6) return false;
  const int unit = scan::hex4(p + at + 2);
  return unit >= 0 && (unit < 0xD800 || unit > 0xDFFF);
}

// The end of the bare token at `begin` when it is an integer without a leading zero (and not
// -0), true, false or null, and ends there; else 0. Inline: a call costs more than a short
// integer's check.
__attribute__((always_inline)) inline std::size_t plain_token_end(const char* p, std::size_t n,
                                                                  std::size_t begin) {
  std::size_t i = begin + (p[begin] == '-' ? 1 : 0);
  const std::size_t digits = i;
  // Eight bytes at once: a byte is a digit when its high half is 3 and adding 6 to it keeps it
  // so. A carry out of a byte comes only from a non-digit, and changes only the bytes after it.
  // The number of digits is then known without a branch per digit, whose end is hard to guess.
  if (n - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kThrees = 0x3030303030303030u;
    const std::uint64_t other =
        ((word & kHigh) ^ kThrees) | (((word + 0x0606060606060606u) & kHigh) ^ kThrees);
    i += other == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(other)) / 8;
    if (other == 0) {
      while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
    }
  } else {
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
  }
  if (i > digits) {
    if (p[digits] == '0' && (i - digits > 1 || digits > begin)) return 0;
    return strict_names::token_ends_at(p, n, i) ? i : 0;
  }
  const std::size_t word = strict_names::literal_length(p, n, begin);
  return word != 0 && strict_names::token_ends_at(p, n, begin + word) ? begin + word : 0;
}

using avx2_bits::bits_of;
using avx2_bits::bytes_equal;
using avx2_bits::control_bytes;
using avx2_bits::prefix_parity;
using avx2_bits::structural_or_space;

// One indexed reading of a text.
class IndexedReading {
 public:
  IndexedReading(const char* text, std::size_t n) : p_(text), n_(n) {}

  bool accepted();

 private:
  // The byte at the next position of the index, kept in `at_`; a NUL at position n when the
  // text ends or holds something only the exact reading may judge.
  __attribute__((always_inline)) char next() {
    while (bits_ == 0) {
      if (!block_advanced()) {
        at_ = n_;
        return '\0';
      }
    }
    at_ = base_ + static_cast<std::size_t>(__builtin_ctzll(bits_));
    bits_ &= bits_ - 1;
    return p_[at_];
  }
  // Moves on to the block classified ahead and classifies the one after it; false at the end,
  // or when a block holds what only the exact reading may judge. Once a block, so out of line.
  KESTROM_STRICT_INDEX_TARGET __attribute__((noinline)) bool block_advanced();
  // Classifies the block at `next_block_` into the `ahead_` fields. The walk needs it only once
  // the current block is used up, so its work overlaps the walk instead of waiting on it.
  KESTROM_STRICT_INDEX_TARGET inline void block_classified_ahead();
  // The last block, shorter than the others, read from a copy filled out with spaces.
  KESTROM_STRICT_INDEX_TARGET __attribute__((noinline)) bool short_block_classified();
  // `block_classified_ahead` for the block's bytes at `block`.
  KESTROM_STRICT_INDEX_TARGET inline bool block_at_classified(const char* block);
  // Sets `escaped` to the bytes of the block being classified that a backslash escapes (given
  // its first byte's bit when the block before escapes it), checking each escape; false at a
  // malformed one. Backslashes are rare, so this stays out of the common block's way.
  __attribute__((noinline)) bool escapes_checked(std::uint64_t backslashes, std::uint64_t& escaped);
  // Checks the UTF-8 sequences that start at the bytes of 0x80 or more (`high`) of the block
  // being classified, reading on past it for the last one's continuation bytes.
  bool block_utf8_checked(std::uint64_t high);
  // Whether the member name between the quotes at `open` and `at_` (in the current block) holds
  // an escape.
  bool name_escaped(std::size_t open) const {
    const std::uint64_t before = escapes_ & ((std::uint64_t{1} << (at_ - base_)) - 1);
    if (open >= base_) return (before >> (open - base_)) != 0;
    return before != 0 || last_escape_ > open;
  }
  bool token_at_ok() const { return at_ < n_ && plain_token_end(p_, n_, at_) != 0; }

  const char* p_;
  std::size_t n_;
  // The current block's start, its index positions not yet taken and the backslashes of its
  // escapes; the last such backslash before it.
  std::size_t base_ = 0;
  std::uint64_t bits_ = 0;
  std::uint64_t escapes_ = 0;
  std::size_t last_escape_ = 0;
  // The same of the block after it, when `ahead_ready_`.
  bool ahead_ready_ = false;
  std::size_t ahead_base_ = 0;
  std::uint64_t ahead_bits_ = 0;
  std::uint64_t ahead_escapes_ = 0;
  std::size_t at_ = 0;
  // Set once a block holds what only the exact reading may judge.
  bool refused_ = false;
  // The next block to classify, and what the block classified last carries into it: all ones
  // when a string runs on past it, 1 when its last byte escapes the next one's first, 1 when
  // it ends inside a bare token.
  std::size_t next_block_ = 0;
  std::uint64_t in_string_ = 0;
  std::uint64_t escape_carry_ = 0;
  std::uint64_t in_token_ = 0;
  // UTF-8 sequences starting before this position are checked.
  std::size_t utf8_checked_ = 0;
  strict_names::MemberNames names_;
};

bool IndexedReading::escapes_checked(std::uint64_t backslashes, std::uint64_t& escaped) {
  std::uint64_t bits = backslashes & ~escaped;
  escape_carry_ = 0;
  while (bits != 0) {
    const int i = __builtin_ctzll(bits);
    if (!plain_escape(p_, n_, ahead_base_ + static_cast<std::size_t>(i))) return false;
    const std::uint64_t self = bits & (~bits + 1);
    ahead_escapes_ |= self;
    if (i == 63) {
      escape_carry_ = 1;
      break;
    }
    escaped |= self << 1;
    bits &= ~(self | (self << 1));
  }
  return true;
}

bool IndexedReading::block_utf8_checked(std::uint64_t high) {
  const auto* p = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t base = ahead_base_;
  std::size_t at = utf8_checked_ > base ? utf8_checked_ : base;
  while (at - base < kBlock) {
    const std::uint64_t ahead = high & (~std::uint64_t{0} << (at - base));
    if (ahead == 0) break;
    at = base + static_cast<std::size_t>(__builtin_ctzll(ahead));
    const std::size_t len = scan::utf8_sequence_length(p + at, n_ - at);
    if (len == 0) return false;
    at += len;
  }
  utf8_checked_ = at;
  return true;
}

bool IndexedReading::block_advanced() {
  if (!ahead_ready_) return false;
  if (escapes_ != 0) {
    last_escape_ = base_ + 63 - static_cast<std::size_t>(__builtin_clzll(escapes_));
  }
  base_ = ahead_base_;
  bits_ = ahead_bits_;
  escapes_ = ahead_escapes_;
  block_classified_ahead();
  return true;
}

void IndexedReading::block_classified_ahead() {
  ahead_ready_ = false;
  if (refused_ || next_block_ >= n_) return;
  ahead_base_ = next_block_;
  ahead_escapes_ = 0;
  next_block_ += kBlock;
  const bool classified =
      n_ - ahead_base_ < kBlock ? short_block_classified() : block_at_classified(p_ + ahead_base_);
  ahead_ready_ = classified;
  refused_ = !classified;
}

bool IndexedReading::short_block_classified() {
  char last[kBlock];
  std::memset(last, ' ', kBlock);
  std::memcpy(last, p_ + ahead_base_, n_ - ahead_base_);
  return block_at_classified(last);
}

bool IndexedReading::block_at_classified(const char* block) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  const std::uint64_t quotes = bits_of(bytes_equal(lo, '"'), bytes_equal(hi, '"'));
  const std::uint64_t backslashes = bits_of(bytes_equal(lo, '\\'), bytes_equal(hi, '\\'));
  const std::uint64_t control = bits_of(control_bytes(lo), control_bytes(hi));
  const __m256i kinds_lo = structural_or_space(lo);
  const __m256i kinds_hi = structural_or_space(hi);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i seven = _mm256_set1_epi8(7);
  const std::uint64_t either =
      bits_of(_mm256_cmpgt_epi8(kinds_lo, zero), _mm256_cmpgt_epi8(kinds_hi, zero));
  const std::uint64_t space =
      bits_of(_mm256_cmpgt_epi8(kinds_lo, seven), _mm256_cmpgt_epi8(kinds_hi, seven));
  const std::uint64_t structural = either & ~space;
  const std::uint64_t high = bits_of(lo, hi);

  std::uint64_t escaped = escape_carry_;
  if ((backslashes | escaped) != 0 && !escapes_checked(backslashes, escaped)) return false;
  const std::uint64_t q = quotes & ~escaped;
  // The opening quote and the bytes after it up to the closing quote.
  const std::uint64_t inside = prefix_parity(q) ^ in_string_;
  in_string_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  const std::uint64_t strings = inside | q;
  // A control byte in a string, or a backslash outside one.
  if (((control & inside) | (backslashes & ~strings)) != 0 ||
      (high != 0 && !block_utf8_checked(high))) {
    return false;
  }
  const std::uint64_t token = ~(strings | either);
  const std::uint64_t token_starts = token & ~((token << 1) | in_token_);
  in_token_ = token >> 63;
  ahead_bits_ = (structural & ~strings) | q | token_starts;
  return true;
}

bool IndexedReading::accepted() {
  // The containers open, outermost first, with each object's first name and key bits.
  std::array<bool, kStrictMaxDepth + 1> is_object;
  std::array<std::size_t, kStrictMaxDepth + 1> first_name;
  std::array<std::uint64_t, kStrictMaxDepth + 1> key_bits;
  std::size_t open = 0;
  block_classified_ahead();
  char c = next();

// A value starts at `c`; `then` is where the reading goes on after a string or a token.
#define KESTROM_STRICT_VALUE(then)       \
  switch (c) {                           \
    case '"':                            \
      if (next() != '"') return false;   \
      goto then;                         \
    case '{':                            \
      is_object[open] = true;            \
      first_name[open] = names_.count(); \
      key_bits[open] = 0;                \
      ++open;                            \
      goto object_begin;                 \
    case '[':                            \
      is_object[open] = false;           \
      ++open;                            \
      goto array_begin;                  \
    default:                             \
      if (!token_at_ok()) return false;  \
      goto then;                         \
  }

  KESTROM_STRICT_VALUE(document_end)

object_begin:
  c = next();
  if (c == '}') goto scope_end;
  // A container at the deepest level holds nothing.
  if (open > kStrictMaxDepth) return false;
object_member : {
  if (c != '"') return false;
  const std::size_t name_open = at_;
  // A name with an escape is compared by its decoded text: the exact reading's work.
  if (next() != '"' || name_escaped(name_open)) return false;
  const std::size_t level = open - 1;
  const std::string_view name(p_ + name_open + 1, at_ - name_open - 1);
  if (!names_.add_is_new(level, first_name[level], name, key_bits[level])) return false;
  if (next() != ':') return false;
  c = next();
  KESTROM_STRICT_VALUE(object_continue)
}
object_continue:
  c = next();
  if (c == ',') {
    c = next();
    goto object_member;
  }
  if (c != '}') return false;
  goto scope_end;

array_begin:
  c = next();
  if (c == ']') goto scope_end;
  if (open > kStrictMaxDepth) return false;
array_element:
  KESTROM_STRICT_VALUE(array_continue)
array_continue:
  c = next();
  if (c == ',') {
    c = next();
    goto array_element;
  }
  if (c != ']') return false;

scope_end:
  --open;
  if (is_object[open]) names_.close(open, first_name[open]);
  if (open == 0) goto document_end;
  if (is_object[open - 1]) goto object_continue;
  goto array_continue;

document_end:
  next();
  return at_ == n_ && !refused_;
#undef KESTROM_STRICT_VALUE
}

// Read on the first reading that needs it from what the C library learnt of the processor before
// main ran, which also tells whether the system saves the AVX registers; where it does not say,
// asked of the processor itself. The compiler's own check links a start-up routine into every
// program that asks ten or more cpuid questions, and each question, like each of ours, leaves a
// virtual machine for the hypervisor.
struct ProcessorInstructions {
  bool avx2_pclmul = false;
  bool popcnt_bmi = false;
};

#if KESTROM_LIBC_PROCESSOR_TABLE

ProcessorInstructions processor_instructions_ask() {
  ProcessorInstructions out;
  out.avx2_pclmul = CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(PCLMULQDQ);
  out.popcnt_bmi = CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1);
  return out;
}

#else

ProcessorInstructions processor_instructions_ask() {
  ProcessorInstructions out;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return out;
  const bool pclmul = (ecx & bit_PCLMUL) != 0;
  const bool popcnt = (ecx & bit_POPCNT) != 0;
  // AVX registers are usable only when the operating system saves them (XMM and YMM state).
  bool saved = false;
  if ((ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0) {
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    saved = (low & 0x6) == 0x6;
  }
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool avx2 = saved && (ebx & bit_AVX2) != 0;
  const bool bmi = (ebx & bit_BMI) != 0;
  out.avx2_pclmul = avx2 && pclmul;
  out.popcnt_bmi = popcnt && bmi;
  return out;
}

#endif

const ProcessorInstructions& processor_instructions() {
  static const ProcessorInstructions asked = processor_instructions_ask();
  return asked;
}

}  // namespace

bool available() { return processor_instructions().avx2_pclmul; }

bool bit_counting_available() { return processor_instructions().popcnt_bmi; }

bool accepts(std::string_view body) {
  if (!available() || body.size() > kMaxResponseBytes) return false;
  return IndexedReading(body.data(), body.size()).accepted();
}

#else

bool available() { return false; }

bool bit_counting_available() { return false; }

bool accepts(std::string_view) { return false; }

#endif

}  // namespace kestrom::contracts::json::strict_index
