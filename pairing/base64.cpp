/*
 * Encodes bytes as unpadded URL-safe base64 and decodes it strictly. Decoding runs in three passes
 * over the text: a check of a lone trailing symbol, a pass over every complete group but the last,
 * and a pass over the final group that also enforces padding and leftover-bit rules. Each failure
 * is reported as a DecodeError holding one of four fault kinds, which display() turns into a
 * message.
 */
#include "pairing/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace kelm_pairing::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

// Every byte outside the alphabet maps to kInvalid, including '=', so the decoder must test for
// padding before it looks a byte up here.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

std::string DecodeError::display() const {
  struct V {
    std::string operator()(const InvalidByte& e) const {
      return fmt::format("Invalid symbol {}, offset {}.", e.byte, e.offset);
    }
    std::string operator()(const InvalidLength& e) const {
      return fmt::format("Invalid input length: {}", e.length);
    }
    std::string operator()(const InvalidLastSymbol& e) const {
      return fmt::format("Invalid last symbol {}, offset {}.", e.byte, e.offset);
    }
    std::string operator()(const InvalidPadding&) const { return "Invalid padding"; }
  };
  // Picks the message for whichever fault kind the variant holds.
  return std::visit(V{}, fault);
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds 4n/3 up, which is the exact unpadded length: 5 bytes give (20 + 2) / 3 = 7 symbols,
  // that is 4 for the full group and 3 for the 2 left over.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // No '=' is written: 1 leftover byte gives 2 symbols and 2 leftover bytes give 3, with the
  // unused low bits of the last symbol left at zero.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

// The checks run in the order the companion's codec runs them, so that an
// input with several faults is described by the same one: a lone invalid
// trailing symbol first, then the body in order, then the final group.
std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  auto in = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const size_t n = text.size();
  const size_t rem = n % 4;
  // One leftover symbol can never be valid, but an invalid byte there is reported ahead of the
  // length fault found later.
  if (rem == 1) {
    uint8_t last = in(n - 1);
    if (last != kPad && kTable[last] == kInvalid) return std::unexpected(DecodeError{InvalidByte{n - 1, last}});
  }
  // Every complete group but the last, which may be short or padded.
  size_t body = n - rem;
  // With n = 8 and rem = 0, body is 4, so the second group goes to the tail pass. With n = 6, body
  // is 4 and the 2 leftover symbols form the tail. Empty input gives body 0.
  body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;

  std::vector<uint8_t> out;
  out.reserve(n * 3 / 4 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t m = kTable[in(i + k)];
      if (m == kInvalid) return std::unexpected(DecodeError{InvalidByte{i + k, in(i + k)}});
      acc = (acc << 6) | m;
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    out.push_back(static_cast<uint8_t>(acc >> 8));
    out.push_back(static_cast<uint8_t>(acc));
  }

  std::array<uint8_t, 4> morsels{};
  size_t count = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; body + k < n; ++k) {
    uint8_t b = in(body + k);
    // '=' is never accepted: in the first two places it is an invalid byte, a symbol after it is
    // reported at the first '=', and any padding left at the end fails as InvalidPadding.
    if (b == kPad) {
      if (k < 2) return std::unexpected(DecodeError{InvalidByte{body + k, b}});
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(DecodeError{InvalidByte{body + first_pad, kPad}});
    last_symbol = b;
    uint8_t m = kTable[b];
    if (m == kInvalid) return std::unexpected(DecodeError{InvalidByte{body + k, b}});
    morsels[count++] = m;
  }
  // A tail of one symbol, such as in a 5-character input, carries fewer than 8 bits and fails with
  // length 5. Empty input passes here and returns an empty vector.
  if (n > 0 && count < 2) return std::unexpected(DecodeError{InvalidLength{body + count}});
  if (pads > 0) return std::unexpected(DecodeError{InvalidPadding{}});

  // Two symbols give 12 bits, so 1 byte. Three give 18 bits, so 2 bytes. Four give 3 bytes, so the
  // shift below is at most 24.
  const size_t tail_bytes = count * 6 / 8;
  uint32_t acc = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                 (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
  // Masks the bits below the decoded bytes. With 1 byte, the mask 0x00FFFFFF requires the low 4
  // bits of the second symbol to be zero. With 2 bytes, it requires the low 2 bits of the third
  // symbol to be zero.
  uint32_t unused = ~uint32_t{0} >> (tail_bytes * 8);
  if ((acc & unused) != 0) {
    return std::unexpected(DecodeError{InvalidLastSymbol{body + count - 1, last_symbol}});
  }
  for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<uint8_t>(acc >> (24 - 8 * k)));
  return out;
}

}  // namespace kelm_pairing::base64
