// The plugin's converted answer, written straight into its buffer, against write_json_compact of
// the same object built as a value: byte for byte equal for every kind of image text.
#include "image_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/json/value.h"
#include "corvane/json/writer.h"

namespace corvane::plugin {
namespace {

using namespace std::string_view_literals;

// Checks image_generation_answer against a second path that builds the same object from JSON
// values and passes it to the compact writer. The test sends each pairing of timestamp and image
// text through both and compares the bytes, then pins the format itself with one fixed text.
ByteVector written_as_value(std::uint32_t created, std::string_view image) {
  json::JsonObject item;
  item.insert_or_assign("url", json::JsonValue(image));
  json::JsonArray data;
  data.emplace_back(std::move(item));
  json::JsonObject answer;
  answer.insert_or_assign("data", json::JsonValue(std::move(data)));
  answer.insert_or_assign("created", json::JsonValue(created));
  return json::write_json_compact(json::JsonValue(std::move(answer)));
}

TEST(ImageGenerationAnswer, WritesTheBytesOfTheObject) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  const std::string long_plain(5000, 'p');
  std::string long_escaped;
  for (int i = 0; i < 700; ++i) long_escaped += "\"\x01\\";
  // The sv suffix keeps the lone zero byte; as a plain literal it would convert to an empty view.
  const std::string_view IMAGES[] = {
      "https://img.example/a.png?x=1&y=2#f",
      "",
      "\"\\/\b\f\n\r\t\x1F\x7F\xC3\xA9",
      "\0"sv,
      every_byte,
      long_plain,
      long_escaped,
  };
  for (const std::uint32_t created : {0u, 7u, 1718000000u, 4294967295u}) {
    for (const std::string_view image : IMAGES) {
      SCOPED_TRACE(testing::PrintToString(std::string(image.substr(0, 40))));
      const ByteVector direct = image_generation_answer(created, image);
      EXPECT_EQ(direct.view(), written_as_value(created, image).view());
      // The shortest answer here, created 0 with an empty image, is 33 bytes long, yet its buffer
      // must still have room for 128.
      EXPECT_GE(direct.capacity(), 128u);
    }
  }
  // Key order is part of the format: created comes first although written_as_value inserts data
  // first.
  EXPECT_EQ(image_generation_answer(1718000000u, "u").view(),
            R"({"created":1718000000,"data":[{"url":"u"}]})");
}

}  // namespace
}  // namespace corvane::plugin
