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
    float skew_angle; /* segmentation reading: reset before every mode-0 read */
    int32_t num_cand;
    int32_t cand_box[IV_PLATEREC_MAX_CAND][4];
    int32_t used[IV_PLATEREC_MAX_CAND];
    int32_t seg_count; /* kr and jp segmentation readers */
    uint8_t seg_scratch[512];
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
 * after a message. */
iv_platerec_t *iv_platerec_create(const char *plate_cfg, const char *plate_weights, const char *data_file,
                                  const char *ocr_cfg, const char *ocr_weights, const char *sub_label_file,
                                  const char *count_cfg, const char *count_weights, int ffmt, int verbose);
/* A handle for iv_platerec_postprocess only (no networks, no work buffer). */
iv_platerec_t *iv_platerec_pp_create(const char *country, const char *names_file, const char *sub_names_file);
/* picture: three planes of w x h bytes; roi (x0, y0, x1, y1, inclusive) may
 * be null; all zero means no plate. */
int iv_platerec_process(iv_platerec_t *h, const uint8_t *picture, int w, int h_, const int32_t *roi);
/* As process, after the caller has run the character (and count) network. */
int iv_platerec_process_net(iv_platerec_t *h, int w, int h_, const int32_t *roi);
/* n boxes of four int32 in region pixels and n rows of classes + 1 floats. */
int iv_platerec_postprocess(iv_platerec_t *h, const int32_t *boxes, const float *scores, int n, int roi_w,
                            int roi_h, int32_t *corr, int32_t *l_idx);
int iv_platerec_release(iv_platerec_t *h);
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
