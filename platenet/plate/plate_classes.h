/* Class tables and whole-plate checks of the kr and jp plates, shared by the
 * network-path parsers and the segmentation readers. */
#ifndef PLATENET_PLATE_CLASSES_H
#define PLATENET_PLATE_CLASSES_H

#ifdef __cplusplus
extern "C" {
#endif

#define KR_CLASS_ROWS 7
#define KR_CLASS_COUNT 96

enum kr_class_row {
    KR_DIGITS = 0,
    KR_UPPER_PREFIX = 1,
    KR_PREFIX = 2,
    KR_LETTERS = 3,
    KR_SET_C = 4,
    KR_SET_D = 5,
    KR_SET_P = 6,
};

/* The kr class table: one flag per class id 0-95 in each row. */
extern const unsigned char kr_class_sets[KR_CLASS_ROWS][KR_CLASS_COUNT];
/* Whether cls is in the row; ids above 94 are in no row. */
int kr_in_row(int row, int cls);
/* Prefix, two digits, set C or D, four digits. */
int kr_check_plate8(const int *ids);

/* jp ids: 0-9 digits, 10 filler mark, 11-65 kana, 66-198 region prefixes. */
int jp_is_valid_kana(int cls);
/* Upper part of kind 3 or 4 ids, lower part a kana and a four-place number. */
int jp_check_plate(const int *upper, int kind, const int *lower);

/* Whether cls may stand at position of the kr layout (0-5; any other
 * layout accepts every class). */
int accept_kr(int layout, int position, int cls);
/* 0 digit, 1 letter, 2 set C, 3 set D, 4 prefix, 5 upper prefix; -1 other. */
int kr_class_kind(int cls);
/* Digit, digit, set P, four digits. */
int kr_check_plate7(const int *ids);
/* Three upper ids (upper prefix, two digits), five lower (set C, four digits). */
int kr_check_plate_two_line(const int *upper, const int *lower);
/* Whether cls may stand at position of a jp plate (the layout is ignored). */
int accept_jp(int layout, int position, int cls);

#ifdef __cplusplus
}
#endif
#endif
