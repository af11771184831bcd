// Many threads drive tasks on contexts of their own while host threads insert, replace, remove
// and read entries of the same contexts' state stores, in the provider key's shard and in others,
// and on some contexts replace the provider itself. Every drive's outcome must be the one that
// its own body and a provider stored during the drive call for; every converted body must be the
// answer for that drive's own body; no lock may stay held. Run under ThreadSanitizer as well
// (CORVANE_SANITIZE=thread), where it must report no race. Bounded by counts, not by time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/json/reader.h"
#include "corvane/json/value.h"
#include "corvane/protocol/abi.h"
#include "stress_support.h"

namespace corvane::stress {
namespace {

constexpr std::size_t LANES = 12;  // the first STEADY_LANES keep one provider throughout
constexpr std::size_t STEADY_LANES = 6;
constexpr std::size_t DRIVES_PER_LANE = 5000;
constexpr std::size_t MUTATORS = 4;
constexpr std::size_t MUTATIONS_PER_MUTATOR = 60000;
constexpr std::size_t KEYS_PER_SHARD_SET = 6;

// What lies under the provider key.
enum class Stored : std::uint8_t {
  Matching,
  MatchingPositional,
  NonMatching,
  Null,
  Malformed,
  Absent,
};
constexpr std::array<Stored, 6> ALL_STORED = {Stored::Matching, Stored::MatchingPositional,
                                              Stored::NonMatching, Stored::Null,
                                              Stored::Malformed, Stored::Absent};

constexpr std::string_view MALFORMED_TEXT =
    "Failed to deserialize model provider value: "
    "Error(\"missing field `name`\", line: 0, column: 0)";

json::JsonValue parse(std::string_view text) {
  auto value = json::parse_json(text);
  if (!value) throw std::runtime_error("fixture JSON does not parse: " + value.error().display());
  return std::move(*value);
}

json::JsonValue stored_value(Stored stored) {
  switch (stored) {
    case Stored::Matching:
      return parse(provider_json(MULTIMODAL_URL));
    case Stored::MatchingPositional:
      return parse(R"(["stress",")" + std::string(MULTIMODAL_URL) +
                   R"(",null,7,null,null,{"name":"Corvane","config":null}])");
    case Stored::NonMatching:
      return parse(provider_json(OTHER_URL));
    case Stored::Null:
      return json::JsonValue();
    case Stored::Malformed:
      return parse(R"({"api_url":")" + std::string(MULTIMODAL_URL) + R"(","weight":1})");
    case Stored::Absent:
      break;
  }
  throw std::logic_error("an absent provider has no value");
}

void store(protocol::StateStore& state, Stored stored) {
  if (stored == Stored::Absent) {
    (void)state.remove(protocol::PROVIDER_STATE_KEY);
  } else {
    state.insert_or_assign(std::string(protocol::PROVIDER_STATE_KEY), stored_value(stored));
  }
}

// The provider that a changing lane holds after its `k`th replacement (0: the first one).
Stored changing_provider(std::size_t lane, std::uint64_t k) {
  return ALL_STORED[(lane + k) % ALL_STORED.size()];
}

// One drive's upstream body and what it must give.
struct Body {
  enum class Kind { Image, NotJson, NoImage, Absent } kind;
  std::optional<std::string> text;
  std::string written_image;  // Image: the address as the writer writes it, without quotes
  std::string parse_error;    // NotJson: the reader's display text
};

Body make_body(std::size_t lane, std::size_t drive) {
  const std::string tag = std::to_string(lane) + "\\/" + std::to_string(drive);
  switch (drive % 8) {
    case 5: {
      // The document, then line feeds and a stray byte.
      const std::string answer = answer_with_image("\"x\"");
      const std::size_t feeds = drive % 3;
      const std::size_t column = feeds == 0 ? answer.size() + 1 : 1;
      return {Body::Kind::NotJson, answer + std::string(feeds, '\n') + "x", {},
              "trailing characters at line " + std::to_string(1 + feeds) + " column " +
                  std::to_string(column)};
    }
    case 6:
      return {Body::Kind::NoImage, answer_with_image("[\"" + tag + "\"]"), {}, {}};
    case 7:
      return {Body::Kind::Absent, std::nullopt, {}, {}};
    default: {
      // Escapes that the writer writes otherwise: \/ and \u00e9 come out raw, \" stays.
      const std::string image = "\"https:\\/\\/images.example.com\\/\\u00e9\\/" + tag +
                                ".png?tag=\\\"q\\\"\"";
      std::string written = "https://images.example.com/\xC3\xA9/" + std::to_string(lane) + "/" +
                            std::to_string(drive) + ".png?tag=\\\"q\\\"";
      return {Body::Kind::Image, answer_with_image(image), std::move(written), {}};
    }
  }
}

// What a drive must end in when `stored` is the provider that it reads.
struct Expectation {
  Outcome::Kind kind;
  std::string text;  // Failed: the message; Fatal: the text, or empty when any text serves
  bool converts = false;
};

Expectation expectation(Stored stored, const Body& body) {
  using Kind = Outcome::Kind;
  if (stored == Stored::Null || stored == Stored::Absent)
    return {Kind::Failed, "provider is not found"};
  if (stored == Stored::Malformed) return {Kind::Fatal, std::string(MALFORMED_TEXT)};
  switch (body.kind) {
    case Body::Kind::Absent:
      return {Kind::Fatal, {}};
    case Body::Kind::NotJson:
      return {Kind::Failed, body.parse_error};
    case Body::Kind::NoImage:
      return {Kind::Failed, "image field is not found"};
    case Body::Kind::Image:
      break;
  }
  return {Kind::Succeeded, {}, stored != Stored::NonMatching};
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// {"created":<low 32 bits of a second in [before, after]>,"data":[{"url":"<written_image>"}]}
bool is_answer(std::string_view bytes, std::string_view written_image, std::uint64_t before,
               std::uint64_t after) {
  constexpr std::string_view head = "{\"created\":";
  if (!bytes.starts_with(head)) return false;
  std::size_t p = head.size();
  std::uint64_t created = 0;
  while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9' && p - head.size() < 11)
    created = created * 10 + static_cast<std::uint64_t>(bytes[p++] - '0');
  const std::size_t digits = p - head.size();
  if (digits == 0 || digits > 10 || (digits > 1 && bytes[head.size()] == '0')) return false;
  if (bytes.substr(p) != ",\"data\":[{\"url\":\"" + std::string(written_image) + "\"}]}")
    return false;
  for (std::uint64_t second = before; second <= after; ++second)
    if (created == (second & 0xFFFFFFFFU)) return true;
  return false;
}

// Keys of the host's whose shard is, or is not, the provider key's.
struct ShardKeys {
  std::vector<std::string> provider_shard;
  std::vector<std::string> other_shards;
};

ShardKeys keys_for(const protocol::StateStore& state, std::string_view prefix) {
  ShardKeys keys;
  const std::size_t provider_shard = state.shard_of(protocol::PROVIDER_STATE_KEY);
  for (std::size_t n = 0; keys.provider_shard.size() < KEYS_PER_SHARD_SET ||
                          keys.other_shards.size() < KEYS_PER_SHARD_SET;
       ++n) {
    std::string key = std::string(prefix) + std::to_string(n);
    auto& set = state.shard_of(key) == provider_shard ? keys.provider_shard : keys.other_shards;
    if (set.size() < KEYS_PER_SHARD_SET) set.push_back(std::move(key));
  }
  return keys;
}

// One context, its driver thread's own key in the provider key's shard, and for a changing lane
// the count of provider replacements: `pending` is raised before a replacement is stored and
// `committed` after, so a drive that starts after `committed` read k and ends before `pending`
// read m saw one of the providers k..m.
struct Lane {
  explicit Lane(std::size_t position) : index(position) {}
  std::size_t index;
  protocol::HttpContext context;
  ShardKeys host_keys;
  std::string driver_key;
  Stored steady = Stored::Absent;
  std::atomic<std::uint64_t> pending{0};
  std::atomic<std::uint64_t> committed{0};
  std::uint64_t replacements = 0;  // the owning mutator's count

  [[nodiscard]] bool changing() const { return index >= STEADY_LANES; }
};

// What the drivers met, summed over all threads at the end.
struct Tally {
  std::size_t converted = 0, unchanged = 0, not_found = 0, parse_failed = 0, no_image = 0,
              malformed = 0, no_body = 0, second_drives_refused = 0;
  void add(const Tally& other) {
    converted += other.converted;
    unchanged += other.unchanged;
    not_found += other.not_found;
    parse_failed += other.parse_failed;
    no_image += other.no_image;
    malformed += other.malformed;
    no_body += other.no_body;
    second_drives_refused += other.second_drives_refused;
  }
};

// A converted body of the host's in the context before each drive; its rule counts releases.
struct HeldBody {
  static constexpr std::string_view BYTES = "{\"held\":1}";
  int releases = 0;
  protocol::ByteBuffer buffer() {
    return protocol::ByteBuffer::wrap(
        BYTES.data(), BYTES.size(), [](void* self) { ++static_cast<HeldBody*>(self)->releases; },
        this);
  }
};

class Driver {
 public:
  explicit Driver(Lane& lane) : lane_(lane) {}

  void run(std::latch& start) {
    start.arrive_and_wait();
    for (std::size_t drive = 0; drive < DRIVES_PER_LANE && failures_.size() < 20; ++drive)
      drive_one(drive);
  }

  [[nodiscard]] const std::vector<std::string>& failures() const { return failures_; }
  [[nodiscard]] const Tally& tally() const { return tally_; }

 private:
  void fail(std::size_t drive, const std::string& what) {
    failures_.push_back("lane " + std::to_string(lane_.index) + ", drive " +
                        std::to_string(drive) + ": " + what);
  }

  void drive_one(std::size_t drive) {
    protocol::HttpContext& context = lane_.context;
    const Body body = make_body(lane_.index, drive);
    if (body.text) {
      context.upstream_body = body_of(*body.text);
    } else {
      context.upstream_body.reset();
    }
    const std::byte* upstream = body.text ? context.upstream_body->data() : nullptr;
    context.converted_body = held_.buffer();
    const int released_before = held_.releases;

    const std::uint64_t first = lane_.committed.load();
    const std::uint64_t before = now_seconds();
    Outcome outcome{Outcome::Kind::Succeeded, {}};
    {
      host::Task task = plugin().execute(context);
      const auto* raw = static_cast<const protocol::ExecutionTask*>(task.raw().task);
      try {
        auto result = task.drive();
        if (!result) outcome = {Outcome::Kind::Failed, result.error().message};
      } catch (const protocol::ContractViolation& violation) {
        outcome = {Outcome::Kind::Fatal, violation.what()};
      }
      const protocol::TaskStatus status = raw->status;
      if (status != (outcome.kind == Outcome::Kind::Fatal ? protocol::TaskStatus::Abandoned
                                                          : protocol::TaskStatus::Finished))
        fail(drive, "the task's status does not fit its outcome");
      if (drive % 16 == 15) {
        try {
          (void)task.drive();
          fail(drive, "a second drive was not refused");
        } catch (const protocol::ContractViolation&) {
          ++tally_.second_drives_refused;
        }
        if (raw->status != status) fail(drive, "a refused second drive changed the status");
      }
    }
    const std::uint64_t after = now_seconds();
    const std::uint64_t last = lane_.pending.load();

    // The driver's own write to the provider key's shard: a shared lock that the drive left
    // behind would block it for good.
    context.state.insert_or_assign(lane_.driver_key, json::JsonValue(drive));
    if (auto own = context.state.get(lane_.driver_key);
        !own || own->value() != json::JsonValue(drive))
      fail(drive, "the driver's own entry does not hold what it wrote");

    const bool replaced = held_.releases != released_before;
    if (replaced && held_.releases != released_before + 1)
      fail(drive, "the held converted body was released more than once");
    if (!replaced && (!context.converted_body ||
                      context.converted_body->view().data() != HeldBody::BYTES.data()))
      fail(drive, "the held converted body went without being released");
    if (body.text && (!context.upstream_body || context.upstream_body->data() != upstream))
      fail(drive, "the upstream body was changed");

    check_outcome(drive, body, outcome, replaced, first, last, before, after);
    context.converted_body.reset();
  }

  void check_outcome(std::size_t drive, const Body& body, const Outcome& outcome, bool replaced,
                     std::uint64_t first, std::uint64_t last, std::uint64_t before,
                     std::uint64_t after) {
    std::vector<Stored> candidates;
    if (lane_.changing()) {
      for (std::uint64_t k = first; k <= last; ++k)
        candidates.push_back(changing_provider(lane_.index, k));
    } else {
      candidates.push_back(lane_.steady);
    }
    for (Stored stored : candidates) {
      const Expectation expected = expectation(stored, body);
      if (outcome.kind != expected.kind) continue;
      if (outcome.kind == Outcome::Kind::Failed && outcome.text != expected.text) continue;
      if (outcome.kind == Outcome::Kind::Fatal &&
          (outcome.text.empty() || (!expected.text.empty() && outcome.text != expected.text)))
        continue;
      if (outcome.kind == Outcome::Kind::Succeeded) {
        if (replaced != expected.converts) continue;
        if (expected.converts &&
            !is_answer(lane_.context.converted_body->view(), body.written_image, before, after))
          continue;
      } else if (replaced) {
        continue;
      }
      count(stored, body, outcome);
      return;
    }
    fail(drive, "the outcome \"" + outcome.text + "\" (kind " +
                    std::to_string(static_cast<int>(outcome.kind)) +
                    (replaced ? ", body converted" : "") + ") fits no provider stored during it" +
                    (replaced ? ": " + std::string(lane_.context.converted_body->view()) : ""));
  }

  void count(Stored stored, const Body& body, const Outcome& outcome) {
    if (outcome.kind == Outcome::Kind::Succeeded) {
      ++(stored == Stored::NonMatching ? tally_.unchanged : tally_.converted);
    } else if (stored == Stored::Malformed) {
      ++tally_.malformed;
    } else if (outcome.text == "provider is not found") {
      ++tally_.not_found;
    } else if (body.kind == Body::Kind::Absent) {
      ++tally_.no_body;
    } else if (body.kind == Body::Kind::NotJson) {
      ++tally_.parse_failed;
    } else {
      ++tally_.no_image;
    }
  }

  Lane& lane_;
  HeldBody held_;
  std::vector<std::string> failures_;
  Tally tally_;
};

// splitmix64: a small deterministic source of choices for each mutator.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15U);
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9U;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBU;
  return z ^ (z >> 31U);
}

void mutate(std::size_t mutator, std::vector<std::unique_ptr<Lane>>& lanes, std::latch& start) {
  std::uint64_t random = mutator + 1;
  start.arrive_and_wait();
  for (std::size_t op = 0; op < MUTATIONS_PER_MUTATOR; ++op) {
    Lane& lane = *lanes[next_random(random) % lanes.size()];
    protocol::StateStore& state = lane.context.state;
    const std::uint64_t choice = next_random(random);
    const std::string& near = lane.host_keys.provider_shard[choice % KEYS_PER_SHARD_SET];
    const std::string& far = lane.host_keys.other_shards[choice % KEYS_PER_SHARD_SET];
    switch ((choice >> 8U) % 8) {
      case 0:
        (void)state.insert(near, json::JsonValue(op));
        break;
      case 1: {
        json::JsonArray payload(16, json::JsonValue("host payload"));
        state.insert_or_assign(near, json::JsonValue(std::move(payload)));
        break;
      }
      case 2:
        (void)state.remove(near);
        break;
      case 3:
        state.insert_or_assign(far, json::JsonValue(op));
        break;
      case 4:
        (void)state.remove(far);
        break;
      case 5:
        if (auto entry = state.get(near)) {
          const json::JsonValue copy = entry->value();
          (void)copy;
        }
        break;
      default:
        if (lane.changing() && lane.index % MUTATORS == mutator) {
          const std::uint64_t k = ++lane.replacements;
          lane.pending.store(k);
          store(state, changing_provider(lane.index, k));
          lane.committed.store(k);
        } else {
          state.insert_or_assign(near, json::JsonValue("replaced"));
        }
        break;
    }
  }
}

TEST(ConcurrentDrives, OutcomesFollowTheStoredProviderWhileHostsWriteTheSameStores) {
  (void)plugin();
  std::vector<std::unique_ptr<Lane>> lanes;
  for (std::size_t i = 0; i < LANES; ++i) {
    auto lane = std::make_unique<Lane>(i);
    lane->host_keys = keys_for(lane->context.state, "model_proxy:host_entry:");
    lane->driver_key = keys_for(lane->context.state, "model_proxy:driver_entry:").provider_shard[0];
    if (lane->changing()) {
      store(lane->context.state, changing_provider(i, 0));
    } else {
      lane->steady = ALL_STORED[i];
      store(lane->context.state, lane->steady);
    }
    lanes.push_back(std::move(lane));
  }

  std::vector<std::unique_ptr<Driver>> drivers;
  for (auto& lane : lanes) drivers.push_back(std::make_unique<Driver>(*lane));
  std::latch start(static_cast<std::ptrdiff_t>(LANES + MUTATORS));
  {
    std::vector<std::jthread> threads;
    for (auto& driver : drivers)
      threads.emplace_back([&driver, &start] { driver->run(start); });
    for (std::size_t m = 0; m < MUTATORS; ++m)
      threads.emplace_back([m, &lanes, &start] { mutate(m, lanes, start); });
  }

  Tally tally;
  for (const auto& driver : drivers) {
    for (const std::string& failure : driver->failures()) ADD_FAILURE() << failure;
    tally.add(driver->tally());
  }

  for (const auto& lane : lanes) {
    SCOPED_TRACE("lane " + std::to_string(lane->index));
    const protocol::StateStore& state = lane->context.state;
    for (std::size_t shard = 0; shard < state.shard_count(); ++shard)
      EXPECT_TRUE(state.shard_writable(shard)) << "shard " << shard << " is still held";
    // The plugin only reads: the provider entry is the last one that the host stored.
    const Stored last = lane->changing()
                            ? changing_provider(lane->index, lane->committed.load())
                            : lane->steady;
    auto entry = state.get(protocol::PROVIDER_STATE_KEY);
    if (last == Stored::Absent) {
      EXPECT_FALSE(entry.has_value());
    } else {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->value(), stored_value(last));
    }
  }

  // The steady lanes meet every path on every run; a zero here means a path went unexercised.
  EXPECT_GT(tally.converted, 0U);
  EXPECT_GT(tally.unchanged, 0U);
  EXPECT_GT(tally.not_found, 0U);
  EXPECT_GT(tally.parse_failed, 0U);
  EXPECT_GT(tally.no_image, 0U);
  EXPECT_GT(tally.malformed, 0U);
  EXPECT_GT(tally.no_body, 0U);
  EXPECT_GT(tally.second_drives_refused, 0U);
}

}  // namespace
}  // namespace corvane::stress
