// Build-time identifiers shared with the companion application Kelm.
#pragma once

#include <string_view>

namespace kelm_pairing {

// The companion's reverse-DNS identifier: it names the companion's data
// directory and is the keystore service under which the own private key lives.
inline constexpr std::string_view companion_app_id = "app.kelm.desktop";

// Keystore account of the own static private key.
inline constexpr std::string_view static_key_account = "static-private-key";

}  // namespace kelm_pairing
