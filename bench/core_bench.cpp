// Link core speed against the limits set by the primitives underneath, each
// pair measured in the same run so that bench/core-ratios can print ratios
// that do not depend on the machine:
//
//   BM_SealOpenSession / BM_SealOpenAead: one 1420-byte packet sealed and
//   opened through Session (encrypt then decrypt, each with its counter, its
//   replay check and its output allocation) against a bare ChaCha20-Poly1305
//   seal and open of the same bytes with prepared contexts and buffers.
//
//   BM_Handshake / BM_X25519Bare10: the four handshake functions end to end
//   against ten bare X25519 operations (vonu_dozi_crypto::x25519: the scalar
//   multiplication from raw bytes to raw bytes, which is what a handshake
//   step computes ten times). BM_X25519Ladder10 times the ten scalar
//   multiplications alone, on keys imported beforehand, for reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "crypto/crypto.hpp"
#include "dozi-core/handshake.hpp"
#include "dozi-core/kdf.hpp"
#include "dozi-core/session.hpp"

namespace {

namespace vc = vonu_dozi_crypto;
namespace core = vonu_dozi_core;

constexpr size_t kPacket = 1420;

vc::Bytes packet() {
  vc::Bytes p(kPacket);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

core::SessionKeys keys(bool initiator) {
  core::SessionKeys k;
  k.send_key.fill(initiator ? 0x11 : 0x22);
  k.receive_key.fill(initiator ? 0x22 : 0x11);
  k.local_index = initiator ? 1 : 2;
  k.remote_index = initiator ? 2 : 1;
  return k;
}

// encrypt allocates the message (the one output allocation); decrypt opens it
// in place and hands the buffer back as the plaintext.
void BM_SealOpenSession(benchmark::State& state) {
  const vc::Bytes plain = packet();
  core::Session sender = core::Session::from_keys(keys(true));
  core::Session receiver = core::Session::from_keys(keys(false));
  for (auto _ : state) {
    auto msg = sender.encrypt(plain);
    auto opened = receiver.decrypt(std::move(*msg));
    if (!opened) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_SealOpenSession);

// For reference: decrypt into a fresh plaintext buffer (two allocations).
void BM_SealOpenSessionCopy(benchmark::State& state) {
  const vc::Bytes plain = packet();
  core::Session sender = core::Session::from_keys(keys(true));
  core::Session receiver = core::Session::from_keys(keys(false));
  for (auto _ : state) {
    auto msg = sender.encrypt(plain);
    auto opened = receiver.decrypt(*msg);
    if (!opened) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_SealOpenSessionCopy);

// For reference: the wire path, sealing in place in a datagram buffer and
// opening the datagram into a packet buffer (no allocation).
void BM_SealOpenWire(benchmark::State& state) {
  const vc::Bytes plain = packet();
  core::Session sender = core::Session::from_keys(keys(true));
  core::SessionBundle receiver(core::Session::from_keys(keys(false)));
  vc::Bytes datagram(kPacket + 32);
  vc::Bytes out(kPacket);
  for (auto _ : state) {
    auto len = sender.encrypt_into(plain, datagram);
    auto n = receiver.decrypt_datagram(vc::ByteSpan(datagram).first(*len), out);
    if (!n) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_SealOpenWire);

void BM_SealOpenAead(benchmark::State& state) {
  const vc::Bytes plain = packet();
  vc::ChaChaPoly send(keys(true).send_key);
  vc::ChaChaPoly receive(keys(true).send_key);
  vc::Bytes sealed(kPacket + vc::kTagLen);
  vc::Bytes opened(kPacket);
  uint64_t counter = 0;
  for (auto _ : state) {
    const vc::Nonce12 nonce = vc::counter_nonce(++counter);
    send.seal(nonce, {}, plain, sealed);
    if (!receive.open(nonce, {}, sealed, opened)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_SealOpenAead);

void BM_Handshake(benchmark::State& state) {
  const core::LocalKeyPair initiator = core::LocalKeyPair::generate();
  const core::LocalKeyPair responder = core::LocalKeyPair::generate();
  for (auto _ : state) {
    auto init = core::build_initiation(initiator, responder.public_key);
    auto rstate = core::consume_initiation(responder, init->message);
    if (!rstate) state.SkipWithError("consume_initiation failed");
    auto resp = core::build_response(std::move(*rstate));
    auto keys = core::consume_response(std::move(init->state), resp->message);
    if (!keys) state.SkipWithError("consume_response failed");
    benchmark::DoNotOptimize(keys->send_key.data());
  }
}
BENCHMARK(BM_Handshake);

void BM_X25519Bare10(benchmark::State& state) {
  vc::Key32 scalar = vc::random_key();
  vc::Key32 point = vc::x25519_public(vc::random_key());
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      point = vc::x25519(scalar, point);  // each result feeds the next
      scalar[0] ^= static_cast<uint8_t>(i + 1);
    }
    benchmark::DoNotOptimize(point.data());
  }
}
BENCHMARK(BM_X25519Bare10);

void BM_X25519Ladder10(benchmark::State& state) {
  vc::X25519PrivateKey key(vc::random_key());
  vc::Key32 point = vc::x25519_public(vc::random_key());
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) point = key.dh(point);
    benchmark::DoNotOptimize(point.data());
  }
}
BENCHMARK(BM_X25519Ladder10);

// ---- Paired ratios (what bench/core-ratios prints) -------------------------
//
// Each iteration times one batch of the measured work and one batch of its
// baseline back to back (in alternating order) and records their ratio; the
// reported counter "ratio" is the median over all iterations. Load from other
// processes slows both halves of a pair alike, so the ratio stays put where
// separately timed benchmarks drift apart.

template <typename F>
double batch_ns(F&& f, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

template <typename Work, typename Base>
void paired_ratio(benchmark::State& state, int batch, Work&& work, Base&& base) {
  std::vector<double> ratios;
  std::vector<double> works;
  std::vector<double> bases;
  bool work_first = true;
  for (auto _ : state) {
    double w = 0;
    double b = 0;
    if (work_first) {
      w = batch_ns(work, batch);
      b = batch_ns(base, batch);
    } else {
      b = batch_ns(base, batch);
      w = batch_ns(work, batch);
    }
    work_first = !work_first;
    ratios.push_back(w / b);
    works.push_back(w / batch);
    bases.push_back(b / batch);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratios);
  state.counters["work_ns"] = median(works);
  state.counters["base_ns"] = median(bases);
}

void BM_RatioSealOpen(benchmark::State& state) {
  const vc::Bytes plain = packet();
  core::Session sender = core::Session::from_keys(keys(true));
  core::Session receiver = core::Session::from_keys(keys(false));
  vc::ChaChaPoly send(keys(true).send_key);
  vc::ChaChaPoly receive(keys(true).send_key);
  vc::Bytes sealed(kPacket + vc::kTagLen);
  vc::Bytes opened(kPacket);
  uint64_t counter = 0;
  bool ok = true;
  paired_ratio(
      state, 32,
      [&] {
        auto msg = sender.encrypt(plain);
        auto out = receiver.decrypt(std::move(*msg));
        ok = ok && out.has_value();
        benchmark::DoNotOptimize(out->data());
      },
      [&] {
        const vc::Nonce12 nonce = vc::counter_nonce(++counter);
        send.seal(nonce, {}, plain, sealed);
        ok = receive.open(nonce, {}, sealed, opened) && ok;
        benchmark::DoNotOptimize(opened.data());
      });
  if (!ok) state.SkipWithError("a packet did not open");
}
BENCHMARK(BM_RatioSealOpen);

void BM_RatioHandshake(benchmark::State& state) {
  const core::LocalKeyPair initiator = core::LocalKeyPair::generate();
  const core::LocalKeyPair responder = core::LocalKeyPair::generate();
  vc::Key32 scalar = vc::random_key();
  vc::Key32 point = vc::x25519_public(vc::random_key());
  bool ok = true;
  paired_ratio(
      state, 1,
      [&] {
        auto init = core::build_initiation(initiator, responder.public_key);
        auto rstate = core::consume_initiation(responder, init->message);
        ok = ok && rstate.has_value();
        auto resp = core::build_response(std::move(*rstate));
        auto keys = core::consume_response(std::move(init->state), resp->message);
        ok = ok && keys.has_value();
        benchmark::DoNotOptimize(keys->send_key.data());
      },
      [&] {
        for (int i = 0; i < 10; ++i) {
          point = vc::x25519(scalar, point);
          scalar[0] ^= static_cast<uint8_t>(i + 1);
        }
        benchmark::DoNotOptimize(point.data());
      });
  if (!ok) state.SkipWithError("a handshake failed");
}
BENCHMARK(BM_RatioHandshake);

// Parts, for finding where handshake time goes.
void BM_Hmac33(benchmark::State& state) {
  vc::Key32 key = vc::random_key();
  std::array<uint8_t, 33> data{};
  for (auto _ : state) {
    key = core::hmac(key, data);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_Hmac33);

}  // namespace

BENCHMARK_MAIN();
