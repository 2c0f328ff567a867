/*
 * Tests allocate. A fixed key pair pins exact addresses, so any change in the hash input or the
 * layout shows up. Hundreds of hashed key pairs check that both argument orders agree and that
 * results stay in range. Crafted keys check that the order is bytewise unsigned and that ties go
 * to the local side.
 */
#include "dozi-tun/mesh_ip.hpp"

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"

namespace vonu_dozi_tun {
namespace {

using Key = std::array<uint8_t, 32>;

Key filled(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// Deterministic, well-spread test keys.
Key key_number(uint32_t i) {
  Key k;
  const std::array<uint8_t, 4> seed{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                                    static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 24)};
  vonu_dozi_crypto::blake2b(k, seed);
  return k;
}

unsigned fourth(const asio::ip::address_v4& a) { return a.to_bytes()[3]; }

TEST(MeshIp, ZeroAndFfKeysGiveTheKnownPair) {
  const auto a = allocate(filled(0x00), filled(0xFF));
  EXPECT_EQ(a.local.to_string(), "100.64.99.2");
  EXPECT_EQ(a.peer.to_string(), "100.64.99.130");
  EXPECT_EQ(a.netmask.to_string(), "255.255.255.255");

  const auto b = allocate(filled(0xFF), filled(0x00));
  EXPECT_EQ(b.local.to_string(), "100.64.99.130");
  EXPECT_EQ(b.peer.to_string(), "100.64.99.2");
}

TEST(MeshIp, BothEndsAgreeAndAddressesStayInTheMeshRange) {
  for (uint32_t i = 0; i < 300; ++i) {
    // Keys 2i and 2i+1 give 300 distinct pairs, and calling allocate both ways stands for the two
    // ends of one tunnel.
    const Key a = key_number(2 * i), b = key_number(2 * i + 1);
    const auto ab = allocate(a, b);
    const auto ba = allocate(b, a);
    ASSERT_EQ(ab.local, ba.peer);
    ASSERT_EQ(ab.peer, ba.local);
    const auto l = ab.local.to_bytes(), p = ab.peer.to_bytes();
    ASSERT_EQ(l[0], 100);
    ASSERT_EQ(l[1], 64);
    ASSERT_LE(l[2], 127);
    ASSERT_EQ(l[2], p[2]);
    const unsigned low = std::min(l[3], p[3]), high = std::max(l[3], p[3]);
    ASSERT_GE(low, 1u);
    ASSERT_LE(low, 126u);
    // The two host octets always sit exactly 128 apart, one in each half of the last octet.
    ASSERT_EQ(high, low + 128);
  }
}

TEST(MeshIp, LowerKeyIsChosenByUnsignedBytewiseOrder) {
  Key last_small = filled(0x11), last_big = filled(0x11);
  last_small[31] = 0x01;
  last_big[31] = 0x02;
  Key first_7f = filled(0x00), first_80 = filled(0x00);  // a signed comparison would flip these
  first_7f[0] = 0x7F;
  first_80[0] = 0x80;
  // Byte 1 of the key that must sort lower is now larger, so only byte 0 can decide the order.
  first_7f[1] = 0xFF;

  const struct {
    Key lower, higher;
  } cases[] = {{last_small, last_big}, {first_7f, first_80}};
  for (const auto& c : cases) {
    EXPECT_LE(fourth(allocate(c.lower, c.higher).local), 126u);
    EXPECT_GE(fourth(allocate(c.higher, c.lower).local), 129u);
  }
}

TEST(MeshIp, EqualKeysGiveTheLocalSideTheLowerAddress) {
  const auto a = allocate(key_number(7), key_number(7));
  EXPECT_LE(fourth(a.local), 126u);
  // Equal keys take the tie branch of <=, so the local side gets the lower address and the peer
  // the one 128 above it.
  EXPECT_EQ(fourth(a.peer), fourth(a.local) + 128);
}

}  // namespace
}  // namespace vonu_dozi_tun
