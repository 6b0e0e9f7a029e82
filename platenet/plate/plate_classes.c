/* kr class table (as ranges per row, expanded once into flags), the kr
 * eight-character check and the jp plate check. */
#include "plate/plate_classes.h"

/* Rows: digits, upper-line prefixes, prefixes, letters, set C, set D, set P. */
#define R(a, b) [a ... b] = 1
/* Answers which kr and jp class ids may stand where, through flag rows for kr and range tests for
   jp. The whole-plate checks take arrays of ids and return 1 or 0, while accept_kr and accept_jp
   judge one position at a time. kr_in_row is the common gate to the table, and it holds no state,
   so calls may come in any order. */
const unsigned char kr_class_sets[KR_CLASS_ROWS][KR_CLASS_COUNT] = {
    [KR_DIGITS] = {R(0, 9)},      [KR_UPPER_PREFIX] = {R(78, 94)}, [KR_PREFIX] = {R(61, 77)},
    [KR_LETTERS] = {R(10, 60)},   [KR_SET_C] = {R(15, 18)},        [KR_SET_D] = {[49] = 1},
    [KR_SET_P] = {R(10, 14), R(19, 48)},
};
#undef R

int kr_in_row(int row, int cls)
{
    /* The bounds are tested before the table is indexed, so a negative id is simply in no row. */
    return cls >= 0 && cls <= 94 && kr_class_sets[row][cls];
}

int kr_check_plate8(const int *ids)
{
    for (int i = 0; i < 8; i++)
        if (ids[i] > 94)
            return 0;
    if (!kr_in_row(KR_PREFIX, ids[0]) || !kr_in_row(KR_DIGITS, ids[1]) || !kr_in_row(KR_DIGITS, ids[2]))
        return 0;
    if (!kr_in_row(KR_SET_C, ids[3]) && !kr_in_row(KR_SET_D, ids[3]))
        return 0;
    for (int i = 4; i < 8; i++)
        if (!kr_in_row(KR_DIGITS, ids[i]))
            return 0;
    return 1;
}

int jp_is_valid_kana(int cls)
{
    /* {11, 12, 15, 22, 24, 28-65}: bit i of the mask stands for class 11 + i. */
    const unsigned long long mask = 0x7ffffffffe2813ull;
    /* Class 15 tests bit 4, which is set; class 13 tests bit 2, which is clear. The range test
       comes first because a negative or too large shift is undefined. */
    return cls >= 11 && cls <= 65 && ((mask >> (cls - 11)) & 1u);
}

static int in(int cls, int lo, int hi)
{
    return cls >= lo && cls <= hi;
}

static int jp_upper_place(int cls)
{
    return in(cls, 0, 9) || cls == 11 || cls == 13 || in(cls, 15, 20) || cls == 22 || cls == 23;
}

int jp_check_plate(const int *upper, int kind, const int *lower)
{
    if (kind != 3 && kind != 4)
        return 0;
    if (!in(upper[0], 66, 198) || !in(upper[1], 1, 9))
        return 0;
    if (kind == 3 && !in(upper[2], 0, 9))
        return 0;
    /* upper[3] is read for kind 4 alone, so a kind 3 caller needs just three ids. */
    if (kind == 4 && (!jp_upper_place(upper[2]) || !jp_upper_place(upper[3])))
        return 0;
    if (!jp_is_valid_kana(lower[0]))
        return 0;
    const int *num = lower + 1;
    int k = 0;
    /* Skips at most three fillers, so num[k] stays within the four places. 10, 10, 3, 5 stops at k
       = 2 and passes; four fillers fail because the last is not 1-9. */
    while (k < 3 && num[k] == 10)
        k++;
    if (!in(num[k], 1, 9))
        return 0;
    for (int i = k + 1; i < 4; i++)
        if (!in(num[i], 0, 9))
            return 0;
    return 1;
}

int accept_kr(int layout, int position, int cls)
{
    if (cls > 94)
        return 0;
    /* Used by the layouts below for each place that is neither prefix nor letter. */
    const int digit = kr_in_row(KR_DIGITS, cls);
    switch (layout) {
    case 0:
    case 2:
    case 4:
        return position == 2 ? kr_in_row(KR_SET_P, cls) : digit;
    case 1:
        if (position == 0)
            return kr_in_row(KR_PREFIX, cls);
        return position == 3 ? kr_in_row(KR_SET_C, cls) || kr_in_row(KR_SET_D, cls) : digit;
    case 3:
        if (position == 0)
            return kr_in_row(KR_UPPER_PREFIX, cls);
        return position == 3 ? kr_in_row(KR_SET_P, cls) : digit;
    case 5:
        if (position == 0)
            return kr_in_row(KR_UPPER_PREFIX, cls);
        return position == 3 ? kr_in_row(KR_SET_C, cls) : digit;
    default:
        return 1;
    }
}

/* The ranges do not overlap, so the order of the tests does not matter. */
int kr_class_kind(int cls)
{
    if (in(cls, 0, 9))
        return 0;
    if (in(cls, 10, 14) || in(cls, 19, 59))
        return 1;
    if (in(cls, 15, 18))
        return 2;
    if (cls == 60)
        return 3;
    if (in(cls, 61, 77))
        return 4;
    return in(cls, 78, 94) ? 5 : -1;
}

int kr_check_plate7(const int *ids)
{
    for (int i = 0; i < 7; i++)
        if (!(i == 2 ? kr_in_row(KR_SET_P, ids[i]) : kr_in_row(KR_DIGITS, ids[i])))
            return 0;
    return 1;
}

int kr_check_plate_two_line(const int *upper, const int *lower)
{
    if (!kr_in_row(KR_UPPER_PREFIX, upper[0]) || !kr_in_row(KR_DIGITS, upper[1]) ||
        !kr_in_row(KR_DIGITS, upper[2]) || !kr_in_row(KR_SET_C, lower[0]))
        return 0;
    /* lower[0] was tested above, so the digits start at 1. */
    for (int i = 1; i < 5; i++)
        if (!kr_in_row(KR_DIGITS, lower[i]))
            return 0;
    return 1;
}

int accept_jp(int layout, int position, int cls)
{
    (void)layout;
    if (cls > 198 || cls < 0)
        return 0;
    if (position == 0)
        return in(cls, 66, 198);
    if (position == 1)
        return in(cls, 1, 9);
    if (position <= 3)
        return in(cls, 0, 9);
    if (position == 4)
        return jp_is_valid_kana(cls);
    /* The first number place takes the filler but not 0. Later places take both, so a filler after
       a digit passes here and is caught by jp_check_plate. */
    if (position == 5)
        return in(cls, 1, 10);
    return in(cls, 0, 10);
}
