// Where the companion application keeps its data, and so the peer store.
// Read from the environment at each call; safe from any thread as long as
// nobody changes the environment at the same time.
#pragma once

#include <filesystem>
#include <optional>

namespace vonu_dozi_app::peer_store_path {

// The companion's data directory: on Linux $XDG_DATA_HOME when set and
// absolute, else $HOME/.local/share; on Apple $HOME/Library/Application
// Support; joined with companion_app_id. HOME comes from the environment when
// set and non-empty, else from the password database. Nothing when no home
// directory can be found.
std::optional<std::filesystem::path> kelm_data_dir();

// kelm_data_dir() joined with "peers.json".
std::optional<std::filesystem::path> peer_store_file();

}  // namespace vonu_dozi_app::peer_store_path
