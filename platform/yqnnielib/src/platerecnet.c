/* Plate network stand-in. Two modes: scripted (tests choose each box's
 * reading by its left edge: a text, or character detections that the plate
 * post-processing turns into one) and file-checking (a reader is created
 * when its files can be opened and reads no plate: this host has no neural
 * engine).
 * Every call is logged:
 *   create "<ocr>" "<count>"|NULL "<data>" "<sub>"|NULL -> h<N>|NULL
 *   process h<N>|NULL frame=0x<addr> box=<x0>,<x1>,<y0>,<y1>
 *   release h<N>|NULL */
#include "yqnnielib.h"
#include "yqnnielib_script.h"

#include "postprocess.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define TEXT_MAX 80
/* Counts the terminating zero, so 63 bytes of text fit. It must not exceed TEXT_MAX, because
   processing copies whole buffers of this size into the reader's. */
#define SCRIPT_TEXT_MAX 64
#define MAX_PLATES 64
#define MAX_DETECTIONS 64

/* What a handle points to. The texts handed to callers live in its two buffers, so the next
   reading on the same handle overwrites them and release ends them. */
typedef struct {
    int id;
    void *pp; /* post-processing from the data files, or NULL */
    char text[TEXT_MAX];
    char sub_text[TEXT_MAX];
} reader;

/* One table entry, keyed by x0. It holds either a text or detections, since plate_slot empties it
   before each refill; num_det above zero selects the detections, and with neither set the box
   reads nothing. */
typedef struct {
    int32_t x0;
    int has_text, has_sub;
    char text[SCRIPT_TEXT_MAX];
    char sub_text[SCRIPT_TEXT_MAX];
    int32_t corr, l_idx;
    /* scripted character detections instead of a text */
    int num_det, row_len;
    /* Heap copies owned by the entry and freed by clear_plate: 4 * num_det integers here and
       row_len * num_det floats in scores. */
    int32_t *boxes;
    float *scores;
} scripted_plate;

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static int scripted;
static int fail_create;
static int delay_ms;
/* Only ever goes up, even across yqnnie_script_begin, so the log does not give two readers the
   same number in a run. */
static int next_id = 1;
static int live;
static scripted_plate plates[MAX_PLATES];
static int num_plates;
static char *log_text;
static size_t log_len, log_cap;

/* Appends one line to the log; call with state_lock held. */
static void log_line(const char *format, ...)
{
    char line[1200];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    /* vsnprintf returns the length the full line would have had, so a line of 1200 bytes or more
       is cut to the 1199 that were stored. */
    size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    /* The 2 leaves room for the newline and the terminating zero. A first line of 100 bytes gives
       a buffer of 4096 + 100; later growth doubles the capacity and adds len, so one step is
       enough. */
    if (log_len + len + 2 > log_cap) {
        size_t cap = (log_cap ? log_cap * 2 : 4096) + len;
        /* The result goes to a separate pointer because a failed realloc leaves the old block
           valid; the log then stays as it was and this line is dropped. */
        char *grown = realloc(log_text, cap);
        if (!grown)
            return;
        log_text = grown;
        log_cap = cap;
    }
    memcpy(log_text + log_len, line, len);
    log_len += len;
    log_text[log_len++] = '\n';
    log_text[log_len] = 0;
}

/* A path as the log shows it: quoted, or NULL. */
static const char *quoted(char *buf, size_t size, const char *path)
{
    if (!path)
        return "NULL";
    /* With the 260-byte buffers of the caller, a path of up to 257 bytes keeps both quotes; a
       longer one is cut and loses its closing quote. */
    snprintf(buf, size, "\"%s\"", path);
    return buf;
}

/* A NULL path counts as unreadable. This runs while platerecnet_nnie_create holds state_lock, so
   it must not take that lock itself. */
int yqnnie_readable(const char *path)
{
    FILE *f = path ? fopen(path, "rb") : NULL;
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

void *platerecnet_nnie_create(const char *ocr_weight_file, const char *count_weight_file,
                              const char *data_file, const char *data_sub_file)
{
    pthread_mutex_lock(&state_lock);
    /* Scripted creation looks only at fail_create and needs no files. Otherwise the weight and
       data files must open, and the count file too when one is given; the sub-label file does not
       decide the outcome. */
    int ok = scripted ? !fail_create
                      : yqnnie_readable(ocr_weight_file) && yqnnie_readable(data_file) &&
                            (!count_weight_file || yqnnie_readable(count_weight_file));
    reader *r = ok ? calloc(1, sizeof *r) : NULL;
    char q[4][260], handle[16] = "NULL";
    if (r) {
        /* May be NULL without failing the creation: the reader then still gives scripted texts,
           but reads nothing from scripted detections. */
        r->pp = yqnnie_pp_open(data_file, data_sub_file);
        r->id = next_id++;
        live++;
        snprintf(handle, sizeof handle, "h%d", r->id);
    }
    log_line("create %s %s %s %s -> %s", quoted(q[0], sizeof q[0], ocr_weight_file),
             quoted(q[1], sizeof q[1], count_weight_file), quoted(q[2], sizeof q[2], data_file),
             quoted(q[3], sizeof q[3], data_sub_file), handle);
    pthread_mutex_unlock(&state_lock);
    return r;
}

/* Call with a positive ms only: a negative one makes nanosleep fail each time and the loop would
   not end. For 1500 the request is 1 s and 500000000 ns; after a signal, nanosleep stores the time
   left in ts and the loop sleeps on. */
static void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

const char *platerecnet_nnie_process(void *handle, uint64_t frame, int32_t x0, int32_t x1,
                                     int32_t y0, int32_t y1, int32_t *corr, int32_t *l_idx,
                                     const char **sub_text)
{
    reader *r = handle;
    pthread_mutex_lock(&state_lock);
    if (r)
        log_line("process h%d frame=0x%llx box=%d,%d,%d,%d", r->id, (unsigned long long)frame,
                 x0, x1, y0, y1);
    else
        log_line("process NULL frame=0x%llx box=%d,%d,%d,%d", (unsigned long long)frame, x0, x1,
                 y0, y1);
    /* Read under the lock but slept after the unlock, so calls on several threads wait side by
       side. Outside the scripted mode a leftover delay is ignored. */
    int delay = scripted ? delay_ms : 0;
    const scripted_plate *found = NULL;
    /* plate_slot keeps x0 unique, so at most one entry matches. The pointer into the table may be
       used only until the unlock, since another thread can then clear or refill the entry. */
    for (int i = 0; scripted && i < num_plates; i++)
        if (plates[i].x0 == x0)
            found = &plates[i];
    const char *result = NULL;
    if (r && found && found->num_det > 0) {
        const char *label = NULL;
        int32_t roi_w = x1 - x0, roi_h = y1 - y0;
        /* The row length must be the class count plus one for the detection's own score, so 36
           classes need rows of 37 floats. This is checked before the rows are read, and an empty
           box gives no plate. */
        if (r->pp && found->row_len == yqnnie_pp_classes(r->pp) + 1 && roi_w > 0 && roi_h > 0 &&
            yqnnie_pp_read(r->pp, found->boxes, found->scores, found->num_det, roi_w, roi_h,
                           r->text, TEXT_MAX, corr, l_idx, &label) == 0) {
            /* The label is copied into the reader, so that the caller's pointer follows the same
               lifetime as the main text. */
            snprintf(r->sub_text, TEXT_MAX, "%s", label ? label : "");
            *sub_text = label ? r->sub_text : NULL;
            result = r->text;
        }
    } else if (r && found && found->has_text) {
        /* Copies the full 64 bytes, terminating zero included; the entry was zeroed before its
           text was stored, so the tail is zero as well. */
        memcpy(r->text, found->text, SCRIPT_TEXT_MAX);
        memcpy(r->sub_text, found->sub_text, SCRIPT_TEXT_MAX);
        *corr = found->corr;
        *l_idx = found->l_idx;
        *sub_text = found->has_sub ? r->sub_text : NULL;
        result = r->text;
    }
    pthread_mutex_unlock(&state_lock);
    if (delay > 0)
        sleep_ms(delay);
    return result;
}

int platerecnet_nnie_release(void *handle)
{
    reader *r = handle;
    pthread_mutex_lock(&state_lock);
    if (r) {
        /* The number is read for the log before the reader is freed below. */
        log_line("release h%d", r->id);
        live--;
    } else {
        log_line("release NULL");
    }
    pthread_mutex_unlock(&state_lock);
    if (r)
        yqnnie_pp_close(r->pp);
    free(r);
    return r ? 0 : -1;
}

/* ---- test controls ---------------------------------------------------- */

static void clear_plate(scripted_plate *p)
{
    /* Either pointer may be NULL, as in a text entry or an unused one, and free accepts that. The
       memset then keeps a second clear from freeing them again. */
    free(p->boxes);
    free(p->scores);
    memset(p, 0, sizeof *p);
}

/* The emptied entry of x0 (new or replaced); NULL when the table is full.
 * Call with state_lock held. */
static scripted_plate *plate_slot(int32_t x0)
{
    int i = 0;
    while (i < num_plates && plates[i].x0 != x0)
        i++;
    /* Reached only when 64 other edges are stored; an edge already in the table can still be
       replaced when it is full. With edges 10 and 20 stored, 20 returns entry 1, while 30 takes
       entry 2 and raises the count to 3. */
    if (i == MAX_PLATES)
        return NULL;
    if (i == num_plates)
        num_plates++;
    clear_plate(&plates[i]);
    plates[i].x0 = x0;
    return &plates[i];
}

void yqnnie_script_begin(void)
{
    pthread_mutex_lock(&state_lock);
    scripted = 1;
    fail_create = 0;
    delay_ms = 0;
    /* Clears the entries before the count is reset, since the count tells which of them may own
       detections. */
    for (int i = 0; i < num_plates; i++)
        clear_plate(&plates[i]);
    num_plates = 0;
    /* The log buffer is kept for reuse and only its length is reset. Live readers and the
       numbering carry on from before. */
    log_len = 0;
    if (log_text)
        log_text[0] = 0;
    pthread_mutex_unlock(&state_lock);
}

void yqnnie_script_end(void)
{
    pthread_mutex_lock(&state_lock);
    /* Readings, delay, failure flag and log stay stored; creation and processing ignore the first
       three while this is zero. */
    scripted = 0;
    pthread_mutex_unlock(&state_lock);
}

void yqnnie_script_fail_create(int fail)
{
    pthread_mutex_lock(&state_lock);
    fail_create = fail;
    pthread_mutex_unlock(&state_lock);
}

void yqnnie_script_delay_ms(int ms)
{
    pthread_mutex_lock(&state_lock);
    delay_ms = ms;
    pthread_mutex_unlock(&state_lock);
}

int yqnnie_script_plate(int32_t x0, const char *text, int32_t corr, int32_t l_idx,
                        const char *sub_text)
{
    /* Checked before the slot is taken, so a text that is too long leaves an earlier reading of x0
       in place. */
    if ((text && strlen(text) >= SCRIPT_TEXT_MAX) ||
        (sub_text && strlen(sub_text) >= SCRIPT_TEXT_MAX))
        return -1;
    pthread_mutex_lock(&state_lock);
    scripted_plate *p = plate_slot(x0);
    int status = -1;
    if (p) {
        /* A NULL text still takes up an entry, which replaces an earlier reading with one that
           reads nothing. */
        p->has_text = text != NULL;
        p->has_sub = sub_text != NULL;
        if (text)
            strcpy(p->text, text);
        if (sub_text)
            strcpy(p->sub_text, sub_text);
        p->corr = corr;
        p->l_idx = l_idx;
        status = 0;
    }
    pthread_mutex_unlock(&state_lock);
    return status;
}

int yqnnie_script_detections(int32_t x0, const int32_t *boxes, const float *scores, int n,
                             int row_len)
{
    if (n <= 0 || n > MAX_DETECTIONS || row_len <= 0 || !boxes || !scores)
        return -1;
    /* Copied before the lock is taken, so the caller may reuse its arrays afterwards and a failed
       allocation leaves the table untouched. Two detections with rows of 37 take 8 integers and 74
       floats. */
    int32_t *box_copy = malloc(sizeof *box_copy * 4 * (size_t)n);
    float *score_copy = malloc(sizeof *score_copy * (size_t)row_len * (size_t)n);
    if (!box_copy || !score_copy) {
        free(box_copy);
        free(score_copy);
        return -1;
    }
    memcpy(box_copy, boxes, sizeof *box_copy * 4 * (size_t)n);
    memcpy(score_copy, scores, sizeof *score_copy * (size_t)row_len * (size_t)n);
    pthread_mutex_lock(&state_lock);
    scripted_plate *p = plate_slot(x0);
    if (p) {
        p->num_det = n;
        p->row_len = row_len;
        /* From here the entry owns both copies; when no slot was free they are released below
           instead. */
        p->boxes = box_copy;
        p->scores = score_copy;
    }
    pthread_mutex_unlock(&state_lock);
    if (!p) {
        free(box_copy);
        free(score_copy);
        return -1;
    }
    return 0;
}

void yqnnie_script_clear_plates(void)
{
    pthread_mutex_lock(&state_lock);
    for (int i = 0; i < num_plates; i++)
        clear_plate(&plates[i]);
    num_plates = 0;
    pthread_mutex_unlock(&state_lock);
}

int yqnnie_has_postprocess(void)
{
#ifdef YQNNIE_POSTPROCESS
    return 1;
#else
    return 0;
#endif
}

size_t yqnnie_log(char *buf, size_t size)
{
    pthread_mutex_lock(&state_lock);
    /* The full length is returned even when the copy is cut: a log of 25 bytes and a size of 10
       store 9 bytes and a zero, and return 25. A NULL buf or zero size just asks for the length. */
    size_t len = log_len;
    if (buf && size) {
        size_t n = len < size - 1 ? len : size - 1;
        /* log_text is still NULL before the first line is logged, so an empty log must skip the
           copy. */
        if (n)
            memcpy(buf, log_text, n);
        buf[n] = 0;
    }
    pthread_mutex_unlock(&state_lock);
    return len;
}

void yqnnie_log_clear(void)
{
    pthread_mutex_lock(&state_lock);
    log_len = 0;
    if (log_text)
        log_text[0] = 0;
    pthread_mutex_unlock(&state_lock);
}

int yqnnie_live_handles(void)
{
    pthread_mutex_lock(&state_lock);
    int n = live;
    pthread_mutex_unlock(&state_lock);
    return n;
}
