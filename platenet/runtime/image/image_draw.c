/* Drawing onto planar images: label images, boxes of a given line width and
 * the boxes and texts of a set of detections. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "kernels/fixed_point.h"
#include "platenet/image.h"

/* Paints label images and detection boxes straight into the caller's pixel buffer, since an image
   passed by value still carries the same data pointer. For each detection, draw_detections joins
   the classes above the threshold into one text, picks a colour, has draw_box_width outline the
   box, then passes the rendered text to draw_label. Samples lie plane by plane, so channel k of
   pixel (x, y) is at (k * h + y) * w + x. Labels are clipped pixel by pixel, while box lines are
   clamped onto the picture's border. */
void draw_label(image im, int x, int y, image label, const float *rgb)
{
    if (!im.data || !label.data || label.c <= 0)
        return;
    /* The label moves above y only if it fits whole: with a height of 12, y = 20 covers rows 8 to
       19, but y = 10 stays and covers rows 10 to 21. */
    if (y - label.h >= 0)
        y -= label.h;
    for (int k = 0; k < im.c; ++k) {
        /* A label with fewer channels than the picture repeats its last one, so a 1-channel label
           feeds all planes. */
        const int lk = k < label.c - 1 ? k : label.c - 1;
        const float colour = rgb[k < 2 ? k : 2];
        for (int j = 0; j < label.h; ++j) {
            const int py = y + j;
            if (py < 0 || py >= im.h)
                continue;
            for (int i = 0; i < label.w; ++i) {
                const int px = x + i;
                if (px < 0 || px >= im.w)
                    continue;
                im.data[((size_t)k * im.h + py) * im.w + px] =
                    label.data[((size_t)lk * label.h + j) * label.w + i] * colour;
            }
        }
    }
}

static int clamp_int(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

static void set_pixel(image im, int x, int y, const float *rgb)
{
    const size_t plane = (size_t)im.w * im.h;
    for (int k = 0; k < 3; ++k)
        im.data[k * plane + (size_t)y * im.w + x] = rgb[k];
}

/* Clamping keeps set_pixel, which checks nothing, inside the buffer; a side beyond the picture is
   therefore drawn on its border. */
static void draw_box(image im, int x1, int y1, int x2, int y2, const float *rgb)
{
    x1 = clamp_int(x1, 0, im.w - 1);
    x2 = clamp_int(x2, 0, im.w - 1);
    y1 = clamp_int(y1, 0, im.h - 1);
    y2 = clamp_int(y2, 0, im.h - 1);
    for (int x = x1; x <= x2; ++x) {
        set_pixel(im, x, y1, rgb);
        set_pixel(im, x, y2, rgb);
    }
    for (int y = y1; y <= y2; ++y) {
        set_pixel(im, x1, y, rgb);
        set_pixel(im, x2, y, rgb);
    }
}

void draw_box_width(image im, int x1, int y1, int x2, int y2, int width, const float *rgb)
{
    /* set_pixel writes planes 0 to 2, and a zero side would give draw_box an upper bound of -1. */
    if (!im.data || im.c < 3 || im.w <= 0 || im.h <= 0)
        return;
    /* Each pass draws a rectangle one pixel further in: width 2 on columns 10 to 20 draws 10 to
       20, then 11 to 19. */
    for (int i = 0; i < width; ++i)
        draw_box(im, x1 + i, y1 + i, x2 - i, y2 - i, rgb);
}

static const float reference_colours[6][3] = {{1, 0, 1}, {0, 0, 1}, {0, 1, 1},
                                              {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};

/* Spreads offset over the five gaps between the six reference colours. With 20 classes, offset 6
   gives t = 1.5, halfway between entries 1 and 2. An offset below classes keeps hi at 5 or less. */
static float blend(int component, int offset, int classes)
{
    float t = (5.0f / (float)classes) * (float)offset;
    int lo = (int)floorf(t), hi = (int)ceilf(t);
    float w = t - (float)lo;
    return (1 - w) * reference_colours[lo][component] + w * reference_colours[hi][component];
}

/* Appends with bounds: the text stops at the buffer's end. */
static void append(char *text, size_t size, const char *part)
{
    size_t used = strlen(text);
    if (used + 1 < size)
        snprintf(text + used, size - used, "%s", part);
}

void draw_detections(image im, int num, const int *ids, const box *boxes, float **probs,
                     char **names, image **font, int classes, float thresh, int width,
                     int label_size, const float *rgb)
{
    /* ids, font and rgb may be null: the text then has no number, no label is drawn, or the colour
       follows the class. */
    if (num < 1 || !im.data || classes <= 0 || !boxes || !probs || !names)
        return;
    /* Negative sizes are derived from the picture height: 720 rows give glyph size 2 and line
       width 5. */
    const int glyph_size = label_size >= 0 ? label_size : (int)((float)im.h * 0.003f);
    const int line = width >= 0 ? width : (int)ceilf((float)im.h * 0.006f);
    for (int i = 0; i < num; ++i) {
        char text[1024] = "";
        int cls = -1;
        for (int j = 0; j < classes; ++j) {
            const float p = probs[i][j];
            /* Written as a negated test so that a NaN probability is skipped too. */
            if (!(p > thresh))
                continue;
            char part[64];
            /* The first class to pass, not the likeliest, sets cls and thus the colour; later ones
               only extend the text, as in "car:88%,bus:61%". */
            if (cls >= 0)
                append(text, sizeof(text), ",");
            else
                cls = j;
            append(text, sizeof(text), names[j] ? names[j] : "");
            if (ids)
                snprintf(part, sizeof(part), "[%4d]:%.0f%%", ids[i], p * 100);
            else
                snprintf(part, sizeof(part), ":%.0f%%", p * 100);
            append(text, sizeof(text), part);
        }
        if (cls < 0)
            continue;
        float colour[3];
        if (rgb) {
            memcpy(colour, rgb, sizeof(colour));
        } else {
            /* The product is formed in 64 bits, and the remainder stays in 0 .. classes - 1 as
               blend needs; class 1 of 80 gets offset 17. */
            const int offset = (int)((long long)cls * 123457 % classes);
            colour[0] = blend(2, offset, classes);
            colour[1] = blend(1, offset, classes);
            colour[2] = blend(0, offset, classes);
        }
        /* Saturating conversions (not a number gives 0). A side beyond the
         * picture draws at its edge however far out it lies, so it is held
         * one pixel outside, where the sums of the box lines cannot
         * overflow. */
        const box b = boxes[i];
        /* Centre and size are fractions of the picture: x 0.5 and w 0.25 on 400 columns give left
           150 and right 250. */
        const int left = clamp_int(trunc_i32((b.x - b.w / 2) * (float)im.w), 0, im.w);
        const int right = clamp_int(trunc_i32((b.x + b.w / 2) * (float)im.w), -1, im.w - 1);
        const int top_edge = trunc_i32((b.y - b.h / 2) * (float)im.h);
        const int top = top_edge > 0 ? top_edge : 0;
        const int bottom = clamp_int(trunc_i32((b.y + b.h / 2) * (float)im.h), -1, im.h - 1);
        draw_box_width(im, left, top < im.h ? top : im.h, right, bottom, line, colour);
        if (font) {
            image label = get_label(font, text, glyph_size);
            /* draw_label puts it above top + line when there is room, else
             * below; from im.h + label.h on it lies below the picture. */
            const int64_t label_y = (int64_t)top + line;
            if (label_y < (int64_t)im.h + label.h)
                draw_label(im, left, (int)label_y, label, colour);
            free_image(label);
        }
    }
}
