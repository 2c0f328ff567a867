// Small helpers shared by the link core's unit tests (hex in and out).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"

namespace vonu_dozi_core::test {

// Reads two hex digits per byte; a trailing odd character is ignored and a non-hex pair makes
// std::stoi throw.
inline vonu_dozi_crypto::Bytes from_hex(std::string_view hex) {
  vonu_dozi_crypto::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies at most N decoded bytes and zero-fills the rest, so short input is padded and long input
// truncated.
template <size_t N = 32>
std::array<uint8_t, N> array_hex(std::string_view hex) {
  auto b = from_hex(hex);
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// Lowercase, high nibble first.
inline std::string to_hex(vonu_dozi_crypto::ByteSpan b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// A view over the string's own bytes that must not outlive s.
inline vonu_dozi_crypto::ByteSpan text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vonu_dozi_core::test
