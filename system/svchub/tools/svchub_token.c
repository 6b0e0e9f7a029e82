/* Small test program of libsvchub: asks the system-control service for an
 * access token and prints it. The user name comes from the first argument or
 * SVCHUB_USER, the password from SVCHUB_PASSWORD or one line of standard input;
 * neither has a built-in value. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "yq_svchub.h"

int main(int argc, char **argv)
{
    const char *user = argc > 1 ? argv[1] : getenv("SVCHUB_USER");
    const char *password = getenv("SVCHUB_PASSWORD");
    char line[256];
    char *token;

    if (!user) {
        fprintf(stderr, "usage: %s USER (password in SVCHUB_PASSWORD or on standard input)\n",
                argv[0]);
        return 2;
    }
    if (!password) {
        if (!fgets(line, sizeof line, stdin)) {
            fprintf(stderr, "%s: no password given\n", argv[0]);
            return 2;
        }
        line[strcspn(line, "\r\n")] = '\0';
        password = line;
    }
    token = yq_sysctrl_get_access_token(user, password);
    printf("token: %s\n", token ? token : "(null)");
    free(token);
    return 0;
}
