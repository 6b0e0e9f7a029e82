/* Country parsers and segmentation readers that are not in the library yet
 * (pl and the gb, kr and jp segmentation readers): each refuses with a message and leaves no reading. */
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

#define PENDING_PARSER(name)                                                                                  \
    int name(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)                                                 \
    {                                                                                                         \
        (void)corr;                                                                                           \
        (void)l_idx;                                                                                          \
        return refuse(h, #name);                                                                              \
    }
#define PENDING_READER(name)                                                                                  \
    int name(iv_platerec_t *h) { return refuse(h, #name); }

PENDING_PARSER(iv_platerec_pl_recognize_lpn)
PENDING_READER(iv_platerec_kr_recognize_ocr)
PENDING_READER(iv_platerec_jp_recognize_ocr)
PENDING_READER(iv_platerec_gb_recognize_ocr)
