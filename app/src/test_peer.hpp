// Helpers for the connect and tunnel-manager tests: fixture stores, and a
// scripted peer on a loopback UDP socket that the test drives by hand (it
// answers an initiation with the link core's responder functions, with bytes
// of the test's choosing, or not at all). Not part of the library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "dozi-core/handshake.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-tun/memory.hpp"
#include "dozi-tunnel/tunnel.hpp"
#include "dozi-tunnel/tunnel_itest_fixture.hpp"
#include "pairing/base64.hpp"
#include "pairing/peer_store.hpp"

namespace vonu_dozi_app::testing {

using Bytes = std::vector<uint8_t>;
using Udp = asio::ip::udp;
using namespace std::chrono_literals;

inline std::string b64(const vonu_dozi_core::Key32& k) { return kelm_pairing::base64::encode(k); }

inline kelm_pairing::peer_store::StoredPeer stored_peer(const vonu_dozi_core::Key32& pk,
                                                        std::vector<std::string> addrs) {
  kelm_pairing::peer_store::StoredPeer p;
  p.id = kelm_pairing::peer_store::pk_to_hex(pk);
  p.name = "peer " + p.id.substr(0, 4);
  p.device = "laptop";
  p.static_pk = b64(pk);
  p.paired_at = "2024-01-01T00:00:00Z";
  p.last_seen_at = "2024-01-02T00:00:00Z";
  p.last_addrs = std::move(addrs);
  return p;
}

// A store whose identity is `own` (its private key kept in the file) and
// which lists `peers`.
inline kelm_pairing::peer_store::PeerStore store_for(const vonu_dozi_core::LocalKeyPair& own,
                                                     std::vector<kelm_pairing::peer_store::StoredPeer> peers) {
  auto s = kelm_pairing::peer_store::PeerStore::empty();
  kelm_pairing::peer_store::OwnIdentity id;
  id.public_key = b64(own.public_key);
  id.secret = b64(own.private_key.bytes());
  id.name = "Ann";
  id.device = "desk";
  id.created_at = "2024-01-01T00:00:00Z";
  s.own_identity = id;
  s.peers = std::move(peers);
  return s;
}

// A plain UDP socket on 127.0.0.1: the peer's side of the wire.
class FakePeer {
 public:
  FakePeer() : keys(vonu_dozi_core::LocalKeyPair::generate()) {
    fd_ = vonu_dozi_tunnel::testing::open_loopback_udp(ep_);
  }
  ~FakePeer() { ::close(fd_); }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const Udp::endpoint& endpoint() const { return ep_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(ep_.port()); }

  struct Datagram {
    Bytes bytes;
    Udp::endpoint from;
  };

  // The next datagram, or nothing within `timeout`.
  std::optional<Datagram> recv(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(4096);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return Datagram{std::move(b), Udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port))};
  }

  void send(vonu_dozi_crypto::ByteSpan data, const Udp::endpoint& to) {
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, to.data(), to.size()), static_cast<ssize_t>(data.size()));
  }

  // Answers an initiation as a correct responder would; the session keys, or
  // nothing when it does not consume.
  std::optional<vonu_dozi_core::SessionKeys> answer(const Datagram& init) {
    auto msg = vonu_dozi_core::MessageInitiation::decode(init.bytes);
    if (!msg) return std::nullopt;
    auto state = vonu_dozi_core::consume_initiation(keys, *msg);
    if (!state) return std::nullopt;
    auto response = vonu_dozi_core::build_response(std::move(*state));
    send(response->message.encode(), init.from);
    return std::move(response->keys);
  }

  vonu_dozi_core::LocalKeyPair keys;

 private:
  int fd_ = -1;
  Udp::endpoint ep_;
};

// A running tunnel with an in-memory device on a loopback socket, talking to
// nobody: something whose stop the manager tests can watch.
inline vonu_dozi_tunnel::TunnelHandle idle_tunnel(asio::io_context& io) {
  auto local = vonu_dozi_core::LocalKeyPair::generate();
  auto other = vonu_dozi_core::LocalKeyPair::generate();
  auto init = vonu_dozi_core::build_initiation(local, other.public_key);
  auto state = vonu_dozi_core::consume_initiation(other, init->message);
  auto response = vonu_dozi_core::build_response(std::move(*state));
  auto keys = vonu_dozi_core::consume_response(std::move(init->state), response->message);
  Udp::socket socket(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return vonu_dozi_tunnel::Tunnel::spawn(std::move(*keys), std::move(local), other.public_key, nullptr,
                                         std::make_unique<vonu_dozi_tun::InMemoryTun>("idle"), std::move(socket),
                                         Udp::endpoint(asio::ip::address_v4::loopback(), 9));
}

}  // namespace vonu_dozi_app::testing
