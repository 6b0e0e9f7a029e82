/* Redacted command texts for log lines: the first word, cut to 24 bytes,
 * and the length of the whole text. */
#include "bl_cmd_redact.h"

#include <stdio.h>
#include <string.h>

#define WORD_MAX 24

const char *bl_cmd_redact(const char *cmd, char *buf, size_t size)
{
    if (buf == NULL || size == 0)
        return "";
    if (cmd == NULL) {
        snprintf(buf, size, "(null)");
        return buf;
    }
    size_t start = strspn(cmd, " \t");
    size_t word = strcspn(cmd + start, " \t;|&<>");
    if (word > WORD_MAX)
        word = WORD_MAX;
    snprintf(buf, size, "%.*s ...(%zu chars)", (int)word, cmd + start, strlen(cmd));
    return buf;
}
