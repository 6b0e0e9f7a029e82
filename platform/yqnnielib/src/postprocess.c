/* Scripted detections post-processed by libplatenet's plate recogniser. */
#include "postprocess.h"

#include <platenet/cfg.h>
#include <platenet/platerec.h>

#include <stdio.h>
#include <string.h>

/* Builds a libplatenet recogniser from the data file's options and runs its post-processing on
   detections supplied by the caller. Opening needs both "country" and "names", while an unreadable
   sub-label file only means no sub-label names. The option lists are freed after the handle is
   made, because the strings passed to it are looked up in them. */
void *yqnnie_pp_open(const char *data_file, const char *data_sub_file)
{
    if (!yqnnie_readable(data_file))
        return NULL;
    list *data = read_data_cfg(data_file);
    list *sub = yqnnie_readable(data_sub_file) ? read_data_cfg(data_sub_file) : NULL;
    iv_platerec_t *pp = NULL;
    const char *country = data ? option_find(data, "country") : NULL;
    const char *names = data ? option_find(data, "names") : NULL;
    const char *sub_names = sub ? option_find(sub, "names") : NULL;
    if (country && names)
        pp = iv_platerec_pp_create(country, names, sub_names);
    if (sub)
        free_options(sub);
    if (data)
        free_options(data);
    return pp;
}

void yqnnie_pp_close(void *pp)
{
    if (pp)
        iv_platerec_release(pp);
}

int yqnnie_pp_classes(void *pp)
{
    /* Gives 0 for a NULL handle. */
    return pp ? ((iv_platerec_t *)pp)->classes : 0;
}

int yqnnie_pp_read(void *pp, const int32_t *boxes, const float *scores, int n, int roi_w,
                   int roi_h, char *text, int size, int32_t *corr, int32_t *l_idx,
                   const char **sub_label)
{
    iv_platerec_t *h = pp;
    *corr = 0;
    *l_idx = 0;
    /* No count network runs here: a sub-label comes only from the parser. */
    h->sub_idx = -1;
    /* A negative result means no plate; text and sub_label are then left unset. */
    if (iv_platerec_postprocess(h, boxes, scores, n, roi_w, roi_h, corr, l_idx) < 0)
        return -1;
    /* Cuts the text to size - 1 bytes. The label below is a pointer into the handle's table, so a
       caller that keeps it longer than the handle must copy it. */
    snprintf(text, (size_t)size, "%s", h->text);
    *sub_label = h->num_sub_labels > 0 && h->sub_idx >= 0 && h->sub_idx < h->num_sub_labels
                     ? h->sub_labels[h->sub_idx]
                     : NULL;
    return 0;
}
