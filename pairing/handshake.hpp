// The encrypted, framed channel to the relay: a Noise XK handshake
// ("Noise_XK_25519_ChaChaPoly_BLAKE2b") over a byte stream, then one Noise
// transport message per frame. A frame is a 2-byte big-endian length and
// exactly that many bytes (0 to 65,535); a transport message carries at most
// 65,519 bytes of plaintext (the frame limit less the 16-byte tag).
//
// This application is the initiator and pins the relay's static key; the
// responder side exists for the relay server and for tests.
//
// Every operation on the stream is an Asio coroutine that suspends while the
// stream cannot proceed. None has a time limit; a caller that wants one wraps
// the call, keeping in mind that abandoning a frame half-read or half-written
// misaligns the stream for good (the channel must then be dropped).
//
// Failures are kelm_pairing::error::Error values: Noise failures become
// Handshake (Decrypt when a received transport message does not open),
// oversized frames and messages TooLarge, stream failures Io (an early end of
// stream is Io of kind UnexpectedEof with the text "early eof").
//
// The stream types offered are TCP sockets (Channel) and local stream
// sockets (LocalChannel, for tests and tools).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include <asio.hpp>

#include "crypto/crypto.hpp"
#include "pairing/error.hpp"
#include "pairing/noise.hpp"

namespace kelm_pairing::handshake {

using error::Error;
using vonu_dozi_crypto::ByteSpan;
using vonu_dozi_crypto::Bytes;
using vonu_dozi_crypto::Key32;

inline constexpr size_t kMaxFrameLen = 65'535;
inline constexpr size_t kMaxPlaintextLen = kMaxFrameLen - noise::kTagLen;  // 65,519

// Writes one frame: the 2-byte length, then the body, as one gathered write
// (the body is not copied). More than 65,535 bytes fails with TooLarge and
// writes nothing. `body` must stay valid until the operation completes.
template <typename Stream>
asio::awaitable<std::expected<void, Error>> write_frame(Stream& stream, ByteSpan body);

// Reads one frame and returns its body (empty for a zero length).
template <typename Stream>
asio::awaitable<std::expected<Bytes, Error>> read_frame(Stream& stream);

// The I/O error for an Asio error code: end of stream becomes "early eof"
// of kind UnexpectedEof.
Error io_error(const std::error_code& ec);

// A completed handshake: the stream and the transport state. Dropping it
// closes the stream.
//
// Not thread-safe. One task owns it; at most one `send` and one `recv` may
// be in flight at a time, and when both are, they must run on the same
// strand (or single-threaded executor), because they share the socket. Each
// direction has its own nonce counter, so a send never disturbs a receive.
// The channel must outlive the operations it starts.
template <typename Stream>
class BasicChannel {
 public:
  BasicChannel(Stream stream, noise::TransportState transport, const Key32& remote_static);
  BasicChannel(BasicChannel&&) noexcept = default;
  BasicChannel& operator=(BasicChannel&&) noexcept = default;

  // Encrypts `plaintext` as the next transport message and writes it as one
  // frame of plaintext + 16 bytes. Over 65,519 bytes fails with TooLarge
  // before anything is written; the channel stays usable. `plaintext` must
  // stay valid until the operation completes.
  asio::awaitable<std::expected<void, Error>> send(ByteSpan plaintext);

  // Reads one frame and returns its plaintext. A frame that does not
  // decrypt (bad tag, shorter than 16 bytes) fails with Decrypt, after which
  // the channel cannot recover.
  asio::awaitable<std::expected<Bytes, Error>> recv();

  // The other side's static public key as the handshake proved it.
  const Key32& remote_static() const { return remote_static_; }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  noise::TransportState transport_;
  Key32 remote_static_;
  Bytes send_buf_;  // ciphertext of the message being sent, reused
};

using Channel = BasicChannel<asio::ip::tcp::socket>;
using LocalChannel = BasicChannel<asio::local::stream_protocol::socket>;

// The initiator's handshake before it runs: the Noise state built with the
// own static key and the pinned responder key, an empty prologue and a
// fresh random ephemeral. A plain movable value; its secrets are wiped when
// it is destroyed.
class Initiator {
 public:
  // Fails with Internal if the protocol name does not parse (it is a
  // constant) and with Handshake if the Noise state cannot be built.
  static std::expected<Initiator, Error> create(const Key32& own_public, const Key32& own_private,
                                                const Key32& responder_static);

  // Performs the three handshake messages over `stream` (frames of 48, 48
  // and 64 bytes with empty payloads) and returns the channel owning it.
  // Consumes the initiator; on failure the stream is closed.
  template <typename Stream>
  static asio::awaitable<std::expected<BasicChannel<Stream>, Error>> run(Initiator initiator, Stream stream);

  const Key32& own_public() const { return own_public_; }
  const Key32& responder_static() const { return responder_static_; }

 private:
  Initiator(noise::HandshakeState hs, const Key32& responder_static, const Key32& own_public)
      : hs_(std::move(hs)), responder_static_(responder_static), own_public_(own_public) {}

  noise::HandshakeState hs_;
  Key32 responder_static_;
  Key32 own_public_;
};

// The responder's side: answers one initiator under the own static key and
// learns the initiator's static key (BasicChannel::remote_static).
class Responder {
 public:
  static std::expected<Responder, Error> create(const Key32& own_private);

  // Reads message 1, writes message 2 with an empty payload, reads message
  // 3. Consumes the responder; on failure the stream is closed.
  template <typename Stream>
  static asio::awaitable<std::expected<BasicChannel<Stream>, Error>> run(Responder responder, Stream stream);

 private:
  explicit Responder(noise::HandshakeState hs) : hs_(std::move(hs)) {}

  noise::HandshakeState hs_;
};

}  // namespace kelm_pairing::handshake
