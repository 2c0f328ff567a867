/*
 * Turns a relay error into one line of text: std::visit picks the overload for the alternative
 * held, and each overload writes a short kind prefix. Pairing and I/O errors put their own
 * display() text after the prefix.
 */
#include "relay/error.hpp"

#include <fmt/format.h>

namespace kelm_relay::error {

std::string Error::display() const {
  struct V {
    std::string operator()(const Io& e) const { return fmt::format("io: {}", e.error.display()); }
    std::string operator()(const Pairing& e) const { return fmt::format("pairing: {}", e.error.display()); }
    std::string operator()(const Cbor& e) const { return fmt::format("cbor: {}", e.text); }
    std::string operator()(const Relay& e) const { return fmt::format("relay: {}: {}", e.code, e.message); }
    std::string operator()(const UnexpectedResponse& e) const {
      return fmt::format("protocol: unexpected response: {}", e.text);
    }
    std::string operator()(const RateLimited& e) const { return fmt::format("rate limited: {}", e.text); }
    // For example, size 70000 with max 65536 reads "envelope too large: 70000 bytes (max 65536)".
    std::string operator()(const EnvelopeTooLarge& e) const {
      return fmt::format("envelope too large: {} bytes (max {})", e.size, e.max);
    }
    std::string operator()(const Internal& e) const { return fmt::format("internal: {}", e.text); }
  };
  // std::visit needs an overload in V for every alternative of Variant, so adding an alternative
  // without one stops the build.
  return std::visit(V{}, v_);
}

}  // namespace kelm_relay::error
