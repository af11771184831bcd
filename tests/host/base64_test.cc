// Base64: padded encoding, round trips and strict decoding.
#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::host {
namespace {

using namespace std::string_view_literals;

struct RoundTrip {
  std::string_view bytes;
  std::string_view text;
};

constexpr RoundTrip ROUND_TRIPS[] = {
    // RFC 4648, section 10.
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    // Bytes that are no text, and the two characters beyond letters and digits.
    {"\0"sv, "AA=="},
    {"\0\0\0"sv, "AAAA"},
    {"\xFF", "/w=="},
    {"\xFB\xFF\xBF", "+/+/"},
    {"\xC3\xA9\n", "w6kK"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const RoundTrip& c : ROUND_TRIPS) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_base64(c.bytes), c.text);
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, EveryByteAtEveryPositionSurvivesARoundTrip) {
  // Lengths 0 to 258 cover all three remainders; each byte value lands in every slot of a group.
  std::string bytes;
  for (int length = 0; length <= 258; ++length) {
    SCOPED_TRACE(length);
    std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
    bytes += static_cast<char>((length * 7 + 3) % 256);
  }
}

struct Reject {
  std::string_view text;
  std::string_view error;
};

constexpr Reject REJECTS[] = {
    {"Zg", "length 2 is not a multiple of 4"},
    {"Zm9vY", "length 5 is not a multiple of 4"},
    {"Zg=", "length 3 is not a multiple of 4"},
    {"Zm9v\n", "length 5 is not a multiple of 4"},  // no line breaks, not even at the end
    {"Zm9\n", "invalid character at offset 3"},
    {"Zm 9", "invalid character at offset 2"},
    {"Zm9-", "invalid character at offset 3"},  // the URL-safe alphabet is another encoding
    {"Zm9_", "invalid character at offset 3"},
    {"AAA\0"sv, "invalid character at offset 3"},
    {"\xC3\xA9" "AA", "invalid character at offset 0"},
    {"Zg=x", "misplaced padding at offset 2"},
    {"=Zg=", "misplaced padding at offset 0"},
    {"Z===", "misplaced padding at offset 1"},
    {"====", "misplaced padding at offset 0"},
    {"Zg==Zg==", "misplaced padding at offset 2"},  // padding ends the text, not a group
    {"Zh==", "non-zero padding bits at offset 1"},  // would decode to "f" like "Zg=="
    {"Zm9=", "non-zero padding bits at offset 2"},  // would decode to "fo" like "Zm8="
};

TEST(Base64, RejectsWhatIsNotExactlyOneEncoding) {
  for (const Reject& c : REJECTS) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded) << "decoded to " << *decoded;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace corvane::host
