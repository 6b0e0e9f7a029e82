/* RTSP server for the libkvt tests, on gst-rtsp-server: one mount "/test"
 * whose media is a gst-launch description, optional Basic or Digest
 * authentication, a session timeout, and the transports it offers. Prints
 * "PORT <n>" once it listens (port 0: one the system picks) and serves
 * until it is killed.
 *
 *   kvt_test_rtsp_server --launch "( ... name=pay0 ... )" [--port N]
 *       [--auth basic|digest --user U --pass P] [--timeout S]
 *       [--protocols tcp|udp|all|mcast] [--shared] [--log FILE]
 * "mcast" offers multicast from the groups 224.3.0.1-10 (or, with --ipv6,
 * ff15::1-10), ports 5000-5010. --address sets the listening address.
 * With --log, each GET_PARAMETER and TEARDOWN request appends its method
 * name as a line to FILE. With --backchannel FILE the server is an ONVIF
 * server whose audio back channel (PCMU) is decoded into the WAV file; as
 * on a camera, its media streams keep running when a client sets up the
 * back channel alone. --plant-leak loses one block, for the test that
 * shows a sanitizer build's leak check fails the server's status. */
#include <gst/gst.h>
#include <glib-unix.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

static int g_session_timeout;
static const char *g_log_path;

static void log_method(const char *method)
{
    if (!g_log_path)
        return;
    FILE *f = fopen(g_log_path, "a");
    if (f) {
        fprintf(f, "%s\n", method);
        fclose(f);
    }
}

static void on_get_parameter(GstRTSPClient *client, GstRTSPContext *ctx, gpointer data)
{
    (void)client;
    (void)ctx;
    (void)data;
    log_method("GET_PARAMETER");
}

static void on_teardown(GstRTSPClient *client, GstRTSPContext *ctx, gpointer data)
{
    (void)client;
    (void)ctx;
    (void)data;
    log_method("TEARDOWN");
}

static void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer data)
{
    (void)client;
    (void)data;
    if (g_session_timeout > 0)
        gst_rtsp_session_set_timeout(session, (guint)g_session_timeout);
}

static void on_client(GstRTSPServer *server, GstRTSPClient *client, gpointer data)
{
    (void)server;
    (void)data;
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), NULL);
    g_signal_connect(client, "get-parameter-request", G_CALLBACK(on_get_parameter), NULL);
    g_signal_connect(client, "teardown-request", G_CALLBACK(on_teardown), NULL);
}

/* Allocates on a thread that then ends, so that no stack or register of a
 * live thread still holds the block when the leak check runs. */
static gpointer lose_block(gpointer data)
{
    (void)data;
    char *volatile lost = malloc(64);
    if (lost)
        lost[0] = 1;
    return NULL;
}

static gboolean cleanup_sessions(gpointer data)
{
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(GST_RTSP_SERVER(data));
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
}

static gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

/* The server links a stream's payloader to its transport only when a client
 * sets the stream up, and a live source whose packets find no link stops the
 * whole media ("not-linked"), the back channel with it. A tee in front of
 * each payloader turns the missing link into dropped packets. */
static void keep_streams_running(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer data)
{
    (void)factory;
    (void)data;
    GstElement *top = gst_rtsp_media_get_element(media);
    for (int n = 0;; n++) {
        gchar *name = g_strdup_printf("pay%d", n);
        GstElement *pay = gst_bin_get_by_name(GST_BIN(top), name);
        g_free(name);
        if (!pay)
            break;
        GstPad *sink = gst_element_get_static_pad(pay, "sink");
        GstPad *peer = sink ? gst_pad_get_peer(sink) : NULL;
        GstObject *bin = gst_object_get_parent(GST_OBJECT(pay));
        GstElement *upstream = peer ? gst_pad_get_parent_element(peer) : NULL;
        if (upstream && bin && GST_OBJECT_PARENT(upstream) == bin) {
            GstElement *tee = gst_element_factory_make("tee", NULL);
            g_object_set(tee, "allow-not-linked", TRUE, NULL);
            gst_bin_add(GST_BIN(bin), tee);
            gst_pad_unlink(peer, sink);
            GstPad *tee_sink = gst_element_get_static_pad(tee, "sink");
            if (gst_pad_link(peer, tee_sink) != GST_PAD_LINK_OK || !gst_element_link(tee, pay))
                fprintf(stderr, "cannot put a tee in front of %s\n", GST_OBJECT_NAME(pay));
            gst_object_unref(tee_sink);
        }
        if (upstream)
            gst_object_unref(upstream);
        if (bin)
            gst_object_unref(bin);
        if (peer)
            gst_object_unref(peer);
        if (sink)
            gst_object_unref(sink);
        gst_object_unref(pay);
    }
    gst_object_unref(top);
}

int main(int argc, char **argv)
{
    const char *launch = NULL, *auth_kind = NULL, *user = "user", *pass = "pass";
    const char *protocols = "all", *port = "0";
    int shared = 0, ipv6 = 0, plant_leak = 0;
    const char *address = NULL, *backchannel = NULL;
    gst_init(&argc, &argv);
    for (int i = 1; i < argc; i++) {
        const char *next = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(argv[i], "--launch") && next) launch = argv[++i];
        else if (!strcmp(argv[i], "--port") && next) port = argv[++i];
        else if (!strcmp(argv[i], "--auth") && next) auth_kind = argv[++i];
        else if (!strcmp(argv[i], "--user") && next) user = argv[++i];
        else if (!strcmp(argv[i], "--pass") && next) pass = argv[++i];
        else if (!strcmp(argv[i], "--timeout") && next) g_session_timeout = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--protocols") && next) protocols = argv[++i];
        else if (!strcmp(argv[i], "--shared")) shared = 1;
        else if (!strcmp(argv[i], "--ipv6")) ipv6 = 1;
        else if (!strcmp(argv[i], "--address") && next) address = argv[++i];
        else if (!strcmp(argv[i], "--backchannel") && next) backchannel = argv[++i];
        else if (!strcmp(argv[i], "--log") && next) g_log_path = argv[++i];
        else if (!strcmp(argv[i], "--plant-leak")) plant_leak = 1;
        else {
            fprintf(stderr, "unknown or incomplete option %s\n", argv[i]);
            return 2;
        }
    }
    if (!launch) {
        fprintf(stderr, "--launch is required\n");
        return 2;
    }
    if (plant_leak)
        g_thread_join(g_thread_new("lose_block", lose_block, NULL));

    GstRTSPServer *server = backchannel ? gst_rtsp_onvif_server_new() : gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, address ? address : ipv6 ? "::1" : "127.0.0.1");
    gst_rtsp_server_set_service(server, port);
    GstRTSPMediaFactory *factory =
        backchannel ? gst_rtsp_onvif_media_factory_new() : gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch);
    if (backchannel) {
        gchar *back = g_strdup_printf(
            "( capsfilter caps=\"application/x-rtp, media=audio, payload=0, clock-rate=8000, "
            "encoding-name=PCMU\" name=depay_backchannel ! rtppcmudepay ! mulawdec ! wavenc ! "
            "filesink async=false buffer-mode=unbuffered location=%s )", backchannel);
        gst_rtsp_onvif_media_factory_set_backchannel_launch(GST_RTSP_ONVIF_MEDIA_FACTORY(factory), back);
        gst_rtsp_media_factory_set_media_gtype(factory, GST_TYPE_RTSP_ONVIF_MEDIA);
        g_signal_connect(factory, "media-configure", G_CALLBACK(keep_streams_running), NULL);
        g_free(back);
    }
    gst_rtsp_media_factory_set_shared(factory, shared);
    GstRTSPLowerTrans trans = GST_RTSP_LOWER_TRANS_TCP | GST_RTSP_LOWER_TRANS_UDP;
    if (!strcmp(protocols, "tcp"))
        trans = GST_RTSP_LOWER_TRANS_TCP;
    else if (!strcmp(protocols, "udp"))
        trans = GST_RTSP_LOWER_TRANS_UDP;
    else if (!strcmp(protocols, "mcast"))
        trans = GST_RTSP_LOWER_TRANS_UDP_MCAST;
    gst_rtsp_media_factory_set_protocols(factory, trans);
    if (trans == GST_RTSP_LOWER_TRANS_UDP_MCAST) {
        GstRTSPAddressPool *pool = gst_rtsp_address_pool_new();
        if (ipv6)
            gst_rtsp_address_pool_add_range(pool, "ff15::1", "ff15::10", 5000, 5010, 1);
        else
            gst_rtsp_address_pool_add_range(pool, "224.3.0.1", "224.3.0.10", 5000, 5010, 1);
        gst_rtsp_media_factory_set_address_pool(factory, pool);
        g_object_unref(pool);
    }

    if (auth_kind) {
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING,
                                                 "user", NULL);
        if (!strcmp(auth_kind, "digest")) {
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
            gst_rtsp_auth_add_digest(auth, user, pass, token);
        } else {
            gchar *basic = gst_rtsp_auth_make_basic(user, pass);
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
        }
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
        gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                        G_TYPE_BOOLEAN, TRUE, NULL);
    }
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, "/test", factory);
    g_object_unref(mounts);
    g_signal_connect(server, "client-connected", G_CALLBACK(on_client), NULL);
    if (gst_rtsp_server_attach(server, NULL) == 0) {
        fprintf(stderr, "cannot listen on port %s\n", port);
        return 1;
    }
    g_timeout_add_seconds(1, cleanup_sessions, server);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, quit_loop, loop);
    g_unix_signal_add(SIGINT, quit_loop, loop);
    printf("PORT %d\n", gst_rtsp_server_get_bound_port(server));
    fflush(stdout);
    g_main_loop_run(loop);
    /* The media pipelines' threads still run: the process ends here without
     * running exit-time destructors under them. _exit skips the leak check
     * that exit would run, so an address build runs it first (a leak ends
     * the process with the sanitizer's status); the thread sanitizer's own
     * end of run (its summary and status) still happens. */
    fflush(NULL);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(0);
}
