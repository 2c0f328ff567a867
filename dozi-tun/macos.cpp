/*
 * Opens and drives a macOS utun device through an injected KernelControl table, so each system
 * call can be replaced by a fake. open makes its calls in a fixed order: socket, the control-info
 * ioctl, connect, then the interface-name getsockopt. If any step after socket fails, the socket
 * is closed. The resulting Utun owns the descriptor until release runs from the destructor or a
 * move assignment. Each datagram on the socket carries a 4-byte family header: writes add it
 * through a stack array and reads strip it through a reused scratch buffer.
 */
#include "dozi-tun/macos.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dozi-tun/utf8.hpp"

namespace vonu_dozi_tun {

namespace {

// Size of the address-family prefix on every utun datagram; reads skip it unexamined and writes
// fill it from the packet's IP version.
constexpr size_t kHeaderLen = 4;

}  // namespace

std::expected<Utun, IoError> Utun::open(uint32_t unit, std::shared_ptr<KernelControl> calls) {
  const int fd = calls->socket(utun::kPfSystem, utun::kSockDgram, utun::kSysprotoControl);
  // When socket itself fails no descriptor exists yet, so errno is reported directly without the
  // close in fail().
  if (fd < 0) return std::unexpected(IoError::last_os_error());

  // The error is taken from errno before close can overwrite it.
  auto fail = [&]() -> std::unexpected<IoError> {
    IoError err = IoError::last_os_error();
    calls->close(fd);
    return std::unexpected(std::move(err));
  };

  utun::CtlInfo info{};
  // Only the name's characters are copied; the value-initialised rest of the 96-byte field
  // supplies the terminating zeros.
  std::memcpy(info.ctl_name, utun::kControlName.data(), utun::kControlName.size());
  // The ioctl fills info.ctl_id, which connect needs as sc_id.
  if (calls->ioctl(fd, utun::kCtlIocGInfo, &info) < 0) return fail();

  // sc_len must be the record's own 32 bytes, and the five reserved words stay zero from
  // value-initialisation.
  utun::SockaddrCtl addr{};
  addr.sc_len = sizeof(utun::SockaddrCtl);
  addr.sc_family = utun::kAfSystem;
  addr.ss_sysaddr = utun::kAfSysControl;
  addr.sc_id = info.ctl_id;
  addr.sc_unit = unit;
  if (calls->connect(fd, &addr, sizeof addr) < 0) return fail();

  std::array<char, 16> raw{};
  // In-out length: it offers the 16-byte capacity and receives how many bytes the call wrote.
  uint32_t len = raw.size();
  if (calls->getsockopt(fd, utun::kSysprotoControl, utun::kUtunOptIfname, raw.data(), &len) < 0) {
    return fail();
  }
  // The name ends at the first zero byte, or takes all 16 bytes when there is none; the bytes
  // "ut\0un" give "ut".
  const auto end = std::find(raw.begin(), raw.end(), '\0');
  // Invalid UTF-8 is replaced rather than refused; the tests expect a lone 0xFF to become the
  // three replacement-character bytes.
  std::string name = utf8_lossy(std::string_view(raw.data(), static_cast<size_t>(end - raw.begin())));
  return Utun(std::move(name), fd, std::move(calls));
}

Utun::Utun(std::string name, int fd, std::shared_ptr<KernelControl> calls)
    : name_(std::move(name)), fd_(fd), calls_(std::move(calls)) {}

// The source keeps fd -1 and an empty calls table, so its destructor closes nothing.
Utun::Utun(Utun&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      calls_(std::move(other.calls_)),
      scratch_(std::move(other.scratch_)) {}

// The descriptor this device already owns is closed before being overwritten; the self-check keeps
// x = std::move(x) from closing its own descriptor.
Utun& Utun::operator=(Utun&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    calls_ = std::move(other.calls_);
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

Utun::~Utun() { release(); }

// Both checks matter, since a moved-from device has fd -1 and no calls table; resetting fd_ makes
// a second release harmless.
void Utun::release() {
  if (fd_ >= 0 && calls_) calls_->close(fd_);
  fd_ = -1;
}

std::expected<size_t, IoError> Utun::read_packet(std::span<uint8_t> buf) {
  // Asking for exactly buf.size() plus the header lets the datagram socket truncate anything
  // longer, so the copied payload always fits buf: with a 2-byte buf a 9-byte datagram reads as 6
  // bytes and 2 are copied.
  const size_t want = buf.size() + kHeaderLen;
  if (scratch_.size() < want) scratch_.resize(want);
  const ssize_t n = calls_->read(fd_, scratch_.data(), want);
  if (n < 0) return std::unexpected(IoError::last_os_error());
  // A datagram shorter than 4 bytes, including an empty one, has no complete header to strip.
  if (static_cast<size_t>(n) < kHeaderLen) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "short utun read"));
  }
  const size_t len = static_cast<size_t>(n) - kHeaderLen;
  std::memcpy(buf.data(), scratch_.data() + kHeaderLen, len);
  return len;
}

std::expected<size_t, IoError> Utun::write_packet(std::span<const uint8_t> packet) {
  // Checked first so that the copy below never overruns the frame array of kHeaderLen + kMtu
  // bytes.
  if (packet.size() > kMtu) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "packet exceeds MTU"));
  }
  uint32_t family;
  // An empty packet, or one whose version is neither 4 nor 6, is refused before anything is
  // written.
  switch (ip_version(packet)) {
    case 4: family = utun::kAfInet; break;
    case 6: family = utun::kAfInet6; break;
    default: return std::unexpected(IoError::custom(IoKind::InvalidInput, "not IPv4 or IPv6"));
  }
  std::array<uint8_t, kHeaderLen + kMtu> frame;
  // The family goes out big-endian whatever the host order: IPv6's 30 is sent as 00 00 00 1e.
  frame[0] = static_cast<uint8_t>(family >> 24);
  frame[1] = static_cast<uint8_t>(family >> 16);
  frame[2] = static_cast<uint8_t>(family >> 8);
  frame[3] = static_cast<uint8_t>(family);
  std::memcpy(frame.data() + kHeaderLen, packet.data(), packet.size());
  const ssize_t n = calls_->write(fd_, frame.data(), kHeaderLen + packet.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  // The count excludes the header; a write too short to cover even the header reports 0 packet
  // bytes.
  return static_cast<size_t>(n) < kHeaderLen ? 0 : static_cast<size_t>(n) - kHeaderLen;
}

}  // namespace vonu_dozi_tun
