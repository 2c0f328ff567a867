// Datagrams per second through the relay against plain UDP, both on loopback
// and measured in the same run, so that bench/relay-throughput can print a
// ratio that does not depend on the machine:
//
//   relay   client A's RelayTunnel::send_packet -> relay loop -> Noise frame
//           over TCP -> vonu_dozi_relay::RelayServer -> client B's relay loop
//           -> B's RelayTunnel::next_event, counted where B takes it;
//   direct  one UDP socket sending to another, counted where the second
//           receives.
//
// Both carry 1400-byte datagrams with at most kWindow of them in flight (sent
// and not yet counted; a full window drains to half before sending resumes),
// so neither side runs ahead into unbounded queues or socket drops. The relay
// server and the two clients run on runtimes of one worker thread each. BM_RelayVsDirect times a batch through the relay and a batch
// over UDP back to back, alternating, and reports the median of the
// per-pair ratios of the rates (ratio = relay / direct) together with the
// two rates themselves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "common/runtime.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-tunnel/relay.hpp"
#include "tools/relay/server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vonu_dozi_tunnel::RelayTunnel;
using Udp = asio::ip::udp;

constexpr size_t kDatagram = 1400;
constexpr uint64_t kWindow = 128;
constexpr uint64_t kBatch = 20'000;

// A count that one thread raises and another waits on.
class Counter {
 public:
  void add() {
    n_.fetch_add(1, std::memory_order_release);
    if (waiting_.load(std::memory_order_acquire)) cv_.notify_one();
  }
  uint64_t get() const { return n_.load(std::memory_order_acquire); }
  // Until the count reaches `target`; false when `limit` passes first.
  bool wait_for(uint64_t target, std::chrono::milliseconds limit) {
    if (get() >= target) return true;
    const auto end = Clock::now() + limit;
    std::unique_lock lock(mu_);
    waiting_.store(true, std::memory_order_release);
    while (get() < target) {
      if (Clock::now() >= end) break;
      // A wake-up may slip between the check and the wait; the short wait
      // bounds what that costs.
      cv_.wait_for(lock, 1ms);
    }
    waiting_.store(false, std::memory_order_release);
    return get() >= target;
  }

 private:
  std::atomic<uint64_t> n_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Sends `count` datagrams with `send`, keeping at most kWindow in flight, and
// returns the rate at which `arrived` counted them.
template <typename Send>
double rate(Counter& arrived, uint64_t count, Send send) {
  const uint64_t base = arrived.get();
  const auto t0 = Clock::now();
  for (uint64_t sent = 0; sent < count; ++sent) {
    // A full window drains to half before sending resumes, so that neither
    // side is woken for every single datagram.
    if (sent - (arrived.get() - base) >= kWindow && !arrived.wait_for(base + sent - kWindow / 2, 2s)) break;
    send();
  }
  arrived.wait_for(base + count, 2s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(arrived.get() - base) / secs;
}

// Everything both paths need, made once and kept for the whole run.
struct Env {
  vonu_dozi_common::Runtime server_rt{1, 1};
  vonu_dozi_common::Runtime client_rt{1, 1};
  std::shared_ptr<vonu_dozi_relay::RelayServer> server;
  vonu_dozi_core::LocalKeyPair a_keys = vonu_dozi_core::LocalKeyPair::generate();
  vonu_dozi_core::LocalKeyPair b_keys = vonu_dozi_core::LocalKeyPair::generate();
  std::shared_ptr<RelayTunnel> a;
  std::shared_ptr<RelayTunnel> b;
  Counter relay_arrived;

  asio::io_context udp_io;
  Udp::socket udp_tx{udp_io};
  Udp::socket udp_rx{udp_io};
  Udp::endpoint udp_to;
  Counter udp_arrived;

  std::vector<uint8_t> payload = std::vector<uint8_t>(kDatagram, 0x5A);

  Env() {
    server = *vonu_dozi_relay::RelayServer::start(
        server_rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
        vonu_dozi_crypto::random_key());
    a = connect(a_keys);
    b = connect(b_keys);
    asio::co_spawn(client_rt.executor(), count_events(b, &relay_arrived), asio::detached);

    udp_rx.open(Udp::v4());
    udp_rx.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    udp_rx.bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp_to = udp_rx.local_endpoint();
    udp_tx.open(Udp::v4());
    std::thread([this] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        std::error_code ec;
        udp_rx.receive(asio::buffer(buf), 0, ec);
        if (!ec) udp_arrived.add();
      }
    }).detach();
  }

  std::shared_ptr<RelayTunnel> connect(const vonu_dozi_core::LocalKeyPair& keys) {
    auto f = asio::co_spawn(client_rt.executor(),
                            RelayTunnel::connect(server->local_endpoint(), keys, server->public_key()),
                            asio::use_future);
    auto t = f.get();
    if (!t) {
      std::fprintf(stderr, "relay_bench: %s\n", t.error().display().c_str());
      std::exit(1);
    }
    return *t;
  }

  static asio::awaitable<void> count_events(std::shared_ptr<RelayTunnel> t, Counter* arrived) {
    // Not `while (co_await ...)`: GCC 12 miscompiles a co_await in a loop condition.
    for (;;) {
      auto event = co_await t->next_event();
      if (!event) break;
      arrived->add();
    }
  }

  double relay_rate(uint64_t count) {
    return rate(relay_arrived, count, [&] { (void)a->send_packet(b_keys.public_key, payload); });
  }
  double direct_rate(uint64_t count) {
    return rate(udp_arrived, count, [&] { udp_tx.send_to(asio::buffer(payload), udp_to); });
  }

  static Env& get() {
    static Env* env = new Env();  // kept to the end of the process
    return *env;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_RelayVsDirect(benchmark::State& state) {
  Env& env = Env::get();
  env.relay_rate(2'000);  // warm up both paths
  env.direct_rate(2'000);
  std::vector<double> ratios, relay, direct;
  for (auto _ : state) {
    const double r = env.relay_rate(kBatch);
    const double d = env.direct_rate(kBatch);
    relay.push_back(r);
    direct.push_back(d);
    ratios.push_back(r / d);
  }
  state.counters["ratio"] = median(ratios);
  state.counters["relay_dps"] = median(relay);
  state.counters["direct_dps"] = median(direct);
}
BENCHMARK(BM_RelayVsDirect)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
