/* European plate parsers: de, at, fr, it, the eu core with its per-band
 * layouts, the eu_eu and eu entries, the umlaut correction and the Russian
 * letter forcing, and the segmentation-reading stubs of these countries. */
#include <string.h>

#include "platenet/platerec.h"
#include "plate/parser_steps.h"

/* Reads plates of several European countries by matching characters against each country's layout
   table. The country entries share one path: merge look-alike classes where needed, filter, split
   into lines, cap the length, choose the best layout, push characters toward the kinds it asks for
   and store the result. The filter must precede line splitting because it resets the order. A type
   of -1 reports that no layout was accepted. The eu entry passes a reading on by sub_idx and
   sub_score, while eu_eu sets both from the country code before it enters the shared core. */
enum { CLS_A = 10, CLS_B = 11, CLS_E = 14, CLS_H = 17, CLS_I = 18, CLS_O = 24, CLS_P = 25, CLS_Q = 26,
       CLS_T = 29, CLS_U = 30, CLS_Y = 34 };

/* Works on all candidate ranks, so a promoted candidate can no longer carry class 36 or 37. The
   result is the number of slots changed. */
int iv_platerec_correct_umlaut(iv_platerec_t *h)
{
    return parser_replace_class(h, 36, CLS_O) + parser_replace_class(h, 37, CLS_U);
}

/* fr kinds: digit 1, A 4, B 8, other letters 2; masks D 1, L any letter,
 * X digit, A or B. */
static int kind_fr(int cls)
{
    return cls <= 9 ? 1 : cls == CLS_A ? 4 : cls == CLS_B ? 8 : 2;
}

static int mask_fr(char letter)
{
    /* L is 2 + 4 + 8, so it takes any letter; X is 1 + 4 + 8, so it takes digits, A and B but no
       other letter. */
    return letter == 'D' ? 1 : letter == 'L' ? 14 : letter == 'X' ? 13 : 0;
}

/* it kinds: digits 2-9 1, 0 or O 4, 1 or I 8, Q 16, U 32, other letters 2;
 * masks N digit-like, A letter-like, L strict letter. */
static int kind_it(int cls)
{
    /* 0 and O share a kind, as do 1 and I, so either reading fits both a digit-like and a
       letter-like position. */
    if (cls == 0 || cls == CLS_O)
        return 4;
    if (cls == 1 || cls == CLS_I)
        return 8;
    if (cls <= 9)
        return 1;
    return cls == CLS_Q ? 16 : cls == CLS_U ? 32 : 2;
}

static int mask_it(char letter)
{
    /* N is 1 + 4 + 8 and A is 2 + 4 + 8 + 16 + 32. Q and U have bits of their own, so A accepts
       them while L does not. */
    return letter == 'N' ? 13 : letter == 'A' ? 62 : letter == 'L' ? 2 : 0;
}

/* Each matching position adds 1, and so does a layout separator at the estimated place. Fewer than
   three characters, or a score of 0, leave the classes unforced and the type at -1. */
int iv_platerec_de_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    parser_filter(h, 0.5f, 0.7f, 1.3f);
    parser_lines lines = parser_lines_of(h, 1);
    parser_cap(h, &lines, 8);
    const int n = h->num_chars;
    int type = -1;
    if (n >= 3) {
        int kinds[IV_PLATEREC_MAX_CAND];
        parser_kinds(h, kind_dl, kinds);
        const int sep = parser_separator(h, &lines);
        const plate_layout_table *t = plate_layout_table_named("de");
        float score;
        const int best = parser_choose(h, t, mask_dl, kinds, n, 15, 1, sep, 0, &score);
        if (score > 0) {
            parser_force(h, &t->layouts[best], mask_dl, 1);
            type = t->layouts[best].type;
        }
    }
    return parser_output(h, type, corr, l_idx);
}

/* Matches are weighted by the top score, so two confident matches can outweigh three doubtful
   ones: 0.95 + 0.95 beats 0.6 + 0.6 + 0.6. */
int iv_platerec_at_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    iv_platerec_correct_umlaut(h);
    parser_replace_class(h, CLS_Q, CLS_O);
    parser_filter(h, 0.5f, 0.7f, 1.3f);
    parser_lines lines = parser_lines_of(h, 1);
    parser_main_line(h, &lines, 5);
    parser_cap(h, &lines, 7);
    const int n = h->num_chars;
    int type = -1;
    if (n >= 4) {
        int kinds[IV_PLATEREC_MAX_CAND];
        parser_kinds(h, kind_dl, kinds);
        const int sep = parser_separator(h, &lines);
        const plate_layout_table *t = plate_layout_table_named("at");
        float score;
        const int best = parser_choose(h, t, mask_dl, kinds, n, IV_PLATEREC_MAX_CAND, 1, sep, 1, &score);
        if (score != 0) {
            parser_force(h, &t->layouts[best], mask_dl, 1);
            type = t->layouts[best].type;
        }
    }
    return parser_output(h, type, corr, l_idx);
}

/* fr corr: 1 when the final kinds match some fr layout of length n at
 * every position. */
static int fr_exact_match(const iv_platerec_t *h, const plate_layout_table *t)
{
    const int n = h->num_chars;
    if (n < 4)
        return 0;
    int kinds[IV_PLATEREC_MAX_CAND];
    /* Kinds are computed afresh here, because forcing may have changed the classes since the
       layout was chosen. */
    parser_kinds(h, kind_fr, kinds);
    for (int i = 0; i < t->count; i++) {
        const plate_layout *l = &t->layouts[i];
        /* Layouts with a negative type do not count as a match. */
        if ((int)strlen(l->mask) != n || l->type < 0)
            continue;
        int all = 1;
        for (int k = 0; k < n && all; k++)
            all = (kinds[k] & mask_fr(l->mask[k])) != 0;
        if (all)
            return 1;
    }
    return 0;
}

int iv_platerec_fr_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    iv_platerec_correct_umlaut(h);
    parser_filter(h, 0.45f, 0.7f, 1.3f);
    parser_lines lines = parser_lines_of(h, 2);
    parser_cap(h, &lines, 8);
    const int n = h->num_chars;
    const plate_layout_table *t = plate_layout_table_named("fr");
    int type = -1;
    if (n >= 4) {
        int kinds[IV_PLATEREC_MAX_CAND];
        parser_kinds(h, kind_fr, kinds);
        float score;
        const int best = parser_choose(h, t, mask_fr, kinds, n, 8, 0, 0, 0, &score);
        if (score > 0) {
            const plate_layout *l = &t->layouts[best];
            /* Runs from left to right, so the class before position k has already been corrected
               when the X case looks at it. */
            for (int k = 0; k < n && l->type >= 0; k++) {
                const int m = mask_fr(l->mask[k]);
                int32_t *cls = h->cand_cls[h->order[k]];
                if (m == 1) {
                    iv_platerec_letter_to_digit_p(h, k);
                } else if (m == 13) {
                    /* A or B survives in an X position only right after a 2 and with a score of at
                       least 0.6; otherwise it is pushed toward a digit. */
                    const int after_two = k > 0 && h->cand_cls[h->order[k - 1]][0] == 2;
                    const int ab = (cls[0] == CLS_A || cls[0] == CLS_B) && h->cand_score[h->order[k]][0] >= 0.6f;
                    if (!(after_two && ab))
                        iv_platerec_letter_to_digit_p(h, k);
                } else {
                    iv_platerec_digit_to_letter_p(h, k);
                    /* cls points into the candidate array, so this sees the class left by the call
                       above. A 0 or O in a letter position ends as Q. */
                    if (cls[0] == 0 || cls[0] == CLS_O)
                        cls[0] = CLS_Q;
                }
            }
            type = l->type;
        }
    }
    /* NULL keeps parser_output from setting corr to 1; here it reports the exact match instead,
       whatever type was chosen. */
    parser_output(h, type, NULL, l_idx);
    if (corr)
        *corr = fr_exact_match(h, t);
    return 0;
}

int iv_platerec_it_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    iv_platerec_correct_umlaut(h);
    /* The lower height bound of 0.4 keeps characters much smaller than the median, down to 16 for
       a median of 40. */
    parser_filter(h, 0.5f, 0.4f, 1.3f);
    parser_lines lines = parser_lines_of(h, 2);
    parser_cap(h, &lines, 10);
    const int n = h->num_chars;
    int type = -1;
    if (n >= 5) {
        int kinds[IV_PLATEREC_MAX_CAND];
        parser_kinds(h, kind_it, kinds);
        const plate_layout_table *t = plate_layout_table_named("it");
        float score;
        const int best = parser_choose(h, t, mask_it, kinds, n, 15, 0, 0, 0, &score);
        if (score >= 1) {
            /* 13 is the mask value of N, so N positions go toward digits and both A and L
               positions toward letters. */
            parser_force(h, &t->layouts[best], mask_it, 13);
            type = t->layouts[best].type;
        }
    }
    return parser_output(h, type, corr, l_idx);
}

/* Returns the rank of the promoted candidate. 0 covers both a top class that was already allowed
   and the look-alike table, so it does not tell whether the class changed. */
int iv_platerec_digit_to_letter_p_ru(iv_platerec_t *h, int pos)
{
    static const int kAlphabet[] = {10, 11, 12, 14, 17, 20, 22, 24, 25, 29, 33, 34};
    int32_t *cls = h->cand_cls[h->order[pos]];
    const float *score = h->cand_score[h->order[pos]];
    int in_alphabet[3] = {0, 0, 0};
    for (int s = 0; s < 3; s++)
        for (size_t a = 0; a < sizeof kAlphabet / sizeof kAlphabet[0]; a++)
            in_alphabet[s] |= cls[s] == kAlphabet[a];
    if (in_alphabet[0])
        return 0;
    /* Candidate 1 wins over candidate 2 when both are allowed; a score just above 0.01 is enough.
       The score itself is not moved. */
    for (int s = 1; s <= 2; s++)
        if (score[s] > 0.01f && in_alphabet[s]) {
            cls[0] = cls[s];
            return s;
        }
    /* Reached only when no allowed candidate is left. 2, 5 and letters outside the alphabet stay
       as they are. */
    switch (cls[0]) {
    case 0: case 6: case 9: cls[0] = CLS_O; break;
    case 1: case 7: cls[0] = CLS_T; break;
    case 3: case 8: cls[0] = CLS_B; break;
    case 4: cls[0] = CLS_A; break;
    default: break;
    }
    return 0;
}

/* Indexed by sub_idx, so the order must agree with kCodes in the eu_eu entry. */
static const char *const kEuBands[] = {"eu_be", "eu_ch", "eu_es", "eu_nl", "eu_ru"};

static int eu_core_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    iv_platerec_correct_umlaut(h);
    /* Index 4 is the ru band. Its unused letters are folded into similar letters or digits; no
       target is also a source, so the order of the pairs does not matter. */
    if (h->sub_idx == 4 && h->num_chars > 0) {
        static const int kRu[][2] = {{15, CLS_E}, {16, 6},     {18, CLS_T}, {19, CLS_T}, {23, CLS_H},
                                     {26, CLS_O}, {27, CLS_P}, {28, 5},     {31, CLS_Y}, {35, 7}};
        for (size_t i = 0; i < sizeof kRu / sizeof kRu[0]; i++)
            parser_replace_class(h, kRu[i][0], kRu[i][1]);
    }
    parser_filter(h, 0.5f, 0.6f, 1.9f);
    parser_lines lines = parser_lines_of(h, 1);
    parser_main_line(h, &lines, 6);
    parser_cap(h, &lines, 9);
    const int n = h->num_chars;
    /* Without a band the type is 0 and no character is forced; with a band it is -1 until a layout
       is accepted. */
    int type = 0;
    if (h->sub_idx >= 0) {
        type = -1;
        if (n >= 2 && h->sub_idx <= 4 && h->sub_score > 0.5f) {
            int kinds[IV_PLATEREC_MAX_CAND];
            parser_kinds(h, kind_dl, kinds);
            const int sep = parser_separator(h, &lines);
            const plate_layout_table *t = plate_layout_table_named(kEuBands[h->sub_idx]);
            float score;
            const int best = parser_choose(h, t, mask_dl, kinds, n, IV_PLATEREC_MAX_CAND, 1, sep, 0, &score);
            const plate_layout *l = &t->layouts[best];
            /* Asks for 70 percent of the positions, plus one point when the layout has a
               separator. Six characters need 4.2, so five matches; with a separator the bar is
               5.2, so five matches pass only if the separator fits as well. */
            if (score >= 0.7f * (float)n + (l->sep >= 1 ? 1.0f : 0.0f)) {
                /* The bar above is over 0, which only a layout of length n can reach, so k stays
                   inside the mask. */
                for (int k = 0; k < n; k++) {
                    if (mask_dl(l->mask[k]) == 1)
                        iv_platerec_letter_to_digit_p(h, k);
                    else
                        iv_platerec_digit_to_letter_p_ru(h, k);
                }
                type = l->type;
            }
        }
    }
    return parser_output(h, type, corr, l_idx);
}

/* A country outside the list keeps the sub_idx already in h. The score of 1 lets the band pass the
   0.5 test in the core. */
int iv_platerec_eu_eu_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    static const char *const kCodes[] = {"be", "ch", "es", "nl", "ru"};
    for (int i = 0; i < 5; i++)
        if (strcmp(h->country, kCodes[i]) == 0)
            h->sub_idx = i;
    h->sub_score = 1.0f;
    return eu_core_recognize_lpn(h, corr, l_idx);
}

int iv_platerec_eu_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    static const iv_platerec_parser_fn kDispatch[] = {
        iv_platerec_at_recognize_lpn, iv_platerec_de_recognize_lpn, iv_platerec_fr_recognize_lpn,
        iv_platerec_gb_recognize_lpn, iv_platerec_it_recognize_lpn, iv_platerec_pl_recognize_lpn,
    };
    /* sub_idx follows kDispatch here, where 4 is it, but kEuBands in the core, where 4 is ru.
       Readings scoring 0.4 or more with an index from 0 to 5 go to a country parser, so from this
       entry the core never reaches its layout match. */
    if (h->sub_idx >= 0 && h->sub_idx <= 5 && h->sub_score >= 0.4f)
        return kDispatch[h->sub_idx](h, corr, l_idx);
    return eu_core_recognize_lpn(h, corr, l_idx);
}

/* Each use expands to a whole function that leaves h untouched and returns -1, so no semicolon
   follows it. */
#define NO_SEGMENTATION_READER(name)                                                                          \
    int name(iv_platerec_t *h)                                                                                \
    {                                                                                                         \
        (void)h;                                                                                              \
        return -1;                                                                                            \
    }
NO_SEGMENTATION_READER(iv_platerec_at_recognize_ocr)
NO_SEGMENTATION_READER(iv_platerec_de_recognize_ocr)
NO_SEGMENTATION_READER(iv_platerec_fr_recognize_ocr)
NO_SEGMENTATION_READER(iv_platerec_it_recognize_ocr)
NO_SEGMENTATION_READER(iv_platerec_pl_recognize_ocr)
NO_SEGMENTATION_READER(iv_platerec_eu_recognize_ocr)
NO_SEGMENTATION_READER(iv_platerec_us_recognize_ocr)
