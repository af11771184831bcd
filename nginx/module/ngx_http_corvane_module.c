/*
 * The nginx glue of the Corvane module: a body filter that gathers a proxied answer, has the
 * plugin convert it (inline, or on a thread pool when it is large) and sends the answer with
 * its status and headers. Everything of C++ lives behind corvane_ngx.h.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#if (NGX_THREADS)
#include <ngx_thread_pool.h>
#endif

#include "corvane_ngx.h"


/* r->buffered bit while a conversion runs on a thread, so that nginx waits for it. */
#define NGX_HTTP_CORVANE_BUFFERED  0x08

#define NGX_HTTP_CORVANE_FIRST_RESERVE  (16 * 1024)

/*
 * Blocks from this size on are kept for the next large answer of the process instead of being
 * freed: the pages of a fresh block fault in as the answer is copied in, and unmapping it takes
 * its time too. Measured with 30 answers of 40 MB one after the other: nginx spends 61 ms of
 * CPU time on each with a fresh block, 18 ms with the kept one. One block is kept, the last let
 * go (at most corvane_max_body_size); it holds its capacity in its first word while it waits.
 */
#define NGX_HTTP_CORVANE_KEEP_SIZE  (1024 * 1024)

static u_char  *ngx_http_corvane_kept;   /* swapped atomically: threads let blocks go too */


typedef struct {
    ngx_str_t                  plugin_path;
    corvane_ngx_plugin        *plugin;      /* the worker's, between its start and exit */
} ngx_http_corvane_main_conf_t;


typedef struct {
    corvane_ngx_provider      *provider;    /* NULL: answers pass untouched */
    u_char                    *provider_file;
    ngx_uint_t                 provider_line;
    size_t                     max_body_size;
    size_t                     thread_threshold;
    ngx_str_t                  thread_pool_name;
#if (NGX_THREADS)
    ngx_thread_pool_t         *thread_pool;
#endif
} ngx_http_corvane_loc_conf_t;


typedef enum {
    NGX_HTTP_CORVANE_GATHERING = 0,
    NGX_HTTP_CORVANE_DISCARDING,   /* the answer is refused; its bytes are dropped */
    NGX_HTTP_CORVANE_RUNNING,      /* the plugin runs on a thread */
    NGX_HTTP_CORVANE_READY,        /* the thread is done; the answer waits to be sent */
    NGX_HTTP_CORVANE_SENT
} ngx_http_corvane_state_e;


typedef struct {
    ngx_http_corvane_state_e   state;
    u_char                    *body;        /* the gathered upstream answer, in one block
                                               from malloc, freed by the request's cleanup
                                               or as soon as it is not to be sent */
    size_t                     size;
    size_t                     capacity;
    const char                *refusal;     /* why the answer is refused, when discarding */
    void                      *job;
} ngx_http_corvane_ctx_t;


#if (NGX_THREADS)
typedef struct {
    ngx_http_corvane_ctx_t    *ctx;
    const corvane_ngx_plugin  *plugin;
    const corvane_ngx_provider *provider;
} ngx_http_corvane_thread_ctx_t;
#endif


static char *ngx_http_corvane_plugin(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_corvane_provider(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static void *ngx_http_corvane_create_main_conf(ngx_conf_t *cf);
static void *ngx_http_corvane_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_corvane_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
static ngx_int_t ngx_http_corvane_init(ngx_conf_t *cf);
static ngx_int_t ngx_http_corvane_init_process(ngx_cycle_t *cycle);
static void ngx_http_corvane_exit_process(ngx_cycle_t *cycle);


static ngx_command_t  ngx_http_corvane_commands[] = {

    { ngx_string("corvane_plugin"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_corvane_plugin,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("corvane_provider"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_corvane_provider,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("corvane_max_body_size"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_size_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_corvane_loc_conf_t, max_body_size),
      NULL },

    { ngx_string("corvane_thread_pool"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_corvane_loc_conf_t, thread_pool_name),
      NULL },

    { ngx_string("corvane_thread_threshold"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_size_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_corvane_loc_conf_t, thread_threshold),
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_corvane_module_ctx = {
    NULL,                                  /* preconfiguration */
    ngx_http_corvane_init,                 /* postconfiguration */

    ngx_http_corvane_create_main_conf,     /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_corvane_create_loc_conf,      /* create location configuration */
    ngx_http_corvane_merge_loc_conf        /* merge location configuration */
};


ngx_module_t  ngx_http_corvane_module = {
    NGX_MODULE_V1,
    &ngx_http_corvane_module_ctx,          /* module context */
    ngx_http_corvane_commands,             /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    ngx_http_corvane_init_process,         /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    ngx_http_corvane_exit_process,         /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


static ngx_http_output_header_filter_pt  ngx_http_next_header_filter;
static ngx_http_output_body_filter_pt    ngx_http_next_body_filter;


/* Configuration */

static char *
ngx_http_corvane_plugin(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_corvane_main_conf_t *mcf = conf;

    char                  error[CORVANE_NGX_ERROR_SIZE];
    ngx_str_t            *value;
    corvane_ngx_plugin   *plugin;

    if (mcf->plugin_path.data != NULL) {
        return "is duplicate";
    }

    value = cf->args->elts;
    mcf->plugin_path = value[1];

    if (ngx_conf_full_name(cf->cycle, &mcf->plugin_path, 0) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    /* loaded once here so that a bad path fails the configuration; the workers load their own */
    plugin = corvane_ngx_plugin_load((const char *) mcf->plugin_path.data,
                                     mcf->plugin_path.len, error);
    if (plugin == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "corvane_plugin: %s", error);
        return NGX_CONF_ERROR;
    }

    corvane_ngx_plugin_unload(plugin);

    return NGX_CONF_OK;
}


static void
ngx_http_corvane_free_provider(void *data)
{
    corvane_ngx_provider_free(data);
}


static char *
ngx_http_corvane_provider(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_corvane_loc_conf_t *lcf = conf;

    char                  error[CORVANE_NGX_ERROR_SIZE];
    ngx_str_t            *value;
    ngx_pool_cleanup_t   *cln;

    if (lcf->provider != NGX_CONF_UNSET_PTR) {
        return "is duplicate";
    }

    value = cf->args->elts;

    cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NGX_CONF_ERROR;
    }

    lcf->provider = corvane_ngx_provider_read((const char *) value[1].data, value[1].len, error);
    if (lcf->provider == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "corvane_provider: %s", error);
        return NGX_CONF_ERROR;
    }

    cln->handler = ngx_http_corvane_free_provider;
    cln->data = lcf->provider;

    lcf->provider_file = cf->conf_file->file.name.data;
    lcf->provider_line = cf->conf_file->line;

    return NGX_CONF_OK;
}


static void *
ngx_http_corvane_create_main_conf(ngx_conf_t *cf)
{
    /* plugin_path and plugin are zeroed: no plugin */
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_corvane_main_conf_t));
}


static void *
ngx_http_corvane_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_corvane_loc_conf_t  *conf;

    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_corvane_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* provider_file, provider_line, thread_pool_name and thread_pool are zeroed */
    conf->provider = NGX_CONF_UNSET_PTR;
    conf->max_body_size = NGX_CONF_UNSET_SIZE;
    conf->thread_threshold = NGX_CONF_UNSET_SIZE;

    return conf;
}


static char *
ngx_http_corvane_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_corvane_loc_conf_t *prev = parent;
    ngx_http_corvane_loc_conf_t *conf = child;

    ngx_http_corvane_main_conf_t  *mcf;

    if (conf->provider == NGX_CONF_UNSET_PTR) {
        conf->provider = prev->provider;
        conf->provider_file = prev->provider_file;
        conf->provider_line = prev->provider_line;
    }

    if (conf->provider == NGX_CONF_UNSET_PTR) {
        conf->provider = NULL;
    }

    ngx_conf_merge_size_value(conf->max_body_size, prev->max_body_size, 16 * 1024 * 1024);
    ngx_conf_merge_size_value(conf->thread_threshold, prev->thread_threshold, 256 * 1024);
    ngx_conf_merge_str_value(conf->thread_pool_name, prev->thread_pool_name, "default");

    if (conf->provider == NULL) {
        return NGX_CONF_OK;
    }

    mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_corvane_module);
    if (mcf->plugin_path.data == NULL) {
        ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                      "\"corvane_provider\" in %s:%ui needs \"corvane_plugin\" in the http block",
                      conf->provider_file, conf->provider_line);
        return NGX_CONF_ERROR;
    }

    if (conf->thread_pool_name.len == 3
        && ngx_strncmp(conf->thread_pool_name.data, "off", 3) == 0)
    {
        return NGX_CONF_OK;
    }

#if (NGX_THREADS)
    conf->thread_pool = ngx_thread_pool_add(cf, &conf->thread_pool_name);
    if (conf->thread_pool == NULL) {
        return NGX_CONF_ERROR;
    }
#else
    ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                  "\"corvane_thread_pool\" needs nginx with threads; set it to \"off\"");
    return NGX_CONF_ERROR;
#endif

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_corvane_init_process(ngx_cycle_t *cycle)
{
    char                           error[CORVANE_NGX_ERROR_SIZE];
    ngx_http_corvane_main_conf_t  *mcf;

    mcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_corvane_module);
    if (mcf == NULL || mcf->plugin_path.data == NULL) {
        return NGX_OK;
    }

    mcf->plugin = corvane_ngx_plugin_load((const char *) mcf->plugin_path.data,
                                          mcf->plugin_path.len, error);
    if (mcf->plugin == NULL) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, 0, "corvane_plugin: %s", error);
        return NGX_ERROR;
    }

    return NGX_OK;
}


static void
ngx_http_corvane_exit_process(ngx_cycle_t *cycle)
{
    ngx_http_corvane_main_conf_t  *mcf;

    mcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_corvane_module);
    if (mcf == NULL || mcf->plugin == NULL) {
        return;
    }

    /* the thread pools, whose exit runs before this one, have finished every conversion */
    corvane_ngx_plugin_unload(mcf->plugin);
    mcf->plugin = NULL;

    ngx_free(__atomic_exchange_n(&ngx_http_corvane_kept, NULL, __ATOMIC_ACQ_REL));
}


/* Headers */

static ngx_int_t
ngx_http_corvane_json_headers(ngx_http_request_t *r, ngx_uint_t status)
{
    ngx_table_elt_t  *h;

    r->headers_out.status = status;
    ngx_str_null(&r->headers_out.status_line);

    ngx_str_set(&r->headers_out.content_type, "application/json");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;
    r->headers_out.content_type_hash = 0;
    ngx_str_null(&r->headers_out.charset);

    ngx_http_clear_content_length(r);
    ngx_http_clear_accept_ranges(r);
    ngx_http_clear_last_modified(r);
    ngx_http_clear_etag(r);

    if (r->headers_out.content_encoding) {
        r->headers_out.content_encoding->hash = 0;
        r->headers_out.content_encoding = NULL;
    }

    if (status != NGX_HTTP_BAD_GATEWAY) {
        return NGX_OK;
    }

    /* the official clients retry a 5xx unless told that it would fail again */
    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    h->hash = 1;
    ngx_str_set(&h->key, "x-should-retry");
    ngx_str_set(&h->value, "false");
    h->lowcase_key = (u_char *) "x-should-retry";

    return NGX_OK;
}


/* A block for `size` bytes, the kept one when it is large; its capacity in *capacity. */
static u_char *
ngx_http_corvane_take_block(size_t size, size_t *capacity, ngx_log_t *log)
{
    u_char  *block, *grown;

    *capacity = ngx_max(size, 1);

    if (size < NGX_HTTP_CORVANE_KEEP_SIZE) {
        return ngx_alloc(*capacity, log);
    }

    block = __atomic_exchange_n(&ngx_http_corvane_kept, NULL, __ATOMIC_ACQ_REL);
    if (block == NULL) {
        return ngx_alloc(*capacity, log);
    }

    ngx_memcpy(capacity, block, sizeof(size_t));
    if (*capacity >= size) {
        return block;
    }

    /* a large block grows by remapping: its pages stay and no byte is copied */
    grown = realloc(block, size);
    if (grown == NULL) {
        ngx_free(block);
        return NULL;
    }

    *capacity = size;
    return grown;
}


/* Lets a block go, on any thread: kept when it is large, in place of the one kept before. */
static void
ngx_http_corvane_give_block(u_char *block, size_t capacity)
{
    if (block == NULL) {
        return;
    }

    if (capacity >= NGX_HTTP_CORVANE_KEEP_SIZE) {
        ngx_memcpy(block, &capacity, sizeof(size_t));
        block = __atomic_exchange_n(&ngx_http_corvane_kept, block, __ATOMIC_ACQ_REL);
        if (block == NULL) {
            return;
        }
    }

    ngx_free(block);
}


static void
ngx_http_corvane_cleanup(void *data)
{
    ngx_http_corvane_ctx_t *ctx = data;

    corvane_ngx_job_destroy(ctx->job);
    ngx_http_corvane_give_block(ctx->body, ctx->capacity);
}


/*
 * Runs the plugin over the gathered answer, on whichever thread, and lets the answer's block
 * go at once unless it is to be sent (freeing a 40 MB block that is not kept takes about 3 ms,
 * which on a thread does not hold up the worker).
 */
static void
ngx_http_corvane_run(ngx_http_corvane_ctx_t *ctx, const corvane_ngx_plugin *plugin,
    const corvane_ngx_provider *provider)
{
    corvane_ngx_job_run(ctx->job, plugin, provider, ctx->body, ctx->size);

    if (corvane_ngx_job_answer(ctx->job).outcome != CORVANE_NGX_UNCHANGED) {
        ngx_http_corvane_give_block(ctx->body, ctx->capacity);
        ctx->body = NULL;
    }
}


static ngx_int_t
ngx_http_corvane_header_filter(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t           *cln;
    ngx_http_corvane_ctx_t       *ctx;
    ngx_http_corvane_loc_conf_t  *lcf;

    lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);

    if (lcf->provider == NULL
        || r != r->main
        || r->headers_out.status != NGX_HTTP_OK)
    {
        return ngx_http_next_header_filter(r);
    }

    if (r->method == NGX_HTTP_HEAD) {
        /* there is no body to convert: the headers say what a GET would get, less its length */
        if (ngx_http_corvane_json_headers(r, NGX_HTTP_OK) != NGX_OK) {
            return NGX_ERROR;
        }

        return ngx_http_next_header_filter(r);
    }

    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_corvane_ctx_t));
    if (ctx == NULL) {
        return NGX_ERROR;
    }

    ctx->job = ngx_palloc(r->pool, corvane_ngx_job_size());
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (ctx->job == NULL || cln == NULL) {
        return NGX_ERROR;
    }

    corvane_ngx_job_init(ctx->job);
    cln->handler = ngx_http_corvane_cleanup;
    cln->data = ctx;

    if (r->headers_out.content_encoding
        && r->headers_out.content_encoding->value.len
        && !(r->headers_out.content_encoding->value.len == 8
             && ngx_strncasecmp(r->headers_out.content_encoding->value.data,
                                (u_char *) "identity", 8) == 0))
    {
        ctx->state = NGX_HTTP_CORVANE_DISCARDING;
        ctx->refusal = "the upstream answer is content-encoded; the gateway converts"
                       " identity-encoded answers only";

    } else if (r->headers_out.content_length_n > (off_t) lcf->max_body_size) {
        ctx->state = NGX_HTTP_CORVANE_DISCARDING;

    } else {
        /* one block for the whole answer, its size known up front when the length is */
        ctx->body = ngx_http_corvane_take_block(
                        r->headers_out.content_length_n >= 0
                        ? (size_t) r->headers_out.content_length_n
                        : ngx_min(lcf->max_body_size, NGX_HTTP_CORVANE_FIRST_RESERVE),
                        &ctx->capacity, r->connection->log);
        if (ctx->body == NULL) {
            return NGX_ERROR;
        }
    }

    ngx_http_set_ctx(r, ctx, ngx_http_corvane_module);

    /* the copy filter hands over answers that the proxy spilled to temporary files in memory */
    r->filter_need_in_memory = 1;

    /* the headers go out with the answer, once it is known */
    return NGX_OK;
}


/* Body */

static ngx_int_t
ngx_http_corvane_append(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx,
    ngx_http_corvane_loc_conf_t *lcf, u_char *data, size_t size)
{
    size_t   capacity;
    u_char  *body;

    if (size > lcf->max_body_size - ctx->size) {
        return NGX_DECLINED;
    }

    if (size > ctx->capacity - ctx->size) {
        capacity = ngx_max(ctx->size + size, ngx_min(2 * ctx->capacity, lcf->max_body_size));

        /* a large block grows by remapping its pages, without a copy */
        body = realloc(ctx->body, capacity);
        if (body == NULL) {
            ngx_log_error(NGX_LOG_ALERT, r->connection->log, ngx_errno,
                          "corvane: realloc(%uz) failed", capacity);
            return NGX_ERROR;
        }

        ctx->body = body;
        ctx->capacity = capacity;
    }

    ngx_memcpy(ctx->body + ctx->size, data, size);
    ctx->size += size;

    return NGX_OK;
}


static ngx_int_t
ngx_http_corvane_send(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx)
{
    ngx_int_t            rc;
    ngx_buf_t           *b;
    ngx_chain_t          out;
    corvane_ngx_answer   answer;

    ctx->state = NGX_HTTP_CORVANE_SENT;
    r->buffered &= ~NGX_HTTP_CORVANE_BUFFERED;

    answer = corvane_ngx_job_answer(ctx->job);

    if (answer.outcome == CORVANE_NGX_FAILED) {
        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "corvane: the answer was not converted: %s", answer.message);

    } else if (answer.outcome == CORVANE_NGX_FATAL) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "corvane: the conversion failed fatally: %s", answer.message);
    }

    if (answer.outcome == CORVANE_NGX_UNCHANGED) {
        /* the upstream's answer and headers as they came, with its length now known */
        answer.body = ctx->body;
        answer.body_size = ctx->size;
        ngx_http_clear_content_length(r);

    } else if (ngx_http_corvane_json_headers(r, answer.status) != NGX_OK) {
        return NGX_ERROR;
    }

    r->headers_out.content_length_n = answer.body_size;

    rc = ngx_http_next_header_filter(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_ERROR;
    }

    if (answer.body_size) {
        /* the bytes stay where they are, in the job or the request's pool, until it ends */
        b->pos = (u_char *) answer.body;
        b->last = b->pos + answer.body_size;
        b->memory = 1;
    }

    b->last_buf = 1;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return ngx_http_next_body_filter(r, &out);
}


#if (NGX_THREADS)

static void
ngx_http_corvane_thread_handler(void *data, ngx_log_t *log)
{
    ngx_http_corvane_thread_ctx_t *tctx = data;

    /* no nginx call but ngx_free here: this runs on a thread of the pool, while the worker
     * leaves the request's context alone */
    ngx_http_corvane_run(tctx->ctx, tctx->plugin, tctx->provider);
}


static void
ngx_http_corvane_thread_event_handler(ngx_event_t *ev)
{
    ngx_connection_t        *c;
    ngx_http_request_t      *r;
    ngx_http_corvane_ctx_t  *ctx;

    r = ev->data;
    c = r->connection;

    ngx_http_set_log_request(c->log, r);

    r->main->blocked--;
    r->aio = 0;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);
    ctx->state = NGX_HTTP_CORVANE_READY;

    if (r->done) {
        /* the request was finalized meanwhile (its client went away): let it close */
        c->write->handler(c->write);

    } else {
        r->write_event_handler(r);
        ngx_http_run_posted_requests(c);
    }
}


static ngx_int_t
ngx_http_corvane_post(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx,
    ngx_http_corvane_loc_conf_t *lcf, corvane_ngx_plugin *plugin)
{
    ngx_thread_task_t              *task;
    ngx_http_corvane_thread_ctx_t  *tctx;

    task = ngx_thread_task_alloc(r->pool, sizeof(ngx_http_corvane_thread_ctx_t));
    if (task == NULL) {
        return NGX_ERROR;
    }

    tctx = task->ctx;
    tctx->ctx = ctx;
    tctx->plugin = plugin;
    tctx->provider = lcf->provider;

    task->handler = ngx_http_corvane_thread_handler;
    task->event.handler = ngx_http_corvane_thread_event_handler;
    task->event.data = r;

    if (ngx_thread_task_post(lcf->thread_pool, task) != NGX_OK) {
        return NGX_DECLINED;
    }

    ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                  "corvane: a %uz-byte answer goes to the thread pool \"%V\"",
                  ctx->size, &lcf->thread_pool_name);

    /* the request lives until the thread is done */
    r->main->blocked++;
    r->aio = 1;
    r->buffered |= NGX_HTTP_CORVANE_BUFFERED;
    ctx->state = NGX_HTTP_CORVANE_RUNNING;

    return NGX_OK;
}

#endif


static ngx_int_t
ngx_http_corvane_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    ngx_int_t                      rc;
    ngx_buf_t                     *b;
    ngx_uint_t                     last;
    ngx_chain_t                   *cl;
    ngx_http_corvane_ctx_t        *ctx;
    ngx_http_corvane_loc_conf_t   *lcf;
    ngx_http_corvane_main_conf_t  *mcf;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);
    if (ctx == NULL) {
        return ngx_http_next_body_filter(r, in);
    }

    lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);
    last = 0;

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;

        if (ctx->state == NGX_HTTP_CORVANE_GATHERING && ngx_buf_size(b)) {
            if (!ngx_buf_in_memory(b)) {
                ngx_log_error(NGX_LOG_ALERT, r->connection->log, 0,
                              "corvane: an answer's bytes came in a file, not in memory");
                return NGX_ERROR;
            }

            rc = ngx_http_corvane_append(r, ctx, lcf, b->pos, b->last - b->pos);
            if (rc == NGX_ERROR) {
                return NGX_ERROR;
            }

            if (rc == NGX_DECLINED) {
                ctx->state = NGX_HTTP_CORVANE_DISCARDING;
            }
        }

        /* every byte is taken, so the proxy may reuse its buffers */
        b->pos = b->last;
        if (b->in_file) {
            b->file_pos = b->file_last;
        }

        if (b->last_buf) {
            last = 1;
        }
    }

    switch (ctx->state) {

    case NGX_HTTP_CORVANE_GATHERING:
    case NGX_HTTP_CORVANE_DISCARDING:
        if (!last) {
            return NGX_OK;
        }
        break;

    case NGX_HTTP_CORVANE_RUNNING:
        return NGX_AGAIN;

    case NGX_HTTP_CORVANE_READY:
        return ngx_http_corvane_send(r, ctx);

    case NGX_HTTP_CORVANE_SENT:
        /* what is left is the flush of the answer already passed on */
        return ngx_http_next_body_filter(r, NULL);
    }

    if (ctx->state == NGX_HTTP_CORVANE_DISCARDING) {
        if (ctx->refusal == NULL) {
            ctx->refusal = "the upstream answer is larger than corvane_max_body_size";
        }

        corvane_ngx_job_refuse(ctx->job, ctx->refusal);
        return ngx_http_corvane_send(r, ctx);
    }

    mcf = ngx_http_get_module_main_conf(r, ngx_http_corvane_module);

#if (NGX_THREADS)
    if (lcf->thread_pool && ctx->size >= lcf->thread_threshold) {
        rc = ngx_http_corvane_post(r, ctx, lcf, mcf->plugin);
        if (rc == NGX_OK) {
            return NGX_AGAIN;
        }

        if (rc == NGX_ERROR) {
            return NGX_ERROR;
        }

        /* the pool's queue is full (it logged so): convert here instead */
    }
#endif

    ngx_http_corvane_run(ctx, mcf->plugin, lcf->provider);

    return ngx_http_corvane_send(r, ctx);
}


static ngx_int_t
ngx_http_corvane_init(ngx_conf_t *cf)
{
    ngx_http_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_corvane_header_filter;

    ngx_http_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_corvane_body_filter;

    return NGX_OK;
}
