/* kr class table (as ranges per row, expanded once into flags), the kr
 * eight-character check and the jp plate check. */
#include "plate/plate_classes.h"

/* Rows: digits, upper-line prefixes, prefixes, letters, set C, set D, set P. */
#define R(a, b) [a ... b] = 1
const unsigned char kr_class_sets[KR_CLASS_ROWS][KR_CLASS_COUNT] = {
    [KR_DIGITS] = {R(0, 9)},      [KR_UPPER_PREFIX] = {R(78, 94)}, [KR_PREFIX] = {R(61, 77)},
    [KR_LETTERS] = {R(10, 60)},   [KR_SET_C] = {R(15, 18)},        [KR_SET_D] = {[49] = 1},
    [KR_SET_P] = {R(10, 14), R(19, 48)},
};
#undef R

int kr_in_row(int row, int cls)
{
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
    if (kind == 4 && (!jp_upper_place(upper[2]) || !jp_upper_place(upper[3])))
        return 0;
    if (!jp_is_valid_kana(lower[0]))
        return 0;
    const int *num = lower + 1;
    int k = 0;
    while (k < 3 && num[k] == 10)
        k++;
    if (!in(num[k], 1, 9))
        return 0;
    for (int i = k + 1; i < 4; i++)
        if (!in(num[i], 0, 9))
            return 0;
    return 1;
}
