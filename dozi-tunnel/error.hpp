// TunnelError, the error value of the tunnel engine: the data plane, the
// rekeying and the relay client report every failure with it. Each variant has
// a fixed display text; a wrapped link-core or I/O error follows its prefix.
// Plain value type; safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/io_error.hpp"
#include "dozi-core/error.hpp"

namespace vonu_dozi_tunnel {

namespace error {
// A handshake or transport failure of the link core: "crypto: {}".
struct Crypto { vonu_dozi_core::VonuDoziError error; };
// A socket, device or blocking-pool failure: "io: {}".
struct Io { vonu_dozi_common::IoError error; };
// "packet routed to wrong session"
struct WrongSession {};
// The other side of a tunnel-internal channel has gone: "tunnel shut down".
struct ShutDown {};
// A failure reported by the relay connection: "relay: {}".
struct Relay { std::string text; };
}  // namespace error

class TunnelError {
 public:
  using Variant = std::variant<error::Crypto, error::Io, error::WrongSession, error::ShutDown, error::Relay>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  TunnelError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  static TunnelError crypto(vonu_dozi_core::VonuDoziError e) { return error::Crypto{std::move(e)}; }
  static TunnelError io(vonu_dozi_common::IoError e) { return error::Io{std::move(e)}; }
  static TunnelError wrong_session() { return error::WrongSession{}; }
  static TunnelError shut_down() { return error::ShutDown{}; }
  static TunnelError relay(std::string text) { return error::Relay{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }

  std::string display() const;

 private:
  Variant v_;
};

template <typename T>
using TunnelResult = std::expected<T, TunnelError>;

}  // namespace vonu_dozi_tunnel
