/* User-information stripping of stream source URLs: the authority runs from
 * "//" (or the text's start) to the first "/", "?" or "#"; everything in it
 * up to its last "@" is user information. */
#include <string.h>

#include <glib.h>

#include "source_credentials.h"

char *strip_source_credentials(const char *source)
{
    const char *path_start = source + strcspn(source, "/?#");
    const char *authority = source;
    int credentials_only = 1; /* without "//", only "name:secret@" counts */
    if (path_start[0] == '/' && path_start[1] == '/') {
        authority = path_start + 2;
        credentials_only = 0;
    }
    const char *authority_end = authority + strcspn(authority, "/?#");

    const char *last_at = NULL;
    for (const char *c = authority; c < authority_end; ++c)
        if (*c == '@')
            last_at = c;
    if (!last_at || (credentials_only && !memchr(authority, ':', (size_t)(last_at - authority))))
        return g_strdup(source);

    size_t head = (size_t)(authority - source);
    size_t tail = strlen(last_at + 1);
    char *stripped = g_malloc(head + tail + 1);
    memcpy(stripped, source, head);
    memcpy(stripped + head, last_at + 1, tail + 1);
    return stripped;
}
