// What the fuzzers share: a check that reports the broken property and aborts, so that libFuzzer
// (or the replay main) stops on it and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane::fuzz {

[[noreturn]] inline void property_broken(const char* property, const char* file, int line,
                                         std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, property);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace corvane::fuzz

// Aborts with the condition's text (and an optional detail string) when `condition` is false.
#define CORVANE_FUZZ_CHECK(condition, ...)                                                      \
  do {                                                                                          \
    if (!(condition))                                                                           \
      ::corvane::fuzz::property_broken(#condition, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)
