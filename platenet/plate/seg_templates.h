/* Plate templates of the kr and jp segmentation readers and the steps that
 * scale them, fit them to the found lines and match them to the candidate
 * boxes. */
#ifndef PLATENET_SEG_TEMPLATES_H
#define PLATENET_SEG_TEMPLATES_H

#include "platenet/platerec.h"

typedef struct iv_platerec_template_t {
    float tw, th;
    int32_t n_upper, n_lower;
    float upper[IV_PLATEREC_LINE_BOXES][4];
    float lower[IV_PLATEREC_LINE_BOXES][4];
} iv_platerec_template_t;

extern const iv_platerec_template_t kr_templates[6];
extern const iv_platerec_template_t jp_template;

/* The template in crop pixels. */
void seg_scale_template(const iv_platerec_t *h, const iv_platerec_template_t *t, iv_platerec_lines_t *out);
/* Whether the largest component of the binary window [f, 1 - f] of the crop
 * covers at least 0.23 of it (a light-on-dark plate). */
int seg_inverted(const iv_platerec_t *h, float f);
void best_overlap_box(const int32_t *t, iv_box_t *c, int n, float *score, int *index);
/* Matches every template box to at most one candidate; -1 for none.
 * Returns the sum of the counted scores. */
float seg_match_list(iv_box_t *c, int n, iv_box_t *t, int nt, int *m);
void kr_match_template(iv_box_t *c, int n, iv_box_t *a, int na, iv_box_t *b, int nb, float scores[2], int *ma,
                       int *mb);
void estimate_char_rows(iv_box_t *c, const int *m, int n, iv_box_t *t, int total, int *height, int *centre);
void estimate_char_cols(iv_box_t *c, const int *m, int n, iv_box_t *t, int total, int *width, int *offset);
void kr_fit_template(const iv_platerec_t *h, iv_platerec_lines_t *lines, int mode);
/* Classifies box b as position j of layout (top 8 into cand_cls[j]) and
 * returns the class accept chooses; its label in *label. */
int seg_classify(iv_platerec_t *h, const uint8_t *img, const int32_t *b, int j, int layout,
                 iv_platerec_accept_fn accept, const char **label);
void seg_append(char *text, const char *label);
/* Reads the upper, then the lower line without class test into text and
 * out_cls; the boxes, in that order, become the candidates and out_box.
 * Returns their count. */
int seg_read_lines(iv_platerec_t *h, const uint8_t *img, iv_platerec_lines_t *lines);

#endif
