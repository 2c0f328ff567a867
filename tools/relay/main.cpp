// vonu-dozi-relay: the relay server. Prints its public key (64 lower-case hex
// digits) as the first line on standard output once it listens; log lines go
// to standard error. SIGINT or SIGTERM ends it with status 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "crypto/crypto.hpp"
#include "pairing/peer_store.hpp"
#include "tools/relay/key_file.hpp"
#include "tools/relay/server.hpp"

namespace {

using vonu_dozi_log::Level;
using vonu_dozi_relay::kServerTarget;
using vonu_dozi_relay::Tcp;

// Printed to stdout for --help, and to stderr before an unexpected argument is reported.
constexpr std::string_view kUsage =
    "Usage: vonu-dozi-relay [--listen ADDR:PORT] [--key-file PATH]\n"
    "\n"
    "The relay server of Vonu Dozi: clients attach under their Noise static key and\n"
    "exchange tunnel datagrams through it when they cannot reach each other directly.\n"
    "\n"
    "  --listen ADDR:PORT  address to accept clients on (default 0.0.0.0:7000;\n"
    "                      IPv6 as [ADDR]:PORT)\n"
    "  --key-file PATH     the relay's 32-byte static private key in URL-safe Base64\n"
    "                      without padding; created with mode 0600 when absent.\n"
    "                      Without it a key is made for this run only.\n"
    "  --help              this text\n"
    "\n"
    "Prints the public key clients pin (VONU_DOZI_RELAY_PK_HEX) as 64 hex digits on\n"
    "the first line of standard output; logs go to standard error (filter: SPDLOG_LEVEL).\n"
    "SIGINT or SIGTERM stops it.\n";

// Splits at the last colon, so an IPv6 address keeps its inner colons, and strips brackets only
// when both are present. Example: "[::1]:7000" gives host "::1" and port 7000. The port must be
// one to five decimal digits at most 65535, so "" and "70000" are refused.
std::optional<Tcp::endpoint> parse_listen(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::error_code ec;
  // make_address accepts only an IPv4 or IPv6 literal, not a host name.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return Tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Exit status 2 for a wrong command line, 1 for a failure to start.
int fail(const std::string& text, int status = 1) {
  std::fprintf(stderr, "vonu-dozi-relay: %s\n", text.c_str());
  return status;
}

}  // namespace

// Parses the arguments and loads or makes the key. It then starts the server on a Runtime, prints
// the public key and blocks the main thread until SIGINT or SIGTERM arrives.
int main(int argc, char** argv) {
  std::string listen_text = "0.0.0.0:7000";
  std::optional<std::string> key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Accepts both --name=value and --name value. The second form consumes the next argv entry by
    // advancing i. A bare flag at the end matches neither and is reported as an unexpected
    // argument.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
        return std::string(arg.substr(name.size() + 1));
      }
      if (arg == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    // Help exits at once with status 0, ignoring any arguments after it.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (auto v = value("--listen")) {
      listen_text = *v;
    } else if (auto k = value("--key-file")) {
      key_file = *k;
    } else {
      std::fputs(kUsage.data(), stderr);
      return fail(fmt::format("unexpected argument '{}'", arg), 2);
    }
  }
  const auto listen = parse_listen(listen_text);
  if (!listen) return fail(fmt::format("--listen: '{}' is not ADDR:PORT", listen_text), 2);

  // Without --key-file the key lives only for this process, so the public key changes on every
  // run.
  vonu_dozi_crypto::Key32 key;
  if (key_file) {
    auto loaded = vonu_dozi_relay::load_or_create_key(*key_file);
    if (!loaded) return fail(loaded.error());
    key = *loaded;
  } else {
    key = vonu_dozi_crypto::random_key();
  }

  vonu_dozi_common::Runtime runtime;
  // Installed before the key is printed, so that a signal sent as soon as the
  // key appears already ends the relay cleanly.
  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  std::promise<int> stop;
  // The promise is fulfilled with the signal number, or 0 when the wait ends with an error; main
  // blocks on its future below.
  signals.async_wait([&stop](std::error_code ec, int signal) { stop.set_value(ec ? 0 : signal); });

  auto server = vonu_dozi_relay::RelayServer::start(runtime.executor(), *listen, key);
  // The local copy of the private key is wiped right after start(), whether or not it succeeded;
  // the server's core keeps its own copy.
  vonu_dozi_crypto::cleanse(key.data(), key.size());
  if (!server) return fail(fmt::format("listen {}: {}", listen_text, server.error().display()));

  // The public key is printed and flushed before logging is installed, so it is the first line a
  // supervising process reads on stdout.
  const std::string public_hex = kelm_pairing::peer_store::pk_to_hex((*server)->public_key());
  std::printf("%s\n", public_hex.c_str());
  std::fflush(stdout);
  vonu_dozi_log::install(vonu_dozi_log::Sink::Stderr);
  const auto local = (*server)->local_endpoint();
  // IPv6 addresses are bracketed so the port stays separable, for example "[::1]:7000".
  const std::string addr = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                                   : fmt::format("{}:{}", local.address().to_string(), local.port());
  VD_LOG(Level::info, kServerTarget, "listening", {"addr", addr}, {"public_key", public_hex},
         {"key", key_file ? key_file->c_str() : "for this run only"});

  const int signal = stop.get_future().get();
  VD_LOG(Level::info, kServerTarget, "shutting down", {"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"});
  (*server)->stop();
  server->reset();
  runtime.shutdown();
  return 0;
}
