/* Build-time generator of the label glyph set: renders the printable ASCII
 * characters of a TrueType font at eight heights, encodes each glyph as a
 * grey PNG (white background, dark strokes) and writes them as C arrays with
 * the pointer tables fonts_png and fonts_len. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb/stb_truetype.h>

/* Exported by libstb; not declared by its header outside the implementation. */
unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x,
                                     int y, int n, int *out_len);

static const int glyph_heights[8] = {11, 22, 32, 43, 53, 64, 74, 84};

static unsigned char *read_file(const char *path, long *size)
{
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return NULL;
    unsigned char *data = NULL;
    if (fseek(fp, 0, SEEK_END) == 0) {
        long n = ftell(fp);
        if (n > 0 && fseek(fp, 0, SEEK_SET) == 0) {
            data = malloc((size_t)n);
            if (data && fread(data, 1, (size_t)n, fp) != (size_t)n) {
                free(data);
                data = NULL;
            }
            *size = n;
        }
    }
    fclose(fp);
    return data;
}

/* Renders one character into a new grey canvas of the glyph height; returns
 * its PNG bytes (caller frees) or null. */
static unsigned char *render_glyph(const stbtt_fontinfo *font, int code, int height,
                                   int *png_len)
{
    float scale = stbtt_ScaleForPixelHeight(font, (float)height);
    int ascent, descent, gap, advance, bearing;
    stbtt_GetFontVMetrics(font, &ascent, &descent, &gap);
    stbtt_GetCodepointHMetrics(font, code, &advance, &bearing);
    int width = (int)(advance * scale + 0.5f);
    if (width < 1)
        width = 1;
    int baseline = (int)(ascent * scale + 0.5f);
    int x0, y0, x1, y1;
    stbtt_GetCodepointBitmapBox(font, code, scale, scale, &x0, &y0, &x1, &y1);
    unsigned char *coverage = calloc((size_t)width * height, 1);
    unsigned char *grey = malloc((size_t)width * height);
    if (!coverage || !grey) {
        free(grey);
        free(coverage);
        return NULL;
    }
    int gw = x1 - x0, gh = y1 - y0;
    if (gw > 0 && gh > 0) {
        unsigned char *bitmap = calloc((size_t)gw * gh, 1);
        if (bitmap) {
            stbtt_MakeCodepointBitmap(font, bitmap, gw, gh, gw, scale, scale, code);
            int left = (int)(bearing * scale + 0.5f);
            for (int y = 0; y < gh; ++y)
                for (int x = 0; x < gw; ++x) {
                    int cx = left + x, cy = baseline + y0 + y;
                    if (cx >= 0 && cx < width && cy >= 0 && cy < height)
                        coverage[cy * width + cx] = bitmap[y * gw + x];
                }
            free(bitmap);
        }
    }
    for (int i = 0; i < width * height; ++i)
        grey[i] = (unsigned char)(255 - coverage[i]);
    unsigned char *png = stbi_write_png_to_mem(grey, width, width, height, 1, png_len);
    free(grey);
    free(coverage);
    return png;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s font.ttf out.c\n", argv[0]);
        return 2;
    }
    long size = 0;
    unsigned char *ttf = read_file(argv[1], &size);
    if (!ttf) {
        fprintf(stderr, "cannot read font %s\n", argv[1]);
        return 1;
    }
    stbtt_fontinfo font;
    if (!stbtt_InitFont(&font, ttf, stbtt_GetFontOffsetForIndex(ttf, 0))) {
        fprintf(stderr, "not a TrueType font: %s\n", argv[1]);
        free(ttf);
        return 1;
    }
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        free(ttf);
        return 1;
    }
    fprintf(out, "/* Generated from %s: label glyph PNGs, 95 characters x 8 sizes. */\n",
            strrchr(argv[1], '/') ? strrchr(argv[1], '/') + 1 : argv[1]);
    int failed = 0;
    for (int code = 32; code <= 126 && !failed; ++code)
        for (int s = 0; s < 8 && !failed; ++s) {
            int len = 0;
            unsigned char *png = render_glyph(&font, code, glyph_heights[s], &len);
            if (!png) {
                failed = 1;
                break;
            }
            fprintf(out, "const unsigned char __%03d_%d_png[%d] = {", code, s, len);
            for (int i = 0; i < len; ++i)
                fprintf(out, "%s%s%d", i ? "," : "", i % 24 ? "" : "\n", png[i]);
            fprintf(out, "};\nconst unsigned int __%03d_%d_len = %d;\n", code, s, len);
            free(png);
        }
    fprintf(out, "const unsigned char *const fonts_png[760] = {\n");
    for (int code = 32; code <= 126; ++code)
        for (int s = 0; s < 8; ++s)
            fprintf(out, "__%03d_%d_png,%s", code, s, s == 7 ? "\n" : "");
    fprintf(out, "};\nconst unsigned int *const fonts_len[760] = {\n");
    for (int code = 32; code <= 126; ++code)
        for (int s = 0; s < 8; ++s)
            fprintf(out, "&__%03d_%d_len,%s", code, s, s == 7 ? "\n" : "");
    fprintf(out, "};\n");
    if (fclose(out) != 0)
        failed = 1;
    free(ttf);
    if (failed) {
        fprintf(stderr, "glyph generation failed\n");
        remove(argv[2]);
        return 1;
    }
    return 0;
}
