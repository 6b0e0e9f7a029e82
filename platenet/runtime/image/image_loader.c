/* Picture loader: prepares a picture for a network on the calling thread or
 * on a thread of its own. */
#include <stdio.h>
#include <stdlib.h>

#include "platenet/image.h"

/* Loads a picture and stores both the original and the network-sized version through the orig and
   out pointers of the arguments. Type 0 resizes, type 1 also applies rgbgr_image and rescales the
   values, and type 2 letterboxes. After load_data_in_thread, both results may be read only once
   the thread has been joined. */
void load_data_blocking(load_args args)
{
    load_args *copy = malloc(sizeof(*copy));
    if (!copy)
        return;
    *copy = args;
    if (copy->type == 0 || copy->type == 1) {
        *copy->orig = load_image_color(copy->path, 0, 0);
        *copy->out = resize_image(*copy->orig, copy->w, copy->h);
        if (copy->type == 1) {
            image out = *copy->out;
            rgbgr_image(out);
            /* Maps 0 .. 1 onto -1 .. 1, so 0.25 becomes -0.5. */
            for (size_t i = 0; out.data && i < (size_t)out.w * out.h * out.c; ++i)
                out.data[i] = 2 * out.data[i] - 1;
        }
    } else if (copy->type == 2) {
        *copy->orig = load_image_color(copy->path, 0, 0);
        *copy->out = letterbox_image(*copy->orig, copy->w, copy->h);
    }
    free(copy);
}

static void *load_thread(void *arg)
{
    load_args *args = arg;
    load_data_blocking(*args);
    free(args);
    return NULL;
}

int load_data_in_thread(load_args args, pthread_t *thread)
{
    /* The new thread outlives this call's parameter, so it gets a heap copy that load_thread
       frees; if no thread starts, the copy is freed here. */
    load_args *copy = malloc(sizeof(*copy));
    if (copy) {
        *copy = args;
        if (pthread_create(thread, NULL, load_thread, copy) == 0)
            return 0;
        free(copy);
    }
    printf("Failed to create load_thread\n");
    return -1;
}
