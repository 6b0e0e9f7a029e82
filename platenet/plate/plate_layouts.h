/* Plate layout tables of the country parsers: one table per country (and
 * one per eu band), each entry a mask string over the country's kind
 * letters, the separator position and the layout type. */
#ifndef PLATENET_PLATE_LAYOUTS_H
#define PLATENET_PLATE_LAYOUTS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plate_layout {
    const char *mask; /* one kind letter per position; its length is the layout's */
    int sep;          /* characters before the separator or line break; 0 none */
    int type;         /* reported in plate_type */
} plate_layout;

typedef struct plate_layout_table {
    const char *name;
    int count;
    const plate_layout *layouts;
} plate_layout_table;

/* "de", "at", "fr", "it", "gb", "eu_be", "eu_ch", "eu_es", "eu_nl",
 * "eu_ru" and "us_0" .. "us_50" (per state); null for any other name. */
const plate_layout_table *plate_layout_table_named(const char *name);

#ifdef __cplusplus
}
#endif
#endif
