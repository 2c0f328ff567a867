// libFuzzer target for the channel's receive path (frame reader and
// transport decryption) over a local stream socket pair.
//
// Input layout: the first byte gives how many genuine messages (0 to 3) the
// peer sends first, each taken as one length byte and that many plaintext
// bytes; everything after them goes on the wire as it is. The genuine
// messages must come out unchanged; whatever follows must end the channel
// with a decryption or end-of-stream error, never anything else.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pairing/handshake.hpp"

namespace {

using kelm_pairing::handshake::Bytes;
using kelm_pairing::handshake::LocalChannel;
using kelm_pairing::noise::CipherState;
using kelm_pairing::noise::TransportState;
using vonu_dozi_crypto::Key32;

constexpr Key32 kForward = {1};
constexpr Key32 kBackward = {2};

void run_one(const uint8_t* data, size_t size) {
  size_t pos = 0;
  const size_t genuine = size > 0 ? data[pos++] % 4 : 0;
  std::vector<Bytes> plaintexts;
  Bytes wire;
  TransportState peer{CipherState(kForward), CipherState(kBackward)};
  for (size_t i = 0; i < genuine && pos < size; ++i) {
    const size_t wanted = data[pos++];
    const size_t len = std::min(wanted, size - pos);
    Bytes plain(data + pos, data + pos + len);
    pos += len;
    Bytes sealed(len + 16);
    if (!peer.write_message(plain, sealed)) std::abort();
    wire.push_back(static_cast<uint8_t>(sealed.size() >> 8));
    wire.push_back(static_cast<uint8_t>(sealed.size()));
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    plaintexts.push_back(std::move(plain));
  }
  wire.insert(wire.end(), data + pos, data + size);

  asio::io_context io;
  asio::local::stream_protocol::socket writer(io);
  asio::local::stream_protocol::socket reader(io);
  asio::local::connect_pair(writer, reader);
  LocalChannel channel(std::move(reader), TransportState{CipherState(kBackward), CipherState(kForward)}, Key32{});

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::error_code ec;
        co_await asio::async_write(writer, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
        writer.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const Bytes& expected : plaintexts) {
          auto got = co_await channel.recv();
          if (!got || *got != expected) std::abort();
        }
        for (;;) {
          auto got = co_await channel.recv();
          if (got) continue;  // raw bytes that happen to be the next genuine message
          using namespace kelm_pairing::error;
          if (!got.error().is<Decrypt>() && !got.error().is<Io>()) std::abort();
          break;
        }
        channel.stream().close();  // lets a writer blocked on a full socket finish
      },
      asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_one(data, size);  // (coroutine lambdas cannot live in an extern "C" function with GCC)
  return 0;
}
