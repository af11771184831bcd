/*
 * The nginx glue of the Corvane module: a body filter that gathers a proxied
 * answer, has the plugin convert it (inline, or on a thread pool when it is
 * large) and sends the answer with its status and headers. Everything of C++
 * lives behind corvane_ngx.h.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#if (NGX_THREADS)
#include <ngx_thread_pool.h>
#endif

#include "corvane/version.h"
#include "corvane_ngx.h"
#include "ngx_http_corvane_metrics.h"
#include "ngx_http_corvane_request.h"


/*
 * The bit of r->buffered that the module holds while a conversion
 * runs on a thread: with it set, nginx's finalization waits for the
 * module rather than ending the request. r->buffered has four bits;
 * nginx's filters take 0x01 (SSI), 0x02 (sub) and 0x04 (copy) of them,
 * and none takes 0x08 (the image filter's 0x08 is a bit of
 * r->connection->buffered, another field).
 */
#define NGX_HTTP_CORVANE_BUFFERED  0x08

#define NGX_HTTP_CORVANE_FIRST_RESERVE  (16 * 1024)

/*
 * Blocks from this size on are kept for the next large answer of the process
 * instead of being freed: the pages of a fresh block fault in as the answer is
 * copied in, and unmapping it takes its time too. Measured with 30 answers of
 * 40 MB one after the other: nginx spends 61 ms of CPU time on each with a
 * fresh block, 18 ms with the kept one. One block is kept, up to
 * corvane_kept_block_size; while it waits, its first word holds its capacity.
 * It is swapped with an atomic exchange, since the pool's threads let blocks go
 * too.
 */
#define NGX_HTTP_CORVANE_KEEP_SIZE  (1024 * 1024)

static u_char  *ngx_http_corvane_kept;

/*
 * Answers up to this size (the 0.5 KB image answers, the platform's errors) are
 * gathered in blocks of exactly this size, which the worker keeps on a list of
 * its own for its next answers rather than freeing them: taking the block and
 * letting it go cost 207 instructions per request with malloc and free, 60 with
 * the list (callgrind on the 0.5 KB answer, the module's lines around them
 * included; bench/nginx/callgrind_map.py). Only the worker's event loop touches
 * the list; a small block that a thread of the pool lets go is freed. A worker
 * holds at most NGX_HTTP_CORVANE_SMALL_KEPT of them (32 KB) while idle.
 */
#define NGX_HTTP_CORVANE_SMALL_SIZE  4096
#define NGX_HTTP_CORVANE_SMALL_KEPT  8

static u_char      *ngx_http_corvane_small[NGX_HTTP_CORVANE_SMALL_KEPT];
static ngx_uint_t   ngx_http_corvane_small_count;


typedef struct {
    ngx_str_t                  plugin_path;
    /* the worker's, between its start and exit */
    corvane_ngx_plugin        *plugin;
    /*
     * The largest block a worker keeps between answers. A kept block is memory
     * the worker holds while idle, so its ceiling is a few MB: larger answers
     * pay for fresh pages, and a worker never holds more than this after its
     * answers are sent.
     */
    size_t                     kept_block_size;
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
    /* answers that were not converted */
    ngx_uint_t                 log_level;
    ngx_uint_t                 upstream_errors;  /* NGX_HTTP_CORVANE_ERRORS_* */
    /* corvane_route; empty: the provider's name */
    ngx_str_t                  route;
    /* the metrics' number of the route */
    ngx_uint_t                 route_index;
} ngx_http_corvane_loc_conf_t;


#define NGX_HTTP_CORVANE_ERRORS_OPENAI  1
#define NGX_HTTP_CORVANE_ERRORS_PASS    2


typedef enum {
    NGX_HTTP_CORVANE_GATHERING = 0,
    NGX_HTTP_CORVANE_RUNNING,      /* the plugin runs on a thread */
    /* the thread is done; the answer waits to be sent */
    NGX_HTTP_CORVANE_READY,
    /* an upstream error too large to translate goes on */
    NGX_HTTP_CORVANE_PASSING,
    /* the answer went on; later upstream bytes are dropped */
    NGX_HTTP_CORVANE_SENT
} ngx_http_corvane_state_e;

/*
 * What the request's answer came to, once the module has sent it (decided);
 * until then, and for the answers the module lets pass,
 * ngx_http_corvane_account tells it from the request.
 */
typedef struct {
    corvane_host_outcome        outcome;
    corvane_reason              reason;
    unsigned                    decided:1;
    ngx_uint_t                  status;
    /*
     * the error text sent, as the logs show it (ngx_http_corvane_log_text);
     * empty on success; it lives as long as the request
     */
    ngx_str_t                   message;
    /* the plugin's run; 0 when none ran */
    uint64_t                    conversion_nsec;
} ngx_http_corvane_result_t;


/*
 * While a conversion runs on the pool (state RUNNING), its thread owns body,
 * size, capacity, job and result.conversion_nsec; the worker touches none of
 * them until the completion event.
 */
typedef struct {
    ngx_http_corvane_state_e    state;
    ngx_http_corvane_result_t   result;

    u_char                     *body;        /* the gathered upstream answer, in
                                                one block from malloc, given
                                                back as soon as it is not to be
                                                sent, else by the request's
                                                cleanup */
    size_t                      size;
    size_t                      capacity;
    size_t                      kept_block_size;

    corvane_reason              refusal;     /* why the answer will be refused
                                                at its end; CORVANE_REASON_NONE
                                                while it is not */
    ngx_str_t                   request_id;  /* the upstream's x-request-id, for
                                                the plugin's answer to take or
                                                leave; empty for none */
    /* 502 or 504 once the upstream's answer ended before its end */
    ngx_uint_t                  upstream_failure;
    void                      (*upstream_finalize)(ngx_http_request_t *r,
                                                   ngx_int_t rc);
    /* the upstream module's own body filters, which the module's wrap */
    ngx_int_t                 (*input_filter_init)(void *data);
    ngx_int_t                 (*input_filter)(void *data, ssize_t bytes);
    ngx_event_pipe_input_filter_pt  pipe_input_filter;
    void                       *job;

    /* what the upstream sent while gathering */
    off_t                       upstream_bytes;
    /* an upstream error, gathered to translate */
    unsigned                    translating:1;
    /* the upstream module's body filter failed: the answer cannot be read on */
    unsigned                    unreadable:1;

    /* the one buffer of what the module sends */
    ngx_buf_t                   out;
} ngx_http_corvane_ctx_t;


/*
 * What a request that the module gathers takes from the request's pool, in one
 * allocation: the context (with the buffer it sends), the cleanup that ends the
 * job and lets the block go, and the job after them. As four allocations
 * (context, job, cleanup, buffer) they cost 272 instructions per request, as
 * one 125, the job's construction included (callgrind on the 0.5 KB answer;
 * bench/nginx/RESULTS.md).
 */
typedef struct {
    ngx_http_corvane_ctx_t      ctx;
    ngx_pool_cleanup_t          cleanup;
    /*
     * the job: corvane_ngx_job_size() bytes, at the alignment of this struct's
     * end
     */
} ngx_http_corvane_request_t;


#if (NGX_THREADS)
typedef struct {
    ngx_http_corvane_ctx_t    *ctx;
    const corvane_ngx_plugin  *plugin;
    const corvane_ngx_provider *provider;
} ngx_http_corvane_thread_ctx_t;
#endif


static char *ngx_http_corvane_plugin(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_corvane_provider(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static char *ngx_http_corvane_enum(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static void *ngx_http_corvane_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_corvane_init_main_conf(ngx_conf_t *cf, void *conf);
static void *ngx_http_corvane_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_corvane_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static ngx_int_t ngx_http_corvane_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_corvane_log_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_corvane_init(ngx_conf_t *cf);
static ngx_int_t ngx_http_corvane_init_process(ngx_cycle_t *cycle);
static void ngx_http_corvane_exit_process(ngx_cycle_t *cycle);


static ngx_conf_enum_t  ngx_http_corvane_log_levels[] = {
    { ngx_string("info"), NGX_LOG_INFO },
    { ngx_string("notice"), NGX_LOG_NOTICE },
    { ngx_string("warn"), NGX_LOG_WARN },
    { ngx_string("error"), NGX_LOG_ERR },
    { ngx_null_string, 0 }
};


static ngx_conf_enum_t  ngx_http_corvane_upstream_errors[] = {
    { ngx_string("openai"), NGX_HTTP_CORVANE_ERRORS_OPENAI },
    { ngx_string("pass"), NGX_HTTP_CORVANE_ERRORS_PASS },
    { ngx_null_string, 0 }
};


static ngx_command_t  ngx_http_corvane_commands[] = {

    { ngx_string("corvane_plugin"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_http_corvane_plugin,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("corvane_kept_block_size"),
      NGX_HTTP_MAIN_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_size_slot,
      NGX_HTTP_MAIN_CONF_OFFSET,
      offsetof(ngx_http_corvane_main_conf_t, kept_block_size),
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

    { ngx_string("corvane_log_level"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_corvane_enum,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_corvane_loc_conf_t, log_level),
      &ngx_http_corvane_log_levels },

    { ngx_string("corvane_upstream_errors"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_corvane_enum,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_corvane_loc_conf_t, upstream_errors),
      &ngx_http_corvane_upstream_errors },

    { ngx_string("corvane_route"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_corvane_loc_conf_t, route),
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_corvane_module_ctx = {
    ngx_http_corvane_add_variables,        /* preconfiguration */
    ngx_http_corvane_init,                 /* postconfiguration */

    ngx_http_corvane_create_main_conf,     /* create main configuration */
    ngx_http_corvane_init_main_conf,       /* init main configuration */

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

    /*
     * loaded once here so that a bad path fails the configuration; the workers
     * load their own
     */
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

    if (value[1].len == 3 && ngx_strncmp(value[1].data, "off", 3) == 0) {
        /* set, so that an outer level's provider is not inherited */
        lcf->provider = NULL;
        return NGX_CONF_OK;
    }

    if (ngx_http_corvane_metrics_enable(cf) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NGX_CONF_ERROR;
    }

    lcf->provider = corvane_ngx_provider_read((const char *) value[1].data,
                                              value[1].len, error);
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


/*
 * ngx_conf_set_enum_slot, with a message that names the directive and the words
 * it takes.
 */
static char *
ngx_http_corvane_enum(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    u_char            *p, *last;
    u_char             words[256];
    ngx_uint_t         i, *field;
    ngx_str_t         *value;
    ngx_conf_enum_t   *e;

    field = (ngx_uint_t *) ((char *) conf + cmd->offset);
    if (*field != NGX_CONF_UNSET_UINT) {
        return "is duplicate";
    }

    value = cf->args->elts;
    e = cmd->post;

    for (i = 0; e[i].name.len; i++) {
        if (e[i].name.len == value[1].len
            && ngx_strcasecmp(e[i].name.data, value[1].data) == 0)
        {
            *field = e[i].value;
            return NGX_CONF_OK;
        }
    }

    p = words;
    last = words + sizeof(words);

    for (i = 0; e[i].name.len; i++) {
        p = ngx_slprintf(p, last, "%s\"%V\"",
                         i == 0 ? "" : e[i + 1].name.len ? ", " : " or ",
                         &e[i].name);
    }

    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" takes %*s, not \"%V\"",
                       &cmd->name, p - words, words, &value[1]);

    return NGX_CONF_ERROR;
}


static void *
ngx_http_corvane_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_corvane_main_conf_t  *mcf;

    /* plugin_path and plugin are zeroed: no plugin */
    mcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_corvane_main_conf_t));
    if (mcf == NULL) {
        return NULL;
    }

    mcf->kept_block_size = NGX_CONF_UNSET_SIZE;

    return mcf;
}


static char *
ngx_http_corvane_init_main_conf(ngx_conf_t *cf, void *conf)
{
    ngx_http_corvane_main_conf_t *mcf = conf;

    ngx_conf_init_size_value(mcf->kept_block_size, 4 * 1024 * 1024);

    return NGX_CONF_OK;
}


static void *
ngx_http_corvane_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_corvane_loc_conf_t  *conf;

    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_corvane_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * provider_file, provider_line, thread_pool_name, thread_pool, route and
     * route_index are zeroed
     */
    conf->provider = NGX_CONF_UNSET_PTR;
    conf->max_body_size = NGX_CONF_UNSET_SIZE;
    conf->thread_threshold = NGX_CONF_UNSET_SIZE;
    conf->log_level = NGX_CONF_UNSET_UINT;
    conf->upstream_errors = NGX_CONF_UNSET_UINT;

    return conf;
}


static char *
ngx_http_corvane_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_corvane_loc_conf_t *prev = parent;
    ngx_http_corvane_loc_conf_t *conf = child;

    ngx_int_t                      index;
    ngx_str_t                      route;
    const char                    *error;
    ngx_http_corvane_main_conf_t  *mcf;

    if (conf->provider == NGX_CONF_UNSET_PTR) {
        conf->provider = prev->provider;
        conf->provider_file = prev->provider_file;
        conf->provider_line = prev->provider_line;
    }

    if (conf->provider == NGX_CONF_UNSET_PTR) {
        conf->provider = NULL;
    }

    ngx_conf_merge_size_value(conf->max_body_size, prev->max_body_size,
                              16 * 1024 * 1024);
    ngx_conf_merge_size_value(conf->thread_threshold, prev->thread_threshold,
                              256 * 1024);
    /*
     * a conversion that fails is an answer the client did not get: it reaches
     * the error log at nginx's default level, as the upstream's failures do
     */
    ngx_conf_merge_uint_value(conf->log_level, prev->log_level, NGX_LOG_ERR);
    ngx_conf_merge_str_value(conf->route, prev->route, "");
    ngx_conf_merge_uint_value(conf->upstream_errors, prev->upstream_errors,
                              NGX_HTTP_CORVANE_ERRORS_OPENAI);
#if (NGX_THREADS)
    ngx_conf_merge_str_value(conf->thread_pool_name, prev->thread_pool_name,
                             "default");
#else
    ngx_conf_merge_str_value(conf->thread_pool_name, prev->thread_pool_name,
                             "off");
#endif

    if (conf->provider == NULL) {
        return NGX_CONF_OK;
    }

    mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_corvane_module);
    if (mcf->plugin_path.data == NULL) {
        ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                      "\"corvane_provider\" in %s:%ui needs \"corvane_plugin\" "
                      "in the http block",
                      conf->provider_file, conf->provider_line);
        return NGX_CONF_ERROR;
    }

    /*
     * the metrics' route: the operator's name for it, else the provider's own
     */
    if (conf->route.len) {
        route = conf->route;

    } else {
        route.data = (u_char *) corvane_ngx_provider_name(conf->provider,
                                                          &route.len);
    }

    index = ngx_http_corvane_metrics_route(cf, &route, &error);
    if (index == NGX_ERROR) {
        if (error) {
            ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                          "the route \"%V\" %s (\"corvane_route\" sets it), "
                          "for \"corvane_provider\" in %s:%ui", &route, error,
                          conf->provider_file, conf->provider_line);
        }
        return NGX_CONF_ERROR;
    }

    conf->route_index = (ngx_uint_t) index;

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
                  "\"corvane_thread_pool %V\" needs nginx with threads",
                  &conf->thread_pool_name);
    return NGX_CONF_ERROR;
#endif

    return NGX_CONF_OK;
}


static ngx_int_t
ngx_http_corvane_init_process(ngx_cycle_t *cycle)
{
    char                           error[CORVANE_NGX_ERROR_SIZE];
    const char                    *version;
    ngx_http_corvane_main_conf_t  *mcf;

    mcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_corvane_module);
    if (mcf == NULL || mcf->plugin_path.data == NULL) {
        return NGX_OK;
    }

    mcf->plugin = corvane_ngx_plugin_load((const char *) mcf->plugin_path.data,
                                          mcf->plugin_path.len, error);
    if (mcf->plugin == NULL) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, 0, "corvane_plugin: %s",
                      error);
        return NGX_ERROR;
    }

    version = corvane_ngx_plugin_version(mcf->plugin);
    ngx_http_corvane_metrics_plugin_version(version);

    /*
     * which versions serve, once per worker: what an upgrade changed shows in
     * the log
     */
    ngx_log_error(NGX_LOG_NOTICE, cycle->log, 0,
                  "corvane: module %s, plugin %s from \"%V\"",
                  CORVANE_VERSION_STRING, version, &mcf->plugin_path);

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

    /*
     * the thread pools, whose exit runs before this one, have finished every
     * conversion
     */
    corvane_ngx_plugin_unload(mcf->plugin);
    mcf->plugin = NULL;

    ngx_free(__atomic_exchange_n(&ngx_http_corvane_kept, NULL,
                                 __ATOMIC_ACQ_REL));

    while (ngx_http_corvane_small_count) {
        ngx_free(ngx_http_corvane_small[--ngx_http_corvane_small_count]);
    }
}


corvane_ngx_provider *
ngx_http_corvane_location_provider(void **loc_conf, ngx_uint_t *log_level)
{
    ngx_http_corvane_loc_conf_t  *lcf;

    lcf = loc_conf[ngx_http_corvane_module.ctx_index];
    *log_level = lcf->log_level;

    return lcf->provider;
}


/* Headers */

static ngx_int_t
ngx_http_corvane_push_header(ngx_http_request_t *r, char *key, char *value)
{
    ngx_table_elt_t  *h;

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    h->hash = 1;
    h->key.len = ngx_strlen(key);
    h->key.data = (u_char *) key;
    h->value.len = ngx_strlen(value);
    h->value.data = (u_char *) value;
    h->lowcase_key = (u_char *) key;
#if (nginx_version >= 1023000)
    h->next = NULL;
#endif

    return NGX_OK;
}


static ngx_table_elt_t *
ngx_http_corvane_find_header(ngx_http_request_t *r, char *key)
{
    size_t            len;
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    len = ngx_strlen(key);

    for (part = &r->headers_out.headers.part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (h[i].hash && h[i].key.len == len
                && ngx_strncasecmp(h[i].key.data, (u_char *) key, len) == 0)
            {
                return &h[i];
            }
        }
    }

    return NULL;
}


static ngx_uint_t
ngx_http_corvane_content_encoded(ngx_http_request_t *r)
{
    return r->headers_out.content_encoding
           && r->headers_out.content_encoding->value.len
           && !(r->headers_out.content_encoding->value.len == 8
                && ngx_strncasecmp(r->headers_out.content_encoding->value.data,
                                   (u_char *) "identity", 8) == 0);
}


/* Marks every field of a header list as not to be sent. */
static void
ngx_http_corvane_drop_fields(ngx_list_t *list)
{
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    for (part = &list->part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            h[i].hash = 0;
        }
    }
}


/*
 * The headers of an answer the module makes: its status and JSON type, without
 * what described the upstream's body (length, encoding, validators, ranges). An
 * error of the module's own (own = 1) carries none of the upstream's headers:
 * caching, retry and cookie headers there would describe an answer the client
 * does not get; the x-request-id is the one the answer picks
 * (corvane_ngx_job_request_id).
 */
static ngx_int_t
ngx_http_corvane_json_headers(ngx_http_request_t *r, ngx_uint_t status,
    ngx_uint_t own)
{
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

    if (r->headers_out.content_range) {
        r->headers_out.content_range->hash = 0;
        r->headers_out.content_range = NULL;
    }

    if (!own) {
        return NGX_OK;
    }

    /*
     * the x-request-id goes too: the answer's own (ngx_http_corvane_send)
     * replaces it
     */
    ngx_http_corvane_drop_fields(&r->headers_out.headers);
    ngx_http_corvane_drop_fields(&r->headers_out.trailers);

    r->headers_out.server = NULL;
    r->headers_out.date = NULL;
    r->headers_out.location = NULL;
    r->headers_out.refresh = NULL;
    r->headers_out.www_authenticate = NULL;
    r->headers_out.expires = NULL;
#if (nginx_version >= 1023000)
    r->headers_out.cache_control = NULL;
    r->headers_out.link = NULL;
#else
    r->headers_out.cache_control.nelts = 0;
    r->headers_out.link.nelts = 0;
#endif

    if (ngx_http_corvane_push_header(r, "cache-control",
                                     "no-store") != NGX_OK)
    {
        return NGX_ERROR;
    }

    if (status != NGX_HTTP_BAD_GATEWAY) {
        return NGX_OK;
    }

    /* the official clients retry a 5xx unless told that it would fail again */
    return ngx_http_corvane_push_header(r, "x-should-retry", "false");
}


/* Blocks */

/*
 * A block for `size` bytes, the kept one when it is large; its capacity in
 * *capacity. A large block grows with realloc, which for a block that glibc
 * mapped on its own (from M_MMAP_THRESHOLD on: 128 KiB, raised by each such
 * block freed up to 32 MiB) remaps its pages without a copy.
 */
static u_char *
ngx_http_corvane_take_block(size_t size, size_t *capacity, ngx_log_t *log)
{
    u_char  *block, *grown;

    if (size <= NGX_HTTP_CORVANE_SMALL_SIZE) {
        *capacity = NGX_HTTP_CORVANE_SMALL_SIZE;

        if (ngx_http_corvane_small_count) {
            return ngx_http_corvane_small[--ngx_http_corvane_small_count];
        }

        return ngx_alloc(NGX_HTTP_CORVANE_SMALL_SIZE, log);
    }

    *capacity = size;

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

    grown = realloc(block, size);
    if (grown == NULL) {
        ngx_log_error(NGX_LOG_CRIT, log, ngx_errno,
                      "corvane: realloc(%uz) of the kept block failed", size);
        ngx_free(block);
        return NULL;
    }

    *capacity = size;
    return grown;
}


/*
 * Lets a block go, on any thread (`worker` says whether this is the worker's
 * event loop): a small one onto the worker's list while it has room, a large
 * one under the ceiling kept in place of the one kept before, else freed.
 */
static void
ngx_http_corvane_give_block(u_char *block, size_t capacity, size_t ceiling,
    ngx_uint_t worker)
{
    if (block == NULL) {
        return;
    }

    if (capacity == NGX_HTTP_CORVANE_SMALL_SIZE && worker
        && ngx_http_corvane_small_count < NGX_HTTP_CORVANE_SMALL_KEPT)
    {
        ngx_http_corvane_small[ngx_http_corvane_small_count++] = block;
        return;
    }

    if (capacity >= NGX_HTTP_CORVANE_KEEP_SIZE && capacity <= ceiling) {
        ngx_memcpy(block, &capacity, sizeof(size_t));
        block = __atomic_exchange_n(&ngx_http_corvane_kept, block,
                                    __ATOMIC_ACQ_REL);
        if (block == NULL) {
            return;
        }
    }

    ngx_free(block);
}


static void
ngx_http_corvane_drop_body(ngx_http_corvane_ctx_t *ctx, ngx_uint_t worker)
{
    ngx_http_corvane_give_block(ctx->body, ctx->capacity, ctx->kept_block_size,
                                worker);
    ctx->body = NULL;
    ctx->capacity = 0;
}


static void
ngx_http_corvane_cleanup(void *data)
{
    ngx_http_corvane_ctx_t *ctx = data;

    corvane_ngx_job_destroy(ctx->job);
    ngx_http_corvane_drop_body(ctx, 1);
}


/*
 * Runs the plugin over the gathered answer, on whichever thread, and lets the
 * answer's block go at once unless it is to be sent (freeing a 40 MB block that
 * is not kept takes about 3 ms, which on a thread does not hold up the worker).
 */
static void
ngx_http_corvane_run(ngx_http_corvane_ctx_t *ctx,
    const corvane_ngx_plugin *plugin, const corvane_ngx_provider *provider,
    ngx_uint_t worker)
{
    struct timespec  start, end;

    (void) clock_gettime(CLOCK_MONOTONIC, &start);
    corvane_ngx_job_run(ctx->job, plugin, provider, ctx->body, ctx->size,
                        ctx->request_id.len ? ctx->request_id.data : NULL,
                        ctx->request_id.len);
    (void) clock_gettime(CLOCK_MONOTONIC, &end);

    ctx->result.conversion_nsec =
        (uint64_t) (end.tv_sec - start.tv_sec) * 1000000000
        + (uint64_t) end.tv_nsec - (uint64_t) start.tv_nsec;

    if (corvane_ngx_job_answer(ctx->job).outcome != CORVANE_NGX_UNCHANGED) {
        ngx_http_corvane_drop_body(ctx, worker);
    }
}


/* The upstream */

/*
 * Stops reading the upstream once the module has sent its own answer: a
 * buffered proxy then ends as if its answer were complete, an unbuffered one
 * when no length is left; nginx closes the upstream connection, since it was
 * not read to its end. An answer that nginx caches or stores is read whole, as
 * the cache needs it.
 */
static void
ngx_http_corvane_stop_upstream(ngx_http_request_t *r)
{
    ngx_http_upstream_t  *u;

    u = r->upstream;
    if (u == NULL || u->cacheable || u->store) {
        return;
    }

    if (u->buffering) {
        if (u->pipe) {
            u->pipe->upstream_done = 1;
        }

    } else {
        u->length = 0;
    }
}


/*
 * Stands in for the upstream module's finalize_request while the answer is
 * gathered, to learn that the upstream's answer ended before its end: the
 * upstream module then passes a flush instead of the last buffer, and the body
 * filter answers in its place.
 */
static void
ngx_http_corvane_upstream_finalize(ngx_http_request_t *r, ngx_int_t rc)
{
    ngx_connection_t        *peer;
    ngx_http_corvane_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);
    peer = r->upstream->peer.connection;

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane upstream finalize: %i", rc);

    if (rc == NGX_ERROR
        || (rc >= NGX_HTTP_SPECIAL_RESPONSE
            && rc != NGX_HTTP_CLIENT_CLOSED_REQUEST))
    {
        /*
         * a buffered proxy ends a read that timed out with a 502, an unbuffered
         * one with 504
         */
        ctx->upstream_failure = (rc == NGX_HTTP_GATEWAY_TIME_OUT
                                 || (peer && peer->read->timedout))
                                ? NGX_HTTP_GATEWAY_TIME_OUT
                                : NGX_HTTP_BAD_GATEWAY;
    }

    ctx->upstream_finalize(r, rc);
}


/* Accounts */

/*
 * The most bytes of an error text that the logs show; a longer text is cut and
 * ends in "...".
 */
#define NGX_HTTP_CORVANE_LOG_TEXT  512

/*
 * `text` as the logs show it: what the upstream or the plugin wrote may hold
 * any byte, and none of its control bytes (a newline that would start a forged
 * log line, an escape that a terminal obeys) reaches a log raw. They are
 * written \xHH, as nginx's own log escaping does; the rest is kept, so that
 * escape=json can still write the text's UTF-8 as it is. A text with nothing to
 * escape is not copied.
 */
ngx_str_t
ngx_http_corvane_log_text(ngx_pool_t *pool, const u_char *text, size_t len)
{
    size_t      i, kept, size;
    u_char     *p;
    ngx_str_t   out;

    kept = ngx_min(len, NGX_HTTP_CORVANE_LOG_TEXT);
    size = kept;

    for (i = 0; i < kept; i++) {
        if (text[i] < 0x20 || text[i] == 0x7f) {
            size += 3;
        }
    }

    if (kept == len && size == len) {
        out.data = (u_char *) text;
        out.len = len;
        return out;
    }

    p = ngx_pnalloc(pool, size + 3);
    if (p == NULL) {
        ngx_str_set(&out, "(the text could not be kept)");
        return out;
    }

    out.data = p;

    for (i = 0; i < kept; i++) {
        if (text[i] < 0x20 || text[i] == 0x7f) {
            p = ngx_sprintf(p, "\\x%02Xd", (int) text[i]);

        } else {
            *p++ = text[i];
        }
    }

    if (kept < len) {
        p = ngx_cpymem(p, "...", 3);
    }

    out.len = p - out.data;

    return out;
}


/*
 * Records what the module answered with, and the error text it sent (or, for a
 * platform's error, the platform's message).
 */
static void
ngx_http_corvane_decide(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx,
    corvane_host_outcome outcome, corvane_reason reason, const char *message,
    size_t len)
{
    ctx->result.outcome = outcome;
    ctx->result.reason = reason;
    ctx->result.decided = 1;
    ctx->result.message =
        ngx_http_corvane_log_text(r->pool, (const u_char *) message, len);
}


/*
 * What became of the request's answer in a location with a provider, and why,
 * as $corvane_status and $corvane_reason show it and the counters count it: the
 * module's decision for an answer it sent, else what the request came to. 0
 * when there is nothing to account for: no provider, or no upstream, nothing
 * that the module gathered and no body that the request side took.
 */
static ngx_uint_t
ngx_http_corvane_account(ngx_http_request_t *r, corvane_account *account)
{
    ngx_uint_t                    status;
    ngx_http_corvane_ctx_t       *ctx;
    ngx_http_corvane_loc_conf_t  *lcf;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);

    account->conversion_ns = -1;
    account->upstream_bytes = 0;
    account->reason = CORVANE_REASON_NONE;

    if (ngx_http_corvane_request_refusal(r)) {
        /*
         * the request side answered the client itself, and nothing went
         * upstream
         */
        account->outcome = CORVANE_OUTCOME_INVALID_REQUEST;
        account->reason =
            r->headers_out.status == NGX_HTTP_REQUEST_ENTITY_TOO_LARGE
            ? CORVANE_REASON_BODY_TOO_LARGE : CORVANE_REASON_INVALID_BODY;
        return 1;
    }

    if (ctx) {
        account->upstream_bytes = ctx->translating
                                  ? 0 : (uint64_t) ctx->upstream_bytes;
        if (ctx->result.conversion_nsec) {
            account->conversion_ns = (int64_t) ctx->result.conversion_nsec;
        }

        if (ctx->result.decided) {
            account->outcome = ctx->result.outcome;
            account->reason = ctx->result.reason;
            return 1;
        }

    } else {
        lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);
        /*
         * a request that ended as the request side read its body (nginx's 400
         * for a broken chunked body, a 408, a client that left) went nowhere,
         * but was answered
         */
        if (lcf->provider == NULL
            || (r->upstream == NULL && !ngx_http_corvane_request_taken(r)))
        {
            return 0;
        }
    }

    status = r->headers_out.status;

    if (status == NGX_HTTP_CLIENT_CLOSED_REQUEST
        || (r->connection->error && !r->header_sent))
    {
        /*
         * also while a conversion ran on the pool: the request waited for it,
         * then ended
         */
        account->reason = CORVANE_REASON_CLIENT_LEFT;

    } else if (ctx && ctx->upstream_failure) {
        account->reason = ctx->upstream_failure == NGX_HTTP_GATEWAY_TIME_OUT
                          ? CORVANE_REASON_UPSTREAM_TIMED_OUT
                          : CORVANE_REASON_UPSTREAM_BROKE_OFF;

    } else if (status >= NGX_HTTP_BAD_REQUEST) {
        if (r->err_status == 0 && r->upstream) {
            /* the upstream's own error, which the module let pass */
            account->reason = CORVANE_REASON_PASSED;

        } else if (status == NGX_HTTP_BAD_GATEWAY) {
            /*
             * nginx's own 502: the upstream could not be reached, reset the
             * connection, or did not answer in HTTP
             */
            account->reason = CORVANE_REASON_UPSTREAM_UNAVAILABLE;

        } else if (status == NGX_HTTP_GATEWAY_TIME_OUT) {
            account->reason = CORVANE_REASON_UPSTREAM_TIMED_OUT;

        } else {
            account->reason = CORVANE_REASON_GATEWAY_ERROR;
        }

    } else if (status == 0) {
        return 0;

    } else {
        /* a 200 to HEAD, another 2xx or a 3xx: the module let it pass */
        account->outcome = CORVANE_OUTCOME_UNCHANGED;
        return 1;
    }

    account->outcome = corvane_reason_outcome(account->reason);

    return 1;
}


/* Counts the request's answer, once, as it is logged. */
static ngx_int_t
ngx_http_corvane_log_handler(ngx_http_request_t *r)
{
    corvane_account               account;
    ngx_http_corvane_loc_conf_t  *lcf;

    if (r != r->main || !ngx_http_corvane_account(r, &account)) {
        return NGX_OK;
    }

    lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);
    ngx_http_corvane_metrics_record(r, lcf->route_index, &account,
                                    r->headers_out.status);

    return NGX_OK;
}


/*
 * When the upstream module's body filter fails on the upstream's bytes (an
 * invalid chunk size, say), nginx ends the request at once, without the flush
 * that lets the body filter answer, and the client gets no byte. So the module
 * wraps those filters, once the upstream module has chosen them for the
 * answer's framing in its input_filter_init: a failure ends the upstream's
 * answer as a failed read does, which the upstream module finalizes with a 502
 * and a flush, and the module answers as for any answer that ended before its
 * end. What is left to read is then unknown but not nothing: a length of 0
 * would make the bytes so far a whole answer, and one of -1 an answer that the
 * connection's end ends.
 */
/*
 * Whether the result `rc` of the upstream module's body filter is its failure,
 * marked so.
 */
static ngx_uint_t
ngx_http_corvane_filter_failed(ngx_http_corvane_ctx_t *ctx, ngx_int_t rc,
    off_t *length)
{
    if (rc != NGX_ERROR) {
        return 0;
    }

    ctx->unreadable = 1;

    if (*length == 0 || *length == -1) {
        *length = 1;
    }

    return 1;
}


/* Both wrappers drop the bytes that come after a failure. */
static ngx_int_t
ngx_http_corvane_input_filter(void *data, ssize_t bytes)
{
    ngx_http_request_t      *r;
    ngx_http_corvane_ctx_t  *ctx;

    r = data;
    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);

    if (!ctx->unreadable
        && ngx_http_corvane_filter_failed(ctx, ctx->input_filter(data, bytes),
                                          &r->upstream->length))
    {
        r->upstream->error = 1;
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_corvane_pipe_input_filter(ngx_event_pipe_t *p, ngx_buf_t *buf)
{
    ngx_http_corvane_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx((ngx_http_request_t *) p->input_ctx,
                                  ngx_http_corvane_module);

    if (!ctx->unreadable
        && ngx_http_corvane_filter_failed(ctx, ctx->pipe_input_filter(p, buf),
                                          &p->length))
    {
        p->upstream_error = 1;
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_corvane_input_filter_init(void *data)
{
    ngx_int_t                rc;
    ngx_http_request_t      *r;
    ngx_http_upstream_t     *u;
    ngx_http_corvane_ctx_t  *ctx;

    r = data;
    u = r->upstream;
    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);

    rc = ctx->input_filter_init(data);

    if (u->input_filter && u->input_filter != ngx_http_corvane_input_filter) {
        ctx->input_filter = u->input_filter;
        u->input_filter = ngx_http_corvane_input_filter;
    }

    if (u->pipe && u->pipe->input_filter
        && u->pipe->input_filter != ngx_http_corvane_pipe_input_filter)
    {
        ctx->pipe_input_filter = u->pipe->input_filter;
        u->pipe->input_filter = ngx_http_corvane_pipe_input_filter;
    }

    return rc;
}


/* Sending */

/*
 * The headers, with the length of `body`, then `body` in the context's buffer
 * (zeroed with the context; a request sends once), which stays put.
 */
static ngx_int_t
ngx_http_corvane_send_body(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx,
    const u_char *body, size_t size)
{
    ngx_int_t     rc;
    ngx_buf_t    *b;
    ngx_chain_t   out;

    r->headers_out.content_length_n = size;

    rc = ngx_http_next_header_filter(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    b = &ctx->out;

    if (size) {
        /*
         * the bytes stay where they are, in the job, the gathered block or the
         * request's pool, until it ends
         */
        b->pos = (u_char *) body;
        b->last = b->pos + size;
        b->memory = 1;
    }

    b->last_buf = 1;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return ngx_http_next_body_filter(r, &out);
}


static void *
ngx_http_corvane_palloc(void *pool, size_t size)
{
    return ngx_pnalloc(pool, size);
}


static ngx_int_t
ngx_http_corvane_send(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx)
{
    const char                   *request_id;
    corvane_ngx_answer            answer;
    ngx_http_corvane_loc_conf_t  *lcf;

    ctx->state = NGX_HTTP_CORVANE_SENT;

    answer = corvane_ngx_job_answer(ctx->job);
    lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);

    if (!ctx->result.decided) {
        switch (answer.outcome) {
        case CORVANE_NGX_CONVERTED:
            ngx_http_corvane_decide(r, ctx, CORVANE_OUTCOME_CONVERTED,
                                    CORVANE_REASON_NONE,
                                    "", 0);
            break;
        case CORVANE_NGX_UNCHANGED:
            ngx_http_corvane_decide(r, ctx, CORVANE_OUTCOME_UNCHANGED,
                                    CORVANE_REASON_NONE,
                                    "", 0);
            break;
        case CORVANE_NGX_FAILED:
            ngx_http_corvane_decide(r, ctx, CORVANE_OUTCOME_FAILED,
                                    CORVANE_REASON_PLUGIN_ERROR, answer.message,
                                    ngx_strlen(answer.message));
            ngx_log_error(lcf->log_level, r->connection->log, 0,
                          "corvane: the answer was not converted: %V",
                          &ctx->result.message);
            break;
        default:
            ngx_http_corvane_decide(r, ctx, CORVANE_OUTCOME_FATAL,
                                    CORVANE_REASON_FATAL,
                                    answer.message, ngx_strlen(answer.message));
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "corvane: the conversion failed fatally: %V",
                          &ctx->result.message);
            break;
        }
    }

    ctx->result.status = answer.status;

    ngx_log_debug3(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane send: outcome %d, status %ui, %uz bytes",
                   (int) ctx->result.outcome, ctx->result.status,
                   answer.outcome == CORVANE_NGX_UNCHANGED
                       ? ctx->size : answer.body_size);

    if (answer.outcome == CORVANE_NGX_UNCHANGED) {
        /*
         * the upstream's answer and headers as they came, with its length now
         * known
         */
        ngx_http_clear_content_length(r);
        return ngx_http_corvane_send_body(r, ctx, ctx->body, ctx->size);
    }

    if (ngx_http_corvane_json_headers(r, answer.status,
                                      answer.outcome != CORVANE_NGX_CONVERTED)
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    /*
     * the id the answer picked: the upstream's by the header rule, else the
     * platform's
     */
    request_id = corvane_ngx_job_request_id(ctx->job);
    if (*request_id
        && ngx_http_corvane_push_header(r, "x-request-id",
                                        (char *) request_id) != NGX_OK)
    {
        return NGX_ERROR;
    }

    return ngx_http_corvane_send_body(r, ctx, answer.body, answer.body_size);
}


/*
 * The upstream's error answer, gathered whole: the platform's own error in the
 * shape OpenAI clients read, with the status and the upstream's other headers;
 * any other body unchanged.
 */
static ngx_int_t
ngx_http_corvane_send_translated(ngx_http_request_t *r,
    ngx_http_corvane_ctx_t *ctx)
{
    corvane_ngx_translation  translation;

    ctx->state = NGX_HTTP_CORVANE_SENT;

    if (!corvane_ngx_translate_error(r->headers_out.status, ctx->body,
                                     ctx->size, ngx_http_corvane_palloc,
                                     r->pool, &translation))
    {
        ngx_http_corvane_decide(r, ctx, CORVANE_OUTCOME_PLATFORM_ERROR,
                                CORVANE_REASON_PASSED,
                                "", 0);
        ngx_http_clear_content_length(r);
        return ngx_http_corvane_send_body(r, ctx, ctx->body, ctx->size);
    }

    ngx_http_corvane_decide(r, ctx, CORVANE_OUTCOME_PLATFORM_ERROR,
                            CORVANE_REASON_TRANSLATED,
                            translation.message, translation.message_size);

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane: the upstream's %ui translated",
                   r->headers_out.status);

    if (ngx_http_corvane_json_headers(r, r->headers_out.status, 0) != NGX_OK) {
        return NGX_ERROR;
    }

    /* the official clients show this header as the error's request id */
    if (translation.request_id_size
        && ngx_http_corvane_find_header(r, "x-request-id") == NULL
        && ngx_http_corvane_push_header(r, "x-request-id",
                                        (char *) translation.request_id)
           != NGX_OK)
    {
        return NGX_ERROR;
    }

    return ngx_http_corvane_send_body(r, ctx, translation.body,
                                      translation.body_size);
}


/*
 * An upstream error larger than corvane_max_body_size is not the platform's
 * error: what was gathered goes on with the rest of the answer, `rest` (its
 * buffers not yet taken), as it came.
 */
static ngx_int_t
ngx_http_corvane_pass_on(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx,
    ngx_chain_t *rest)
{
    ngx_int_t     rc;
    ngx_buf_t    *b;
    ngx_chain_t   out;

    ctx->state = NGX_HTTP_CORVANE_PASSING;
    ngx_http_corvane_decide(r, ctx, CORVANE_OUTCOME_PLATFORM_ERROR,
                            CORVANE_REASON_PASSED, "", 0);

    rc = ngx_http_next_header_filter(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    if (ctx->size == 0) {
        return ngx_http_next_body_filter(r, rest);
    }

    b = &ctx->out;

    /* the gathered block stays until the request ends */
    b->pos = ctx->body;
    b->last = ctx->body + ctx->size;
    b->memory = 1;

    out.buf = b;
    out.next = rest;

    return ngx_http_next_body_filter(r, &out);
}


/*
 * Answers with an error of the module's own instead of the upstream's answer,
 * at once: the gathered block goes back and the upstream is read no further.
 */
static ngx_int_t
ngx_http_corvane_refuse(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx,
    corvane_reason reason)
{
    ngx_uint_t                    level;
    ngx_table_elt_t              *id;
    corvane_ngx_answer            answer;
    ngx_http_corvane_loc_conf_t  *lcf;

    /* the status and text are the host library's, the same in every host */
    id = ngx_http_corvane_find_header(r, "x-request-id");
    corvane_ngx_job_refuse(ctx->job, reason, id ? id->value.data : NULL,
                           id ? id->value.len : 0);
    answer = corvane_ngx_job_answer(ctx->job);

    lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);
    level = (corvane_reason_outcome(reason) == CORVANE_OUTCOME_UPSTREAM_FAILED
             || answer.status == NGX_HTTP_INTERNAL_SERVER_ERROR)
                 ? NGX_LOG_ERR : lcf->log_level;
    ngx_log_error(level, r->connection->log, 0,
                  "corvane: the answer was not converted: %s", answer.message);

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane refuse: %ui", answer.status);

    ngx_http_corvane_decide(r, ctx, corvane_reason_outcome(reason), reason,
                            answer.message,
                            ngx_strlen(answer.message));
    ngx_http_corvane_drop_body(ctx, 1);
    ngx_http_corvane_stop_upstream(r);

    return ngx_http_corvane_send(r, ctx);
}


/*
 * Slice makes an answer of its first part and subrequests for the rest, which
 * it starts from its context on the main request; without that context it
 * starts none.
 */
static ngx_int_t  ngx_http_corvane_slice_index = -1;

static void
ngx_http_corvane_stop_slice(ngx_http_request_t *r)
{
    if (ngx_http_corvane_slice_index >= 0) {
        r->ctx[ngx_http_corvane_slice_index] = NULL;
    }
}


/* The header filter */

/* The request's context, which gathers the answer; NULL when memory ran out. */
static ngx_http_corvane_ctx_t *
ngx_http_corvane_create_ctx(ngx_http_request_t *r)
{
    ngx_http_corvane_ctx_t        *ctx;
    ngx_http_corvane_request_t    *request;
    ngx_http_corvane_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_corvane_module);

    request = ngx_palloc(r->pool,
                         sizeof(ngx_http_corvane_request_t)
                             + corvane_ngx_job_size());
    if (request == NULL) {
        return NULL;
    }

    ctx = &request->ctx;
    ngx_memzero(ctx, sizeof(ngx_http_corvane_ctx_t));

    ctx->job = request + 1;
    corvane_ngx_job_init(ctx->job);

    /*
     * ngx_pool_cleanup_add's list, with the entry in this allocation rather
     * than its own
     */
    request->cleanup.handler = ngx_http_corvane_cleanup;
    request->cleanup.data = ctx;
    request->cleanup.next = r->pool->cleanup;
    r->pool->cleanup = &request->cleanup;

    ctx->kept_block_size = mcf->kept_block_size;

    ngx_http_set_ctx(r, ctx, ngx_http_corvane_module);

    return ctx;
}


/*
 * One block for the whole answer, its size known up front when the length is.
 */
static u_char *
ngx_http_corvane_reserve(ngx_http_request_t *r, ngx_http_corvane_ctx_t *ctx,
    ngx_http_corvane_loc_conf_t *lcf)
{
    ngx_http_upstream_t  *u;

    ctx->body = ngx_http_corvane_take_block(
                    r->headers_out.content_length_n >= 0
                    ? (size_t) r->headers_out.content_length_n
                    : ngx_min(lcf->max_body_size,
                              NGX_HTTP_CORVANE_FIRST_RESERVE),
                    &ctx->capacity, r->connection->log);
    if (ctx->body == NULL) {
        ctx->capacity = 0;
        return NULL;
    }

    u = r->upstream;

    ctx->upstream_finalize = u->finalize_request;
    u->finalize_request = ngx_http_corvane_upstream_finalize;

    /*
     * nginx's upstream modules pass the request to their filters, which the
     * wrappers need
     */
    if (u->input_filter_init && u->input_filter_ctx == r
        && (u->pipe == NULL || u->pipe->input_ctx == r))
    {
        ctx->input_filter_init = u->input_filter_init;
        u->input_filter_init = ngx_http_corvane_input_filter_init;
    }

    /*
     * the copy filter hands over answers that the proxy spilled to temporary
     * files in memory
     */
    r->filter_need_in_memory = 1;

    return ctx->body;
}


/*
 * An upstream's error answer in a location with a provider: counted, and
 * gathered to be translated when it may be the platform's own error; else it
 * goes on untouched.
 */
static ngx_int_t
ngx_http_corvane_error_header_filter(ngx_http_request_t *r,
    ngx_http_corvane_loc_conf_t *lcf)
{
    ngx_http_corvane_ctx_t  *ctx;

    if (r->headers_out.status < NGX_HTTP_BAD_REQUEST
        || r->headers_out.status > 599
        || r->err_status)
    {
        /*
         * not an error, or nginx's own error page (the upstream was down, say):
         * it goes on, and the log phase accounts for it
         */
        return ngx_http_next_header_filter(r);
    }

    if (lcf->upstream_errors != NGX_HTTP_CORVANE_ERRORS_OPENAI
        || r->method == NGX_HTTP_HEAD
        || ngx_http_corvane_content_encoded(r)
        || r->headers_out.content_length_n > (off_t) lcf->max_body_size)
    {
        return ngx_http_next_header_filter(r);
    }

    ctx = ngx_http_corvane_create_ctx(r);
    if (ctx == NULL) {
        return NGX_ERROR;
    }

    ctx->translating = 1;

    if (ngx_http_corvane_reserve(r, ctx, lcf) == NULL) {
        /* without room the answer goes on as it came */
        ngx_http_set_ctx(r, NULL, ngx_http_corvane_module);
        return ngx_http_next_header_filter(r);
    }

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane: gathering an upstream error");

    /* the headers go out with the answer, once it is known */
    return NGX_OK;
}


static ngx_int_t
ngx_http_corvane_header_filter(ngx_http_request_t *r)
{
    ngx_int_t                      rc;
    corvane_reason                 refusal;
    ngx_table_elt_t               *id;
    ngx_http_corvane_ctx_t        *ctx;
    ngx_http_corvane_loc_conf_t   *lcf;

    if (r != r->main) {
        /*
         * a subrequest's answer that would become part of a held main answer:
         * see the body filter, which drops it
         */
        return ngx_http_next_header_filter(r);
    }

    lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);

    /*
     * only an upstream's answers are converted: not static files, not "return
     * 200"
     */
    if (lcf->provider == NULL || r->upstream == NULL) {
        return ngx_http_next_header_filter(r);
    }

    /*
     * The upstream's reason phrase is free text, in which nginx refuses only CR
     * and LF: every answer of a location that converts goes with nginx's own
     * status line for its status.
     */
    ngx_str_null(&r->headers_out.status_line);

    if (r->headers_out.status != NGX_HTTP_OK
        && r->headers_out.status != NGX_HTTP_PARTIAL_CONTENT)
    {
        return ngx_http_corvane_error_header_filter(r, lcf);
    }

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane header filter");

    /*
     * Every answer of a location that converts goes out whole, as a 200:
     * nginx's range body filter runs before this one, so it could not cut the
     * answer that its header announced.
     */
    ngx_http_clear_accept_ranges(r);

    if (r->method == NGX_HTTP_HEAD && r->headers_out.status == NGX_HTTP_OK) {
        /*
         * there is no body to convert: the headers say what a GET would get,
         * less its length
         */
        if (ngx_http_corvane_json_headers(r, NGX_HTTP_OK, 0) != NGX_OK) {
            return NGX_ERROR;
        }

        return ngx_http_next_header_filter(r);
    }

    ctx = ngx_http_corvane_create_ctx(r);
    if (ctx == NULL) {
        return NGX_ERROR;
    }

    refusal = CORVANE_REASON_NONE;

    id = ngx_http_corvane_find_header(r, "x-request-id");
    if (id) {
        ctx->request_id = id->value;
    }

    if (r->headers_out.status == NGX_HTTP_PARTIAL_CONTENT) {
        /*
         * the client's Range went to the upstream (proxy_set_header Range "";
         * keeps it back)
         */
        refusal = CORVANE_REASON_PARTIAL;

    } else if (r->subrequest_ranges) {
        /*
         * slice's header filter, which runs before this one, marks its answers
         * so
         */
        ngx_http_corvane_stop_slice(r);
        refusal = CORVANE_REASON_SUBREQUESTS;

    } else if (ngx_http_corvane_content_encoded(r)) {
        refusal = CORVANE_REASON_ENCODED;

    } else if (r->headers_out.content_length_n > (off_t) lcf->max_body_size) {
        refusal = CORVANE_REASON_TOO_LARGE;
    }

    if (refusal != CORVANE_REASON_NONE) {
        rc = ngx_http_corvane_refuse(r, ctx, refusal);
        return rc == NGX_ERROR ? NGX_ERROR : NGX_OK;
    }

    if (ngx_http_corvane_reserve(r, ctx, lcf) == NULL) {
        rc = ngx_http_corvane_refuse(r, ctx, CORVANE_REASON_NO_MEMORY);
        return rc == NGX_ERROR ? NGX_ERROR : NGX_OK;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane gathering, %uz bytes reserved", ctx->capacity);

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
        capacity = ngx_max(ctx->size + size, ngx_min(2 * ctx->capacity,
                                                     lcf->max_body_size));

        body = realloc(ctx->body, capacity);
        if (body == NULL) {
            ngx_log_error(NGX_LOG_CRIT, r->connection->log, ngx_errno,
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


#if (NGX_THREADS)

static void
ngx_http_corvane_thread_handler(void *data, ngx_log_t *log)
{
    ngx_http_corvane_thread_ctx_t *tctx = data;

    /* no nginx call but ngx_free here: this runs on a thread of the pool */
    ngx_http_corvane_run(tctx->ctx, tctx->plugin, tctx->provider, 0);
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

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, c->log, 0, "corvane thread done");

    r->main->blocked--;
    r->aio = 0;
    r->buffered &= ~NGX_HTTP_CORVANE_BUFFERED;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);
    ctx->state = NGX_HTTP_CORVANE_READY;

#if (NGX_HTTP_V2)
    if (r->stream) {
        /*
         * an HTTP/2 stream's write event goes through its connection's: make it
         * ready so that the request is processed
         */
        c->write->ready = 1;
        c->write->active = 0;
    }
#endif

    /*
     * as nginx's copy filter tests it after a thread's task:
     * r->main->terminated is there from nginx 1.25.4 on
     */
#if (nginx_version >= 1025004)
    if (r->done || r->main->terminated) {
#else
    if (r->done) {
#endif
        /*
         * the request was ended meanwhile (its client went away): let it close
         */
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

    task = ngx_thread_task_alloc(r->pool,
                                 sizeof(ngx_http_corvane_thread_ctx_t));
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

    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane: a %uz-byte answer goes to the thread pool \"%V\"",
                   ctx->size, &lcf->thread_pool_name);

    /*
     * Until the thread is done, three marks hold the request: blocked keeps
     * nginx from freeing it, aio keeps its handlers from running the filters
     * again, and the buffered bit keeps its finalization waiting.
     */
    r->main->blocked++;
    r->aio = 1;
    r->buffered |= NGX_HTTP_CORVANE_BUFFERED;
    ctx->state = NGX_HTTP_CORVANE_RUNNING;

    return NGX_OK;
}

#endif


/*
 * A subrequest whose output would go into the client's answer, rather than be
 * dropped.
 */
static ngx_uint_t
ngx_http_corvane_into_main(ngx_http_request_t *r)
{
    return r != r->main && !r->background && !r->subrequest_in_memory;
}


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

    ctx = ngx_http_get_module_ctx(r->main, ngx_http_corvane_module);
    if (ctx == NULL) {
        return ngx_http_next_body_filter(r, in);
    }

    if (r != r->main) {
        if (!ngx_http_corvane_into_main(r)
            || ctx->state == NGX_HTTP_CORVANE_SENT)
        {
            /*
             * background or in memory, or made by a filter after the module's
             * answer
             */
            return ngx_http_next_body_filter(r, in);
        }

        /*
         * its bytes would reach the client around the main answer that the
         * module holds
         */
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "corvane body filter: a subrequest's bytes dropped");

        for (cl = in; cl; cl = cl->next) {
            cl->buf->pos = cl->buf->last;
            cl->buf->file_pos = cl->buf->file_last;
        }

        if (ctx->state == NGX_HTTP_CORVANE_GATHERING
            && ctx->refusal == CORVANE_REASON_NONE)
        {
            ctx->refusal = CORVANE_REASON_SUBREQUESTS;
        }

        return NGX_OK;
    }

    if (ctx->state == NGX_HTTP_CORVANE_PASSING) {
        return ngx_http_next_body_filter(r, in);
    }

    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane body filter: state %d, %uz bytes gathered",
                   (int) ctx->state, ctx->size);

    lcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_module);
    last = 0;

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;

        if (ctx->state == NGX_HTTP_CORVANE_GATHERING) {
            ctx->upstream_bytes += ngx_buf_size(b);
        }

        if (ctx->state == NGX_HTTP_CORVANE_GATHERING
            && ctx->refusal == CORVANE_REASON_NONE
            && ngx_buf_size(b))
        {
            if (!ngx_buf_in_memory(b)) {
                ngx_log_error(NGX_LOG_ALERT, r->connection->log, 0,
                              "corvane: an answer's bytes came in a file, not "
                              "in memory");
                return NGX_ERROR;
            }

            /*
             * Copied, although a small answer often comes in one buffer: the
             * proxy passes its last buffer in a call of its own, so lending its
             * buffer instead would leave it untaken (busy) across calls. The
             * copy costs 88 instructions for the 0.5 KB answer (callgrind;
             * bench/nginx/RESULTS.md), under 1 % of what converting adds.
             */
            rc = ngx_http_corvane_append(r, ctx, lcf, b->pos, b->last - b->pos);

            if (rc == NGX_DECLINED && ctx->translating) {
                return ngx_http_corvane_pass_on(r, ctx, cl);
            }

            if (rc == NGX_DECLINED) {
                ctx->refusal = CORVANE_REASON_TOO_LARGE;

            } else if (rc == NGX_ERROR) {
                ctx->refusal = CORVANE_REASON_NO_MEMORY;
            }
        }

        /* every byte is taken, so the upstream module may reuse its buffers */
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
        break;

    case NGX_HTTP_CORVANE_RUNNING:
        return NGX_AGAIN;

    case NGX_HTTP_CORVANE_READY:
        return ngx_http_corvane_send(r, ctx);

    case NGX_HTTP_CORVANE_PASSING:
        return ngx_http_next_body_filter(r, NULL);

    case NGX_HTTP_CORVANE_SENT:
        /*
         * the upstream's later bytes are dropped; what is left is the flush of
         * the answer
         */
        ngx_http_corvane_stop_upstream(r);
        return ngx_http_next_body_filter(r, NULL);
    }

    if (ctx->refusal == CORVANE_REASON_TOO_LARGE
        || ctx->refusal == CORVANE_REASON_NO_MEMORY)
    {
        /*
         * a chunked answer grew over the limit, or the block could not grow:
         * stop here
         */
        return ngx_http_corvane_refuse(r, ctx, ctx->refusal);
    }

    if (!last) {
        if (ctx->upstream_failure) {
            /*
             * the upstream module ended the upstream's answer early and flushes
             * what it has
             */
            return ngx_http_corvane_refuse(r, ctx,
                       ctx->upstream_failure == NGX_HTTP_GATEWAY_TIME_OUT
                       ? CORVANE_REASON_UPSTREAM_TIMED_OUT
                       : CORVANE_REASON_UPSTREAM_BROKE_OFF);
        }

        return NGX_OK;
    }

    if (ctx->refusal != CORVANE_REASON_NONE) {
        return ngx_http_corvane_refuse(r, ctx, ctx->refusal);
    }

    if (ctx->translating) {
        return ngx_http_corvane_send_translated(r, ctx);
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

    ngx_http_corvane_run(ctx, mcf->plugin, lcf->provider, 1);

    return ngx_http_corvane_send(r, ctx);
}


/* Variables */

#define NGX_HTTP_CORVANE_VAR_STATUS  0
#define NGX_HTTP_CORVANE_VAR_ERROR   1
#define NGX_HTTP_CORVANE_VAR_TIME    2
#define NGX_HTTP_CORVANE_VAR_REASON  3


/*
 * $corvane_status, $corvane_reason, $corvane_error and $corvane_time, by
 * `data`; not found when empty.
 */
static ngx_int_t
ngx_http_corvane_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
    uintptr_t data)
{
    u_char                  *p;
    uint64_t                 us;
    ngx_str_t                value;
    corvane_account          account;
    const char              *refusal;
    ngx_http_corvane_ctx_t  *ctx;

    ngx_str_null(&value);

    if (!ngx_http_corvane_account(r, &account)) {
        /* not a location with a provider, or nothing to account for yet */

    } else if (data == NGX_HTTP_CORVANE_VAR_STATUS) {
        value.data = (u_char *) corvane_outcome_name(account.outcome);
        value.len = ngx_strlen(value.data);

    } else if (data == NGX_HTTP_CORVANE_VAR_REASON) {
        value.data = (u_char *) corvane_reason_name(account.reason);
        value.len = ngx_strlen(value.data);

    } else if (data == NGX_HTTP_CORVANE_VAR_ERROR) {
        /*
         * the text lives as long as the request, which is logged before it ends
         */
        ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_module);
        refusal = ngx_http_corvane_request_refusal(r);

        if (refusal) {
            value = ngx_http_corvane_log_text(r->pool, (const u_char *) refusal,
                                              ngx_strlen(refusal));

        } else if (ctx) {
            value = ctx->result.message;
        }

    } else if (account.conversion_ns >= 0) {
        p = ngx_pnalloc(r->pool, NGX_INT64_LEN + 8);
        if (p == NULL) {
            return NGX_ERROR;
        }

        /*
         * seconds with microseconds, rounded up: a conversion that ran never
         * reads 0
         */
        us = ((uint64_t) account.conversion_ns + 999) / 1000;
        value.data = p;
        value.len = ngx_sprintf(p, "%uL.%06uL", us / 1000000, us % 1000000) - p;
    }

    if (value.len == 0) {
        v->not_found = 1;
        return NGX_OK;
    }

    v->len = value.len;
    v->data = value.data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


static ngx_http_variable_t  ngx_http_corvane_variables[] = {

    { ngx_string("corvane_status"), NULL, ngx_http_corvane_variable,
      NGX_HTTP_CORVANE_VAR_STATUS, NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("corvane_reason"), NULL, ngx_http_corvane_variable,
      NGX_HTTP_CORVANE_VAR_REASON, NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("corvane_error"), NULL, ngx_http_corvane_variable,
      NGX_HTTP_CORVANE_VAR_ERROR, NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("corvane_time"), NULL, ngx_http_corvane_variable,
      NGX_HTTP_CORVANE_VAR_TIME, NGX_HTTP_VAR_NOCACHEABLE, 0 },

      ngx_http_null_variable
};


static ngx_int_t
ngx_http_corvane_add_variables(ngx_conf_t *cf)
{
    ngx_http_variable_t  *var, *v;

    for (v = ngx_http_corvane_variables; v->name.len; v++) {
        var = ngx_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return NGX_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_corvane_init(ngx_conf_t *cf)
{
    ngx_uint_t                  i;
    ngx_http_handler_pt        *h;
    ngx_http_core_main_conf_t  *cmcf;

    /*
     * every answer of a location with a provider is counted as it is logged,
     * the ones that nginx itself made and those of clients that left included
     */
    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);
    h = ngx_array_push(&cmcf->phases[NGX_HTTP_LOG_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_corvane_log_handler;

    for (i = 0; cf->cycle->modules[i]; i++) {
        if (ngx_strcmp(cf->cycle->modules[i]->name,
                       "ngx_http_slice_filter_module") == 0)
        {
            ngx_http_corvane_slice_index = cf->cycle->modules[i]->ctx_index;
        }
    }

    ngx_http_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_corvane_header_filter;

    ngx_http_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_corvane_body_filter;

    return NGX_OK;
}
