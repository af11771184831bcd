/* A small C host on the C API (corvane::c, or pkg-config corvane-c): it loads the installed
 * plugin without naming it, converts one answer, and reads a refused provider's error. */
#include <stdio.h>
#include <string.h>

#include "corvane/corvane.h"

static const char PROVIDER[] =
    "{\"name\":\"tovaro\",\"api_url\":\"https://models.example.com/api/v1/services/aigc/"
    "multimodal-generation/generation\",\"weight\":1}";
static const char BODY[] =
    "{\"output\":{\"choices\":[{\"message\":{\"content\":[{\"image\":\"https://img.example.com/"
    "c.png\"}]}}]}}";
/* The leading comma means that "data" must follow another member and close the object. As an
   array, its sizeof also counts the terminating zero, so comparisons take one off. */
static const char CONVERTED_END[] = ",\"data\":[{\"url\":\"https://img.example.com/c.png\"}]}";

/* The result is 1 whatever the arguments, so callers can use it directly as the exit status. A
   NULL detail drops the ": " too. */
static int fail(const char *what, const char *detail) {
    fprintf(stderr, "C host: FAILED: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    return 1;
}

int main(void) {
    char *error = NULL;
    corvane_plugin *plugin = corvane_plugin_load(NULL, &error);
    if (plugin == NULL) {
        /* The status is kept in a variable because the error text must be printed before it is
           freed. */
        int status = fail("the installed plugin does not load", error);
        corvane_text_free(error);
        return status;
    }
    corvane_route *route = corvane_route_new(plugin, PROVIDER, strlen(PROVIDER), &error);
    corvane_plugin_free(plugin); /* the route holds the plugin */
    if (route == NULL) {
        int status = fail("the provider is refused", error);
        corvane_text_free(error);
        return status;
    }

    corvane_result *result = corvane_convert(route, BODY, strlen(BODY));
    size_t size = 0;
    const char *data = corvane_result_data(result, &size);
    int status = 0;
    /* The order matters: the size test comes before both comparisons. CONVERTED_END has 50
       characters and a sizeof of 51, so at least 51 bytes are present when the first 11 and the
       last 50 are compared, and the tail pointer can't fall before the data. */
    if (corvane_result_outcome(result) != CORVANE_CONVERTED)
        status = fail("the answer was not converted", NULL);
    else if (size < sizeof CONVERTED_END || strncmp(data, "{\"created\":", 11) != 0 ||
             memcmp(data + size - (sizeof CONVERTED_END - 1), CONVERTED_END,
                    sizeof CONVERTED_END - 1) != 0)
        status = fail("the converted answer is not the expected one", NULL);
    corvane_result_free(result);
    corvane_route_free(route);
    /* Returning waits until the result and route are freed. The size is a local copy, so it can
       still be printed at the end. */
    if (status != 0) return status;

    plugin = corvane_plugin_load(NULL, NULL);
    if (plugin == NULL) return fail("the plugin does not load a second time", NULL);
    /* These four bytes are valid JSON, so the refusal tested is of a null provider, not of broken
       text. */
    route = corvane_route_new(plugin, "null", 4, &error);
    corvane_plugin_free(plugin);
    /* The NULL test on the error must precede strcmp, which can't take a null pointer. */
    if (route != NULL || error == NULL || strcmp(error, "provider is not found") != 0)
        status = fail("a null provider is not refused with the plugin's text", error);
    corvane_route_free(route);
    corvane_text_free(error);
    if (status == 0) printf("C host: converted %zu bytes with corvane %s\n", size, corvane_version());
    return status;
}
