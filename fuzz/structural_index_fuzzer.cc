// Property: the structural index, and so the reader, does not depend on the kernel that makes
// it, nor on where a text lies against the 64-byte blocks and the end of its buffer.
// - With every kernel this CPU runs, the token bytes that the index gives, one after another,
//   are those of a model that goes byte by byte (inside a string or not, escaped or not), for
//   the text after each number of spaces from 0 to 63, so that every byte, and every fault, is
//   met at every offset of a block.
// - parse_json and read_string_at give with every kernel, with the index from the first byte and
//   from the first run of whitespace on (Indexing), what they give without the index.
// - The text after k spaces reads as the text does: the same value, or the same error with its
//   column k further on when it is on the first line.
// Every text lies at the very end of a buffer of its own size, so that a read past it is a fault
// for AddressSanitizer. Long texts (expanded_text.h) cross the index's 4 KB chunks; above
// SHIFTED_ALL bytes only the first and last of the 64 offsets are tried, to keep each run short.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/path_reader.h"
#include "corvane/json/reader.h"
#include "expanded_text.h"
#include "fuzz_check.h"
#include "readers.h"
#include "structural_index.h"
#include "structural_index_model.h"

namespace {

namespace json = corvane::json;
namespace structural = corvane::json::structural;

constexpr std::size_t SHIFTED_ALL = 8192;
// Sixteen chunks of the index are enough to cross its chunk ends, and keep a run short.
constexpr std::size_t MAX_EXPANDED = 64 * 1024;

// The token bytes that the index made by `classify` gives, asked for one after another.
std::vector<std::size_t> index_tokens(std::string_view text, structural::Classifier classify) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  structural::StructuralIndex index(begin, end, classify);
  std::vector<std::size_t> tokens;
  for (const unsigned char* p = begin;;) {
    p = index.next(p);
    CORVANE_FUZZ_CHECK(p >= begin && p <= end);
    if (p == end) break;
    tokens.push_back(static_cast<std::size_t>(p - begin));
    ++p;
  }
  return tokens;
}

struct Kernel {
  const char* name;
  structural::Classifier classify;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> found;
  const std::pair<structural::Kernel, const char*> all[] = {
      {structural::Kernel::Portable, "portable"},
      {structural::Kernel::Sse2, "sse2"},
      {structural::Kernel::Avx2, "avx2"},
      {structural::Kernel::Avx512, "avx512"}};
  for (const auto& [kernel, name] : all)
    if (structural::Classifier classify = structural::classifier(kernel)) found.push_back({name, classify});
  return found;
}

// A walk that the inputs can reach: {"a": [ <the string> ]}.
constexpr json::PathStep PATH[] = {json::PathStep::member("a"), json::PathStep::first_element()};

std::string shown(const corvane::Result<json::JsonValue, json::JsonParseError>& read) {
  return read ? std::string("a value") : read.error().display();
}

void check_same_read(const corvane::Result<json::JsonValue, json::JsonParseError>& expected,
                     const corvane::Result<json::JsonValue, json::JsonParseError>& read,
                     const char* kernel) {
  CORVANE_FUZZ_CHECK(read.has_value() == expected.has_value(),
                     std::string(kernel) + ": " + shown(read) + " instead of " + shown(expected));
  if (read) {
    CORVANE_FUZZ_CHECK(*read == *expected, kernel);
  } else {
    CORVANE_FUZZ_CHECK(read.error() == expected.error(),
                       std::string(kernel) + ": " + shown(read) + " instead of " + shown(expected));
  }
}

void check_same_string(const corvane::Result<json::PathString, json::JsonParseError>& expected,
                       const corvane::Result<json::PathString, json::JsonParseError>& found,
                       const char* kernel) {
  CORVANE_FUZZ_CHECK(found.has_value() == expected.has_value(), kernel);
  if (found) {
    CORVANE_FUZZ_CHECK(found->found() == expected->found(), kernel);
    CORVANE_FUZZ_CHECK(found->content() == expected->content(), kernel);
  } else {
    CORVANE_FUZZ_CHECK(found.error() == expected.error(), kernel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Kernel> available = kernels();
  std::string expanded;
  const std::string_view input = corvane::fuzz::text_of(data, size, expanded, MAX_EXPANDED);
  const auto bytes = std::as_bytes(std::span(input));

  const auto expected = json::parse_json_with(bytes, structural::fastest(), structural::Indexing::Never);
  const auto expected_string =
      json::read_string_at_with(bytes, PATH, structural::fastest(), structural::Indexing::Never);
  check_same_read(expected, json::parse_json(bytes), "the public reader");
  check_same_string(expected_string, json::read_string_at(bytes, PATH), "the public reader");
  for (const Kernel& kernel : available) {
    for (const structural::Indexing indexing :
         {structural::Indexing::FromStart, structural::Indexing::AtWhitespace}) {
      check_same_read(expected, json::parse_json_with(bytes, kernel.classify, indexing),
                      kernel.name);
      check_same_string(expected_string,
                        json::read_string_at_with(bytes, PATH, kernel.classify, indexing),
                        kernel.name);
    }
  }

  for (std::size_t shift = 0; shift < structural::BLOCK; ++shift) {
    if (input.size() > SHIFTED_ALL && shift != 0 && shift != 63) continue;
    // The spaces and the text, at the end of a buffer of exactly their size.
    const std::size_t total = shift + input.size();
    const std::unique_ptr<char[]> buffer(new char[total == 0 ? 1 : total]);
    std::fill_n(buffer.get(), shift, ' ');
    std::copy(input.begin(), input.end(), buffer.get() + shift);
    const std::string_view text(buffer.get(), total);

    const std::vector<std::size_t> model = corvane::json::structural::model_tokens(text);
    for (const Kernel& kernel : available)
      CORVANE_FUZZ_CHECK(index_tokens(text, kernel.classify) == model,
                         std::string(kernel.name) + " after " + std::to_string(shift) + " spaces");

    if (shift == 0) continue;
    auto read = json::parse_json(text);
    if (expected) {
      CORVANE_FUZZ_CHECK(read.has_value(), shown(read));
      CORVANE_FUZZ_CHECK(*read == *expected);
    } else {
      CORVANE_FUZZ_CHECK(!read.has_value());
      json::JsonParseError moved = expected.error();
      if (moved.line == 1) moved.column += shift;
      CORVANE_FUZZ_CHECK(read.error() == moved,
                         read.error().display() + " instead of " + moved.display());
    }
  }
  return 0;
}
