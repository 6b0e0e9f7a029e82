/* Segmentation readers that are not in the library yet (kr and jp):
 * each refuses with a message and leaves no reading. */
#include <stdio.h>

#include "platenet/platerec.h"

static int refuse(iv_platerec_t *h, const char *name)
{
    printf("%s: not available in this build\n", name);
    fflush(stdout);
    if (h) {
        h->num_chars = 0;
        h->plate_type = 0;
    }
    return -1;
}

#define PENDING_READER(name)                                                                                  \
    int name(iv_platerec_t *h) { return refuse(h, #name); }

PENDING_READER(iv_platerec_kr_recognize_ocr)
PENDING_READER(iv_platerec_jp_recognize_ocr)
