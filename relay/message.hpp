// The relay message set and its CBOR wire form. Every relay message travels
// as the plaintext of one Noise transport frame of the relay channel; this
// module only turns messages into bytes and back and knows nothing of the
// channel.
//
// Wire form of a message: one CBOR map of definite length, "type" (the
// variant's wire tag) first, then the variant's fields in declaration order,
// every head in its shortest form. Decoding is lenient in the ways a peer's
// encoder may differ (key order, unknown keys, the array form, byte fields
// given as text or integer arrays, indefinite lengths) and strict about
// everything else.
//
// All types here are plain values; encode and decode are pure functions, so
// any thread may call them concurrently on different messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "relay/error.hpp"

namespace kelm_relay::message {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// `Deliver.envelope` longer than this does not encode (1 MiB + 4 KiB).
inline constexpr size_t kMaxEnvelopeBytes = 1'052'672;
// `DoziTunnel.payload` longer than this does not encode.
inline constexpr size_t kMaxTunnelPayloadBytes = 4'096;
// Containers (and tags) nested deeper than this are rejected by decode; the
// message's own map is level 1.
inline constexpr size_t kMaxNesting = 256;

// One stored mailbox item.
struct WireEnvelope {
  Bytes id;
  Bytes from;
  Bytes envelope;
  uint64_t created_at = 0;

  bool operator==(const WireEnvelope&) const = default;
};

class RelayMessage {
 public:
  // Mailbox messages. This application never sends them and ignores them on
  // receipt, but encodes and decodes them exactly.
  struct Deliver {
    Bytes to;
    Bytes envelope;
    bool operator==(const Deliver&) const = default;
  };
  struct DeliverResult {
    Bytes id;
    bool operator==(const DeliverResult&) const = default;
  };
  struct Fetch {
    uint32_t limit = 0;
    bool operator==(const Fetch&) const = default;
  };
  struct FetchResult {
    std::vector<WireEnvelope> envelopes;
    bool has_more = false;
    bool operator==(const FetchResult&) const = default;
  };
  struct Ack {
    std::vector<Bytes> ids;  // on the wire: arrays of integers, not byte strings
    bool operator==(const Ack&) const = default;
  };
  struct AckResult {
    uint32_t deleted = 0;
    bool operator==(const AckResult&) const = default;
  };
  // Shared by both groups: a machine-readable code and a human-readable text.
  struct Error {
    std::string code;
    std::string msg;
    bool operator==(const Error&) const = default;
  };
  struct Hello {
    std::string version;
    uint32_t max_envelope_bytes = 0;
    bool operator==(const Hello&) const = default;
  };
  // Link messages. `to` and `from` are peers' 32-byte static public keys, but
  // the length is not enforced here (the receiver checks it).
  struct DoziAttach {
    bool operator==(const DoziAttach&) const = default;
  };
  struct DoziAttachAck {
    std::string version;
    uint32_t max_payload_bytes = 0;
    bool operator==(const DoziAttachAck&) const = default;
  };
  struct DoziTunnel {
    Bytes to;
    Bytes payload;
    bool operator==(const DoziTunnel&) const = default;
  };
  struct DoziInbound {
    Bytes from;
    Bytes payload;
    bool operator==(const DoziInbound&) const = default;
  };
  struct DoziUnreachable {
    Bytes to;
    bool operator==(const DoziUnreachable&) const = default;
  };

  // In wire-tag table order; the index is the variant's position there.
  using Variant = std::variant<Deliver, DeliverResult, Fetch, FetchResult, Ack, AckResult, Error, Hello, DoziAttach,
                               DoziAttachAck, DoziTunnel, DoziInbound, DoziUnreachable>;

  RelayMessage() : v_(DoziAttach{}) {}
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, RelayMessage>)
  RelayMessage(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* get() { return std::get_if<T>(&v_); }

  // The wire tag ("dozi-tunnel-v1") and the variant name ("DoziTunnel").
  std::string_view tag() const;
  std::string_view name() const;

  // The message's CBOR bytes. Fails with EnvelopeTooLarge for a `Deliver`
  // envelope over kMaxEnvelopeBytes or a `DoziTunnel` payload over
  // kMaxTunnelPayloadBytes (equal passes), and with Cbor ("encode: ...") for
  // a text field that is not valid UTF-8. Nothing else is size-checked.
  std::expected<Bytes, error::Error> encode() const;

  // Appends the encoding to `out` instead; on failure `out` is unchanged.
  std::expected<void, error::Error> encode_into(Bytes& out) const;

  // Reads one CBOR data item from the start of `input` (anything after it is
  // not looked at). Failures are Cbor with the text "decode: " and a
  // description in the style "missing field `to`", "duplicate field `to`",
  // "unknown variant `x`, expected one of ...", "invalid type: byte array,
  // expected a sequence", "invalid length 1, expected struct variant
  // RelayMessage::DoziTunnel with 2 elements".
  static std::expected<RelayMessage, error::Error> decode(ByteSpan input);

  // Debug rendering for logs and error texts: `DoziAttach`,
  // `DoziTunnel { to: [1, 2], payload: [] }`, `Hello { version: "1", ... }`.
  std::string debug() const;

  bool operator==(const RelayMessage&) const = default;

 private:
  Variant v_;
};

// The thirteen wire tags in table order.
std::span<const std::string_view> wire_tags();

std::string debug(const WireEnvelope& envelope);

std::ostream& operator<<(std::ostream& os, const RelayMessage& m);

}  // namespace kelm_relay::message
