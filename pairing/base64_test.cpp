/*
 * Tests the URL-safe, unpadded Base64 codec: a 32-byte key round-trips as 43 characters with no
 * '+', '/' or '=', and each malformed input is rejected with its exact display text.
 */
#include "pairing/base64.hpp"

#include <gtest/gtest.h>

namespace kelm_pairing::base64 {
namespace {

TEST(Base64, KeysRoundTripAs43UrlSafeCharacters) {
  std::vector<uint8_t> key(32);
  // Adding i*7 to 0xF0 wraps past 255 as a uint8_t, so the key mixes high and low byte values
  // instead of repeating one byte.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xF0 + i * 7);
  std::string text = encode(key);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(decode(text), key);

  // 256 one bits fill 42 symbols of value 63 ('_') with 4 bits left over; the last symbol holds
  // 1111 plus two zero bits, which is 60, written '8'.
  EXPECT_EQ(encode(std::vector<uint8_t>(32, 0xFF)), std::string(42, '_') + "8");
  EXPECT_EQ(decode(""), std::vector<uint8_t>{});
}

// In the "AB" case, two symbols carry 12 bits and one byte uses 8; 'B' has value 1, so the 4 spare
// bits of the last symbol are not zero.
TEST(Base64, StrictDecodingNamesTheFault) {
  const std::string key43(43, 'A');
  struct Case {
    std::string input;
    const char* message;
  } cases[] = {
      {key43 + "=", "Invalid padding"},                          // a padded key
      {"AA==", "Invalid padding"},
      {"AAAA=", "Invalid symbol 61, offset 4."},                 // padding after a full group
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AA+A", "Invalid symbol 43, offset 2."},                  // standard alphabet, not URL-safe
      {"AAAA/AAA", "Invalid symbol 47, offset 4."},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"AAAAA", "Invalid input length: 5"},
      {"A", "Invalid input length: 1"},
      {key43.substr(0, 42) + "B", "Invalid last symbol 66, offset 42."},  // non-zero trailing bits
      {"AB", "Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().display(), c.message) << c.input;
  }
}

}  // namespace
}  // namespace kelm_pairing::base64
