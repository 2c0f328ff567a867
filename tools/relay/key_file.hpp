// The relay's static private key on disk: 32 bytes in URL-safe Base64
// without padding (43 characters, a trailing newline allowed), readable only
// by its owner. Pure functions over the file system; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "crypto/crypto.hpp"

namespace vonu_dozi_relay {

// The key in `path`. When the file does not exist, a fresh random key is
// written there first, the file created with mode 0600 (never readable by
// others, not even for a moment). The error is a text naming the file.
std::expected<vonu_dozi_crypto::Key32, std::string> load_or_create_key(const std::filesystem::path& path);

}  // namespace vonu_dozi_relay
