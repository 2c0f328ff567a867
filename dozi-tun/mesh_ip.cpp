/*
 * Maps two 32-byte public keys to a pair of mesh IPv4 addresses. The keys are put in order before
 * hashing, so allocate(a, b) and allocate(b, a) hash the same 64 bytes, and both ends get the same
 * pair with local and peer swapped.
 */
#include "dozi-tun/mesh_ip.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"

namespace vonu_dozi_tun {

MeshAddresses allocate(const std::array<uint8_t, 32>& local_pk, const std::array<uint8_t, 32>& peer_pk) {
  // std::array compares bytewise as unsigned values.
  const bool local_is_lower = local_pk <= peer_pk;
  const auto& lower = local_is_lower ? local_pk : peer_pk;
  const auto& higher = local_is_lower ? peer_pk : local_pk;

  std::array<uint8_t, 64> input;
  std::copy(lower.begin(), lower.end(), input.begin());
  std::copy(higher.begin(), higher.end(), input.begin() + 32);
  std::array<uint8_t, 32> digest;
  vonu_dozi_crypto::blake2b(digest, input);

  const uint8_t x = digest[0] & 0x7F;
  // y stays in 0..125, so the lower host octet is 1..126 and the higher is 129..254. Neither is
  // ever 0, 128 or 255.
  const uint8_t y = digest[1] % 126;
  const asio::ip::address_v4 lower_addr({100, 64, x, static_cast<uint8_t>(1 + y)});
  const asio::ip::address_v4 higher_addr({100, 64, x, static_cast<uint8_t>(129 + y)});
  return MeshAddresses{
      .local = local_is_lower ? lower_addr : higher_addr,
      .peer = local_is_lower ? higher_addr : lower_addr,
      .netmask = asio::ip::address_v4({255, 255, 255, 255}),
  };
}

}  // namespace vonu_dozi_tun
