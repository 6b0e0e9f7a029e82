/* Arrays of object handles behind one mutex each. */
#include "zuvutils.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Stores untyped handles in a growing block, with the array's own mutex held around each access to
   the elements. Size and index are separate calls, so another thread may change the array between
   them; an index past the end therefore yields NULL. */
struct ku_array {
    pthread_mutex_t lock;
    void **items;
    unsigned int size;
    unsigned int capacity;
};

void *ku_array_alloc(void)
{
    struct ku_array *array = calloc(1, sizeof *array);
    if (array != NULL)
        pthread_mutex_init(&array->lock, NULL);
    return array;
}

void ku_array_free(void *handle)
{
    struct ku_array *array = handle;
    if (array == NULL)
        return;
    /* No other thread may still be using the array here. The objects it lists are not released. */
    pthread_mutex_destroy(&array->lock);
    free(array->items);
    free(array);
}

void ku_array_append(void *handle, void *obj)
{
    struct ku_array *array = handle;
    if (array == NULL)
        return;
    pthread_mutex_lock(&array->lock);
    if (array->size == array->capacity) {
        /* Capacity runs 16, 32, 64 and so on. If realloc fails, the old block and size stay valid
           and the object is not added. */
        unsigned int capacity = array->capacity ? array->capacity * 2 : 16;
        void **grown = realloc(array->items, capacity * sizeof *grown);
        if (grown == NULL) {
            pthread_mutex_unlock(&array->lock);
            return;
        }
        array->items = grown;
        array->capacity = capacity;
    }
    array->items[array->size++] = obj;
    pthread_mutex_unlock(&array->lock);
}

unsigned int ku_array_get_size(void *handle)
{
    struct ku_array *array = handle;
    if (array == NULL)
        return 0;
    pthread_mutex_lock(&array->lock);
    unsigned int size = array->size;
    pthread_mutex_unlock(&array->lock);
    return size;
}

static void *get_index(struct ku_array *array, unsigned int i, int add_ref)
{
    if (array == NULL)
        return NULL;
    pthread_mutex_lock(&array->lock);
    void *obj = i < array->size ? array->items[i] : NULL;
    /* The reference is added while the lock is held. A thread that removes the element and then
       drops its reference cannot destroy the object between the lookup and this step. */
    if (obj != NULL && add_ref)
        ku_obj_ref(obj);
    pthread_mutex_unlock(&array->lock);
    return obj;
}

void *ku_array_get_index(void *handle, unsigned int i)
{
    return get_index(handle, i, 0);
}

void *ku_array_get_index_and_ref(void *handle, unsigned int i)
{
    return get_index(handle, i, 1);
}

void ku_array_remove_index(void *handle, unsigned int i)
{
    struct ku_array *array = handle;
    if (array == NULL)
        return;
    pthread_mutex_lock(&array->lock);
    if (i < array->size) {
        /* The ranges overlap, hence memmove. Removing element 1 of 4 moves 2 pointers down;
           removing the last moves none. */
        memmove(&array->items[i], &array->items[i + 1],
                (array->size - i - 1) * sizeof *array->items);
        array->size--;
    }
    pthread_mutex_unlock(&array->lock);
}
