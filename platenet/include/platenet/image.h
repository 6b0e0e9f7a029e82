/* Planar float images of the plate network runtime: making, resizing,
 * letter-boxing, loading and saving through stb; label glyphs and detection
 * drawing; names files; and the picture loader with its own thread. */
#ifndef PLATENET_IMAGE_H
#define PLATENET_IMAGE_H

#include <pthread.h>
#include <stdint.h>

#include "platenet/box.h"
#include "platenet/cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel k, row y, column x at data[k * w * h + y * w + x]. The holder of
 * the record owns data and frees it with free_image. */
typedef struct image {
    int32_t w, h, c;
    float *data;
} image;

/* Zero-filled; data is null when memory runs out or a size is not positive. */
image make_image(int w, int h, int c);
image copy_image(image im);
void free_image(image im);
/* Swaps channel planes 0 and 2 in place (images of 3 or more channels). */
void rgbgr_image(image im);
/* New images; an empty image (null data) on bad sizes or no memory. */
image resize_image(image im, int w, int h);
image letterbox_image(image im, int w, int h);
/* Draws the letter-boxed picture into the caller's canvas, whose planes are
 * boxed.w * boxed.h apart; the rest of the canvas is left as it was. */
void letterbox_image_into(image im, int w, int h, image boxed);

/* Decodes a picture (values 0..1, c channels or as stored for 0), resized to
 * w x h when both are nonzero. A picture that cannot be decoded gives an
 * empty image (null data) after the "Cannot load image" message. */
image load_image(const char *path, int w, int h, int c);
image load_image_color(const char *path, int w, int h);
/* Writes "<name>.png"; names longer than 251 characters are refused. Values
 * are clamped to 0..1. Returns 0, or -1 after a message. */
int save_image(image im, const char *name);
int show_image(image im, const char *name);

/* Glyph set: 8 sizes of 128 images indexed by character code (32..126 hold
 * glyphs). New per call, owned by the caller (free_font); null when a glyph
 * cannot be decoded or memory runs out. */
image **load_font(void);
void free_font(image **font);
/* New 1-channel label image owned by the caller (free_image). */
image get_label(image **font, const char *text, int size);
image get_label_sys(image **font, const char *text, int size);
void draw_label(image im, int x, int y, image label, const float *rgb);
void draw_box_width(image im, int x1, int y1, int x2, int y2, int width, const float *rgb);
void draw_detections(image im, int num, const int *ids, const box *boxes, float **probs,
                     char **names, image **font, int classes, float thresh, int width,
                     int label_size, const float *rgb);

/* Lines of a names file (list and texts owned by the caller); null for a
 * null path or a file that cannot be opened. */
list *get_paths(const char *path);
/* Array of the lines (caller frees each and the array; free_ptrs), count
 * stored when given (0 when the file cannot be read). */
char **get_labels(const char *path, int *count);

typedef struct load_args {
    char *path;
    int32_t w, h;
    image *orig; /* receives the picture as loaded (caller frees) */
    image *out;  /* receives the prepared picture (caller frees) */
    int32_t type; /* 0 resize, 1 resize to [-1, 1] with planes 0 and 2 swapped, 2 letterbox */
} load_args;

void load_data_blocking(load_args args);
/* Starts one thread doing load_data_blocking; the caller joins it and keeps
 * the target records alive until then. Returns 0 with *thread set, or -1
 * after "Failed to create load_thread". */
int load_data_in_thread(load_args args, pthread_t *thread);

/* The built-in glyph PNGs: entry (code - 32) * 8 + size. */
extern const unsigned char *const fonts_png[760];
extern const unsigned int *const fonts_len[760];

#ifdef __cplusplus
}
#endif
#endif
