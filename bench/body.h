// What the benchmarks share: bodies held the way a host holds them, the clock the conversions
// read, and the check that a converted body is the expected answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corpora.h"

namespace corvane::bench {

// A corpus's bytes in storage of their own, followed by PADDING zero bytes that are no part of
// the body: simdjson reads up to 64 bytes past the end of what it parses, and gets its padding
// here instead of copying the body. The other readers never look past size().
class Body {
 public:
  static constexpr std::size_t PADDING = 64;

  explicit Body(const Corpus& corpus);

  [[nodiscard]] const char* data() const noexcept { return storage_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return size_ + PADDING; }
  [[nodiscard]] std::string_view text() const noexcept { return {storage_.get(), size_}; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // The decoded image address of an upstream answer; empty for other documents.
  [[nodiscard]] const std::string& image() const noexcept { return image_; }

 private:
  std::string name_;
  std::string image_;
  std::size_t size_;
  std::unique_ptr<char[]> storage_;
};

// The creation time of an answer: whole seconds since the Unix epoch, low 32 bits.
[[nodiscard]] std::uint32_t unix_seconds_low32() noexcept;

// Whether `written` is exactly {"created":N,"data":[{"url":"<image, escaped>"}]} with N between
// `earliest` and `latest`; otherwise `why` says what differs.
[[nodiscard]] bool is_expected_answer(std::string_view written, std::string_view image,
                                      std::uint32_t earliest, std::uint32_t latest,
                                      std::string& why);

}  // namespace corvane::bench
