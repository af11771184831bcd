// The client's request converted for the platform: the exact bytes sent for each accepted
// request, the exact refusal of each refused one, its answer, and the upstream's Authorization.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/host/image_request.h"
#include "corvane/host/loader.h"
#include "corvane/host/request.h"
#include "corvane/json/reader.h"

namespace corvane::host {
namespace {

// A provider value with the fields read in place; it owns the value that the view points into.
class ProviderFixture {
 public:
  // A constructor cannot use gtest's ASSERT macros, which return from the function, so a bad
  // provider text throws. gtest reports the exception as a failure of the running test.
  explicit ProviderFixture(std::string_view text) {
    auto parsed = json::parse_json(text);
    if (!parsed) throw std::runtime_error(parsed.error().display());
    value_ = std::move(*parsed);
    // The view is read from value_ after the move, not from `parsed`, which dies with the
    // constructor. Reading it before the move could leave view_ pointing into a value that is
    // gone.
    auto view = protocol::ProviderView::read(value_);
    if (!view) throw std::runtime_error(view.error().message);
    view_ = *view;
  }
  // The reference, and what the view points into, last only as long as the fixture, so each test
  // keeps its fixture in a named local while it uses the view.
  const protocol::ProviderView& view() const { return view_; }

 private:
  json::JsonValue value_;
  protocol::ProviderView view_;
};

// The only one of the three providers with an api_key and a usable target_model_name. The other
// two leave the model to the client's request.
constexpr std::string_view WITH_MODEL =
    R"({"name":"p","api_url":"https://models.example.com/gen","weight":1,"api_key":"sk-provider","target_model_name":"image-gen-plus"})";
constexpr std::string_view WITHOUT_MODEL =
    R"({"name":"p","api_url":"https://models.example.com/gen","weight":1})";
constexpr std::string_view EMPTY_MODEL =
    R"({"name":"p","api_url":"https://models.example.com/gen","weight":1,"target_model_name":""})";

constexpr std::string_view UNSENDABLE_KEY =
    "the provider's api_key cannot be sent in a header: it must be printable ASCII without spaces";

// The sent body up to where the prompt's JSON string begins. A test appends the quoted prompt and
// then }]}]}}, which closes the text item, content, message, messages, input and the whole. It
// names image-gen-plus, so it fits WITH_MODEL alone.
constexpr std::string_view FRAME_START = R"({"model":"image-gen-plus","input":{"messages":[{"role":"user","content":[{"text":)";

struct Accepted {
  std::string_view name, provider, body, sent;
};

const Accepted ACCEPTED[] = {
    {"the official client's request", WITH_MODEL,
     R"({"model":"dall-e-3","prompt":"a red fox","size":"1024x1024"})",
     R"({"model":"image-gen-plus","input":{"messages":[{"role":"user","content":[{"text":"a red fox"}]}]},"parameters":{"size":"1024*1024"}})"},
    {"the prompt alone: no parameters", WITH_MODEL, R"({"prompt":"a fox"})",
     R"({"model":"image-gen-plus","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]}})"},
    {"the client's model without a target_model_name", WITHOUT_MODEL,
     R"({"model":"qwen-image","prompt":"a fox"})",
     R"({"model":"qwen-image","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]}})"},
    {"an empty target_model_name is none", EMPTY_MODEL, R"({"model":"m2","prompt":"a fox"})",
     R"({"model":"m2","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]}})"},
    {"every extra, n and response_format as the platform takes them", WITH_MODEL,
     R"({"prompt":"a fox","n":1,"response_format":"url","size":"1328x1328","stream":false,)"
     R"("negative_prompt":"blur","seed":2147483647,"watermark":false,"prompt_extend":true})",
     R"({"model":"image-gen-plus","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]},)"
     R"("parameters":{"size":"1328*1328","negative_prompt":"blur","seed":2147483647,"watermark":false,"prompt_extend":true}})"},
    {"auto, nulls and ignored members send nothing", WITH_MODEL,
     R"({"prompt":"a fox","size":"auto","n":null,"seed":null,"user":"u-1","quality":"hd",)"
     R"("style":"vivid","background":"transparent","something_else":[1,{"a":2}]})",
     R"({"model":"image-gen-plus","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]}})"},
    {"texts escaped as the writer escapes them, UTF-8 raw", WITH_MODEL,
     "{\"prompt\":\"\\\"quoted\\\"\\n\\u0001 \xe7\x8b\x90\\u72d0\",\"negative_prompt\":\"\\\\\"}",
     "{\"model\":\"image-gen-plus\",\"input\":{\"messages\":[{\"role\":\"user\",\"content\":[{\"text\":"
     "\"\\\"quoted\\\"\\n\\u0001 \xe7\x8b\x90\xe7\x8b\x90\"}]}]},\"parameters\":{\"negative_prompt\":\"\\\\\"}}"},
};

TEST(ConvertImageRequest, SendsThePlatformsRequest) {
  for (const Accepted& c : ACCEPTED) {
    SCOPED_TRACE(c.name);
    const ProviderFixture provider(c.provider);
    auto sent = convert_image_request(c.body, provider.view());
    // ASSERT ends the whole test at the first refused row, since the line below reads the value of
    // `sent`, which a refusal does not have.
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->view(), c.sent);
  }
}

// `param` is empty when the body as a whole is at fault, as with broken JSON or an array, and
// otherwise names the member.
struct Refused {
  std::string_view body;
  std::string_view message, param;
};

// Rows sit just past the accepted edges: seed 2147483648 is refused where 2147483647 is sent, and
// n must be written as the integer 1, so 1.0 is refused too. A null prompt counts as missing,
// while an empty one is present but wrong, hence the two messages. The trailing comma is reported
// at column 19, which is the closing brace after it. In the last row n comes first in the body,
// yet prompt is named: the order of the checks decides, not the order of the client's members.
const Refused REFUSED[] = {
    {"", "the request body is not valid JSON: EOF while parsing a value at line 1 column 0", ""},
    {R"({"prompt":"a fox",})", "the request body is not valid JSON: trailing comma at line 1 column 19",
     ""},
    {R"(["prompt"])", "the request body must be a JSON object", ""},
    {R"({"size":"1024x1024"})", "prompt is required", "prompt"},
    {R"({"prompt":null})", "prompt is required", "prompt"},
    {R"({"prompt":""})", "prompt must be a non-empty string", "prompt"},
    {R"({"prompt":["a fox"]})", "prompt must be a non-empty string", "prompt"},
    {R"({"prompt":"a","model":7})", "model must be a non-empty string", "model"},
    {R"({"prompt":"a","size":"1024*1024"})",
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")", "size"},
    {R"({"prompt":"a","size":"1024X1024"})",
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")", "size"},
    {R"({"prompt":"a","size":"0x1024"})",
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")", "size"},
    {R"({"prompt":"a","size":"1024x"})",
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")", "size"},
    {R"({"prompt":"a","size":"1x2x3"})",
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")", "size"},
    {R"({"prompt":"a","size":"123456x1"})",
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")", "size"},
    {R"({"prompt":"a","size":1024})",
     R"(size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024")", "size"},
    {R"({"prompt":"a","n":2})",
     "n must be 1: the gateway answers with one image, so more would be generated and lost", "n"},
    {R"({"prompt":"a","n":0})",
     "n must be 1: the gateway answers with one image, so more would be generated and lost", "n"},
    {R"({"prompt":"a","n":1.0})",
     "n must be 1: the gateway answers with one image, so more would be generated and lost", "n"},
    {R"({"prompt":"a","response_format":"b64_json"})",
     R"(response_format must be "url": the platform answers with image addresses only)",
     "response_format"},
    {R"({"prompt":"a","stream":true})",
     "stream must be false: the gateway answers with one JSON document", "stream"},
    {R"({"prompt":"a","negative_prompt":false})", "negative_prompt must be a string",
     "negative_prompt"},
    {R"({"prompt":"a","seed":-1})", "seed must be an integer from 0 to 2147483647", "seed"},
    {R"({"prompt":"a","seed":2147483648})", "seed must be an integer from 0 to 2147483647", "seed"},
    {R"({"prompt":"a","seed":"42"})", "seed must be an integer from 0 to 2147483647", "seed"},
    {R"({"prompt":"a","watermark":"false"})", "watermark must be true or false", "watermark"},
    {R"({"prompt":"a","prompt_extend":1})", "prompt_extend must be true or false",
     "prompt_extend"},
    // The first member of the table at fault is the one named.
    {R"({"n":2,"prompt":""})", "prompt must be a non-empty string", "prompt"},
};

TEST(ConvertImageRequest, RefusesWithTheMemberAtFault) {
  const ProviderFixture provider(WITH_MODEL);
  for (const Refused& c : REFUSED) {
    SCOPED_TRACE(c.body);
    auto sent = convert_image_request(c.body, provider.view());
    // On an unexpected success the failure prints the body that would have been sent.
    ASSERT_FALSE(sent) << sent->view();
    EXPECT_EQ(sent.error().message, c.message);
    EXPECT_EQ(sent.error().param, c.param);
  }
}

// A null model counts as none given, unlike the 7 in the table above, which is refused for its
// type. Both providers must end in the same refusal, because an empty target_model_name is the
// same as none.
TEST(ConvertImageRequest, ModelFromNeitherProviderNorClientIsRefused) {
  for (std::string_view provider_text : {WITHOUT_MODEL, EMPTY_MODEL}) {
    const ProviderFixture provider(provider_text);
    auto sent = convert_image_request(R"({"prompt":"a fox","model":null})", provider.view());
    ASSERT_FALSE(sent);
    // The parentheses around RequestRefusal are needed: the preprocessor does not group by braces,
    // so the comma between the two members would split the macro's argument.
    EXPECT_EQ(sent.error(),
              (RequestRefusal{
                  "model is required: the request names none and the gateway's provider sets none",
                  "model"}));
  }
}

TEST(ConvertImageRequest, ThePromptIsCopiedWhole) {
  // A prompt far longer than the reserve made for the frame, with every byte that needs an escape.
  std::string prompt;
  for (int i = 0; i < 4096; ++i) prompt += "\\\"\\n\\u001f";
  const ProviderFixture provider(WITH_MODEL);
  auto sent = convert_image_request("{\"prompt\":\"" + prompt + "\"}", provider.view());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->view(), std::string(FRAME_START) + "\"" + prompt + "\"}]}]}}");
}

// The message is written as a JSON string, so its quotes come out escaped. An empty param becomes
// null, not "", which is how a refusal of the whole body is told from that of a member.
TEST(RefusalAnswer, IsOpenAisErrorShape) {
  EXPECT_EQ(refusal_answer({"n must be \"1\"", "n"}).view(),
            R"({"error":{"message":"n must be \"1\"","type":"invalid_request_error","param":"n","code":null}})");
  EXPECT_EQ(refusal_answer({"the request body must be a JSON object", ""}).view(),
            R"({"error":{"message":"the request body must be a JSON object","type":"invalid_request_error","param":null,"code":null}})");
}

TEST(GatewayErrorAnswer, IsOpenAisServerError) {
  // Ties the constant to the function that builds such answers: changing the text or shape of one
  // without the other fails here.
  EXPECT_EQ(gateway_error_answer(OUT_OF_MEMORY).view(), OUT_OF_MEMORY_ANSWER);
}

// Three results are kept apart: a header value, success with no value when the provider has no
// key, and an error when the key cannot be sent.
TEST(UpstreamAuthorization, BearerOfTheProvidersKey) {
  const ProviderFixture with_key(WITH_MODEL);
  auto with = upstream_authorization(with_key.view());
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, std::optional<std::string>("Bearer sk-provider"));

  const ProviderFixture without_key(WITHOUT_MODEL);
  auto without = upstream_authorization(without_key.view());
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, std::nullopt);

  // A key that would break the header, or send nothing, is refused without being shown.
  for (std::string_view key :
       {R"("")", R"("sk-1\r\nX-Injected: 1")", R"("sk 1")", "\"sk-\xc3\xa9\""}) {
    SCOPED_TRACE(key);
    // `key` is spliced in as JSON text with its own quotes, so the \r\n in the second one is still
    // an escape here and becomes a real CR and LF only when the provider is parsed.
    const ProviderFixture bad(std::string(R"({"name":"p","api_url":"u","weight":1,"api_key":)") +
                              std::string(key) + "}");
    auto refused = upstream_authorization(bad.view());
    ASSERT_FALSE(refused);
    // Equality with the fixed text also proves that the message does not repeat the key.
    EXPECT_EQ(refused.error(), UNSENDABLE_KEY);
  }
}

TEST(RequestConverter, ConvertsOnTheRoutesProvider) {
  auto route = Route::read(WITH_MODEL);
  ASSERT_TRUE(route);
  auto converter = RequestConverter::read(*route);
  ASSERT_TRUE(converter);
  // `moved` has to stay alive to the end of the converter's use, as it now owns the provider.
  const Route moved = std::move(*route);  // the provider's value stays where it was
  EXPECT_EQ(converter->authorization(), std::optional<std::string>("Bearer sk-provider"));
  // The client's dall-e-2 gives way to the provider's model, as in convert_image_request.
  auto sent = converter->convert(R"({"prompt":"a fox","model":"dall-e-2"})");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->view(), std::string(FRAME_START) + R"("a fox"}]}]}})");

  // A provider may also be an array with its fields by position; here the third is the key, "sk
  // 1". The space in it makes read fail, so a bad key shows before any request is converted.
  auto positional = Route::read(R"(["p","https://models.example.com/gen","sk 1",1,null,null,null])");
  ASSERT_TRUE(positional);
  auto refused = RequestConverter::read(*positional);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UNSENDABLE_KEY);
}

// The requests converted are those of the providers whose answers the plugin converts.
TEST(RequestConverter, ConvertsForTheEndpointWhoseAnswersThePluginConverts) {
  auto plugin = Plugin::load(CORVANE_PLUGIN);
  ASSERT_TRUE(plugin) << plugin.error();
  constexpr std::string_view ANSWER =
      R"({"output":{"choices":[{"message":{"content":[{"image":"https://img.example.com/a.png"}]}}]}})";
  // Only the path exactly as it stands converts. A trailing slash, a longer last segment or a
  // query string makes it another endpoint.
  for (std::string_view suffix : {"", "/", "s", "?x=1"}) {
    SCOPED_TRACE(suffix);
    const std::string provider = R"({"name":"p","weight":1,"api_url":"https://models.example.com)" +
                                 std::string(MULTIMODAL_GENERATION_PATH) + std::string(suffix) +
                                 R"("})";
    auto route = Route::read(provider);
    ASSERT_TRUE(route) << route.error();
    auto converter = RequestConverter::read(*route);
    ASSERT_TRUE(converter);
    const RequestResult answer = route->run(*plugin, ANSWER, OnExhaustedMemory::EndProcess);
    // The converter and the plugin must agree: a converted request whose answer is left alone, or
    // the reverse, would give the client one half in the wrong format.
    EXPECT_EQ(converter->converts(), answer.outcome == RequestOutcome::Converted);
    // Agreement alone would also hold if neither side ever converted, so this fixes which answer
    // is right.
    EXPECT_EQ(converter->converts(), suffix.empty());
  }
}

TEST(ImageRequestMembers, EachMemberOnceAndEveryCheckedOneExplained) {
  const auto members = image_request_members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    // An ignored member is never refused and so has no text; a checked one without a text would
    // refuse the client with no explanation.
    EXPECT_EQ(members[i].refusal.empty(), members[i].rule == MemberRule::Ignored);
    // Starting at i + 1 compares each pair once and no member with itself.
    for (std::size_t j = i + 1; j < members.size(); ++j) EXPECT_NE(members[i].name, members[j].name);
  }
}

}  // namespace
}  // namespace corvane::host
