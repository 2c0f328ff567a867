/*
 * Opens a Linux TUN interface and moves IP packets through its non-blocking descriptor in one of
 * two modes fixed at open. In plain mode each read or write is one packet. In offload mode each
 * frame carries a virtio header and may be a TCP super-packet. Reads in offload mode fetch one
 * frame into read_.buf, cut it into read_.segments and hand these out one per read_packet call
 * before touching the descriptor again. Batch writes merge packets into frames through
 * write_.coalescer and fall back to single writes for a refused frame. The descriptor is atomic:
 * close and moves swap it for -1, and every operation checks it first.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "dozi-tun/linux.hpp"
#include "dozi-tun/utf8.hpp"

namespace vonu_dozi_tun {

namespace {

using offload::VirtioNetHdr;

constexpr std::string_view kTarget = "vonu_dozi_tun::linux";
// A super-packet is an IP packet of up to 64 KB behind its virtio header.
constexpr size_t kReadBufferSize = VirtioNetHdr::kSize + 65535;

// The error every operation returns once the descriptor has been swapped for -1.
std::unexpected<IoError> closed_error() {
  return std::unexpected(IoError::custom(IoKind::NotConnected, "tun closed"));
}

// The checks every packet handed to the device passes, whatever the mode.
std::expected<void, IoError> check_outgoing(std::span<const uint8_t> packet) {
  // The size is checked before the version, so an oversized packet reports the MTU error whatever
  // its first byte.
  if (packet.size() > LinuxTun::kMtu) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "packet exceeds MTU"));
  }
  const unsigned version = ip_version(packet);
  if (version != 4 && version != 6) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "not IPv4 or IPv6"));
  }
  return {};
}

// The descriptor belongs to whoever receives this, and LinuxTun takes it over.
struct Opened {
  int fd;
  std::string name;
};

// Creates the interface, with the virtio header and TCP offloads when `vnet`
// asks for them, and sets its MTU.
std::expected<Opened, IoError> open_interface(bool vnet) {
  // Non-blocking, so a read with nothing queued fails with EAGAIN instead of waiting.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // errno is taken before close can overwrite it.
  auto fail = [fd](int err) -> std::unexpected<IoError> {
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  };

  struct ifreq ifr {};
  // IFF_NO_PI drops the packet-information prefix, so each frame starts with the IP packet, or
  // with the virtio header in offload mode.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  // The kernel fills in the unit number and writes the chosen name back into ifr_name, which is
  // read at the strnlen below.
  std::memcpy(ifr.ifr_name, LinuxTun::kNameTemplate.data(), LinuxTun::kNameTemplate.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail(errno);
  if (vnet) {
    int hdr_size = static_cast<int>(VirtioNetHdr::kSize);
    // The kernel must use the same header size that VirtioNetHdr parses and serialises, or every
    // frame would be misaligned.
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) < 0) return fail(errno);
    // With checksum and TSO offloads on, reads may deliver frames of up to 64 KB with checksums
    // left partial, which is why reads go through split.
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd, TUNSETOFFLOAD, offloads) < 0) return fail(errno);
  }
  // strnlen bounds the name to IFNAMSIZ whether or not the kernel left a terminator.
  const size_t name_len = ::strnlen(ifr.ifr_name, IFNAMSIZ);
  std::string name = utf8_lossy(std::string_view(ifr.ifr_name, name_len));

  // The MTU is set through an ordinary socket, as for any interface.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A failure here still closes the TUN descriptor, which removes the interface again.
  if (sock < 0) return fail(errno);
  struct ifreq mtu_req {};
  std::memcpy(mtu_req.ifr_name, ifr.ifr_name, IFNAMSIZ);
  // The interface MTU, 1420, is below the 1500-byte packets write_packet accepts, so a tunnelled
  // packet still fits a 1500-byte path.
  mtu_req.ifr_mtu = static_cast<int>(LinuxTun::kInterfaceMtu);
  const int rc = ::ioctl(sock, SIOCSIFMTU, &mtu_req);
  // errno is saved before close(sock) can change it.
  const int mtu_err = errno;
  ::close(sock);
  if (rc < 0) return fail(mtu_err);
  return Opened{fd, std::move(name)};
}

}  // namespace

// Tries the offload mode first and the plain mode second. Only the plain attempt's error reaches
// the caller.
std::expected<LinuxTun, IoError> LinuxTun::open() {
  // A kernel without the offloads (or refusing them) still gets a working
  // device, the plain one; closing the first attempt removed its interface.
  if (auto with = open_interface(true)) return LinuxTun(std::move(with->name), with->fd, true);
  auto plain = open_interface(false);
  if (!plain) return std::unexpected(std::move(plain.error()));
  VD_LOG(vonu_dozi_log::Level::debug, kTarget, "tun offloads unavailable, plain device", {"iface", plain->name});
  return LinuxTun(std::move(plain->name), plain->fd, false);
}

// Only offload mode needs its own read buffer. Plain mode reads into the caller's buffer or a
// stack scratch array.
LinuxTun::LinuxTun(std::string name, int fd, bool vnet) : name_(std::move(name)), fd_(fd), vnet_(vnet) {
  if (vnet_) read_.buf.resize(kReadBufferSize);
}

// The source is left holding -1, so its destructor's close does nothing.
LinuxTun::LinuxTun(LinuxTun&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(other.fd_.exchange(-1)),
      vnet_(other.vnet_),
      read_(std::move(other.read_)),
      write_(std::move(other.write_)) {}

// The current descriptor is closed before the other's is taken, so assigning over an open device
// releases its interface.
LinuxTun& LinuxTun::operator=(LinuxTun&& other) noexcept {
  if (this != &other) {
    (void)close();
    name_ = std::move(other.name_);
    fd_.store(other.fd_.exchange(-1));
    vnet_ = other.vnet_;
    read_ = std::move(other.read_);
    write_ = std::move(other.write_);
  }
  return *this;
}

LinuxTun::~LinuxTun() { (void)close(); }

std::expected<size_t, IoError> LinuxTun::read_packet(std::span<uint8_t> buf) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return closed_error();
  if (vnet_) return read_vnet(fd, buf);
  // A buffer of at least kMtu holds any plain packet and is read into directly. With a 100-byte
  // buffer and a 300-byte packet, the read goes through scratch, the packet is consumed and
  // "buffer too small" is returned.
  if (buf.size() >= kMtu) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<size_t>(n);
  }
  // The kernel would silently cut a packet to a short buffer; read it whole
  // and report the loss instead, as the in-memory device does.
  std::array<uint8_t, kMtu> scratch;
  const ssize_t n = ::read(fd, scratch.data(), scratch.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  if (static_cast<size_t>(n) > buf.size()) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "buffer too small"));
  }
  std::memcpy(buf.data(), scratch.data(), static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

std::expected<size_t, IoError> LinuxTun::read_vnet(int fd, std::span<uint8_t> buf) {
  for (;;) {
    // Segments of the last super-packet go first, without touching the
    // descriptor: its readiness says nothing about them.
    if (read_.next < read_.segments.size()) {
      // next advances before the size check, so a segment too large for buf is dropped, not
      // offered again.
      const auto seg = read_.segments[read_.next++];
      if (seg.size() > buf.size()) {
        return std::unexpected(IoError::custom(IoKind::InvalidInput, "buffer too small"));
      }
      std::memcpy(buf.data(), seg.data(), seg.size());
      return seg.size();
    }
    // With nothing queued this fails with EAGAIN, surfacing as WouldBlock. The loop only goes
    // round again after a frame was read.
    const ssize_t n = ::read(fd, read_.buf.data(), read_.buf.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // A new frame restarts the cursor, and split refills segments from this frame.
    read_.next = 0;
    const auto got = std::span<const uint8_t>(read_.buf.data(), static_cast<size_t>(n));
    // A header parse failure is turned into the same expected<void> as a split failure, so one
    // branch handles both.
    auto hdr = offload::VirtioNetHdr::parse(got);
    auto cut = hdr ? offload::split(*hdr, got.subspan(VirtioNetHdr::kSize), read_.segments)
                   : std::expected<void, IoError>(std::unexpected(std::move(hdr.error())));
    if (!cut) {
      // One bad packet from the kernel is dropped; the device goes on.
      read_.segments.clear();
      VD_LOG(vonu_dozi_log::Level::debug, kTarget, "dropped a packet the device could not cut",
             {"iface", name_}, {"error", cut.error().display()});
    }
  }
}

// Header and packet go out in one writev, so the kernel sees them as a single frame. The header's
// bytes are subtracted from the count, and a count shorter than the header gives 0.
std::expected<size_t, IoError> LinuxTun::write_frame(int fd, const VirtioNetHdr& hdr,
                                                     std::span<const uint8_t> packet) {
  std::array<uint8_t, VirtioNetHdr::kSize> head;
  hdr.serialise(head);
  std::array<iovec, 2> iov{iovec{head.data(), head.size()},
                           iovec{const_cast<uint8_t*>(packet.data()), packet.size()}};
  const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<size_t>(n) - std::min(static_cast<size_t>(n), head.size());
}

std::expected<size_t, IoError> LinuxTun::write_packet(std::span<const uint8_t> packet) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return closed_error();
  if (auto ok = check_outgoing(packet); !ok) return std::unexpected(std::move(ok.error()));
  // A default-constructed header goes in front of a single packet.
  if (vnet_) return write_frame(fd, VirtioNetHdr{}, packet);
  const ssize_t n = ::write(fd, packet.data(), packet.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<size_t>(n);
}

std::vector<std::pair<size_t, IoError>> LinuxTun::write_packets(std::span<const std::span<const uint8_t>> packets) {
  // Plain mode has no frames to merge, so the inherited one-by-one write applies.
  if (!vnet_) return TunDevice::write_packets(packets);
  std::vector<std::pair<size_t, IoError>> failed;
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    // Every packet is reported against its own index with the closed error.
    for (size_t i = 0; i < packets.size(); ++i) failed.emplace_back(i, closed_error().error());
    return failed;
  }
  // write_'s vectors are reused across calls. accepted[j] is the packet at caller position
  // index[j], and frame_error runs parallel to frames.
  WriteState& w = write_;
  w.accepted.clear();
  w.index.clear();
  for (size_t i = 0; i < packets.size(); ++i) {
    if (auto ok = check_outgoing(packets[i]); !ok) {
      failed.emplace_back(i, std::move(ok.error()));
      continue;
    }
    w.accepted.push_back(packets[i]);
    w.index.push_back(i);
  }
  const auto frames = w.coalescer.coalesce(w.accepted);
  w.frame_error.assign(frames.size(), std::nullopt);
  bool any_failed = false;
  for (size_t f = 0; f < frames.size(); ++f) {
    if (auto r = write_frame(fd, frames[f].hdr, frames[f].packet); !r) {
      w.frame_error[f] = std::move(r.error());
      any_failed = true;
    }
  }
  if (any_failed) {
    // A refused merge loses nothing: its segments are written one by one,
    // and what the kernel refuses then is reported against the packet.
    for (size_t j = 0; j < w.accepted.size(); ++j) {
      // frame_of maps accepted packet j to the frame that carried it.
      const size_t f = w.coalescer.frame_of(j);
      if (!w.frame_error[f]) continue;
      // A frame of one segment was that packet alone, so its error is the packet's, with no retry.
      if (frames[f].segments == 1) {
        failed.emplace_back(w.index[j], *w.frame_error[f]);
      } else if (auto r = write_frame(fd, VirtioNetHdr{}, w.accepted[j]); !r) {
        failed.emplace_back(w.index[j], std::move(r.error()));
      }
    }
    // Validation failures were added before fallback failures, so the list is sorted by index.
    // Invalid 2 and refused 1 give (1), (2).
    std::sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return failed;
}

std::expected<void, IoError> LinuxTun::close() {
  // The exchange hands the descriptor to exactly one caller, so repeated or concurrent calls close
  // it once and all return success.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace vonu_dozi_tun
