// The JSON grammar: one forward pass over text where it lies, with no copy of it and no
// backtracking, reporting each thing it reads to a consumer. Private to the json layer; the
// document builder (document_builder.h) and the path follower (path_reader.cc) are its two
// consumers, so that both accept the same texts with the same errors at the same positions.
//
// This file holds the descent alone. Its parts live beside it: reasons.h (why a read failed,
// and where), byte_scan.h (the byte tables and the scan of a string's plain bytes),
// number_scan.h (one number), utf8_window.h (which strings need a UTF-8 check of their own).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "byte_scan.h"
#include "corvane/json/reader.h"
#include "number_scan.h"
#include "reasons.h"
#include "structural_index.h"
#include "utf8_codec.h"
#include "utf8_window.h"

namespace corvane::json::grammar {

// ---- What a consumer provides -----------------------------------------------------------------

// What a consumer of the grammar provides. The grammar calls, in text order:
// - null_value(), bool_value(b), unsigned_value(u), signed_value(i) (negative integers only),
//   double_value(d), string_value(content) for each scalar value;
// - begin_array() ... end_array() and begin_object() ... end_object() around a container's
//   contents; inside an object each member is key(content) followed by its value.
// A value is reported only once it has been read whole and found valid (a string after its
// closing quote and its UTF-8 check, a number after its last byte); a container's begin comes
// after its nesting check, its end at its closing bracket. After an error nothing more is
// reported and read() returns the error: whatever the consumer built by then is to be dropped.
//
// Strings: at the opening quote of a string value the grammar asks wants_string_value(), and of
// a key wants_key(). When the answer is true, `content` is the decoded content (escapes
// replaced); when false the string is still read and checked with the same errors, but not
// decoded, and `content` is empty. `storage` says where `content` lies, so that no consumer has
// to work it out: Storage::Text when the string has no escape (it lives as long as the text),
// Storage::Scratch when it was decoded into the grammar's scratch buffer (valid only during the
// call; the next string reuses it). A consumer that keeps a decoded string value may instead
// provide decoded_string_value(scratch), which the grammar then calls with the buffer itself:
// the consumer may swap it for a buffer of its own, which the grammar goes on with, so that the
// kept string costs no copy and no allocation of its own.
//
// Numbers: a consumer may also provide wants_number() and skipped_number(). At a number's first
// byte the grammar then asks wants_number(); when false, the number is still read and checked
// with the same errors, but its value is computed only where its range must be (an exponent, or
// more integer digits than a double's range has), and it is reported by skipped_number() or,
// when computed, by its value's callback.
//
// A consumer that provides skipped_numbers() as well lets the grammar check a run of an array's
// elements that are numbers it does not want at once, all of them valid, and report the run by
// that one call in place of a skipped_number() for each.
//
// Callbacks may throw (std::bad_alloc); the exception leaves read() with nothing to release.
enum class Storage : bool { Text, Scratch };

template <typename C>
concept Consumer = requires(C& consumer, bool boolean, std::uint64_t unsigned_integer,
                            std::int64_t signed_integer, double real, std::string_view content,
                            Storage storage) {
  consumer.null_value();
  consumer.bool_value(boolean);
  consumer.unsigned_value(unsigned_integer);
  consumer.signed_value(signed_integer);
  consumer.double_value(real);
  { consumer.wants_string_value() } -> std::convertible_to<bool>;
  consumer.string_value(content, storage);
  consumer.begin_array();
  consumer.end_array();
  consumer.begin_object();
  { consumer.wants_key() } -> std::convertible_to<bool>;
  consumer.key(content, storage);
  consumer.end_object();
};

// ---- The descent ------------------------------------------------------------------------------

// One read of one text: the recursive descent over it. Recursion is bounded by the nesting
// limit.
template <Consumer C>
class TextReader {
 public:
  TextReader(std::span<const std::byte> text, C& consumer, structural::Classifier classify,
             structural::Indexing indexing) noexcept
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        end_(begin_ + text.size()),
        p_(begin_),
        consumer_(consumer),
        indexed_(indexing == structural::Indexing::FromStart),
        may_index_(indexing != structural::Indexing::Never),
        index_(begin_, end_, classify),
        utf8_(begin_, end_) {}

  // Reads the whole text as one value between optional whitespace. False at the first error,
  // whose reason and position index are then reason() and position().
  [[nodiscard]] bool read_text() {
    skip_whitespace();
    if (!value()) return false;
    skip_whitespace();
    if (p_ != end_) return fail_at(p_, Reason::TrailingCharacters);
    return true;
  }

  [[nodiscard]] Reason reason() const noexcept { return reason_; }
  [[nodiscard]] std::size_t position() const noexcept { return position_; }

 private:
  using Byte = unsigned char;

  // Opening an array or object takes one from the budget; reaching 0 is an error, so 127
  // containers may be open at once.
  static constexpr int DEPTH_BUDGET = 128;

  // The error `reason` at the byte at fault `at`, or at the end of the text when `at` is end_.
  // The one statement of the position rule: the index of the byte at fault plus 1, or the text's
  // size at its end.
  bool fail_at(const Byte* at, Reason reason) noexcept {
    reason_ = reason;
    position_ = static_cast<std::size_t>(at - begin_) + (at != end_ ? 1 : 0);
    return false;
  }
  bool fail_at_end(Reason reason) noexcept { return fail_at(end_, reason); }

  // Outside strings the next token byte from p_ on is the first byte that is not whitespace
  // (structural_index.h). Whitespace is below 0x21, and so are the other control bytes, which are
  // tokens: the index answers for them all, and a byte above 0x20 needs no question.
  //
  // With Indexing::AtWhitespace the index starts at the first run of two or more whitespace
  // bytes; a single one (a space after a colon, a text's last line feed) is stepped over by hand.
  // Before then the grammar reads byte by byte, after it by the index; the index's first chunk
  // then starts at the text's beginning, so that its carries are those of the whole text.
  //
  // Only the first question is inline; the rest, and every call of the index, lies out of line
  // (whitespace_from_here, indexed_string_stop), away from the descent's code. Inlined at each of
  // the descent's places, the index's search had grown value() from 2.1 KB of code to 4.6 KB
  // (2.3 KB now), and the whole request on the compact answers, which never reach the index,
  // lost what the fewer instructions had gained: in one-run comparisons beside the build with it
  // inline, 0.94-0.96 of its time on scale/64k. The price is a call per token after whitespace
  // once the index is on: 5 % more instructions in read_string_at on indented texts (cachegrind,
  // 0.6 KB and 85 KB), 2.5 % fewer on a compact one.
  void skip_whitespace() noexcept {
    if (p_ == end_ || *p_ > ' ') return;
    whitespace_from_here();
  }

  // skip_whitespace() at a byte below 0x21.
  [[gnu::noinline]] void whitespace_from_here() noexcept {
    if (!indexed_) {
      if (!is_whitespace(*p_)) return;
      ++p_;
      if (p_ == end_ || !is_whitespace(*p_)) return;
      if (!may_index_) {
        do ++p_;
        while (p_ != end_ && is_whitespace(*p_));
        return;
      }
      indexed_ = true;
    }
    p_ = index_.next(p_);
  }

  // Inside a string, the first `"`, `\\` or byte below 0x20 from p_ on, or end_. With NOTE_HIGH
  // the scan also makes `high` nonzero when a byte above 0x7F lies before the stop; the index
  // does not say, so by it `high` is made nonzero at once.
  template <bool NOTE_HIGH>
  [[nodiscard]] const Byte* string_stop(std::uint64_t& high) noexcept {
    if (indexed_) {
      high = 1;
      return indexed_string_stop();
    }
    if constexpr (NOTE_HIGH) return scan_string_plain<true>(p_, end_, &high);
    return scan_string_plain(p_, end_);
  }
  [[gnu::noinline]] const Byte* indexed_string_stop() noexcept { return index_.next(p_); }

  // The stops of 64 bytes of the string being read, from `base` on (null: none kept, before the
  // first scan and once fewer than 64 bytes remain). A stop passed over by an escape (the second
  // `\` of `\\`, the `"` of `\"`) lies before the next position asked from and is shifted out.
  struct StopWindow {
    const Byte* base = nullptr;
    std::uint64_t stops = 0;
    std::uint64_t high = 0;
  };

  // string_stop() for string(), which asks again after each escape: the stops of 64 bytes are
  // found at once and kept, so that after an escape the next stop, when it lies in the same 64
  // bytes, comes from the mask already made, with no load and no loop whose end the CPU must
  // guess. On the answers an escape comes every 38 bytes, most of them inside long strings.
  // Beside the build with the 16-byte scan (one run, a driver reading each text N times):
  // read_string_at on answer_64k 0.87-0.88 of its time, answer_4m 0.93-0.97, the instructions
  // about the same (cachegrind: 0.99). Before the index starts only; the index answers the same
  // question from its own masks.
  template <bool NOTE_HIGH>
  [[nodiscard, gnu::always_inline]] const Byte* next_string_stop(StopWindow& window,
                                                                 std::uint64_t& high) noexcept {
#if CORVANE_JSON_SSE2
    if (!indexed_) {
      const Byte* p = p_;
      if (window.base != nullptr) {
        const auto offset = static_cast<std::size_t>(p_ - window.base);
        if (offset < 64) {
          const std::uint64_t ahead = window.stops >> offset;
          if (ahead != 0) {
            if constexpr (NOTE_HIGH) high |= (window.high >> offset) & ((ahead & (0 - ahead)) - 1);
            return p_ + std::countr_zero(ahead);
          }
          // No stop in the rest of the 64 bytes: the scan goes on after them.
          if constexpr (NOTE_HIGH) high |= window.high >> offset;
          p = window.base + 64;
        }
      }
      while (end_ - p >= 64) {
        string_stops_64(p, window.stops, window.high);
        if (window.stops != 0) {
          window.base = p;
          if constexpr (NOTE_HIGH) high |= window.high & ((window.stops & (0 - window.stops)) - 1);
          return p + std::countr_zero(window.stops);
        }
        if constexpr (NOTE_HIGH) high |= window.high;
        p += 64;
      }
      window.base = nullptr;
      if constexpr (NOTE_HIGH) return scan_string_plain<true>(p, end_, &high);
      return scan_string_plain(p, end_);
    }
#else
    (void)window;
#endif
    return string_stop<NOTE_HIGH>(high);
  }

  // The value that starts at p_, where whitespace has been skipped.
  bool value() {
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingValue);
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        consumer_.null_value();
        return true;
      case 't':
        if (!literal("true")) return false;
        consumer_.bool_value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        consumer_.bool_value(false);
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if constexpr (requires { consumer_.wants_number(); }) {
          if (!consumer_.wants_number()) return scan_number<false>(p_, end_, *this);
        }
        return scan_number<true>(p_, end_, *this);
      case '"': return string_here<false>();
      case '[': return array();
      case '{': return object();
      default: return fail_at(p_, Reason::ExpectedValue);
    }
  }

  // The literal `word`, whose first letter is at p_.
  bool literal(std::string_view word) noexcept {
    ++p_;
    for (const char letter : word.substr(1)) {
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingValue);
      if (*p_ != static_cast<Byte>(letter)) return fail_at(p_, Reason::ExpectedIdent);
      ++p_;
    }
    return true;
  }

  // ---- Numbers, as scan_number() reports them ------------------------------------------------
  // Public only as scan_number()'s NumberOut; nothing else calls them.
 public:
  bool unsigned_number(const Byte* end, std::uint64_t value) {
    p_ = end;
    consumer_.unsigned_value(value);
    return true;
  }
  bool signed_number(const Byte* end, std::int64_t value) {
    p_ = end;
    consumer_.signed_value(value);
    return true;
  }
  bool double_number(const Byte* end, double value) {
    p_ = end;
    consumer_.double_value(value);
    return true;
  }
  bool skipped_number(const Byte* end, bool fraction) {
    p_ = end;
    fractions_ = fraction;
    if constexpr (requires { consumer_.skipped_number(); }) consumer_.skipped_number();
    return true;
  }
  bool number_fault(Reason reason, const Byte* at) noexcept { return fail_at(at, reason); }

 private:
  // ---- Strings --------------------------------------------------------------------------------

  // The string whose opening quote is at p_, as string() reads it: a short one of printable
  // ASCII without escapes here, inline, every other by string(), which starts again at the
  // opening quote. Such a string has nothing to fail, to decode or to check as UTF-8, so both
  // ways report the same; it leaves the UTF-8 window where it is (utf8_window.h).
  template <bool KEY>
  [[gnu::always_inline]] bool string_here() {
    const bool decode = KEY ? consumer_.wants_key() : consumer_.wants_string_value();
    const Byte* const first = p_ + 1;
    if (const Byte* const quote = short_ascii_string_end(first, end_)) {
      p_ = quote + 1;
      report_string<KEY>(decode ? std::string_view(reinterpret_cast<const char*>(first),
                                                   static_cast<std::size_t>(quote - first))
                                : std::string_view(),
                         Storage::Text);
      return true;
    }
    // Only a string that starts past the UTF-8 window is scanned for bytes above 0x7F: one
    // inside it costs the window nothing, and on the large answers, full of non-ASCII text, the
    // notes for every string took 1.5 % more instructions (answer_64k and answer_4m).
    if (utf8_.reaches_past(first)) return string<KEY, false>(decode);
    return string<KEY, true>(decode);
  }

  // The string whose opening quote is at p_, reported to the consumer as a key (KEY) or a value;
  // p_ ends after its closing quote. With `decode` the content reported is the decoded content,
  // where it lies: the text itself when there is no escape, else scratch_; without, it is empty.
  // An escape always yields whole characters, so the decoded content is well-formed exactly when
  // every run of raw bytes is, which the UTF-8 window answers at the closing quote (unless the
  // scan met no raw byte above 0x7F).
  //
  // Kept out of line: inlined into value() and object(), it made their number paths slower
  // (parse_json took 5 % more instructions on the number-heavy corpus).
  template <bool KEY, bool NOTE_HIGH>
  [[gnu::noinline]] bool string(bool decode) {
    ++p_;
    const Byte* const first = p_;
    bool escaped = false;
    // Nonzero once a raw byte above 0x7F may have been passed (from the start without NOTE_HIGH).
    std::uint64_t high = NOTE_HIGH ? 0 : 1;
    StopWindow window;
    for (;;) {
      const Byte* const run = p_;
      p_ = next_string_stop<NOTE_HIGH>(window, high);
      if (decode && escaped) append(run, p_);
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
      if (*p_ == '"') break;
      if (*p_ != '\\') return fail_at(p_, Reason::ControlCharacterInString);
      if (decode && !escaped) {
        scratch_.clear();
        // Room for the content up to the next quote, at once: decoding never lengthens it, so
        // the buffer grows again only past an escaped quote.
        if (const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_))) {
          scratch_.reserve(static_cast<std::size_t>(static_cast<const Byte*>(quote) - first));
        }
        append(first, p_);
        escaped = true;
      }
      if (!escape(decode)) return false;
    }
    // Content of raw ASCII (escapes are ASCII too) is well-formed without the window's check:
    // on the compact answers, all of whose strings are ASCII, the window's block check took
    // about 230 instructions per read.
    if (high != 0 && !utf8_.well_formed(first, p_)) [[unlikely]] {
      return fail_at(p_, Reason::InvalidUnicodeCodePoint);
    }
    const Byte* const last = p_;
    ++p_;
    if (decode && escaped) {
      report_string<KEY>(scratch_, Storage::Scratch);
    } else {
      report_string<KEY>(decode ? std::string_view(reinterpret_cast<const char*>(first),
                                                   static_cast<std::size_t>(last - first))
                                : std::string_view(),
                         Storage::Text);
    }
    return true;
  }

  // Each report names where its content lies at the call, so that no consumer has to work it out
  // (and no out-parameter carries it back).
  template <bool KEY>
  void report_string(std::string& decoded, Storage storage) {
    if constexpr (!KEY && requires { consumer_.decoded_string_value(decoded); }) {
      consumer_.decoded_string_value(decoded);
    } else {
      report_string<KEY>(std::string_view(decoded), storage);
    }
  }
  template <bool KEY>
  void report_string(std::string_view content, Storage storage) {
    if constexpr (KEY) {
      consumer_.key(content, storage);
    } else {
      consumer_.string_value(content, storage);
    }
  }

  void append(const Byte* from, const Byte* to) {
    scratch_.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
  }

  // The escape whose backslash is at p_. Always inlined into string(): with two forms of
  // string() for each of keys and values, GCC stopped inlining it there, and a call per escape
  // made read_string_at take 9 % more instructions on answer_64k.
  [[gnu::always_inline]] bool escape(bool decode) {
    ++p_;
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
    if (*p_ == 'u') return unicode_escape(decode);
    const char decoded = ESCAPED[*p_];
    if (decoded == 0) return fail_at(p_, Reason::InvalidEscape);
    ++p_;
    if (decode) scratch_.push_back(decoded);
    return true;
  }

  // The \u escape whose `u` is at p_, and the second of a surrogate pair.
  bool unicode_escape(bool decode) {
    ++p_;
    // Undecoded, a code unit outside the surrogates needs no value: its four digits are tested
    // at once. Any other (a surrogate, a fault, the text's end) is read as below.
    if (!decode && end_ - p_ >= 4 && four_hex_digits_no_surrogate(p_)) {
      p_ += 4;
      return true;
    }
    std::uint32_t unit = 0;
    if (!code_unit(unit)) return false;
    std::uint32_t code_point = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(p_ - 1, Reason::LoneLeadingSurrogate);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
      if (*p_ != '\\') return fail_at(p_, Reason::UnexpectedEndOfHexEscape);
      ++p_;
      if (p_ == end_) return fail_at_end(Reason::EofWhileParsingString);
      if (*p_ != 'u') return fail_at(p_, Reason::UnexpectedEndOfHexEscape);
      ++p_;
      std::uint32_t trail = 0;
      if (!code_unit(trail)) return false;
      if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(p_ - 1, Reason::LoneLeadingSurrogate);
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    if (decode) utf8::append(scratch_, code_point);
    return true;
  }

  // The four hex digits at p_ as a code unit; p_ ends after them. All four are read before a
  // bad one is reported, at the fourth.
  bool code_unit(std::uint32_t& unit) noexcept {
    if (end_ - p_ < 4) return fail_at_end(Reason::EofWhileParsingString);
    unit = 0;
    bool hex = true;
    for (int k = 0; k < 4; ++k) {
      const std::int8_t digit = HEX_VALUES[p_[k]];
      hex = hex && digit >= 0;
      unit = unit << 4 | static_cast<std::uint32_t>(digit & 0xF);
    }
    if (!hex) return fail_at(p_ + 3, Reason::InvalidEscape);
    p_ += 4;
    return true;
  }

  // ---- Containers -----------------------------------------------------------------------------

  // Takes one from the depth budget at the `[` or `{` at p_.
  bool open_container() noexcept {
    if (--depth_budget_ == 0) return fail_at(p_, Reason::RecursionLimitExceeded);
    ++p_;
    return true;
  }

  // What follows an element of an array or a member of an object, from p_ on: the container's
  // closing `close` (`closed`, p_ stays on it), or a comma and, after whitespace, the start of
  // the next item (p_ on it), which is neither the end of the text nor `close` (no trailing
  // comma). False at a fault.
  bool after_item(Byte close, Reason at_end, Reason expected, bool& closed) noexcept {
    skip_whitespace();
    if (p_ == end_) return fail_at_end(at_end);
    closed = *p_ == close;
    if (closed) return true;
    if (*p_ != ',') return fail_at(p_, expected);
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingValue);
    if (*p_ == close) return fail_at(p_, Reason::TrailingComma);
    return true;
  }

  // The array whose `[` is at p_.
  bool array() {
    if (!open_container()) return false;
    consumer_.begin_array();
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingList);
    if (*p_ != ']') {
      // Runs of numbers are tried from the third element on, and no more once a try took
      // nothing (runs: below).
      int run_tries = -1;
      for (;;) {
        if (!item_value()) return false;
        bool closed = false;
        if (!after_item(']', Reason::EofWhileParsingList, Reason::ExpectedCommaOrBracket, closed)) {
          return false;
        }
        if (closed) break;
        if constexpr (requires { consumer_.skipped_numbers(); }) {
          if (run_tries >= 0 && (is_digit(*p_) || *p_ == '-') && !consumer_.wants_number()) {
            if (!number_run()) run_tries = -2;
          }
          ++run_tries;
        }
      }
    }
    ++p_;
    ++depth_budget_;
    consumer_.end_array();
    return true;
  }

  // A run of elements that are numbers the consumer does not want, from p_ (an element's first
  // byte) on, taken at once by plain_number_run() (number_scan.h) and reported by one
  // skipped_numbers(); p_ ends on the first element not taken. False when none was. Not for an
  // array's first two elements: the pairs of coordinates, the commonest arrays of numbers, hold
  // no run, and tried from the second element on, read_string_at on numbers_2m took 1.58 times
  // the time (1.37-1.41 GB/s against 2.17-2.23 in one run), for 0.96-0.99 of it on answer_64k.
  [[gnu::noinline]] bool number_run() {
    const Byte* const run_end = plain_number_run(p_, end_, fractions_);
    if (run_end == p_) return false;
    p_ = run_end;
    consumer_.skipped_numbers();
    return true;
  }

  // An element's or a member's value, at p_: a string, and a number the consumer does not want,
  // read here without the call of value() (the commonest values of the answers).
  [[gnu::always_inline]] bool item_value() {
    if (p_ != end_) {
      if (*p_ == '"') return string_here<false>();
      if constexpr (requires { consumer_.wants_number(); }) {
        if ((is_digit(*p_) || *p_ == '-') && !consumer_.wants_number()) {
          // After a number with a fraction, the next is first tried in one load
          // (short_plain_number_end: why only then is measured there).
          if (fractions_) {
            bool fraction = false;
            if (const Byte* const number_end = short_plain_number_end(p_, end_, fraction)) {
              return skipped_number(number_end, fraction);
            }
          }
          return scan_number<false>(p_, end_, *this);
        }
      }
    }
    return value();
  }

  // The object whose `{` is at p_.
  bool object() {
    if (!open_container()) return false;
    consumer_.begin_object();
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Reason::EofWhileParsingObject);
    if (*p_ != '}') {
      if (*p_ != '"') return fail_at(p_, Reason::KeyMustBeAString);
      for (;;) {
        if (!string_here<true>()) return false;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Reason::EofWhileParsingObject);
        if (*p_ != ':') return fail_at(p_, Reason::ExpectedColon);
        ++p_;
        skip_whitespace();
        if (!item_value()) return false;
        bool closed = false;
        if (!after_item('}', Reason::EofWhileParsingObject, Reason::ExpectedCommaOrBrace, closed)) {
          return false;
        }
        if (closed) break;
        if (*p_ != '"') return fail_at(p_, Reason::KeyMustBeAString);
      }
    }
    ++p_;
    ++depth_budget_;
    consumer_.end_object();
    return true;
  }

  const Byte* const begin_;
  const Byte* const end_;
  const Byte* p_;
  C& consumer_;
  // Whether the structural index finds the tokens from here on; until it does, the bytes are
  // looked at one by one (whitespace) or sixteen at a time (a string's plain bytes). may_index_:
  // whether it may start at a run of whitespace.
  bool indexed_;
  const bool may_index_;
  structural::StructuralIndex index_;
  std::string scratch_;  // decoded content of the current string, when it has escapes
  int depth_budget_ = DEPTH_BUDGET;
  // Whether the last number skipped had a fraction: the next one is then first tried in one load.
  bool fractions_ = false;
  Utf8Window utf8_;
  Reason reason_ = Reason::ExpectedValue;
  std::size_t position_ = 0;
};

// Reads `text` as exactly one JSON value between optional whitespace, reporting what it reads to
// `consumer`. Returns the first error with its line and column, or nothing when the whole text
// was read: `if (auto error = grammar::read(text, consumer, classify, indexing)) ...`.
// `classify` is the structural index's kernel and `indexing` when it is used (structural_index.h);
// every kernel and every choice give the same result for every text.
template <Consumer C>
[[nodiscard]] std::optional<JsonParseError> read(std::span<const std::byte> text, C& consumer,
                                                 structural::Classifier classify,
                                                 structural::Indexing indexing) {
  TextReader<C> reader(text, consumer, classify, indexing);
  if (!reader.read_text()) return error_at(text, reader.reason(), reader.position());
  return std::nullopt;
}

}  // namespace corvane::json::grammar
