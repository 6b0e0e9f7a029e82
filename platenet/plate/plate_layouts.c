/* Layout tables of the country parsers, as data: mask / separator : type
 * (for the eu bands and the us states the type is the list position). */
#include <string.h>

#include "plate/plate_layouts.h"

/* Keeps the plate layouts as constant rows and hands out a country's or state's table by name. The
   mask has one letter per character; what a letter admits is decided by the mask function of the
   parser, so the same letter can differ between countries. The parsers get a row index from
   parser_choose and read separator and type from that row. In this first table one mask can stand
   for several types: LLLDDD has type 0 with separator 1 or 2 and type 2 with separator 3. */
static const plate_layout k_de[] = {
    {"LLDD", 1, 0},
    {"LLLD", 1, 0},
    {"LLLD", 2, 0},
    {"LDDL", 1, 1},
    {"LLDL", 2, 1},
    {"LDDD", 1, 2},
    {"LLDDD", 1, 0},
    {"LLLDD", 1, 0},
    {"LLLDD", 2, 0},
    {"LLLLD", 2, 0},
    {"LDDDL", 1, 1},
    {"LLDDL", 2, 1},
    {"LLLDL", 3, 1},
    {"LLDDL", 1, 1},
    {"LLLDL", 1, 1},
    {"LLLDL", 2, 1},
    {"LDDDD", 1, 2},
    {"LLDDDD", 1, 0},
    {"LLLDDD", 1, 0},
    {"LLLDDD", 2, 0},
    {"LLLLDD", 2, 0},
    {"LLLLDD", 3, 0},
    {"LLLLLD", 3, 0},
    {"LDDDDL", 1, 1},
    {"LLDDDL", 2, 1},
    {"LLLDDL", 3, 1},
    {"LLDDDL", 1, 1},
    {"LLLDDL", 1, 1},
    {"LLLDDL", 2, 1},
    {"LLLLDL", 2, 1},
    {"LLLLDL", 3, 1},
    {"LDDDDD", 1, 2},
    {"LLDDDD", 2, 2},
    {"LLLDDD", 3, 2},
    {"LLLDDDD", 1, 0},
    {"LLLDDDD", 2, 0},
    {"LLLLDDD", 2, 0},
    {"LLLLDDD", 3, 0},
    {"LLLLLDD", 3, 0},
    {"LLDDDDL", 2, 1},
    {"LLLDDDL", 3, 1},
    {"LLDDDDL", 1, 1},
    {"LLLDDDL", 1, 1},
    {"LLLDDDL", 2, 1},
    {"LLLLDDL", 2, 1},
    {"LLLLDDL", 3, 1},
    {"LLLLLDL", 3, 1},
    {"LDDDDDD", 1, 2},
    {"LLDDDDD", 2, 2},
    {"LLLDDDD", 3, 2},
    {"LLLLDDDD", 2, 0},
    {"LLLLLDDD", 3, 0},
    {"LLLDDDDL", 1, 1},
    {"LLLDDDDL", 2, 1},
    {"LLLLDDDL", 2, 1},
    {"LLLLDDDL", 3, 1},
    {"LLLLLDDL", 3, 1},
    {"LLDDDDDD", 2, 2},
    {"LLLDDDDD", 3, 2},
};

/* Rows go by length from 4 to 7, and within a length those with separator 2 come before those with
   1. The separator can decide the type: LLDD is type 2 with separator 2 and type 1 with separator
   1. */
static const plate_layout k_at[] = {
    {"LLLD", 2, 1},
    {"LLDD", 2, 2},
    {"LLLD", 1, 1},
    {"LLDD", 1, 1},
    {"LDDD", 1, 2},
    {"LLDLL", 2, 0},
    {"LLDDL", 2, 0},
    {"LLLLD", 2, 1},
    {"LLLDD", 2, 1},
    {"LLDDD", 2, 2},
    {"LDLLL", 1, 0},
    {"LDDLL", 1, 0},
    {"LDDDL", 1, 0},
    {"LLLLD", 1, 1},
    {"LLLDD", 1, 1},
    {"LLDDD", 1, 1},
    {"LDDDD", 1, 2},
    {"LLDLLL", 2, 0},
    {"LLDDLL", 2, 0},
    {"LLDDDL", 2, 0},
    {"LLLLLD", 2, 1},
    {"LLLLDD", 2, 1},
    {"LLLDDD", 2, 1},
    {"LLDDDD", 2, 2},
    {"LDDLLL", 1, 0},
    {"LDDDLL", 1, 0},
    {"LDDDDL", 1, 0},
    {"LLLLLD", 1, 1},
    {"LLLLDD", 1, 1},
    {"LLLDDD", 1, 1},
    {"LLDDDD", 1, 1},
    {"LDDDDD", 1, 2},
    {"LLDDLLL", 2, 0},
    {"LLDDDLL", 2, 0},
    {"LLDDDDL", 2, 0},
    {"LLLLLLD", 2, 1},
    {"LLLLLDD", 2, 1},
    {"LLLLDDD", 2, 1},
    {"LLLDDDD", 2, 1},
    {"LLDDDDD", 2, 2},
    {"LDDDLLL", 1, 0},
    {"LDDDDLL", 1, 0},
    {"LDDDDDL", 1, 0},
    {"LLLLLLD", 1, 1},
    {"LLLLLDD", 1, 1},
    {"LLLLDDD", 1, 1},
    {"LLLDDDD", 1, 1},
    {"LLDDDDD", 1, 1},
    {"LDDDDDD", 1, 2},
};

/* Type 0 is letters, three digits, two letters. The type 1 rows all end in DX, and their separator
   equals the number of leading digits, as in DDDLLDX with 3. */
static const plate_layout k_fr[] = {
    {"DLDX", 1, 1},
    {"DDLDX", 2, 1},
    {"DLLDX", 1, 1},
    {"LDDDLL", 1, 0},
    {"DDDLDX", 3, 1},
    {"DDLLDX", 2, 1},
    {"DLLLDX", 1, 1},
    {"LLDDDLL", 2, 0},
    {"DDDLLDX", 3, 1},
    {"DDLLLDX", 2, 1},
    {"DDDDLLDX", 4, 1},
    {"DDDLLLDX", 3, 1},
};

/* The six-place number part may hold one L, so each group has a plain row and six more with the L
   moved along: AALNNNNN, AANLNNNN and so on to AANNNNNL. The same is done with the A block at the
   end and with four A. Two L in the number match no row. */
static const plate_layout k_it[] = {
    {"LLNNNLL", 2, 0},
    {"AANNNN", 0, 1},
    {"NNNNAA", 0, 1},
    {"AANNNNN", 0, 1},
    {"NNNNNAA", 0, 1},
    {"AANNNNNN", 0, 1},
    {"AALNNNNN", 0, 1},
    {"AANLNNNN", 0, 1},
    {"AANNLNNN", 0, 1},
    {"AANNNLNN", 0, 1},
    {"AANNNNLN", 0, 1},
    {"AANNNNNL", 0, 1},
    {"NNNNNNAA", 0, 1},
    {"LNNNNNAA", 0, 1},
    {"NLNNNNAA", 0, 1},
    {"NNLNNNAA", 0, 1},
    {"NNNLNNAA", 0, 1},
    {"NNNNLNAA", 0, 1},
    {"NNNNNLAA", 0, 1},
    {"AAAANNNNNN", 0, 1},
    {"AAAALNNNNN", 0, 1},
    {"AAAANLNNNN", 0, 1},
    {"AAAANNLNNN", 0, 1},
    {"AAAANNNLNN", 0, 1},
    {"AAAANNNNLN", 0, 1},
    {"AAAANNNNNL", 0, 1},
    {"NNNNNNAAAA", 0, 1},
    {"LNNNNNAAAA", 0, 1},
    {"NLNNNNAAAA", 0, 1},
    {"NNLNNNAAAA", 0, 1},
    {"NNNLNNAAAA", 0, 1},
    {"NNNNLNAAAA", 0, 1},
    {"NNNNNLAAAA", 0, 1},
    {"LLLLNNN", 2, 2},
};

/* The letters are those of mask_gb. Lengths run from 2 to 7, which fits the parser's lower bound
   of 2 and its cap of 7. Masks alone do not fix the type: two characters of kind 4 fit both Na,
   type 3, and aN, type 4. */
static const plate_layout k_gb[] = {
    {"Na", 1, 3},
    {"aN", 1, 4},
    {"NNa", 2, 3},
    {"Naa", 1, 3},
    {"aaN", 2, 4},
    {"aNN", 1, 4},
    {"aaaN", 3, 3},
    {"NNNa", 3, 3},
    {"NNaa", 2, 3},
    {"Naaa", 1, 3},
    {"aaNN", 2, 4},
    {"aNNN", 1, 4},
    {"LNaaa", 2, 1},
    {"aaaNL", 3, 2},
    {"aaaNN", 3, 3},
    {"NNNNa", 4, 3},
    {"NNNaa", 3, 3},
    {"NNaaa", 2, 3},
    {"aaNNN", 2, 4},
    {"aNNNN", 1, 4},
    {"LNNaaa", 3, 1},
    {"aaaNNL", 3, 2},
    {"aaaNNN", 3, 3},
    {"NNNNaa", 4, 3},
    {"NNNaaa", 3, 3},
    {"aaNNNN", 2, 4},
    {"aaNNzzz", 4, 0},
    {"qNNNaaa", 4, 1},
    {"aaaNNNq", 3, 2},
    {"NNNNaaa", 4, 3},
    {"wwwNNNN", 3, 5},
};

/* All three rows have separator 0, so only the masks tell them apart. */
static const plate_layout k_eu_be[] = {
    {"LLLDDD", 0, 0},
    {"DDDLLL", 0, 1},
    {"DLLLDDD", 0, 2},
};

/* Two letters and three to six digits; the type is the number of digits less 3. */
static const plate_layout k_eu_ch[] = {
    {"LLDDD", 2, 0},
    {"LLDDDD", 2, 1},
    {"LLDDDDD", 2, 2},
    {"LLDDDDDD", 2, 3},
};

/* The separator is the length of the leading run, four digits in the first row and one to three
   letters in the others. Types 8 to 17 are the rows without closing letters. */
static const plate_layout k_eu_es[] = {
    {"DDDDLLL", 4, 0},
    {"LDDDDLLL", 1, 1},
    {"LDDDDL", 1, 2},
    {"LDDDDLL", 1, 3},
    {"LLDDDDL", 2, 4},
    {"LLDDDDLL", 2, 5},
    {"LLLDDDDL", 3, 6},
    {"LLLDDDDLL", 3, 7},
    {"LDDD", 1, 8},
    {"LDDDD", 1, 9},
    {"LDDDDD", 1, 10},
    {"LDDDDDD", 1, 11},
    {"LLDDD", 2, 12},
    {"LLDDDD", 2, 13},
    {"LLDDDDD", 2, 14},
    {"LLDDDDDD", 2, 15},
    {"LLLDDDD", 3, 16},
    {"LLLDDDDD", 3, 17},
};

/* Each row has six characters, so length never narrows the choice. The separator mostly ends the
   first run, but LLLLDD has 2, inside its letters. */
static const plate_layout k_eu_nl[] = {
    {"DLLLDD", 1, 0},
    {"DDLLDD", 2, 1},
    {"DDLLLL", 2, 2},
    {"DDLLLD", 2, 3},
    {"LDDDLL", 1, 4},
    {"LLDDDD", 2, 5},
    {"LLDDLL", 2, 6},
    {"LLDDDL", 2, 7},
    {"LLLLDD", 2, 8},
    {"LLLDDL", 3, 9},
};

/* Two or three digits follow the separator in types 0 to 7: LDDDLLDD with 6 leaves DD. Type 8 has
   it after four digits instead, with LLDD behind. */
static const plate_layout k_eu_ru[] = {
    {"LDDDLLDD", 6, 0},
    {"LDDDLLDDD", 6, 1},
    {"LLDDDDD", 5, 2},
    {"LLDDDDDD", 5, 3},
    {"LDDDDDD", 5, 4},
    {"LDDDDDDD", 5, 5},
    {"DDDLDDDDD", 7, 6},
    {"LLDDDLDD", 6, 7},
    {"DDDDLLDD", 4, 8},
};

/* With separator 0 in every row, a seven-character reading is accepted here from a score of 5.6. */
static const plate_layout k_us_0[] = {
    {"DLLDDDD", 0, 0},
    {"DDLLDDD", 0, 1},
    {"DLDDLDD", 0, 2},
    {"DDLDDLD", 0, 3},
    {"DLDDDDL", 0, 4},
    {"DDLDDDL", 0, 5},
};

/* A single row, which needs 4.8 + 1 = 5.8 for its six characters. */
static const plate_layout k_us_1[] = {
    {"LLLDDD", 3, 0},
};

static const plate_layout k_us_2[] = {
    {"LLLDDDD", 0, 0},
    {"DDDLLL", 0, 1},
    {"LLDDDDD", 0, 2},
};

static const plate_layout k_us_3[] = {
    {"DDDLLL", 3, 0},
    {"LLLDDD", 3, 1},
};

/* The seven-character row has separator 0 and the two six-character rows have 3, so their bounds
   are close: 5.6 against 5.8. */
static const plate_layout k_us_4[] = {
    {"DLLLDDD", 0, 0},
    {"DDDLLL", 3, 1},
    {"LLLDDD", 3, 2},
};

static const plate_layout k_us_5[] = {
    {"LLLLDD", 3, 0},
    {"LLLDDD", 3, 1},
    {"DDDLLL", 3, 2},
    {"LLLDDDD", 0, 3},
    {"LLDDDD", 2, 4},
    {"LDLDDDD", 0, 5},
};

/* DLLLLD is listed with separator 3 and with 0. They are different types, and the second asks for
   4.8 where the first asks for 5.8. */
static const plate_layout k_us_6[] = {
    {"LLDDDDD", 2, 0},
    {"DLLLLD", 3, 1},
    {"DLLLLD", 0, 2},
    {"DDDLLL", 3, 3},
};

/* Digits alone, told apart by length. */
static const plate_layout k_us_7[] = {
    {"DDDD", 0, 0},
    {"DDDDD", 0, 1},
    {"DDDDDD", 0, 2},
};

static const plate_layout k_us_8[] = {
    {"LLDDDD", 2, 0},
    {"DDDDDD", 3, 1},
};

/* Each row has six characters. Only LLDDDD and DDDDDD carry a separator, so they are the ones that
   need the extra point. */
static const plate_layout k_us_9[] = {
    {"LLDDLL", 0, 0},
    {"LDDLLL", 0, 1},
    {"DDDDLL", 0, 2},
    {"DDDDDL", 0, 3},
    {"DDDLLL", 0, 4},
    {"LLLLDD", 0, 5},
    {"LDDDLL", 0, 6},
    {"LLLDDD", 0, 7},
    {"LLLDDL", 0, 8},
    {"LLDDDD", 2, 9},
    {"LLDDDL", 0, 10},
    {"DDDDDD", 3, 11},
};

static const plate_layout k_us_10[] = {
    {"LLLDDDD", 0, 0},
    {"LLLDDDD", 3, 1},
    {"DDDDLLL", 3, 2},
};

static const plate_layout k_us_11[] = {
    {"LLLDDD", 3, 0},
};

/* The separator comes right after the first letter: 2 for masks starting DL, 3 for DDL, 1 for L. */
static const plate_layout k_us_12[] = {
    {"DLDDDDD", 2, 0},
    {"DLLDDDD", 2, 1},
    {"DLLLDDD", 2, 2},
    {"DLDLDDD", 2, 3},
    {"DLDDDDL", 2, 4},
    {"DLDDDLL", 2, 5},
    {"DDLDDDD", 3, 6},
    {"DDLLDDD", 3, 7},
    {"LDDDDDD", 1, 8},
};

/* LLDDDDD appears with separator 2 and 3; in the second the break falls inside the digits. */
static const plate_layout k_us_13[] = {
    {"LLDDDDD", 2, 0},
    {"LLDDDDD", 3, 1},
    {"LDDDDDD", 3, 2},
    {"DDDDDDD", 3, 3},
    {"DDDDDD", 3, 4},
    {"LLDDDD", 2, 5},
    {"LLLDDD", 3, 6},
    {"LDDDDD", 3, 7},
};

/* For this table the us parser turns O into 0 after the layout is forced, so that change also
   reaches the L places. */
static const plate_layout k_us_14[] = {
    {"DDDL", 0, 0},
    {"DDDLL", 0, 1},
    {"DDDLLL", 0, 2},
    {"LLLDDD", 0, 3},
};

static const plate_layout k_us_15[] = {
    {"LLLDDD", 3, 0},
    {"DDDLLL", 3, 1},
};

static const plate_layout k_us_16[] = {
    {"DDDLLL", 3, 0},
    {"LLLDDD", 3, 1},
};

static const plate_layout k_us_17[] = {
    {"DDDLLL", 3, 0},
    {"LLLDDD", 3, 1},
};

static const plate_layout k_us_18[] = {
    {"DDDLLL", 0, 0},
    {"LLLDDD", 0, 1},
    {"LDDDDDD", 0, 2},
};

/* In DDDDDL the separator 4 splits the digits rather than standing before the letter. */
static const plate_layout k_us_19[] = {
    {"DDDDLL", 4, 0},
    {"DDDDDL", 4, 1},
};

/* LLLDDL is the one row with a separator; it must reach 5.8 while the other six-character rows
   need 4.8. */
static const plate_layout k_us_20[] = {
    {"DLLDDDD", 0, 0},
    {"DLLLDD", 0, 1},
    {"LLLDDD", 0, 2},
    {"LLLDDL", 3, 3},
    {"DDLDDD", 0, 4},
    {"DDDDDD", 0, 5},
    {"DDDDDLD", 0, 6},
    {"DDDLDDD", 0, 7},
    {"LDDDDDD", 0, 8},
    {"DDDDDDL", 0, 9},
};

/* LDDDD is the only five-character row, accepted from 4.0. */
static const plate_layout k_us_21[] = {
    {"DDDLLL", 0, 0},
    {"DDDDLL", 0, 1},
    {"DDLLDD", 0, 2},
    {"DDDLLD", 0, 3},
    {"DLLDDD", 0, 4},
    {"DLLLDD", 0, 5},
    {"LDDDDD", 0, 6},
    {"LDDDD", 0, 7},
    {"DDDDDD", 0, 8},
};

/* The seven-character mask comes in both forms, with separator 3 as type 0 and without one as type
   1. */
static const plate_layout k_us_22[] = {
    {"LLLDDDD", 3, 0},
    {"LLLDDDD", 0, 1},
    {"LLLDDD", 3, 2},
    {"DDDLLL", 3, 3},
    {"DLLLDD", 3, 4},
};

static const plate_layout k_us_23[] = {
    {"DDDLLL", 3, 0},
    {"LLLDDD", 3, 1},
};

static const plate_layout k_us_24[] = {
    {"LLLDDDD", 0, 0},
    {"LLLDDD", 0, 1},
    {"DDDLLL", 0, 2},
    {"LLDDDD", 0, 3},
    {"LDDDDD", 0, 4},
    {"DDDDDD", 0, 5},
    {"DLLDDD", 3, 6},
};

/* Each row has six characters and separator 3, so the score bound is 5.8 throughout. */
static const plate_layout k_us_25[] = {
    {"LLDLDL", 3, 0},
    {"DLLDDL", 3, 1},
    {"DDDLLL", 3, 2},
    {"DLDDDL", 3, 3},
    {"LDLDDD", 3, 4},
    {"LLLDDD", 3, 5},
};

/* The type repeats the row position, so a row added anywhere but at the end changes the types of
   those behind it. */
static const plate_layout k_us_26[] = {
    {"LLLDDD", 0, 0},
    {"DDDDDDL", 1, 1},
    {"DLDDDDD", 2, 2},
    {"DLDDDDL", 2, 3},
    {"DDDDDDD", 2, 4},
    {"DLDDDDD", 1, 5},
    {"DDDDDDD", 2, 6},
};

static const plate_layout k_us_27[] = {
    {"LLLDDD", 3, 0},
    {"DLDDDD", 1, 1},
    {"DLLDDD", 1, 2},
    {"DDLDDD", 2, 3},
    {"DDLLDD", 2, 4},
};

/* DDDLLL is type 2 with separator 3 and type 3 without one. */
static const plate_layout k_us_28[] = {
    {"DDDLDD", 3, 0},
    {"DDLDDD", 3, 1},
    {"DDDLLL", 3, 2},
    {"DDDLLL", 0, 3},
    {"DDDDDL", 0, 4},
};

static const plate_layout k_us_29[] = {
    {"DDDDD", 0, 0},
    {"DDDDDD", 3, 1},
    {"DDDDDDD", 3, 2},
    {"LLLDDD", 3, 3},
};

static const plate_layout k_us_30[] = {
    {"LDDLLL", 3, 0},
    {"LLLDDL", 3, 1},
    {"LLDDDL", 2, 2},
    {"DDDLLL", 3, 3},
};

static const plate_layout k_us_31[] = {
    {"DDDLLL", 0, 0},
    {"LLLDDD", 0, 1},
    {"LLLLDD", 0, 2},
    {"LLDDD", 0, 3},
};

/* LDDDDDDL is the only us mask of eight characters, the number the us parser passes to parser_cap.
   A lower cap would put this row out of reach. */
static const plate_layout k_us_32[] = {
    {"LLLDDDD", 3, 0},
    {"LLLDDD", 3, 1},
    {"DLLDDD", 3, 2},
    {"LDLDDD", 3, 3},
    {"LDDDLL", 3, 4},
    {"LLDDDL", 3, 5},
    {"DDDLLL", 3, 6},
    {"LLDDDD", 2, 7},
    {"DDDDLL", 4, 8},
    {"DLDDDD", 2, 9},
    {"DDDDDLL", 5, 10},
    {"LLDDDDD", 2, 11},
    {"LDDDDDDL", 0, 12},
};

/* LLLDD and LLDDDDD mark the range of lengths, five to seven; the separator always follows the
   letters. */
static const plate_layout k_us_33[] = {
    {"LLLDDDD", 3, 0},
    {"LLLDDD", 3, 1},
    {"LLLDD", 3, 2},
    {"LLDDDD", 2, 3},
    {"LLDDDDD", 2, 4},
};

static const plate_layout k_us_34[] = {
    {"DDDLLL", 3, 0},
    {"LLLDDD", 3, 1},
};

static const plate_layout k_us_35[] = {
    {"LLLDDDD", 3, 0},
    {"LLDDLL", 0, 1},
};

static const plate_layout k_us_36[] = {
    {"LLLDDD", 3, 0},
    {"DDDLLL", 3, 1},
};

static const plate_layout k_us_37[] = {
    {"DDDLLL", 0, 0},
    {"LLLDDD", 0, 1},
    {"LDDDDDD", 0, 2},
};

static const plate_layout k_us_38[] = {
    {"LLLDDDD", 0, 0},
};

/* DDDD and LLDD are four long, with bounds 3.2 and 4.2 because only the second has a separator. */
static const plate_layout k_us_39[] = {
    {"DDDD", 0, 0},
    {"DDDDD", 0, 1},
    {"LLDD", 2, 2},
    {"DDDDDD", 3, 3},
    {"LLDDD", 2, 4},
};

static const plate_layout k_us_40[] = {
    {"LLLDDD", 3, 0},
    {"DDDLLL", 3, 1},
    {"DDDDLL", 0, 2},
    {"DDDDLL", 3, 3},
};

/* Types 9 to 11 repeat the masks of types 0, 2 and 5 with separator 2 in place of 3, so for these
   masks the separator is what tells the types apart. */
static const plate_layout k_us_41[] = {
    {"DLDDDD", 3, 0},
    {"DLLDDD", 3, 1},
    {"DDLDDD", 3, 2},
    {"DLLDDD", 3, 3},
    {"DLLLDD", 3, 4},
    {"DDLLDD", 3, 5},
    {"DDLLLD", 3, 6},
    {"DLDDDDD", 0, 7},
    {"DDLDDDD", 0, 8},
    {"DLDDDD", 2, 9},
    {"DDLDDD", 2, 10},
    {"DDLLDD", 2, 11},
};

static const plate_layout k_us_42[] = {
    {"LLLDDD", 0, 0},
    {"DLDDLD", 0, 1},
    {"LDDDDL", 0, 2},
    {"DDDLLL", 0, 3},
};

/* In LLDDDDD and DDDDLL the separator 3 lies inside the digits, while LLLDDD has none although its
   runs change at 3. */
static const plate_layout k_us_43[] = {
    {"LLLDDDD", 0, 0},
    {"LLDLDDD", 0, 1},
    {"LLLDDD", 0, 2},
    {"DDDLLL", 0, 3},
    {"LDDLLL", 3, 4},
    {"LLLDDL", 3, 5},
    {"LLDDDDD", 3, 6},
    {"DDDDLL", 3, 7},
    {"DDLLLD", 0, 8},
    {"DLLLDD", 0, 9},
    {"LLDDDD", 0, 10},
    {"DDDDDDD", 0, 11},
    {"LDDDDDD", 3, 12},
};

static const plate_layout k_us_44[] = {
    {"DLDLL", 0, 0},
    {"LDDDL", 0, 1},
    {"LDDDLL", 3, 2},
    {"DDDLLL", 3, 3},
};

/* The five-character rows have no separator and need 4.0; the six-character row needs 5.8. */
static const plate_layout k_us_45[] = {
    {"LLLDDD", 3, 0},
    {"DLLDD", 0, 1},
    {"DDLLD", 0, 2},
    {"DDDLD", 0, 3},
};

static const plate_layout k_us_46[] = {
    {"LLLDDDD", 3, 0},
};

static const plate_layout k_us_47[] = {
    {"LLLDDDD", 0, 0},
    {"DDDLLL", 0, 1},
    {"LDDDDDL", 0, 2},
    {"DDDDDL", 0, 3},
};

/* Separators are 2 or 3 here, never 0, so each six-character row has to reach 5.8. */
static const plate_layout k_us_48[] = {
    {"DLLDDD", 3, 0},
    {"LLLDDD", 3, 1},
    {"DLDDDD", 2, 2},
    {"DDLDDD", 3, 3},
    {"LLDDDD", 2, 4},
    {"LDLDDD", 3, 5},
};

static const plate_layout k_us_49[] = {
    {"LLLDDDD", 3, 0},
    {"DDDLLL", 3, 1},
    {"LLLDDD", 0, 2},
    {"DDDDDL", 0, 3},
    {"LLDDDD", 0, 4},
    {"DDDDDD", 0, 5},
    {"DDDDDD", 0, 6},
};

/* Each row has a separator, so five characters need 5.0, six need 5.8 and seven need 6.6. */
static const plate_layout k_us_50[] = {
    {"DDDDDD", 1, 0},
    {"DDDDDL", 1, 1},
    {"DDDDDDD", 2, 2},
    {"DDDDD", 1, 3},
    {"DDDDL", 1, 4},
    {"DDDLL", 1, 5},
    {"DDLLL", 1, 6},
};

/* The count comes from sizeof, so rows must be an array in scope; a pointer would give a wrong
   count. */
#define TABLE(name, rows) {name, (int)(sizeof rows / sizeof rows[0]), rows}
/* Entries are found by name, so their order is free. The names us_0 to us_50 must stay without
   gaps, since the us parser builds one from sub_idx and uses the result at once. */
static const plate_layout_table kTables[] = {
    TABLE("de", k_de),
    TABLE("at", k_at),
    TABLE("fr", k_fr),
    TABLE("it", k_it),
    TABLE("gb", k_gb),
    TABLE("eu_be", k_eu_be),
    TABLE("eu_ch", k_eu_ch),
    TABLE("eu_es", k_eu_es),
    TABLE("eu_nl", k_eu_nl),
    TABLE("eu_ru", k_eu_ru),
    TABLE("us_0", k_us_0),
    TABLE("us_1", k_us_1),
    TABLE("us_2", k_us_2),
    TABLE("us_3", k_us_3),
    TABLE("us_4", k_us_4),
    TABLE("us_5", k_us_5),
    TABLE("us_6", k_us_6),
    TABLE("us_7", k_us_7),
    TABLE("us_8", k_us_8),
    TABLE("us_9", k_us_9),
    TABLE("us_10", k_us_10),
    TABLE("us_11", k_us_11),
    TABLE("us_12", k_us_12),
    TABLE("us_13", k_us_13),
    TABLE("us_14", k_us_14),
    TABLE("us_15", k_us_15),
    TABLE("us_16", k_us_16),
    TABLE("us_17", k_us_17),
    TABLE("us_18", k_us_18),
    TABLE("us_19", k_us_19),
    TABLE("us_20", k_us_20),
    TABLE("us_21", k_us_21),
    TABLE("us_22", k_us_22),
    TABLE("us_23", k_us_23),
    TABLE("us_24", k_us_24),
    TABLE("us_25", k_us_25),
    TABLE("us_26", k_us_26),
    TABLE("us_27", k_us_27),
    TABLE("us_28", k_us_28),
    TABLE("us_29", k_us_29),
    TABLE("us_30", k_us_30),
    TABLE("us_31", k_us_31),
    TABLE("us_32", k_us_32),
    TABLE("us_33", k_us_33),
    TABLE("us_34", k_us_34),
    TABLE("us_35", k_us_35),
    TABLE("us_36", k_us_36),
    TABLE("us_37", k_us_37),
    TABLE("us_38", k_us_38),
    TABLE("us_39", k_us_39),
    TABLE("us_40", k_us_40),
    TABLE("us_41", k_us_41),
    TABLE("us_42", k_us_42),
    TABLE("us_43", k_us_43),
    TABLE("us_44", k_us_44),
    TABLE("us_45", k_us_45),
    TABLE("us_46", k_us_46),
    TABLE("us_47", k_us_47),
    TABLE("us_48", k_us_48),
    TABLE("us_49", k_us_49),
    TABLE("us_50", k_us_50),
};

/* Compares names exactly, case included, and returns the first hit or NULL. The result points into
   static constant data: it stays valid for the whole run and must not be freed. */
const plate_layout_table *plate_layout_table_named(const char *name)
{
    for (size_t i = 0; i < sizeof kTables / sizeof kTables[0]; i++)
        if (strcmp(kTables[i].name, name) == 0)
            return &kTables[i];
    return NULL;
}
