/*
 * Finds the companion application's data directory and the peer store file inside it, reading the
 * environment on each call. The home directory comes from HOME when it is set and non-empty, and
 * otherwise from the password database entry of the current user id. Linux honours an absolute
 * XDG_DATA_HOME before falling back to ~/.local/share.
 */
#include "app/src/peer_store_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pairing/companion.hpp"

namespace vonu_dozi_app::peer_store_path {
namespace {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  // sysconf may return -1 when the system sets no limit, and then a 16384-byte buffer is used.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both cases are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> kelm_data_dir() {
  const std::filesystem::path app_id{std::string(kelm_pairing::companion_app_id)};
#ifdef __APPLE__
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / app_id;
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, and the home directory is used instead.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / app_id;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / app_id;
#endif
}

std::optional<std::filesystem::path> peer_store_file() {
  auto dir = kelm_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "peers.json";
}

}  // namespace vonu_dozi_app::peer_store_path
