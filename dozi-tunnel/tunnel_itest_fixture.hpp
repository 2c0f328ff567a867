// Pieces the tunnel's loopback tests share: a trust set, a finished handshake
// between two keys, and a plain UDP socket the test drives by hand. Test
// helpers, used from the test's thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dozi-core/handshake.hpp"
#include "dozi-tunnel/tunnel.hpp"

namespace vonu_dozi_tunnel::testing {

// Whether `pred` holds within `limit`, asked every 2 ms.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Trusts exactly the keys it was given.
class KeySet final : public vonu_dozi_core::PeerTrust {
 public:
  KeySet(std::initializer_list<Key32> keys) : keys_(keys) {}
  bool is_trusted(const Key32& k) const override { return keys_.contains(k); }

 private:
  std::set<Key32> keys_;
};

struct HandshakeKeys {
  SessionKeys initiator;
  SessionKeys responder;
};

// The session keys of a complete handshake from `initiator` to `responder`.
inline HandshakeKeys handshake(const LocalKeyPair& initiator, const LocalKeyPair& responder) {
  namespace core = vonu_dozi_core;
  auto init = core::build_initiation(initiator, responder.public_key);
  auto state = core::consume_initiation(responder, init->message);
  auto response = core::build_response(std::move(*state));
  auto keys = core::consume_response(std::move(init->state), response->message);
  return {*keys, response->keys};
}

// Room for a burst that the receiving side has not drained yet.
inline void widen_receive_buffer(int fd) {
  const int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// A UDP socket bound to 127.0.0.1 on a port the system chooses; its
// descriptor, and its address in `ep`.
inline int open_loopback_udp(Udp::endpoint& ep) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ep = Udp::endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  return fd;
}

// A plain UDP socket on 127.0.0.1 that the test drives by hand: a stand-in for
// the network between two ends, a third party, or an unanswering peer.
class Wire {
 public:
  Wire() {
    fd_ = open_loopback_udp(ep_);
    widen_receive_buffer(fd_);
  }
  ~Wire() { ::close(fd_); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  const Udp::endpoint& endpoint() const { return ep_; }

  void send(vonu_dozi_crypto::ByteSpan data, const Udp::endpoint& to) {
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, to.data(), to.size()), static_cast<ssize_t>(data.size()));
  }

  // The next datagram, or nothing within `timeout`.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> b(70000);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  Udp::endpoint ep_;
};

}  // namespace vonu_dozi_tunnel::testing
