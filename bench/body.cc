// Bodies and the answer check.
#include "body.h"

#include <chrono>
#include <cstring>

namespace corvane::bench {

Body::Body(const Corpus& corpus)
    : name_(corpus.name),
      image_(corpus.image),
      size_(corpus.text.size()),
      storage_(new char[corpus.text.size() + PADDING]) {
  // The new array starts out uninitialised, so this copy and the zero fill after it together set
  // all size_ + PADDING bytes.
  std::memcpy(storage_.get(), corpus.text.data(), size_);
  std::memset(storage_.get() + size_, 0, PADDING);
}

std::uint32_t unix_seconds_low32() noexcept {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

bool is_expected_answer(std::string_view written, std::string_view image, std::uint32_t earliest,
                        std::uint32_t latest, std::string& why) {
  constexpr std::string_view HEAD = "{\"created\":";
  const std::string tail = ",\"data\":[{\"url\":\"" + escape_json(image) + "\"}]}";
  if (written.substr(0, HEAD.size()) != HEAD) {
    why = "the answer does not begin with {\"created\":";
    return false;
  }
  std::size_t end = HEAD.size();
  std::uint64_t created = 0;
  // Stopping at 11 digits keeps created far from overflow, and an 11-digit number without a
  // leading zero is at least 10000000000, above any 32-bit latest, so the range check below
  // rejects it.
  while (end < written.size() && written[end] >= '0' && written[end] <= '9' &&
         end - HEAD.size() < 11) {
    created = created * 10 + static_cast<std::uint64_t>(written[end] - '0');
    ++end;
  }
  // A lone 0 passes this test, while 01 is refused because JSON numbers have no leading zeros.
  bool leading_zero = end - HEAD.size() > 1 && written[HEAD.size()] == '0';
  if (end == HEAD.size() || leading_zero || created < earliest || created > latest) {
    why = "\"created\" is not the time of the conversion";
    return false;
  }
  // Comparing the whole remainder also rejects a twelfth digit, inserted whitespace or bytes after
  // the closing brace.
  if (written.substr(end) != tail) {
    why = "after \"created\" the answer is not " + tail;
    return false;
  }
  return true;
}

}  // namespace corvane::bench
