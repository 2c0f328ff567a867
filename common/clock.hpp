// The monotonic clock that session ages and timeouts are measured on.
// Production reads std::chrono::steady_clock; tests install a clock they can
// move forward so that 120 s and 180 s thresholds are reached in milliseconds.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vonu_dozi_common {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

MonoTime mono_now();

// Replaces the clock for the whole process; an empty function restores the
// real one. Meant for tests only.
void set_mono_clock(std::function<MonoTime()> clock);

// A manual clock for tests: starts at the real now and moves only when told.
class FakeMonoClock {
 public:
  FakeMonoClock();   // installs itself
  ~FakeMonoClock();  // restores the real clock
  FakeMonoClock(const FakeMonoClock&) = delete;
  FakeMonoClock& operator=(const FakeMonoClock&) = delete;
  void advance(MonoClock::duration d);
  MonoTime now() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vonu_dozi_common
