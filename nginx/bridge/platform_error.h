// The platform's own error answers as an OpenAI client reads errors, for the module's C glue:
// the translation is the host library's (corvane/host/answer.h), which every host shares.
#pragma once

#include "corvane/host/answer.h"

namespace corvane::ngx {

using OpenAiError = host::PlatformError;
using host::openai_error_type;
using host::translate_platform_error;

}  // namespace corvane::ngx
