// Why a read failed and where: the reasons with their one text each, and the line and column
// of a position. Private to the json layer; shared by the grammar and its scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "corvane/json/reader.h"

namespace corvane::json::grammar {

// Why a read failed. Each reason has one text, given by reason_text().
enum class Reason : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedCommaOrBracket,
  ExpectedCommaOrBrace,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterInString,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

constexpr std::string_view reason_text(Reason reason) noexcept {
  switch (reason) {
    case Reason::EofWhileParsingList: return "EOF while parsing a list";
    case Reason::EofWhileParsingObject: return "EOF while parsing an object";
    case Reason::EofWhileParsingString: return "EOF while parsing a string";
    case Reason::EofWhileParsingValue: return "EOF while parsing a value";
    case Reason::ExpectedColon: return "expected `:`";
    case Reason::ExpectedCommaOrBracket: return "expected `,` or `]`";
    case Reason::ExpectedCommaOrBrace: return "expected `,` or `}`";
    case Reason::ExpectedIdent: return "expected ident";
    case Reason::ExpectedValue: return "expected value";
    case Reason::InvalidEscape: return "invalid escape";
    case Reason::InvalidNumber: return "invalid number";
    case Reason::NumberOutOfRange: return "number out of range";
    case Reason::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Reason::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Reason::KeyMustBeAString: return "key must be a string";
    case Reason::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Reason::TrailingComma: return "trailing comma";
    case Reason::TrailingCharacters: return "trailing characters";
    case Reason::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Reason::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return {};  // not reached: every reason has its case above
}

// The error `reason` at position index `position`, as the grammar's fail_at() gives it. The line
// is 1 + the line feeds before the position, the column the bytes between the last of them and
// the position. Counted only when an error is raised, so that reading itself keeps no line count.
inline JsonParseError error_at(std::span<const std::byte> text, Reason reason,
                               std::size_t position) noexcept {
  const char* const begin = reinterpret_cast<const char*>(text.data());
  const char* const end = begin + position;
  std::uint64_t line = 1;
  const char* line_start = begin;
  for (const char* p = begin; p != end;) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (found == nullptr) break;
    ++line;
    line_start = static_cast<const char*>(found) + 1;
    p = line_start;
  }
  return JsonParseError{reason_text(reason), line, static_cast<std::uint64_t>(end - line_start)};
}

}  // namespace corvane::json::grammar
