// The rule for a value taken from an upstream's body into a header.
#include "corvane/host/header_value.h"

#include <algorithm>

namespace corvane::host {
namespace {

constexpr std::string_view TOKEN_PUNCTUATION = "!#$%&'*+-.^_`|~";  // RFC 9110 tchar
constexpr std::string_view ID_PUNCTUATION = ":/=";

constexpr bool is_allowed_byte(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         TOKEN_PUNCTUATION.find(c) != std::string_view::npos ||
         ID_PUNCTUATION.find(c) != std::string_view::npos;
}

}  // namespace

bool is_safe_header_token(std::string_view value) noexcept {
  return !value.empty() && value.size() <= MAX_HEADER_TOKEN_SIZE &&
         std::all_of(value.begin(), value.end(), is_allowed_byte);
}

}  // namespace corvane::host
