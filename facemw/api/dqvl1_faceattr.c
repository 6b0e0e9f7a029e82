/* Face attribute results: the score-list record, the second-form items with
 * their labels (argmax per attribute group) and the debug form that lists
 * every class when SHOW_FACEATTR is set above 0. Single precision throughout. */
#include "dqvl1_faceattr.h"

#include <stdlib.h>
#include <string.h>

#include "bl_log.h"
#include "bl_memory.h"

#define API_ERR(fmt, ...) BL_LOG(BL_MOD_API, 1, fmt, ##__VA_ARGS__)

/* Offsets of the groups in the engine's attribute scores. */
#define S_A 0
/* The code reads gender at 1 to 2, headwear at 3 to 7, S_GROUP_G at 9 to 12, S_GROUP_N at 14 to
   22, mouth at 24 to 28 and eye at 30 to 34. Indexes 8, 13, 23 and 29 are not read. A score array
   therefore needs at least 35 floats, and the group lengths used below must match these offsets. */
#define S_GENDER 1
#define S_HEADWEAR 3
#define S_GROUP_G 9
#define S_GROUP_N 14
#define S_MOUTH 24
#define S_EYE 30

static float *new_list(int n)
{
    return (float *)bl_calloc((uint32_t)n, sizeof(float));
}

/* Allocates six separate lists before it reads a score, then builds the record locally and copies
   it to out in one go. A failed allocation frees the lists made so far and leaves out unchanged.
   dqvl1_free_face_attr releases the lists. */
int dqvl1_fill_faceattr_result(const float *s, DQVL1_FACE_ATTR_ST *out)
{
    if (s == NULL || out == NULL) {
        API_ERR("input param error !!!\n");
        return -1;
    }
    static const char *const what[] = {"malloc gender error !!!\n",      "malloc left_eyeocc error !!!\n",
                                       "malloc right_eyeocc error !!!\n", "malloc mouthocc error !!!\n",
                                       "malloc headwear error !!!\n",     "malloc headwear error !!!\n"};
    /* These lengths must agree with the indexes written below and with the counts stored in the
       record; the texts in what follow the same order. */
    static const int sizes[] = {2, 4, 4, 4, 5, 4};
    float *lists[6] = {NULL};
    for (int i = 0; i < 6; i++) {
        lists[i] = new_list(sizes[i]);
        if (lists[i] == NULL) {
            API_ERR("%s", what[i]);
            for (int k = 0; k < i; k++)
                bl_free(lists[k]);
            return -1;
        }
    }
    const float *e = s + S_EYE, *m = s + S_MOUTH, *h = s + S_HEADWEAR, *g = s + S_GROUP_G;
    lists[0][0] = s[S_GENDER];
    lists[0][1] = s[S_GENDER + 1];
    /* The engine has one eye group, so both sides get the same numbers. Its first three scores are
       summed into slot 0: scores 0.1, 0.2, 0.3, 0.3, 0.1 give 0.6, 0, 0.3, 0.1. */
    for (int side = 1; side <= 2; side++) {
        lists[side][0] = e[0] + e[1] + e[2];
        lists[side][1] = 0.0f;
        lists[side][2] = e[3];
        lists[side][3] = e[4];
    }
    lists[3][0] = m[0];
    lists[3][1] = 0.0f;
    /* Everything that is not the first mouth class is lumped together as the remainder, so m[0] =
       0.75 gives 0.75, 0, 0.25, 0. */
    lists[3][2] = 1.0f - m[0];
    lists[3][3] = 0.0f;
    lists[4][0] = 0.0f;
    lists[4][1] = h[1];
    lists[4][2] = h[2];
    lists[4][3] = h[3];
    /* The first and last headwear scores share the last slot, and slot 0 stays zero, so five
       scores still fill five places. */
    lists[4][4] = h[4] + h[0];
    for (int k = 0; k < 4; k++)
        lists[5][k] = g[k];
    DQVL1_FACE_ATTR_ST r;
    /* Clearing the record leaves empty1 and empty2 without values, which dqvl1_free_face_attr
       relies on when it walks all eight lists. */
    memset(&r, 0, sizeof(r));
    r.value_a = s[S_A];
    r.gender = (DQVL1_ATTR_LIST_ST){lists[0], 2};
    r.left_eyeocc = (DQVL1_ATTR_LIST_ST){lists[1], 4};
    r.right_eyeocc = (DQVL1_ATTR_LIST_ST){lists[2], 4};
    r.mouthocc = (DQVL1_ATTR_LIST_ST){lists[3], 4};
    r.headwear = (DQVL1_ATTR_LIST_ST){lists[4], 5};
    r.group_g = (DQVL1_ATTR_LIST_ST){lists[5], 4};
    r.filled = 1;
    *out = r;
    return 0;
}

void dqvl1_free_face_attr(DQVL1_FACE_ATTR_ST *a)
{
    if (a == NULL) {
        API_ERR("input param is NULL !!!\n");
        return;
    }
    DQVL1_ATTR_LIST_ST *lists[] = {&a->gender,   &a->empty1,   &a->left_eyeocc, &a->right_eyeocc,
                                   &a->mouthocc, &a->headwear, &a->empty2,      &a->group_g};
    for (size_t i = 0; i < sizeof(lists) / sizeof(lists[0]); i++) {
        /* Lists without values are skipped and freed ones are set to NULL, so a second call on the
           same record does nothing. The counts keep their old values. */
        if (lists[i]->values != NULL) {
            bl_free(lists[i]->values);
            lists[i]->values = NULL;
        }
    }
}

/* Ties go to the lowest index, because only a strictly greater score replaces the best. The search
   starts from 0.0, so scores that are all zero or negative give index 0, as does n = 0. */
int dqvl1_attr_argmax(const float *v, int n)
{
    int best = 0;
    float best_value = 0.0f;
    for (int i = 0; i < n; i++) {
        if (v[i] > best_value) {
            best = i;
            best_value = v[i];
        }
    }
    return best;
}

/* Items and labels share one block, items first, so a single bl_free of the items releases both.
   Counts 2, 0, 3 give three items followed by five labels: item 0 starts at label 0, item 1 has
   NULL, item 2 starts at label 2. The memory is not cleared, so the caller must fill every field
   it hands on. */
DQVL1_ATTR_V2_ITEM_ST *dqvl1_attr_v2_alloc(int n, const int *label_counts)
{
    if (n <= 0 || label_counts == NULL)
        return NULL;
    size_t labels = 0;
    for (int i = 0; i < n; i++)
        labels += (size_t)(label_counts[i] > 0 ? label_counts[i] : 0);
    size_t bytes = (size_t)n * sizeof(DQVL1_ATTR_V2_ITEM_ST) + labels * sizeof(DQVL1_ATTR_V2_LABEL_ST);
    DQVL1_ATTR_V2_ITEM_ST *items = (DQVL1_ATTR_V2_ITEM_ST *)bl_malloc((uint32_t)bytes);
    if (items == NULL)
        return NULL;
    DQVL1_ATTR_V2_LABEL_ST *next = (DQVL1_ATTR_V2_LABEL_ST *)(items + n);
    for (int i = 0; i < n; i++) {
        items[i].label_count = label_counts[i] > 0 ? label_counts[i] : 0;
        items[i].labels = items[i].label_count > 0 ? next : NULL;
        next += items[i].label_count;
    }
    return items;
}

static float rounded_a(float a)
{
    /* The cast cuts toward zero and the half is added back by hand: 29.5 becomes 30 and 29.4
       becomes 29. Negative values just lose their fraction. */
    float t = (float)(int32_t)a;
    return a - t >= 0.5f ? t + 1.0f : t;
}

static void set_label(DQVL1_ATTR_V2_LABEL_ST *l, int id, float score)
{
    l->id = id;
    l->score = score;
}

int make_faceattr_debug_result(const float *s, DQVL1_ATTR_V2_ST *head)
{
    const char *env = getenv("SHOW_FACEATTR");
    /* -1 also stands for the debug form being switched off, and text that atoi cannot read counts
       as 0. dqvl1_fill_faceattr_v2 takes -1 as the sign to build the normal form. */
    if (env == NULL || atoi(env) <= 0 || s == NULL || head == NULL)
        return -1;
    static const int counts[7] = {2, 5, 5, 9, 5, 4, 0};
    DQVL1_ATTR_V2_ITEM_ST *it = dqvl1_attr_v2_alloc(7, counts);
    if (it == NULL) {
        API_ERR("malloc_new_attribute error !!!\n");
        return -1;
    }
    static const int ids[7] = {2, 64, 65, 68, 67, 35, 1};
    for (int i = 0; i < 7; i++) {
        it[i].id = ids[i];
        it[i].kind = 2;
        it[i].value = 1.0f;
    }
    set_label(&it[0].labels[0], 1, s[S_GENDER]);
    set_label(&it[0].labels[1], 2, s[S_GENDER + 1]);
    const float *e = s + S_EYE;
    /* The ids follow the order of the engine's scores, so the fifth class gets 32, while the
       normal form labels that class 0. */
    static const int eye_ids[5] = {2, 33, 34, 35, 32};
    for (int k = 0; k < 5; k++)
        set_label(&it[1].labels[k], eye_ids[k], e[k]);
    const float *m = s + S_MOUTH;
    set_label(&it[2].labels[0], 2, m[0]);
    for (int k = 1; k < 5; k++)
        set_label(&it[2].labels[k], 15 + k, m[k]);
    const float *nn = s + S_GROUP_N;
    set_label(&it[3].labels[0], 2, nn[0]);
    for (int k = 1; k < 9; k++)
        set_label(&it[3].labels[k], 47 + k, nn[k]);
    const float *h = s + S_HEADWEAR;
    for (int k = 0; k < 4; k++)
        set_label(&it[4].labels[k], 1 + k, h[k]);
    set_label(&it[4].labels[4], 0, h[4]);
    const float *g = s + S_GROUP_G;
    for (int k = 0; k < 3; k++)
        set_label(&it[5].labels[k], 1 + k, g[k]);
    set_label(&it[5].labels[3], 0, g[3]);
    /* Replaces the 1.0 set by the loop; this item has no labels and carries only the rounded
       number. */
    it[6].value = rounded_a(s[S_A]);
    head->items = it;
    head->count = 7;
    return 0;
}

/* One label for a class group: first, last or a middle class wins. */
static void class_item(DQVL1_ATTR_V2_ITEM_ST *item, int id, const float *sc, int n, int l0, int base)
{
    /* l0 is the label id when the first class wins, and base + k the id for a middle class. For
       the eye group (n 5, l0 2, base 32) a win of class 0 gives id 2, class 2 gives 34 and class 4
       gives 0. */
    int k = dqvl1_attr_argmax(sc, n);
    item->id = id;
    if (k == 0) {
        item->kind = 1;
        item->value = sc[0];
        set_label(&item->labels[0], l0, sc[0]);
    } else if (k == n - 1) {
        item->kind = 0;
        item->value = sc[n - 1];
        set_label(&item->labels[0], 0, sc[n - 1]);
    } else {
        item->kind = 2;
        /* A middle win reports the combined share of all middle classes as the value, while the
           label keeps the winner's own score. Scores 0.1, 0.2, 0.5, 0.1, 0.1 give value 0.8 and
           label score 0.5, provided the scores sum to 1. */
        item->value = 1.0f - sc[0] - sc[n - 1];
        set_label(&item->labels[0], base + k, sc[k]);
    }
}

int dqvl1_fill_faceattr_v2(const float *s, DQVL1_ATTR_V2_ST *head)
{
    if (s == NULL || head == NULL) {
        API_ERR("input param error !!!\n");
        return -1;
    }
    if (make_faceattr_debug_result(s, head) == 0)
        return 0;
    /* Six items carry one label each and the last none, so the calls below may write labels[0] of
       items 0 to 5 only. */
    static const int counts[7] = {1, 1, 1, 1, 1, 1, 0};
    DQVL1_ATTR_V2_ITEM_ST *it = dqvl1_attr_v2_alloc(7, counts);
    if (it == NULL) {
        head->count = 0;
        API_ERR("malloc_new_attribute error !!!\n");
        return -1;
    }
    head->items = it;
    int k = dqvl1_attr_argmax(s + S_GENDER, 2);
    it[0].id = 2;
    it[0].kind = 2;
    it[0].value = 1.0f;
    /* Gender ids start at 1, so index 0 becomes 1 and index 1 becomes 2. The value stays 1.0 and
       the score goes into the label. */
    set_label(&it[0].labels[0], k + 1, s[S_GENDER + k]);
    class_item(&it[1], 64, s + S_EYE, 5, 2, 32);
    class_item(&it[2], 65, s + S_MOUTH, 5, 2, 15);
    class_item(&it[3], 68, s + S_GROUP_N, 9, 2, 47);
    class_item(&it[4], 67, s + S_HEADWEAR, 5, 1, 1);
    class_item(&it[5], 35, s + S_GROUP_G, 4, 1, 1);
    it[6].id = 1;
    it[6].kind = 2;
    it[6].value = rounded_a(s[S_A]);
    head->count = 7;
    return 0;
}

void dqvl1_free_faceattr_v2(DQVL1_ATTR_V2_ST *head)
{
    if (head == NULL || head->items == NULL)
        return;
    /* The labels lie in the same block as the items, in both the normal and the debug form, so
       they must not be freed one by one. */
    bl_free(head->items);
    head->items = NULL;
}
