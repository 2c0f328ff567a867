// Moving many datagrams per system call on a tunnel's UDP socket.
//
// The tunnel's tasks gather their datagrams into batches; these classes carry
// a batch over the socket's descriptor with as few calls as the kernel
// allows, without changing a byte on the wire (every datagram stays one UDP
// datagram of its own):
//   - BatchSender sends runs of equally sized datagrams (the last of a run may
//     be shorter) as one UDP GSO send (UDP_SEGMENT), everything else with
//     sendmmsg;
//   - BatchReceiver takes what is waiting with one recvmmsg, optionally with
//     UDP GRO, and splits coalesced buffers back into their datagrams.
// Both work on a descriptor that is in non-blocking mode (as the tunnel puts
// its socket) and never wait; EAGAIN is the caller's to wait out. Neither is
// synchronised: each belongs to one task.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <asio.hpp>

namespace vonu_dozi_tunnel {

// Datagrams gathered into one outbound batch at most.
inline constexpr size_t kSendBatchMax = 64;
// Segments in one GSO send at most (the kernel's own limit is 64 or more).
inline constexpr size_t kGsoMaxSegments = 64;
// Bytes of UDP payload in one GSO send at most: below the 65507 that fit one
// IPv4 UDP datagram, with room to spare for IPv6.
inline constexpr size_t kGsoMaxBytes = 65000;
// GRO receive buffers and their size: one coalesced buffer holds up to 64 KB.
inline constexpr size_t kGroBuffers = 8;
inline constexpr size_t kGroBufferSize = 65535;
// Receive buffers without GRO; each holds one datagram.
inline constexpr size_t kPlainBuffers = 64;

// Datagrams in one contiguous buffer, each in a slot of fixed size (so a
// datagram can be built in place). Reused: clear() keeps the memory.
class DatagramBatch {
 public:
  DatagramBatch(size_t capacity, size_t slot_size);

  // The next free slot, all of its slot_size bytes; valid until push/clear.
  std::span<uint8_t> slot() { return {buf_.data() + lens_.size() * slot_size_, slot_size_}; }
  // Keeps the first `len` bytes of the free slot as the next datagram.
  void push(size_t len) { lens_.push_back(len); }
  void clear() { lens_.clear(); }

  size_t size() const { return lens_.size(); }
  bool empty() const { return lens_.empty(); }
  bool full() const { return lens_.size() == capacity_; }
  std::span<const uint8_t> operator[](size_t i) const { return {buf_.data() + i * slot_size_, lens_[i]}; }

 private:
  size_t capacity_;
  size_t slot_size_;
  std::vector<uint8_t> buf_;
  std::vector<size_t> lens_;
};

// Sends the datagrams of a batch to one address.
class BatchSender {
 public:
  // `gso`: try UDP GSO when the kernel offers it on this socket.
  BatchSender(int fd, bool gso);

  struct Outcome {
    size_t sent = 0;  // datagrams sent, from `first` on
    int error = 0;    // errno of the datagram after those, or 0
  };

  // One step: sends datagrams from `first` on with one call (two when a GSO
  // send has to be retried without it). An error stands for the first
  // datagram not sent, alone; the caller decides whether it is dropped
  // (EAGAIN: wait for room and try again).
  Outcome send(const DatagramBatch& batch, size_t first, const asio::ip::udp::endpoint& to);

  bool gso() const { return gso_; }
  // Segments this long or longer are not sent with GSO (the path's MTU
  // refused them); 0 when there is no such limit.
  size_t gso_size_limit() const { return gso_limit_; }

 private:
  // How many datagrams from `first` on form one GSO send (0 if fewer than 2).
  size_t gso_run(const DatagramBatch& batch, size_t first) const;
  Outcome send_gso(const DatagramBatch& batch, size_t first, size_t count);
  Outcome send_many(const DatagramBatch& batch, size_t first, size_t count);
  void set_destination(const asio::ip::udp::endpoint& to);

  int fd_;
  bool gso_;
  size_t gso_limit_ = 0;
  sockaddr_storage dest_{};
  socklen_t dest_len_ = 0;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

// Receives what is waiting on a socket, many datagrams per call.
class BatchReceiver {
 public:
  // `gro`: ask for UDP GRO (silently without it when the kernel refuses).
  // Datagrams longer than `datagram_limit` are cut to it, as a receive into a
  // buffer of that size would cut them.
  BatchReceiver(int fd, bool gro, size_t datagram_limit);

  bool gro() const { return gro_; }

  // One recvmmsg without waiting: the number of buffers filled, or the errno
  // (EAGAIN when nothing waits).
  std::expected<size_t, int> receive();

  // The sender of buffer `i` of the last receive.
  asio::ip::udp::endpoint sender(size_t i) const;
  // How many datagrams buffer `i` of the last receive holds (a GRO buffer
  // several, in the order they were sent), and datagram `k` of them.
  size_t datagrams_in(size_t i) const {
    const size_t len = msgs_[i].msg_len;
    const size_t seg = segments_[i];
    return seg == 0 || len <= seg ? 1 : (len + seg - 1) / seg;
  }
  std::span<const uint8_t> datagram(size_t i, size_t k) const {
    const size_t len = msgs_[i].msg_len;
    const size_t seg = segments_[i] == 0 ? len : segments_[i];
    const size_t off = k * seg;
    return {buffers_.data() + i * buffer_size_ + off, std::min({seg, len - off, limit_})};
  }

 private:
  size_t segment_size(size_t i) const;

  int fd_;
  bool gro_;
  size_t limit_;
  size_t count_;
  size_t buffer_size_;
  std::vector<uint8_t> buffers_;
  std::vector<sockaddr_storage> names_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<uint8_t> control_;
  std::vector<size_t> segments_;  // GRO segment size per buffer, 0 for one datagram
};

}  // namespace vonu_dozi_tunnel
