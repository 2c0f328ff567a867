// Small text helpers for values that come from outside (environment, paths):
// UTF-8 checks, lossy conversion and Unicode white-space trimming.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vonu_dozi_app::text {

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed prefix, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view s);

// Valid UTF-8 `s` without leading and trailing Unicode White_Space.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace vonu_dozi_app::text
