/* Stream utilities of the streaming bridges: arrays of object handles,
 * first-in-first-out queues, reference-counted objects and a millisecond
 * clock. Every operation is safe to call from several threads at once. */
#ifndef ZUVUTILS_H
#define ZUVUTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ku_destroy_func)(void *data);

/* Arrays hold handles without owning references; the array itself lives
 * until ku_array_free (the bridges keep theirs for the process's life). */
void *ku_array_alloc(void);
void ku_array_free(void *array);
void ku_array_append(void *array, void *obj);
unsigned int ku_array_get_size(void *array);
/* Element i, or NULL when i is past the end; no reference is added. */
void *ku_array_get_index(void *array, unsigned int i);
/* Element i with one reference added for the caller (ku_obj_unref it). */
void *ku_array_get_index_and_ref(void *array, unsigned int i);
/* Removes element i; later elements move down. No reference is dropped. */
void ku_array_remove_index(void *array, unsigned int i);

/* A new object holding data with one reference; destroy(data) runs when the
 * last reference goes. NULL when memory runs out (destroy is not called). */
void *ku_obj_create(void *data, ku_destroy_func destroy);
void ku_obj_ref(void *obj);
/* Drops one reference; NULL does nothing. */
void ku_obj_unref(void *obj);
void *ku_obj_get_data(void *obj);

/* Queues hold untyped items; callers empty a queue before freeing it. */
void *ku_queue_alloc(void);
void ku_queue_free(void *queue);
void ku_queue_push(void *queue, void *item);
/* Removes and returns the head without waiting; NULL when empty. */
void *ku_queue_pop(void *queue);
unsigned int ku_queue_get_length(void *queue);

/* Wall-clock time in milliseconds since the epoch. */
int64_t ku_get_milisec(void);
/* b - a in milliseconds. */
int64_t ku_get_milisec_diff(int64_t a, int64_t b);
void ku_sleep(int milliseconds);

#ifdef __cplusplus
}
#endif

#endif
