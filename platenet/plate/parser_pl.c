/* pl plate parser: no layout table; it finds the length of the district
 * code before the separator and corrects the characters around it. */
#include <string.h>

#include "platenet/plate_image.h"
#include "platenet/platerec.h"
#include "plate/parser_steps.h"

/* Splits a reading into a district code and the rest, then corrects letter and digit mix-ups on
   each side of the split. Positions reach the candidate arrays through h->order, so remove_at
   shortens the order and a line count but leaves the candidates in place. Control runs from
   cleaning and line splitting, through the choice of code length, to counts over the rest that
   select one of three correction branches, and ends in parser_output. Class ids 0 to 9 are the
   digits and letters follow from 10 in alphabet order. */
enum { CLS_A = 10, CLS_B = 11, CLS_D = 13, CLS_I = 18, CLS_O = 24, CLS_S = 28, CLS_Z = 35 };

static int top_cls(const iv_platerec_t *h, int pos)
{
    return h->cand_cls[h->order[pos]][0];
}

static float top_score(const iv_platerec_t *h, int pos)
{
    return h->cand_score[h->order[pos]][0];
}

static void set_top(iv_platerec_t *h, int pos, int cls)
{
    h->cand_cls[h->order[pos]][0] = cls;
}

/* Positions below lines->top belong to the top line, so its count shrinks first; otherwise the
   bottom count does. p must be below num_chars. */
static void remove_at(iv_platerec_t *h, parser_lines *lines, int p)
{
    memmove(h->order + p, h->order + p + 1, (size_t)(h->num_chars - p - 1) * sizeof h->order[0]);
    h->num_chars--;
    if (p < lines->top)
        lines->top--;
    else if (lines->bottom > 0)
        lines->bottom--;
}

/* Lowest top-1 score among positions from..n-1; the running minimum starts
 * at the last character. */
static int lowest_from_last(const iv_platerec_t *h, int from)
{
    /* Only a strictly lower score replaces the last character, so scores 0.6, 0.7, 0.6 select the
       third. */
    int low = h->num_chars - 1;
    for (int p = from; p < h->num_chars - 1; p++)
        if (top_score(h, p) < top_score(h, low))
            low = p;
    return low;
}

/* O is left out because it may equally be a zero and so proves nothing about a letter. */
static int other_letter(int cls)
{
    return cls > 9 && cls != CLS_O;
}

static void toward_digit(iv_platerec_t *h, int pos)
{
    const int c = top_cls(h, pos);
    if (c == CLS_O || c == CLS_D)
        set_top(h, pos, 0);
    else if (c == CLS_I)
        set_top(h, pos, 1);
    else if (c == CLS_Z)
        set_top(h, pos, 2);
    else if (c == CLS_B)
        set_top(h, pos, 8);
}

static void toward_letter(iv_platerec_t *h, int pos)
{
    /* The -1 entries leave 3, 6, 7 and 9 as they are, having no look-alike here. */
    static const int kMap[10] = {CLS_O, CLS_I, CLS_Z, -1, CLS_A, CLS_S, -1, -1, CLS_B, -1};
    const int c = top_cls(h, pos);
    if (c >= 0 && c <= 9 && kMap[c] >= 0)
        set_top(h, pos, kMap[c]);
}

/* A digit becomes a letter: candidate 1 or 2 when a confident letter, else
 * the look-alike map. */
static void force_letter(iv_platerec_t *h, int pos)
{
    int32_t *cls = h->cand_cls[h->order[pos]];
    const float *score = h->cand_score[h->order[pos]];
    if (cls[0] > 9 || cls[0] < 0)
        return;
    /* Candidate 1 is tried before candidate 2. Only the class moves up; the top score stays that
       of the replaced digit. */
    for (int s = 1; s <= 2; s++)
        if (score[s] > 0.03f && cls[s] > 9) {
            cls[0] = cls[s];
            return;
        }
    toward_letter(h, pos);
}

/* Code length from the gaps of a one-line reading. */
static int code_from_gaps(const iv_platerec_t *h, int bottom)
{
    /* Gap j follows character j and stands for a code of j + 1 characters, so at most four lengths
       are compared. */
    const int G = bottom - 1 < 4 ? bottom - 1 : 4;
    if (G <= 0)
        return 1;
    int32_t g[4];
    for (int j = 0; j < G; j++) {
        const int64_t d = (int64_t)h->cand_box[h->order[j + 1]][0] - h->cand_box[h->order[j]][2];
        g[j] = d > 0 ? (d < INT32_MAX ? (int32_t)d : INT32_MAX) : 0;
    }
    const int half = iv_meani(g, G) / 2;
    int winner = -1;
    for (int j = 0; j < G; j++) {
        /* A gap under half the mean before a confident character is not taken as the separator. */
        if (g[j] < half && top_score(h, j + 1) > 0.8f)
            continue;
        /* Counts confident characters that this split would have to throw away. With five
           characters after the code, j = 0 and bottom = 8 leave positions 6 and 7 over; a
           four-character code has one too many, and a one-character code takes only three of four
           followers. */
        int left_over = 0;
        if (j == 3)
            left_over += top_score(h, 0) > 0.8f;
        if (bottom == 5 && j == 0)
            left_over += top_score(h, 4) > 0.8f;
        for (int k = 6 + j; k < bottom; k++)
            left_over += top_score(h, k) > 0.8f;
        if (left_over == 0 && (winner < 0 || g[j] > g[winner]))
            winner = j;
    }
    /* When each split is ruled out, the widest gap decides alone. */
    if (winner < 0) {
        int32_t at = 0;
        iv_maxi(g, G, &at);
        winner = at;
    }
    return winner + 1;
}

int iv_platerec_pl_recognize_lpn(iv_platerec_t *h, int32_t *corr, int32_t *l_idx)
{
    iv_platerec_correct_umlaut(h);
    /* This step resets order to 0, 1, 2 and so on, so it must run before the lines are split or
       their order would be lost. */
    parser_drop_weak(h, 0.45f);
    parser_lines lines = {0, 0};
    iv_platerec_split_bbs(h, 2, &lines.top, &lines.bottom);
    iv_platerec_remove_outlier_bbs(h, &lines.top, &lines.bottom, 2);
    iv_platerec_remove_overlapped_bbs(h, &lines.top, &lines.bottom);
    iv_platerec_remove_outlier_line(h, &lines.top, &lines.bottom, 0.5f);
    parser_main_line(h, &lines, 5);
    parser_cap(h, &lines, 8);

    /* cl is the code length, c the most characters kept after it, and F marks a two-character
       code. */
    int cl, c, F = 0;
    if (lines.top != 0) {
        cl = lines.top;
        if (lines.top > 3) {
            c = 5;
        } else {
            F = lines.top == 2;
            c = lines.top == 1 ? 3 : 5;
        }
    } else if (h->num_chars == 4) {
        cl = 1;
        c = 3;
    } else {
        cl = code_from_gaps(h, lines.bottom);
        if (cl <= 2) {
            F = cl == 2;
            c = cl == 1 ? 3 : 5;
        } else {
            /* A four-character code loses its weakest character, the first one on equal scores. */
            while (cl > 3) {
                int low = 0;
                for (int p = 1; p < cl; p++)
                    if (top_score(h, p) < top_score(h, low))
                        low = p;
                remove_at(h, &lines, low);
                cl--;
            }
            const int64_t gap = (int64_t)h->cand_box[h->order[1]][0] - h->cand_box[h->order[0]][2];
            const int64_t width1 = (int64_t)h->cand_box[h->order[1]][2] - h->cand_box[h->order[1]][0];
            /* A first gap wider than the second character marks the first one as a stray, which
               turns the three-character code into one of two. */
            if (h->num_chars > 1 && gap > width1) {
                remove_at(h, &lines, 0);
                cl = 2;
                F = 1;
            } else {
                F = 0;
            }
            c = 5;
        }
    }
    if (cl > h->num_chars)
        cl = h->num_chars;
    /* With cl = 1 and c = 3, a reading of five characters loses its weakest one after the code. */
    while (h->num_chars - cl > c)
        remove_at(h, &lines, lowest_from_last(h, cl));
    const int n = h->num_chars;

    /* k counts confident digits 1 to 9 after the code, P is the first of them or n when there is
       none, and q counts confident letters after P. Zero is left out as it may be an O. */
    int k = 0, P = n, q = 0, letters_after = 0;
    for (int p = cl; p < n; p++) {
        const int t = top_cls(h, p);
        if (t >= 1 && t <= 9 && top_score(h, p) > 0.5f) {
            if (k == 0)
                P = p;
            k++;
        }
        if (P < p && other_letter(t) && top_score(h, p) > 0.5f)
            q++;
        letters_after += other_letter(t);
    }
    /* A digit in second place with hardly any sure digits behind it suggests a letter, a digit and
       then letters. For K1ABC with cl = 2, k and q are 0 and P is 5, so shift is set. */
    int shift = cl == 2 && n > 1 && top_cls(h, 1) <= 9 && q == 0 && k <= 2 && P >= n - 2;
    int six = 0;
    /* A confident B at the end of six characters, with a believable number before it, takes its
       own branch, so the pattern repair below cannot replace or remove it. */
    if (cl == 2 && n == 6 && top_cls(h, 5) == CLS_B && top_score(h, 5) > 0.8f) {
        const int c4 = top_cls(h, 4);
        const int c4_o = c4 == CLS_O;
        const int c4_ok = c4_o || (c4 >= 0 && c4 <= 8 && top_score(h, 4) > 0.8f);
        int rest_ok = 1;
        for (int p = 2; p <= 3; p++)
            rest_ok &= top_score(h, p) > 0.8f && (c4_o || (top_cls(h, p) >= 0 && top_cls(h, p) <= 8));
        six = c4_ok && rest_ok;
    }
    if (F && letters_after > 2 && n > 2) {
        int code_letters = 0;
        for (int p = 0; p < cl; p++)
            code_letters += other_letter(top_cls(h, p));
        float rest = 0;
        for (int p = 2; p < n; p++)
            rest += top_score(h, p);
        rest /= (float)(n - 2);
        /* Many letters after the code also set shift when the code itself has at most one sure
           kind of letter or scores lower on average than the rest. */
        if (code_letters <= 1 || (top_score(h, 0) + top_score(h, 1)) / 2 < rest)
            shift = 1;
    }
    if (n > 0)
        force_letter(h, 0);
    if (shift) {
        toward_digit(h, 1);
        const int last_letter = other_letter(top_cls(h, n - 1));
        /* Keeps the last two places out of the letter map unless the last is a letter: with n = 6
           and a final digit, only positions 2 and 3 are mapped. */
        const int end = last_letter ? n - 2 : n - 3;
        for (int p = cl; p <= end; p++)
            toward_letter(h, p);
        const int before = top_cls(h, n - 2);
        if (before >= 0 && before <= 8 && top_score(h, n - 2) < 0.9f)
            toward_digit(h, n - 1);
    } else if (six) {
        for (int p = cl; p < n; p++) {
            if (top_cls(h, p) == CLS_O)
                set_top(h, p, 0);
            else if (top_cls(h, p) == CLS_I)
                set_top(h, p, 1);
        }
        toward_digit(h, 1);
    } else {
        /* With four characters after a two-character code, a second character scoring above 0.85
           keeps its class, even a digit. */
        for (int p = 1; p < cl; p++)
            if (!(F && n - cl == 4 && top_score(h, p) > 0.85f))
                force_letter(h, p);
        for (int p = cl; p < n; p++) {
            if (top_cls(h, p) == CLS_O)
                set_top(h, p, 0);
            else if (cl <= 2 && top_cls(h, p) == CLS_I)
                set_top(h, p, 1);
        }
        static const char *const kFive[] = {"DDDDD", "DDDDL", "DDDLL", "DLDDD", "DLLDD", "LDDDD"};
        /* The second pass checks the result of the first, so at most two repairs are made. Fewer
           than five characters after the code need none. */
        for (int pass = 0; pass < 2; pass++) {
            const int e = h->num_chars - cl;
            int repair = e > 5;
            if (e == 5) {
                char pattern[6];
                for (int p = 0; p < 5; p++)
                    pattern[p] = top_cls(h, cl + p) > 9 ? 'L' : 'D';
                pattern[5] = '\0';
                repair = 1;
                for (size_t i = 0; i < sizeof kFive / sizeof kFive[0]; i++)
                    if (strcmp(pattern, kFive[i]) == 0)
                        repair = 0;
            }
            if (!repair)
                continue;
            const int low = lowest_from_last(h, cl);
            if (top_score(h, low) < 0.8f) {
                int32_t *cls = h->cand_cls[h->order[low]];
                float *score = h->cand_score[h->order[low]];
                /* With scores 0.6, 0.3 and 0.05 the first pass promotes the second candidate,
                   leaving 0.3 and 0.05 in front; if the pattern still fails and this is still the
                   weakest, the second pass removes the character. */
                if (score[1] > 0.1f) {
                    cls[0] = cls[1];
                    cls[1] = cls[2];
                    score[0] = score[1];
                    score[1] = score[2];
                } else {
                    remove_at(h, &lines, low);
                }
            }
        }
    }
    return parser_output(h, 0, corr, l_idx);
}
