/*
 * Turns each error alternative into its fixed display text by visiting the variant with one lambda
 * per alternative. An Io error defers to the wrapped IoError's own display text.
 */
#include "dozi-core/error.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace vonu_dozi_core {

using vonu_dozi_common::Overloaded;

std::string VonuDoziError::display() const {
  // Overloaded must cover every alternative of Variant, or std::visit fails to compile, so a new
  // error kind needs a lambda here. The InvalidMac field is a string_view and is formatted as it
  // stands.
  return std::visit(
      Overloaded{
          [](const error::MalformedPacket& e) { return fmt::format("malformed packet: {}", e.text); },
          [](const error::InvalidMac& e) { return fmt::format("invalid packet MAC: {}", e.field); },
          [](const error::UnknownPeer&) { return std::string("unknown peer: peer public key is not paired"); },
          [](const error::AeadDecrypt&) { return std::string("AEAD decryption failed"); },
          [](const error::TimestampReplay& e) {
            return fmt::format("timestamp replay: old={} new={}", e.old_value, e.new_value);
          },
          [](const error::HandshakeTimeout&) { return std::string("handshake timeout"); },
          [](const error::Io& e) { return fmt::format("I/O error: {}", e.error.display()); },
          [](const error::Internal& e) { return fmt::format("internal: {}", e.text); },
      },
      v_);
}

}  // namespace vonu_dozi_core
