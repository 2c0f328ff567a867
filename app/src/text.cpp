/*
 * Checks, repairs and trims UTF-8 by walking the string one encoded character at a time with
 * sequence_length, which tests a lead byte and its continuation bytes against the well-formed
 * ranges. valid_utf8 stops at the first sequence that fails, utf8_lossy writes U+FFFD in place of
 * each maximal ill-formed prefix and copies everything else, and trim_unicode_whitespace decodes
 * characters with decode_at and drops white-space ones from both ends.
 */
#include "app/src/text.hpp"

#include <cstdint>

namespace vonu_dozi_app::text {
namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed; on
// 0, `bad` is the length of the maximal ill-formed prefix to replace.
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
  // Positions past the end read as -1, which fails every range check, so a sequence cut short by
  // the end of the string counts as ill-formed instead of being read out of bounds.
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<uint8_t>(s[k]) : -1; };
  auto cont = [&](size_t k) { int c = at(k); return c >= 0x80 && c <= 0xBF; };
  int c = at(i);
  bad = 1;
  if (c < 0x80) return 1;
  // C0 and C1 are left out as lead bytes because they could only begin overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    int c1 = at(i + 1);
    // After E0 the second byte must be A0..BF, which rules out overlong three-byte forms; after ED
    // it must be 80..9F, which keeps out the surrogates D800..DFFF.
    bool ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
    if (!ok1) return 0;
    // bad grows as each byte is accepted. For example, E2 82 41 gives bad = 2, so utf8_lossy
    // replaces E2 82 with one U+FFFD and then keeps the 41.
    bad = 2;
    return cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    int c1 = at(i + 1);
    // After F0 the second byte must be 90..BF, which excludes overlong four-byte forms; after F4
    // it must be 80..8F, which keeps code points at or below 10FFFF.
    bool ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
    if (!ok1) return 0;
    bad = 2;
    if (!cont(i + 2)) return 0;
    bad = 3;
    return cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// len must come from a successful sequence_length, so all len bytes exist. For example, E2 80 83
// gives (2 << 12) | (0 << 6) | 3 = 0x2003.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  // From the front, one character at a time.
  size_t start = 0;
  while (start < s.size()) {
    size_t bad = 0;
    size_t n = sequence_length(s, start, bad);
    // An ill-formed sequence ends the leading trim just as a non-space character would.
    if (n == 0 || !is_white_space(decode_at(s, start, n))) break;
    start += n;
  }
  // From the back: find the start of the last character.
  size_t end = s.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    size_t bad = 0;
    size_t n = sequence_length(s, k, bad);
    // If the bytes from k to end do not form exactly one well-formed character, trimming stops, so
    // an ill-formed tail is never cut.
    if (n != end - k || !is_white_space(decode_at(s, k, n))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace vonu_dozi_app::text
