/* First-in-first-out queues: a singly linked list behind one mutex. */
#include "zuvutils.h"

#include <pthread.h>
#include <stdlib.h>

/* Links one heap node per item from head to tail; pushing adds at the tail and popping takes from
   the head, both under the queue's mutex. Nodes are allocated and freed outside the lock to keep
   it short. */
struct ku_node {
    struct ku_node *next;
    void *item;
};

/* Head and tail are both NULL when the queue is empty, and both are set otherwise. */
struct ku_queue {
    pthread_mutex_t lock;
    struct ku_node *head;
    struct ku_node *tail;
    unsigned int length;
};

void *ku_queue_alloc(void)
{
    struct ku_queue *queue = calloc(1, sizeof *queue);
    if (queue != NULL)
        pthread_mutex_init(&queue->lock, NULL);
    return queue;
}

void ku_queue_free(void *handle)
{
    struct ku_queue *queue = handle;
    if (queue == NULL)
        return;
    /* Items left behind belong to the caller; only the links are freed. */
    struct ku_node *node = queue->head;
    while (node != NULL) {
        struct ku_node *next = node->next;
        free(node);
        node = next;
    }
    pthread_mutex_destroy(&queue->lock);
    free(queue);
}

void ku_queue_push(void *handle, void *item)
{
    struct ku_queue *queue = handle;
    if (queue == NULL)
        return;
    struct ku_node *node = malloc(sizeof *node);
    /* Without memory the item is not queued and stays with the caller, who gets no sign of it. */
    if (node == NULL)
        return;
    node->next = NULL;
    node->item = item;
    pthread_mutex_lock(&queue->lock);
    if (queue->tail != NULL)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    queue->length++;
    pthread_mutex_unlock(&queue->lock);
}

void *ku_queue_pop(void *handle)
{
    struct ku_queue *queue = handle;
    if (queue == NULL)
        return NULL;
    pthread_mutex_lock(&queue->lock);
    struct ku_node *node = queue->head;
    if (node != NULL) {
        queue->head = node->next;
        /* Taking the last node must reset tail too, or the next push would link to a freed node. */
        if (queue->head == NULL)
            queue->tail = NULL;
        queue->length--;
    }
    pthread_mutex_unlock(&queue->lock);
    /* A queued NULL item would look the same to the caller as an empty queue. */
    if (node == NULL)
        return NULL;
    void *item = node->item;
    free(node);
    return item;
}

unsigned int ku_queue_get_length(void *handle)
{
    struct ku_queue *queue = handle;
    if (queue == NULL)
        return 0;
    pthread_mutex_lock(&queue->lock);
    unsigned int length = queue->length;
    pthread_mutex_unlock(&queue->lock);
    return length;
}
