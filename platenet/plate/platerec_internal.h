/* Steps of the plate recogniser shared between its sources. */
#ifndef PLATENET_PLATEREC_INTERNAL_H
#define PLATENET_PLATEREC_INTERNAL_H

#include "platenet/platerec.h"

#define PLATEREC_START_CAPACITY 76800 /* 320 x 240 */

iv_platerec_parser_fn platerec_parser_of(const char *country);
/* Class count of a REGION, YOLO or SSD_DETECTION last layer, else 0. */
int platerec_last_layer_classes(const network *net);
/* Replaces the work buffer by a zero-filled one of 7 planes of pixels bytes. */
int platerec_grow_buffer(iv_platerec_t *h, int pixels);
/* Decodes the character network's last layer for a region and post-
 * processes the detections. */
int platerec_read_characters(iv_platerec_t *h);
/* text = the labels of out_cls[0 .. n-1], each whole while it fits. */
void platerec_make_text(iv_platerec_t *h, int n);

#endif
