/* Steps shared by the country parsers: candidate filter, lines, main line,
 * character cap, kind string, separator estimate, layout choice, forcing and
 * output. */
#ifndef PLATENET_PARSER_STEPS_H
#define PLATENET_PARSER_STEPS_H

#include <stdint.h>

#include "platenet/platerec.h"
#include "plate/plate_layouts.h"

/* Kind letter of a mask position -> mask bits, per parser alphabet. */
typedef int (*parser_mask_fn)(char letter);
/* Kind code of a class id. */
typedef int (*parser_kind_fn)(int cls);

typedef struct parser_lines {
    int32_t top, bottom;
} parser_lines;

int kind_dl(int cls);
int mask_dl(char letter);

/* E1 and E2: deletes candidates below min_score, tall boxes and, past two
 * characters, heights outside [lo, hi] x the median height. */
void parser_filter(iv_platerec_t *h, float min_score, float lo, float hi);
/* Deletes candidates below min_score only (no shape or height test). */
void parser_drop_weak(iv_platerec_t *h, float min_score);
/* E3. */
parser_lines parser_lines_of(iv_platerec_t *h, int line_arg);
/* E4 (bound > 0) and E5. */
void parser_main_line(iv_platerec_t *h, parser_lines *lines, int bound);
void parser_cap(iv_platerec_t *h, parser_lines *lines, int cap);
/* E6. */
void parser_kinds(const iv_platerec_t *h, parser_kind_fn kind, int *kinds);
/* E7. */
int parser_separator(const iv_platerec_t *h, const parser_lines *lines);
/* E8: the first best layout of length n and its score (weighted: matches
 * add the character's top score; with_sep: the separator term); -1 when no
 * layout has that length. */
int parser_choose(const iv_platerec_t *h, const plate_layout_table *t, parser_mask_fn mask, const int *kinds,
                  int n, int limit, int with_sep, int sep_value, int weighted, float *best_score);
/* E9 with the digit mask code. */
void parser_force(iv_platerec_t *h, const plate_layout *l, parser_mask_fn mask, int digit_code);
/* E10. */
int parser_output(iv_platerec_t *h, int plate_type, int32_t *corr, int32_t *l_idx);
/* Replaces class from by to in all 8 classes of every ordered character. */
int parser_replace_class(iv_platerec_t *h, int from, int to);

#endif
