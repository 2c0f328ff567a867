/*
 * Turns a TunnelError into text by visiting its variant. Each alternative gets a fixed message or
 * prefix, and a wrapped core or I/O error adds its own display text.
 */
#include "dozi-tunnel/error.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace vonu_dozi_tunnel {

using vonu_dozi_common::Overloaded;

std::string TunnelError::display() const {
  // std::visit needs a callable for every alternative, so a new TunnelError variant must get a
  // lambda here.
  return std::visit(Overloaded{
                        [](const error::Crypto& e) { return fmt::format("crypto: {}", e.error.display()); },
                        [](const error::Io& e) { return fmt::format("io: {}", e.error.display()); },
                        [](const error::WrongSession&) { return std::string("packet routed to wrong session"); },
                        [](const error::ShutDown&) { return std::string("tunnel shut down"); },
                        [](const error::Relay& e) { return fmt::format("relay: {}", e.text); },
                    },
                    v_);
}

}  // namespace vonu_dozi_tunnel
