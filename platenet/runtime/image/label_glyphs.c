/* Label glyph set decoded from the built-in glyph PNGs, and label images
 * built from a text out of it. */
#include <stdio.h>
#include <stdlib.h>

#include <stb/stb_image.h>

#include "platenet/image.h"

/* Builds a table of glyph images indexed by size and character code, and composes text labels from
   it. load_font decodes the glyphs once, get_label reads them for each text, and free_font
   releases the whole table. A label is a new image that its caller must free. */
#define GLYPH_SIZES 8
#define GLYPH_CODES 128

void free_font(image **font)
{
    if (!font)
        return;
    /* Also takes a table that load_font left half built, because calloc leaves the sizes not yet
       reached null. */
    for (int s = 0; s < GLYPH_SIZES; ++s) {
        if (!font[s])
            continue;
        for (int code = 0; code < GLYPH_CODES; ++code)
            free_image(font[s][code]);
        free(font[s]);
    }
    free(font);
}

/* Decodes one built-in glyph PNG into a 1-channel image; 0 or -1. */
static int decode_glyph(int code, int size, image *out)
{
    /* The PNG tables hold eight sizes per character from the space on: 'A' (65) at size 2 is entry
       33 * 8 + 2 = 266. */
    const int entry = (code - 32) * GLYPH_SIZES + size;
    const int len = (int)*fonts_len[entry];
    int w, h, c;
    /* The last argument forces one grey channel, whatever channel count c reports. */
    unsigned char *pixels = stbi_load_from_memory(fonts_png[entry], len, &w, &h, &c, 1);
    if (!pixels) {
        printf("Cannot load image (%d)\nSTB Reason: %s\n", len, stbi_failure_reason());
        return -1;
    }
    *out = make_image(w, h, 1);
    if (!out->data) {
        stbi_image_free(pixels);
        printf("Cannot load image (%d)\nSTB Reason: out of memory\n", len);
        return -1;
    }
    for (size_t i = 0; i < (size_t)w * h; ++i)
        out->data[i] = (float)pixels[i] * 0.003921569f;
    stbi_image_free(pixels);
    return 0;
}

image **load_font(void)
{
    image **font = calloc(GLYPH_SIZES, sizeof(*font));
    if (!font)
        return NULL;
    for (int s = 0; s < GLYPH_SIZES; ++s) {
        font[s] = calloc(GLYPH_CODES, sizeof(image));
        if (!font[s]) {
            free_font(font);
            return NULL;
        }
        /* Code 127 is never decoded and stays a zeroed, empty image, which glyph_of hands out for
           bytes of 128 and more. */
        for (int code = 32; code <= 126; ++code)
            if (decode_glyph(code, s, &font[s][code]) < 0) {
                /* The caller is told instead of the process being stopped. */
                free_font(font);
                return NULL;
            }
    }
    return font;
}

static const image *glyph_of(image **font, int size, unsigned char ch)
{
    int code = ch < 32 ? 32 : (ch >= 128 ? 127 : ch);
    return &font[size][code];
}

image get_label(image **font, const char *text, int size)
{
    image none = {0, 0, 1, NULL};
    if (!font || !text)
        return none;
    if (size < 0)
        size = 0;
    if (size > GLYPH_SIZES - 1)
        size = GLYPH_SIZES - 1;
    /* Neighbouring glyphs overlap by -dx columns: 1 at size 0, 2 at size 3, 4 at size 7. */
    const int dx = -size - 1 + (size + 1) / 2;
    int width = 0, height = 0;
    /* The first pass only measures; glyphs 10 and 12 wide at size 3 give 10 - 2 + 12 = 20. */
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        const image *g = glyph_of(font, size, *p);
        width = (width > 0 ? width + dx : width) + g->w;
        if (g->h > height)
            height = g->h;
    }
    if (width < 0)
        width = 0;
    /* The margin on each side is a quarter of the text height: 20 rows give 5. */
    const int m = (int)((float)height * 0.25f);
    image label = make_image(width + 2 * m, height + 2 * m, 1);
    if (!label.data)
        return label;
    for (size_t i = 0; i < (size_t)label.w * label.h; ++i)
        label.data[i] = 1.0f;
    int end = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        const image *g = glyph_of(font, size, *p);
        const int x0 = end > 0 ? end + dx : end;
        for (int y = 0; y < g->h && y < height; ++y)
            for (int x = 0; x < g->w; ++x) {
                const int cx = x0 + x;
                if (cx < 0 || cx >= width)
                    continue;
                /* Multiplying onto the white background lets overlapping columns keep the ink of
                   both glyphs. */
                label.data[(size_t)(y + m) * label.w + cx + m] *= g->data[(size_t)y * g->w + x];
            }
        end = x0 + g->w;
    }
    return label;
}

image get_label_sys(image **font, const char *text, int size)
{
    return get_label(font, text, size);
}
