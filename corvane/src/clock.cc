// The adapter's clock. The shipped module reads the system's real-time clock; the test module's
// build (CORVANE_TEST_CLOCK) reads a fixed time from the environment when one is given, so that
// tests can place the clock before 1970 or past 2106.
#include "clock.h"

#include <chrono>

#ifdef CORVANE_TEST_CLOCK
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "corvane/protocol/contract_violation.h"
#endif

namespace corvane::plugin {
namespace {

ClockReading read_system_clock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch < since_epoch.zero()) return unexpected(BeforeEpoch{});
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

#ifndef CORVANE_TEST_CLOCK

ClockReading read_clock() { return read_system_clock(); }

#else

// CORVANE_TEST_CLOCK_SECONDS: signed whole seconds since the Unix epoch, negative before it.
ClockReading read_clock() {
  const char* setting = std::getenv("CORVANE_TEST_CLOCK_SECONDS");
  if (setting == nullptr) return read_system_clock();
  const std::string_view text(setting);
  long long seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size())
    throw protocol::ContractViolation("CORVANE_TEST_CLOCK_SECONDS is not a whole number");
  if (seconds < 0) return unexpected(BeforeEpoch{});
  return static_cast<std::uint64_t>(seconds);
}

#endif

}  // namespace corvane::plugin
