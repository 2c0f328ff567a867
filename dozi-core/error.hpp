// VonuDoziError, the error value of every fallible operation of the link
// core: decoding, the handshake and the transport sessions. Each variant has
// a fixed display text; the tunnel engine wraps the whole type in its own
// error behind "crypto: ". Plain value type; safe to copy between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/io_error.hpp"

namespace vonu_dozi_core {

namespace error {
// Protocol-level rejection: sizes, tags, indices, counters.
struct MalformedPacket { std::string text; };
// A MAC field that does not verify; `field` names it ("MessageInitiation.mac1").
struct InvalidMac { std::string_view field; };
struct UnknownPeer {};
struct AeadDecrypt {};
// A handshake timestamp not newer than the last one accepted: the first eight
// bytes (seconds) of the stored and of the received TAI64N value.
struct TimestampReplay { uint64_t old_value; uint64_t new_value; };
struct HandshakeTimeout {};
struct Io { vonu_dozi_common::IoError error; };
struct Internal { std::string text; };
}  // namespace error

class VonuDoziError {
 public:
  using Variant = std::variant<error::MalformedPacket, error::InvalidMac, error::UnknownPeer, error::AeadDecrypt,
                               error::TimestampReplay, error::HandshakeTimeout, error::Io, error::Internal>;

  // Implicit from any variant, so `return error::AeadDecrypt{};` reads well.
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  VonuDoziError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  static VonuDoziError malformed(std::string text) { return error::MalformedPacket{std::move(text)}; }
  static VonuDoziError invalid_mac(std::string_view field) { return error::InvalidMac{field}; }
  static VonuDoziError unknown_peer() { return error::UnknownPeer{}; }
  static VonuDoziError aead_decrypt() { return error::AeadDecrypt{}; }
  static VonuDoziError timestamp_replay(uint64_t old_value, uint64_t new_value) {
    return error::TimestampReplay{old_value, new_value};
  }
  static VonuDoziError handshake_timeout() { return error::HandshakeTimeout{}; }
  static VonuDoziError io(vonu_dozi_common::IoError e) { return error::Io{std::move(e)}; }
  static VonuDoziError internal(std::string text) { return error::Internal{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }

  // "malformed packet: ...", "invalid packet MAC: ...", ...
  std::string display() const;

 private:
  Variant v_;
};

template <typename T>
using Result = std::expected<T, VonuDoziError>;

}  // namespace vonu_dozi_core
