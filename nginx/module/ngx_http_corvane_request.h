/*
 * What the Corvane module's request side (ngx_http_corvane_request.c) and its
 * answer side (ngx_http_corvane_module.c) tell each other.
 */

#ifndef NGX_HTTP_CORVANE_REQUEST_H
#define NGX_HTTP_CORVANE_REQUEST_H

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "corvane_ngx.h"
#include "ngx_http_corvane_metrics.h"


/*
 * The provider of the location whose module configurations are `loc_conf` (a
 * request's r->loc_conf, or the location's while its configuration is merged),
 * NULL when it has none, and its corvane_log_level in *log_level. Kept by the
 * answer side, which reads the provider.
 */
NGX_HTTP_CORVANE_HIDDEN
corvane_ngx_provider *ngx_http_corvane_location_provider(void **loc_conf,
    ngx_uint_t *log_level);

/*
 * The message of the 4xx that the request side answered the client with instead
 * of sending the request upstream, NUL-terminated and living as long as the
 * request; NULL when it answered none. For $corvane_status and $corvane_error.
 */
NGX_HTTP_CORVANE_HIDDEN
const char *ngx_http_corvane_request_refusal(ngx_http_request_t *r);

/*
 * Whether the request side took the request's body to convert it (whatever came
 * of that).
 */
NGX_HTTP_CORVANE_HIDDEN
ngx_uint_t ngx_http_corvane_request_taken(ngx_http_request_t *r);

/*
 * `text` as the logs and $corvane_error show it, kept by the answer side: a
 * control byte or DEL as \xHH, as nginx's access log writes them, so that no
 * text can end a log line or reach a terminal as a command; cut after 512 bytes
 * with "...". A text with nothing to escape is not copied; one that cannot be
 * copied for want of memory reads as a fixed text.
 */
NGX_HTTP_CORVANE_HIDDEN
ngx_str_t ngx_http_corvane_log_text(ngx_pool_t *pool, const u_char *text,
    size_t len);


extern ngx_module_t  ngx_http_corvane_request_module;

#endif
