/*
 * Renders each alternative of Error as one line with a fixed prefix, by visiting the variant held
 * in v_.
 */
#include "pairing/error.hpp"

#include <fmt/format.h>

namespace kelm_pairing::error {

std::string Error::display() const {
  struct V {
    std::string operator()(const MalformedInvite& e) const { return fmt::format("malformed invite: {}", e.text); }
    std::string operator()(const InviteExpired& e) const { return fmt::format("invite expired at {}", e.at); }
    std::string operator()(const Handshake& e) const { return fmt::format("Noise handshake failed: {}", e.text); }
    std::string operator()(const Decrypt& e) const {
      return fmt::format("transport message decrypt failed: {}", e.text);
    }
    std::string operator()(const TooLarge& e) const {
      return fmt::format("transport message too large: {} bytes (max {})", e.size, e.max);
    }
    // Io delegates to IoError::display, which gives texts such as "io: early eof" for an early end
    // of stream.
    std::string operator()(const Io& e) const { return fmt::format("io: {}", e.error.display()); }
    std::string operator()(const Cbor& e) const { return fmt::format("cbor: {}", e.text); }
    std::string operator()(const Internal& e) const { return fmt::format("internal bug: {}", e.text); }
  };
  // std::visit needs an overload in V for every alternative of Variant, so adding an alternative
  // without a case here fails to compile.
  return std::visit(V{}, v_);
}

}  // namespace kelm_pairing::error
