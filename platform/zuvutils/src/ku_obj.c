/* Reference-counted objects: a data pointer, its destructor and an atomic
 * count. */
#include "zuvutils.h"

#include <stdatomic.h>
#include <stdlib.h>

/* Pairs a data pointer with an atomic count that starts at 1; the thread that drops the last
   reference runs the destructor and frees the object. */
struct ku_obj {
    atomic_int refs;
    void *data;
    ku_destroy_func destroy;
};

void *ku_obj_create(void *data, ku_destroy_func destroy)
{
    struct ku_obj *obj = malloc(sizeof *obj);
    if (obj == NULL)
        return NULL;
    atomic_init(&obj->refs, 1);
    obj->data = data;
    obj->destroy = destroy;
    return obj;
}

void ku_obj_ref(void *handle)
{
    struct ku_obj *obj = handle;
    /* Relaxed order is enough, as the caller must already hold a reference. */
    if (obj != NULL)
        atomic_fetch_add_explicit(&obj->refs, 1, memory_order_relaxed);
}

void ku_obj_unref(void *handle)
{
    struct ku_obj *obj = handle;
    if (obj == NULL)
        return;
    /* The subtraction returns the count before it, so 1 marks the last reference. */
    if (atomic_fetch_sub_explicit(&obj->refs, 1, memory_order_acq_rel) == 1) {
        if (obj->destroy != NULL)
            obj->destroy(obj->data);
        free(obj);
    }
}

void *ku_obj_get_data(void *handle)
{
    struct ku_obj *obj = handle;
    return obj != NULL ? obj->data : NULL;
}
