#include "platform/json_escape.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUELM_WIDE_ESCAPERS 1
#endif

namespace quelm::platform::json_escape {

namespace {

// ---- Bytewise, for every processor

// What a byte is to an escaper.
enum class Kind : unsigned char { plain, backslashed, solidus, control };

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[static_cast<std::size_t>(c)] = Kind::control;
  kinds['"'] = Kind::backslashed;
  kinds['\\'] = Kind::backslashed;
  kinds['/'] = Kind::solidus;
  return kinds;
}();

Escaped escapeTextBytewise(std::string_view text, char* out, bool escapeSolidus) {
  unsigned char allBits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char byte = text[i];
    const auto c = static_cast<unsigned char>(byte);
    const Kind kind = kKinds[c];
    if (kind == Kind::control) break;
    allBits |= c;
    if (kind == Kind::backslashed || (kind == Kind::solidus && escapeSolidus)) *out++ = '\\';
    *out++ = byte;
  }
  return {i, out, (allBits & 0x80) != 0};
}

// Whether the longest form of `text` in a list fits between `out` and `limit`.
inline bool hasRoom(const std::string& text, const char* out, const char* limit) {
  return static_cast<std::size_t>(limit - out) >= longestInList(text.size());
}

// Each text between quotes, with a comma after it, a byte at a time.
Escaped escapeTextListBytewise(std::span<const std::string> texts, char* out, char* limit,
                               bool escapeSolidus) {
  bool mayBeBeyondASCII = false;
  std::size_t taken = 0;
  for (; taken < texts.size(); ++taken) {
    const std::string& text = texts[taken];
    if (!hasRoom(text, out, limit)) break;
    const Escaped escaped = escapeTextBytewise(text, out + 1, escapeSolidus);
    if (escaped.taken != text.size()) break;
    out[0] = '"';
    escaped.end[0] = '"';
    escaped.end[1] = ',';
    out = escaped.end + 2;
    mayBeBeyondASCII |= escaped.mayBeBeyondASCII;
  }
  return {taken, out, mayBeBeyondASCII};
}

#if QUELM_WIDE_ESCAPERS

// ---- 64 bytes at a time, with AVX-512 (VBMI and VBMI2)

#define QUELM_WIDE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// For a byte b, entry b % 64 equals b exactly when b is escaped: the entries of '"', '\\'
// and (in the first table) '/' hold those characters, and every other entry holds a value
// whose low six bits differ from its index, so that no byte can equal it.
constexpr std::array<std::array<char, 64>, 2> kEscapedByLowBits = [] {
  std::array<std::array<char, 64>, 2> tables{};
  for (auto& table : tables) {
    for (int i = 0; i < 64; ++i)
      table[static_cast<std::size_t>(i)] = static_cast<char>((i + 1) % 64);
    table['"' % 64] = '"';
    table['\\' % 64] = '\\';
  }
  tables[0]['/' % 64] = '/';
  return tables;
}();

struct WideConstants {
  __m512i escapedByLowBits;
  __m512i backslashes;
  __m512i space;
};

QUELM_WIDE_TARGET inline WideConstants wideConstants(bool escapeSolidus) {
  return {_mm512_loadu_si512(kEscapedByLowBits[escapeSolidus ? 0 : 1].data()),
          _mm512_set1_epi8('\\'), _mm512_set1_epi8(0x20)};
}

// Writes the first `count` (at most 32) bytes of `bytes`, with a backslash before each one
// marked in `escaped`, and gives the end. Each byte has two slots of output, a backslash
// and itself, of which `kept` marks those written; what was kept, in order, says which
// output bytes are bytes of the text, and an expand spreads the text's bytes over those,
// leaving a backslash in the others. The store writes all 64 bytes of the vector.
QUELM_WIDE_TARGET inline char* writeExpanded(const WideConstants& k, __m512i bytes,
                                             std::uint32_t escaped, std::size_t count, char* out) {
  constexpr std::uint64_t kTextSlots = 0xAAAA'AAAA'AAAA'AAAAULL;
  constexpr std::uint64_t kBackslashSlots = 0x5555'5555'5555'5555ULL;
  const std::uint64_t kept =
      _bzhi_u64(kTextSlots | _pdep_u64(escaped, kBackslashSlots), static_cast<unsigned>(2 * count));
  const __mmask64 textBytes = _pext_u64(kTextSlots, kept);
  _mm512_storeu_si512(out, _mm512_mask_expand_epi8(k.backslashes, textBytes, bytes));
  return out + _mm_popcnt_u64(kept);
}

// Up to 64 bytes of a text, read and classified.
struct Block {
  const char* in;
  __m512i bytes;
  __mmask64 inText;
  __mmask64 control;  // control characters
  __mmask64 escaped;  // bytes written after a backslash
};

// Reads the `count` (at most 64) bytes at `in` into a block, and ors them into `allBytes`,
// whose top bits then tell whether any byte read was beyond ASCII.
QUELM_WIDE_TARGET inline Block readBlock(const WideConstants& k, const char* in, std::size_t count,
                                         __m512i& allBytes) {
  const __mmask64 inText = _bzhi_u64(~0ULL, static_cast<unsigned>(count));
  // Masked loads read no byte beyond the text.
  const __m512i bytes = _mm512_maskz_loadu_epi8(inText, in);
  allBytes = _mm512_or_si512(allBytes, bytes);
  return {in, bytes, inText, _mm512_mask_cmplt_epu8_mask(inText, bytes, k.space),
          _mm512_cmpeq_epi8_mask(_mm512_maskz_permutexvar_epi8(~0ULL, bytes, k.escapedByLowBits),
                                 bytes)};
}

// Writes the first `count` bytes of `block`, none of them a control character.
QUELM_WIDE_TARGET inline char* writeBlock(const WideConstants& k, const Block& block,
                                          std::size_t count, char* out) {
  out = writeExpanded(k, block.bytes, static_cast<std::uint32_t>(block.escaped),
                      count < 32 ? count : 32, out);
  if (count > 32) {
    const __m512i secondHalf = _mm512_maskz_loadu_epi8(block.inText >> 32, block.in + 32);
    out = writeExpanded(k, secondHalf, static_cast<std::uint32_t>(block.escaped >> 32), count - 32,
                        out);
  }
  return out;
}

// Escapes `text` into `out` block by block, as a text escaper does, and gives how many bytes
// it took; `out` moves to the end of what it wrote.
QUELM_WIDE_TARGET inline std::size_t escapeWideWith(const WideConstants& k, std::string_view text,
                                                    char*& out, __m512i& allBytes) {
  const char* in = text.data();
  std::size_t left = text.size();
  while (left != 0) {
    const std::size_t count = left < 64 ? left : 64;
    const Block block = readBlock(k, in, count, allBytes);
    const std::size_t taken = block.control == 0 ? count : _tzcnt_u64(block.control);
    out = writeBlock(k, block, taken, out);
    in += taken;
    left -= taken;
    if (taken != count) break;
  }
  return text.size() - left;
}

QUELM_WIDE_TARGET inline bool anyBeyondASCII(__m512i allBytes) {
  return _mm512_movepi8_mask(allBytes) != 0;
}

QUELM_WIDE_TARGET Escaped escapeTextWide(std::string_view text, char* out, bool escapeSolidus) {
  __m512i allBytes = _mm512_setzero_si512();
  const std::size_t taken = escapeWideWith(wideConstants(escapeSolidus), text, out, allBytes);
  return {taken, out, anyBeyondASCII(allBytes)};
}

QUELM_WIDE_TARGET Escaped escapeTextListWide(std::span<const std::string> texts, char* out,
                                             char* limit, bool escapeSolidus) {
  const WideConstants k = wideConstants(escapeSolidus);
  __m512i allBytes = _mm512_setzero_si512();
  std::size_t taken = 0;
  for (; taken < texts.size(); ++taken) {
    const std::string& text = texts[taken];
    if (!hasRoom(text, out, limit)) break;
    // Each text lies in its own allocation: asking for one a few texts ahead keeps the loop
    // from waiting on memory (a third less time for a selection of 10,000 fresh paths).
    constexpr std::size_t kPrefetchDistance = 8;
    if (taken + kPrefetchDistance < texts.size()) {
      __builtin_prefetch(texts[taken + kPrefetchDistance].data());
    }
    char* end = out + 1;
    if (text.size() <= 64) {
      // Most texts fit one block, which is checked for control characters before anything
      // of it is written.
      const Block block = readBlock(k, text.data(), text.size(), allBytes);
      if (block.control != 0) break;
      end = writeBlock(k, block, text.size(), end);
    } else if (escapeWideWith(k, text, end, allBytes) != text.size()) {
      break;
    }
    out[0] = '"';
    end[0] = '"';
    end[1] = ',';
    out = end + 2;
  }
  return {taken, out, anyBeyondASCII(allBytes)};
}

bool wideEscapersRun() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

constexpr Escapers kWide{"AVX-512", escapeTextWide, escapeTextListWide};

#endif  // QUELM_WIDE_ESCAPERS

constexpr Escapers kBytewise{"bytewise", escapeTextBytewise, escapeTextListBytewise};

}  // namespace

const Escapers& fastestEscapers() {
#if QUELM_WIDE_ESCAPERS
  static const Escapers& escapers = wideEscapersRun() ? kWide : kBytewise;
  return escapers;
#else
  return kBytewise;
#endif
}

std::vector<Escapers> availableEscapers() {
  std::vector<Escapers> escapers{kBytewise};
#if QUELM_WIDE_ESCAPERS
  if (wideEscapersRun()) escapers.push_back(kWide);
#endif
  return escapers;
}

}  // namespace quelm::platform::json_escape
