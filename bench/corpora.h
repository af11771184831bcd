// Benchmark corpora made from fixed seeds at start-up, so that every run on every machine
// measures the same bytes and nothing has to be downloaded or kept in the repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bench {

// A JSON body. For an upstream answer, `image` is the image address that the walk
// output → choices[0] → message → content[0] → image reaches, with its escapes decoded;
// for other documents it is empty.
struct Corpus {
  std::string name;
  std::string text;
  std::string image;
};

// Eight upstream answers of the multimodal-generation endpoint, about 0.5 KB each, that differ in
// key order, in the lengths of their strings and in how they escape their addresses, so that a
// loop over them does not let the branch predictor learn one document.
[[nodiscard]] std::vector<Corpus> small_answers();

// The first small answer grown to about `target_bytes` (never less than the small answer): after
// the image, its content array holds many more items, with long strings full of escapes and
// non-ASCII text, further image addresses and arrays of numbers. The same `target_bytes` always
// gives the same bytes. Another `variant` draws the items from another seed: the same size, image
// and mix of tokens in other bytes.
[[nodiscard]] Corpus grown_answer(std::size_t target_bytes, std::uint64_t variant = 0);

// A document shaped like a page of a social network's search results: about `target_bytes` of
// many small objects, \u escapes (surrogate pairs included) and raw non-ASCII text.
[[nodiscard]] Corpus twitter_like(std::size_t target_bytes = 600 * 1024);

// A document of about `target_bytes` made mostly of numbers: polygon coordinates as doubles with
// six or seven significant digits, and arrays of integers.
[[nodiscard]] Corpus numbers_heavy(std::size_t target_bytes = 2 * 1024 * 1024);

// `text` escaped as the content of a JSON string the way the plugin's writer does it: \" \\ \b
// \f \n \r \t, \u00xx in lower case for other control bytes, everything else as it is.
[[nodiscard]] std::string escape_json(std::string_view text);

}  // namespace corvane::bench
