// A wait that asks again and again whether what it waits for has come: the package locks, the
// clock's synchronisation, snapd's seeding.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kdr::sys {

// How such a wait goes: it asks every `interval`, for at most `budget` in all over the run, and
// tells `report` how it goes. The clock and the sleep can be replaced, so that tests take no
// time.
struct PolledWait {
  using Duration = std::chrono::steady_clock::duration;
  // Told on every question while the wait lasts: what it waits for and how long this wait has
  // lasted; told once more, with `over`, when it has ended without giving up (a wait that gives
  // up says so in its error).
  using Report = std::function<void(const std::string& what, Duration waited, bool over)>;

  Duration budget{};
  Duration interval = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(Duration)> sleep;  // empty: this thread sleeps
  Report report;
  Duration spent{};  // waited so far in this run, before the wait under way

  // What is left of the budget once this wait has lasted `waited`.
  Duration left(Duration waited) const { return budget - spent - waited; }
  // Whether nothing is left of it.
  bool exhausted(Duration waited) const { return left(waited) <= Duration::zero(); }
  // Tells the report, if there is one.
  void tell(const std::string& what, Duration waited, bool over) const {
    if (report) report(what, waited, over);
  }
  // Sleeps until the next question: `interval`, or what is left of the budget if that is less.
  void pause(Duration waited) const;
};

}  // namespace kdr::sys
