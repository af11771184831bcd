// Base64 encoding and strict decoding.
#include "base64.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::host {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decoding_table() {
  std::array<std::uint8_t, 256> table{};
  for (std::uint8_t& entry : table) entry = NOT_IN_ALPHABET;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i)
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr std::array<std::uint8_t, 256> DECODING_TABLE = make_decoding_table();

std::string at_offset(std::string_view what, std::size_t offset) {
  return std::string(what) + " at offset " + std::to_string(offset);
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; bytes.size() - i >= 3; i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    text += ALPHABET[group >> 18 & 0x3F];
    text += ALPHABET[group >> 12 & 0x3F];
    text += ALPHABET[group >> 6 & 0x3F];
    text += ALPHABET[group & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t group = byte(i) << 16;
    text += ALPHABET[group >> 18 & 0x3F];
    text += ALPHABET[group >> 12 & 0x3F];
    text += "==";
  } else if (rest == 2) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    text += ALPHABET[group >> 18 & 0x3F];
    text += ALPHABET[group >> 12 & 0x3F];
    text += ALPHABET[group >> 6 & 0x3F];
    text += '=';
  }
  return text;
}

Result<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return unexpected("length " + std::to_string(text.size()) + " is not a multiple of 4");
  // Padding may only end the text: one '=' leaves two bytes of the last group, two leave one.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    std::uint8_t sextet = DECODING_TABLE[static_cast<unsigned char>(text[i])];
    if (sextet == NOT_IN_ALPHABET)
      return unexpected(at_offset(text[i] == '=' ? "misplaced padding" : "invalid character", i));
    group = group << 6 | sextet;
    if (i % 4 == 3) {
      bytes += static_cast<char>(group >> 16 & 0xFF);
      bytes += static_cast<char>(group >> 8 & 0xFF);
      bytes += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  // The last group's unused low bits must be zero, or two texts would decode to the same bytes.
  if (padding == 2) {
    if ((group & 0x0F) != 0) return unexpected(at_offset("non-zero padding bits", data_end - 1));
    bytes += static_cast<char>(group >> 4 & 0xFF);
  } else if (padding == 1) {
    if ((group & 0x03) != 0) return unexpected(at_offset("non-zero padding bits", data_end - 1));
    bytes += static_cast<char>(group >> 10 & 0xFF);
    bytes += static_cast<char>(group >> 2 & 0xFF);
  }
  return bytes;
}

}  // namespace corvane::host
