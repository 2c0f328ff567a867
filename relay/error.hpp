// kelm_relay::error::Error, the error type of the relay protocol: message
// encoding and decoding report with it, and it wraps the pairing channel's
// errors for code that talks to a relay. A plain value; copy it freely
// between threads.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "common/io_error.hpp"
#include "pairing/error.hpp"

namespace kelm_relay::error {

struct Io { vonu_dozi_common::IoError error; };
struct Pairing { kelm_pairing::error::Error error; };
struct Cbor { std::string text; };
struct Relay { std::string code; std::string message; };
struct UnexpectedResponse { std::string text; };
struct RateLimited { std::string text; };
struct EnvelopeTooLarge { size_t size; size_t max; };
struct Internal { std::string text; };

class Error {
 public:
  using Variant = std::variant<Io, Pairing, Cbor, Relay, UnexpectedResponse, RateLimited, EnvelopeTooLarge, Internal>;

  Error(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  // The conversions used with `?`-style propagation: an I/O error becomes
  // Io, a pairing error becomes Pairing.
  Error(vonu_dozi_common::IoError e) : v_(Io{std::move(e)}) {}            // NOLINT
  Error(kelm_pairing::error::Error e) : v_(Pairing{std::move(e)}) {}     // NOLINT

  static Error cbor(std::string text) { return Error(Cbor{std::move(text)}); }

  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }

  std::string display() const;

 private:
  Variant v_;
};

}  // namespace kelm_relay::error
