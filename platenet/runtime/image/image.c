/* Planar float images: making, copying, channel swap, bilinear resize,
 * letter-boxing, and loading and saving through stb. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "platenet/image.h"

image make_image(int w, int h, int c)
{
    image im = {w, h, c, NULL};
    if (w <= 0 || h <= 0 || c <= 0 || (int64_t)w * h * c > (1LL << 31) / 4) {
        if (w < 0 || h < 0 || c < 0)
            im.w = im.h = im.c = 0;
        return im;
    }
    im.data = calloc((size_t)w * h * c, sizeof(float));
    return im;
}

static image empty_image(void)
{
    image im = {0, 0, 0, NULL};
    return im;
}

static size_t image_size(image im)
{
    return (size_t)im.w * im.h * im.c;
}

image copy_image(image im)
{
    image copy = make_image(im.w, im.h, im.c);
    if (copy.data && im.data)
        memcpy(copy.data, im.data, image_size(im) * sizeof(float));
    return copy;
}

void free_image(image im)
{
    free(im.data);
}

void rgbgr_image(image im)
{
    if (!im.data || im.c < 3)
        return;
    const size_t plane = (size_t)im.w * im.h;
    for (size_t i = 0; i < plane; ++i) {
        float t = im.data[i];
        im.data[i] = im.data[2 * plane + i];
        im.data[2 * plane + i] = t;
    }
}

image resize_image(image im, int w, int h)
{
    if (!im.data || w <= 0 || h <= 0)
        return empty_image();
    image resized = make_image(w, h, im.c);
    image part = make_image(w, im.h, im.c);
    if (!resized.data || !part.data) {
        free_image(part);
        free_image(resized);
        return empty_image();
    }
    const float w_scale = w > 1 ? (float)(im.w - 1) / (float)(w - 1) : 0.0f;
    const float h_scale = h > 1 ? (float)(im.h - 1) / (float)(h - 1) : 0.0f;
    for (int k = 0; k < im.c; ++k)
        for (int r = 0; r < im.h; ++r) {
            const float *src = im.data + ((size_t)k * im.h + r) * im.w;
            float *dst = part.data + ((size_t)k * im.h + r) * w;
            for (int x = 0; x < w; ++x) {
                if (x == w - 1 || im.w == 1) {
                    dst[x] = src[im.w - 1];
                    continue;
                }
                float sx = (float)x * w_scale;
                int ix = (int)sx;
                float dx = sx - (float)ix;
                dst[x] = (1 - dx) * src[ix] + dx * src[ix + 1];
            }
        }
    for (int k = 0; k < im.c; ++k)
        for (int y = 0; y < h; ++y) {
            float sy = (float)y * h_scale;
            int iy = (int)sy;
            float dy = sy - (float)iy;
            const float *row = part.data + ((size_t)k * im.h + iy) * w;
            float *dst = resized.data + ((size_t)k * h + y) * w;
            for (int x = 0; x < w; ++x)
                dst[x] = (1 - dy) * row[x];
            if (y == h - 1 || im.h == 1)
                continue;
            for (int x = 0; x < w; ++x)
                dst[x] += dy * row[x + w];
        }
    free_image(part);
    return resized;
}

/* Size of the picture inside a w x h letterbox. */
static void letterbox_size(image im, int w, int h, int *new_w, int *new_h)
{
    if ((float)w / (float)im.w < (float)h / (float)im.h) {
        *new_w = w;
        *new_h = (int)((int64_t)im.h * w / im.w);
    } else {
        *new_h = h;
        *new_w = (int)((int64_t)im.w * h / im.h);
    }
}

void letterbox_image_into(image im, int w, int h, image boxed)
{
    if (!im.data || !boxed.data || im.w <= 0 || im.h <= 0)
        return;
    int new_w, new_h;
    letterbox_size(im, w, h, &new_w, &new_h);
    image resized = resize_image(im, new_w, new_h);
    if (!resized.data)
        return;
    const int dx = (w - new_w) / 2, dy = (h - new_h) / 2;
    const int channels = im.c < boxed.c ? im.c : boxed.c;
    for (int k = 0; k < channels; ++k)
        for (int y = 0; y < new_h; ++y) {
            int by = dy + y;
            if (by < 0 || by >= boxed.h)
                continue;
            for (int x = 0; x < new_w; ++x) {
                int bx = dx + x;
                if (bx < 0 || bx >= boxed.w)
                    continue;
                boxed.data[((size_t)k * boxed.h + by) * boxed.w + bx] =
                    resized.data[((size_t)k * new_h + y) * new_w + x];
            }
        }
    free_image(resized);
}

image letterbox_image(image im, int w, int h)
{
    image boxed = make_image(w, h, im.c);
    if (!boxed.data)
        return empty_image();
    for (size_t i = 0; i < image_size(boxed); ++i)
        boxed.data[i] = 0.5f;
    letterbox_image_into(im, w, h, boxed);
    return boxed;
}

/* Pixels of `from` channels as `to` channels by stb's own rules (gray is
 * replicated, alpha dropped or set to 255, colour to gray by its luma); a new
 * buffer, or null when memory runs out. */
static unsigned char *convert_channels(const unsigned char *src, size_t n, int from, int to)
{
    unsigned char *out = malloc(n * (size_t)to);
    if (!out)
        return NULL;
    for (size_t i = 0; i < n; ++i, src += from) {
        unsigned char *d = out + i * (size_t)to;
        int gray = from >= 3 ? (src[0] * 77 + src[1] * 150 + src[2] * 29) >> 8 : src[0];
        int alpha = from == 2 ? src[1] : from == 4 ? src[3] : 255;
        if (to <= 2) {
            d[0] = (unsigned char)gray;
        } else if (from >= 3) {
            d[0] = src[0];
            d[1] = src[1];
            d[2] = src[2];
        } else {
            d[0] = d[1] = d[2] = (unsigned char)gray;
        }
        if (to == 2 || to == 4)
            d[to - 1] = (unsigned char)alpha;
    }
    return out;
}

image load_image(const char *path, int w, int h, int c)
{
    int pw = 0, ph = 0, pc = 0;
    if (!path || c < 0 || c > 4) {
        printf("Cannot load image \"%s\"\nSTB Reason: %s\n", path ? path : "(null)",
               "unsupported channel count");
        return empty_image();
    }
    /* stb converts the channels of a 16-bit PNM as if it held bytes, then
     * reads past that buffer: 16-bit pictures come in with their own channels
     * and are converted here. */
    int own_channels = c != 0 && stbi_is_16_bit(path);
    unsigned char *pixels = stbi_load(path, &pw, &ph, &pc, own_channels ? 0 : c);
    if (!pixels) {
        /* The caller gets an empty image rather than a stopped process. */
        printf("Cannot load image \"%s\"\nSTB Reason: %s\n", path, stbi_failure_reason());
        return empty_image();
    }
    if (own_channels && pc != c) {
        unsigned char *converted = convert_channels(pixels, (size_t)pw * ph, pc, c);
        stbi_image_free(pixels);
        if (!converted) {
            printf("Cannot load image \"%s\"\nSTB Reason: out of memory\n", path);
            return empty_image();
        }
        pixels = converted; /* stbi_image_free is free() */
    }
    if (c)
        pc = c;
    image im = make_image(pw, ph, pc);
    if (!im.data) {
        stbi_image_free(pixels);
        printf("Cannot load image \"%s\"\nSTB Reason: out of memory\n", path);
        return empty_image();
    }
    const size_t plane = (size_t)pw * ph;
    for (int k = 0; k < pc; ++k)
        for (size_t i = 0; i < plane; ++i)
            im.data[k * plane + i] = (float)pixels[i * pc + k] * 0.003921569f;
    stbi_image_free(pixels);
    if (w && h && (w != im.w || h != im.h)) {
        image resized = resize_image(im, w, h);
        free_image(im);
        return resized;
    }
    return im;
}

image load_image_color(const char *path, int w, int h)
{
    return load_image(path, w, h, 3);
}

int save_image(image im, const char *name)
{
    char file[256];
    int n = snprintf(file, sizeof(file), "%s.png", name);
    if (n < 0 || (size_t)n >= sizeof(file)) {
        printf("Failed to write image %s.png: name too long\n", name);
        return -1;
    }
    if (!im.data || im.w <= 0 || im.h <= 0 || im.c <= 0 || im.c > 4) {
        printf("Failed to write image %s\n", file);
        return -1;
    }
    const size_t plane = (size_t)im.w * im.h;
    unsigned char *bytes = malloc(plane * im.c);
    if (!bytes) {
        printf("Failed to write image %s\n", file);
        return -1;
    }
    for (int k = 0; k < im.c; ++k)
        for (size_t i = 0; i < plane; ++i) {
            float v = im.data[k * plane + i];
            v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
            bytes[i * im.c + k] = (unsigned char)(v * 255);
        }
    int ok = stbi_write_png(file, im.w, im.h, im.c, bytes, im.w * im.c);
    free(bytes);
    if (!ok) {
        printf("Failed to write image %s\n", file);
        return -1;
    }
    return 0;
}

int show_image(image im, const char *name)
{
    printf("Not compiled with OpenCV, saving to %s.png ...\n", name);
    return save_image(im, name);
}
