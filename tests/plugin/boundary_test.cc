// The plugin's face toward the host: the entry points, the operation tables, the name, the
// descriptor, the execution task's status machine, and the loader that plays the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/protocol/contract_violation.h"
#include "plugin_test_support.h"

namespace corvane::plugin_test {
namespace {

using protocol::TaskStatus;
using testing::HasSubstr;

// Lengths in the descriptor count bytes, not characters: in UTF-8 this is 6 + 10 * 3 = 36 bytes.
constexpr std::string_view DESCRIPTION = "Tovaro平台模型接口响应适配";
// With this provider stored and ANSWER as the upstream body, a drive succeeds. Tests that want a
// failure leave the provider out or store a different one.
constexpr std::string_view MATCHING_PROVIDER =
    R"({"name":"tovaro","api_url":"https://models.example.com/api/v1/services/aigc/multimodal-generation/generation","weight":1})";
constexpr std::string_view ANSWER =
    R"({"output":{"choices":[{"message":{"content":[{"image":"https://img.example.com/a.png"}]}}]}})";

TEST(EntryPoints, EveryCreateGivesTheSameHandleAndDestroyChangesNothing) {
  host::Plugin first = load_plugin();
  // Kept as plain pointers, to compare with the handles of later loads.
  const protocol::PluginHandle handle = first.handle();
  EXPECT_NE(handle.object, nullptr);
  ASSERT_NE(handle.operations, nullptr);
  {
    host::Plugin second = load_plugin();  // a second create_plugin, then destroy_plugin
    EXPECT_EQ(second.handle().object, handle.object);
    EXPECT_EQ(second.handle().operations, handle.operations);
  }
  EXPECT_EQ(first.name(), "Corvane");  // the first handle still works
  // Loaded after the second was destroyed: the same pointers again show that destroying did not
  // reset or replace the shared object.
  host::Plugin third = load_plugin();
  EXPECT_EQ(third.handle().object, handle.object);
  EXPECT_EQ(third.handle().operations, handle.operations);
}

TEST(EntryPoints, TablesDescribeAnEmptyObjectAndA24ByteTask) {
  host::Plugin plugin = load_plugin();
  const protocol::PluginOperations& operations = *plugin.handle().operations;
  // A null release and size 0 tell the host that there is nothing to run or free for the plugin
  // object. A task differs: it has a release function and a size.
  EXPECT_EQ(operations.release, nullptr);
  EXPECT_EQ(operations.size, 0u);
  EXPECT_EQ(operations.align, 1u);

  protocol::HttpContext context;
  host::Task task = plugin.execute(context);
  // Both tasks are alive together, so their different addresses below cannot come from memory
  // being reused.
  host::Task other = plugin.execute(context);
  const protocol::TaskOperations* table = task.raw().operations;
  EXPECT_EQ(other.raw().operations, table);  // one constant table
  EXPECT_NE(table->release, nullptr);
  // On a 64-bit platform this holds the plugin pointer, the context pointer and the status,
  // rounded up to the alignment of 8. The host relies on the table's size and alignment, so a
  // change of the task's layout shows here.
  EXPECT_EQ(table->size, 24u);
  EXPECT_EQ(table->align, 8u);
  EXPECT_NE(table->drive, nullptr);
  EXPECT_NE(task.raw().task, other.raw().task);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(task.raw().task) % 8, 0u);
}

TEST(PluginName, IsTheSevenConstantBytesCorvane) {
  host::Plugin plugin = load_plugin();
  const protocol::PluginOperations& operations = *plugin.handle().operations;
  const protocol::TextView first = operations.name(plugin.handle().object);
  const protocol::TextView second = operations.name(plugin.handle().object);
  EXPECT_EQ(first.length, 7u);
  EXPECT_EQ(first.view(), "Corvane");
  // The same address from both calls: the name is not built anew each time.
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(second.length, first.length);
}

TEST(PluginInfo, DescribesVersion010WithANullDefaultConfiguration) {
  host::Plugin plugin = load_plugin();
  host::Descriptor descriptor = plugin.info();
  const protocol::PluginInfo& raw = descriptor.raw();
  EXPECT_EQ(raw.version.major, 0u);
  EXPECT_EQ(raw.version.minor, 1u);
  EXPECT_EQ(raw.version.patch, 0u);
  // An empty owned text has a null pointer and zero capacity, so it has no allocation to free.
  for (const protocol::OwnedText* identifier : {&raw.version.pre_release, &raw.version.build_metadata}) {
    EXPECT_EQ(identifier->length, 0u);
    EXPECT_EQ(identifier->capacity, 0u);
    EXPECT_EQ(identifier->data, nullptr);
  }
  EXPECT_EQ(descriptor.version(), "0.1.0");
  EXPECT_EQ(descriptor.description(), DESCRIPTION);
  EXPECT_EQ(raw.description.capacity, raw.description.length);
  // Null and not an empty object: a host can tell the two apart, so both are checked.
  EXPECT_TRUE(descriptor.default_config().is_null());
  EXPECT_FALSE(descriptor.default_config().is_object());
}

TEST(PluginInfo, EachCallBuildsAnIndependentDescriptor) {
  host::Plugin plugin = load_plugin();
  // Held in an optional so that the first descriptor can be destroyed while the second is still in
  // use.
  std::optional<host::Descriptor> first(plugin.info());
  host::Descriptor second = plugin.info();
  // Each descriptor frees its own description, so a shared buffer would be freed twice.
  EXPECT_NE(first->raw().description.data, second.raw().description.data);
  first.reset();  // frees the first description only
  EXPECT_EQ(second.description(), DESCRIPTION);

  // The move hands over the buffer. The source must give up its pointer, or both destructors would
  // free the same text.
  host::Descriptor moved = std::move(second);
  EXPECT_EQ(moved.description(), DESCRIPTION);
  EXPECT_EQ(second.raw().description.data, nullptr);  // NOLINT: the moved-from one is empty
}

TEST(Execute, FillsTheTaskAndReadsNothing) {
  host::Plugin plugin = load_plugin();
  protocol::HttpContext context;  // lacks everything that the adapter needs
  host::Task task = plugin.execute(context);
  // Looks behind the untyped pointer, which works only while the test and the plugin agree on the
  // layout of ExecutionTask.
  const auto& raw = *static_cast<const protocol::ExecutionTask*>(task.raw().task);
  EXPECT_EQ(raw.plugin, plugin.handle().object);
  // The task keeps the address of the context, not a copy, so the context must outlive the task.
  // The tests declare it first for that reason.
  EXPECT_EQ(raw.context, &context);
  EXPECT_EQ(raw.status, TaskStatus::Unstarted);

  // The failure shows at the drive.
  auto result = task.drive();
  ASSERT_FALSE(result);
  // A missing provider is an ordinary failure, returned as an error of kind 0 and not thrown.
  EXPECT_EQ(result.error(), (host::PluginError{0, "provider is not found"}));
  EXPECT_FALSE(context.converted_body);
}

TEST(ExecutionTask, FirstDriveIsFinalAndASecondOneIsAContractViolation) {
  host::Plugin plugin = load_plugin();
  // The two rounds differ only in the provider. Without it the drive fails, and that outcome must
  // be as final as success.
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "after success" : "after failure");
    protocol::HttpContext context;
    if (succeeds) store_provider(context, MATCHING_PROVIDER);
    context.upstream_body = protocol::ByteBuffer::from_static(ANSWER);
    host::Task task = plugin.execute(context);

    // A waker that would crash if it were used: this task never waits.
    auto* waker = reinterpret_cast<void*>(std::uintptr_t{0x10});
    // Called through the raw table and not through host::Task, to see the result before the loader
    // converts it. The message therefore belongs to the test, which frees it below.
    protocol::DriveResult first = task.raw().operations->drive(task.raw().task, waker);
    EXPECT_EQ(first.outcome,
              succeeds ? protocol::DriveOutcome::Succeeded : protocol::DriveOutcome::Failed);
    EXPECT_EQ(first.kind, 0u);
    if (succeeds) {
      EXPECT_EQ(first.message.data, nullptr);
      EXPECT_EQ(first.message.length, 0u);
    }
    // Runs after both outcomes: the success case passes the empty text with its null pointer.
    protocol::free_owned_text(first.message);
    // A failed drive ends as Finished too. Abandoned is kept for a drive that ends in an
    // exception.
    EXPECT_EQ(status_of(task), TaskStatus::Finished);

    // Driven twice more, to show that the refusal itself leaves the status alone and repeats.
    for (int again = 0; again < 2; ++again) {
      EXPECT_THAT([&] { (void)task.drive(); },
                  testing::ThrowsMessage<protocol::ContractViolation>(HasSubstr("driven again")));
      EXPECT_EQ(status_of(task), TaskStatus::Finished);
    }
  }
}

TEST(ExecutionTask, FatalFailureAbandonsTheTaskForGood) {
  host::Plugin plugin = load_plugin();
  protocol::HttpContext context;
  // This provider has no name. Unlike an absent provider, which gives an error result, this makes
  // the drive throw.
  store_provider(context, R"({"api_url":"https://models.example.com","weight":1})");
  context.upstream_body = protocol::ByteBuffer::from_static(ANSWER);
  host::Task task = plugin.execute(context);

  EXPECT_THROW((void)task.drive(), protocol::ContractViolation);
  EXPECT_EQ(status_of(task), TaskStatus::Abandoned);
  // The second drive is refused with another message than a finished task gives, so the two final
  // states stay distinguishable.
  EXPECT_THAT([&] { (void)task.drive(); },
              testing::ThrowsMessage<protocol::ContractViolation>(HasSubstr("abandoned")));
  EXPECT_EQ(status_of(task), TaskStatus::Abandoned);
  EXPECT_FALSE(context.converted_body);
}

TEST(ExecutionTask, ReleasedUndrivenLeavesTheContextAsItWas) {
  host::Plugin plugin = load_plugin();
  ReleaseCounter previous;
  protocol::HttpContext context;
  store_provider(context, MATCHING_PROVIDER);
  // A separate parse of the same text, to compare with the stored entry once the task is gone.
  const json::JsonValue stored = parse(MATCHING_PROVIDER);
  context.upstream_body = protocol::ByteBuffer::from_static(ANSWER);
  context.converted_body = previous.buffer("previous");
  // The addresses are noted as well as the contents, so a body replaced by an equal copy would be
  // noticed.
  const std::byte* upstream = context.upstream_body->data();
  const std::byte* converted = context.converted_body->data();

  { host::Task task = plugin.execute(context); }

  // Zero releases: the context still owns its earlier body, and dropping the undriven task did not
  // touch it.
  EXPECT_EQ(previous.releases, 0);
  ASSERT_TRUE(context.converted_body);
  EXPECT_EQ(context.converted_body->data(), converted);
  EXPECT_EQ(context.converted_body->view(), "previous");
  ASSERT_TRUE(context.upstream_body);
  EXPECT_EQ(context.upstream_body->data(), upstream);
  EXPECT_EQ(context.upstream_body->view(), ANSWER);
  auto entry = context.state.get(protocol::PROVIDER_STATE_KEY);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->value(), stored);
}

TEST(ExecutionTask, ParallelExecutionsShareNothing) {
  host::Plugin plugin = load_plugin();
  constexpr int THREADS = 8;
  constexpr int EXECUTIONS = 25;
  // Atomic because all the threads add to it.
  std::atomic<int> converted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run. The
    // plugin and the counter are captured by reference and stay alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < EXECUTIONS; ++i) {
        protocol::HttpContext context;
        store_provider(context, MATCHING_PROVIDER);
        // Each execution has its own URL, such as .../3/17.png, so a result that strayed from
        // another thread would not match.
        const std::string image = "https://img.example.com/" + std::to_string(t) + "/" +
                                  std::to_string(i) + ".png";
        context.upstream_body = protocol::ByteBuffer(
            R"({"output":{"choices":[{"message":{"content":[{"image":")" + image + R"("}]}}]}})");
        host::Task task = plugin.execute(context);
        // A mismatch is not reported from the thread; it is simply not counted, and the total
        // below falls short.
        if (task.drive() && context.converted_body &&
            context.converted_body->view().ends_with(R"("data":[{"url":")" + image + R"("}]})"))
          ++converted;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 25 executions each must give 200 matches.
  EXPECT_EQ(converted.load(), THREADS * EXECUTIONS);
}

// The loader's own failures and guarantees.

TEST(Loader, NamesThePathAndTheReasonOfAFailedLoad) {
  auto missing = host::Plugin::load("/nonexistent/libcorvane.so");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("/nonexistent/libcorvane.so"));
  EXPECT_THAT(missing.error(), HasSubstr("No such file"));

  // The library opens but lacks one of its two entry points, so the error must name the missing
  // symbol as well as the path.
  auto no_destroy = host::Plugin::load(CORVANE_NO_DESTROY_PLUGIN_PATH);
  ASSERT_FALSE(no_destroy);
  EXPECT_THAT(no_destroy.error(), HasSubstr(CORVANE_NO_DESTROY_PLUGIN_PATH));
  EXPECT_THAT(no_destroy.error(), HasSubstr("does not export destroy_plugin"));

  auto no_operations = host::Plugin::load(CORVANE_NO_OPERATIONS_PLUGIN_PATH);
  ASSERT_FALSE(no_operations);
  EXPECT_THAT(no_operations.error(), HasSubstr("without its operations"));

  auto empty = host::Plugin::load("");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error(), HasSubstr("empty"));
}

TEST(Loader, UnderstandsPluginsOfItsOwnMajorVersionOnly) {
  struct Case {
    host::VersionNumber host;
    host::VersionNumber plugin;
    bool understood;
  };
  // With major 0 the minor numbers must be equal. From 1.0 on the major numbers must be equal and
  // the plugin's minor must not be below the host's: host 1.2 takes 1.3.0 and refuses 1.1.9. The
  // patch number never decides.
  const std::vector<Case> cases = {
      {{0, 1, 0}, {0, 1, 0}, true},
      {{0, 1, 0}, {0, 1, 7}, true},    // a patch changes no layout
      {{0, 1, 3}, {0, 1, 0}, true},
      {{0, 1, 0}, {0, 2, 0}, false},   // before 1.0 the minor number is the breaking one
      {{0, 2, 0}, {0, 1, 0}, false},
      {{0, 1, 0}, {1, 1, 0}, false},
      {{1, 2, 0}, {1, 2, 5}, true},
      {{1, 2, 0}, {1, 3, 0}, true},    // a later minor only adds entries at the tables' end
      {{1, 2, 0}, {1, 1, 9}, false},   // an earlier one lacks entries this host reads
      {{1, 2, 0}, {2, 2, 0}, false},
      {{2, 0, 0}, {1, 9, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::understands(c.host, c.plugin), c.understood)
        << c.host.major << '.' << c.host.minor << '.' << c.host.patch << " loading "
        << c.plugin.major << '.' << c.plugin.minor << '.' << c.plugin.patch;
  }
  EXPECT_EQ(host::understood_versions({0, 1, 0}), "0.1.x");
  // The host's own patch is dropped from the text: 1.2.3 gives 1.2.0, as any patch of that minor
  // will do.
  EXPECT_EQ(host::understood_versions({1, 2, 3}), "1.2.0 and later 1.x");
}

TEST(Loader, RefusesAPluginOfAnotherMajorVersionAndClosesIt) {
  auto refused = host::Plugin::load(CORVANE_OTHER_MAJOR_PLUGIN_PATH);
  ASSERT_FALSE(refused);
  // This plugin's major number is one above the host's, with minor and patch the same, so only the
  // major number can cause the refusal.
  const std::string other = std::to_string(CORVANE_VERSION_MAJOR + 1) + "." +
                            std::to_string(CORVANE_VERSION_MINOR) + "." +
                            std::to_string(CORVANE_VERSION_PATCH);
  EXPECT_EQ(refused.error(), "cannot load plugin " CORVANE_OTHER_MAJOR_PLUGIN_PATH
                             ": it is of version " + other +
                                 ", and this host (" CORVANE_VERSION_STRING ") understands " +
                                 host::understood_versions(host::HOST_VERSION) + " only");
  // destroyed and closed again: no reference of the loader's keeps the library mapped
  EXPECT_EQ(dlopen(CORVANE_OTHER_MAJOR_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A task table of the test's own, for the outcomes and tables that this plugin never gives.
struct FakeTask {
  protocol::DriveOutcome outcome = protocol::DriveOutcome::Succeeded;
  // Counted, not just flagged, so that a second release shows as 2.
  int releases = 0;
};
protocol::DriveResult fake_drive(void* task, void* /*waker*/) {
  const auto outcome = static_cast<FakeTask*>(task)->outcome;
  protocol::OwnedText message{0, nullptr, 0};
  if (outcome == protocol::DriveOutcome::Failed) {
    // The capacity of 16 exceeds the length of 8 on purpose: the bytes after "it broke" are never
    // written, so a reader going by capacity would pick up garbage.
    auto* data = static_cast<char*>(std::malloc(16));
    std::memcpy(data, "it broke", 8);
    message = protocol::OwnedText{16, data, 8};
  }
  return protocol::DriveResult{outcome, 3, message};
}
void fake_release(void* task) noexcept { ++static_cast<FakeTask*>(task)->releases; }
// Size 0: the task lives on the test's stack, so the loader must not free it.
constexpr protocol::TaskOperations FAKE_OPERATIONS{
    .release = fake_release, .size = 0, .align = 8, .drive = fake_drive};

TEST(Loader, TaskConvertsEveryOutcomeAndReleasesOnce) {
  struct OutcomeCase {
    protocol::DriveOutcome outcome;
    // Empty where the drive is to succeed.
    std::optional<host::PluginError> error;
  };
  const OutcomeCase cases[] = {
      {protocol::DriveOutcome::Succeeded, std::nullopt},
      {protocol::DriveOutcome::Failed, host::PluginError{3, "it broke"}},
      {protocol::DriveOutcome::Pending,
       host::PluginError{host::Task::PENDING_KIND, "the task has not finished"}},
  };
  // The fake returns kind 3 for every outcome. Only Failed passes it on; for Pending the loader
  // puts its own PENDING_KIND and message in place.
  for (const OutcomeCase& c : cases) {
    FakeTask fake{c.outcome};
    {
      host::Task task(protocol::TaskHandle{&fake, &FAKE_OPERATIONS});
      auto result = task.drive();
      EXPECT_EQ(result.has_value(), !c.error);
      // The error may be read only when there is one. A disagreement has already been reported by
      // the line before.
      if (c.error && !result) {
        EXPECT_EQ(result.error(), *c.error);
      }
      // Moved inside the scope, so two wrappers are destroyed at its end and the count must still
      // be 1.
      host::Task moved = std::move(task);
    }
    EXPECT_EQ(fake.releases, 1);
  }

  // An outcome with no name, as a faulty plugin might return. It throws PluginFault, since it is
  // no result that a task may report.
  FakeTask unknown{static_cast<protocol::DriveOutcome>(7)};
  host::Task task(protocol::TaskHandle{&unknown, &FAKE_OPERATIONS});
  EXPECT_THAT([&] { (void)task.drive(); },
              testing::ThrowsMessage<host::PluginFault>(HasSubstr("unknown outcome 7")));
}

TEST(Loader, RejectsTaskTablesItCannotFree) {
  FakeTask fake;
  protocol::TaskOperations no_drive = FAKE_OPERATIONS;
  no_drive.drive = nullptr;
  protocol::TaskOperations odd_alignment = FAKE_OPERATIONS;
  // 12 is not a power of two, so it is no valid alignment.
  odd_alignment.align = 12;
  protocol::TaskOperations sized = FAKE_OPERATIONS;
  // Paired below with a null task: a table that claims 24 bytes needs an address to free.
  sized.size = 24;
  EXPECT_NO_THROW(host::Task::check({&fake, &FAKE_OPERATIONS}));
  EXPECT_THROW(host::Task::check({&fake, nullptr}), host::PluginFault);
  EXPECT_THROW(host::Task::check({&fake, &no_drive}), host::PluginFault);
  EXPECT_THROW(host::Task::check({&fake, &odd_alignment}), host::PluginFault);
  EXPECT_THROW(host::Task::check({nullptr, &sized}), host::PluginFault);
}

TEST(Loader, MovedTaskDrivesOnceAndItsSourceReleasesNothing) {
  protocol::HttpContext context;
  store_provider(context, MATCHING_PROVIDER);
  context.upstream_body = protocol::ByteBuffer::from_static(ANSWER);
  host::Plugin plugin = load_plugin();
  // The optional lets the moved-from wrapper be destroyed before the new owner is used.
  std::optional<host::Task> task(plugin.execute(context));
  host::Task moved = std::move(*task);
  task.reset();  // a moved-from task releases nothing
  EXPECT_TRUE(moved.drive());
  EXPECT_THROW((void)moved.drive(), protocol::ContractViolation);
  // Moved once more, back into the optional: the finished status lives in the task and not in the
  // wrapper, so a fresh wrapper cannot drive it again.
  EXPECT_THROW((void)task.emplace(std::move(moved)).drive(), protocol::ContractViolation);
}

TEST(Loader, ConvertedBodyOutlivesThePluginLibrary) {
  // Declared outside the block, so the body it receives is still held after the plugin is gone.
  protocol::HttpContext context;
  store_provider(context, MATCHING_PROVIDER);
  context.upstream_body = protocol::ByteBuffer::from_static(ANSWER);
  {
    host::Plugin plugin = load_plugin();
    // Declared after the plugin and so destroyed before it: releasing a task runs code from the
    // library, which must still be loaded.
    host::Task task = plugin.execute(context);
    ASSERT_TRUE(task.drive());
  }
  // The module is unloaded now; the body's rule is the C library's free.
  EXPECT_EQ(dlopen(CORVANE_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  ASSERT_TRUE(context.converted_body);
  EXPECT_THAT(std::string(context.converted_body->view()), HasSubstr("https://img.example.com/a.png"));
  // Frees the body with the library already unmapped. A release function inside the plugin would
  // be a call into memory that is gone.
  context.converted_body.reset();
}

}  // namespace
}  // namespace corvane::plugin_test
