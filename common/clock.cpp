/*
 * Lets tests swap the process-wide monotonic clock. mono_now checks an atomic flag first, so with
 * no fake installed it reads steady_clock without taking the mutex. Otherwise it copies the
 * shared_ptr under the lock and calls the function outside it, so a concurrent set_mono_clock
 * cannot free the function mid-call. FakeMonoClock installs a closure over its shared State when
 * built and restores the real clock when destroyed.
 */
#include "common/clock.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace vonu_dozi_common {
namespace {
std::mutex g_mu;
std::shared_ptr<std::function<MonoTime()>> g_clock;  // null: real clock
std::atomic<bool> g_has_fake{false};
}  // namespace

MonoTime mono_now() {
  if (!g_has_fake.load(std::memory_order_acquire)) return MonoClock::now();
  std::shared_ptr<std::function<MonoTime()>> c;
  {
    std::lock_guard lk(g_mu);
    c = g_clock;
  }
  return c ? (*c)() : MonoClock::now();
}

void set_mono_clock(std::function<MonoTime()> clock) {
  std::lock_guard lk(g_mu);
  if (clock) {
    g_clock = std::make_shared<std::function<MonoTime()>>(std::move(clock));
    g_has_fake.store(true, std::memory_order_release);
  } else {
    g_clock.reset();
    g_has_fake.store(false, std::memory_order_release);
  }
}

struct FakeMonoClock::State {
  // Held as raw ticks in an atomic so that advance and now may run on different threads.
  std::atomic<MonoClock::rep> offset{0};
  MonoTime base = MonoClock::now();
};

FakeMonoClock::FakeMonoClock() : state_(std::make_shared<State>()) {
  auto s = state_;
  set_mono_clock([s] { return s->base + MonoClock::duration(s->offset.load()); });
}

FakeMonoClock::~FakeMonoClock() {
  set_mono_clock({});
}

void FakeMonoClock::advance(MonoClock::duration d) { state_->offset.fetch_add(d.count()); }

MonoTime FakeMonoClock::now() const {
  return state_->base + MonoClock::duration(state_->offset.load());
}

}  // namespace vonu_dozi_common
