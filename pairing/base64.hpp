// The key encoding of the peer store: URL-safe Base64 (RFC 4648 section 5)
// without padding, decoded strictly. Faults are described with the same texts
// the companion's codec uses, since callers show them verbatim. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelm_pairing::base64 {

struct InvalidByte { size_t offset; uint8_t byte; };
struct InvalidLength { size_t length; };
struct InvalidLastSymbol { size_t offset; uint8_t byte; };
struct InvalidPadding {};

// Why a text is not a valid encoding.
struct DecodeError {
  std::variant<InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding> fault;

  // "Invalid symbol 61, offset 42.", "Invalid input length: 5",
  // "Invalid last symbol 66, offset 42.", "Invalid padding".
  std::string display() const;
};

// Encodes without padding: 32 bytes give 43 characters.
std::string encode(std::span<const uint8_t> bytes);

// Decodes strictly: "=" anywhere, characters outside the URL-safe alphabet, a
// length that leaves a single trailing symbol and non-zero bits beyond the
// data in the last symbol are all rejected.
std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace kelm_pairing::base64
