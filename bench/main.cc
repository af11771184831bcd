// The benchmark program. It makes the corpora, checks that every reader accepts every corpus
// and that every conversion of every answer gives the expected answer, then registers and runs
// the benchmarks, so that all the figures, ours and the peers', come from one run:
//   parse/<corpus>/<reader>          the reader alone: text to document tree and back to nothing
//   read/<answer>/corvane            the path reader the plugin uses (read_string_at) alone, on
//                                    the body where it lies (and on numbers_2m, which holds no
//                                    image)
//   index/<answer>/<kernel>          the structural index's kernel alone over the whole body, for
//                                    each kernel this CPU runs
//   job/<answer>/<who>               one whole request: the plugin as a host runs it (a fresh
//                                    context filled, execute, one drive, the answer read, all
//                                    released), the plugin's drive alone on a context made
//                                    beforehand (who "corvane_drive"), or the same conversion
//                                    written with a peer
//   context/answer_0.5k/corvane      the host's share alone: a fresh context filled and released
//   request/image_request/corvane    the client's side of the same request: the official
//                                    client's image request read, checked and written as the
//                                    platform's request, and the refusal of a request with n: 2
//                                    (image_request_refused), beside job/answer_0.5k's answer
//   scale/<size>/<who>               the whole request on answers grown from 1 KB to 64 MB
//   scale/64k_x64/<who>              the whole request on 64 different 64 KB answers in turn
// With CORVANE_BENCH_BEFORE_PLUGIN naming an earlier build's plugin library (and
// CORVANE_BENCH_BEFORE_LABEL saying what it is), the whole request of job/ and scale/ is also
// measured through that library, who "corvane-before", in the same run as the rest, so that the
// before and after are timed side by side, their repetitions interleaved with all the others.
//   threads/answer_0.5k/<who>        the whole request on 1, 2, 4 and 8 threads at once, each
//                                    thread with fresh contexts of its own; who
//                                    "machine" is arithmetic alone, touching no memory
// Every benchmark also counts the heap allocations of one iteration (allocs, alloc_bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body.h"
#include "corpora.h"
#include "corvane/host/image_request.h"
#include "corvane/json/reader.h"
#include "corvane/json/writer.h"
#include "counting_allocator.h"
#include "own.h"
#include "peers.h"
#include "structural_index.h"

namespace corvane::bench {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "corvane_bench: %s\n", what.c_str());
  std::exit(1);
}

// Bodies that one benchmark goes through in turn: the eight small answers, or one document.
// A grown answer of the scale series is made on first use (`grown_bytes` is its size).
struct Workload {
  std::string name;
  std::vector<const Body*> bodies;
  std::size_t grown_bytes = 0;
};

// The structural index's kernels by the names the benchmarks give them.
constexpr std::pair<json::structural::Kernel, const char*> KERNELS[] = {
    {json::structural::Kernel::Portable, "portable"},
    {json::structural::Kernel::Sse2, "sse2"},
    {json::structural::Kernel::Avx2, "avx2"},
    {json::structural::Kernel::Avx512, "avx512"}};

// Every reader must accept every corpus: ours and each peer's full read.
void check_reads(const Body& body) {
  if (!own_parse(body)) fail(body.name() + ": parse_json rejects it");
  if (!own_read_image(body))
    fail(body.name() + (body.image().empty() ? ": read_string_at rejects it or finds an image"
                                             : ": read_string_at does not find its image"));
  for (const Peer& peer : peers())
    if (!peer.validate(body)) fail(body.name() + ": " + std::string(peer.name) + " rejects it");
}

void check_answer(const Body& body, std::string_view who, std::string_view written,
                  std::uint32_t earliest, std::uint32_t latest) {
  std::string why;
  if (!is_expected_answer(written, body.image(), earliest, latest, why))
    fail(body.name() + ": " + std::string(who) + " writes an unexpected answer (" + why +
         "): " + std::string(written.substr(0, 300)));
}

// The plugin libraries measured: this build's, and the earlier build's when one is named.
struct Subject {
  const host::Plugin* plugin;
  const char* who;          // the benchmarks' name for its whole request
  const char* description;  // for the checks' messages
};

const std::vector<Subject>& subjects() {
  static const std::vector<Subject> all = [] {
    std::vector<Subject> list = {{&plugin(), "corvane", "the plugin"}};
    if (const host::Plugin* before = before_plugin())
      list.push_back({before, "corvane-before", "the earlier build's plugin"});
    return list;
  }();
  return all;
}

// Every conversion of an answer, each plugin's and each peer's, must write the expected answer.
void check_conversions(const Body& body) {
  for (const Subject& subject : subjects()) {
    auto context = make_context(body);
    std::uint32_t earliest = unix_seconds_low32();
    std::string failure;
    if (!run_request(*subject.plugin, *context, &failure))
      fail(body.name() + ": " + subject.description + " fails: " + failure);
    std::uint32_t latest = unix_seconds_low32();
    if (!context->converted_body)
      fail(body.name() + ": " + subject.description + " stores no converted body");
    check_answer(body, subject.description, context->converted_body->view(), earliest, latest);
  }

  for (const Peer& peer : peers()) {
    std::string written;
    std::uint32_t earliest = unix_seconds_low32();
    std::size_t size = peer.convert(body, &written);
    std::uint32_t latest = unix_seconds_low32();
    if (size == 0) fail(body.name() + ": " + std::string(peer.name) + " finds no image");
    if (size != written.size())
      fail(body.name() + ": " + std::string(peer.name) + " reports a size it did not write");
    check_answer(body, peer.name, written, earliest, latest);
  }
}

// The bodies of a workload; a grown answer of the scale series is made, and checked, here on
// first use, so that a run that leaves the series out does not pay for 64 MB of corpora.
const std::vector<const Body*>& bodies_of(Workload& workload) {
  static std::mutex making;
  static std::map<std::size_t, std::unique_ptr<Body>> grown;
  std::lock_guard<std::mutex> lock(making);
  if (workload.bodies.empty()) {
    auto& body = grown[workload.grown_bytes];
    if (!body) {
      Corpus corpus = grown_answer(workload.grown_bytes);
      corpus.name = workload.name;
      body = std::make_unique<Body>(corpus);
      check_reads(*body);
      check_conversions(*body);
    }
    workload.bodies.push_back(body.get());
  }
  return workload.bodies;
}

// Counters per iteration, averaged over the iterations (and over the threads of a threaded run).
void report(benchmark::State& state, AllocationCounts before, AllocationCounts after,
            std::int64_t bytes) {
  const double iterations = static_cast<double>(state.iterations());
  if (iterations == 0) return;
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(after.allocations - before.allocations) / iterations,
      benchmark::Counter::kAvgThreads);
  state.counters["alloc_bytes"] = benchmark::Counter(
      static_cast<double>(after.bytes - before.bytes) / iterations,
      benchmark::Counter::kAvgThreads);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}

// Runs `once(body)` for each iteration, going through the workload's bodies in turn.
template <typename Once>
void run(benchmark::State& state, const std::vector<const Body*>& bodies, Once&& once) {
  const std::size_t count = bodies.size();
  std::size_t next = 0;
  std::int64_t bytes = 0;
  AllocationCounts before = thread_allocations();
  for (auto _ : state) {
    const std::size_t index = next;
    next = next + 1 == count ? 0 : next + 1;
    if (!once(index)) {
      state.SkipWithError(("failed on " + bodies[index]->name()).c_str());
      break;
    }
    bytes += static_cast<std::int64_t>(bodies[index]->size());
  }
  AllocationCounts after = thread_allocations();
  report(state, before, after, bytes);
}

void parse_own(benchmark::State& state, Workload* workload) {
  const auto& bodies = bodies_of(*workload);
  run(state, bodies, [&](std::size_t index) {
    auto document = json::parse_json(bodies[index]->text());
    benchmark::DoNotOptimize(document);
    return static_cast<bool>(document);
  });
}

void read_own(benchmark::State& state, Workload* workload) {
  const auto& bodies = bodies_of(*workload);
  run(state, bodies, [&](std::size_t index) {
    return own_read_image(*bodies[index]);
  });
}

// The kernel's token masks of the body's whole blocks, into storage made beforehand.
void index_kernel(benchmark::State& state, Workload* workload, json::structural::Classifier classify) {
  const auto& bodies = bodies_of(*workload);
  std::size_t most = 0;
  for (const Body* body : bodies) most = std::max(most, body->size() / json::structural::BLOCK);
  std::vector<std::uint64_t> tokens(most + 1);
  run(state, bodies, [&](std::size_t index) {
    json::structural::Carry carry;
    classify(reinterpret_cast<const unsigned char*>(bodies[index]->data()),
             bodies[index]->size() / json::structural::BLOCK, carry, tokens.data());
    benchmark::DoNotOptimize(tokens.data());
    return true;
  });
}

void parse_peer(benchmark::State& state, Workload* workload, const Peer* peer) {
  const auto& bodies = bodies_of(*workload);
  for (const Body* body : bodies) (void)peer->parse(*body);  // a kept parser sizes itself
  run(state, bodies, [&](std::size_t index) {
    bool accepted = peer->parse(*bodies[index]);
    benchmark::DoNotOptimize(accepted);
    return accepted;
  });
}

// The whole request as a host pays for it: every iteration makes a fresh context on the stack,
// stores the provider (the route's shared value, one per thread as a host with several threads
// keeps it) and lends the body, executes, drives, reads the converted body and releases it all.
// `loaded` was loaded before the timed loop, as a host loads it at start.
void job_own(benchmark::State& state, Workload* workload, const host::Plugin* loaded) {
  const auto& bodies = bodies_of(*workload);
  const protocol::SharedValue provider = provider_value();
  run(state, bodies, [&](std::size_t index) {
    std::size_t written = run_fresh_request(*loaded, *bodies[index], provider);
    benchmark::DoNotOptimize(written);
    return written != 0;
  });
}

// The host's share of a request alone: a fresh context made, the provider stored and the body
// lent, then all released, with no plugin call in between.
void context_own(benchmark::State& state, Workload* workload) {
  const auto& bodies = bodies_of(*workload);
  const protocol::SharedValue provider = provider_value();
  run(state, bodies, [&](std::size_t index) {
    protocol::HttpContext context(
        protocol::ByteBuffer::wrap(bodies[index]->data(), bodies[index]->size(), nullptr, nullptr),
        provider);
    benchmark::DoNotOptimize(context);
    return true;
  });
}

// The drive alone: execute and one drive on contexts made beforehand, one per body, each holding
// the provider and the body, and (after the first request) the converted body that the next
// request replaces. What the plugin itself costs, without the host's share.
void job_drive_own(benchmark::State& state, Workload* workload) {
  const auto& bodies = bodies_of(*workload);
  std::vector<std::unique_ptr<protocol::HttpContext>> contexts;
  for (const Body* body : bodies) contexts.push_back(make_context(*body));
  for (auto& context : contexts)
    if (!run_request(plugin(), *context, nullptr)) {
      state.SkipWithError("the plugin fails");
      return;
    }
  const host::Plugin& loaded = plugin();
  run(state, bodies, [&](std::size_t index) {
    host::Task task = loaded.execute(*contexts[index]);
    auto result = task.drive();
    benchmark::DoNotOptimize(result);
    return static_cast<bool>(result);
  });
}

// The client's side of a request as a host pays for it: the route's converter made beforehand,
// as a host makes it when it reads its configuration; in the loop the client's body converted
// (or refused, and the refusal's answer written) and everything released.
void request_own(benchmark::State& state, std::string_view body, bool accepted) {
  const ByteVector provider_text = json::write_json_compact(provider_value().get());
  auto route = host::Route::read(provider_text.view());
  if (!route) fail("the bench provider is no route: " + route.error());
  auto converter = host::RequestConverter::read(*route);
  if (!converter) fail(converter.error());
  std::int64_t bytes = 0;
  AllocationCounts before = thread_allocations();
  for (auto _ : state) {
    auto sent = converter->convert(body);
    if (sent.has_value() != accepted) {
      state.SkipWithError("the bench request is not converted as it should be");
      break;
    }
    if (sent) {
      benchmark::DoNotOptimize(sent->data());
    } else {
      ByteVector answer = host::refusal_answer(sent.error());
      benchmark::DoNotOptimize(answer.data());
    }
    bytes += static_cast<std::int64_t>(body.size());
  }
  report(state, before, thread_allocations(), bytes);
}

// What the official client sends for client.images.generate(model, prompt, size), with a prompt
// of a typical length.
constexpr std::string_view IMAGE_REQUEST =
    R"({"model":"dall-e-3","prompt":"A watercolor painting of a red fox sitting in a snowy )"
    R"(birch forest at dawn, soft light through the trees, muted blues and warm orange )"
    R"(highlights, delicate brush strokes","size":"1024x1024"})";
constexpr std::string_view IMAGE_REQUEST_REFUSED =
    R"({"model":"dall-e-3","prompt":"A watercolor painting of a red fox","n":2,"size":"1024x1024"})";

void job_peer(benchmark::State& state, Workload* workload, const Peer* peer) {
  const auto& bodies = bodies_of(*workload);
  for (const Body* body : bodies) (void)peer->convert(*body, nullptr);  // as for job_own
  run(state, bodies, [&](std::size_t index) {
    std::size_t written = peer->convert(*bodies[index], nullptr);
    benchmark::DoNotOptimize(written);
    return written != 0;
  });
}

// A fixed run of dependent multiplications per iteration, a few hundred nanoseconds: no memory
// beyond registers, no allocation, nothing shared. Its efficiency on n threads shows what the
// machine, its other load and its clock leave to work that needs no caches or memory.
void machine_ceiling(benchmark::State& state) {
  std::uint64_t x = static_cast<std::uint64_t>(state.thread_index()) + 1;
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      benchmark::DoNotOptimize(x);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

const Peer* find_peer(std::string_view name) {
  for (const Peer& peer : peers())
    if (peer.name == name) return &peer;
  return nullptr;
}

std::string size_label(std::size_t bytes) {
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + "m";
  return std::to_string(bytes >> 10) + "k";
}

// Workloads live as long as the program: the benchmarks keep pointers to them.
std::vector<std::unique_ptr<Workload>> workloads;
std::vector<std::unique_ptr<Body>> bodies;

Workload* add_workload(std::string name, std::vector<const Body*> members,
                       std::size_t grown_bytes = 0) {
  workloads.push_back(std::make_unique<Workload>(Workload{std::move(name), std::move(members),
                                                          grown_bytes}));
  return workloads.back().get();
}

const Body* add_body(Corpus corpus, std::string name) {
  corpus.name = std::move(name);
  bodies.push_back(std::make_unique<Body>(corpus));
  return bodies.back().get();
}

void register_benchmarks() {
  std::vector<const Body*> small;
  for (Corpus& corpus : small_answers()) small.push_back(add_body(corpus, corpus.name));
  const Body* answer_64k = add_body(grown_answer(64 * 1024), "answer_64k");
  const Body* answer_4m = add_body(grown_answer(4 * 1024 * 1024), "answer_4m");
  const Body* twitter = add_body(twitter_like(), "twitter_600k");
  const Body* numbers = add_body(numbers_heavy(), "numbers_2m");

  for (const auto& body : bodies) check_reads(*body);
  for (const Body* body : small) check_conversions(*body);
  check_conversions(*answer_64k);
  check_conversions(*answer_4m);

  Workload* small_answers = add_workload("answer_0.5k", small);
  std::vector<Workload*> answers = {small_answers, add_workload("answer_64k", {answer_64k}),
                                    add_workload("answer_4m", {answer_4m})};
  std::vector<Workload*> documents = answers;
  documents.push_back(add_workload("twitter_600k", {twitter}));
  documents.push_back(add_workload("numbers_2m", {numbers}));

  for (Workload* workload : documents) {
    benchmark::RegisterBenchmark(("parse/" + workload->name + "/corvane").c_str(), parse_own,
                                 workload);
    for (const Peer& peer : peers())
      if (peer.parse != nullptr)
        benchmark::RegisterBenchmark(
            ("parse/" + workload->name + "/" + std::string(peer.name)).c_str(), parse_peer,
            workload, &peer);
  }

  // The path reader on the answers, and on the number-heavy document, where its number steps
  // are most of the work.
  std::vector<Workload*> reads = answers;
  reads.push_back(documents.back());
  for (Workload* workload : reads) {
    benchmark::RegisterBenchmark(("read/" + workload->name + "/corvane").c_str(), read_own,
                                 workload);
    for (const auto& [kernel, name] : KERNELS)
      if (const auto classify = json::structural::classifier(kernel))
        benchmark::RegisterBenchmark(("index/" + workload->name + "/" + name).c_str(),
                                     index_kernel, workload, classify);
  }

  for (Workload* workload : answers) {
    for (const Subject& subject : subjects())
      benchmark::RegisterBenchmark(("job/" + workload->name + "/" + subject.who).c_str(), job_own,
                                   workload, subject.plugin);
    benchmark::RegisterBenchmark(("job/" + workload->name + "/corvane_drive").c_str(),
                                 job_drive_own, workload);
    for (const Peer& peer : peers())
      benchmark::RegisterBenchmark(
          ("job/" + workload->name + "/" + std::string(peer.name)).c_str(), job_peer, workload,
          &peer);
  }

  benchmark::RegisterBenchmark("context/answer_0.5k/corvane", context_own, small_answers);
  benchmark::RegisterBenchmark("request/image_request/corvane", request_own, IMAGE_REQUEST, true);
  benchmark::RegisterBenchmark("request/image_request_refused/corvane", request_own,
                               IMAGE_REQUEST_REFUSED, false);

  const Peer* simdjson_dom = find_peer("simdjson_dom");
  for (std::size_t bytes = 1024; bytes <= 64u * 1024 * 1024; bytes *= 4) {
    Workload* grown = add_workload("answer_" + size_label(bytes), {}, bytes);
    // A request on the largest bodies takes a good part of a second: give each repetition
    // several of them, or the first touch of fresh memory makes the whole measurement.
    const double min_time = bytes >= 16u * 1024 * 1024 ? 1.0 : 0.0;
    for (const Subject& subject : subjects()) {
      auto* own = benchmark::RegisterBenchmark(
          ("scale/" + size_label(bytes) + "/" + subject.who).c_str(), job_own, grown,
          subject.plugin);
      if (min_time > 0) own->MinTime(min_time);
    }
    auto* drive = benchmark::RegisterBenchmark(
        ("scale/" + size_label(bytes) + "/corvane_drive").c_str(), job_drive_own, grown);
    if (min_time > 0) drive->MinTime(min_time);
    if (simdjson_dom != nullptr) {
      auto* peer = benchmark::RegisterBenchmark(
          ("scale/" + size_label(bytes) + "/simdjson_dom").c_str(), job_peer, grown, simdjson_dom);
      if (min_time > 0) peer->MinTime(min_time);
    }
  }

  // The 64 KB answer and 63 others of its size and mix, requested in turn: the same 4 MB of
  // memory as answer_4m, but each text only 64 KB long. Read over and over, one text's branches
  // are learnt by the CPU's predictor; 64 of them in turn are not, as a host's bodies are not.
  std::vector<const Body*> different;
  for (std::uint64_t variant = 0; variant < 64; ++variant) {
    const Body* body = add_body(grown_answer(64 * 1024, variant),
                                "answer_64k_" + std::to_string(variant));
    check_reads(*body);
    check_conversions(*body);
    different.push_back(body);
  }
  Workload* in_turn = add_workload("answer_64k_x64", different);
  for (const Subject& subject : subjects())
    benchmark::RegisterBenchmark(("scale/64k_x64/" + std::string(subject.who)).c_str(), job_own,
                                 in_turn, subject.plugin);
  if (simdjson_dom != nullptr)
    benchmark::RegisterBenchmark("scale/64k_x64/simdjson_dom", job_peer, in_turn, simdjson_dom);

  benchmark::RegisterBenchmark("threads/answer_0.5k/corvane", job_own, small_answers, &plugin())
      ->ThreadRange(1, 8)
      ->UseRealTime();
  if (simdjson_dom != nullptr)
    benchmark::RegisterBenchmark("threads/answer_0.5k/simdjson_dom", job_peer, small_answers,
                                 simdjson_dom)
        ->ThreadRange(1, 8)
        ->UseRealTime();
  // What the machine itself gives more threads: work that touches no memory and takes no lock.
  benchmark::RegisterBenchmark("threads/answer_0.5k/machine", machine_ceiling)
      ->ThreadRange(1, 8)
      ->UseRealTime();
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane::bench::register_benchmarks();
  benchmark::AddCustomContext("corpora", "generated at start-up from fixed seeds");
  for (const auto& [kernel, name] : corvane::bench::KERNELS)
    if (kernel == corvane::json::structural::fastest_kernel())
      benchmark::AddCustomContext("structural_index_kernel", name);
  if (corvane::bench::before_plugin() != nullptr)
    benchmark::AddCustomContext("before_label", corvane::bench::before_label());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
