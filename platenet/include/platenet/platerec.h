/* Plate recogniser of libplatenet: cuts a plate region out of an 8-bit
 * planar picture, runs the character network, filters and orders the
 * character candidates and hands them to the parser of the handle's country.
 * One thread at a time per handle. */
#ifndef PLATENET_PLATEREC_H
#define PLATENET_PLATEREC_H

#include <stdint.h>

#include "platenet/network.h"
#include "platenet/plate_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IV_PLATEREC_MAX_CAND 32
#define IV_PLATEREC_TOP_CLASSES 8
#define IV_PLATEREC_TEXT_SIZE 72
#define IV_PLATEREC_MAX_PLATES 10
#define IV_PLATEREC_MAX_PROJ 1024 /* segmentation crops are at most 1024 x 1024 */
#define IV_PLATEREC_LINE_BOXES 12

typedef int32_t iv_box_t[4];

/* Two-line split of candidate boxes. */
typedef struct iv_platerec_lines_t {
    int32_t reserved[2];
    int32_t n_upper, n_lower;
    iv_box_t upper[IV_PLATEREC_LINE_BOXES];
    iv_box_t lower[IV_PLATEREC_LINE_BOXES];
} iv_platerec_lines_t;

/* Whether class cls may stand at position of plate layout. */
typedef int (*iv_platerec_accept_fn)(int layout, int position, int cls);

typedef struct iv_platerec_t iv_platerec_t;
typedef int (*iv_platerec_reader_fn)(iv_platerec_t *h);
typedef int (*iv_platerec_parser_fn)(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);

struct iv_platerec_t {
    char country[16];
    int32_t classes;
    char **labels;
    int32_t num_sub_labels;
    char **sub_labels;
    network *plate_net;
    network *ocr_net;
    network *count_net;
    int32_t mode; /* 1 character network, 0 segmentation reading */
    iv_ccl_t *ccl;
    int32_t margin;
    int32_t capacity; /* pixels of one work plane */
    uint8_t *buffer;  /* 7 planes of capacity bytes */
    uint8_t *rgb, *grey, *binary, *scratch1, *scratch2;
    /* Segmentation working fields: the last straightening's angle, the
     * character area, the line limits and the projections of scratch2. */
    float skew_angle; /* degrees; reset before every mode-0 read */
    int32_t num_lines;
    int32_t char_left, char_right, char_top, char_bottom;
    int32_t line_cut[3];
    int32_t line_range[2][2];
    int32_t row_proj[IV_PLATEREC_MAX_PROJ];
    int32_t col_proj[IV_PLATEREC_MAX_PROJ];
    int32_t line_col_proj[2][IV_PLATEREC_MAX_PROJ];
    int32_t num_cand;
    int32_t cand_box[IV_PLATEREC_MAX_CAND][4];
    int32_t used[IV_PLATEREC_MAX_CAND];
    int32_t seg_count; /* kr and jp segmentation readers */
    int32_t seg_box[IV_PLATEREC_MAX_CAND][4]; /* boxes a reader placed or read */
    int32_t cand_cls[IV_PLATEREC_MAX_CAND][IV_PLATEREC_TOP_CLASSES];
    float cand_score[IV_PLATEREC_MAX_CAND][IV_PLATEREC_TOP_CLASSES];
    int32_t order[IV_PLATEREC_MAX_CAND];
    int32_t roi_box[4];
    float plate_score;
    int32_t roi_w, roi_h;
    int32_t sub_idx;
    float sub_score;
    int32_t plate_type; /* 0 no parser, -1 no plate */
    int32_t out_cls[IV_PLATEREC_MAX_CAND];
    char text[IV_PLATEREC_TEXT_SIZE];
    int32_t num_chars;
    int32_t out_box[IV_PLATEREC_MAX_CAND][4];
    iv_platerec_reader_fn reader;
    iv_platerec_parser_fn parser;
    float detect_time;
    float read_time;
    int32_t num_labels_loaded; /* lines of the names file, all owned by labels */
};

/* Each network is loaded when both its paths are given; null on failure
 * after a message. The plate network takes one to three planes of the
 * picture, the character and count networks three planes, each of its own
 * width and height; a network whose input is otherwise is refused. The
 * caller owns the handle and releases it with iv_platerec_release(). */
iv_platerec_t *iv_platerec_create(const char *plate_cfg, const char *plate_weights, const char *data_file,
                                  const char *ocr_cfg, const char *ocr_weights, const char *sub_label_file,
                                  const char *count_cfg, const char *count_weights, int ffmt, int verbose);
/* A handle for iv_platerec_postprocess only (no networks, no work buffer). */
iv_platerec_t *iv_platerec_pp_create(const char *country, const char *names_file, const char *sub_names_file);
/* picture: three planes of w x h bytes; roi (x0, y0, x1, y1, inclusive) may
 * be null; all zero means no plate. A region of more than INT_MAX pixels is
 * refused with -1 and the no-plate result. */
int iv_platerec_process(iv_platerec_t *h, const uint8_t *picture, int w, int h_, const int32_t *roi);
/* As process, after the caller has run the character (and count) network. */
int iv_platerec_process_net(iv_platerec_t *h, int w, int h_, const int32_t *roi);
/* n boxes of four int32 in region pixels and n rows of classes + 1 floats.
 * A region narrower or lower than one pixel holds no plate: no candidate,
 * empty text, -1. */
int iv_platerec_postprocess(iv_platerec_t *h, const int32_t *boxes, const float *scores, int n, int roi_w,
                            int roi_h, int32_t *corr, int32_t *l_idx);
int iv_platerec_release(iv_platerec_t *h);
/* out = in x (w, h, w, h) + 0.5, truncated; NaN gives 0 and values beyond
 * the int32 range its nearest end. */
void iv_platerec_denorm_bb_to_int(int32_t *out, const float *in, float w, float h);
const char *iv_platerec_cid2string(const iv_platerec_t *h, int id);

/* Character box filtering shared by the country parsers. */
int iv_platerec_split_bbs(iv_platerec_t *h, int min_count, int32_t *upper, int32_t *lower);
int iv_platerec_remove_outlier_bbs(iv_platerec_t *h, int32_t *upper, int32_t *lower, int min_upper);
int iv_platerec_remove_overlapped_bbs(iv_platerec_t *h, int32_t *upper, int32_t *lower);
int iv_platerec_remove_outlier_line(iv_platerec_t *h, int32_t *upper, int32_t *lower, float ratio);
int iv_platerec_letter_to_digit_p(iv_platerec_t *h, int pos);
int iv_platerec_digit_to_letter_p(iv_platerec_t *h, int pos);

/* Country parsers and segmentation readers. */
int iv_platerec_at_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_eu_eu_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_de_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_eu_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_fr_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_gb_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_it_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_jp_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_kr_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_pl_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_us_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx);
int iv_platerec_correct_umlaut(iv_platerec_t *h);
int iv_platerec_digit_to_letter_p_ru(iv_platerec_t *h, int pos);
/* Segmentation readers: kr, jp and gb read; the others have none (-1). */
int iv_platerec_at_recognize_ocr(iv_platerec_t *h);
int iv_platerec_de_recognize_ocr(iv_platerec_t *h);
int iv_platerec_fr_recognize_ocr(iv_platerec_t *h);
int iv_platerec_it_recognize_ocr(iv_platerec_t *h);
int iv_platerec_pl_recognize_ocr(iv_platerec_t *h);
int iv_platerec_eu_recognize_ocr(iv_platerec_t *h);
int iv_platerec_us_recognize_ocr(iv_platerec_t *h);
int iv_platerec_kr_recognize_ocr(iv_platerec_t *h);
int iv_platerec_jp_recognize_ocr(iv_platerec_t *h);
int iv_platerec_gb_recognize_ocr(iv_platerec_t *h);

/* Segmentation steps. */
const char *iv_platerec_recognize_bb(iv_platerec_t *h, const int32_t *b, const uint8_t *img, int32_t *ids,
                                     float *scores, int k);
const char *iv_platerec_get_valid_bb_text(iv_platerec_t *h, int layout, int position, const int32_t *ids, int n,
                                          int32_t *id_out, int32_t *rank_out, iv_platerec_accept_fn accept);
int iv_platerec_recognize_bb_list(iv_platerec_t *h, const uint8_t *img, iv_box_t *boxes, int n, int pos0,
                                  int layout, iv_platerec_accept_fn accept, char *text_out, int32_t *ids_out);
float iv_platerec_deskew_lp(iv_platerec_t *h);
int iv_platerec_get_initial_bb_list(iv_platerec_t *h, int block);
int iv_platerec_refine_bb(iv_ccl_t *ccl, int w, int h, iv_box_t *out, int min_neighbours, int fit_width);
int iv_platerec_split_bb_list(iv_platerec_t *h, iv_platerec_lines_t *lines);
int iv_platerec_merge_bb_u(iv_platerec_t *h, iv_platerec_lines_t *lines);
int iv_platerec_compute_boundary(iv_platerec_t *h, int num_lines);

/* Plate-reader wrappers of the detector interface. */
iv_platerec_t *zuvdnn_platerec_create(const char *data_file, const char *ocr_cfg, const char *ocr_weights,
                                      const char *sublabel_data_file, int *classes_out, int *sublabel_count_out);
iv_platerec_t *zuvdnn_platerec_pp_create(const char *country, const char *names_file,
                                         const char *sublabel_names_file, int *classes_out,
                                         int *sublabel_count_out);
const char *zuvdnn_platerec_predict(iv_platerec_t *h, const uint8_t *image, int w, int h_);
const char *zuvdnn_platerec_postprocess(iv_platerec_t *h, const int32_t *boxes, const float *scores, int n,
                                        const float *sublabel_scores, const void *unused, int roi_w, int roi_h,
                                        int *corr_out, int *l_idx_out, const char **sublabel_out);
int zuvdnn_platerec_release(iv_platerec_t *h);

#ifdef __cplusplus
}
#endif
#endif
