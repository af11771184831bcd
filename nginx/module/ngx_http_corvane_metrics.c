/*
 * The Corvane module's counters. They live in one shared memory zone,
 * "corvane_metrics", that nginx hands on from one configuration to the next
 * when it reloads, so the counts keep growing across reloads as Prometheus
 * expects of a counter. Each worker adds to a slot of its own, a whole number
 * of cache lines apart from the others, so that workers counting at once never
 * write the same line; `corvane_metrics` sums the slots when it is asked. The
 * additions are atomic all the same: while a reload's old workers finish their
 * requests, they count in the slots the new workers of the same numbers use.
 *
 * A slot holds the counts of every route, the routes' names the zone's own, so
 * that a reload which adds a route keeps the others' counts. A binary upgrade
 * runs a second master with a zone of its own beside the first; every series
 * names its master (master_pid), so that the scrapes that the two answer in
 * turn make two series that each only grow, rather than one that goes back and
 * forth.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "corvane/version.h"
#include "ngx_http_corvane_metrics.h"


/*
 * Slots for this many workers; a worker of a higher number shares the slot of
 * its number modulo this one, which only costs the two of them a shared cache
 * line.
 */
#define NGX_HTTP_CORVANE_SLOTS  64

/*
 * The histogram's upper bounds in nanoseconds: 1, 1.5, 2, 3, 5 and 7 in each
 * decade from 1 us to 10 s. A conversion of the platform's small answers takes
 * a few to a few tens of microseconds, one of 16 MB tens of milliseconds; a
 * quantile read from these buckets is off by at most the width of its bucket,
 * two thirds of its lower bound.
 */
static const uint64_t  ngx_http_corvane_bounds[] = {
    1000, 1500, 2000, 3000, 5000, 7000,
    10000, 15000, 20000, 30000, 50000, 70000,
    100000, 150000, 200000, 300000, 500000, 700000,
    1000000, 1500000, 2000000, 3000000, 5000000, 7000000,
    10000000, 15000000, 20000000, 30000000, 50000000, 70000000,
    100000000, 150000000, 200000000, 300000000, 500000000, 700000000,
    1000000000, 1500000000, 2000000000, 3000000000, 5000000000, 7000000000,
    10000000000
};

#define NGX_HTTP_CORVANE_BUCKETS                                              \
    (sizeof(ngx_http_corvane_bounds) / sizeof(ngx_http_corvane_bounds[0]))


/* One route's counts in one worker's slot. */
typedef struct {
    uint64_t             answers[CORVANE_ACCOUNT_ROWS];
    /*
     * conversions by the first bucket they fit in; the last one is over every
     * bound
     */
    uint64_t             buckets[NGX_HTTP_CORVANE_BUCKETS + 1];
    uint64_t             nanoseconds;
    uint64_t             upstream_bytes;
    uint64_t             upstream_errors[2];          /* 4xx, 5xx */
} ngx_http_corvane_counts_t;


typedef struct {
    ngx_http_corvane_counts_t  routes[NGX_HTTP_CORVANE_ROUTES];
} __attribute__((aligned(128))) ngx_http_corvane_slot_t;


/*
 * The zone's contents. The master writes the route names when it loads a
 * configuration (its workers only read them), a name before the count that
 * makes it visible.
 */
typedef struct {
    ngx_pid_t                  master;      /* the master that made the zone,
                                               once a worker of it started */
    time_t                     started;     /* when the zone was made */
    ngx_uint_t                 routes;      /* the names in use */
    size_t                     name_len[NGX_HTTP_CORVANE_ROUTES];
    u_char                     names[NGX_HTTP_CORVANE_ROUTES]
                                    [NGX_HTTP_CORVANE_ROUTE_LEN];
    ngx_http_corvane_slot_t    slots[NGX_HTTP_CORVANE_SLOTS];
} ngx_http_corvane_counters_t;


typedef struct {
    /* NULL: nothing to count in this configuration */
    ngx_shm_zone_t               *zone;
    ngx_http_corvane_counters_t  *counters;  /* the zone's, once it is set up */
    /* ngx_str_t: this configuration's route names */
    ngx_array_t                   routes;
    ngx_uint_t                   *map;       /* by route of this configuration:
                                                its place in the zone's names */
} ngx_http_corvane_metrics_main_conf_t;


/*
 * The version of the plugin this worker loaded; the metrics location shows it.
 */
static u_char      ngx_http_corvane_plugin_version[64] = "none";


static char *ngx_http_corvane_metrics(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf);
static void *ngx_http_corvane_metrics_create_main_conf(ngx_conf_t *cf);
static ngx_int_t ngx_http_corvane_metrics_init_process(ngx_cycle_t *cycle);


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
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */

    ngx_http_corvane_metrics_create_main_conf, /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


ngx_module_t  ngx_http_corvane_metrics_module = {
    NGX_MODULE_V1,
    &ngx_http_corvane_metrics_module_ctx,        /* module context */
    ngx_http_corvane_metrics_commands,           /* module directives */
    NGX_HTTP_MODULE,                             /* module type */
    NULL,                                        /* init master */
    NULL,                                        /* init module */
    ngx_http_corvane_metrics_init_process,       /* init process */
    NULL,                                        /* init thread */
    NULL,                                        /* exit thread */
    NULL,                                        /* exit process */
    NULL,                                        /* exit master */
    NGX_MODULE_V1_PADDING
};


static void *
ngx_http_corvane_metrics_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    /*
     * zone, counters and map are zeroed: nothing to count until a directive
     * asks for it
     */
    mcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_corvane_metrics_main_conf_t));
    if (mcf == NULL) {
        return NULL;
    }

    if (ngx_array_init(&mcf->routes, cf->pool, 4,
                       sizeof(ngx_str_t)) != NGX_OK)
    {
        return NULL;
    }

    return mcf;
}


/*
 * Gives this configuration's routes their places in the zone's names: a name
 * that an earlier configuration of the same master counted keeps its place (and
 * its counts), a new one takes the next free place.
 */
static ngx_int_t
ngx_http_corvane_metrics_map(ngx_http_corvane_metrics_main_conf_t *mcf,
    ngx_log_t *log)
{
    ngx_str_t                    *name;
    ngx_uint_t                    i, k, routes;
    ngx_http_corvane_counters_t  *counters;

    counters = mcf->counters;
    name = mcf->routes.elts;
    routes = counters->routes;

    for (i = 0; i < mcf->routes.nelts; i++) {
        for (k = 0; k < routes; k++) {
            if (counters->name_len[k] == name[i].len
                && ngx_memcmp(counters->names[k], name[i].data,
                              name[i].len) == 0)
            {
                break;
            }
        }

        if (k == routes) {
            if (routes == NGX_HTTP_CORVANE_ROUTES) {
                ngx_log_error(NGX_LOG_EMERG, log, 0,
                              "corvane_metrics: the counters hold %d routes, "
                              "which this and earlier configurations have "
                              "filled; route \"%V\" needs a restart of nginx",
                              NGX_HTTP_CORVANE_ROUTES, &name[i]);
                return NGX_ERROR;
            }

            ngx_memcpy(counters->names[k], name[i].data, name[i].len);
            counters->name_len[k] = name[i].len;
            routes++;
            __atomic_store_n(&counters->routes, routes, __ATOMIC_RELEASE);
        }

        mcf->map[i] = k;
    }

    return NGX_OK;
}


static ngx_int_t
ngx_http_corvane_metrics_init_zone(ngx_shm_zone_t *zone, void *data)
{
    ngx_slab_pool_t                       *pool;
    ngx_http_corvane_counters_t           *counters;
    ngx_http_corvane_metrics_main_conf_t  *mcf, *previous;

    mcf = zone->data;
    previous = data;
    pool = (ngx_slab_pool_t *) zone->shm.addr;

    if (previous) {
        /*
         * a reload: the zone of the previous configuration, with its counts,
         * goes on
         */
        counters = previous->counters;

    } else if (zone->shm.exists) {
        counters = pool->data;

    } else {
        counters = ngx_slab_calloc(pool, sizeof(ngx_http_corvane_counters_t));
        if (counters == NULL) {
            return NGX_ERROR;
        }

        /*
         * the master's pid is known to its workers only: nginx as a daemon
         * makes the zone before it leaves its parent
         */
        counters->started = ngx_time();
        pool->data = counters;
    }

    mcf->counters = counters;

    return ngx_http_corvane_metrics_map(mcf, zone->shm.log);
}


/* The first worker of the master that made the zone names the master in it. */
static ngx_int_t
ngx_http_corvane_metrics_init_process(ngx_cycle_t *cycle)
{
    ngx_pid_t                              master, none;
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    mcf = ngx_http_cycle_get_module_main_conf(cycle,
                                              ngx_http_corvane_metrics_module);
    if (mcf == NULL || mcf->counters == NULL) {
        return NGX_OK;
    }

    master = (ngx_process == NGX_PROCESS_WORKER) ? getppid() : ngx_pid;
    none = 0;
    (void) __atomic_compare_exchange_n(&mcf->counters->master, &none, master, 0,
                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED);

    return NGX_OK;
}


ngx_int_t
ngx_http_corvane_metrics_enable(ngx_conf_t *cf)
{
    ngx_str_t                              name = ngx_string("corvane_metrics");
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    mcf = ngx_http_conf_get_module_main_conf(cf,
                                             ngx_http_corvane_metrics_module);
    if (mcf->zone) {
        return NGX_OK;
    }

    /*
     * the same size in every configuration, so that a reload keeps the zone;
     * the pages beyond the counters are the slab allocator's own
     */
    mcf->zone = ngx_shared_memory_add(cf, &name,
                                      sizeof(ngx_http_corvane_counters_t)
                                          + 8 * ngx_pagesize,
                                      &ngx_http_corvane_metrics_module);
    if (mcf->zone == NULL) {
        return NGX_ERROR;
    }

    if (mcf->zone->data) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "the shared memory zone \"corvane_metrics\" is the "
                           "module's own");
        return NGX_ERROR;
    }

    mcf->zone->init = ngx_http_corvane_metrics_init_zone;
    mcf->zone->data = mcf;

    return NGX_OK;
}


/* A number's digits as a string literal. */
#define NGX_HTTP_CORVANE_DIGITS(n)  #n
#define NGX_HTTP_CORVANE_TEXT(n)    NGX_HTTP_CORVANE_DIGITS(n)


/*
 * Whether `name` is UTF-8 without control bytes but the newline (which the text
 * escapes).
 */
static ngx_uint_t
ngx_http_corvane_metrics_printable(ngx_str_t *name)
{
    u_char  *p, *last;

    p = name->data;
    last = p + name->len;

    while (p < last) {
        if (*p < 0x80) {
            if ((*p < 0x20 && *p != '\n') || *p == 0x7f) {
                return 0;
            }
            p++;
            continue;
        }

        /*
         * ngx_utf8_decode gives 0xffffffff for a malformed or cut sequence, and
         * takes nothing over U+10FFFF
         */
        if (ngx_utf8_decode(&p, last - p) > 0x10ffff) {
            return 0;
        }
    }

    return 1;
}


ngx_int_t
ngx_http_corvane_metrics_route(ngx_conf_t *cf, ngx_str_t *name,
    const char **error)
{
    ngx_str_t                             *route;
    ngx_uint_t                             i;
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    *error = NULL;

    if (name->len == 0 || name->len > NGX_HTTP_CORVANE_ROUTE_LEN
        || !ngx_http_corvane_metrics_printable(name))
    {
        *error = "is not a route name: 1 to "
                 NGX_HTTP_CORVANE_TEXT(NGX_HTTP_CORVANE_ROUTE_LEN)
                 " bytes of UTF-8 without control characters";
        return NGX_ERROR;
    }

    mcf = ngx_http_conf_get_module_main_conf(cf,
                                             ngx_http_corvane_metrics_module);
    route = mcf->routes.elts;

    for (i = 0; i < mcf->routes.nelts; i++) {
        if (route[i].len == name->len
            && ngx_memcmp(route[i].data, name->data, name->len) == 0)
        {
            return i;
        }
    }

    if (mcf->routes.nelts == NGX_HTTP_CORVANE_ROUTES) {
        *error = "is one too many: the counters hold "
                 NGX_HTTP_CORVANE_TEXT(NGX_HTTP_CORVANE_ROUTES) " routes";
        return NGX_ERROR;
    }

    route = ngx_array_push(&mcf->routes);
    if (route == NULL) {
        return NGX_ERROR;
    }

    route->len = name->len;
    route->data = ngx_pstrdup(cf->pool, name);
    if (route->data == NULL) {
        return NGX_ERROR;
    }

    mcf->map = ngx_pcalloc(cf->pool, mcf->routes.nelts * sizeof(ngx_uint_t));
    if (mcf->map == NULL) {
        return NGX_ERROR;
    }

    return mcf->routes.nelts - 1;
}


#define ngx_http_corvane_add(counter, value)                                  \
    (void) __atomic_fetch_add(&(counter), (uint64_t) (value), __ATOMIC_RELAXED)


void
ngx_http_corvane_metrics_record(ngx_http_request_t *r, ngx_uint_t route,
    const corvane_account *account, ngx_uint_t status)
{
    int                                    row;
    ngx_uint_t                             i;
    ngx_http_corvane_counts_t             *counts;
    ngx_http_corvane_metrics_main_conf_t  *mcf;

    mcf = ngx_http_get_module_main_conf(r, ngx_http_corvane_metrics_module);
    if (mcf == NULL || mcf->counters == NULL || route >= mcf->routes.nelts) {
        return;
    }

    row = corvane_account_row(account->outcome, account->reason);
    if (row < 0) {
        return;
    }

    counts = &mcf->counters->slots[ngx_worker % NGX_HTTP_CORVANE_SLOTS]
                  .routes[mcf->map[route]];

    ngx_http_corvane_add(counts->answers[row], 1);

    if (account->upstream_bytes) {
        ngx_http_corvane_add(counts->upstream_bytes, account->upstream_bytes);
    }

    if (account->outcome == CORVANE_OUTCOME_PLATFORM_ERROR && status >= 400
        && status <= 599)
    {
        ngx_http_corvane_add(counts->upstream_errors[status >= 500], 1);
    }

    if (account->conversion_ns < 0) {
        return;
    }

    for (i = 0; i < NGX_HTTP_CORVANE_BUCKETS; i++) {
        if ((uint64_t) account->conversion_ns <= ngx_http_corvane_bounds[i]) {
            break;
        }
    }

    ngx_http_corvane_add(counts->buckets[i], 1);
    ngx_http_corvane_add(counts->nanoseconds, account->conversion_ns);
}


void
ngx_http_corvane_metrics_plugin_version(const char *version)
{
    (void) ngx_cpystrn(ngx_http_corvane_plugin_version, (u_char *) version,
                       sizeof(ngx_http_corvane_plugin_version));
}


/*
 * The `corvane_metrics` location: the sums in Prometheus' text exposition
 * format.
 */

#define ngx_http_corvane_sum(counters, route, member, total)                  \
    do {                                                                      \
        ngx_uint_t  s_;                                                       \
        (total) = 0;                                                          \
        for (s_ = 0; s_ < NGX_HTTP_CORVANE_SLOTS; s_++) {                     \
            (total) += __atomic_load_n(                                       \
                           &(counters)->slots[s_].routes[route].member,       \
                           __ATOMIC_RELAXED);                                 \
        }                                                                     \
    } while (0)


/*
 * The room a line takes at most: the metric's name and its fixed labels, an
 * escaped route (each byte at most two) and a 20-digit number.
 */
#define NGX_HTTP_CORVANE_LINE  (192 + 2 * NGX_HTTP_CORVANE_ROUTE_LEN)
#define NGX_HTTP_CORVANE_ROUTE_LINES                                          \
    (CORVANE_ACCOUNT_ROWS + NGX_HTTP_CORVANE_BUCKETS + 6)


/* Copies a string literal. */
#define ngx_http_corvane_literal(p, text)  ngx_cpymem(p, text, sizeof(text) - 1)


/*
 * A label's value as the text format writes it: \, " and the newline escaped.
 */
static u_char *
ngx_http_corvane_label(u_char *p, const u_char *value, size_t len)
{
    size_t  i;

    for (i = 0; i < len; i++) {
        switch (value[i]) {
        case '\\':
            *p++ = '\\';
            *p++ = '\\';
            break;
        case '"':
            *p++ = '\\';
            *p++ = '"';
            break;
        case '\n':
            *p++ = '\\';
            *p++ = 'n';
            break;
        default:
            *p++ = value[i];
        }
    }

    return p;
}


/*
 * Nanoseconds as seconds, with no more decimals than they need: 1500 as
 * 0.0000015.
 */
static u_char *
ngx_http_corvane_seconds(u_char *p, uint64_t nanoseconds)
{
    u_char    digits[9];
    uint64_t  fraction;
    size_t    len;

    p = ngx_sprintf(p, "%uL", nanoseconds / 1000000000);
    fraction = nanoseconds % 1000000000;

    if (fraction == 0) {
        return p;
    }

    (void) ngx_sprintf(digits, "%09uL", fraction);
    for (len = 9; digits[len - 1] == '0'; len--) { /* void */ }

    *p++ = '.';
    return ngx_cpymem(p, digits, len);
}


/* The labels every route's series start with: route="…",master_pid="…" */
static u_char *
ngx_http_corvane_route_labels(u_char *p, ngx_http_corvane_counters_t *counters,
    ngx_uint_t k)
{
    p = ngx_http_corvane_literal(p, "route=\"");
    p = ngx_http_corvane_label(p, counters->names[k], counters->name_len[k]);
    return ngx_sprintf(p, "\",master_pid=\"%P\"", counters->master);
}


static u_char *
ngx_http_corvane_metrics_text(u_char *p, ngx_http_corvane_counters_t *counters,
    ngx_uint_t routes)
{
    int          row;
    uint64_t     total, count, nanoseconds;
    ngx_uint_t   i, k, outcome, reason;
    const char  *name;

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_build_info The versions of the module and of the "
            "plugin that the worker which answered runs.\n"
            "# TYPE corvane_build_info gauge\n"
            "corvane_build_info{module_version=\"" CORVANE_VERSION_STRING
            "\",plugin_version=\"");
    p = ngx_http_corvane_label(p, ngx_http_corvane_plugin_version,
                               ngx_strlen(ngx_http_corvane_plugin_version));
    p = ngx_sprintf(p, "\",master_pid=\"%P\"} 1\n", counters->master);

    p = ngx_sprintf(p, "# HELP corvane_start_time_seconds When the master that "
                       "keeps these counters made them, in seconds since the "
                       "epoch.\n"
                       "# TYPE corvane_start_time_seconds gauge\n"
                       "corvane_start_time_seconds{master_pid=\"%P\"} %T\n",
                    counters->master, counters->started);

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_answers_total Answers in locations with a "
            "provider, by what became of them and why.\n"
            "# TYPE corvane_answers_total counter\n");

    for (k = 0; k < routes; k++) {
        for (outcome = 0; outcome < CORVANE_OUTCOMES; outcome++) {
            for (reason = 0; reason < CORVANE_REASONS; reason++) {
                row = corvane_account_row((corvane_host_outcome) outcome,
                                          (corvane_reason) reason);
                if (row < 0) {
                    continue;
                }

                ngx_http_corvane_sum(counters, k, answers[row], total);
                p = ngx_http_corvane_literal(p, "corvane_answers_total{");
                p = ngx_http_corvane_route_labels(p, counters, k);
                p = ngx_sprintf(p, ",outcome=\"%s\"",
                        corvane_outcome_name((corvane_host_outcome) outcome));
                name = corvane_reason_name((corvane_reason) reason);
                if (*name) {
                    p = ngx_sprintf(p, ",reason=\"%s\"", name);
                }
                p = ngx_sprintf(p, "} %uL\n", total);
            }
        }
    }

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_conversion_seconds How long the plugin took to "
            "convert an answer.\n"
            "# TYPE corvane_conversion_seconds histogram\n");

    for (k = 0; k < routes; k++) {
        count = 0;
        for (i = 0; i <= NGX_HTTP_CORVANE_BUCKETS; i++) {
            ngx_http_corvane_sum(counters, k, buckets[i], total);
            count += total;
            p = ngx_http_corvane_literal(p,
                                         "corvane_conversion_seconds_bucket{");
            p = ngx_http_corvane_route_labels(p, counters, k);
            p = ngx_http_corvane_literal(p, ",le=\"");
            if (i < NGX_HTTP_CORVANE_BUCKETS) {
                p = ngx_http_corvane_seconds(p, ngx_http_corvane_bounds[i]);
            } else {
                p = ngx_http_corvane_literal(p, "+Inf");
            }
            p = ngx_sprintf(p, "\"} %uL\n", count);
        }

        ngx_http_corvane_sum(counters, k, nanoseconds, nanoseconds);
        p = ngx_http_corvane_literal(p, "corvane_conversion_seconds_sum{");
        p = ngx_http_corvane_route_labels(p, counters, k);
        p = ngx_sprintf(p, "} %uL.%09uL\n", nanoseconds / 1000000000,
                        nanoseconds % 1000000000);
        p = ngx_http_corvane_literal(p, "corvane_conversion_seconds_count{");
        p = ngx_http_corvane_route_labels(p, counters, k);
        p = ngx_sprintf(p, "} %uL\n", count);
    }

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_upstream_bytes_total Bytes of the upstream answers "
            "that the module gathered.\n"
            "# TYPE corvane_upstream_bytes_total counter\n");

    for (k = 0; k < routes; k++) {
        ngx_http_corvane_sum(counters, k, upstream_bytes, total);
        p = ngx_http_corvane_literal(p, "corvane_upstream_bytes_total{");
        p = ngx_http_corvane_route_labels(p, counters, k);
        p = ngx_sprintf(p, "} %uL\n", total);
    }

    p = ngx_http_corvane_literal(p,
            "# HELP corvane_upstream_errors_total The upstream's own answers "
            "of status 400 to 599 in locations with a provider, by class.\n"
            "# TYPE corvane_upstream_errors_total counter\n");

    for (k = 0; k < routes; k++) {
        for (i = 0; i < 2; i++) {
            ngx_http_corvane_sum(counters, k, upstream_errors[i], total);
            p = ngx_http_corvane_literal(p, "corvane_upstream_errors_total{");
            p = ngx_http_corvane_route_labels(p, counters, k);
            p = ngx_sprintf(p, ",class=\"%s\"} %uL\n", i ? "5xx" : "4xx",
                            total);
        }
    }

    return p;
}


static ngx_int_t
ngx_http_corvane_metrics_handler(ngx_http_request_t *r)
{
    ngx_int_t                              rc;
    ngx_buf_t                             *b;
    ngx_uint_t                             routes;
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

    /*
     * the directive declared the zone, so a location that answers has its
     * counters; the master wrote the names of the routes counted before this
     */
    routes = __atomic_load_n(&mcf->counters->routes, __ATOMIC_ACQUIRE);

    b = ngx_create_temp_buf(r->pool,
                            2048 + sizeof(ngx_http_corvane_plugin_version) * 2
                            + routes * NGX_HTTP_CORVANE_ROUTE_LINES
                              * NGX_HTTP_CORVANE_LINE);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->last = ngx_http_corvane_metrics_text(b->last, mcf->counters, routes);
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = b->last - b->pos;
    ngx_str_set(&r->headers_out.content_type,
                "text/plain; version=0.0.4; charset=utf-8");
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
