// The platform's error answers in the OpenAI shape, and every other body left alone.
#include "platform_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_ngx.h"

namespace {

using corvane::ngx::openai_error_type;
using corvane::ngx::translate_platform_error;

// Built from pointer and size, so a comparison covers every byte of the body and needs no
// terminator after it.
std::string text(const corvane::ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(PlatformError, TheMessageAndCodeKeepTheirTextAndTheTypeFollowsTheStatus) {
  struct Case {
    unsigned status;
    std::string_view body;
    std::string_view expected;
    std::string_view request_id;
  };
  // The rows vary the order and the presence of members. The 429 body starts with its request_id,
  // yet the answer keeps the order message, type, code. An absent request_id and one that is the
  // number 7 both give an empty id. Empty strings still count as a code and a message, so the 403
  // row is translated.
  const Case cases[] = {
      {400, R"({"code":"InvalidParameter","message":"size must be 1024*1024","request_id":"r-1"})",
       R"({"error":{"message":"size must be 1024*1024","type":"invalid_request_error","code":"InvalidParameter"}})",
       "r-1"},
      {429, R"({"request_id":"r-2","message":"Requests rate limit exceeded","code":"Throttling"})",
       R"({"error":{"message":"Requests rate limit exceeded","type":"rate_limit_error","code":"Throttling"}})",
       "r-2"},
      {500, R"({"code":"InternalError","message":"An internal error has occured"})",
       R"({"error":{"message":"An internal error has occured","type":"server_error","code":"InternalError"}})",
       ""},
      // escapes are read and written again; members of other kinds are left out
      {401, R"({"code":"InvalidApiKey","message":"the key \"sk-…\" is\nwrong","request_id":7})",
       R"({"error":{"message":"the key \"sk-…\" is\nwrong","type":"authentication_error","code":"InvalidApiKey"}})",
       ""},
      {403, R"({"code":"","message":"","extra":[1,2]})",
       R"({"error":{"message":"","type":"permission_error","code":""}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto error = translate_platform_error(c.status, c.body);
    ASSERT_TRUE(error.has_value());
    // An exact byte comparison: member order and the spelling of escapes are part of what is
    // expected.
    EXPECT_EQ(text(error->body), c.expected);
    EXPECT_EQ(error->request_id, c.request_id);
  }
}

// A request_id goes into a header only when the header rule takes it; the body is the same.
TEST(PlatformError, ARequestIdThatMayNotBeAHeaderIsLeftOut) {
  // the ids as JSON writes them: the escapes are the bytes a header must not carry
  const std::string ids[] = {
      R"(abc\r\nSet-Cookie: evil=1)", R"(abc\nX: y)", R"(abc\u0000X: y)", R"(\u001b[31m)",
      R"(r\u00e9q)", "two words", std::string(129, 'a'),
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // The id is pasted between the quotes as it stands, so \r\n in a raw string reaches the JSON
    // reader as an escape and becomes control bytes only there. The last two ids need no escape:
    // one has a space, the other is 129 plain letters.
    auto error = translate_platform_error(
        400, R"({"code":"InvalidParameter","message":"m","request_id":")" + id + R"("})");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(text(error->body),
              R"({"error":{"message":"m","type":"invalid_request_error","code":"InvalidParameter"}})");
    // Refusing the id must not cost the translation: the error is still there, only its id is
    // empty.
    EXPECT_EQ(error->request_id, "");
  }
}

TEST(PlatformError, AnyOtherBodyPassesUnchanged) {
  // A translation needs a JSON object whose code and message are both strings. The rows break this
  // one way at a time: no JSON, another kind of value, a missing member, a member of the wrong
  // kind, and an object spoilt by a trailing comma.
  for (std::string_view body : {
           "", "not json", "[]", "\"InvalidParameter\"", "null",
           R"({"code":"InvalidParameter"})", R"({"message":"no code"})",
           R"({"code":400,"message":"a number is not the platform's code"})",
           R"({"code":"X","message":{"text":"nested"}})",
           R"({"error":{"message":"already an OpenAI error","type":"invalid_request_error"}})",
           R"({"code":"X","message":"a trailing comma",})",
       }) {
    EXPECT_FALSE(translate_platform_error(400, body).has_value()) << body;
  }
}

// The module's pool, as the C side hands it over: every block kept until the test ends.
using Pool = std::vector<std::unique_ptr<char[]>>;

// The blocks are held by pointer, so growth of the vector moves the pointers and leaves the
// addresses already handed out valid.
void* allocate(void* pool, size_t size) {
  auto& blocks = *static_cast<Pool*>(pool);
  blocks.push_back(std::make_unique<char[]>(size));
  return blocks.back().get();
}

// Plays an exhausted pool. It ignores its pool argument, which is why the test may pass null for
// it.
void* no_memory(void*, size_t) { return nullptr; }

TEST(PlatformError, TheModuleGetsTheBodyTheRequestIdAndTheMessageInOneBlock) {
  const std::string_view body =
      R"({"code":"Throttling","message":"slow \u001b down\n","request_id":"r-9"})";
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  Pool pool;
  corvane_ngx_translation translation{};
  // A result of 1 means translated and the struct filled in.
  ASSERT_EQ(corvane_ngx_translate_error(429, bytes, body.size(), allocate, &pool, &translation),
            1);
  // One allocation holds all three texts, so there is a single point where memory can run out.
  EXPECT_EQ(pool.size(), 1U);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(translation.body),
                             translation.body_size),
            R"({"error":{"message":"slow \u001b down\n","type":"rate_limit_error","code":"Throttling"}})");
  EXPECT_EQ(std::string_view(translation.request_id, translation.request_id_size), "r-9");
  // The terminator lies just past the counted size: for "r-9" the size is 3 and index 3 holds the
  // NUL.
  EXPECT_EQ(translation.request_id[translation.request_id_size], '\0');
  // the message as the platform meant it, control bytes and all: the module escapes it for logs
  EXPECT_EQ(std::string_view(translation.message, translation.message_size), "slow \x1b down\n");
  EXPECT_EQ(translation.message[translation.message_size], '\0');

  // The input is the one that succeeded above, so the 0 can come only from the allocator.
  EXPECT_EQ(corvane_ngx_translate_error(429, bytes, body.size(), no_memory, nullptr,
                                        &translation),
            0);
}

TEST(PlatformError, TypesByStatus) {
  // 400 and 413 share a type while 404 has its own, and 302, which is no error status, falls to
  // the general api_error.
  EXPECT_EQ(openai_error_type(400), "invalid_request_error");
  EXPECT_EQ(openai_error_type(404), "not_found_error");
  EXPECT_EQ(openai_error_type(413), "invalid_request_error");
  EXPECT_EQ(openai_error_type(503), "server_error");
  EXPECT_EQ(openai_error_type(302), "api_error");
}

}  // namespace
