// The execution task that `execute` hands to the host, and its constant operation table.
#pragma once

#include "corvane/protocol/abi.h"
#include "corvane/protocol/http_context.h"

namespace corvane::plugin {

// {release that does nothing, size 24, alignment 8, drive}.
extern const protocol::TaskOperations TASK_OPERATIONS;

// A new Unstarted task over `context`, in storage from the C library's allocator, which the host
// frees. Reads neither argument; exhausted memory ends the process.
[[nodiscard]] protocol::TaskHandle start_task(const void* object,
                                              protocol::HttpContext* context) noexcept;

}  // namespace corvane::plugin
