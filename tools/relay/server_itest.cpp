// The relay server over loopback TCP, driven by bare clients built from the
// Noise channel and the message codec: attaching, carrying datagrams, the
// Error answers, replacement, bounded queues, failed handshakes, many
// clients, and the program itself.
#include "tools/relay/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-tunnel/tunnel_itest_fixture.hpp"
#include "pairing/base64.hpp"
#include "pairing/handshake.hpp"
#include "pairing/peer_store.hpp"
#include "relay/message.hpp"

// Handed to posix_spawn in Program::start so the relay program inherits this process's
// environment.
extern char** environ;

namespace vonu_dozi_relay {
namespace {

using namespace std::chrono_literals;
using kelm_pairing::handshake::Channel;
using kelm_pairing::handshake::Initiator;
using kelm_relay::message::RelayMessage;
using vonu_dozi_core::LocalKeyPair;
using Bytes = std::vector<uint8_t>;
using M = RelayMessage;
using PairingResult = std::expected<Bytes, kelm_pairing::error::Error>;

// Copies the 32-byte public key into the byte form that DoziTunnel's `to` and DoziInbound's sender
// carry.
Bytes key_bytes(const LocalKeyPair& k) { return Bytes(k.public_key.begin(), k.public_key.end()); }

// Gives deterministic bytes, so a receiver can compare the whole payload and different seeds give
// different payloads; for example, n = 3 with seed 1 gives 1, 8, 15, and the cast wraps larger
// sums modulo 256.
Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

using vonu_dozi_tunnel::testing::eventually;

// A DoziTunnel as another encoder would write it, which (unlike ours) does
// not refuse a payload over 4,096 bytes.
Bytes raw_tunnel(const Bytes& to, const Bytes& payload) {
  // Writes the encoding by hand with the same layout as the codec. `to`'s length goes in one byte
  // and the payload's length in two bytes, high byte first, so `to` must be shorter than 256 bytes
  // and the payload shorter than 65,536.
  Bytes out = {0xA3, 0x64, 't', 'y', 'p', 'e', 0x6E};
  for (char c : std::string_view("dozi-tunnel-v1")) out.push_back(static_cast<uint8_t>(c));
  out.insert(out.end(), {0x62, 't', 'o', 0x58, static_cast<uint8_t>(to.size())});
  out.insert(out.end(), to.begin(), to.end());
  out.insert(out.end(), {0x67, 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0x59, static_cast<uint8_t>(payload.size() >> 8),
                         static_cast<uint8_t>(payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Each test starts its own server with a fresh random static key, so no state carries over between
// tests.
class RelayServerTest : public ::testing::Test {
 protected:
  // Binding port 0 on loopback lets the system choose a free port, which clients then learn from
  // local_endpoint().
  void start(ServerOptions options = {}) {
    auto s = RelayServer::start(rt_.executor(), Tcp::endpoint(asio::ip::address_v4::loopback(), 0), relay_key_,
                                options);
    ASSERT_TRUE(s) << s.error().display();
    server_ = *s;
  }
  // Only tests that called start() have a server to stop; closing its connections ends the server
  // side of every client.
  void TearDown() override {
    if (server_) server_->stop();
  }

  // Runs one coroutine on the runtime and blocks the test thread for at most `limit`. A step that
  // hangs throws, so the test fails instead of stalling.
  template <typename T>
  T await(asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    auto f = asio::co_spawn(rt_.executor(), std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return f.get();
  }

  // A client: the Noise channel under `keys`, pinned to the relay's key.
  struct Client {
    LocalKeyPair keys;
    std::optional<Channel> channel;
  };

  // `tune` runs after open() and before connect, so socket options such as the receive buffer take
  // effect before the TCP connection is set up. The handshake pins the relay's public key, so it
  // fails against any other responder.
  Client connect(LocalKeyPair keys, std::function<void(Tcp::socket&)> tune = {}) {
    Client c{std::move(keys), std::nullopt};
    auto channel = await([&]() -> asio::awaitable<std::optional<Channel>> {
      Tcp::socket socket(rt_.io());
      socket.open(Tcp::v4());
      socket.set_option(Tcp::no_delay(true));
      if (tune) tune(socket);
      co_await socket.async_connect(server_->local_endpoint(), asio::use_awaitable);
      auto init = Initiator::create(c.keys.public_key, c.keys.private_key.bytes(), server_->public_key());
      auto ch = co_await Initiator::run(std::move(*init), std::move(socket));
      if (!ch) co_return std::nullopt;
      co_return std::move(*ch);
    }());
    if (!channel) throw std::runtime_error("handshake with the relay failed");
    c.channel.emplace(std::move(*channel));
    return c;
  }

  // Besides connecting, checks that the ack carries the server's version and the 4,096-byte limit,
  // so each test starts from an attached client.
  Client attached(LocalKeyPair keys = LocalKeyPair::generate()) {
    Client c = connect(std::move(keys));
    send(c, M::DoziAttach{});
    auto ack = recv(c);
    const auto* a = ack.get<M::DoziAttachAck>();
    if (!a) throw std::runtime_error("expected DoziAttachAck, got " + ack.debug());
    EXPECT_EQ(a->version, kServerVersion);
    EXPECT_EQ(a->max_payload_bytes, 4096u);
    return c;
  }

  // Sends the plaintext unchanged through the encrypted channel, which lets tests send bytes the
  // codec would refuse or never produce. The ASSERT inside returns only from this helper.
  void send_raw(Client& c, Bytes plaintext) {
    auto r = await([&]() -> asio::awaitable<std::expected<void, kelm_pairing::error::Error>> {
      co_return co_await c.channel->send(plaintext);
    }());
    ASSERT_TRUE(r) << r.error().display();
  }
  void send(Client& c, const M& m) { send_raw(c, *m.encode()); }

  // Keeps the error instead of throwing, so tests can check that the relay closed the connection.
  PairingResult recv_raw(Client& c) {
    return await([&]() -> asio::awaitable<PairingResult> { co_return co_await c.channel->recv(); }());
  }
  M recv(Client& c) {
    auto frame = recv_raw(c);
    if (!frame) throw std::runtime_error("recv: " + frame.error().display());
    return *M::decode(*frame);
  }
  // Returns a descriptive string for a message that is not an Error, so a failing EXPECT_EQ shows
  // what actually arrived.
  std::string error_code_of(Client& c) {
    auto m = recv(c);
    const auto* e = m.get<M::Error>();
    return e ? e->code : "not an Error: " + m.debug();
  }

  vonu_dozi_common::Runtime rt_{2, 1};
  vonu_dozi_crypto::Key32 relay_key_ = vonu_dozi_crypto::random_key();
  std::shared_ptr<RelayServer> server_;
};

// 1,400 bytes is a typical datagram, and 4,096 is exactly the announced limit. The 32 bytes of
// 0xEE match no attached key, so the relay answers DoziUnreachable and echoes `to`. Neither the
// unreachable send nor its answer detaches anyone, so `attached` stays 2.
TEST_F(RelayServerTest, CarriesDatagramsBetweenAttachedClients) {
  start();
  Client a = attached();
  Client b = attached();

  send(a, M::DoziTunnel{key_bytes(b.keys), pattern(1400, 1)});
  EXPECT_EQ(recv(b), M(M::DoziInbound{key_bytes(a.keys), pattern(1400, 1)}));
  send(b, M::DoziTunnel{key_bytes(a.keys), pattern(4096, 2)});
  EXPECT_EQ(recv(a), M(M::DoziInbound{key_bytes(b.keys), pattern(4096, 2)}));

  const Bytes nobody(32, 0xEE);
  send(a, M::DoziTunnel{nobody, {1}});
  EXPECT_EQ(recv(a), M(M::DoziUnreachable{nobody}));
  EXPECT_EQ(server_->stats().attached, 2u);
}

// A tunnel before the attach gets not-attached, and the same connection can then attach; every
// later case gets its Error code and the connection stays usable.
TEST_F(RelayServerTest, AnswersWhatItDoesNotCarryWithErrorAndKeepsTheConnection) {
  start();
  Client c = connect(LocalKeyPair::generate());
  const Bytes self = key_bytes(c.keys);

  send(c, M::DoziTunnel{self, {1}});
  EXPECT_EQ(error_code_of(c), kCodeNotAttached);
  send(c, M::DoziAttach{});
  ASSERT_TRUE(recv(c).is<M::DoziAttachAck>());

  struct Case {
    const char* what;
    Bytes plaintext;
    std::string_view code;
  };
  // The 4,097-byte case goes through raw_tunnel because the codec refuses to encode it.
  // DoziInbound is a message the relay sends, so receiving one from a client counts as
  // bad-message.
  const Case cases[] = {
      {"payload of 4,097 bytes", raw_tunnel(self, pattern(4097)), kCodePayloadTooLarge},
      {"mailbox Fetch", *M(M::Fetch{10}).encode(), kCodeUnsupported},
      {"mailbox Hello", *M(M::Hello{"1", 5}).encode(), kCodeUnsupported},
      {"not CBOR", {0xFF}, kCodeBadMessage},
      {"a relay's own message", *M(M::DoziInbound{self, {1}}).encode(), kCodeBadMessage},
  };
  for (const Case& k : cases) {
    send_raw(c, k.plaintext);
    EXPECT_EQ(error_code_of(c), k.code) << k.what;
  }
  // The connection still carries datagrams, up to the 4,096-byte limit.
  send_raw(c, raw_tunnel(self, pattern(4096)));
  // A tunnel addressed to the sender's own key comes back to it as DoziInbound from itself.
  EXPECT_EQ(recv(c), M(M::DoziInbound{self, pattern(4096)}));
}

// All three connections attach, and the second attach under `keys` closes the first. The first
// connection then sees end of stream, and traffic for `keys` reaches the second one. The remaining
// connections are `second` and `other`, which makes 2, and the first one's close leaves `second`
// registered with an empty queue.
TEST_F(RelayServerTest, ASecondAttachUnderTheSameKeyReplacesTheFirst) {
  start();
  const LocalKeyPair keys = LocalKeyPair::generate();
  Client first = attached(keys.clone());
  Client second = attached(keys.clone());
  Client other = attached();

  auto gone = recv_raw(first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "io: early eof");
  send(other, M::DoziTunnel{key_bytes(keys), {7}});
  EXPECT_EQ(recv(second), M(M::DoziInbound{key_bytes(other.keys), {7}}));
  EXPECT_EQ(server_->stats().attached, 2u);
  // The replaced connection's end does not detach its successor.
  EXPECT_TRUE(eventually([&] { return server_->stats().connections == 2; }));
  EXPECT_EQ(server_->queued_for(keys.public_key), 0u);
}

// With a queue limit of 8 and a small receive buffer on a client that never reads, TCP backs up
// and the relay's queue for it fills. The loop sends 4,000-byte datagrams until the first drop is
// counted, stopping after 4,000 sends at most.
TEST_F(RelayServerTest, ASlowClientLosesDatagramsAndItsQueueStaysBounded) {
  start(ServerOptions{.client_queue_limit = 8});
  Client fast = attached();
  // The slow client never reads; a small receive buffer lets TCP fill up soon.
  Client slow = connect(LocalKeyPair::generate(), [](Tcp::socket& s) {
    s.set_option(asio::socket_base::receive_buffer_size(4096));
  });
  send(slow, M::DoziAttach{});
  ASSERT_TRUE(recv(slow).is<M::DoziAttachAck>());

  for (int i = 0; i < 4000 && server_->stats().dropped == 0; ++i) {
    send(fast, M::DoziTunnel{key_bytes(slow.keys), pattern(4000, static_cast<uint8_t>(i))});
  }
  EXPECT_GT(server_->stats().dropped, 0u);
  // value_or(99) makes a missing registration fail the bound as well.
  EXPECT_LE(server_->queued_for(slow.keys.public_key).value_or(99), 8u);
  // Others are not held up by it.
  send(fast, M::DoziTunnel{key_bytes(fast.keys), {1}});
  EXPECT_EQ(recv(fast), M(M::DoziInbound{key_bytes(fast.keys), {1}}));
}

// A 200 ms handshake limit lets the silent connection be dropped quickly. The forger writes a
// frame straight onto the underlying stream, bypassing the channel's encryption, so the relay
// cannot decrypt it and closes only that connection.
TEST_F(RelayServerTest, DropsConnectionsWhoseHandshakeFailsOrStallsOrWhoseFramesDoNotDecrypt) {
  start(ServerOptions{.handshake_timeout = 200ms});
  Client a = attached();

  Client forger = attached();
  auto forged = await([&]() -> asio::awaitable<std::expected<void, kelm_pairing::error::Error>> {
    const Bytes bogus = pattern(40);
    co_return co_await kelm_pairing::handshake::write_frame(forger.channel->stream(), bogus);
  }());
  ASSERT_TRUE(forged);
  auto dropped = recv_raw(forger);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().display(), "io: early eof");

  // `silent` connects and never sends anything. `garbage` sends 50 bytes whose first two hold 48,
  // the number that follow, so the relay receives one frame-sized block that is not a handshake
  // message.
  Tcp::socket silent(rt_.io());
  silent.connect(server_->local_endpoint());
  Tcp::socket garbage(rt_.io());
  garbage.connect(server_->local_endpoint());
  Bytes frame = pattern(50);
  frame[0] = 0;
  frame[1] = 48;
  asio::write(garbage, asio::buffer(frame));

  std::array<uint8_t, 16> buf;
  std::error_code ec;
  // Reading `garbage` first checks the failed handshake; `silent` then shows end of stream only
  // once the handshake limit has passed.
  garbage.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
  silent.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // The attached client is still served, and in the end only it remains connected.
  send(a, M::DoziTunnel{key_bytes(a.keys), {2}});
  EXPECT_EQ(recv(a), M(M::DoziInbound{key_bytes(a.keys), {2}}));
  EXPECT_TRUE(eventually([&] { return server_->stats().connections == 1; }));
}

// Attaches 200 clients one by one, then runs the exchanges concurrently to check that the relay
// handles them all at once.
TEST_F(RelayServerTest, ServesHundredsOfClientsAtOnce) {
  start();
  constexpr size_t kClients = 200;
  std::vector<Client> clients;
  for (size_t i = 0; i < kClients; ++i) clients.push_back(attached());
  EXPECT_EQ(server_->stats().attached, kClients);

  // Each sends to the next, all at once; each hears from the one before.
  auto exchange = [](Channel* channel, Bytes to, Bytes expected_from, uint8_t seed,
                     uint8_t prev_seed) -> asio::awaitable<bool> {
    // Temporaries are kept out of co_await expressions: GCC 12 may destroy them twice.
    const Bytes request = *M(M::DoziTunnel{std::move(to), pattern(100, seed)}).encode();
    auto sent = co_await channel->send(request);
    auto got = co_await channel->recv();
    co_return sent && got && M::decode(*got) == M(M::DoziInbound{std::move(expected_from), pattern(100, prev_seed)});
  };
  // Client i sends seed i to client i + 1 and expects seed prev from client prev. For example,
  // client 0 expects client 199's payload with seed 199. Every exchange is spawned before any is
  // awaited, so all 200 are in flight together.
  std::vector<std::future<bool>> done;
  for (size_t i = 0; i < kClients; ++i) {
    const size_t prev = (i + kClients - 1) % kClients;
    done.push_back(asio::co_spawn(rt_.executor(),
                                  exchange(&*clients[i].channel, key_bytes(clients[(i + 1) % kClients].keys),
                                           key_bytes(clients[prev].keys), static_cast<uint8_t>(i),
                                           static_cast<uint8_t>(prev)),
                                  asio::use_future));
  }
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(d.get());
  }
}

// ---- The program ---------------------------------------------------------------

struct Program {
  // The child's process id; stop() and the tests wait on it.
  pid_t pid = -1;
  // The read end of a pipe whose write end is the child's standard output.
  int out = -1;  // its standard output

  // In the child, the pipe's write end replaces standard output and the read end is closed. The
  // parent closes its copy of the write end, so reads reach end of file once the child exits.
  // `copy` exists because argv needs pointers to writable characters.
  static Program start(const std::vector<std::string>& args) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    std::string binary = VD_RELAY_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Program p;
    EXPECT_EQ(posix_spawn(&p.pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    p.out = pipe_fds[0];
    return p;
  }

  // Reads one byte at a time so nothing past the first line is consumed. It stops at the newline,
  // at end of file, or on an error, so a program that exits without printing gives an empty
  // string.
  std::string first_line() const {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // Sends `signal` and returns the exit status (-1 unless it exited).
  int stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    // The exit code is returned only for a normal exit. 0 therefore means the program handled the
    // signal and exited, while death by the signal itself gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Binds port 0 to learn a free port number. The acceptor closes on return, leaving the port free
// for the program to listen on.
uint16_t free_port() {
  asio::io_context io;
  Tcp::acceptor a(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The directory name includes this process's id so concurrent runs do not share a key file.
// Removing the key file first makes the program create a new one.
TEST(RelayProgram, PrintsItsKeyKeepsItInTheKeyFileAndEndsCleanlyOnSignals) {
  const auto dir = std::filesystem::temp_directory_path() / ("vd-relay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto key_file = dir / "relay.key";
  std::filesystem::remove(key_file);
  const uint16_t port = free_port();
  const std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port), "--key-file",
                                         key_file.string()};

  Program first = Program::start(args);
  const std::string hex = first.first_line();
  // 64 lowercase hex characters encode the 32-byte public key.
  ASSERT_EQ(hex.size(), 64u) << hex;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The key file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text;
  std::getline(std::ifstream(key_file), text);
  // 43 characters is the unpadded base64 of 32 bytes: 32 × 8 = 256 bits, and 256 / 6 rounds up to
  // 43.
  EXPECT_EQ(text.size(), 43u);
  auto private_key = kelm_pairing::base64::decode(text);
  ASSERT_TRUE(private_key && private_key->size() == 32);
  vonu_dozi_crypto::Key32 priv;
  std::copy(private_key->begin(), private_key->end(), priv.begin());
  // The stored private key must derive the public key that was printed.
  EXPECT_EQ(kelm_pairing::peer_store::pk_to_hex(vonu_dozi_crypto::x25519_public(priv)), hex);

  // A client pinned to the printed key attaches.
  {
    // A separate runtime for this client, destroyed at the end of the block before the program is
    // stopped.
    vonu_dozi_common::Runtime rt{1, 1};
    auto client = LocalKeyPair::generate();
    const vonu_dozi_crypto::Key32 relay_pk = vonu_dozi_crypto::x25519_public(priv);
    auto attach = [&]() -> asio::awaitable<bool> {
          Tcp::socket s(rt.io());
          co_await s.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
          auto initiator = Initiator::create(client.public_key, client.private_key.bytes(), relay_pk);
          auto ch = co_await Initiator::run(std::move(*initiator), std::move(s));
          if (!ch) co_return false;
          const Bytes attach_request = *M(M::DoziAttach{}).encode();
          if (!co_await ch->send(attach_request)) co_return false;
          auto reply = co_await ch->recv();
          co_return reply && M::decode(*reply)->is<M::DoziAttachAck>();
    };
    auto ack = asio::co_spawn(rt.executor(), attach(), asio::use_future);
    ASSERT_EQ(ack.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ack.get());
  }
  // SIGTERM must end the program with exit status 0.
  EXPECT_EQ(first.stop(SIGTERM), 0);

  // The same key file gives the same key.
  Program second = Program::start(args);
  // Restarting with the existing key file must print the same key instead of generating a new one.
  EXPECT_EQ(second.first_line(), hex);
  // SIGINT must also end the program with exit status 0.
  EXPECT_EQ(second.stop(SIGINT), 0);
  std::filesystem::remove_all(dir);
}

// A key file that does not hold a key makes the program print nothing and exit with status 1,
// without overwriting the file.
TEST(RelayProgram, RefusesAKeyFileThatHoldsNoKey) {
  const auto dir = std::filesystem::temp_directory_path() / ("vd-relay-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto key_file = dir / "relay.key";
  std::ofstream(key_file) << "not a key\n";
  Program p = Program::start({"--listen", "127.0.0.1:0", "--key-file", key_file.string()});
  EXPECT_EQ(p.first_line(), "");
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  ::close(p.out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vonu_dozi_relay
