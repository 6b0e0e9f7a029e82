/* gb and us plate parsers: gb against its table with a finer kind code, us
 * against the layout list of the state the sub-label network chose. */
#include <stdio.h>
#include <string.h>

#include "platenet/platerec.h"
#include "plate/parser_steps.h"

/* Settles gb and us readings in place in h through the shared steps in a fixed order: filter, line
   split, cap, layout choice, forcing, output. num_chars is read after the cap, so the layout work
   sees the reduced count. gb tests bit kinds against its own masks; us takes its table from
   sub_idx and, with no accepted layout, falls back to counting letters. */
enum { CLS_I = 18, CLS_O = 24, CLS_Q = 26, CLS_U = 30, CLS_Z = 35 };

/* gb kinds: digits 2-9 1, 0 or O 4, 1 or I 8, Q 16, U 32, Z 64, other
 * letters 2. */
static int kind_gb(int cls)
{
    /* Classes 0 and 1 must be caught before the cls <= 9 test, which would return 1 for both. */
    if (cls == 0 || cls == CLS_O)
        return 4;
    if (cls == 1 || cls == CLS_I)
        return 8;
    if (cls <= 9)
        return 1;
    return cls == CLS_Q ? 16 : cls == CLS_U ? 32 : cls == CLS_Z ? 64 : 2;
}

static int mask_gb(char letter)
{
    /* N is 13 = 1+4+8, so a digit place also takes O and I; a is 38 = 2+4+32 and refuses 1, I, Q
       and Z. An unlisted letter gives 0 and matches nothing. */
    switch (letter) {
    case 'N': return 13;
    case 'a': return 38;
    case 'q': return 22;
    case 'z': return 102;
    case 'w': return 110;
    case 'L': return 2;
    default: return 0;
    }
}

/* 1 when the final kinds match some layout of length n at every position. */
static int exact_match(const iv_platerec_t *h, const plate_layout_table *t, parser_kind_fn kind,
                       parser_mask_fn mask)
{
    const int n = h->num_chars;
    int kinds[IV_PLATEREC_MAX_CAND];
    parser_kinds(h, kind, kinds);
    for (int i = 0; i < t->count; i++) {
        const plate_layout *l = &t->layouts[i];
        /* Equal length keeps mask[k] inside the string in the loop below. */
        if ((int)strlen(l->mask) != n || l->type < 0)
            continue;
        int all = 1;
        for (int k = 0; k < n && all; k++)
            all = (kinds[k] & mask(l->mask[k])) != 0;
        if (all)
            return 1;
    }
    return 0;
}

int iv_platerec_gb_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    iv_platerec_correct_umlaut(h);
    parser_filter(h, 0.4f, 0.7f, 1.3f);
    parser_lines lines = parser_lines_of(h, 2);
    parser_main_line(h, &lines, 5);
    parser_cap(h, &lines, 7);
    const int n = h->num_chars;
    const plate_layout_table *t = plate_layout_table_named("gb");
    int type = -1;
    if (n >= 2) {
        int kinds[IV_PLATEREC_MAX_CAND];
        parser_kinds(h, kind_gb, kinds);
        const int sep = parser_separator(h, &lines);
        float score;
        const int best = parser_choose(h, t, mask_gb, kinds, n, 7, 1, sep, 0, &score);
        /* A zero score leaves type at -1 and best unused. */
        if (score != 0) {
            parser_force(h, &t->layouts[best], mask_gb, 13);
            type = t->layouts[best].type;
        }
    }
    parser_output(h, type, NULL, l_idx);
    /* Judged after the forcing, on the kinds of the final classes. */
    if (corr)
        *corr = n < 2 ? 0 : exact_match(h, t, kind_gb, mask_gb);
    return 0;
}

/* Top-1 class from into to for every character of the reading. */
static void replace_top(iv_platerec_t *h, int from, int to)
{
    for (int k = 0; k < h->num_chars; k++)
        if (h->cand_cls[h->order[k]][0] == from)
            h->cand_cls[h->order[k]][0] = to;
}

int iv_platerec_us_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    parser_filter(h, 0.5f, 0.7f, 1.3f);
    parser_lines lines = parser_lines_of(h, 2);
    parser_cap(h, &lines, 8);
    const int n = h->num_chars;
    int type = -1;
    /* Tables us_0 to us_50 exist, so this range makes the lookup by name succeed. */
    if (n >= 2 && h->sub_idx >= 0 && h->sub_idx <= 50 && h->sub_score > 0.5f) {
        int kinds[IV_PLATEREC_MAX_CAND];
        parser_kinds(h, kind_dl, kinds);
        const parser_lines one_line = {0, n};
        const int sep = parser_separator(h, &one_line);
        char name[8];
        snprintf(name, sizeof name, "us_%d", h->sub_idx);
        const plate_layout_table *t = plate_layout_table_named(name);
        float score;
        const int best = parser_choose(h, t, mask_dl, kinds, n, IV_PLATEREC_MAX_CAND, 1, sep, 0, &score);
        const plate_layout *l = &t->layouts[best];
        /* Seven characters need 5.6 with separator 0 and 6.6 with separator 1 or more. */
        if (score >= 0.8f * (float)n + (l->sep >= 1 ? 1.0f : 0.0f)) {
            parser_force(h, l, mask_dl, 1);
            type = l->type;
        }
    }
    if (type < 0 && n > 0) {
        int letters = 0;
        for (int k = 0; k < n; k++)
            letters += h->cand_cls[h->order[k]][0] > 9;
        /* For 7 characters the bound is 21 / 4 = 5 letters. */
        if (letters >= (3 * n) / 4)
            replace_top(h, 0, CLS_O);
    }
    /* Comes after the fallback, so for sub_idx 14 an O written there ends as 0 again. */
    if (h->sub_idx == 14)
        replace_top(h, CLS_O, 0);
    return parser_output(h, type, corr, l_idx);
}
