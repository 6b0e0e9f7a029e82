/* Reading a plate: the region (given, whole picture or found by the plate
 * network), its cut-out, the sub-label and character networks and the
 * decoding of the character detections. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/fixed_point.h"
#include "platenet/box.h"
#include "platenet/detection.h"
#include "platenet/image.h"
#include "platenet/platerec.h"
#include "plate/platerec_internal.h"

/* Finds the plate region, reads the characters in it and leaves the result in the handle.
   iv_platerec_process settles roi_box, packs the region's planes into the work buffer, runs the
   optional count network for a sub-label and then the character network, whose decoded boxes go to
   iv_platerec_postprocess. iv_platerec_process_net starts later: it works out the region's
   geometry only and decodes what the networks already hold, so they must have run on that region
   before. roi_w and roi_h have to be set before decoding, since boxes are scaled to them. Cut-out,
   region and results all live in the handle, so it carries one read at a time. */
typedef struct plate_candidate {
    int cls;
    float score;
    int box[4];
} plate_candidate;

/* Leaves a complete "nothing read" result: text "--", plate_type -1 and an empty region.
   detect_time is not touched, so the time spent on a search that found nothing remains reported. */
static void no_plate(iv_platerec_t *h)
{
    memset(h->roi_box, 0, sizeof h->roi_box);
    h->plate_score = 0;
    h->roi_w = h->roi_h = 0;
    h->sub_idx = -1;
    h->plate_type = -1;
    h->num_chars = 0;
    snprintf(h->text, sizeof h->text, "--");
    h->read_time = 0;
}

static int clampi(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static int64_t max64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

/* The box widened by the margin and clamped to the picture, in 64 bits:
 * the caller's corners and margin may lie anywhere in the int32 range. */
static void widen_region(iv_platerec_t *h, const int32_t *box, int w, int hh)
{
    /* Corners are inclusive. With margin 4 and a picture 100 wide, x from 2 to 97 becomes 0 to 99.
       Left and top are limited only from below, right and bottom only from above, so a box wholly
       outside ends up with its corners crossed, which region_size turns into the no-plate result. */
    const int64_t margin = h->margin;
    h->roi_box[0] = clamp_i32(max64(box[0] - margin, 0));
    h->roi_box[1] = clamp_i32(max64(box[1] - margin, 0));
    h->roi_box[2] = clamp_i32(min64(box[2] + margin, (int64_t)w - 1));
    h->roi_box[3] = clamp_i32(min64(box[3] + margin, (int64_t)hh - 1));
}

/* Entries a region or yolo last layer can yield: for yolo the boxes of all
 * its yolo layers, not the last layer's only. */
static int detection_capacity(const network *net)
{
    const layer *last = &net->layers[net->n - 1];
    /* A region layer yields n entries for each cell: 13 x 13 cells with n 5 need room for 845. */
    if (last->type == REGION)
        return last->w * last->h * ((const region_params *)last->params)->n;
    return yolo_detection_capacity(net);
}

/* All rows share the single scores block: rows[i] points at its classes + 1 floats, the last being
   the detection's own score. The row pointers are therefore not freed one by one. */
typedef struct detections {
    int capacity, classes, count;
    box *boxes;
    float **rows;
    float *scores;
} detections;

static int detections_alloc(detections *d, int capacity, int classes)
{
    /* Clearing first lets detections_free run after a partly failed allocation, and leaves count 0
       when decode returns early for a capacity of 0, which is not an error. */
    memset(d, 0, sizeof *d);
    d->capacity = capacity;
    d->classes = classes;
    if (capacity <= 0)
        return 0;
    d->boxes = calloc((size_t)capacity, sizeof *d->boxes);
    d->rows = calloc((size_t)capacity, sizeof *d->rows);
    d->scores = calloc((size_t)capacity * ((size_t)classes + 1), sizeof *d->scores);
    if (!d->boxes || !d->rows || !d->scores)
        return -1;
    for (int i = 0; i < capacity; i++)
        d->rows[i] = d->scores + (size_t)i * ((size_t)classes + 1);
    return 0;
}

static void detections_free(detections *d)
{
    free(d->boxes);
    free(d->rows);
    free(d->scores);
}

/* Runs the region or yolo decoder of net's last layer. */
static void decode(const network *net, detections *d, int w, int h, float thresh, int letter)
{
    const layer *last = &net->layers[net->n - 1];
    if (d->capacity <= 0)
        return;
    /* letter must match how the input was fitted to the network, or the boxes are mapped back
       wrongly: plate_input letterboxes and passes 1 here, run_on_cutout stretches and goes with 0. */
    if (last->type == REGION)
        d->count = get_region_boxes(last, w, h, net->w, net->h, thresh, d->rows, d->boxes, 0, 1, letter);
    else
        d->count = get_yolo_detections(net, w, h, net->w, net->h, thresh, d->rows, d->boxes, 1, letter);
}

/* The cut-out as a 1/255-scaled image; no data when it is too large for
 * one. */
static image scaled_cutout(const iv_platerec_t *h)
{
    const size_t n = (size_t)h->roi_w * (size_t)h->roi_h;
    image im = make_image(h->roi_w, h->roi_h, 3);
    if (!im.data)
        return im;
    /* The planes are packed for the present region, each roi_w * roi_h bytes after the last and
       not spaced by capacity, so one running index covers all three. */
    for (size_t i = 0; i < 3 * n; i++)
        im.data[i] = h->rgb[i] * 0.0039215684f;
    return im;
}

static float *run_on_cutout(network *net, const iv_platerec_t *h)
{
    image im = scaled_cutout(h);
    if (!im.data)
        return NULL;
    /* The cut-out is stretched to the network's size without keeping its aspect ratio, which is
       why the characters are decoded with letter 0. */
    image sized = resize_image(im, net->w, net->h);
    float *out = network_predict(net, sized.data);
    free_image(sized);
    free_image(im);
    return out;
}

static void best_sub_label(iv_platerec_t *h, const float *out)
{
    /* Stays -1 if top_k stores no index, and the score is then 0 instead of a read before the
       output's start. */
    int idx = -1;
    top_k(out, h->count_net->outputs, 1, &idx);
    h->sub_idx = idx;
    h->sub_score = idx >= 0 ? out[idx] : 0;
}

int platerec_read_characters(iv_platerec_t *h)
{
    network *net = h->ocr_net;
    detections d;
    int result = -1;
    int32_t *ints = NULL;
    if (detections_alloc(&d, detection_capacity(net), h->classes) < 0)
        goto done;
    /* The low threshold lets weak detections through on purpose of the later filter:
       iv_platerec_postprocess drops scores under 0.3 together with its shape tests. */
    decode(net, &d, h->roi_w, h->roi_h, 0.01f, 0);
    do_nms_obj(d.boxes, d.rows, d.count, h->classes, 0.2f);
    /* At least one element is requested because calloc of size 0 may return null, which would look
       like a failure. With no detections the post-processing still runs and resets the handle's
       result. */
    ints = calloc((size_t)(d.count > 0 ? d.count : 1) * 4, sizeof *ints);
    float *rows = calloc((size_t)(d.count > 0 ? d.count : 1) * ((size_t)h->classes + 1), sizeof *rows);
    if (!ints || !rows) {
        /* rows is declared after the first jump to done, so it has no value there on that path; it
           is freed at its own exits and not under the label. */
        free(rows);
        goto done;
    }
    for (int i = 0; i < d.count; i++) {
        box2int(d.boxes[i], ints + 4 * i, h->roi_w, h->roi_h);
        /* iv_platerec_postprocess steps through one block by classes + 1 floats, so each row is
           copied through its pointer into a tightly packed array. */
        memcpy(rows + (size_t)i * ((size_t)h->classes + 1), d.rows[i], ((size_t)h->classes + 1) * sizeof *rows);
    }
    result = iv_platerec_postprocess(h, ints, rows, d.count, h->roi_w, h->roi_h, NULL, NULL);
    free(rows);
done:
    free(ints);
    detections_free(&d);
    return result;
}

/* The network's input from the picture, for the plate network. */
static image plate_input(const network *net, const uint8_t *picture, int w, int h, int ssd)
{
    const int c = net->c;
    image in = make_image(w, h, c);
    if (!in.data)
        return in;
    /* The picture is planar, so a network with fewer than three channels simply gets the first c
       planes. */
    const size_t values = (size_t)w * (size_t)h * (size_t)c;
    for (size_t i = 0; i < values; i++)
        in.data[i] = picture[i];
    const int same = w == net->w && h == net->h;
    if (ssd) {
        image sized = same ? in : resize_image(in, net->w, net->h);
        if (!same)
            free_image(in);
        if (c == 3)
            rgbgr_image(sized);
        /* Maps bytes from 0..255 to about -1..1: 0 gives -1 and 255 gives 1. */
        for (int i = 0; i < sized.w * sized.h * sized.c; i++)
            sized.data[i] = (sized.data[i] - 127.5f) * 0.007843138f;
        return sized;
    }
    image boxed = in;
    if (!same) {
        boxed = make_image(net->w, net->h, c);
        /* letterbox_image_into fills only the part the scaled picture covers. The borders keep
           127.5, which the scaling below turns into about 0.5, a mid grey. */
        for (int i = 0; i < net->w * net->h * c; i++)
            boxed.data[i] = 127.5f;
        letterbox_image_into(in, net->w, net->h, boxed);
        free_image(in);
    }
    for (int i = 0; i < boxed.w * boxed.h * boxed.c; i++)
        boxed.data[i] *= 0.0039215684f;
    return boxed;
}

static int plate_candidates(network *net, const uint8_t *picture, int w, int h, plate_candidate *out)
{
    const layer *last = &net->layers[net->n - 1];
    const int ssd = last->type == SSD_DETECTION;
    image in = plate_input(net, picture, w, h, ssd);
    if (!in.data) {
        free_image(in);
        return 0;
    }
    const float *pred = network_predict(net, in.data);
    free_image(in);
    if (!pred)
        return 0;
    int kept = 0;
    if (ssd) {
        int32_t total;
        /* The first four bytes hold the record count as an integer, not a float, hence the memcpy.
           Records are 7 floats each and start at float 7, since the count takes up a whole
           record's place. */
        memcpy(&total, pred, sizeof total);
        for (int j = 0; j < total && kept < IV_PLATEREC_MAX_PLATES; j++) {
            const float *row = pred + 7 * (j + 1);
            /* Written as a negated comparison so that a score that is not a number is dropped too. */
            if (!(row[2] >= 0.15f))
                continue;
            plate_candidate *p = &out[kept++];
            /* Saturating conversions: a label or corner that is not a
             * number gives 0. */
            const int32_t label = trunc_i32(row[1]);
            /* Label 0 becomes -1, which choose_plate refuses. The test keeps the subtraction from
               overflowing at INT32_MIN. */
            p->cls = label > INT32_MIN ? label - 1 : label;
            p->score = row[2];
            /* Corners arrive as fractions of the picture: at width 640, 0.25 gives 160, and a
               right edge of 1.2 gives 768, cut to 639. Right and bottom have no lower limit, so a
               box beyond the top gets a height of 0 or less and choose_plate drops it. */
            p->box[0] = clampi(trunc_i32(row[3] * w + 0.5f), 0, w - 1 > 0 ? w - 1 : 0);
            p->box[1] = clampi(trunc_i32(row[4] * h + 0.5f), 0, h - 1 > 0 ? h - 1 : 0);
            p->box[2] = clampi(trunc_i32(row[5] * w + 0.5f), INT32_MIN, w - 1);
            p->box[3] = clampi(trunc_i32(row[6] * h + 0.5f), INT32_MIN, h - 1);
        }
        return kept;
    }
    if (last->type != REGION && last->type != YOLO)
        return 0;
    const int classes = platerec_last_layer_classes(net);
    detections d;
    if (detections_alloc(&d, detection_capacity(net), classes) == 0) {
        decode(net, &d, w, h, 0.15f, 1);
        do_nms_sort(d.boxes, d.rows, d.count, classes, 0.3f);
        /* One box can give several candidates, one for each class above the threshold. Both loops
           stop at IV_PLATEREC_MAX_PLATES, the size of the caller's array, so the first ones found
           are kept, not the best. */
        for (int i = 0; i < d.count && kept < IV_PLATEREC_MAX_PLATES; i++)
            for (int k = 0; k < classes && kept < IV_PLATEREC_MAX_PLATES; k++) {
                if (!(d.rows[i][k] > 0.15f))
                    continue;
                plate_candidate *p = &out[kept++];
                p->cls = k;
                p->score = d.rows[i][k];
                box2int(d.boxes[i], p->box, w, h);
            }
    }
    detections_free(&d);
    return kept;
}

/* The widest product of size and score among the acceptable candidates; a
 * candidate of no height is never acceptable. -1 when none. */
static int choose_plate(const plate_candidate *c, int n, int h)
{
    int best = -1;
    float best_product = 0;
    for (int i = 0; i < n; i++) {
        const int64_t cw = (int64_t)c[i].box[2] - c[i].box[0], ch = (int64_t)c[i].box[3] - c[i].box[1];
        /* ch <= 0 must be tested before the division. The ratio is an integer division, so 239 x
           40 gives 5 and passes while 240 x 40 gives 6 and is refused. In a picture 480 high the
           box must be lower than 240. */
        if (!(c[i].score > 0.15f) || c[i].cls < 0 || ch <= 0 || ch >= h / 2 || cw / ch > 5)
            continue;
        const float product = (float)cw * (float)ch * c[i].score;
        /* 150 x 50 at score 0.6 gives 4500 and beats 200 x 40 at 0.5 with 4000. The strict
           comparison keeps the earlier of two equals, and starting from 0 it also rules out boxes
           without a positive width. */
        if (product > best_product) {
            best_product = product;
            best = i;
        }
    }
    return best;
}

/* roi_w and roi_h from roi_box; 0, or -1 after the no-plate result when
 * nothing of the region lies inside the picture or when it holds more than
 * INT_MAX pixels (its planes are int-sized). */
static int region_size(iv_platerec_t *h)
{
    /* Both corners belong to the region, hence the + 1: 10 to 109 is 100 pixels. An empty
       picture's right edge of -1 gives 0 and is refused. */
    const int64_t roi_w = (int64_t)h->roi_box[2] - h->roi_box[0] + 1;
    const int64_t roi_h = (int64_t)h->roi_box[3] - h->roi_box[1] + 1;
    if (roi_w < 1 || roi_h < 1 || roi_w * roi_h > INT32_MAX) {
        no_plate(h);
        return -1;
    }
    h->roi_w = (int)roi_w;
    h->roi_h = (int)roi_h;
    return 0;
}

/* Sets roi_box and the region size for process and process_net; 0 on
 * success, -1 after the no-plate result. */
static int settle_region(iv_platerec_t *h, const uint8_t *picture, int w, int hh, const int32_t *roi,
                         double *t0)
{
    if (roi) {
        /* Four zeros are the caller's way of saying that no plate was found, not a one-pixel
           region. */
        if (roi[0] == 0 && roi[1] == 0 && roi[2] == 0 && roi[3] == 0) {
            no_plate(h);
            return -1;
        }
        widen_region(h, roi, w, hh);
        h->plate_score = 1.0f;
        h->detect_time = 0;
    } else if (!h->plate_net || !picture) {
        h->roi_box[0] = h->roi_box[1] = 0;
        h->roi_box[2] = w > 0 ? w - 1 : -1;
        h->roi_box[3] = hh > 0 ? hh - 1 : -1;
        h->detect_time = 0;
    } else {
        plate_candidate cands[IV_PLATEREC_MAX_PLATES];
        const int n = plate_candidates(h->plate_net, picture, w, hh, cands);
        const int best = choose_plate(cands, n, hh);
        /* Stored before the no-plate exit so a fruitless search is timed as well. On success *t0
           is restarted below, which keeps the search out of read_time. */
        h->detect_time = (float)(get_time() - *t0);
        if (best < 0) {
            no_plate(h);
            return -1;
        }
        widen_region(h, cands[best].box, w, hh);
        h->plate_score = cands[best].score;
        *t0 = get_time();
    }
    return region_size(h);
}

int iv_platerec_process(iv_platerec_t *h, const uint8_t *picture, int w, int hh, const int32_t *roi)
{
    if (!h || !h->ocr_net || !picture)
        return -1;
    double t0 = get_time();
    if (!roi && h->plate_net && (w < 0 || hh < 0)) {
        /* The picture is already of the plate network's input size. */
        w = h->plate_net->w;
        hh = h->plate_net->h;
    }
    if (settle_region(h, picture, w, hh, roi, &t0) < 0)
        return -1;
    const int area = h->roi_w * h->roi_h; /* at most INT_MAX, see region_size */
    if (area > h->capacity && platerec_grow_buffer(h, area) < 0)
        return -1;
    const int x0 = h->roi_box[0], y0 = h->roi_box[1];
    /* Source rows are w bytes apart and planes w * hh, while the copy is packed to the region.
       With w 640, x0 100 and y0 50, the first row is read from offset 32100. */
    for (int c = 0; c < 3; c++)
        for (int row = 0; row < h->roi_h; row++)
            memcpy(h->rgb + (size_t)c * area + (size_t)row * h->roi_w,
                   picture + (size_t)c * w * hh + (size_t)(y0 + row) * w + x0, (size_t)h->roi_w);
    if (h->mode == 0)
        iv_convert_rgb888p2gray(h->rgb, h->grey, h->roi_w, h->roi_h);
    if (h->count_net) {
        const float *out = run_on_cutout(h->count_net, h);
        if (out)
            best_sub_label(h, out);
    } else {
        h->sub_idx = -1;
    }
    int result = 0;
    if (h->mode == 1) {
        /* The returned pointer only tells whether the run succeeded; platerec_read_characters
           decodes from the network's own layers. */
        if (!run_on_cutout(h->ocr_net, h))
            return -1;
        result = platerec_read_characters(h);
    } else {
        /* A region 256 wide still uses block 17, one of 257 uses 27. */
        const int block = h->roi_w <= 256 ? 17 : 27;
        iv_adaptive_threshold(h->grey, h->binary, h->roi_w, h->roi_h, block, 2);
        iv_ccl(h->ccl, h->binary, h->roi_w, h->roi_h, 0, 8, area, 0);
        h->skew_angle = 0;
        /* The reader hook runs last because it gets nothing but the handle: grey, binary and the
           component data must be filled by then. Without a hook the result is 0. */
        result = h->reader ? h->reader(h) : 0;
    }
    h->read_time = (float)(get_time() - t0);
    return result;
}

int iv_platerec_process_net(iv_platerec_t *h, int w, int hh, const int32_t *roi)
{
    if (!h || !h->ocr_net || h->mode != 1)
        return -1;
    double t0 = get_time();
    if (roi && roi[0] == 0 && roi[1] == 0 && roi[2] == 0 && roi[3] == 0) {
        no_plate(h);
        return -1;
    }
    if (roi) {
        /* The margin is applied here as well, so the networks must have been run on the widened
           region. w and hh are the size of the picture it was cut from and serve only to clamp it. */
        widen_region(h, roi, w, hh);
        h->plate_score = 1.0f;
    } else {
        h->roi_box[0] = h->roi_box[1] = 0;
        h->roi_box[2] = w > 0 ? w - 1 : -1;
        h->roi_box[3] = hh > 0 ? hh - 1 : -1;
    }
    h->detect_time = 0;
    if (region_size(h) < 0)
        return -1;
    if (h->count_net && h->count_net->output) {
        /* The last layer's output is always planned as flt32. */
        best_sub_label(h, (const float *)h->count_net->output);
    }
    const int result = platerec_read_characters(h);
    h->read_time = (float)(get_time() - t0);
    return result;
}
