// kelm_pairing::error::Error, the one error type of the pairing module: the
// peer store, the keystore and the Noise channel report every failure with it.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "common/io_error.hpp"

namespace kelm_pairing::error {

struct MalformedInvite { std::string text; };
struct InviteExpired { std::string at; };
struct Handshake { std::string text; };
struct Decrypt { std::string text; };
struct TooLarge { size_t size; size_t max; };
struct Io { vonu_dozi_common::IoError error; };
struct Cbor { std::string text; };
struct Internal { std::string text; };

class Error {
 public:
  using Variant = std::variant<MalformedInvite, InviteExpired, Handshake, Decrypt, TooLarge, Io, Cbor, Internal>;

  Error(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose

  static Error internal(std::string text) { return Error(Internal{std::move(text)}); }
  static Error io(vonu_dozi_common::IoError e) { return Error(Io{std::move(e)}); }
  static Error handshake(std::string text) { return Error(Handshake{std::move(text)}); }

  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }

  std::string display() const;

 private:
  Variant v_;
};

}  // namespace kelm_pairing::error
