/*
 * Implements the length-prefixed framing, the encrypted channel built on it, and both roles of the
 * three-message handshake. Each role's run reads or writes frames in a fixed order and hands the
 * same stream to a BasicChannel once the Noise state becomes a transport state. The templates are
 * defined here and explicitly instantiated at the end for TCP and local stream sockets only.
 */
#include "pairing/handshake.hpp"

#include <array>

namespace kelm_pairing::handshake {

namespace crypto = vonu_dozi_crypto;
using vonu_dozi_common::IoError;
using vonu_dozi_common::IoKind;

namespace {

// Wraps a Noise failure text as a Handshake error. recv does not use it: its failures become
// Decrypt.
std::unexpected<Error> handshake_failure(const noise::Failure& f) {
  return std::unexpected(Error(error::Handshake{f.text}));
}

}  // namespace

Error io_error(const std::error_code& ec) {
  // A peer closing the stream, whether between frames or inside one, reads as UnexpectedEof "early
  // eof", the text the tests expect.
  if (ec == asio::error::eof) return Error::io(IoError::custom(IoKind::UnexpectedEof, "early eof"));
  return Error::io(IoError::from_error_code(ec));
}

// ---- Framing -------------------------------------------------------------

template <typename Stream>
asio::awaitable<std::expected<void, Error>> write_frame(Stream& stream, ByteSpan body) {
  // Checked before any byte is written, because a length above 65,535 cannot be held in the 2-byte
  // prefix.
  if (body.size() > kMaxFrameLen) co_return std::unexpected(Error(error::TooLarge{body.size(), kMaxFrameLen}));
  // Big-endian: a 48-byte body gives 00 30 and a 65,535-byte body gives FF FF.
  const std::array<uint8_t, 2> prefix = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(prefix), asio::buffer(body.data(), body.size())};
  std::error_code ec;
  const size_t written = co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  // A stream that stops accepting bytes without an error ends the write
  // early; the frame is then incomplete.
  if (written != prefix.size() + body.size()) {
    co_return std::unexpected(Error::io(IoError::custom(IoKind::WriteZero, "failed to write whole buffer")));
  }
  co_return std::expected<void, Error>{};
}

template <typename Stream>
asio::awaitable<std::expected<Bytes, Error>> read_frame(Stream& stream) {
  std::array<uint8_t, 2> prefix{};
  std::error_code ec;
  size_t got = co_await asio::async_read(stream, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
  // async_read completes only when the buffer is full or on an error, so a short count without an
  // error is treated as end of stream.
  if (!ec && got != prefix.size()) ec = asio::error::eof;
  if (ec) co_return std::unexpected(io_error(ec));
  // The length runs from 0 to 65,535. Zero gives an empty body and skips the second read.
  Bytes body((size_t{prefix[0]} << 8) | prefix[1]);
  if (!body.empty()) {
    got = co_await asio::async_read(stream, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && got != body.size()) ec = asio::error::eof;
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return body;
}

// ---- Channel -------------------------------------------------------------

template <typename Stream>
BasicChannel<Stream>::BasicChannel(Stream stream, noise::TransportState transport, const Key32& remote_static)
    : stream_(std::move(stream)), transport_(std::move(transport)), remote_static_(remote_static) {}

template <typename Stream>
asio::awaitable<std::expected<void, Error>> BasicChannel<Stream>::send(ByteSpan plaintext) {
  // The limit keeps plaintext plus the 16-byte tag within one frame. It is checked before
  // encryption, so a rejected message leaves the transport state and the stream as they were.
  if (plaintext.size() > kMaxPlaintextLen) {
    co_return std::unexpected(Error(error::TooLarge{plaintext.size(), kMaxPlaintextLen}));
  }
  send_buf_.resize(plaintext.size() + noise::kTagLen);
  if (auto r = transport_.write_message(plaintext, send_buf_); !r) co_return handshake_failure(r.error());
  // send_buf_ is a member, so it outlives the suspended write. It is also why only one send may be
  // in flight at a time.
  co_return co_await write_frame(stream_, send_buf_);
}

template <typename Stream>
asio::awaitable<std::expected<Bytes, Error>> BasicChannel<Stream>::recv() {
  auto frame = co_await read_frame(stream_);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  Bytes& body = *frame;
  if (body.size() > kMaxFrameLen) co_return std::unexpected(Error(error::TooLarge{body.size(), kMaxFrameLen}));
  // A short body is still passed to read_message so that its failure text, e.g. "message of 15
  // bytes is shorter than its tag", becomes the Decrypt text. The fixed text is used only if that
  // call succeeds.
  if (body.size() < noise::kTagLen) {
    auto r = transport_.read_message(body, {});
    co_return std::unexpected(Error(error::Decrypt{r ? "message shorter than its tag" : r.error().text}));
  }
  // Decrypted in place: the plaintext is the front of the body.
  const size_t len = body.size() - noise::kTagLen;
  // The ciphertext and tag are read from body and the plaintext is written over its first len
  // bytes.
  if (auto r = transport_.read_message(body, std::span(body).first(len)); !r) {
    co_return std::unexpected(Error(error::Decrypt{r.error().text}));
  }
  // Drops the trailing tag bytes, leaving only the plaintext.
  body.resize(len);
  co_return std::move(body);
}

// ---- Initiator -----------------------------------------------------------

std::expected<Initiator, Error> Initiator::create(const Key32& own_public, const Key32& own_private,
                                                  const Key32& responder_static) {
  // kProtocolName is a constant, so a parse failure is reported as Internal rather than Handshake.
  auto protocol = noise::parse_protocol_name(noise::kProtocolName);
  if (!protocol) return std::unexpected(Error::internal("pattern parse failed (constant should be valid)"));
  noise::HandshakeConfig config;
  config.role = noise::Role::Initiator;
  config.local_static_private = own_private;
  config.remote_static_public = responder_static;
  auto hs = noise::HandshakeState::create(*protocol, config);
  if (!hs) return handshake_failure(hs.error());
  return Initiator(std::move(*hs), responder_static, own_public);
}

template <typename Stream>
asio::awaitable<std::expected<BasicChannel<Stream>, Error>> Initiator::run(Initiator initiator, Stream stream) {
  // hs refers into the by-value initiator, which lives in the coroutine frame for the whole
  // handshake.
  noise::HandshakeState& hs = initiator.hs_;

  // -> e, es
  auto m1 = hs.write_message({});
  // Message 1 has an empty payload; the header documents it as a 48-byte frame.
  if (!m1) co_return handshake_failure(m1.error());
  if (auto w = co_await write_frame(stream, *m1); !w) co_return std::unexpected(std::move(w.error()));

  // <- e, ee (its payload, if any, is not used)
  auto m2 = co_await read_frame(stream);
  if (!m2) co_return std::unexpected(std::move(m2.error()));
  // Any payload returned by the read is discarded; only success matters.
  if (auto p = hs.read_message(*m2); !p) co_return handshake_failure(p.error());

  // -> s, se
  auto m3 = hs.write_message({});
  if (!m3) co_return handshake_failure(m3.error());
  if (auto w = co_await write_frame(stream, *m3); !w) co_return std::unexpected(std::move(w.error()));

  const auto& rs = hs.remote_static();
  // The remote static key reported after message 3 must exist and equal the pinned key, compared
  // in constant time. Otherwise the handshake fails.
  if (!rs || !crypto::ct_equal(*rs, initiator.responder_static_)) {
    co_return std::unexpected(Error::handshake("responder static mismatch \u2014 possible MITM"));
  }
  // The key is copied out because into_transport consumes hs.
  const Key32 remote = *rs;
  auto transport = std::move(hs).into_transport();
  if (!transport) co_return handshake_failure(transport.error());
  co_return BasicChannel<Stream>(std::move(stream), std::move(*transport), remote);
}

// ---- Responder -----------------------------------------------------------

std::expected<Responder, Error> Responder::create(const Key32& own_private) {
  // No remote static key is configured; the responder learns the initiator's key from message 3.
  auto protocol = noise::parse_protocol_name(noise::kProtocolName);
  if (!protocol) return std::unexpected(Error::internal("pattern parse failed (constant should be valid)"));
  noise::HandshakeConfig config;
  config.role = noise::Role::Responder;
  config.local_static_private = own_private;
  auto hs = noise::HandshakeState::create(*protocol, config);
  if (!hs) return handshake_failure(hs.error());
  return Responder(std::move(*hs));
}

template <typename Stream>
asio::awaitable<std::expected<BasicChannel<Stream>, Error>> Responder::run(Responder responder, Stream stream) {
  noise::HandshakeState& hs = responder.hs_;

  auto m1 = co_await read_frame(stream);
  if (!m1) co_return std::unexpected(std::move(m1.error()));
  if (auto p = hs.read_message(*m1); !p) co_return handshake_failure(p.error());

  auto m2 = hs.write_message({});
  if (!m2) co_return handshake_failure(m2.error());
  if (auto w = co_await write_frame(stream, *m2); !w) co_return std::unexpected(std::move(w.error()));

  auto m3 = co_await read_frame(stream);
  if (!m3) co_return std::unexpected(std::move(m3.error()));
  if (auto p = hs.read_message(*m3); !p) co_return handshake_failure(p.error());

  // remote_static is read only after message 3 has been accepted.
  const Key32 remote = *hs.remote_static();
  auto transport = std::move(hs).into_transport();
  if (!transport) co_return handshake_failure(transport.error());
  co_return BasicChannel<Stream>(std::move(stream), std::move(*transport), remote);
}

// ---- The stream types offered --------------------------------------------

#define VD_HANDSHAKE_INSTANTIATE(S)                                                                          \
  template asio::awaitable<std::expected<void, Error>> write_frame<S>(S&, ByteSpan);                         \
  template asio::awaitable<std::expected<Bytes, Error>> read_frame<S>(S&);                                   \
  template class BasicChannel<S>;                                                                            \
  template asio::awaitable<std::expected<BasicChannel<S>, Error>> Initiator::run<S>(Initiator, S);           \
  template asio::awaitable<std::expected<BasicChannel<S>, Error>> Responder::run<S>(Responder, S);

// The templates are defined in this file, so any stream type other than these two would fail to
// link.
VD_HANDSHAKE_INSTANTIATE(asio::ip::tcp::socket)
VD_HANDSHAKE_INSTANTIATE(asio::local::stream_protocol::socket)

#undef VD_HANDSHAKE_INSTANTIATE

}  // namespace kelm_pairing::handshake
