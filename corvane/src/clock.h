// The real-time clock as the adapter reads it: whole seconds since the Unix epoch.
#pragma once

#include <cstdint>

#include "corvane/result.h"

namespace corvane::plugin {

// The clock read a time earlier than the Unix epoch.
struct BeforeEpoch {};

// Whole seconds since the Unix epoch, fractions dropped.
using ClockReading = Result<std::uint64_t, BeforeEpoch>;
using Clock = ClockReading (*)();

// The module's clock: the system's real-time clock. The test module's build reads a fixed time
// from CORVANE_TEST_CLOCK_SECONDS instead when it is set.
[[nodiscard]] ClockReading read_clock();

}  // namespace corvane::plugin
