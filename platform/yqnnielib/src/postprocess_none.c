/* Builds without libplatenet: scripted detections read nothing. */
#include "postprocess.h"

/* Supplies the post-processing functions with no recogniser behind them: opening gives NULL, so
   readers are still created, and processing skips scripted detections at its handle check. */
void *yqnnie_pp_open(const char *data_file, const char *data_sub_file)
{
    (void)data_file;
    (void)data_sub_file;
    return 0;
}

void yqnnie_pp_close(void *pp) { (void)pp; }

int yqnnie_pp_classes(void *pp)
{
    (void)pp;
    return 0;
}

int yqnnie_pp_read(void *pp, const int32_t *boxes, const float *scores, int n, int roi_w,
                   int roi_h, char *text, int size, int32_t *corr, int32_t *l_idx,
                   const char **sub_label)
{
    (void)pp, (void)boxes, (void)scores, (void)n, (void)roi_w, (void)roi_h, (void)text;
    (void)size, (void)corr, (void)l_idx, (void)sub_label;
    /* The same result as for detections that give no plate. */
    return -1;
}
