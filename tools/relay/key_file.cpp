/*
 * Reads the relay's private key from a file, or creates the file with a fresh random key when it
 * is missing. create() makes the file exclusively with mode 0600, writes the Base64 text in full,
 * syncs and closes, and unlinks the file on any write or sync failure. load_or_create_key() falls
 * back to reading when another process created the file between its two opens. Buffers holding key
 * text or bytes are wiped before they go out of scope.
 */
#include "tools/relay/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pairing/base64.hpp"

namespace vonu_dozi_relay {

namespace crypto = vonu_dozi_crypto;

namespace {

std::string os_error(const std::filesystem::path& path, int err) {
  return fmt::format("key file {}: {}", path.string(), std::strerror(err));
}

// Wipes a text or byte buffer when it goes out of scope.
template <typename T>
struct Wiped {
  T value;
  ~Wiped() { crypto::cleanse(value.data(), value.size()); }
};

// err reports the errno of a failed open, so the caller can tell an EEXIST race from other
// failures. It is left untouched on write or sync failures.
std::expected<crypto::Key32, std::string> create(const std::filesystem::path& path, int& err) {
  // O_EXCL makes creation fail if the file already exists. Mode 0600 is applied at creation, so
  // the file never exists with wider permissions; the process umask can only narrow them.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return std::unexpected(os_error(path, errno));
  }
  Wiped<crypto::Key32> key{crypto::random_key()};
  Wiped<std::string> text{kelm_pairing::base64::encode(key.value) + "\n"};
  size_t done = 0;
  while (done < text.value.size()) {
    const ssize_t n = ::write(fd, text.value.data() + done, text.value.size() - done);
    // After a short write the loop continues from done. Zero bytes written is treated as EIO, so
    // the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(os_error(path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error(path, e));
  }
  return key.value;
}

}  // namespace

std::expected<crypto::Key32, std::string> load_or_create_key(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    int err = 0;
    auto created = create(path, err);
    // Returns the created key, or any failure other than EEXIST. On EEXIST the file appeared
    // between the two opens and is read instead.
    if (created || err != EEXIST) return created;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // made by someone else meanwhile
  }
  if (fd < 0) return std::unexpected(os_error(path, errno));

  Wiped<std::string> text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      crypto::cleanse(buf, sizeof buf);
      return std::unexpected(os_error(path, e));
    }
    if (n == 0) break;
    text.value.append(buf, static_cast<size_t>(n));
    // Reading stops once the text passes 1024 bytes, so a huge file is not read whole. Such text
    // then fails the decode or the size check below.
    if (text.value.size() > 1024) break;  // far longer than any key
  }
  ::close(fd);
  crypto::cleanse(buf, sizeof buf);

  // Leading and trailing whitespace is trimmed before decoding, including the newline create()
  // writes.
  std::string_view trimmed = text.value;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  auto decoded = kelm_pairing::base64::decode(trimmed);
  if (!decoded) {
    return std::unexpected(fmt::format("key file {}: not URL-safe Base64 without padding: {}", path.string(),
                                       decoded.error().display()));
  }
  Wiped<std::vector<uint8_t>> bytes{std::move(*decoded)};
  if (bytes.value.size() != 32) {
    return std::unexpected(
        fmt::format("key file {}: holds {} bytes, expected a 32-byte key", path.string(), bytes.value.size()));
  }
  crypto::Key32 key;
  std::memcpy(key.data(), bytes.value.data(), 32);
  return key;
}

}  // namespace vonu_dozi_relay
