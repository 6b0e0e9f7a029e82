/* Plate-reader entry points of the detector interface: thin wrappers over
 * the plate recogniser. */
#include "platenet/cfg.h"
#include "platenet/platerec.h"

static void report_counts(const iv_platerec_t *h, int *classes_out, int *sublabel_count_out)
{
    if (!h)
        return;
    if (classes_out)
        *classes_out = h->classes;
    if (sublabel_count_out)
        *sublabel_count_out = h->num_sub_labels;
}

iv_platerec_t *zuvdnn_platerec_create(const char *data_file, const char *ocr_cfg, const char *ocr_weights,
                                      const char *sublabel_data_file, int *classes_out, int *sublabel_count_out)
{
    iv_platerec_t *h = iv_platerec_create(NULL, NULL, data_file, ocr_cfg, ocr_weights, sublabel_data_file, NULL,
                                          NULL, 0, 0);
    report_counts(h, classes_out, sublabel_count_out);
    return h;
}

iv_platerec_t *zuvdnn_platerec_pp_create(const char *country, const char *names_file,
                                         const char *sublabel_names_file, int *classes_out,
                                         int *sublabel_count_out)
{
    iv_platerec_t *h = iv_platerec_pp_create(country, names_file, sublabel_names_file);
    report_counts(h, classes_out, sublabel_count_out);
    return h;
}

const char *zuvdnn_platerec_predict(iv_platerec_t *h, const uint8_t *image, int w, int h_)
{
    if (!h)
        return "";
    iv_platerec_process(h, image, w, h_, NULL);
    return h->text;
}

const char *zuvdnn_platerec_postprocess(iv_platerec_t *h, const int32_t *boxes, const float *scores, int n,
                                        const float *sublabel_scores, const void *unused, int roi_w, int roi_h,
                                        int *corr_out, int *l_idx_out, const char **sublabel_out)
{
    (void)unused;
    int32_t corr = 0, l_idx = 0;
    int result = -1;
    if (h) {
        if (sublabel_scores && h->num_sub_labels > 0) {
            int idx = -1;
            top_k(sublabel_scores, h->num_sub_labels, 1, &idx);
            h->sub_idx = idx;
            h->sub_score = idx >= 0 ? sublabel_scores[idx] : 0;
        }
        result = iv_platerec_postprocess(h, boxes, scores, n, roi_w, roi_h, &corr, &l_idx);
    }
    if (corr_out)
        *corr_out = corr;
    if (l_idx_out)
        *l_idx_out = l_idx;
    if (sublabel_out) {
        *sublabel_out = "";
        if (h && h->num_sub_labels > 0 && h->sub_idx >= 0 && h->sub_idx < h->num_sub_labels)
            *sublabel_out = h->sub_labels[h->sub_idx];
    }
    return h && result >= 0 ? h->text : "";
}

int zuvdnn_platerec_release(iv_platerec_t *h)
{
    return iv_platerec_release(h);
}
