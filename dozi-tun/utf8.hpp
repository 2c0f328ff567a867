// Decoding of outside bytes (interface names, command output) as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace vonu_dozi_tun {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by
// U+FFFD. Valid input comes back unchanged. Pure; safe from any thread.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vonu_dozi_tun
