// The data plane of an established tunnel.
//
// Tunnel::spawn takes the transport keys of a completed handshake, a packet
// device, the bound UDP socket the handshake used and the peer's address, and
// starts three tasks that share one SessionBundle:
//   tun_to_udp    reads IP packets from the device, seals them with the current
//                 session and sends them to the peer's address;
//   udp_to_tun    receives datagrams, opens transport messages and writes the
//                 packets to the device, answers the peer's handshake
//                 initiations (peer-started rekey) and hands handshake
//                 responses to the rekey driver;
//   rekey_driver  renews the session every 120 s (or 2^60 packets) and drops
//                 the previous one once it is 180 s old.
// spawn returns at once with a TunnelHandle; nothing waits for the tasks.
//
// Each task runs on its own strand of the socket's executor (the runtime's
// io_context). The bundle sits behind one mutex held for a single encrypt,
// decrypt or installation; the device has separate read and write locks, so a
// packet from the network is never held up by a read of the device, and no
// task holds two locks at once or any lock across I/O. Reading the device:
//   - a device with a readiness descriptor (the Linux TUN device) is read when
//     the descriptor is readable; nothing polls;
//   - the in-memory device, which never blocks, is read on the task's own
//     strand and tried again 5 ms after it answered WouldBlock;
//   - any other device is read on the blocking pool given in TunnelOptions
//     (a device that blocks, such as utun, waits there).
//
// Both directions move packets in batches, datagrams unchanged on the wire:
// tun_to_udp reads whatever the device holds (up to 64 packets), seals each
// and sends them with one UDP GSO send per run of equal sizes or one sendmmsg;
// udp_to_tun takes what the socket holds with one recvmmsg (with UDP GRO when
// available), handles every datagram in arrival order and hands the opened
// packets to the device's write_packets together, before any handshake
// datagram that follows them is handled. Per packet nothing changes: an
// encrypt, decrypt or transient send failure costs that packet alone.
//
// Stopping is cooperative: TunnelHandle::stop raises a flag and returns. The
// tasks notice it at their next turn, and a task waiting idle is woken at
// once; only a read already under way in a device that blocks completes first.
// Each task drops its references when it ends; the bundle, device and socket
// are released with the last holder.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include "dozi-core/handshake.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-core/session.hpp"
#include "dozi-core/trust.hpp"
#include "dozi-tun/tun_device.hpp"
#include "dozi-tunnel/error.hpp"
#include "dozi-tunnel/rekey.hpp"

namespace vonu_dozi_tunnel {

inline constexpr std::string_view kTunnelTarget = "vonu_dozi_tunnel::tunnel";

// Receive and read buffers hold this many bytes of datagram or packet.
inline constexpr size_t kPacketBufferSize = 1600;

// What callers (and tests) may replace; the defaults are the production values.
struct TunnelOptions {
  // Where reads of a device that may block run (one without a readiness
  // descriptor, other than the in-memory device). Required for such a device:
  // without a pool its reads would run on, and hold up, the runtime's threads.
  asio::thread_pool* blocking_pool = nullptr;
  // Longest idle wait of udp_to_tun before it looks at the stop flag again.
  std::chrono::milliseconds udp_poll{250};
  // Pause after a device without a readiness descriptor answered WouldBlock.
  std::chrono::milliseconds tun_retry{5};
  // How often the rekey driver looks at the bundle.
  std::chrono::milliseconds rekey_period{5000};
  // How long one rekey attempt waits for its response.
  std::chrono::milliseconds rekey_response_wait{kRekeyResponseWait};
  // Send to the source of the last initiation the tunnel answered instead of
  // the address given at spawn. Off by default: the app's tunnel keeps its
  // peer's address. The answering peer tool turns it on, as its initiator
  // comes back from a new port every time it connects again.
  bool follow_initiator = false;
  // Initiation timestamps accepted before the tunnel started (the initiation
  // that led to it), so that a replay of those is refused too.
  TimestampTable accepted_timestamps;
  // Let the kernel split and merge datagrams: UDP GSO for runs of equally
  // sized datagrams sent together, UDP GRO for receiving, each where the
  // kernel offers it. Off, batches still go with one sendmmsg / recvmmsg
  // each. Either way every packet is one datagram on the wire.
  bool udp_offload = true;
};

// A boolean raised by one thread and noticed by tasks, which are woken from an
// idle wait when it is raised. Used for the stop flag (read without taking it)
// and for the rekey wake-up signal (taken, so each raise wakes once). Safe
// from any thread; the flag itself has no ordering guarantees (relaxed).
class Signal {
 public:
  bool is_set() const { return flag_.load(std::memory_order_relaxed); }
  // Raises the flag and wakes every subscribed task.
  void raise();
  // Reads and clears the flag in one step.
  bool take() { return flag_.exchange(false, std::memory_order_relaxed); }
  // The alarm is rung on every later raise; expired alarms are skipped.
  void subscribe(std::weak_ptr<TaskAlarm> alarm);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<TaskAlarm>> alarms_;
};

// The tunnel's SessionBundle behind its mutex. with() runs `f` on the bundle
// under the lock; `f` must not block or wait. Safe from any thread.
class SharedBundle {
 public:
  explicit SharedBundle(vonu_dozi_core::SessionBundle bundle) : bundle_(std::move(bundle)) {}

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(bundle_);
  }

 private:
  std::mutex mu_;
  vonu_dozi_core::SessionBundle bundle_;
};

enum class TunnelTask { TunToUdp = 0, UdpToTun = 1, RekeyDriver = 2 };

namespace detail {
struct TaskStates {
  std::array<std::atomic<bool>, 3> running{};
};
}  // namespace detail

// What the owner of a running tunnel keeps: shared references to the stop
// flag, the rekey-request flag, the rekey wake-up signal and the session
// bundle, plus whether each task still runs. Copies share the same tunnel;
// dropping every copy does not stop it, only stop() does. Safe from any
// thread.
class TunnelHandle {
 public:
  // Raises the stop flag and returns at once.
  void stop() const { stop_->raise(); }
  // Asks the rekey driver for a rekey now (sets the request flag and wakes it).
  void request_rekey() const;

  bool running(TunnelTask task) const {
    return tasks_->running[static_cast<size_t>(task)].load(std::memory_order_acquire);
  }

  const std::shared_ptr<Signal>& stop_flag() const { return stop_; }
  const std::shared_ptr<std::atomic<bool>>& rekey_request() const { return rekey_request_; }
  const std::shared_ptr<Signal>& rekey_wake() const { return rekey_wake_; }
  const std::shared_ptr<SharedBundle>& bundle() const { return bundle_; }

 private:
  friend class Tunnel;

  std::shared_ptr<Signal> stop_;
  std::shared_ptr<std::atomic<bool>> rekey_request_;
  std::shared_ptr<Signal> rekey_wake_;
  std::shared_ptr<SharedBundle> bundle_;
  std::shared_ptr<detail::TaskStates> tasks_;
};

class Tunnel {
 public:
  // Makes a Session from the keys, puts it as current in a new bundle and
  // calls spawn_with_bundle. Cannot fail.
  static TunnelHandle spawn(SessionKeys keys, LocalKeyPair local, Key32 peer_static,
                            std::shared_ptr<const vonu_dozi_core::PeerTrust> trust,
                            std::unique_ptr<vonu_dozi_tun::TunDevice> tun, Udp::socket socket, Udp::endpoint peer,
                            TunnelOptions options = {});

  // Starts tun_to_udp, udp_to_tun and rekey_driver on the socket's executor
  // and returns. Initiations are answered only from `peer_static`, and only
  // while `trust` (null: nobody) accepts that key. The socket is switched to
  // non-blocking mode. May be called from any thread.
  static TunnelHandle spawn_with_bundle(vonu_dozi_core::SessionBundle bundle, LocalKeyPair local, Key32 peer_static,
                                        std::shared_ptr<const vonu_dozi_core::PeerTrust> trust,
                                        std::unique_ptr<vonu_dozi_tun::TunDevice> tun, Udp::socket socket,
                                        Udp::endpoint peer, TunnelOptions options = {});
};

}  // namespace vonu_dozi_tunnel
