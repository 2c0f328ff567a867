// The Linux packet device: a TUN interface from /dev/net/tun.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozi-tun/offload.hpp"
#include "dozi-tun/tun_device.hpp"

namespace vonu_dozi_tun {

// A Linux TUN interface (IFF_TUN | IFF_NO_PI, so the descriptor carries bare
// IP packets) named by the kernel from the template "dozi%d". The descriptor
// is non-blocking: read_packet answers WouldBlock when no packet is waiting
// and readiness_fd() tells when one is. close() closes the descriptor (later
// reads and writes fail with NotConnected "tun closed"); dropping the device
// closes it too, which removes the interface.
//
// Where the kernel allows it, the device runs with TCP segmentation offload
// (IFF_VNET_HDR with checksum and TSO offloads): the kernel hands over TCP
// super-packets of up to 64 KB, which read_packet returns cut into ordinary
// packets one per call, and write_packets merges consecutive segments of one
// connection into super-packets, so the TCP stack handles far fewer segments
// and ACKs. Otherwise it runs plain, one packet per read and write. Either
// way every packet read or written is an ordinary IP packet of at most
// kMtu bytes.
//
// One thread may read while another writes (the read and write state are
// apart); reads among themselves, and writes among themselves, are
// serialised by the holder, and close() must not race with a read or write in
// progress.
class LinuxTun final : public TunDevice {
 public:
  // The largest packet accepted on write and reported by mtu(): a peer whose
  // interface MTU is 1500 must still be delivered.
  static constexpr size_t kMtu = 1500;
  // The interface's own MTU, which bounds what the local stack sends (and,
  // with TSO, the segment size). Every packet read travels in a datagram with
  // 32 bytes of tunnel framing, 8 of UDP and up to 40 of an IPv6 header: at
  // 1500 bytes inside, that is a 1580-byte datagram, fragmented on an
  // ordinary 1500-byte path. 1500 - 80 keeps it whole.
  static constexpr size_t kInterfaceMtu = 1420;
  static constexpr std::string_view kNameTemplate = "dozi%d";

  // Creates a new interface (needs CAP_NET_ADMIN).
  static std::expected<LinuxTun, IoError> open();

  LinuxTun(LinuxTun&& other) noexcept;
  LinuxTun& operator=(LinuxTun&& other) noexcept;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;
  ~LinuxTun() override;

  std::string_view name() const override { return name_; }
  size_t mtu() const override { return kMtu; }
  std::expected<size_t, IoError> read_packet(std::span<uint8_t> buf) override;
  std::expected<size_t, IoError> write_packet(std::span<const uint8_t> packet) override;
  std::vector<std::pair<size_t, IoError>> write_packets(std::span<const std::span<const uint8_t>> packets) override;
  std::expected<void, IoError> close() override;
  int readiness_fd() const override { return fd_.load(std::memory_order_acquire); }

  // Whether the kernel took the offload settings (else the device is plain).
  bool offloads() const { return vnet_; }

 private:
  LinuxTun(std::string name, int fd, bool vnet);

  // What the reading thread alone touches: the last super-packet read and
  // the segments it was cut into that have not been returned yet.
  struct ReadState {
    std::vector<uint8_t> buf;
    offload::Segments segments;
    size_t next = 0;
  };
  // What the writing thread alone touches.
  struct WriteState {
    offload::Coalescer coalescer;
    std::vector<std::span<const uint8_t>> accepted;  // packets that passed the checks
    std::vector<size_t> index;                       // their places in the caller's batch
    std::vector<std::optional<IoError>> frame_error;  // per frame of the last batch
  };

  std::expected<size_t, IoError> read_vnet(int fd, std::span<uint8_t> buf);
  std::expected<size_t, IoError> write_frame(int fd, const offload::VirtioNetHdr& hdr,
                                             std::span<const uint8_t> packet);

  std::string name_;
  std::atomic<int> fd_{-1};
  bool vnet_ = false;
  ReadState read_;
  WriteState write_;
};

}  // namespace vonu_dozi_tun
