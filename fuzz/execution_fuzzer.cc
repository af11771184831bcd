// Property: a whole execution through the plugin module, loaded as a host loads it (dlopen,
// create_plugin, execute, drive once, release, free), ends in the result or the fatal failure
// (ContractViolation) that the provider stored and the upstream body call for, never in a crash,
// a leak or a lock left held; the provider key's shard is free for a writer after every drive.
// A converted body, when one is made, parses as JSON with exactly the members created (the low
// 32 bits of the clock during the drive) and data ([{"url": the image address}]), in the writer's
// bytes; otherwise the context's bodies are as they were.
//
// Input: a flag byte, then the provider's JSON text, a 0x00 byte and the upstream body (all of
// the rest; empty when there is no 0x00). The provider is stored when its text parses and no
// entry is made otherwise. Flags:
//   0x01  no upstream body at all (an absent body differs from an empty one)
//   0x02  the context holds a converted body before the drive
//   0x04  drive the task a second time, which must fail fatally and keep the task's status
//   0x08  release the task without driving it: nothing in the context changes
//   0x10  store the provider under a key that differs from the provider key by letter case
//
// The module is $CORVANE_FUZZ_PLUGIN when set, otherwise the one this build made.
#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/json/writer.h"
#include "corvane/protocol/abi.h"
#include "corvane/protocol/byte_buffer.h"
#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/http_context.h"
#include "corvane/protocol/provider.h"
#include "fuzz_check.h"

namespace {

namespace json = corvane::json;
namespace protocol = corvane::protocol;

constexpr std::string_view MULTIMODAL_GENERATION_PATH =
    "/api/v1/services/aigc/multimodal-generation/generation";
constexpr std::string_view NEAR_MISS_KEY = "Model_proxy:provider";

enum Flag : std::uint8_t {
  NO_BODY = 0x01,
  HELD_CONVERTED_BODY = 0x02,
  DRIVE_TWICE = 0x04,
  RELEASE_UNDRIVEN = 0x08,
  NEAR_MISS = 0x10,
};

// The module stays loaded for the whole run; its handle is never closed.
protocol::PluginHandle plugin() {
  static const protocol::PluginHandle handle = [] {
    const char* path = std::getenv("CORVANE_FUZZ_PLUGIN");
    if (path == nullptr) path = CORVANE_PLUGIN_PATH;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "cannot load the plugin %s: %s\n", path, dlerror());
      std::abort();
    }
    auto create = reinterpret_cast<decltype(&create_plugin)>(dlsym(library, "create_plugin"));
    if (create == nullptr) {
      std::fprintf(stderr, "%s has no create_plugin\n", path);
      std::abort();
    }
    return create();
  }();
  return handle;
}

// What the execution must end in, found from the stored value and the body alone.
struct Expected {
  enum class Outcome { Failed, Fatal, Unchanged, Converted } outcome;
  std::string text;   // Failed: the message; Fatal: the exact text, empty when any text serves
  std::string image;  // Converted: the image address
};

Expected expected_outcome(const std::optional<json::JsonValue>& stored,
                          const std::optional<std::string_view>& body) {
  using Outcome = Expected::Outcome;
  if (!stored || stored->is_null()) return {Outcome::Failed, "provider is not found", {}};
  auto provider = protocol::Provider::from_json(*stored);
  if (!provider)
    return {Outcome::Fatal,
            "Failed to deserialize model provider value: " + provider.error().debug(),
            {}};
  if (!body) return {Outcome::Fatal, {}, {}};
  auto document = json::parse_json(*body);
  if (!document) return {Outcome::Failed, document.error().display(), {}};
  constexpr std::size_t first = 0;
  const std::string* image =
      (*document)["output"]["choices"][first]["message"]["content"][first]["image"].if_string();
  if (image == nullptr) return {Outcome::Failed, "image field is not found", {}};
  if (!std::string_view(provider->api_url).ends_with(MULTIMODAL_GENERATION_PATH))
    return {Outcome::Unchanged, {}, {}};
  return {Outcome::Converted, {}, *image};
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void check_converted_body(const protocol::ByteBuffer& body, const std::string& image,
                          std::uint64_t before, std::uint64_t after) {
  auto answer = json::parse_json(body.bytes());
  CORVANE_FUZZ_CHECK(answer.has_value(), std::string(body.view()));
  const json::JsonObject* members = answer->if_object();
  CORVANE_FUZZ_CHECK(members != nullptr && members->size() == 2, std::string(body.view()));
  const json::JsonValue* created = members->find("created");
  CORVANE_FUZZ_CHECK(created != nullptr && created->is_unsigned(), std::string(body.view()));
  bool created_in_drive = false;
  for (std::uint64_t second = before; second <= after && !created_in_drive; ++second)
    created_in_drive = *created->if_unsigned() == (second & 0xFFFFFFFFU);
  CORVANE_FUZZ_CHECK(created_in_drive, std::string(body.view()));

  json::JsonObject item;
  item.insert_or_assign("url", json::JsonValue(image));
  const json::JsonValue* data = members->find("data");
  CORVANE_FUZZ_CHECK(data != nullptr && *data == json::JsonValue(json::JsonArray{item}),
                     std::string(body.view()));
  CORVANE_FUZZ_CHECK(json::write_json_compact(*answer).view() == body.view(),
                     std::string(body.view()));
}

// A converted body of the host's, which counts how often it is released.
struct HeldBody {
  static constexpr std::string_view BYTES = "{\"held\":true}";
  int releases = 0;
  protocol::ByteBuffer buffer() {
    return protocol::ByteBuffer::wrap(
        BYTES.data(), BYTES.size(), [](void* self) { ++static_cast<HeldBody*>(self)->releases; },
        this);
  }
};

protocol::TaskStatus status_of(const protocol::TaskHandle& task) {
  return static_cast<const protocol::ExecutionTask*>(task.task)->status;
}

void release(protocol::TaskHandle& task) {
  task.operations->release(task.task);
  std::free(task.task);
}

}  // namespace

// Loads the module before the first input, so that libFuzzer counts its coverage from the start.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  (void)plugin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint8_t flags = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]);
  const std::string_view rest = input.empty() ? input : input.substr(1);
  const std::size_t split = rest.find('\0');
  const std::string_view provider_text = rest.substr(0, split);
  const std::string_view body_text =
      split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

  protocol::HttpContext context;
  std::optional<json::JsonValue> stored;  // what lies under the provider key
  if (auto provider = json::parse_json(provider_text)) {
    if (flags & NEAR_MISS) {
      context.state.insert(std::string(NEAR_MISS_KEY), std::move(*provider));
    } else {
      stored = *provider;
      context.state.insert(std::string(protocol::PROVIDER_STATE_KEY), std::move(*provider));
    }
  }
  context.state.insert("model_proxy:request_id", json::JsonValue("fuzz"));

  std::optional<std::string_view> body;
  if (!(flags & NO_BODY)) {
    body = body_text;
    context.upstream_body = protocol::ByteBuffer::from_static(body_text);
  }
  HeldBody held;
  if (flags & HELD_CONVERTED_BODY) context.converted_body = held.buffer();

  const protocol::PluginHandle handle = plugin();
  protocol::TaskHandle task = handle.operations->execute(handle.object, &context);
  CORVANE_FUZZ_CHECK(task.task != nullptr && task.operations != nullptr);
  CORVANE_FUZZ_CHECK(task.operations->size == 24 && task.operations->align == 8 &&
                     task.operations->drive != nullptr);
  CORVANE_FUZZ_CHECK(status_of(task) == protocol::TaskStatus::Unstarted);

  const Expected expected =
      flags & RELEASE_UNDRIVEN ? Expected{Expected::Outcome::Unchanged, {}, {}}
                               : expected_outcome(stored, body);
  const std::uint64_t before = now_seconds();
  if (!(flags & RELEASE_UNDRIVEN)) {
    std::optional<protocol::DriveResult> result;
    std::optional<std::string> violation;
    try {
      result = task.operations->drive(task.task, nullptr);
    } catch (const protocol::ContractViolation& failure) {
      violation = failure.what();
    } catch (...) {
      corvane::fuzz::property_broken("the drive throws only ContractViolation", __FILE__,
                                     __LINE__);
    }

    if (result) {
      CORVANE_FUZZ_CHECK(result->kind == 0);
      CORVANE_FUZZ_CHECK(status_of(task) == protocol::TaskStatus::Finished);
      if (result->outcome == protocol::DriveOutcome::Failed) {
        const std::string message(result->message.view());
        CORVANE_FUZZ_CHECK(result->message.data != nullptr &&
                           result->message.capacity >= result->message.length);
        protocol::free_owned_text(result->message);
        CORVANE_FUZZ_CHECK(expected.outcome == Expected::Outcome::Failed, message);
        CORVANE_FUZZ_CHECK(message == expected.text, message + " instead of " + expected.text);
      } else {
        CORVANE_FUZZ_CHECK(result->outcome == protocol::DriveOutcome::Succeeded);
        CORVANE_FUZZ_CHECK(expected.outcome == Expected::Outcome::Unchanged ||
                               expected.outcome == Expected::Outcome::Converted,
                           "succeeded instead of: " + expected.text);
      }
    } else {
      CORVANE_FUZZ_CHECK(expected.outcome == Expected::Outcome::Fatal, *violation);
      CORVANE_FUZZ_CHECK(!violation->empty());
      if (!expected.text.empty())
        CORVANE_FUZZ_CHECK(*violation == expected.text, *violation);
      CORVANE_FUZZ_CHECK(status_of(task) == protocol::TaskStatus::Abandoned);
    }

    if (flags & DRIVE_TWICE) {
      const protocol::TaskStatus status = status_of(task);
      bool refused = false;
      try {
        protocol::DriveResult again = task.operations->drive(task.task, nullptr);
        if (again.outcome == protocol::DriveOutcome::Failed)
          protocol::free_owned_text(again.message);
      } catch (const protocol::ContractViolation&) {
        refused = true;
      }
      CORVANE_FUZZ_CHECK(refused, "a second drive was not refused");
      CORVANE_FUZZ_CHECK(status_of(task) == status);
    }
  }
  const std::uint64_t after = now_seconds();

  // A shared lock left behind would keep a writer out of the provider key's shard for good.
  const std::size_t shard = context.state.shard_of(protocol::PROVIDER_STATE_KEY);
  CORVANE_FUZZ_CHECK(context.state.shard_writable(shard), "the provider key's shard is held");
  context.state.insert_or_assign(std::string(protocol::PROVIDER_STATE_KEY), json::JsonValue());
  release(task);

  if (body) {
    CORVANE_FUZZ_CHECK(context.upstream_body.has_value() &&
                       context.upstream_body->data() == reinterpret_cast<const std::byte*>(
                                                            body_text.data()) &&
                       context.upstream_body->size() == body_text.size());
  } else {
    CORVANE_FUZZ_CHECK(!context.upstream_body.has_value());
  }

  if (expected.outcome == Expected::Outcome::Converted) {
    CORVANE_FUZZ_CHECK(context.converted_body.has_value());
    check_converted_body(*context.converted_body, expected.image, before, after);
    CORVANE_FUZZ_CHECK(held.releases == ((flags & HELD_CONVERTED_BODY) ? 1 : 0));
  } else if (flags & HELD_CONVERTED_BODY) {
    CORVANE_FUZZ_CHECK(context.converted_body.has_value() &&
                       context.converted_body->view().data() == HeldBody::BYTES.data() &&
                       held.releases == 0);
  } else {
    CORVANE_FUZZ_CHECK(!context.converted_body.has_value());
  }
  // The context and its bodies go here; the held body is released once more at most.
  context.converted_body.reset();
  return 0;
}
