// One request through the plugin.
#include "request.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "corvane/protocol/contract_violation.h"
#include "corvane/protocol/http_context.h"

namespace corvane::host {

RequestOutcome run_request(const Plugin& plugin, std::optional<json::JsonValue> provider,
                           std::optional<std::string_view> upstream_body) {
  protocol::HttpContext context;
  if (upstream_body)
    context.upstream_body =
        protocol::ByteBuffer::wrap(upstream_body->data(), upstream_body->size(), nullptr, nullptr);
  if (provider)
    context.state.insert_or_assign(std::string(protocol::PROVIDER_STATE_KEY), std::move(*provider));

  RequestOutcome outcome;
  try {
    // The task goes before the context it borrows.
    Task task = plugin.execute(context);
    auto result = task.drive();
    if (result) {
      outcome.converted_body = std::move(context.converted_body);
    } else if (result.error().kind == Task::PENDING_KIND) {
      // A task of this interface finishes within its first drive; one that does not has broken
      // the contract, and this host has no way to wait for it.
      outcome.kind = RequestOutcome::Kind::Fatal;
      outcome.message = "the task did not finish in its drive: " + result.error().message;
    } else {
      outcome.kind = RequestOutcome::Kind::Failed;
      outcome.message = std::move(result.error().message);
    }
  } catch (const protocol::ContractViolation& violation) {
    outcome.kind = RequestOutcome::Kind::Fatal;
    outcome.message = violation.what();
  } catch (const std::bad_alloc&) {
    std::abort();  // exhausted memory ends the process; it is never an outcome
  } catch (const std::exception& failure) {
    outcome.kind = RequestOutcome::Kind::Fatal;
    outcome.message = failure.what();
  } catch (...) {
    outcome.kind = RequestOutcome::Kind::Fatal;
    outcome.message = "the execution was abandoned with an exception that is not a std::exception";
  }
  return outcome;
}

}  // namespace corvane::host
