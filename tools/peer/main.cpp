// vonu-dozi-peer: answers handshakes from paired peers with a running tunnel,
// directly and, when VONU_DOZI_RELAY_HOST and VONU_DOZI_RELAY_PK_HEX name a
// relay, through it, until SIGINT or SIGTERM, which tear its routing down.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/commands.hpp"
#include "app/src/connect.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-tunnel/trust.hpp"
#include "tools/peer/relay_link.hpp"
#include "tools/peer/responder.hpp"

namespace {

using vonu_dozi_log::Level;

// Runtime failures exit with 1; bad arguments exit with 2 and --help with 0.
int fail(const std::string& text) {
  std::cerr << "vonu-dozi-peer: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string listen_text(vonu_dozi_peer::kDefaultListen);
  // Accepts "--listen X" or "--listen=X", and a later one wins; a trailing "--listen" with no
  // value falls to the unexpected-argument branch and exits 2.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << vonu_dozi_peer::usage();
      return 0;
    }
    if (args[i] == "--listen" && i + 1 < args.size()) {
      listen_text = args[++i];
    } else if (args[i].starts_with("--listen=")) {
      // Drops the 9 characters of "--listen=".
      listen_text = args[i].substr(9);
    } else {
      std::cerr << "vonu-dozi-peer: unexpected argument " << args[i] << "\n\n" << vonu_dozi_peer::usage();
      return 2;
    }
  }
  auto listen = vonu_dozi_app::connect::parse_socket_addr(listen_text);
  if (!listen) return fail(fmt::format("--listen {}: {}", listen_text, vonu_dozi_app::connect::kAddrParseErrorText));

  vonu_dozi_log::install(vonu_dozi_log::Sink::Stdout);

  // The signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The peer tool needs a stored identity of its own; a store without one fails with the same text
  // as the app's NoIdentity error.
  auto store = vonu_dozi_app::commands::load_store();
  if (!store) return fail(store.error());
  if (!store->own_identity) {
    return fail(vonu_dozi_app::connect::PeerConnectError(vonu_dozi_app::connect::error::NoIdentity{}).display());
  }
  auto pair = store->own_identity->to_keypair();
  if (!pair) return fail("own identity: " + pair.error().display());
  vonu_dozi_core::LocalKeyPair local{vonu_dozi_core::LocalPrivateKey(pair->private_key), pair->public_key};

  // The relay, when both variables name one.
  std::optional<vonu_dozi_app::commands::RelayConfig> relay;
  // Only when both variables are set is a relay used; with just one set, the relay is silently
  // skipped, and with both set but invalid, startup fails.
  if (std::getenv("VONU_DOZI_RELAY_HOST") != nullptr && std::getenv("VONU_DOZI_RELAY_PK_HEX") != nullptr) {
    relay = vonu_dozi_app::commands::relay_config_from_env();
    if (!relay) {
      return fail("VONU_DOZI_RELAY_HOST / VONU_DOZI_RELAY_PK_HEX are set but do not name a usable relay "
                  "(host:port with an IPv4 address, 64 hex digits)");
    }
  }
  // Built from the store before the store is moved into the Responder, and the key pair is cloned
  // for the same reason, since `local` is moved too.
  auto relay_trust = vonu_dozi_tunnel::PeerStoreTrust::from_store(*store);
  auto relay_local = local.clone();

  vonu_dozi_common::Runtime runtime;
  vonu_dozi_peer::ResponderOptions options;
  options.real_tun = vonu_dozi_app::commands::real_tun_requested();
  options.tunnel.blocking_pool = &runtime.blocking();
  auto responder =
      vonu_dozi_peer::Responder::start(runtime.executor(), *listen, std::move(local), std::move(*store), options);
  if (!responder) return fail(responder.error());
  std::shared_ptr<vonu_dozi_peer::RelayLink> link;
  // The link feeds relayed payloads into the Responder's own bound endpoint, so relayed and direct
  // peers meet the same answering socket.
  if (relay) {
    link = vonu_dozi_peer::RelayLink::start(
        runtime.executor(), *relay, std::move(relay_local), (*responder)->local_endpoint(),
        [relay_trust](const vonu_dozi_crypto::Key32& key) { return relay_trust->is_trusted(key); });
  }

  int sig = 0;
  // Blocks the main thread until SIGINT or SIGTERM, relying on the mask set above so no thread
  // takes the signal first.
  sigwait(&signals, &sig);
  VD_LOG(Level::info, vonu_dozi_peer::kTarget, "shutting down", {"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"});
  // The link stops before the Responder, so no relayed payload is forwarded into a socket that is
  // shutting down.
  if (link) link->shutdown();
  (*responder)->shutdown();
  return 0;
}
