/*
 * The request side of the Corvane module: in a location whose provider is the
 * platform's multimodal-generation endpoint, a precontent-phase handler reads
 * the client's whole body before the upstream request is made, has the host
 * library convert the OpenAI image request into the platform's, and puts the
 * converted body, its length and type, and the provider's Authorization in
 * place of the client's. A request the library refuses is answered here with
 * the library's 400, and nothing goes upstream.
 *
 * The precontent phase (where try_files and mirror run) comes after the access
 * phase: a client that allow, deny, auth_request or limit_req turn away never
 * has its body read or converted, and under "satisfy any" this handler can
 * neither grant access nor be skipped by a grant.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "corvane_ngx.h"
#include "ngx_http_corvane_metrics.h"
#include "ngx_http_corvane_request.h"


/*
 * The most of a client's body that is read for conversion when
 * client_max_body_size sets no limit (0): an image request is a prompt of some
 * kilobytes.
 */
#define NGX_HTTP_CORVANE_REQUEST_LIMIT  (16 * 1024 * 1024)


typedef struct {
    ngx_flag_t             enable;
    /*
     * the provider's "Bearer <api_key>", from the provider's storage; len 0:
     * none
     */
    ngx_str_t              authorization;
} ngx_http_corvane_request_loc_conf_t;


typedef struct {
    /* what the handler gives when the phases run again */
    ngx_int_t              status;
    /* the message of the answer sent instead; NULL: none */
    const char            *refusal;
    /* the 413 that takes the place of nginx's page */
    corvane_ngx_request    answer;
    /* nginx's 413 page is being replaced */
    unsigned               replacing:1;
    /* the replacement went out: later bytes are dropped */
    unsigned               replaced:1;
} ngx_http_corvane_request_ctx_t;


static const char  ngx_http_corvane_request_too_large[] =
    "the request body is larger than client_max_body_size";
static const char  ngx_http_corvane_request_unread[] =
    "the gateway could not read the request body";


static void *ngx_http_corvane_request_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_corvane_request_merge_loc_conf(ngx_conf_t *cf,
    void *parent, void *child);
static ngx_int_t ngx_http_corvane_request_init(ngx_conf_t *cf);


static ngx_command_t  ngx_http_corvane_request_commands[] = {

    { ngx_string("corvane_request_conversion"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_corvane_request_loc_conf_t, enable),
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_corvane_request_module_ctx = {
    NULL,                                  /* preconfiguration */
    ngx_http_corvane_request_init,         /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_corvane_request_create_loc_conf,  /* create location conf */
    ngx_http_corvane_request_merge_loc_conf    /* merge location conf */
};


ngx_module_t  ngx_http_corvane_request_module = {
    NGX_MODULE_V1,
    &ngx_http_corvane_request_module_ctx,        /* module context */
    ngx_http_corvane_request_commands,           /* module directives */
    NGX_HTTP_MODULE,                             /* module type */
    NULL,                                        /* init master */
    NULL,                                        /* init module */
    NULL,                                        /* init process */
    NULL,                                        /* init thread */
    NULL,                                        /* exit thread */
    NULL,                                        /* exit process */
    NULL,                                        /* exit master */
    NGX_MODULE_V1_PADDING
};


/* Configuration */

static void *
ngx_http_corvane_request_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_corvane_request_loc_conf_t  *conf;

    /* authorization is zeroed: none */
    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_corvane_request_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->enable = NGX_CONF_UNSET;

    return conf;
}


/*
 * Runs after the answer side's merge of the same location (the modules merge in
 * their order in the library, the answer side's first), so the location's
 * provider is known here.
 */
static char *
ngx_http_corvane_request_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child)
{
    ngx_http_corvane_request_loc_conf_t *prev = parent;
    ngx_http_corvane_request_loc_conf_t *conf = child;

    char                   error[CORVANE_NGX_ERROR_SIZE];
    size_t                 size;
    ngx_uint_t             log_level;
    const char            *authorization;
    corvane_ngx_provider  *provider;

    ngx_conf_merge_value(conf->enable, prev->enable, 1);

    provider = ngx_http_corvane_location_provider(
                   ((ngx_http_conf_ctx_t *) cf->ctx)->loc_conf, &log_level);

    if (!conf->enable || provider == NULL
        || !corvane_ngx_provider_converts_requests(provider))
    {
        return NGX_CONF_OK;
    }

    error[0] = '\0';
    authorization = corvane_ngx_provider_authorization(provider, &size, error);

    if (authorization == NULL && error[0] != '\0') {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "corvane_provider: %s", error);
        return NGX_CONF_ERROR;
    }

    conf->authorization.data = (u_char *) authorization;
    conf->authorization.len = size;

    return NGX_CONF_OK;
}


/* Request headers */

/*
 * The client's header `key` (lower-case), or a new empty one at the end of the
 * list.
 */
static ngx_table_elt_t *
ngx_http_corvane_request_header(ngx_http_request_t *r, ngx_table_elt_t *found,
    char *key)
{
    ngx_table_elt_t  *h;

    if (found) {
        return found;
    }

    h = ngx_list_push(&r->headers_in.headers);
    if (h == NULL) {
        return NULL;
    }

    h->key.len = ngx_strlen(key);
    h->key.data = (u_char *) key;
    h->lowcase_key = (u_char *) key;
    h->hash = ngx_hash_key(h->lowcase_key, h->key.len);
    ngx_str_null(&h->value);
#if (nginx_version >= 1023000)
    h->next = NULL;
#endif

    return h;
}


/*
 * The converted body as the request's whole body, in one buffer of the pool,
 * with the headers that describe it: the proxy sends the request body's buffers
 * and its own Content-Length from content_length_n, and every client header but
 * those it sets.
 */
static ngx_int_t
ngx_http_corvane_request_replace(ngx_http_request_t *r,
    ngx_http_corvane_request_loc_conf_t *rlcf,
    const corvane_ngx_request *converted)
{
    u_char           *p;
    ngx_buf_t        *b;
    ngx_chain_t      *cl;
    ngx_table_elt_t  *h;

    b = ngx_calloc_buf(r->pool);
    cl = ngx_alloc_chain_link(r->pool);
    p = ngx_pnalloc(r->pool, NGX_OFF_T_LEN);
    if (b == NULL || cl == NULL || p == NULL) {
        return NGX_ERROR;
    }

    /*
     * the bytes live in the request's pool until it ends; start and end let a
     * retry on the next upstream send them again from the start
     */
    b->start = (u_char *) converted->body;
    b->pos = b->start;
    b->last = b->pos + converted->body_size;
    b->end = b->last;
    b->memory = 1;
    b->last_buf = 1;
    b->last_in_chain = 1;
    /*
     * marks the body as converted: it outlives the module's context, which an
     * internal redirect (error_page) clears, and is not converted again in the
     * next location
     */
    b->tag = (ngx_buf_tag_t) &ngx_http_corvane_request_module;

    cl->buf = b;
    cl->next = NULL;

    r->request_body->bufs = cl;

    r->headers_in.content_length_n = converted->body_size;
    r->headers_in.chunked = 0;

    h = ngx_http_corvane_request_header(r, r->headers_in.content_length,
                                        "content-length");
    if (h == NULL) {
        return NGX_ERROR;
    }

    h->value.data = p;
    h->value.len = ngx_sprintf(p, "%uz", converted->body_size) - p;
    r->headers_in.content_length = h;

    h = ngx_http_corvane_request_header(r, r->headers_in.content_type,
                                        "content-type");
    if (h == NULL) {
        return NGX_ERROR;
    }

    ngx_str_set(&h->value, "application/json");
    r->headers_in.content_type = h;

    if (rlcf->authorization.len == 0) {
        /* the provider has no key of its own: the client's header goes on */
        return NGX_OK;
    }

    h = ngx_http_corvane_request_header(r, r->headers_in.authorization,
                                        "authorization");
    if (h == NULL) {
        return NGX_ERROR;
    }

    /*
     * The provider's key takes the client's place in the list the proxy sends.
     * Its hash is 0, which is how nginx marks a field that no variable finds:
     * $http_authorization, and with it every log format, sees no Authorization
     * at all rather than the key; the proxy sends every field of the list,
     * whatever its hash. The request no longer points at it, so nothing that
     * reads the client's credentials ($remote_user) reads the key either.
     */
    h->value = rlcf->authorization;
    h->hash = 0;
    r->headers_in.authorization = NULL;

    return NGX_OK;
}


/*
 * The client's body in one block, in *body and *size: in place when it is one
 * buffer in memory, else copied. NGX_DECLINED when it is over the limit,
 * NGX_ERROR when it cannot be had.
 */
static ngx_int_t
ngx_http_corvane_request_body(ngx_http_request_t *r, u_char **body,
    size_t *size)
{
    u_char       *p;
    off_t         total;
    ssize_t       n;
    ngx_buf_t    *b;
    ngx_chain_t  *cl;

    *body = (u_char *) "";
    *size = 0;

    if (r->request_body == NULL || r->request_body->bufs == NULL) {
        return NGX_OK;
    }

    /*
     * the buffers with bytes: in memory, or in the temporary file; the others
     * only mark the end
     */
    total = 0;
    b = NULL;
    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        if (ngx_buf_size(cl->buf) > 0
            && (ngx_buf_in_memory(cl->buf) || cl->buf->in_file))
        {
            b = (total == 0) ? cl->buf : NULL;
            total += ngx_buf_size(cl->buf);
        }
    }

    if (total > NGX_HTTP_CORVANE_REQUEST_LIMIT) {
        /* only with client_max_body_size 0 */
        return NGX_DECLINED;
    }

    if (total == 0) {
        return NGX_OK;
    }

    if (b != NULL && ngx_buf_in_memory(b)) {
        /* one buffer in memory holds it all */
        *body = b->pos;
        *size = b->last - b->pos;
        return NGX_OK;
    }

    p = ngx_pnalloc(r->pool, (size_t) total + 1);
    if (p == NULL) {
        return NGX_ERROR;
    }

    *body = p;
    for (cl = r->request_body->bufs; cl; cl = cl->next) {
        b = cl->buf;

        if (ngx_buf_size(b) == 0) {
            continue;
        }

        if (ngx_buf_in_memory(b)) {
            p = ngx_cpymem(p, b->pos, b->last - b->pos);
            continue;
        }

        if (!b->in_file) {
            continue;
        }

        /* the part of the body that nginx kept in its temporary file */
        n = ngx_read_file(b->file, p, (size_t) (b->file_last - b->file_pos),
                          b->file_pos);
        if (n != b->file_last - b->file_pos) {
            return NGX_ERROR;
        }

        p += n;
    }

    *size = p - *body;

    return NGX_OK;
}


/* Answers */

/*
 * Cache-Control: no-store on a refusal, which no cache in front may keep for
 * the next client.
 */
static ngx_int_t
ngx_http_corvane_request_no_store(ngx_http_request_t *r)
{
    ngx_table_elt_t  *h;

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    h->hash = 1;
    ngx_str_set(&h->key, "Cache-Control");
    ngx_str_set(&h->value, "no-store");
    h->lowcase_key = (u_char *) "cache-control";
#if (nginx_version >= 1023000)
    h->next = NULL;
#endif

    return NGX_OK;
}


static void *
ngx_http_corvane_request_palloc(void *pool, size_t size)
{
    return ngx_pnalloc(pool, size);
}


/*
 * Logs a refusal at the location's corvane_log_level, its text escaped as every
 * log line's.
 */
static void
ngx_http_corvane_request_log(ngx_http_request_t *r, const char *message)
{
    ngx_str_t   text;
    ngx_uint_t  log_level;

    (void) ngx_http_corvane_location_provider(r->loc_conf, &log_level);
    text = ngx_http_corvane_log_text(r->pool, (const u_char *) message,
                                     ngx_strlen(message));
    ngx_log_error(log_level, r->connection->log, 0,
                  "corvane: the request was refused: %V", &text);
}


/*
 * Answers the client with `answer`, in place of the upstream request; the
 * request is finalized with what sending gave. Nothing of an upstream is
 * involved, so no upstream header is there to clear.
 */
static ngx_int_t
ngx_http_corvane_request_answer(ngx_http_request_t *r,
    ngx_http_corvane_request_ctx_t *ctx, const corvane_ngx_request *answer)
{
    ngx_int_t                     rc;
    ngx_buf_t                    *b;
    ngx_chain_t                   out;

    ngx_http_corvane_request_log(r, answer->message);

    ctx->refusal = answer->message;

    r->headers_out.status = answer->status;
    r->headers_out.content_length_n = answer->body_size;
    ngx_str_set(&r->headers_out.content_type, "application/json");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;

    if (ngx_http_corvane_request_no_store(r) != NGX_OK) {
        return NGX_ERROR;
    }

    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_ERROR;
    }

    b->pos = (u_char *) answer->body;
    b->last = b->pos + answer->body_size;
    b->memory = 1;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}


/* A refusal of the gateway's own, `status` with `message`. */
static ngx_int_t
ngx_http_corvane_request_refuse(ngx_http_request_t *r,
    ngx_http_corvane_request_ctx_t *ctx, ngx_uint_t status, const char *message)
{
    corvane_ngx_request  answer;

    if (!corvane_ngx_refuse_request(status, message,
                                    ngx_http_corvane_request_palloc, r->pool,
                                    &answer))
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    return ngx_http_corvane_request_answer(r, ctx, &answer);
}


/* The phase handler */

/*
 * The whole body is in: converted and put in place (the phases then go on to
 * the proxy), or answered. Called from ngx_http_read_client_request_body, at
 * once or once the body is in.
 */
static void
ngx_http_corvane_request_body_handler(ngx_http_request_t *r)
{
    u_char                               *body;
    size_t                                size;
    ngx_int_t                             rc;
    corvane_ngx_request                   converted;
    corvane_ngx_provider                 *provider;
    ngx_uint_t                            log_level;
    ngx_http_corvane_request_ctx_t       *ctx;
    ngx_http_corvane_request_loc_conf_t  *rlcf;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_request_module);
    rlcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_request_module);
    provider = ngx_http_corvane_location_provider(r->loc_conf, &log_level);

    rc = ngx_http_corvane_request_body(r, &body, &size);

    if (rc == NGX_DECLINED) {
        rc = ngx_http_corvane_request_refuse(r, ctx,
                 NGX_HTTP_REQUEST_ENTITY_TOO_LARGE,
                 ngx_http_corvane_request_too_large);
        ngx_http_finalize_request(r, rc);
        return;
    }

    if (rc != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "corvane: %s", ngx_http_corvane_request_unread);
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane request: %uz bytes to convert", size);

    if (!corvane_ngx_convert_request(provider, body, size,
                                     ngx_http_corvane_request_palloc, r->pool,
                                     &converted))
    {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (!converted.converted) {
        rc = ngx_http_corvane_request_answer(r, ctx, &converted);
        ngx_http_finalize_request(r, rc);
        return;
    }

    if (ngx_http_corvane_request_replace(r, rlcf, &converted) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane request: converted, %uz bytes",
                   converted.body_size);

    /* the phases go on from this handler, which now lets the request pass */
    ctx->status = NGX_DECLINED;
    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
}


/* Whether the request is one whose body this location converts. */
static ngx_uint_t
ngx_http_corvane_request_converts(ngx_http_request_t *r)
{
    ngx_uint_t                            log_level;
    corvane_ngx_provider                 *provider;
    ngx_http_corvane_request_loc_conf_t  *rlcf;

    /* a subrequest (mirror's, say) sends what it was given */
    if (r != r->main || !(r->method & NGX_HTTP_POST)) {
        return 0;
    }

    rlcf = ngx_http_get_module_loc_conf(r, ngx_http_corvane_request_module);
    if (!rlcf->enable) {
        return 0;
    }

    provider = ngx_http_corvane_location_provider(r->loc_conf, &log_level);

    return provider != NULL && corvane_ngx_provider_converts_requests(provider);
}


static ngx_int_t
ngx_http_corvane_request_handler(ngx_http_request_t *r)
{
    ngx_int_t                        rc;
    ngx_http_corvane_request_ctx_t  *ctx;

    if (!ngx_http_corvane_request_converts(r)) {
        return NGX_DECLINED;
    }

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_request_module);
    if (ctx) {
        /* the phases run again after the body was read and converted */
        return ctx->status;
    }

    if (r->request_body && r->request_body->bufs
        && r->request_body->bufs->buf->tag
           == (ngx_buf_tag_t) &ngx_http_corvane_request_module)
    {
        /*
         * converted in the location before an internal redirect: it goes on as
         * it is
         */
        return NGX_DECLINED;
    }

    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_corvane_request_ctx_t));
    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /*
     * until the body is in, a second run of the phases (none is expected) waits
     */
    ctx->status = NGX_DONE;
    ngx_http_set_ctx(r, ctx, ngx_http_corvane_request_module);

    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "corvane request: reading the body");

    r->request_body_no_buffering = 0;

    rc = ngx_http_read_client_request_body(r,
             ngx_http_corvane_request_body_handler);

    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        /*
         * nginx answers with its page; a 413's is replaced by the filters below
         */
        return rc;
    }

    /*
     * the reference that reading the body took is the body handler's from now
     * on
     */
    ngx_http_finalize_request(r, NGX_DONE);
    return NGX_DONE;
}


/*
 * nginx's own 413 in a converting location: a body over client_max_body_size,
 * found from its Content-Length before any phase handler runs, or as a chunked
 * or HTTP/2 body is read. The client gets the refusal in OpenAI's shape instead
 * of nginx's page, and it is counted and logged as the other refusals are. The
 * header goes with the refusal's length and type; the body filter sends the
 * refusal in place of the page.
 */
static ngx_http_output_header_filter_pt
    ngx_http_corvane_request_next_header_filter;
static ngx_http_output_body_filter_pt
    ngx_http_corvane_request_next_body_filter;


static ngx_int_t
ngx_http_corvane_request_header_filter(ngx_http_request_t *r)
{
    ngx_http_corvane_request_ctx_t  *ctx;

    if (r->headers_out.status != NGX_HTTP_REQUEST_ENTITY_TOO_LARGE
        || r->upstream
        || !ngx_http_corvane_request_converts(r))
    {
        return ngx_http_corvane_request_next_header_filter(r);
    }

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_request_module);
    if (ctx && ctx->refusal) {
        /* the module's own answer */
        return ngx_http_corvane_request_next_header_filter(r);
    }

    if (ctx == NULL) {
        ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_corvane_request_ctx_t));
        if (ctx == NULL) {
            return NGX_ERROR;
        }

        ctx->status = NGX_DONE;
        ngx_http_set_ctx(r, ctx, ngx_http_corvane_request_module);
    }

    if (!corvane_ngx_refuse_request(NGX_HTTP_REQUEST_ENTITY_TOO_LARGE,
                                    ngx_http_corvane_request_too_large,
                                    ngx_http_corvane_request_palloc, r->pool,
                                    &ctx->answer))
    {
        return ngx_http_corvane_request_next_header_filter(r);
    }

    ngx_http_corvane_request_log(r, ctx->answer.message);

    ctx->refusal = ctx->answer.message;
    ctx->replacing = 1;

    r->headers_out.content_length_n = ctx->answer.body_size;
    ngx_str_set(&r->headers_out.content_type, "application/json");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;
    ngx_str_null(&r->headers_out.charset);

    if (ngx_http_corvane_request_no_store(r) != NGX_OK) {
        return NGX_ERROR;
    }

    return ngx_http_corvane_request_next_header_filter(r);
}


static ngx_int_t
ngx_http_corvane_request_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    ngx_buf_t                       *b;
    ngx_chain_t                      out;
    ngx_http_corvane_request_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_request_module);

    if (ctx == NULL || !ctx->replacing) {
        return ngx_http_corvane_request_next_body_filter(r, in);
    }

    if (ctx->replaced) {
        /* the page's bytes, in static memory: nothing to let go */
        return ngx_http_corvane_request_next_body_filter(r, NULL);
    }

    b = ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_ERROR;
    }

    b->pos = (u_char *) ctx->answer.body;
    b->last = b->pos + ctx->answer.body_size;
    b->memory = 1;
    b->last_buf = 1;
    b->last_in_chain = 1;

    out.buf = b;
    out.next = NULL;
    ctx->replaced = 1;

    return ngx_http_corvane_request_next_body_filter(r, &out);
}


ngx_uint_t
ngx_http_corvane_request_taken(ngx_http_request_t *r)
{
    return ngx_http_get_module_ctx(r, ngx_http_corvane_request_module) != NULL;
}


const char *
ngx_http_corvane_request_refusal(ngx_http_request_t *r)
{
    ngx_http_corvane_request_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_corvane_request_module);

    return ctx ? ctx->refusal : NULL;
}


static ngx_int_t
ngx_http_corvane_request_init(ngx_conf_t *cf)
{
    ngx_http_handler_pt        *h;
    ngx_http_core_main_conf_t  *cmcf;

    cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

    h = ngx_array_push(&cmcf->phases[NGX_HTTP_PRECONTENT_PHASE].handlers);
    if (h == NULL) {
        return NGX_ERROR;
    }

    *h = ngx_http_corvane_request_handler;

    ngx_http_corvane_request_next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_corvane_request_header_filter;

    ngx_http_corvane_request_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_corvane_request_body_filter;

    return NGX_OK;
}
