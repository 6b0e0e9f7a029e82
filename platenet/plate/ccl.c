/* Run-based connected-component labelling with 8-connectivity: runs in
 * raster order, provisional labels merged into sets whose representative is
 * their smallest label, then components in order of their first pixel.
 * Pictures hold one byte or, bit-packed, one bit per pixel. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "platenet/plate_image.h"

#define IV_CCL_RUN_LIMIT 0x7fff

iv_ccl_t *iv_ccl_create(int max_components)
{
    if (max_components < 0)
        max_components = 0;
    const size_t head = sizeof(iv_ccl_t);
    const size_t pixels = (size_t)max_components * sizeof(int32_t);
    const size_t boxes = (size_t)max_components * 4 * sizeof(int32_t);
    iv_ccl_t *ctx = calloc(1, head + pixels + boxes);
    if (!ctx)
        return NULL;
    ctx->max_components = max_components;
    ctx->comp_pixels = (int32_t *)((char *)ctx + head);
    ctx->comp_box = (int32_t(*)[4])((char *)ctx + head + pixels);
    return ctx;
}

void iv_ccl_release(iv_ccl_t *ctx)
{
    free(ctx);
}

static void merge_labels(iv_ccl_t *c, int a, int b)
{
    int ra = c->rep[a], rb = c->rep[b];
    if (ra == rb)
        return;
    if (ra > rb) {
        int t = ra;
        ra = rb;
        rb = t;
    }
    for (int l = rb; l != -1; l = c->next[l])
        c->rep[l] = (int16_t)ra;
    c->next[c->tail[ra]] = (int16_t)rb;
    c->tail[ra] = c->tail[rb];
}

static int collect_runs(iv_ccl_t *c, const uint8_t *img, int w, int h)
{
    const int stop = (h - 1) * w - 1;
    int runs = 0;
    int i = w + 1;
    while (i < stop && runs < IV_CCL_RUN_LIMIT) {
        if (!img[i]) {
            i++;
            continue;
        }
        c->run_start[runs] = i;
        while (i < stop && img[i])
            i++;
        c->run_end[runs] = i - 1;
        runs++;
    }
    return runs;
}

/* Bit-packed pictures: rows of w/8 bytes, pixel x in bit x % 8 of byte x / 8. */
static int bit_at(const uint8_t *img, int pos)
{
    return (img[pos >> 3] >> (pos & 7)) & 1;
}

static void prepare_bits(uint8_t *img, int w, int h)
{
    const int stride = w / 8;
    for (int y = 0; y < h - 1; y++) {
        if (y > 0)
            img[y * stride] &= (uint8_t)~1u;
        img[y * stride + stride - 1] &= (uint8_t)~0x80u;
    }
    img[(h - 1) * stride] = 1; /* stop mark */
}

static int collect_bit_runs(iv_ccl_t *c, const uint8_t *img, int w, int h)
{
    const int stop = (h - 1) * w - 1;
    int runs = 0;
    int i = w + 1;
    while (i < stop && runs < IV_CCL_RUN_LIMIT) {
        if ((i & 7) == 0 && img[i >> 3] == 0) {
            i += 8;
            continue;
        }
        if (!bit_at(img, i)) {
            i++;
            continue;
        }
        c->run_start[runs] = i;
        while (i < stop && bit_at(img, i)) {
            if ((i & 7) == 0 && img[i >> 3] == 0xff && i + 8 <= stop)
                i += 8;
            else
                i++;
        }
        c->run_end[runs] = i - 1;
        runs++;
    }
    return runs;
}

static void erase_run(uint8_t *img, int bit_packed, int start, int end)
{
    if (!bit_packed) {
        memset(img + start, 0, (size_t)(end - start + 1));
        return;
    }
    for (int p = start; p <= end; p++)
        img[p >> 3] &= (uint8_t)~(1u << (p & 7));
}

static int first_pass(iv_ccl_t *c, int runs, int w)
{
    int labels = 0, cursor = 0;
    for (int k = 0; k < runs; k++) {
        const int lo = c->run_start[k] - w - 1, hi = c->run_end[k] - w + 1;
        while (cursor < k && c->run_end[cursor] < lo)
            cursor++;
        int label = -1, j = cursor;
        while (j < k && c->run_start[j] <= hi) {
            if (label < 0)
                label = c->run_label[j];
            else
                merge_labels(c, label, c->run_label[j]);
            if (c->run_end[j] >= hi)
                break;
            j++;
        }
        cursor = j;
        if (label < 0) {
            label = labels++;
            c->rep[label] = (int16_t)label;
            c->tail[label] = (int16_t)label;
            c->next[label] = -1;
        }
        c->run_label[k] = (int16_t)label;
    }
    return labels;
}

int iv_ccl(iv_ccl_t *ctx, uint8_t *img, int w, int h, int bit_packed, int min_pixels, int max_pixels,
           int erase_rejected)
{
    ctx->comp_count = ctx->run_count = ctx->pixel_total = 0;
    /* Run positions are int32: a larger picture is not labelled. */
    if (w < 3 || h < 3 || (int64_t)w * h > INT32_MAX || (bit_packed && w % 8 != 0))
        return 0;
    int runs;
    if (bit_packed) {
        prepare_bits(img, w, h);
        runs = collect_bit_runs(ctx, img, w, h);
    } else {
        for (int y = 0; y < h - 1; y++) {
            if (y > 0)
                img[y * w] = 0;
            img[y * w + w - 1] = 0;
        }
        runs = collect_runs(ctx, img, w, h);
    }
    ctx->run_count = runs;
    if (runs == 0)
        return 0;
    const int labels = first_pass(ctx, runs, w);

    /* Components in label order; their run lists (kept in `next`, which the
     * first pass no longer needs) in ascending run order. */
    int components = 0;
    for (int l = 0; l < labels; l++)
        if (ctx->rep[l] == l)
            ctx->root_index[l] = (int16_t)components++;
    for (int l = 0; l < components; l++)
        ctx->next[l] = -1;
    for (int r = runs - 1; r >= 0; r--) {
        const int comp = ctx->root_index[ctx->rep[ctx->run_label[r]]];
        ctx->run_next[r] = ctx->next[comp];
        ctx->next[comp] = (int16_t)r;
    }

    int limit = ctx->max_components;
    if (limit > IV_CCL_MAX_HEADS)
        limit = IV_CCL_MAX_HEADS;
    int kept = 0;
    for (int comp = 0; comp < components && kept < limit; comp++) {
        const int head = ctx->next[comp];
        int count = 0, x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (int r = head; r != -1; r = ctx->run_next[r]) {
            const int s = ctx->run_start[r], e = ctx->run_end[r], row = s / w;
            count += e - s + 1;
            if (s % w < x0)
                x0 = s % w;
            if (e % w > x1)
                x1 = e % w;
            if (row < y0)
                y0 = row;
            if (row > y1)
                y1 = row;
        }
        if (count >= min_pixels && count <= max_pixels) {
            ctx->comp_pixels[kept] = count;
            ctx->comp_box[kept][0] = x0;
            ctx->comp_box[kept][1] = y0;
            ctx->comp_box[kept][2] = x1;
            ctx->comp_box[kept][3] = y1;
            ctx->comp_head[kept] = (int16_t)head;
            ctx->pixel_total += count;
            kept++;
        } else if (erase_rejected) {
            for (int r = head; r != -1; r = ctx->run_next[r])
                erase_run(img, bit_packed, ctx->run_start[r], ctx->run_end[r]);
        }
    }
    ctx->comp_count = kept;
    return kept;
}
