// The one rule for a value that a host takes from an upstream's body into a header of its
// answer (the platform's request_id as x-request-id): a short token that every HTTP/1.1 and
// HTTP/2 peer takes as it is, so that nothing an upstream writes can end a header, start
// another, or make a peer refuse the answer.
#pragma once

#include "corvane/standard.h"

#include <cstddef>
#include <string_view>

namespace corvane::host {

// The longest value sent (a UUID is 36 bytes).
inline constexpr std::size_t MAX_HEADER_TOKEN_SIZE = 128;

// Whether `value` may be sent as a header's value: 1 to MAX_HEADER_TOKEN_SIZE bytes, each an
// RFC 9110 token character (letters, digits and ! # $ % & ' * + - . ^ _ ` | ~) or one of
// ':', '/' and '=' (base64 and URN-style ids). So no space, control byte, DEL or byte beyond
// ASCII, and none of the separators that lists and quoted strings give a meaning
// (" ( ) , ; < > ? @ [ ] { } and the backslash). A value that fails is not sent at all: cut or
// escaped, it would be an id the upstream never gave.
//
// This is not the rule for the provider's api_key (upstream_authorization in image_request.cc,
// any printable ASCII without spaces, of any length), and the two are kept apart on purpose:
// this value comes from an upstream's answer, which nobody vouches for, and goes to a client
// and whatever proxies stand before it, so it is held to the narrowest shape an id takes, and
// failing costs only a header left out. The api_key is the operator's, read once when a route
// is configured, and goes to the upstream that issued it; it must go as it was issued (a key
// may be longer than 128 bytes or carry separators), and one that cannot is a configuration
// error, since leaving it out would send the request without its credentials.
[[nodiscard]] bool is_safe_header_token(std::string_view value) noexcept;

}  // namespace corvane::host
