// Segmentation and coalescing for a TUN device with the virtio-net header
// (IFF_VNET_HDR): the kernel hands us TCP super-packets of up to 64 KB (TSO)
// that are cut here into ordinary IP packets, and runs of TCP segments bound
// for the kernel are merged here into super-packets (receive coalescing done
// in user space), so both TCP stacks see few, large segments. Pure functions
// over bytes: no system calls, and no allocation once the reusable buffers
// have grown to their working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace vonu_dozi_tun::offload {

using vonu_dozi_common::IoError;
using vonu_dozi_common::IoKind;

// struct virtio_net_hdr, as the TUN device reads and writes it in front of
// every packet: six fields, the 16-bit ones in the host's byte order (the
// device's default).
struct VirtioNetHdr {
  static constexpr size_t kSize = 10;

  // flags
  static constexpr uint8_t kNeedsCsum = 1;  // checksum from csum_start is to be completed
  static constexpr uint8_t kDataValid = 2;  // checksum already verified
  // gso_type
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcpV4 = 1;
  static constexpr uint8_t kGsoTcpV6 = 4;
  static constexpr uint8_t kGsoEcn = 0x80;  // bit that may accompany a TCP type

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;      // length of the IP + TCP headers (a hint only)
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where checksumming starts
  uint16_t csum_offset = 0;  // where the checksum goes, counted from csum_start

  // Reads the first kSize bytes; InvalidData when there are fewer.
  static std::expected<VirtioNetHdr, IoError> parse(std::span<const uint8_t> bytes);
  void serialise(std::span<uint8_t, kSize> out) const;

  bool operator==(const VirtioNetHdr&) const = default;
};

// The IP packets one TCP super-packet was cut into, in one reusable buffer.
// Spans returned by operator[] stay valid until the next split into it.
class Segments {
 public:
  size_t size() const { return bounds_.size(); }
  bool empty() const { return bounds_.empty(); }
  std::span<const uint8_t> operator[](size_t i) const {
    return std::span<const uint8_t>(bytes_).subspan(bounds_[i].first, bounds_[i].second);
  }
  void clear() {
    bytes_.clear();
    bounds_.clear();
  }

 private:
  friend std::expected<void, IoError> split(const VirtioNetHdr&, std::span<const uint8_t>, Segments&);
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<size_t, size_t>> bounds_;  // offset, length
};

// Cuts what followed `hdr` in one TUN read into individual IP packets, each
// with its checksums complete, replacing what `out` held. gso_type NONE gives
// the packet itself (its checksum completed when flags ask for it); TCPV4 and
// TCPV6 give segments of at most gso_size payload bytes with their headers
// rewritten (lengths, IPv4 id, sequence number, FIN/PSH on the last and CWR on
// the first only, checksums). Malformed input is refused with InvalidData and
// `out` left empty.
std::expected<void, IoError> split(const VirtioNetHdr& hdr, std::span<const uint8_t> packet, Segments& out);

// Merges runs of TCP segments of one connection in a batch bound for the TCP
// stack into super-packets; every other packet goes alone. A segment joins an
// open run of its connection when it is the exact continuation: same addresses
// and ports, same TOS/traffic class, TTL/hop limit, DF, flow label, no IPv4
// options or fragments and no IPv6 extension headers, same TCP header length
// and option bytes (so equal timestamps), same ACK number and window, flags
// ACK (PSH allowed on the segment that ends the run), the next sequence number
// and the next IPv4 id, payload equal to the first segment's (a smaller one
// ends the run), and the whole under 65535 bytes. IPv4 ids must be consecutive
// even with DF set: the conservative rule, under which cutting the merged
// packet again gives back every segment byte for byte.
//
// Runs of several connections may be open at once, so a segment may be merged
// past a packet of another connection; the order within each connection is
// kept. One Coalescer per writing thread; not to be shared.
class Coalescer {
 public:
  struct Frame {
    VirtioNetHdr hdr;
    // The packet to write after the header: the input packet itself for a
    // frame of one, or the merged packet in the coalescer's buffer.
    std::span<const uint8_t> packet;
    size_t segments = 1;  // how many input packets it carries
  };

  // Plans the frames for `packets`, in the order of their first packet. The
  // result and its spans stay valid until the next call (and as long as the
  // input packets).
  std::span<const Frame> coalesce(std::span<const std::span<const uint8_t>> packets);
  // The frame that carries input packet `i` of the last call.
  size_t frame_of(size_t i) const { return frame_of_[i]; }

 private:
  struct Run {
    size_t frame;       // index into frames_
    size_t head;        // index of its first packet
    uint32_t next_seq;  // sequence number the next segment must have
    uint16_t next_id;   // IPv4 id the next segment must have
    size_t gso_size;
    size_t ip_len;      // length of the merged packet so far
  };

  std::vector<Frame> frames_;
  std::vector<size_t> frame_of_;
  std::vector<size_t> offsets_;  // per frame: merged length, then where it starts in buf_
  std::vector<size_t> cursor_;   // per frame: where its next bytes go in buf_
  std::vector<Run> open_;
  std::vector<uint8_t> buf_;
};

// Internet checksum helpers (RFC 1071), exposed for the device and tests.
// The ones'-complement sum of `bytes` as big-endian 16-bit words, added to
// `sum` (not folded).
uint32_t sum_words(std::span<const uint8_t> bytes, uint32_t sum = 0);
// Folds a sum to 16 bits (not complemented).
uint16_t fold(uint32_t sum);
// The pseudo-header sum of an IPv4 or IPv6 packet for an upper-layer length
// and protocol (not folded).
uint32_t pseudo_header_sum(std::span<const uint8_t> ip_packet, uint8_t protocol, uint32_t upper_len);

}  // namespace vonu_dozi_tun::offload
