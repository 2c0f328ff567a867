/*
 * Copies valid UTF-8 through byte for byte. Each invalid lead byte, and each well-formed but
 * incomplete start of a sequence, becomes one U+FFFD, so the result is always valid UTF-8.
 */
#include "dozi-tun/utf8.hpp"

#include <cstdint>

namespace vonu_dozi_tun {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  while (i < n) {
    const uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // The lead byte fixes len. E0, ED, F0 and F4 narrow the second byte's range to rule out
    // overlong forms, surrogates and code points above U+10FFFF. Any other byte, such as C0, C1,
    // F5 to FF or a stray continuation byte, leaves len at 0.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Length of the well-formed prefix starting at i (at least the lead byte).
    size_t good = 1;
    if (i + 1 < n && at(i + 1) >= lo && at(i + 1) <= hi) {
      good = 2;
      while (good < len && i + good < n && at(i + good) >= 0x80 && at(i + good) <= 0xBF) ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // Only the good prefix is skipped, so the byte that broke the sequence is examined again as a
    // lead. F0 9F 98 41 gives one U+FFFD and then 'A'.
    i += good;
  }
  return out;
}

}  // namespace vonu_dozi_tun
