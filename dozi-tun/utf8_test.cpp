#include "dozi-tun/utf8.hpp"

#include <gtest/gtest.h>

namespace vonu_dozi_tun {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"utun3", "utun3"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x86\x94 \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x86\x94 \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},                  // stray continuation byte
      {"a\xE2\x82", "a" + r},                     // truncated at the end
      {"\xF0\x9F\x98" "A", r + "A"},              // truncated before ASCII
      {"\xE0\x80\xAF", r + r + r},                // overlong form
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xC0\xAF\xFF", r + r + r},                // bytes that never occur
      {"\xF4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vonu_dozi_tun
