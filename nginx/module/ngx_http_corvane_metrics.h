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

/* What became of an upstream answer the module took: $corvane_status and the metrics' label. */
typedef enum {
    NGX_HTTP_CORVANE_CONVERTED = 0,  /* the image-generation answer was sent */
    NGX_HTTP_CORVANE_UNCHANGED,      /* another endpoint's provider: the answer as it came */
    NGX_HTTP_CORVANE_FAILED,         /* the plugin's error result */
    NGX_HTTP_CORVANE_FATAL,          /* a fatal failure of the execution */
    NGX_HTTP_CORVANE_REFUSED,        /* the gateway refused the answer before any conversion */
    NGX_HTTP_CORVANE_OUTCOMES
} ngx_http_corvane_outcome_e;

/* "converted", "unchanged", "failed", "fatal", "refused", by outcome. */
NGX_HTTP_CORVANE_HIDDEN
extern ngx_str_t  ngx_http_corvane_outcome_names[NGX_HTTP_CORVANE_OUTCOMES];


/* Declares the counters' zone for this configuration (once, however often it is called). */
NGX_HTTP_CORVANE_HIDDEN
ngx_int_t ngx_http_corvane_metrics_enable(ngx_conf_t *cf);

/*
 * Counts one answer of the request: its outcome, the time its conversion took in nanoseconds
 * (negative when no conversion ran) and the bytes the upstream sent. Called in the worker.
 */
NGX_HTTP_CORVANE_HIDDEN
void ngx_http_corvane_metrics_record(ngx_http_request_t *r, ngx_uint_t outcome,
    int64_t nanoseconds, off_t upstream_bytes);

/* Counts an upstream's answer of status 400 to 599 in a location with a provider. */
NGX_HTTP_CORVANE_HIDDEN
void ngx_http_corvane_metrics_upstream_error(ngx_http_request_t *r, ngx_uint_t status);


extern ngx_module_t  ngx_http_corvane_metrics_module;

#endif
