/* Corvane's C API: converting a model provider's answers with the Corvane plugin from C, or from
 * any language with a foreign-function interface (LuaJIT's ffi, Python's ctypes, Go's cgo).
 *
 * Plain C (C99 or later, or C++), no C++ types, opaque handles. Link with -lcorvane-c
 * (pkg-config: corvane-c). The library loads the plugin module itself and runs each conversion
 * as one request through the plugin: a fresh context holding the route's provider and the
 * answer, one execution, one drive.
 *
 * Ownership: every handle and text the library returns is the caller's, freed by the one
 * function named beside it; a NULL handle or text may be passed to those functions. Inputs are
 * borrowed for the call only.
 *
 * Threads: every function may be called from any thread. A plugin and a route are immutable
 * once made, so any number of threads may convert on one route at once; a result belongs to the
 * caller and is read by one thread at a time. Freeing a handle while another thread uses it is
 * the caller's error.
 *
 * Exceptions never leave the library; exhausted memory on the library's side is a
 * CORVANE_FATAL result whose message is "out of memory" (inside the plugin it ends the process,
 * which is the plugin's rule). */
#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CORVANE_C_EXPORT __attribute__((visibility("default")))
#else
#define CORVANE_C_EXPORT
#endif

/* The version of this header, "major.minor.patch", and as one number,
 * major * 1000000 + minor * 1000 + patch (0.1.0 is 1000), for #if. */
#define CORVANE_VERSION "0.1.0"
#define CORVANE_VERSION_NUMBER 1000

/* The library's version, as a constant text of the library and as CORVANE_VERSION_NUMBER's
 * number: a program compares them with the macros to know that the library it runs with is the
 * one it was built for. Before 1.0 the major and minor numbers must both be the same (0.1 and
 * 0.2 differ as 1 and 2 do); from 1.0 the major number must be the same and the library's minor
 * number no less than the header's. The plugin the library loads must be of its major version
 * in the same sense. */
CORVANE_C_EXPORT const char *corvane_version(void);
CORVANE_C_EXPORT int corvane_version_number(void);

/* A loaded plugin module. */
typedef struct corvane_plugin corvane_plugin;
/* A provider read from its JSON text, with the plugin that converts its answers. */
typedef struct corvane_route corvane_route;
/* What one conversion gave. */
typedef struct corvane_result corvane_result;

/* Loads the plugin module at `path` (a NUL-terminated file path), or, when `path` is NULL, the
 * installed one: libcorvane.so beside this library (as in a build tree), else in the folder
 * "corvane" beside it, where the install puts it. Refuses a plugin of another major version
 * (see corvane_version) with a text naming both versions. Returns the plugin, or NULL with a
 * message in `*error` when `error` is not NULL (free it with corvane_text_free). The module
 * stays loaded while the plugin or any of its routes lives. */
CORVANE_C_EXPORT corvane_plugin *corvane_plugin_load(const char *path, char **error);
/* Lets go of the caller's plugin; routes made from it keep working. */
CORVANE_C_EXPORT void corvane_plugin_free(corvane_plugin *plugin);

/* Reads `size` bytes of `provider_json` (UTF-8, not NUL-terminated) as the provider stored for
 * each answer of a route, checked as the plugin reads it. Returns the route, or NULL with the
 * error in `*error` when `error` is not NULL (free it with corvane_text_free): the JSON
 * reader's text when it is not JSON, and the plugin's own when the plugin would refuse it
 * ("provider is not found" for null, "Failed to deserialize model provider value: ..." for
 * another value), except that an api_key that is not a string is described by its kind alone
 * ("invalid type: integer `<redacted>`, expected a string"). Every error and message is the
 * plugin's or the JSON reader's text, byte for byte, as every host gives it. The route holds
 * the plugin; `plugin` is only borrowed. */
CORVANE_C_EXPORT corvane_route *corvane_route_new(const corvane_plugin *plugin,
                                                  const char *provider_json, size_t size,
                                                  char **error);
CORVANE_C_EXPORT void corvane_route_free(corvane_route *route);

/* Frees a text the library returned through an `error` argument. */
CORVANE_C_EXPORT void corvane_text_free(char *text);

typedef enum {
    CORVANE_CONVERTED = 0, /* the converted answer: send it */
    CORVANE_UNCHANGED = 1, /* the answer stays as it came */
    CORVANE_FAILED = 2,    /* the plugin's error result: the message is its text */
    CORVANE_FATAL = 3      /* the execution was abandoned: the message is the diagnostic */
} corvane_outcome;

/* Converts `size` bytes of `body`, the upstream's answer for `route` (read in place during the
 * call, never kept). Never NULL; free the result with corvane_result_free. */
CORVANE_C_EXPORT corvane_result *corvane_convert(const corvane_route *route, const void *body,
                                                 size_t size);
CORVANE_C_EXPORT corvane_outcome corvane_result_outcome(const corvane_result *result);
/* The result's bytes, `*size` of them (not NUL-terminated; `size` may be NULL): the converted
 * answer for CORVANE_CONVERTED, the UTF-8 message for CORVANE_FAILED and CORVANE_FATAL, none
 * (size 0) for CORVANE_UNCHANGED. Valid until the result is freed. */
CORVANE_C_EXPORT const char *corvane_result_data(const corvane_result *result, size_t *size);
CORVANE_C_EXPORT void corvane_result_free(corvane_result *result);

/* The client's answer: what a host sends for each outcome, the same in every host. A host adds
 * only what is the transport's: the body's Content-Length (or chunking), its Date and Server. */
typedef struct corvane_answer corvane_answer;

/* Which of the upstream's header fields go on with an answer. */
typedef enum {
    CORVANE_UPSTREAM_HEADERS_ALL = 0,         /* every one, as it came */
    CORVANE_UPSTREAM_HEADERS_NOT_OF_BODY = 1, /* all but those that described the upstream's
                                                 body: Content-Type, Content-Length,
                                                 Content-Encoding, Content-Range,
                                                 Accept-Ranges, Last-Modified, ETag */
    CORVANE_UPSTREAM_HEADERS_NONE = 2         /* none: an error of the gateway's own */
} corvane_upstream_headers;

/* The answer for `result`, the conversion of the upstream's 200 whose `size` bytes of `body` it
 * read, and whose upstream sent `upstream_request_id` (NUL-terminated; NULL for none) as its
 * x-request-id: 200 with the converted body; the upstream's answer as it came; 502 with the
 * plugin's error, or, when the 200's body is the platform's own error, that error's message and
 * code; 500 for a fatal result. The answer borrows the result's converted body: free the answer
 * first. Never NULL; free it with corvane_answer_free. */
CORVANE_C_EXPORT corvane_answer *corvane_answer_for(const corvane_result *result,
                                                    const void *body, size_t size,
                                                    const char *upstream_request_id);
/* The gateway's refusal of an upstream answer, by its reason (NUL-terminated): "too_large",
 * "encoded", "partial", "subrequests", "no_memory", "upstream_broke_off",
 * "upstream_timed_out". "too_large"'s text ends with `size_setting`, the name of the host's
 * setting for the limit. NULL for another reason; else free it with corvane_answer_free. */
CORVANE_C_EXPORT corvane_answer *corvane_refusal_answer(const char *reason,
                                                        const char *size_setting,
                                                        const char *upstream_request_id);
/* The answer for the upstream's error of `status` (400 to 599) with its whole body: the
 * platform's own error in OpenAI's shape, with x-request-id from its request_id unless
 * `upstream_has_request_id`; any other body as it came. Never NULL. */
CORVANE_C_EXPORT corvane_answer *corvane_error_answer(unsigned status, const void *body,
                                                      size_t size, int upstream_has_request_id);
/* The answer to a HEAD whose upstream answered 200: JSON, no body. Never NULL. */
CORVANE_C_EXPORT corvane_answer *corvane_head_answer(void);
CORVANE_C_EXPORT unsigned corvane_answer_status(const corvane_answer *answer);
CORVANE_C_EXPORT corvane_upstream_headers corvane_answer_upstream_headers(
    const corvane_answer *answer);
/* The headers the gateway sets, over any upstream field of the same name, in order: the
 * `index`th one's lower-case name, with its value in `*value` (both NUL-terminated); NULL for
 * an index past the last. */
CORVANE_C_EXPORT size_t corvane_answer_header_count(const corvane_answer *answer);
CORVANE_C_EXPORT const char *corvane_answer_header(const corvane_answer *answer, size_t index,
                                                   const char **value);
/* The body, `*size` bytes (`size` may be NULL); NULL when the upstream's body goes on as it
 * came. */
CORVANE_C_EXPORT const char *corvane_answer_body(const corvane_answer *answer, size_t *size);
/* The text for the log (the plugin's, the refusal's, the platform's); "" when nothing failed. */
CORVANE_C_EXPORT const char *corvane_answer_message(const corvane_answer *answer);
/* The account's names for logs and counters: the outcome ("converted", "unchanged", "failed",
 * "fatal", "refused", "upstream_failed", "platform_error") and its reason ("" for none). */
CORVANE_C_EXPORT const char *corvane_answer_outcome(const corvane_answer *answer);
CORVANE_C_EXPORT const char *corvane_answer_reason(const corvane_answer *answer);
CORVANE_C_EXPORT void corvane_answer_free(corvane_answer *answer);

/* What converting a client's request gave. */
typedef struct corvane_request corvane_request;

typedef enum {
    CORVANE_REQUEST_CONVERTED = 0, /* send the body upstream, as application/json */
    CORVANE_REQUEST_REFUSED = 1,   /* answer the client with the status (400) and the body, an
                                      OpenAI error; nothing goes upstream */
    CORVANE_REQUEST_FATAL = 2      /* the gateway cannot convert on this route (its api_key
                                      cannot be a header, or memory ran out): answer the
                                      client with the status (500) and the body */
} corvane_request_outcome;

/* Whether `route`'s provider is the platform's multimodal-generation endpoint (its api_url ends
 * with "/api/v1/services/aigc/multimodal-generation/generation"): 1 when a host converts the
 * client's requests on it with corvane_convert_request, 0 when they pass as they came (and for
 * NULL). The same rule the nginx module applies. */
CORVANE_C_EXPORT int corvane_route_converts_requests(const corvane_route *route);

/* Converts `size` bytes of `body`, the client's OpenAI image-generation request on `route`
 * (read in place during the call, never kept), into the platform's multimodal-generation
 * request: the model is the provider's target_model_name, else the client's. Never NULL; free
 * the result with corvane_request_free. */
CORVANE_C_EXPORT corvane_request *corvane_convert_request(const corvane_route *route,
                                                          const void *body, size_t size);
CORVANE_C_EXPORT corvane_request_outcome corvane_request_outcome_of(const corvane_request *request);
/* The status to answer the client with: 400 (refused) or 500 (fatal); 0 when converted. */
CORVANE_C_EXPORT unsigned corvane_request_status(const corvane_request *request);
/* The result's bytes, `*size` of them (not NUL-terminated; `size` may be NULL): the platform's
 * request when converted, else the client's answer. Valid until the result is freed. */
CORVANE_C_EXPORT const char *corvane_request_body(const corvane_request *request, size_t *size);
/* The refusal's or failure's message for the log, NUL-terminated; "" when converted. It never
 * shows the provider's api_key. */
CORVANE_C_EXPORT const char *corvane_request_message(const corvane_request *request);
/* The upstream request's Authorization value when converted, "Bearer <api_key>"
 * (NUL-terminated), in place of the client's; NULL when the provider has no api_key (the
 * client's own header then passes) and when not converted. Valid until the result is freed;
 * a credential: keep it out of logs. */
CORVANE_C_EXPORT const char *corvane_request_authorization(const corvane_request *request);
CORVANE_C_EXPORT void corvane_request_free(corvane_request *request);

#ifdef __cplusplus
}
#endif

#endif
