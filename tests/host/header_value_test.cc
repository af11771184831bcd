// The rule for a value taken from an upstream's body into a header: what is sent and what is not.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "corvane/host/header_value.h"

namespace corvane::host {
namespace {

using namespace std::string_view_literals;

struct TokenCase {
  std::string_view value;
  bool sent;
};

// The sv suffix in the row with a NUL keeps the bytes after it: a view made from a plain literal
// ends at the first NUL, so that row would test "abc", which is a token and is sent.
const TokenCase TOKEN_CASES[] = {
    {"7f3c0e6a-400", true},
    {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
    {"a", true},
    {"dGVzdCBpZA==", true},                // base64
    {"urn:uuid:0f8fad5b/step=2+retry~1", true},
    {"!#$%&'*+-.^_`|~", true},             // every token punctuation
    {"", false},
    {"abc\r\nSet-Cookie: evil=1", false},
    {"abc\nX-Injected: yes", false},
    {"abc\0X-Injected: yes"sv, false},     // a NUL inside, not a shorter id
    {"abc\x1b[31m", false},
    {"abc\x7f", false},
    {"r\xc3\xa9q-1", false},               // UTF-8
    {"two words", false},
    {"tab\there", false},
    {"\"quoted\"", false},
    {"a,b", false},
    {"a;b", false},
    {"a(b)", false},
    {"<a>", false},
    {"a?b", false},
    {"a@b", false},
    {"[a]", false},
    {"{a}", false},
    {"a\\b", false},
};

TEST(IsSafeHeaderToken, SendsOnlyShortTokens) {
  for (const TokenCase& c : TOKEN_CASES) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(is_safe_header_token(c.value), c.sent);
  }
}

// The limit is inclusive: MAX_HEADER_TOKEN_SIZE bytes are sent and one more is not. The value is
// made only of 'a', so nothing but its length can decide.
TEST(IsSafeHeaderToken, TheLengthEndsAtTheLimit) {
  EXPECT_TRUE(is_safe_header_token(std::string(MAX_HEADER_TOKEN_SIZE, 'a')));
  EXPECT_FALSE(is_safe_header_token(std::string(MAX_HEADER_TOKEN_SIZE + 1, 'a')));
  EXPECT_FALSE(is_safe_header_token(std::string(10 * 1024, 'a')));
}

TEST(IsSafeHeaderToken, NoControlByteAndNoByteBeyondAscii) {
  for (int byte = 0; byte < 256; ++byte) {
    // Skips 0x20 to 0x7e, where the answer depends on the character and the table above decides.
    // That leaves 161 bytes: 0x00 to 0x1f, and 0x7f to 0xff. Each is put between "id-" and "-1",
    // so a check of the ends alone would miss it.
    if (byte >= 0x20 && byte < 0x7f) continue;
    SCOPED_TRACE(byte);
    std::string value = "id-";
    value += static_cast<char>(byte);
    value += "-1";
    EXPECT_FALSE(is_safe_header_token(value));
  }
}

}  // namespace
}  // namespace corvane::host
