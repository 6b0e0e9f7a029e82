/* Test program entry `main` of the converter's shared object. yq_meta: a
 * ZeroMQ relay that pulls lines on 127.0.0.1:32104 and pushes their
 * documents to 127.0.0.1:32105. metaconv: prints the document of a sample. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <glib.h>

#include "meta_json.h"

#define META_EXPORT_MAIN __attribute__((visibility("default")))

#ifdef META_FLAVOUR_YQ
#include <zmq.h>

#define RELAY_PULL_ENDPOINT "tcp://127.0.0.1:32104"
#define RELAY_PUSH_ENDPOINT "tcp://127.0.0.1:32105"
#define RELAY_LINE_MAX 255

/* Converts one received line and sends its document (empty when it does
 * not fit the test buffer). */
static void relay_line(void *push, const char *line)
{
    char *buffer = g_malloc0(META_TEST_BUFFER_SIZE);
    json_serialize_n("", line, buffer, META_TEST_BUFFER_SIZE);
    zmq_send(push, buffer, strlen(buffer), 0);
    g_free(buffer);
}

META_EXPORT_MAIN int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    void *context = zmq_ctx_new();
    if (!context)
        return 1;
    zmq_ctx_set(context, ZMQ_IO_THREADS, 1);
    void *pull = zmq_socket(context, ZMQ_PULL);
    void *push = zmq_socket(context, ZMQ_PUSH);
    if (!pull || !push || zmq_bind(pull, RELAY_PULL_ENDPOINT) != 0 ||
        zmq_connect(push, RELAY_PUSH_ENDPOINT) != 0) {
        g_printerr("relay: %s\n", zmq_strerror(zmq_errno()));
        if (push)
            zmq_close(push);
        if (pull)
            zmq_close(pull);
        zmq_ctx_term(context);
        return 1;
    }
    g_print("recv...\n");

    int count = 0;
    time_t recorded = 0;
    int first = 1;
    for (;;) {
        char line[RELAY_LINE_MAX + 1];
        int received = zmq_recv(pull, line, RELAY_LINE_MAX, 0);
        if (received < 0) {
            if (zmq_errno() == EINTR || zmq_errno() == EAGAIN)
                continue;
            break; /* context ended: no line to convert */
        }
        /* zmq_recv reports the full size of a longer message it cut. */
        line[received < RELAY_LINE_MAX ? received : RELAY_LINE_MAX] = '\0';
        relay_line(push, line);
        ++count;

        time_t now = time(NULL);
        if (first) {
            recorded = now;
            first = 0;
        } else if (now - recorded >= 1) {
            g_print("<<< done cnt: %d\n", count);
            recorded = now;
            count = 0;
        }
    }
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
    return 1;
}

#else

#define SAMPLE_LINE "1567147266164000:53172,person:0.00000:0.00266:0.30191:0.99400:0.68:3:0.00000:0.00370:0.32917:0.99444:0.41166,"

META_EXPORT_MAIN int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    char *buffer = g_malloc0(META_TEST_BUFFER_SIZE);
    int status = json_serialize_n("", SAMPLE_LINE, buffer, META_TEST_BUFFER_SIZE);
    g_print("%s\n", buffer);
    g_free(buffer);
    return status == 1 ? 0 : 1;
}

#endif
