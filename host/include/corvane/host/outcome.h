/*
 * What became of one answer in a location that converts, and why: the closed sets that every
 * host logs and counts, with their names as logs and metrics show them. Plain C, so that the
 * nginx module's C glue, the C API and the bindings read the same definitions as the C++ hosts.
 *
 * Each reason but NONE belongs to exactly one outcome (corvane_reason_outcome); NONE goes with
 * the two outcomes that are no failure, converted and unchanged. A new reason is added at the
 * end of its outcome's group, with its name and its outcome below; names are lower_snake and
 * never change once released, since alerts and dashboards select by them.
 *
 * The outcome's type is corvane_host_outcome: the C API's corvane.h has its own corvane_outcome,
 * the plugin's four results, and a host may include both.
 */
#ifndef CORVANE_HOST_OUTCOME_H
#define CORVANE_HOST_OUTCOME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CORVANE_OUTCOME_CONVERTED = 0,   /* the converted answer was sent */
    CORVANE_OUTCOME_UNCHANGED,       /* the upstream's answer was sent as it came */
    CORVANE_OUTCOME_FAILED,          /* the plugin's error result */
    CORVANE_OUTCOME_FATAL,           /* a fatal failure of the execution */
    CORVANE_OUTCOME_REFUSED,         /* the gateway refused the answer before converting it */
    CORVANE_OUTCOME_UPSTREAM_FAILED, /* the upstream gave no whole answer */
    CORVANE_OUTCOME_PLATFORM_ERROR,  /* the upstream's own answer of status 400 to 599 */
    CORVANE_OUTCOME_CLIENT_LEFT,     /* the client went away before its answer was sent */
    CORVANE_OUTCOME_GATEWAY_ERROR,   /* an error answer of the server's own, not the module's */
    CORVANE_OUTCOME_INVALID_REQUEST, /* the client's request was refused; nothing went upstream */
    CORVANE_OUTCOMES
} corvane_host_outcome;

typedef enum {
    CORVANE_REASON_NONE = 0,              /* converted, unchanged */
    CORVANE_REASON_PLUGIN_ERROR,          /* failed */
    CORVANE_REASON_FATAL,                 /* fatal */
    CORVANE_REASON_TOO_LARGE,             /* refused: over the size the host gathers */
    CORVANE_REASON_ENCODED,               /* refused: content-encoded */
    CORVANE_REASON_PARTIAL,               /* refused: a part of the answer (206) */
    CORVANE_REASON_SUBREQUESTS,           /* refused: made of subrequests */
    CORVANE_REASON_NO_MEMORY,             /* refused: no room to gather it */
    CORVANE_REASON_UPSTREAM_BROKE_OFF,    /* upstream_failed: its answer ended before its
                                             end */
    CORVANE_REASON_UPSTREAM_TIMED_OUT,    /* upstream_failed: silent for longer than allowed */
    CORVANE_REASON_UPSTREAM_UNAVAILABLE,  /* upstream_failed: no answer could be had: not
                                             reached, reset, or not a valid HTTP answer */
    CORVANE_REASON_TRANSLATED,            /* platform_error: sent in the OpenAI error shape */
    CORVANE_REASON_PASSED,                /* platform_error: sent as it came */
    CORVANE_REASON_CLIENT_LEFT,           /* client_left */
    CORVANE_REASON_GATEWAY_ERROR,         /* gateway_error */
    CORVANE_REASON_INVALID_BODY,          /* invalid_request: not a request the route can
                                             convert (a 400) */
    CORVANE_REASON_BODY_TOO_LARGE,        /* invalid_request: a body over the size the host
                                             reads (a 413) */
    CORVANE_REASONS
} corvane_reason;

/* "converted", "unchanged", ...; "" for a value out of range. */
static inline const char *
corvane_outcome_name(corvane_host_outcome outcome)
{
    switch (outcome) {
    case CORVANE_OUTCOME_CONVERTED:       return "converted";
    case CORVANE_OUTCOME_UNCHANGED:       return "unchanged";
    case CORVANE_OUTCOME_FAILED:          return "failed";
    case CORVANE_OUTCOME_FATAL:           return "fatal";
    case CORVANE_OUTCOME_REFUSED:         return "refused";
    case CORVANE_OUTCOME_UPSTREAM_FAILED: return "upstream_failed";
    case CORVANE_OUTCOME_PLATFORM_ERROR:  return "platform_error";
    case CORVANE_OUTCOME_CLIENT_LEFT:     return "client_left";
    case CORVANE_OUTCOME_GATEWAY_ERROR:   return "gateway_error";
    case CORVANE_OUTCOME_INVALID_REQUEST: return "invalid_request";
    case CORVANE_OUTCOMES:                break;
    }
    return "";
}

/* "too_large", "upstream_timed_out", ...; "" for NONE and a value out of range. */
static inline const char *
corvane_reason_name(corvane_reason reason)
{
    switch (reason) {
    case CORVANE_REASON_NONE:                 return "";
    case CORVANE_REASON_PLUGIN_ERROR:         return "plugin_error";
    case CORVANE_REASON_FATAL:                return "fatal";
    case CORVANE_REASON_TOO_LARGE:            return "too_large";
    case CORVANE_REASON_ENCODED:              return "encoded";
    case CORVANE_REASON_PARTIAL:              return "partial";
    case CORVANE_REASON_SUBREQUESTS:          return "subrequests";
    case CORVANE_REASON_NO_MEMORY:            return "no_memory";
    case CORVANE_REASON_UPSTREAM_BROKE_OFF:   return "upstream_broke_off";
    case CORVANE_REASON_UPSTREAM_TIMED_OUT:   return "upstream_timed_out";
    case CORVANE_REASON_UPSTREAM_UNAVAILABLE: return "upstream_unavailable";
    case CORVANE_REASON_TRANSLATED:           return "translated";
    case CORVANE_REASON_PASSED:               return "passed";
    case CORVANE_REASON_CLIENT_LEFT:          return "client_left";
    case CORVANE_REASON_GATEWAY_ERROR:        return "gateway_error";
    case CORVANE_REASON_INVALID_BODY:         return "invalid_body";
    case CORVANE_REASON_BODY_TOO_LARGE:       return "body_too_large";
    case CORVANE_REASONS:                     break;
    }
    return "";
}

/* The outcome a reason belongs to; CORVANE_OUTCOMES for NONE (two outcomes have no reason) and
 * for a value out of range. */
static inline corvane_host_outcome
corvane_reason_outcome(corvane_reason reason)
{
    switch (reason) {
    case CORVANE_REASON_PLUGIN_ERROR:
        return CORVANE_OUTCOME_FAILED;
    case CORVANE_REASON_FATAL:
        return CORVANE_OUTCOME_FATAL;
    case CORVANE_REASON_TOO_LARGE:
    case CORVANE_REASON_ENCODED:
    case CORVANE_REASON_PARTIAL:
    case CORVANE_REASON_SUBREQUESTS:
    case CORVANE_REASON_NO_MEMORY:
        return CORVANE_OUTCOME_REFUSED;
    case CORVANE_REASON_UPSTREAM_BROKE_OFF:
    case CORVANE_REASON_UPSTREAM_TIMED_OUT:
    case CORVANE_REASON_UPSTREAM_UNAVAILABLE:
        return CORVANE_OUTCOME_UPSTREAM_FAILED;
    case CORVANE_REASON_TRANSLATED:
    case CORVANE_REASON_PASSED:
        return CORVANE_OUTCOME_PLATFORM_ERROR;
    case CORVANE_REASON_CLIENT_LEFT:
        return CORVANE_OUTCOME_CLIENT_LEFT;
    case CORVANE_REASON_GATEWAY_ERROR:
        return CORVANE_OUTCOME_GATEWAY_ERROR;
    case CORVANE_REASON_INVALID_BODY:
    case CORVANE_REASON_BODY_TOO_LARGE:
        return CORVANE_OUTCOME_INVALID_REQUEST;
    case CORVANE_REASON_NONE:
    case CORVANE_REASONS:
        break;
    }
    return CORVANE_OUTCOMES;
}

/*
 * The pairs of outcome and reason that can be, numbered densely from 0 for a host's counters:
 * converted 0, unchanged 1, and each reason after NONE the number reason + 1. -1 for a pair
 * that cannot be.
 */
#define CORVANE_ACCOUNT_ROWS  (CORVANE_REASONS + 1)

static inline int
corvane_account_row(corvane_host_outcome outcome, corvane_reason reason)
{
    if (reason == CORVANE_REASON_NONE) {
        return outcome == CORVANE_OUTCOME_CONVERTED ? 0
               : outcome == CORVANE_OUTCOME_UNCHANGED ? 1 : -1;
    }
    if (reason >= CORVANE_REASONS || corvane_reason_outcome(reason) != outcome) {
        return -1;
    }
    return 1 + reason;
}

/* The account of one answer, what a host logs and counts of it. */
typedef struct {
    corvane_host_outcome outcome;
    corvane_reason reason;
    int64_t conversion_ns;    /* the plugin's run; -1 when none ran */
    uint64_t upstream_bytes;  /* what the upstream sent of a 200 that was gathered */
} corvane_account;

#ifdef __cplusplus
}
#endif

#endif
