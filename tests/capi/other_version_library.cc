// A stand-in for the C library of another version, for the bindings' check when they load it:
// it exports corvane_version() alone, which gives the value of CORVANE_FAKE_VERSION, or "9.0.0"
// when that is not set.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char* corvane_version();

extern "C" const char* corvane_version() {
  const char* version = std::getenv("CORVANE_FAKE_VERSION");
  return version != nullptr ? version : "9.0.0";
}
