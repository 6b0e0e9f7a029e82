/* Redacted form of a shell command for log lines: command texts may carry
 * credentials, so only the program's name and the text's length are shown.
 * Internal to the base layer. */
#ifndef FACEMW_BL_CMD_REDACT_H
#define FACEMW_BL_CMD_REDACT_H

#include <stddef.h>

/* Writes "<first word> ...(<length> chars)" into buf and returns buf. */
const char *bl_cmd_redact(const char *cmd, char *buf, size_t size);

#define BL_CMD_REDACT_SIZE 64

#endif
