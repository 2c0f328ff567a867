// Mesh addresses: both ends of a tunnel derive the same pair of IPv4
// addresses in 100.64.0.0/17 from their two static public keys, each taking
// the one that belongs to its own key, without exchanging anything.
#pragma once

#include <array>
#include <cstdint>

#include <asio/ip/address_v4.hpp>

namespace vonu_dozi_tun {

struct MeshAddresses {
  asio::ip::address_v4 local;    // this device's mesh address
  asio::ip::address_v4 peer;     // the peer's mesh address
  asio::ip::address_v4 netmask;  // always 255.255.255.255

  bool operator==(const MeshAddresses&) const = default;
};

// The lower key (bytewise, unsigned; the local key when both are equal) gets
// 100.64.x.(1 + y), the higher 100.64.x.(129 + y), where x and y come from the
// BLAKE2b-256 digest of lower key || higher key. Pure; cannot fail.
MeshAddresses allocate(const std::array<uint8_t, 32>& local_pk, const std::array<uint8_t, 32>& peer_pk);

}  // namespace vonu_dozi_tun
