// Interface and host-route configuration for a real packet device: the mesh
// addresses and a route to the peer are set, and later removed, by running the
// system's own tools (ifconfig and route on macOS, ip on Linux). Programs are
// started with an argument vector, never through a shell. Everything here runs
// synchronously on the calling thread and keeps no state between calls; the
// functions may be called from several threads at once.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "dozi-tun/mesh_ip.hpp"

namespace vonu_dozi_tun::routing {

using vonu_dozi_common::IoError;

// What a finished program left behind.
struct CommandOutput {
  std::optional<int> exit_code;  // none when the program ended by a signal
  std::string standard_output;
  std::string standard_error;

  bool success() const { return exit_code == 0; }
};

// Runs `prog`, found on PATH, with `args`; standard input reads /dev/null and
// both output streams are captured. A program that cannot be started is an
// error (kind NotFound when there is no such program).
std::expected<CommandOutput, IoError> run_command(std::string_view prog, std::span<const std::string> args);

// Like run_command for a step that must succeed: an unsuccessful exit becomes
// an error of kind Other reading "{prog} {args joined by blanks}: exit
// Some(N)|None stderr={standard error}".
std::expected<void, IoError> run_cmd_strict(std::string_view prog, std::span<const std::string> args);

// Runs a step whose failure is tolerated: only a failure to start is an error;
// an unsuccessful exit is logged at debug level and counts as success.
std::expected<void, IoError> run_cmd_soft(std::string_view prog, std::span<const std::string> args);

// `ifconfig IF inet LOCAL PEER netmask MASK up` (strict), then
// `route -n add -host PEER -interface IF` (soft); teardown
// `route -n delete -host PEER` and `ifconfig IF down` (both soft).
namespace macos {
std::expected<void, IoError> configure_interface(std::string_view iface, const MeshAddresses& addrs);
std::expected<void, IoError> teardown_interface(std::string_view iface, const MeshAddresses& addrs);
}  // namespace macos

// `ip addr add LOCAL peer PEER/32 dev IF` and `ip link set IF up` (strict),
// then `ip route add PEER/32 dev IF` (soft); teardown `ip route del PEER/32`
// and `ip link set IF down` (both soft).
namespace linux_ip {
std::expected<void, IoError> configure_interface(std::string_view iface, const MeshAddresses& addrs);
std::expected<void, IoError> teardown_interface(std::string_view iface, const MeshAddresses& addrs);
}  // namespace linux_ip

// The platform's backend. A failed configuration leaves whatever its commands
// already did in place; teardown takes the name and addresses used to
// configure.
std::expected<void, IoError> configure_interface(std::string_view iface, const MeshAddresses& addrs);
std::expected<void, IoError> teardown_interface(std::string_view iface, const MeshAddresses& addrs);

}  // namespace vonu_dozi_tun::routing
