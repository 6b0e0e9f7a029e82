/* seedtool command line: "enc|dec src dst". Exits 0 after success, 1 after
 * a failure and 2 after a usage error. */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "seedtool.h"

int main(int argc, char **argv)
{
    int result = 0;

    if (argc != 4) {
        printf("USAGE...\n");
        printf("Usage: yq_seed [enc|dec] [src] [dst]\n");
        return 2;
    }
    if (!seedtool_load_keys())
        return EXIT_FAILURE;

    /* Only the first three characters of the command are compared. */
    if (strncmp(argv[1], "enc", 3) == 0) {
        g_message("Seed Encrypt: %s -> %s", argv[2], argv[3]);
        result = encrypt(argv[2], argv[3]);
    } else if (strncmp(argv[1], "dec", 3) == 0) {
        g_message("Seed Decrypt: %s -> %s", argv[2], argv[3]);
        result = decrypt(argv[2], argv[3]);
    }
    g_message("ret[%s]", result ? "Success" : "Fail");
    fflush(stdout);
    return result ? EXIT_SUCCESS : EXIT_FAILURE;
}
