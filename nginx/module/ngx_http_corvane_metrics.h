/*
 * The Corvane module's counters, kept in a shared memory zone that every worker
 * adds to and that outlives reloads, and the `corvane_metrics` location that
 * shows them to Prometheus.
 */

#ifndef NGX_HTTP_CORVANE_METRICS_H
#define NGX_HTTP_CORVANE_METRICS_H

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "corvane/host/outcome.h"


/*
 * What the module's files share stays inside the module: it exports nginx's
 * symbols only.
 */
#define NGX_HTTP_CORVANE_HIDDEN  __attribute__((visibility("hidden")))

/*
 * The most routes the counters hold, over all the configurations that one
 * master loads.
 */
#define NGX_HTTP_CORVANE_ROUTES     32
/* The longest route name, in bytes. */
#define NGX_HTTP_CORVANE_ROUTE_LEN  128


/*
 * Declares the counters' zone for this configuration (once, however often it is
 * called).
 */
NGX_HTTP_CORVANE_HIDDEN
ngx_int_t ngx_http_corvane_metrics_enable(ngx_conf_t *cf);

/*
 * The number of route `name` in this configuration, the same for every location
 * that names it; NGX_ERROR, with what is wrong in *error (or NULL when memory
 * ran out), for a name that is empty, longer than NGX_HTTP_CORVANE_ROUTE_LEN,
 * not UTF-8 or with control bytes other than a newline, or one route too many.
 */
NGX_HTTP_CORVANE_HIDDEN
ngx_int_t ngx_http_corvane_metrics_route(ngx_conf_t *cf, ngx_str_t *name,
    const char **error);

/*
 * Counts one answer of a location with a provider, on route `route` (a number
 * from ngx_http_corvane_metrics_route): its account, and for a platform error
 * the upstream's status (the class it is counted under). Called in the worker.
 */
NGX_HTTP_CORVANE_HIDDEN
void ngx_http_corvane_metrics_record(ngx_http_request_t *r, ngx_uint_t route,
    const corvane_account *account, ngx_uint_t status);

/*
 * The version of the plugin this worker loaded, for corvane_build_info (a
 * constant string).
 */
NGX_HTTP_CORVANE_HIDDEN
void ngx_http_corvane_metrics_plugin_version(const char *version);


extern ngx_module_t  ngx_http_corvane_metrics_module;

#endif
