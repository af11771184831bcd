/* The C++ side of the nginx module, as the module's C glue sees it: loading the plugin, reading
 * providers, and one conversion job per request. Every function is noexcept on the C++ side:
 * no exception ever unwinds into nginx's frames. Nothing here calls nginx, so a job may run on
 * any thread; each job is used by one thread at a time. */
#ifndef CORVANE_NGX_H
#define CORVANE_NGX_H

#include <stddef.h>

#include "corvane/host/outcome.h"

#ifdef __cplusplus
#define CORVANE_NGX_NOEXCEPT noexcept
extern "C" {
#else
#define CORVANE_NGX_NOEXCEPT
#endif

/* A loaded plugin library with its plugin object; one per worker process. */
typedef struct corvane_ngx_plugin corvane_ngx_plugin;
/* A provider value read and checked at configuration time; constant afterwards. */
typedef struct corvane_ngx_provider corvane_ngx_provider;

/* The room an error text needs in the buffers below; longer texts are cut. */
#define CORVANE_NGX_ERROR_SIZE 512

/* Loads the plugin library at `path` (not NUL-terminated); NULL and the loader's message in
 * `error` (NUL-terminated) when it cannot be loaded. */
corvane_ngx_plugin *corvane_ngx_plugin_load(const char *path, size_t path_size,
                                            char *error) CORVANE_NGX_NOEXCEPT;
void corvane_ngx_plugin_unload(corvane_ngx_plugin *plugin) CORVANE_NGX_NOEXCEPT;
/* The version the plugin's descriptor gives ("0.1.0"), NUL-terminated, valid while it is
 * loaded; "unknown" when the descriptor could not be read. */
const char *corvane_ngx_plugin_version(const corvane_ngx_plugin *plugin) CORVANE_NGX_NOEXCEPT;

/* Reads `text` as the JSON value that a request's state holds under the provider key and
 * checks it as the plugin will: NULL and the plugin's own text in `error` when the plugin would
 * not take it (not JSON, not a provider, null). The provider's api_key never appears in the
 * error. */
corvane_ngx_provider *corvane_ngx_provider_read(const char *text, size_t size,
                                                char *error) CORVANE_NGX_NOEXCEPT;
void corvane_ngx_provider_free(corvane_ngx_provider *provider) CORVANE_NGX_NOEXCEPT;
/* The provider's `name` (not NUL-terminated, its length in *size), valid while the provider
 * lives. */
const char *corvane_ngx_provider_name(const corvane_ngx_provider *provider,
                                      size_t *size) CORVANE_NGX_NOEXCEPT;

/* What a finished job answers. */
typedef enum {
    CORVANE_NGX_CONVERTED = 0, /* 200 with the converted body */
    CORVANE_NGX_UNCHANGED = 1, /* the upstream's answer goes on as it came */
    CORVANE_NGX_FAILED = 2,    /* 502: the plugin's error result; 502, 504 or 500: the
                                  gateway's own */
    CORVANE_NGX_FATAL = 3      /* 500: a fatal failure of the execution, or any exception */
} corvane_ngx_outcome;

typedef struct {
    corvane_ngx_outcome outcome;
    unsigned status;           /* 200, 502, 504 or 500 */
    const unsigned char *body; /* the answer's bytes; NULL for CORVANE_NGX_UNCHANGED */
    size_t body_size;
    const char *message;       /* the error text for the log, NUL-terminated; "" on success */
} corvane_ngx_answer;

/* A job lives in memory of the caller's (corvane_ngx_job_size() bytes, aligned for a pointer)
 * between corvane_ngx_job_init and corvane_ngx_job_destroy; the answer's bytes stay valid until
 * the job is destroyed. */
size_t corvane_ngx_job_size(void) CORVANE_NGX_NOEXCEPT;
void corvane_ngx_job_init(void *job) CORVANE_NGX_NOEXCEPT;
void corvane_ngx_job_destroy(void *job) CORVANE_NGX_NOEXCEPT;

/* Runs the plugin once over `body` (read where it lies, never copied; it must outlive the call)
 * with `provider` in a fresh request context, and keeps the answer. `request_id` is the
 * upstream's x-request-id as it came (NULL for none), which the answer's rule takes or leaves. */
void corvane_ngx_job_run(void *job, const corvane_ngx_plugin *plugin,
                         const corvane_ngx_provider *provider, const unsigned char *body,
                         size_t body_size, const unsigned char *request_id,
                         size_t request_id_size) CORVANE_NGX_NOEXCEPT;
/* Makes the answer the gateway's refusal for `reason` (a refused or upstream_failed reason of
 * corvane/host/outcome.h), when the upstream's answer is refused or ended before it was whole:
 * its status and text are the host library's; `request_id` as for corvane_ngx_job_run. */
void corvane_ngx_job_refuse(void *job, corvane_reason reason, const unsigned char *request_id,
                            size_t request_id_size) CORVANE_NGX_NOEXCEPT;
corvane_ngx_answer corvane_ngx_job_answer(const void *job) CORVANE_NGX_NOEXCEPT;
/* The x-request-id of the job's error answer, NUL-terminated and valid while the job lives, as
 * the host library's answer picks it (corvane/host/answer.h): the upstream's when the header
 * rule lets it, else the platform's request_id of the answer that failed; "" for none. The
 * module sends no other id with its own errors. */
const char *corvane_ngx_job_request_id(const void *job) CORVANE_NGX_NOEXCEPT;

/* A platform's error answer in the shape OpenAI clients read (see platform_error.h). */
typedef struct {
    const unsigned char *body;       /* {"error":{"message":...,"type":...,"code":...}} */
    size_t body_size;
    const char *request_id;          /* the platform's request_id, NUL-terminated; "" when it
                                        gave none or one that may not be a header
                                        (corvane/host/header_value.h) */
    size_t request_id_size;
    const char *message;             /* the platform's message, NUL-terminated, as it came */
    size_t message_size;
} corvane_ngx_translation;

/* Memory for the translation, from the caller's pool; NULL when there is none. */
typedef void *(*corvane_ngx_allocate)(void *pool, size_t size);

/* Translates the answer `body` of status `status` when it is the platform's own error (an
 * object with string "code" and "message"): 1, with the texts in one block from `allocate`;
 * 0 for any other body, or when memory ran out: the answer then passes unchanged. */
int corvane_ngx_translate_error(unsigned status, const unsigned char *body, size_t body_size,
                                corvane_ngx_allocate allocate, void *pool,
                                corvane_ngx_translation *translation) CORVANE_NGX_NOEXCEPT;

/* The client's side of a request, in a location whose provider is the platform's
 * multimodal-generation endpoint: the OpenAI image request converted to the platform's. */

/* 1 when the provider's api_url is the platform's multimodal-generation endpoint, whose
 * answers the plugin converts and whose requests are converted; 0 for any other. */
int corvane_ngx_provider_converts_requests(const corvane_ngx_provider *provider)
    CORVANE_NGX_NOEXCEPT;

/* The upstream's Authorization value, "Bearer <api_key>" (NUL-terminated, `*size` bytes),
 * owned by the provider; NULL when the provider has no api_key, or (with the reason in `error`,
 * which never shows the key) when its api_key cannot be sent in a header. */
const char *corvane_ngx_provider_authorization(const corvane_ngx_provider *provider,
                                               size_t *size, char *error) CORVANE_NGX_NOEXCEPT;

typedef struct {
    int                  converted;  /* 1: send body upstream; 0: answer the client with it */
    unsigned             status;     /* 0 when converted, else the client's status (400) */
    const unsigned char *body;       /* the platform's request, or the client's answer */
    size_t               body_size;
    const char          *message;    /* the refusal's text for the log, NUL-terminated; "" */
} corvane_ngx_request;

/* Converts the client's `body` (read in place) on `provider`'s route, with the texts in one
 * block from `allocate`: 1 with `*request` filled, 0 when memory ran out. */
int corvane_ngx_convert_request(const corvane_ngx_provider *provider, const unsigned char *body,
                                size_t body_size, corvane_ngx_allocate allocate, void *pool,
                                corvane_ngx_request *request) CORVANE_NGX_NOEXCEPT;

/* The client's answer for a request the gateway refuses itself, `status` (413, say) and the
 * NUL-terminated `message`, in the same shape as a refused conversion's, in one block from
 * `allocate`: 1 with `*request` filled (converted 0), 0 when memory ran out. */
int corvane_ngx_refuse_request(unsigned status, const char *message,
                               corvane_ngx_allocate allocate, void *pool,
                               corvane_ngx_request *request) CORVANE_NGX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
