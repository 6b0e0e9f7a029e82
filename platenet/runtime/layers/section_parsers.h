/* Section readers of the description builder: each reads its section's
 * options and sets up layer v. The detection output kinds are defined in
 * their own sources; until they are linked in, their sections are refused. */
#ifndef PLATENET_SECTION_PARSERS_H
#define PLATENET_SECTION_PARSERS_H

#include "platenet/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Current geometry handed to a section reader. */
typedef struct section_geometry {
    int w, h, c;
} section_geometry;

typedef int (*section_parser)(layer *l, network *net, int v, list *options,
                              section_geometry g);

/* Resolves a from/layers index against layer v (negative counts back). */
int resolve_layer_index(int v, int value);

int parse_region_section(layer *l, network *net, int v, list *options, section_geometry g)
    __attribute__((weak));
int parse_yolo_section(layer *l, network *net, int v, list *options, section_geometry g)
    __attribute__((weak));
int parse_ssd_concat_section(layer *l, network *net, int v, list *options, section_geometry g)
    __attribute__((weak));
int parse_ssd_priorbox_section(layer *l, network *net, int v, list *options,
                               section_geometry g) __attribute__((weak));
int parse_ssd_detection_section(layer *l, network *net, int v, list *options,
                                section_geometry g) __attribute__((weak));

#ifdef __cplusplus
}
#endif
#endif
