#include "dozi-tunnel/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace vonu_dozi_tunnel {

namespace {

// A GSO send refused with EINVAL for segments no longer than this means GSO
// does not work on this socket at all: any path carries datagrams of this
// size (1280, the least IPv6 MTU, less the IPv6 and UDP headers).
constexpr size_t kSegmentAnyPathCarries = 1232;
// Room for the UDP_GRO control message of one received buffer.
constexpr size_t kControlSpace = 64;

bool kernel_offers_gso(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  // Kernels that know UDP_SEGMENT as a control message also know it as an
  // option; older ones would ignore the control message and send one huge
  // datagram, so they must never be given one.
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

}  // namespace

DatagramBatch::DatagramBatch(size_t capacity, size_t slot_size)
    : capacity_(capacity), slot_size_(slot_size), buf_(capacity * slot_size) {
  lens_.reserve(capacity);
}

BatchSender::BatchSender(int fd, bool gso)
    : fd_(fd), gso_(gso && kernel_offers_gso(fd)), iov_(kSendBatchMax), msgs_(kSendBatchMax) {}

void BatchSender::set_destination(const asio::ip::udp::endpoint& to) {
  dest_len_ = static_cast<socklen_t>(std::min(to.size(), sizeof dest_));
  std::memcpy(&dest_, to.data(), dest_len_);
}

size_t BatchSender::gso_run(const DatagramBatch& batch, size_t first) const {
  const size_t segment = batch[first].size();
  if (segment == 0 || (gso_limit_ != 0 && segment >= gso_limit_)) return 0;
  size_t n = 1;
  size_t total = segment;
  while (first + n < batch.size() && n < kGsoMaxSegments) {
    const size_t next = batch[first + n].size();
    if (next == 0 || next > segment || total + next > kGsoMaxBytes) break;
    ++n;
    total += next;
    if (next < segment) break;  // a shorter datagram ends the run
  }
  return n >= 2 ? n : 0;
}

BatchSender::Outcome BatchSender::send(const DatagramBatch& batch, size_t first, const asio::ip::udp::endpoint& to) {
  if (first >= batch.size()) return {};
  set_destination(to);
  if (gso_) {
    if (const size_t run = gso_run(batch, first); run != 0) return send_gso(batch, first, run);
    // Up to where the next run begins.
    size_t end = first + 1;
    while (end < batch.size() && gso_run(batch, end) == 0) ++end;
    return send_many(batch, first, end - first);
  }
  return send_many(batch, first, batch.size() - first);
}

BatchSender::Outcome BatchSender::send_gso(const DatagramBatch& batch, size_t first, size_t count) {
  const size_t segment = batch[first].size();
  for (size_t i = 0; i < count; ++i) {
    const auto d = batch[first + i];
    iov_[i] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &dest_;
  msg.msg_namelen = dest_len_;
  msg.msg_iov = iov_.data();
  msg.msg_iovlen = count;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto size16 = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size16, sizeof size16);

  if (::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) return {count, 0};
  const int err = errno;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return {0, err};
    case EINVAL:
      // Segments longer than the path's MTU are refused; shorter ones may
      // still go. Refused even for short segments: no GSO here at all.
      if (segment > kSegmentAnyPathCarries) {
        gso_limit_ = segment;
      } else {
        gso_ = false;
      }
      break;
    case EIO:  // no checksum offload on the way out
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      gso_ = false;
      break;
    default:
      break;  // the datagrams themselves did not go; sendmmsg tells which
  }
  return send_many(batch, first, count);
}

BatchSender::Outcome BatchSender::send_many(const DatagramBatch& batch, size_t first, size_t count) {
  count = std::min(count, msgs_.size());
  for (size_t i = 0; i < count; ++i) {
    const auto d = batch[first + i];
    iov_[i] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = &dest_;
    msgs_[i].msg_hdr.msg_namelen = dest_len_;
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  const int r = ::sendmmsg(fd_, msgs_.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
  if (r < 0) return {0, errno};
  if (r == 0) return {0, EAGAIN};
  return {static_cast<size_t>(r), 0};
}

BatchReceiver::BatchReceiver(int fd, bool gro, size_t datagram_limit) : fd_(fd), gro_(false), limit_(datagram_limit) {
  if (gro) {
    const int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  count_ = gro_ ? kGroBuffers : kPlainBuffers;
  buffer_size_ = gro_ ? kGroBufferSize : datagram_limit;
  buffers_.resize(count_ * buffer_size_);
  names_.resize(count_);
  iov_.resize(count_);
  msgs_.resize(count_);
  if (gro_) control_.resize(count_ * kControlSpace);
  segments_.resize(count_);
  for (size_t i = 0; i < count_; ++i) iov_[i] = iovec{buffers_.data() + i * buffer_size_, buffer_size_};
}

std::expected<size_t, int> BatchReceiver::receive() {
  for (size_t i = 0; i < count_; ++i) {
    msghdr& h = msgs_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof names_[i];
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    if (gro_) {
      h.msg_control = control_.data() + i * kControlSpace;
      h.msg_controllen = kControlSpace;
    }
    msgs_[i].msg_len = 0;
  }
  const int r = ::recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(count_), MSG_DONTWAIT, nullptr);
  if (r < 0) return std::unexpected(errno);
  for (int i = 0; i < r; ++i) segments_[i] = segment_size(static_cast<size_t>(i));
  return static_cast<size_t>(r);
}

asio::ip::udp::endpoint BatchReceiver::sender(size_t i) const {
  asio::ip::udp::endpoint ep;
  const size_t len = std::min<size_t>(msgs_[i].msg_hdr.msg_namelen, ep.capacity());
  std::memcpy(ep.data(), &names_[i], len);
  ep.resize(len);
  return ep;
}

size_t BatchReceiver::segment_size(size_t i) const {
  if (!gro_) return 0;
  auto& h = const_cast<msghdr&>(msgs_[i].msg_hdr);
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    if (c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v > 0 ? static_cast<size_t>(v) : 0;
    }
    if (c->cmsg_len >= CMSG_LEN(sizeof(uint16_t))) {
      uint16_t v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v;
    }
  }
  return 0;
}

}  // namespace vonu_dozi_tunnel
