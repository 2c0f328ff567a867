// What a connect takes from the store, and the texts its failures show.
#include "app/src/connect.hpp"

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "pairing/test_util.hpp"

namespace vonu_dozi_app::connect {
namespace {

using kelm_pairing::testing::FakeKeystore;
using testing::b64;
using testing::store_for;
using testing::stored_peer;

// Every variant's text, with its em dashes; PeerTimedOut prints an IPv6 endpoint in brackets and
// an IPv4 one without.
TEST(PeerConnectError, DisplayTexts) {
  const Udp::endpoint v4(asio::ip::make_address("192.0.2.7"), 51820);
  const Udp::endpoint v6(asio::ip::make_address("2001:db8::1"), 51820);
  const std::pair<PeerConnectError, std::string> cases[] = {
      {error::NoIdentity{}, "no identity yet \u2014 open the Kelm app once to generate one"},
      {error::MalformedPeer{"x"}, "stored peer record is malformed: x"},
      {error::NoKnownAddress{},
       "peer has no known UDP address yet \u2014 do a Kelm direct-send to this peer first so Kelm can record one"},
      {error::InvalidPeerAddress{"invalid socket address syntax"},
       "stored peer address is invalid: invalid socket address syntax"},
      {error::UdpIo{"bind: x"}, "udp io: bind: x"},
      {error::PeerTimedOut{v4},
       "peer didn't reply within 5s \u2014 check they're running Vonu Dozi and reachable at 192.0.2.7:51820"},
      {error::PeerTimedOut{v6},
       "peer didn't reply within 5s \u2014 check they're running Vonu Dozi and reachable at [2001:db8::1]:51820"},
      {error::NotAResponse{}, "peer reply was not a handshake response \u2014 wire-protocol mismatch?"},
      {error::ValidationFailed{"decode: x"}, "peer reply failed validation: decode: x"},
      {error::OwnIdentityFailed{"x"}, "own identity: x"},
      {error::RealTunOpenFailed{"denied (kind=PermissionDenied)"},
       "real TUN open failed: denied (kind=PermissionDenied). Run with sudo (macOS/Linux) or install the signed "
       "package (Windows)."},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.display(), text);
}

// Only the exact form the store writes is taken: no host names, no missing, signed, trailing or
// out-of-range port (65536), no unbracketed IPv6, no bracketed IPv4 and no surrounding spaces.
TEST(ParseSocketAddr, TakesDottedIpv4OrBracketedIpv6WithAPort) {
  EXPECT_EQ(parse_socket_addr("192.0.2.7:51820"), Udp::endpoint(asio::ip::make_address("192.0.2.7"), 51820));
  EXPECT_EQ(parse_socket_addr("[2001:db8::1]:1"), Udp::endpoint(asio::ip::make_address("2001:db8::1"), 1));
  // The unspecified address and port 0 parse as well; nothing here rejects them.
  EXPECT_EQ(parse_socket_addr("0.0.0.0:0"), Udp::endpoint(asio::ip::address_v4::any(), 0));
  for (const char* bad : {"", "192.0.2.7", "192.0.2.7:", "192.0.2:1", "example.com:1", "192.0.2.7:65536",
                          "192.0.2.7:-1", "192.0.2.7:1x", "2001:db8::1:1", "[2001:db8::1]", "[192.0.2.7]:1",
                          " 192.0.2.7:1", "192.0.2.7:1 "}) {
    EXPECT_EQ(parse_socket_addr(bad), std::nullopt) << bad;
  }
}

// from_store checks in a fixed order; each case breaks one thing (and the
// ones after it, to show the earlier check wins).
TEST(ConnectInputs, FromStoreRefusesInOrder) {
  FakeKeystore keystore;
  const auto own = vonu_dozi_core::LocalKeyPair::generate();
  const auto peer_key = vonu_dozi_core::LocalKeyPair::generate().public_key;
  const auto good = stored_peer(peer_key, {"192.0.2.7:51820"});

  struct Case {
    const char* what;
    std::function<void(kelm_pairing::peer_store::PeerStore&, kelm_pairing::peer_store::StoredPeer&)> spoil;
    std::string text;
  } cases[] = {
      {"no identity",
       [](auto& s, auto& p) {
         s.own_identity.reset();
         p.last_addrs.clear();
       },
       "no identity yet \u2014 open the Kelm app once to generate one"},
      {"no private key anywhere",
       [](auto& s, auto& p) {
         // An empty secret, with the fake keystore empty too, makes reading the own key pair fail;
         // the bad static key set after it is never reached.
         s.own_identity->secret = "";
         p.static_pk = "!";
       },
       "own identity: internal bug: own_identity has no secret (keystore empty and file empty)"},
      {"static key not base64",
       [](auto&, auto& p) {
         // The '!' at offset 2 is what the base64 decoder reports as symbol 33; the address list
         // is cleared to show the key is checked before it.
         p.static_pk = "AA!A";
         p.last_addrs.clear();
       },
       "stored peer record is malformed: static_pk base64: Invalid symbol 33, offset 2."},
      {"static key of 31 bytes",
       [](auto&, auto& p) { p.static_pk = kelm_pairing::base64::encode(std::vector<uint8_t>(31, 7)); },
       "stored peer record is malformed: static_pk wrong length: 31"},
      {"no address",
       [](auto&, auto& p) { p.last_addrs.clear(); },
       "peer has no known UDP address yet \u2014 do a Kelm direct-send to this peer first so Kelm can record one"},
      {"first address invalid, second valid",
       [](auto&, auto& p) { p.last_addrs = {"peer.example:51820", "192.0.2.7:51820"}; },
       "stored peer address is invalid: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh store and a fresh copy of the good peer, because from_store consumes
    // the store it is given.
    auto store = store_for(own, {good});
    auto peer = good;
    c.spoil(store, peer);
    auto inputs = ConnectInputs::from_store(peer, std::move(store));
    ASSERT_FALSE(inputs) << c.what;
    EXPECT_EQ(inputs.error().display(), c.text) << c.what;
  }
}

TEST(ConnectInputs, FromStoreTakesTheFirstAddressAndTrustsTheStoredPeers) {
  FakeKeystore keystore;
  const auto own = vonu_dozi_core::LocalKeyPair::generate();
  const auto peer_key = vonu_dozi_core::LocalKeyPair::generate().public_key;
  const auto other_key = vonu_dozi_core::LocalKeyPair::generate().public_key;
  // The unparsable second address is never read, so it does not fail the call.
  const auto peer = stored_peer(peer_key, {"[2001:db8::1]:51820", "not an address"});
  // The other peer has no addresses, yet it is still trusted: the trust adapter covers every
  // stored peer, not only the one being connected to.
  auto inputs = ConnectInputs::from_store(peer, store_for(own, {peer, stored_peer(other_key, {})}));
  ASSERT_TRUE(inputs) << inputs.error().display();
  EXPECT_EQ(inputs->peer_id, peer.id);
  EXPECT_EQ(inputs->peer_addr, Udp::endpoint(asio::ip::make_address("2001:db8::1"), 51820));
  EXPECT_EQ(inputs->peer_static, peer_key);
  EXPECT_EQ(inputs->local.public_key, own.public_key);
  EXPECT_EQ(inputs->local.private_key.bytes(), own.private_key.bytes());
  EXPECT_TRUE(inputs->trust->is_trusted(peer_key));
  EXPECT_TRUE(inputs->trust->is_trusted(other_key));
  // The own key is not a stored peer, so it is not trusted.
  EXPECT_FALSE(inputs->trust->is_trusted(own.public_key));
}

}  // namespace
}  // namespace vonu_dozi_app::connect
