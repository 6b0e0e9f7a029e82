/* RTSP server stand-in on gst-rtsp-server: settings, the server on its own
 * main-context thread, authentication through the credentials callback,
 * UDP and multicast address pools, session notices and session tasks. */
#include "rtsv_internal.h"

#include <stdio.h>
#include <string.h>

/* Holds the server's settings and runs gst-rtsp-server on a thread with its own main context,
   asking the application for credentials, addresses and ports through a callback table. The
   setters and callback registration come first, because rtsv_init reads the port, realm and
   callbacks when it builds the server. After that, signal handlers follow each client: connecting
   refreshes the credentials, a new session is counted and reported, PLAY records a task, and
   closing removes the tasks and reports the sessions again. rtsv_close ends the loop and joins the
   thread before it releases the objects. The state is in this one global, whose lock guards the
   entries, tasks, task controls and session counts. */
RtsvServer rtsv_server = {.lock = PTHREAD_MUTEX_INITIALIZER, .session_timeout_ms = 60000};

int rtsv_set_ipv6_support(int on)
{
    (void)on; /* the stand-in serves IPv4 */
    return 0;
}

/* Takes any number; rtsv_init checks the range and turns the port into the service string, so a
   change takes effect at the next start. */
int rtsv_set_rtsp_port(int port)
{
    rtsv_server.port = port;
    return 0;
}

/* NULL counts as an empty realm, for which rtsv_init leaves the library's default in place. Longer
   text is cut to fit. */
int rtsv_set_rtsp_realm(const char *realm)
{
    snprintf(rtsv_server.realm, sizeof rtsv_server.realm, "%s", realm ? realm : "");
    return 0;
}

int rtsv_set_max_connection(int total, int per_entry, int per_track)
{
    (void)total, (void)per_entry, (void)per_track;
    return 0;
}

/* Applied when a session is created, so sessions that already exist keep their timeout. */
int rtsv_set_session_timeout(int milliseconds)
{
    rtsv_server.session_timeout_ms = milliseconds;
    return 0;
}

int rtsv_set_streaming_info_print(int on)
{
    (void)on;
    return 0;
}

int rtsv_set_bitrate_control_data(int steps, int64_t high, int64_t low)
{
    (void)steps, (void)high, (void)low;
    return 0;
}

int rtsv_set_thread_priority(int priority)
{
    (void)priority;
    return 0;
}

/* A client closed just before a stop is reported on one of GStreamer's
 * threads, which may still read the table while a new start registers. */
int rtsv_register_callback_func(int number, rtsv_callback_func func)
{
    /* The number indexes the callback table directly, so both ends are checked. */
    if (number < 0 || number >= RTSV_CB_COUNT)
        return -1;
    /* The release store pairs with the acquire load in rtsv_call_back: a thread that sees the new
       pointer also sees what was written before it was registered. A NULL func empties the slot. */
    __atomic_store_n(&rtsv_server.callbacks[number], func, __ATOMIC_RELEASE);
    return 0;
}

/* The number must be a valid table index; it is not checked here. An empty slot gives -1, which
   callers handle like a refusal by the application. Callers in this file do not hold the server
   lock here, so a callback can use functions that take it. */
int rtsv_call_back(int number, void *record)
{
    rtsv_callback_func func = __atomic_load_n(&rtsv_server.callbacks[number], __ATOMIC_ACQUIRE);
    return func != NULL ? func(record) : -1;
}

int rtsv_set_http_tunneling_port(int port)
{
    /* RTSP over HTTP is answered on the RTSP port itself. */
    if (port <= 0 || port > 65535)
        return -1;
    rtsv_server.http_tunneling_port = port;
    return 0;
}

/* Authentication of the stand-in: gst-rtsp-server checks credentials when a
 * mount's media is looked up (DESCRIBE, SETUP), and this subclass also on
 * every request that names a session (PLAY, PAUSE, GET_PARAMETER,
 * TEARDOWN, a further SETUP), so that a session identifier alone lets
 * nobody use or end another client's session. */
typedef struct {
    /* Must stay the first member, since GObject casts between the subclass and its parent by
       address. */
    GstRTSPAuth parent;
} RtsvAuth;
typedef struct {
    GstRTSPAuthClass parent_class;
} RtsvAuthClass;

/* Generates rtsv_auth_get_type, which rtsv_init uses to create the object, and
   rtsv_auth_parent_class, through which the check reaches the stock behaviour. */
G_DEFINE_TYPE(RtsvAuth, rtsv_auth, GST_TYPE_RTSP_AUTH)

static gboolean rtsv_auth_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
    GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS(rtsv_auth_parent_class);
    /* Only the URL check of a request with a session gets the extra step; other checks go straight
       to the parent class. */
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL) && ctx->session != NULL) {
        /* A token already in the context means the request has been authenticated. Otherwise the
           parent tries the request's credentials and sets the token if they match. */
        if (ctx->token == NULL && parent->authenticate != NULL)
            parent->authenticate(auth, ctx);
        if (ctx->token == NULL) {
            /* Passing the request lets the library copy its relevant headers, such as CSeq, into
               the response. */
            gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_UNAUTHORIZED,
                                           gst_rtsp_status_as_text(GST_RTSP_STS_UNAUTHORIZED),
                                           ctx->request);
            /* Adds the challenge that tells the client how to authenticate when it tries again. */
            if (parent->generate_authenticate_header != NULL)
                parent->generate_authenticate_header(auth, ctx);
            gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
            /* The 401 has been sent by now, so FALSE just stops the request. */
            return FALSE;
        }
    }
    return parent->check(auth, ctx, check);
}

static void rtsv_auth_class_init(RtsvAuthClass *klass)
{
    GST_RTSP_AUTH_CLASS(klass)->check = rtsv_auth_check;
}

static void rtsv_auth_init(RtsvAuth *auth)
{
    (void)auth;
}

/* Replaces the accepted credentials by what the application answers now.
 * Without an answer (or with an empty user name) nobody is let in. */
static void refresh_credentials(void)
{
    RTSV_CB_PASSWORD request;
    memset(&request, 0, sizeof request);
    /* The application is asked before the lock is taken. The record was zeroed, so a callback that
       fills in nothing leaves an empty user name. */
    int answer = rtsv_call_back(RTSV_CB_GET_PASSWORD, &request);
    /* The application fills these arrays, so termination is forced before they are used as
       strings. */
    request.user[sizeof request.user - 1] = '\0';
    request.password[sizeof request.password - 1] = '\0';
    pthread_mutex_lock(&rtsv_server.lock);
    /* The auth object removes entries by key, so the token and user name added last time are kept
       for this. Without the removal an old password would still be accepted after a change. */
    if (rtsv_server.basic_token[0] != '\0')
        gst_rtsp_auth_remove_basic(rtsv_server.auth, rtsv_server.basic_token);
    if (rtsv_server.digest_user[0] != '\0')
        gst_rtsp_auth_remove_digest(rtsv_server.auth, rtsv_server.digest_user);
    rtsv_server.basic_token[0] = '\0';
    rtsv_server.digest_user[0] = '\0';
    if (answer == 0 && request.user[0] != '\0') {
        /* Basic authentication compares the base64 form of user:password: user "a" with password
           "b" gives "a:b", stored as "YTpi". */
        gchar *pair = g_strdup_printf("%s:%s", request.user, request.password);
        gchar *basic = g_base64_encode((const guchar *)pair, strlen(pair));
        /* The role must match the "user" role that rtsv_create_entrypoint grants on each factory,
           or authenticated clients would be refused the media. */
        GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE,
                                                 G_TYPE_STRING, "user", NULL);
        gst_rtsp_auth_add_basic(rtsv_server.auth, basic, token);
        gst_rtsp_auth_add_digest(rtsv_server.auth, request.user, request.password, token);
        /* Both add calls keep their own reference, so the local one is dropped. */
        gst_rtsp_token_unref(token);
        snprintf(rtsv_server.basic_token, sizeof rtsv_server.basic_token, "%s", basic);
        snprintf(rtsv_server.digest_user, sizeof rtsv_server.digest_user, "%s", request.user);
        memset(pair, 0, strlen(pair));
        g_free(pair);
        g_free(basic);
    }
    memset(&request, 0, sizeof request);
    pthread_mutex_unlock(&rtsv_server.lock);
}

/* Counts the change under the lock and calls the application after unlocking. The counters are
   running totals, so a disconnect does not lower the connected count. */
static void notify_session(GstRTSPSession *session, int state)
{
    RTSV_CB_SESSION notice;
    memset(&notice, 0, sizeof notice);
    notice.valid = 1;
    snprintf(notice.session, sizeof notice.session, "%s", gst_rtsp_session_get_sessionid(session));
    notice.state = state;
    pthread_mutex_lock(&rtsv_server.lock);
    if (state == RTSV_SESSION_CONNECTED)
        rtsv_server.sessions_connected++;
    else
        rtsv_server.sessions_disconnected++;
    pthread_mutex_unlock(&rtsv_server.lock);
    rtsv_call_back(RTSV_CB_SESSION_CHANGED, &notice);
}

static void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer data)
{
    (void)data;
    /* The library counts in whole seconds: 60000 ms gives 60, 1500 gives 1, and 500 would give 0
       but is raised to 1, as 0 would mean no timeout. */
    gst_rtsp_session_set_timeout(session, (guint)MAX(1, rtsv_server.session_timeout_ms / 1000));
    GPtrArray *sessions = g_object_get_data(G_OBJECT(client), "rtsv-sessions");
    /* The extra reference keeps the session object and its identifier readable until
       on_client_closed reports it, even if the pool has dropped it by then. */
    g_ptr_array_add(sessions, g_object_ref(session));
    notify_session(session, RTSV_SESSION_CONNECTED);
}

/* Takes the server lock itself, so the caller must not hold it. */
static void remove_tasks_of_session(const char *session_id)
{
    pthread_mutex_lock(&rtsv_server.lock);
    for (guint i = 0; i < rtsv_server.tasks->len;) {
        RTSV_TASK_INFO *task = &g_array_index(rtsv_server.tasks, RTSV_TASK_INFO, i);
        /* Removal moves the later tasks down one place, so the index advances only when nothing
           was removed. */
        if (strncmp((const char *)task->reserved4, session_id, sizeof task->reserved4) == 0)
            g_array_remove_index(rtsv_server.tasks, i);
        else
            i++;
    }
    pthread_mutex_unlock(&rtsv_server.lock);
}

/* A session that plays an entry point is one task of that entry point. */
static void on_play_request(GstRTSPClient *client, GstRTSPContext *ctx, gpointer data)
{
    (void)client, (void)data;
    if (ctx->session == NULL || ctx->uri == NULL)
        return;
    const char *session_id = gst_rtsp_session_get_sessionid(ctx->session);
    /* A repeated PLAY, for example after a pause, replaces the session's task under a new id
       instead of adding a second one. */
    remove_tasks_of_session(session_id);
    pthread_mutex_lock(&rtsv_server.lock);
    /* The lookup accepts the mount path itself or a path below it: "/live" matches "/live" and
       "/live/x" but not "/live2". With no match the session has no task. */
    RtsvEntry *entry = rtsv_find_entry_by_path(ctx->uri->abspath);
    if (entry != NULL) {
        RTSV_TASK_INFO task;
        memset(&task, 0, sizeof task);
        task.task_id = ++rtsv_server.next_task_id;
        task.ep_id = entry->id;
        /* The session identifier goes into the reserved bytes so that remove_tasks_of_session can
           find the task later. */
        snprintf((char *)task.reserved4, sizeof task.reserved4, "%s", session_id);
        g_array_append_val(rtsv_server.tasks, task);
    }
    pthread_mutex_unlock(&rtsv_server.lock);
}

static void on_client_closed(GstRTSPClient *client, gpointer data)
{
    (void)data;
    GPtrArray *sessions = g_object_get_data(G_OBJECT(client), "rtsv-sessions");
    for (guint i = 0; i < sessions->len; i++) {
        GstRTSPSession *session = g_ptr_array_index(sessions, i);
        /* Tasks go before the notice, so an application that lists tasks from its callback no
           longer sees those of this session. */
        remove_tasks_of_session(gst_rtsp_session_get_sessionid(session));
        notify_session(session, RTSV_SESSION_DISCONNECTED);
    }
    /* Emptying the array releases the references taken in on_new_session. */
    g_ptr_array_set_size(sessions, 0);
}

static void on_client_connected(GstRTSPServer *server, GstRTSPClient *client, gpointer data)
{
    (void)server, (void)data;
    /* Asking at each connection lets a changed password take effect without a restart. */
    refresh_credentials();
    /* The array must be in place before the handlers below are connected, as they use it without a
       NULL check. It is freed along with the client. */
    g_object_set_data_full(G_OBJECT(client), "rtsv-sessions",
                           g_ptr_array_new_with_free_func(g_object_unref),
                           (GDestroyNotify)g_ptr_array_unref);
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), NULL);
    g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), NULL);
    g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), NULL);
}

/* Runs every second on the server's context and drops sessions whose timeout has passed; the
   library does not do this by itself. */
static gboolean cleanup_sessions(gpointer data)
{
    (void)data;
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(rtsv_server.server);
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
}

static gpointer server_thread(gpointer data)
{
    (void)data;
    /* Makes this context the default for asynchronous work started on this thread, and is undone
       once shut_down ends the loop. */
    g_main_context_push_thread_default(rtsv_server.context);
    g_main_loop_run(rtsv_server.loop);
    g_main_context_pop_thread_default(rtsv_server.context);
    return NULL;
}

static void ask_fixed_settings(void)
{
    RTSV_CB_STREAMING_INFO streaming;
    RTSV_CB_DATE_INFO date;
    RTSV_CB_COVERT covert;
    RTSV_CB_UDP_PORT ports = {0, 0};
    memset(&streaming, 0, sizeof streaming);
    memset(&date, 0, sizeof date);
    memset(&covert, 0, sizeof covert);
    rtsv_call_back(RTSV_CB_GET_STREAMING_INFO, &streaming);
    rtsv_call_back(RTSV_CB_GET_DATE_INFO, &date);
    rtsv_call_back(RTSV_CB_GET_COVERT, &covert);
    /* A range is kept only if it is ordered and within 1 to 65535: 5000 to 5010 is stored, while
       5010 to 5000 becomes 0 and 0, which the address pool code reads as no range. */
    if (rtsv_call_back(RTSV_CB_GET_UDP_PORT, &ports) == 0 && ports.first_port > 0 &&
        ports.last_port >= ports.first_port && ports.last_port <= 65535) {
        rtsv_server.udp_first = ports.first_port;
        rtsv_server.udp_last = ports.last_port;
    } else {
        rtsv_server.udp_first = 0;
        rtsv_server.udp_last = 0;
    }
}

int rtsv_init(void)
{
    if (rtsv_server.running || rtsv_server.port <= 0 || rtsv_server.port > 65535)
        return -1;
    gst_init(NULL, NULL);
    /* Created at the first start and kept across stops, so recorded task controls outlive
       rtsv_close. */
    if (rtsv_server.entries == NULL) {
        rtsv_server.entries = g_ptr_array_new();
        rtsv_server.tasks = g_array_new(FALSE, TRUE, sizeof(RTSV_TASK_INFO));
        rtsv_server.task_controls = g_array_new(FALSE, TRUE, sizeof(RTSV_HOST_TASK_CONTROL));
    }
    ask_fixed_settings();
    RTSV_CB_SVR_IP address;
    memset(&address, 0, sizeof address);
    /* Without a usable answer the server listens on all IPv4 interfaces. */
    if (rtsv_call_back(RTSV_CB_GET_SVR_IP, &address) != 0 || address.address[0] == '\0')
        snprintf(address.address, sizeof address.address, "0.0.0.0");
    address.address[sizeof address.address - 1] = '\0';

    rtsv_server.context = g_main_context_new();
    rtsv_server.loop = g_main_loop_new(rtsv_server.context, FALSE);
    rtsv_server.server = gst_rtsp_server_new();
    char service[16];
    snprintf(service, sizeof service, "%d", rtsv_server.port);
    gst_rtsp_server_set_address(rtsv_server.server, address.address);
    gst_rtsp_server_set_service(rtsv_server.server, service);
    rtsv_server.auth = g_object_new(rtsv_auth_get_type(), NULL);
    gst_rtsp_auth_set_supported_methods(rtsv_server.auth, GST_RTSP_AUTH_BASIC | GST_RTSP_AUTH_DIGEST);
    if (rtsv_server.realm[0] != '\0')
        gst_rtsp_auth_set_realm(rtsv_server.auth, rtsv_server.realm);
    gst_rtsp_server_set_auth(rtsv_server.server, rtsv_server.auth);
    rtsv_server.pool = gst_rtsp_address_pool_new();
    if (rtsv_server.udp_first > 0)
        gst_rtsp_address_pool_add_range(rtsv_server.pool, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                        GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                        (guint16)rtsv_server.udp_first,
                                        (guint16)rtsv_server.udp_last, 0);
    /* Connected before the server is attached, so no client can arrive without its credentials and
       session array. */
    g_signal_connect(rtsv_server.server, "client-connected", G_CALLBACK(on_client_connected), NULL);

    GError *error = NULL;
    rtsv_server.server_source = gst_rtsp_server_attach(rtsv_server.server, rtsv_server.context);
    /* Zero means the socket could not be opened, for example because the port is taken. What was
       built is released and running stays FALSE. */
    if (rtsv_server.server_source == 0) {
        fprintf(stderr, "rtsv: cannot listen on %s:%d\n", address.address, rtsv_server.port);
        g_clear_error(&error);
        g_clear_object(&rtsv_server.pool);
        g_clear_object(&rtsv_server.auth);
        g_clear_object(&rtsv_server.server);
        g_main_loop_unref(rtsv_server.loop);
        g_main_context_unref(rtsv_server.context);
        return -1;
    }
    GSource *cleanup = g_timeout_source_new_seconds(1);
    g_source_set_callback(cleanup, cleanup_sessions, NULL, NULL);
    g_source_attach(cleanup, rtsv_server.context);
    /* The context holds its own reference to the timer once it is attached. */
    g_source_unref(cleanup);
    rtsv_server.running = TRUE;
    rtsv_server.thread = g_thread_new("rtsv-server", server_thread, NULL);
    return 0;
}

static GstRTSPFilterResult drop_client(GstRTSPServer *server, GstRTSPClient *client, gpointer data)
{
    (void)server, (void)client, (void)data;
    return GST_RTSP_FILTER_REMOVE;
}

/* Runs in the server thread: closes every client and the listening socket,
 * then ends the loop. */
static gboolean shut_down(gpointer data)
{
    (void)data;
    gst_rtsp_server_client_filter(rtsv_server.server, drop_client, NULL);
    /* The source is looked up in this context because g_source_remove searches only the default
       one. */
    GSource *source = g_main_context_find_source_by_id(rtsv_server.context, rtsv_server.server_source);
    if (source != NULL)
        g_source_destroy(source);
    g_main_loop_quit(rtsv_server.loop);
    return G_SOURCE_REMOVE;
}

/* Stops the server and frees its entry points. Port, realm, callbacks and session totals stay for
   the next start, but entry points must be created again. */
int rtsv_close(void)
{
    if (!rtsv_server.running)
        return -1;
    g_main_context_invoke(rtsv_server.context, shut_down, NULL);
    /* Once the thread has ended, the loop dispatches no more handlers that could use what is
       released below. */
    g_thread_join(rtsv_server.thread);
    rtsv_server.thread = NULL;
    pthread_mutex_lock(&rtsv_server.lock);
    while (rtsv_server.entries->len > 0) {
        RtsvEntry *entry = g_ptr_array_index(rtsv_server.entries, 0);
        g_ptr_array_remove_index(rtsv_server.entries, 0);
        /* rtsv_entry_free removes the mount from the server, so entries must be freed while
           rtsv_server.server is still set. */
        rtsv_entry_free(entry);
    }
    g_array_set_size(rtsv_server.tasks, 0);
    /* These keys belong to the auth object released below; the next one starts with nothing to
       remove. */
    rtsv_server.basic_token[0] = '\0';
    rtsv_server.digest_user[0] = '\0';
    rtsv_server.running = FALSE;
    pthread_mutex_unlock(&rtsv_server.lock);
    g_clear_object(&rtsv_server.pool);
    g_clear_object(&rtsv_server.auth);
    g_clear_object(&rtsv_server.server);
    /* Sources still attached (the cleanup timer) go with the context. */
    g_main_loop_unref(rtsv_server.loop);
    g_main_context_unref(rtsv_server.context);
    rtsv_server.loop = NULL;
    rtsv_server.context = NULL;
    return 0;
}

/* Hands out a snapshot that the caller owns and returns through rtsv_free_task_infos; later
   changes to the tasks do not reach it. */
int rtsv_get_task_infos(RTSV_TASK_LIST **list)
{
    if (list == NULL || rtsv_server.tasks == NULL)
        return -1;
    RTSV_TASK_LIST *result = g_new0(RTSV_TASK_LIST, 1);
    pthread_mutex_lock(&rtsv_server.lock);
    result->count = (int32_t)rtsv_server.tasks->len;
    /* One spare element keeps the pointer non-NULL for an empty list, since g_new0 returns NULL
       for a count of zero. */
    result->tasks = g_new0(RTSV_TASK_INFO, rtsv_server.tasks->len + 1);
    if (rtsv_server.tasks->len > 0)
        memcpy(result->tasks, rtsv_server.tasks->data, rtsv_server.tasks->len * sizeof(RTSV_TASK_INFO));
    pthread_mutex_unlock(&rtsv_server.lock);
    /* The session text kept in the reserved bytes stays the server's. */
    for (int32_t i = 0; i < result->count; i++)
        memset(result->tasks[i].reserved4, 0, sizeof result->tasks[i].reserved4);
    *list = result;
    return 0;
}

/* Clears the caller's pointer, so a second call on it returns -1 instead of freeing twice. */
int rtsv_free_task_infos(RTSV_TASK_LIST **list)
{
    if (list == NULL || *list == NULL)
        return -1;
    g_free((*list)->tasks);
    g_free(*list);
    *list = NULL;
    return 0;
}

/* Appends the command to a log that rtsv_host_task_controls reads; the task id is not looked up. */
int rtsv_set_task_control(int task_id, int command, void *param)
{
    RTSV_HOST_TASK_CONTROL control;
    memset(&control, 0, sizeof control);
    control.task_id = task_id;
    control.command = command;
    /* Only the bitrate command carries data, and param must then point to at least sizeof
       control.words bytes. For other commands the words stay zero. */
    if (command == RTSV_TASK_BITRATE && param != NULL)
        memcpy(control.words, param, sizeof control.words);
    if (rtsv_server.task_controls == NULL)
        return -1;
    pthread_mutex_lock(&rtsv_server.lock);
    g_array_append_val(rtsv_server.task_controls, control);
    pthread_mutex_unlock(&rtsv_server.lock);
    return 0;
}

/* Copies at most capacity records, oldest first, but returns the full number: with 5 recorded and
   room for 3, it copies 3 and returns 5. A capacity of 0 just asks for the count. */
size_t rtsv_host_task_controls(RTSV_HOST_TASK_CONTROL *out, size_t capacity)
{
    if (rtsv_server.task_controls == NULL)
        return 0;
    pthread_mutex_lock(&rtsv_server.lock);
    size_t count = rtsv_server.task_controls->len;
    for (size_t i = 0; i < count && i < capacity; i++)
        out[i] = g_array_index(rtsv_server.task_controls, RTSV_HOST_TASK_CONTROL, i);
    pthread_mutex_unlock(&rtsv_server.lock);
    return count;
}

void rtsv_host_clear_task_controls(void)
{
    if (rtsv_server.task_controls == NULL)
        return;
    pthread_mutex_lock(&rtsv_server.lock);
    g_array_set_size(rtsv_server.task_controls, 0);
    pthread_mutex_unlock(&rtsv_server.lock);
}

/* Returns the application's own answer, or -1 if no bitrate callback is registered. */
int rtsv_host_notify_bitrate(int task_id, int value, int level, int up, int down)
{
    RTSV_CB_BITRATE notice;
    memset(&notice, 0, sizeof notice);
    notice.task_id = task_id;
    notice.value = value;
    notice.level = level;
    notice.up = up;
    notice.down = down;
    return rtsv_call_back(RTSV_CB_NOTI_BITRATE, &notice);
}

/* Nonzero selects the connected total, zero the disconnected one. */
int rtsv_host_session_count(int connected)
{
    pthread_mutex_lock(&rtsv_server.lock);
    int count = connected ? rtsv_server.sessions_connected : rtsv_server.sessions_disconnected;
    pthread_mutex_unlock(&rtsv_server.lock);
    return count;
}

/* Gives 0 while the server is stopped, even if a port has been set. */
int rtsv_host_port(void)
{
    return rtsv_server.running ? rtsv_server.port : 0;
}
