// The three link messages as they travel in UDP payloads: the handshake
// initiation (148 bytes, kind 1), the handshake response (92 bytes, kind 2)
// and the transport message (at least 32 bytes, kind 4). Integers are
// little-endian; byte 0 is the kind and bytes 1-3 are written as zero.
//
// decode checks the size, then the kind, and nothing else: MACs, indices and
// sealed fields are judged by the handshake and the sessions. encode writes
// every field as stored, mac1 and mac2 included. Plain values; no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/crypto.hpp"
#include "dozi-core/error.hpp"

namespace vonu_dozi_core {

using Key32 = vonu_dozi_crypto::Key32;
using Mac16 = std::array<uint8_t, 16>;
using vonu_dozi_crypto::Bytes;
using vonu_dozi_crypto::ByteSpan;
using vonu_dozi_crypto::MutByteSpan;

inline constexpr uint8_t kKindInitiation = 1;
inline constexpr uint8_t kKindResponse = 2;
inline constexpr uint8_t kKindCookieReply = 3;  // recognised and dropped; no codec
inline constexpr uint8_t kKindTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + vonu_dozi_crypto::kTagLen;  // 32

// Offsets of the MAC'd prefixes: mac1 covers everything before it.
inline constexpr size_t kInitiationMac1Offset = 116;
inline constexpr size_t kResponseMac1Offset = 60;

struct MessageInitiation {
  uint32_t sender_index = 0;
  Key32 ephemeral{};
  std::array<uint8_t, 48> encrypted_static{};
  std::array<uint8_t, 28> encrypted_timestamp{};
  Mac16 mac1{};
  Mac16 mac2{};

  std::array<uint8_t, kInitiationSize> encode() const;
  static Result<MessageInitiation> decode(ByteSpan bytes);
};

struct MessageResponse {
  uint32_t sender_index = 0;
  uint32_t receiver_index = 0;
  Key32 ephemeral{};
  std::array<uint8_t, 16> encrypted_nothing{};
  Mac16 mac1{};
  Mac16 mac2{};

  std::array<uint8_t, kResponseSize> encode() const;
  static Result<MessageResponse> decode(ByteSpan bytes);
};

// A transport message read in place: the same size-then-kind checks as
// MessageTransport::decode, without copying the payload.
struct TransportView {
  uint32_t receiver_index = 0;
  uint64_t counter = 0;
  ByteSpan payload;  // sealed packet and tag, pointing into the parsed bytes

  static Result<TransportView> parse(ByteSpan bytes);
};

struct MessageTransport {
  uint32_t receiver_index = 0;
  uint64_t counter = 0;
  Bytes payload;  // sealed packet, 16-byte tag included

  // 16 + payload.size() bytes, allocated once.
  Bytes encode() const;
  // Copies the payload out once.
  static Result<MessageTransport> decode(ByteSpan bytes);

  // The 16-byte header (kind, zeros, index, counter) written into out[0..16).
  static void write_header(MutByteSpan out, uint32_t receiver_index, uint64_t counter);
};

// Little-endian helpers shared by the codecs and the sessions.
inline void put_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32le(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get_u64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace vonu_dozi_core
