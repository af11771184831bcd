// Base64 of the standard alphabet with padding (RFC 4648, section 4), for the bodies that the
// command-line host replays and reports.
#pragma once

#include <string>
#include <string_view>

#include "corvane/result.h"

namespace corvane::host {

// The padded encoding of `bytes`: four characters for every three bytes, the last group padded
// with '='.
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// Decodes strictly: only the 64 characters of the alphabet, a length that is a multiple of four,
// '=' only as the last one or two characters, and zero bits wherever padding cuts a character
// short, so that every byte sequence has exactly one accepted text. No white space is skipped.
// The error says what is wrong and at which offset.
[[nodiscard]] Result<std::string, std::string> decode_base64(std::string_view text);

}  // namespace corvane::host
