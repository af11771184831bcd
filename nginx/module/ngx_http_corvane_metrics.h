/*
 * The Corvane module's counters, kept in a shared memory zone that every worker adds to and
 * that outlives reloads, and the `corvane_metrics` location that shows them to Prometheus.
 */

#ifndef NGX_HTTP_CORVANE_METRICS_H
#define NGX_HTTP_CORVANE_METRICS_H

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>


/* What the module's files share stays inside the module: it exports nginx's symbols only. */
#define NGX_HTTP_CORVANE_HIDDEN  __attribute__((visibility("hidden")))

/*
 * What the request's answer came to; one per request, set when the answer goes out. The
 * outcomes after PENDING are $corvane_status's values and the metrics' labels.
 */
typedef enum {
    NGX_HTTP_CORVANE_PENDING = 0,  /* nothing sent yet */
    NGX_HTTP_CORVANE_CONVERTED,    /* 200 with the converted answer */
    NGX_HTTP_CORVANE_UNCHANGED,    /* 200 with the upstream's answer as it came */
    NGX_HTTP_CORVANE_FAILED,       /* 502: the plugin's error result */
    NGX_HTTP_CORVANE_FATAL,        /* 500: a fatal failure of the execution */
    NGX_HTTP_CORVANE_REFUSED,      /* 502, 504 or 500 of the module's own: the answer was not
                                      converted (too large, encoded, made of subrequests,
                                      ended early, no memory) */
    NGX_HTTP_CORVANE_OUTCOMES
} ngx_http_corvane_outcome_e;

/* "converted", "unchanged", "failed", "fatal", "refused", by outcome ("" for PENDING). */
NGX_HTTP_CORVANE_HIDDEN
extern ngx_str_t  ngx_http_corvane_outcome_names[NGX_HTTP_CORVANE_OUTCOMES];


/* Declares the counters' zone for this configuration (once, however often it is called). */
NGX_HTTP_CORVANE_HIDDEN
ngx_int_t ngx_http_corvane_metrics_enable(ngx_conf_t *cf);

/*
 * Counts one answer of the request: its outcome (not PENDING), the time the plugin's run took
 * in nanoseconds (negative when none ran) and the bytes the upstream sent. Called in the worker.
 */
NGX_HTTP_CORVANE_HIDDEN
void ngx_http_corvane_metrics_record(ngx_http_request_t *r, ngx_uint_t outcome,
    int64_t nanoseconds, off_t upstream_bytes);

/* Counts a client's request that the request side converted (refused 0) or answered itself
 * (refused 1). */
NGX_HTTP_CORVANE_HIDDEN
void ngx_http_corvane_metrics_request(ngx_http_request_t *r, ngx_uint_t refused);

/* Counts an upstream's answer of status 400 to 599 in a location with a provider. */
NGX_HTTP_CORVANE_HIDDEN
void ngx_http_corvane_metrics_upstream_error(ngx_http_request_t *r, ngx_uint_t status);


extern ngx_module_t  ngx_http_corvane_metrics_module;

#endif
