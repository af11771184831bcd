// The execution task: a status and two borrowed references, driven once by the host to run
// the adapter to its end.
#include "execution_task.h"

#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include "corvane/byte_vector.h"
#include "corvane/protocol/contract_violation.h"
#include "image_adapter.h"
#include "owned_text.h"

namespace corvane::plugin {
namespace {

using protocol::DriveOutcome;
using protocol::DriveResult;
using protocol::ExecutionTask;
using protocol::OwnedText;
using protocol::TaskStatus;

// Another component's error passes on its display text, written into a growing buffer.
OwnedText display_text(const json::JsonParseError& error) {
  ByteVector text;
  text.append(error.display());
  ByteVector::Released storage = text.release();
  return OwnedText{storage.capacity, reinterpret_cast<char*>(storage.data), storage.size};
}

OwnedText message_of(const AdapterError& error) {
  if (const auto* failure = std::get_if<AdapterFailure>(&error))
    return copy_to_owned_text(failure_text(*failure));
  return display_text(std::get<json::JsonParseError>(error));
}

DriveResult drive_unstarted(ExecutionTask& self) {
  switch (self.status) {
    case TaskStatus::Unstarted:
      break;
    case TaskStatus::Finished:
      throw protocol::ContractViolation("execution task driven again after it finished");
    case TaskStatus::Abandoned:
      throw protocol::ContractViolation(
          "execution task driven again after its execution was abandoned");
  }
  if (self.status != TaskStatus::Unstarted)
    throw protocol::ContractViolation("execution task with an unknown status driven");

  try {
    Result<Ok, AdapterError> adapted = adapt_image_response(*self.context, read_clock);
    DriveResult result{DriveOutcome::Succeeded, 0, OwnedText{0, nullptr, 0}};
    if (!adapted) result = DriveResult{DriveOutcome::Failed, 0, message_of(adapted.error())};
    self.status = TaskStatus::Finished;
    return result;
  } catch (...) {
    self.status = TaskStatus::Abandoned;
    throw;  // on to the host, which may catch std::exception and read what()
  }
}

void release(void* /*task: holds nothing to release*/) noexcept {}

DriveResult drive(void* task, void* /*waker: this task never waits*/) {
  try {
    return drive_unstarted(*static_cast<ExecutionTask*>(task));
  } catch (const std::bad_alloc&) {
    std::abort();  // exhausted memory ends the process; it is never a result
  }
}

}  // namespace

constinit const protocol::TaskOperations TASK_OPERATIONS{
    .release = release,
    .size = sizeof(ExecutionTask),
    .align = alignof(ExecutionTask),
    .drive = drive,
};

protocol::TaskHandle start_task(const void* object, protocol::HttpContext* context) noexcept {
  void* storage = std::aligned_alloc(alignof(ExecutionTask), sizeof(ExecutionTask));
  if (storage == nullptr) std::abort();  // exhausted memory ends the process
  auto* task = new (storage) ExecutionTask{object, context, TaskStatus::Unstarted};
  return protocol::TaskHandle{task, &TASK_OPERATIONS};
}

}  // namespace corvane::plugin
