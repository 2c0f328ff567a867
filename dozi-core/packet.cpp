/*
 * Encodes and decodes the three link messages at fixed byte offsets. Each encode starts from a
 * zero-filled buffer so that reserved bytes 1-3 come out zero, writes the kind tag, then copies
 * fields with memcpy and the little-endian helpers. Each decode rejects a wrong length before it
 * reads the kind byte, then copies fields from the same offsets. Transport parsing is shared:
 * TransportView points into the input, and MessageTransport::decode copies the payload out of that
 * view.
 */
#include "dozi-core/packet.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vonu_dozi_core {

namespace {
template <size_t N>
void put(uint8_t* p, const std::array<uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
}
template <size_t N>
void take(std::array<uint8_t, N>& a, const uint8_t* p) {
  std::memcpy(a.data(), p, N);
}
}  // namespace

std::array<uint8_t, kInitiationSize> MessageInitiation::encode() const {
  std::array<uint8_t, kInitiationSize> out{};
  uint8_t* p = out.data();
  // Initiation offsets: kind 0, reserved 1-3, sender 4, ephemeral 8..40, encrypted_static 40..88,
  // encrypted_timestamp 88..116, mac1 116..132, mac2 132..148.
  p[0] = kKindInitiation;
  put_u32le(p + 4, sender_index);
  put(p + 8, ephemeral);
  put(p + 40, encrypted_static);
  put(p + 88, encrypted_timestamp);
  put(p + 116, mac1);
  put(p + 132, mac2);
  return out;
}

Result<MessageInitiation> MessageInitiation::decode(ByteSpan bytes) {
  // Size is checked first, so an empty span never reaches the p[0] read below.
  if (bytes.size() != kInitiationSize) {
    return std::unexpected(
        VonuDoziError::malformed(fmt::format("initiation: expected {} bytes, got {}", kInitiationSize, bytes.size())));
  }
  const uint8_t* p = bytes.data();
  if (p[0] != kKindInitiation) {
    return std::unexpected(
        VonuDoziError::malformed(fmt::format("initiation: wrong tag {} (expected {})", p[0], kKindInitiation)));
  }
  MessageInitiation m;
  m.sender_index = get_u32le(p + 4);
  take(m.ephemeral, p + 8);
  take(m.encrypted_static, p + 40);
  take(m.encrypted_timestamp, p + 88);
  take(m.mac1, p + 116);
  take(m.mac2, p + 132);
  return m;
}

std::array<uint8_t, kResponseSize> MessageResponse::encode() const {
  std::array<uint8_t, kResponseSize> out{};
  uint8_t* p = out.data();
  // Response offsets: sender 4, receiver 8, ephemeral 12..44, encrypted_nothing 44..60, mac1
  // 60..76, mac2 76..92.
  p[0] = kKindResponse;
  put_u32le(p + 4, sender_index);
  put_u32le(p + 8, receiver_index);
  put(p + 12, ephemeral);
  put(p + 44, encrypted_nothing);
  put(p + 60, mac1);
  put(p + 76, mac2);
  return out;
}

Result<MessageResponse> MessageResponse::decode(ByteSpan bytes) {
  if (bytes.size() != kResponseSize) {
    return std::unexpected(
        VonuDoziError::malformed(fmt::format("response: expected {} bytes, got {}", kResponseSize, bytes.size())));
  }
  const uint8_t* p = bytes.data();
  if (p[0] != kKindResponse) {
    return std::unexpected(
        VonuDoziError::malformed(fmt::format("response: wrong tag {} (expected {})", p[0], kKindResponse)));
  }
  MessageResponse m;
  m.sender_index = get_u32le(p + 4);
  m.receiver_index = get_u32le(p + 8);
  take(m.ephemeral, p + 12);
  take(m.encrypted_nothing, p + 44);
  take(m.mac1, p + 60);
  take(m.mac2, p + 76);
  return m;
}

// out must hold at least 16 bytes, and nothing here checks that. Bytes 1-3 are zeroed explicitly
// because out is caller memory that may hold earlier contents.
void MessageTransport::write_header(MutByteSpan out, uint32_t receiver_index, uint64_t counter) {
  uint8_t* p = out.data();
  p[0] = kKindTransport;
  p[1] = p[2] = p[3] = 0;
  put_u32le(p + 4, receiver_index);
  put_u64le(p + 8, counter);
}

Bytes MessageTransport::encode() const {
  // For example, a 20-byte payload gives a 36-byte message.
  Bytes out(kTransportHeaderSize + payload.size());
  write_header(out, receiver_index, counter);
  if (!payload.empty()) std::memcpy(out.data() + kTransportHeaderSize, payload.data(), payload.size());
  return out;
}

Result<TransportView> TransportView::parse(ByteSpan bytes) {
  // The 32-byte minimum leaves at least a 16-byte tag in the payload.
  if (bytes.size() < kTransportMinSize) {
    return std::unexpected(VonuDoziError::malformed(
        fmt::format("transport: expected >= {} bytes, got {}", kTransportMinSize, bytes.size())));
  }
  const uint8_t* p = bytes.data();
  if (p[0] != kKindTransport) {
    return std::unexpected(
        VonuDoziError::malformed(fmt::format("transport: wrong tag {} (expected {})", p[0], kKindTransport)));
  }
  // The payload span borrows from bytes and is valid only while the caller's buffer lives.
  return TransportView{get_u32le(p + 4), get_u64le(p + 8), bytes.subspan(kTransportHeaderSize)};
}

Result<MessageTransport> MessageTransport::decode(ByteSpan bytes) {
  auto view = TransportView::parse(bytes);
  // Parse errors are passed through unchanged, so decode and parse report identical texts.
  if (!view) return std::unexpected(std::move(view.error()));
  MessageTransport m;
  m.receiver_index = view->receiver_index;
  m.counter = view->counter;
  m.payload.assign(view->payload.begin(), view->payload.end());
  return m;
}

}  // namespace vonu_dozi_core
