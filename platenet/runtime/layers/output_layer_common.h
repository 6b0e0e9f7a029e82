/* Steps shared by the region and yolo output layers: the float work area
 * filled from the input, the fix16 widening into the output and the anchor
 * arrays; and the option readers' checks on the input depth. */
#ifndef PLATENET_OUTPUT_LAYER_COMMON_H
#define PLATENET_OUTPUT_LAYER_COMMON_H

#include "platenet/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the layer's input densely into its work area (the output for a
 * flt32 input, else the network workspace) and returns the work area; *ffmt
 * receives the input format. */
void *output_layer_load_input(layer *l, int *ffmt);
/* Widens a fix16 work area into the float output (8 fractional bits). */
void output_layer_finish(layer *l, const void *work, int ffmt);
/* Input and output w x h x c with dense planes, and the workspace a
 * fixed-point input needs. */
void output_layer_set_geometry(layer *l, int w, int h, int c);
/* Fills `count` anchor values: the first min(given_count, count) given
 * values, 0.5 for the rest. */
void output_layer_anchors(float *anchors, int count, int given_count, const float *given);
/* 1 when the input depth matches what the layer reads, else prints
 * "<kind>(<index>): input has <c> channels, <want> needed" and returns 0. */
int output_layer_depth_ok(const char *kind, int index, int c, int64_t want);

/* Reads exactly `need` indices of the "layers" option into out, resolved
 * against layer v (negative values count back). Prints `message` when the
 * option does not hold exactly `need` entries; with more entries the first
 * `need` are used, with fewer the section is refused (-1). */
int output_layer_read_inputs(list *o, int v, int need, const char *message, int *out);
/* 1 when every index names an earlier layer than v, else a message and 0. */
int output_layer_inputs_ok(const char *kind, int v, const int *inputs, int count);

#ifdef __cplusplus
}
#endif
#endif
