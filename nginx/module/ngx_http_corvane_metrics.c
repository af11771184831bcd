/*
 * The Corvane module's counters. They live in one shared memory zone, "corvane_metrics", that
 * nginx hands on from one configuration to the next when it reloads, so the counts keep
 * growing across reloads as Prometheus expects of a counter. Each worker adds to a slot of its
 * own, a whole number of cache lines apart from the others, so that workers counting at once
 * never write the same line; `corvane_metrics` sums the slots when it is asked. The additions
 * are atomic all the same: while a reload's old workers finish their requests, they count in
 * the slots the new workers of the same numbers use.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "ngx_http_corvane_metrics.h"


/*
 * Slots for this many workers; a worker of a higher number shares the slot of its number
 * modulo this one, which only costs the two of them a shared cache line.
 */
#define NGX_HTTP_CORVANE_SLOTS  64

/* The histogram's upper bounds in nanoseconds, from 0.1 ms to 10 s. */
static const uint64_t  ngx_http_corvane_bounds[] = {
    100000, 250000, 500000,
    1000000, 2500000, 5000000,
    10000000, 25000000, 50000000,
    100000000, 250000000, 500000000,
    1000000000, 2500000000, 5000000000,
    10000000000
};

#define NGX_HTTP_CORVANE_BUCKETS                                              \
    (sizeof(ngx_http_corvane_bounds) / sizeof(ngx_http_corvane_bounds[0]))

/* The same bounds as Prometheus' le labels show them. */
static const char  *ngx_http_corvane_bound_labels[NGX_HTTP_CORVANE_BUCKETS] = {
    "0.0001", "0.00025", "0.0005",
    "0.001", "0.0025", "0.005",
    "0.01", "0.025", "0.05",
    "0.1", "0.25", "0.5",
    "1", "2.5", "5",
    "10"
};


typedef struct {
    uint64_t             answers[NGX_HTTP_CORVANE_OUTCOMES];
    /* conversions by the first bucket they fit in; the last one is over every bound */
    uint64_t             buckets[NGX_HTTP_CORVANE_BUCKETS + 1];
    uint64_t             nanoseconds;
    uint64_t             upstream_bytes;
    uint64_t             upstream_errors[2];          /* 4xx, 5xx */
    uint64_t             requests[2];                 /* converted, refused */
} __attribute__((aligned(128))) ngx_http_corvane_slot_t;


typedef struct {
    ngx_http_corvane_slot_t   slots[NGX_HTTP_CORVANE_SLOTS];
} ngx_http_corvane_counters_t;


typedef struct {
    ngx_shm_zone_t      *zone;         /* NULL: nothing to count in this configuration */
} ngx_http_corvane_metrics_main_conf_t;


ngx_str_t  ngx_http_corvane_outcome_names[NGX_HTTP_CORVANE_OUTCOMES] = {
    ngx_null_string,
    ngx_string("converted"),
    ngx_string("unchanged"),
    ngx_string("failed"),
    ngx_string("fatal"),
    ngx_string("refused")
};


static char *ngx_http_corvane_metrics(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static void *ngx_http_corvane_metrics_create_main_conf(ngx_conf_t *cf);


static ngx_command_t  ngx_http_corvane_metrics_commands[] = {

    { ngx_string("corvane_metrics"),
      NGX_HTTP_LOC_CONF|NGX_CONF_NOARGS,
      ngx_http_corvane_metrics,
      0,
      0,
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_corvane_metrics_module_ctx = {
    NULL,                                        /* preconfiguration */
    NULL,                                        /* postconfiguration */

    ngx_http_corvane_metrics_create_main_conf,   /* create main configuration */
    NULL,                                        /* init main configuration */

    NULL,                                        /* create server configuration */
    NULL,                                        /* merge server configuration */

    NULL,                                        /* create location configuration */
    NULL                                         /* merge location configuration */
};


ngx_module_t  ngx_http_corvane_metrics_module = {
    NGX_MODULE_V1,
    &ngx_http_corvane_metrics_module_ctx,        /* module context */
    ngx_http_corvane_metrics_commands,           /* module directives */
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


static void *
ngx_http_corvane_metrics_create_main_conf(ngx_conf_t *cf)
{
    /* zone is zeroed: nothing to count until a directive asks for it */
    return ngx_pcalloc(cf->pool, sizeof(ngx_http_corvane_metrics_main_conf_t));
}


static ngx_int_t
ngx_http_corvane_metrics_init_zone(ngx_shm_zone_t *zone, void *data)
{
    ngx_slab_pool_t  *pool;

    if (data) {
        /* a reload: the zone of the previous configuration, with its counts, goes on */
        zone->data = data;
        return NGX_OK;
    }

    pool = (ngx_slab_pool_t *) zone->shm.addr;

    if (zone->shm.exists) {
        zone->data = pool->data;
        return NGX_OK;
    }

    zone->data = ngx_slab_calloc(pool, sizeof(ngx_http_corvane_counters_t));
    if (zone->data == NULL) {
        return NGX_ERROR;
    }

    pool->data = zone->data;

    return NGX_OK;
}


ngx_int_t
ngx_http_corvane_metrics_enable(ngx_conf_t *cf)
{
    ngx_str_t                              name = ngx_string("corvane_metrics");
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_corvane_metrics_module);
    if (mcf->zone) {
        return NGX_OK;
    }

    /* the same size in every configuration, so that a reload keeps the zone; the pages
     * beyond the counters are the slab allocator's own */
    mcf->zone = ngx_shared_memory_add(cf, &name,
                                      sizeof(ngx_http_corvane_counters_t) + 8 * ngx_pagesize,
                                      &ngx_http_corvane_metrics_module);
    if (mcf->zone == NULL) {
        return NGX_ERROR;
    }

    mcf->zone->init = ngx_http_corvane_metrics_init_zone;

    return NGX_OK;
}


static ngx_http_corvane_slot_t *
ngx_http_corvane_metrics_slot(ngx_http_request_t *r)
{
    ngx_http_corvane_counters_t           *counters;
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_corvane_metrics_module);
    if (mcf == NULL || mcf->zone == NULL) {
        return NULL;
    }

    counters = mcf->zone->data;

    return &counters->slots[ngx_worker % NGX_HTTP_CORVANE_SLOTS];
}


#define ngx_http_corvane_add(counter, value)                                  \
    (void) __atomic_fetch_add(&(counter), (uint64_t) (value), __ATOMIC_RELAXED)


void
ngx_http_corvane_metrics_record(ngx_http_request_t *r, ngx_uint_t outcome,
    int64_t nanoseconds, off_t upstream_bytes)
{
    ngx_uint_t                i;
    ngx_http_corvane_slot_t  *slot;

    slot = ngx_http_corvane_metrics_slot(r);
    if (slot == NULL || outcome == NGX_HTTP_CORVANE_PENDING
        || outcome >= NGX_HTTP_CORVANE_OUTCOMES)
    {
        return;
    }

    ngx_http_corvane_add(slot->answers[outcome], 1);

    if (upstream_bytes > 0) {
        ngx_http_corvane_add(slot->upstream_bytes, upstream_bytes);
    }

    if (nanoseconds < 0) {
        return;
    }

    for (i = 0; i < NGX_HTTP_CORVANE_BUCKETS; i++) {
        if ((uint64_t) nanoseconds <= ngx_http_corvane_bounds[i]) {
            break;
        }
    }

    ngx_http_corvane_add(slot->buckets[i], 1);
    ngx_http_corvane_add(slot->nanoseconds, nanoseconds);
}


void
ngx_http_corvane_metrics_request(ngx_http_request_t *r, ngx_uint_t refused)
{
    ngx_http_corvane_slot_t  *slot;

    slot = ngx_http_corvane_metrics_slot(r);
    if (slot == NULL) {
        return;
    }

    ngx_http_corvane_add(slot->requests[refused ? 1 : 0], 1);
}


void
ngx_http_corvane_metrics_upstream_error(ngx_http_request_t *r, ngx_uint_t status)
{
    ngx_http_corvane_slot_t  *slot;

    slot = ngx_http_corvane_metrics_slot(r);
    if (slot == NULL || status < 400 || status > 599) {
        return;
    }

    ngx_http_corvane_add(slot->upstream_errors[status >= 500], 1);
}


/* The `corvane_metrics` location: the sums in Prometheus' text exposition format. */

#define ngx_http_corvane_sum(counters, member, total)                         \
    do {                                                                      \
        ngx_uint_t  s_;                                                       \
        (total) = 0;                                                          \
        for (s_ = 0; s_ < NGX_HTTP_CORVANE_SLOTS; s_++) {                     \
            (total) += __atomic_load_n(&(counters)->slots[s_].member,         \
                                       __ATOMIC_RELAXED);                     \
        }                                                                     \
    } while (0)


/* The room the text takes at most: every line with a 20-digit number, and the fixed text. */
#define NGX_HTTP_CORVANE_LINE  (NGX_OFF_T_LEN + 96)
#define NGX_HTTP_CORVANE_TEXT_SIZE                                            \
    ((NGX_HTTP_CORVANE_OUTCOMES + NGX_HTTP_CORVANE_BUCKETS + 16)              \
     * NGX_HTTP_CORVANE_LINE + 1024)


/* Copies a string literal. */
#define ngx_http_corvane_literal(p, text)  ngx_cpymem(p, text, sizeof(text) - 1)


static u_char *
ngx_http_corvane_metrics_text(u_char *p, ngx_http_corvane_counters_t *counters)
{
    uint64_t    total, count, nanoseconds;
    ngx_uint_t  i;

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_answers_total Upstream answers that locations with a provider took "
            "for conversion, by what became of them.\n"
            "# TYPE corvane_answers_total counter\n");

    for (i = NGX_HTTP_CORVANE_CONVERTED; i < NGX_HTTP_CORVANE_OUTCOMES; i++) {
        ngx_http_corvane_sum(counters, answers[i], total);
        p = ngx_sprintf(p, "corvane_answers_total{outcome=\"%V\"} %uL\n",
                        &ngx_http_corvane_outcome_names[i], total);
    }

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_conversion_seconds How long the plugin took to convert an answer.\n"
            "# TYPE corvane_conversion_seconds histogram\n");

    count = 0;
    for (i = 0; i <= NGX_HTTP_CORVANE_BUCKETS; i++) {
        ngx_http_corvane_sum(counters, buckets[i], total);
        count += total;
        p = ngx_sprintf(p, "corvane_conversion_seconds_bucket{le=\"%s\"} %uL\n",
                        i < NGX_HTTP_CORVANE_BUCKETS ? ngx_http_corvane_bound_labels[i]
                                                     : "+Inf",
                        count);
    }

    ngx_http_corvane_sum(counters, nanoseconds, nanoseconds);
    p = ngx_sprintf(p, "corvane_conversion_seconds_sum %uL.%09uL\n"
                       "corvane_conversion_seconds_count %uL\n",
                    nanoseconds / 1000000000, nanoseconds % 1000000000, count);

    ngx_http_corvane_sum(counters, upstream_bytes, total);
    p = ngx_sprintf(p, "# HELP corvane_upstream_bytes_total Bytes of the upstream answers "
                       "that the module gathered.\n"
                       "# TYPE corvane_upstream_bytes_total counter\n"
                       "corvane_upstream_bytes_total %uL\n", total);

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_upstream_errors_total Upstream answers of status 400 to 599 in "
            "locations with a provider, by class.\n"
            "# TYPE corvane_upstream_errors_total counter\n");

    for (i = 0; i < 2; i++) {
        ngx_http_corvane_sum(counters, upstream_errors[i], total);
        p = ngx_sprintf(p, "corvane_upstream_errors_total{class=\"%s\"} %uL\n",
                        i ? "5xx" : "4xx", total);
    }

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_requests_total Client requests that locations converting requests "
            "converted for the upstream or refused themselves, by outcome.\n"
            "# TYPE corvane_requests_total counter\n");

    for (i = 0; i < 2; i++) {
        ngx_http_corvane_sum(counters, requests[i], total);
        p = ngx_sprintf(p, "corvane_requests_total{outcome=\"%s\"} %uL\n",
                        i ? "refused" : "converted", total);
    }

    return p;
}


static ngx_int_t
ngx_http_corvane_metrics_handler(ngx_http_request_t *r)
{
    ngx_int_t                              rc;
    ngx_buf_t                             *b;
    ngx_chain_t                            out;
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_HEAD))) {
        return NGX_HTTP_NOT_ALLOWED;
    }

    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) {
        return rc;
    }

    mcf = ngx_http_get_module_main_conf(r, ngx_http_corvane_metrics_module);

    b = ngx_create_temp_buf(r->pool, NGX_HTTP_CORVANE_TEXT_SIZE);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* the directive declared the zone, so a location that answers has one */
    b->last = ngx_http_corvane_metrics_text(b->last, mcf->zone->data);
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = b->last - b->pos;
    ngx_str_set(&r->headers_out.content_type, "text/plain; version=0.0.4; charset=utf-8");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    r->headers_out.content_type_lowcase = NULL;

    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}


static char *
ngx_http_corvane_metrics(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_core_loc_conf_t  *clcf;

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_corvane_metrics_handler;

    if (ngx_http_corvane_metrics_enable(cf) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}
