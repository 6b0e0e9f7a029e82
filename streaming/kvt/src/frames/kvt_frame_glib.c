/* GObject type "KVT_FRAME": a frame's bytes and description, freed with the
 * last reference. */
#include <glib-object.h>

#include "kvt_frame.h"

static gpointer yq_kvt_frame_parent_class = NULL;
static gint KVT_FRAME_private_offset = 0;

static void yq_kvt_frame_finalize(GObject *object)
{
    KVT_FRAME *frame = (KVT_FRAME *)object;
    g_free(frame->frame_data);
    frame->frame_data = NULL;
    G_OBJECT_CLASS(yq_kvt_frame_parent_class)->finalize(object);
}

static void yq_kvt_frame_class_init(KVT_FRAMEClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = yq_kvt_frame_finalize;
}

static void yq_kvt_frame_class_intern_init(gpointer klass, gpointer class_data)
{
    (void)class_data;
    yq_kvt_frame_parent_class = g_type_class_peek_parent(klass);
    if (KVT_FRAME_private_offset != 0)
        g_type_class_adjust_private_offset(klass, &KVT_FRAME_private_offset);
    yq_kvt_frame_class_init((KVT_FRAMEClass *)klass);
}

static void yq_kvt_frame_init(GTypeInstance *instance, gpointer klass)
{
    (void)klass;
    KVT_FRAME *frame = (KVT_FRAME *)instance;
    frame->frame_data = NULL;
    frame->frame_info.track_type = 0;
    frame->frame_info.codec_type = 0;
    frame->frame_info.frame_data_len = 0;
}

GType yq_kvt_frame_get_type(void)
{
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        GType type = g_type_register_static_simple(
            G_TYPE_OBJECT, g_intern_static_string("KVT_FRAME"), sizeof(KVT_FRAMEClass),
            yq_kvt_frame_class_intern_init, sizeof(KVT_FRAME), yq_kvt_frame_init, 0);
        g_once_init_leave(&type_id, type);
    }
    return (GType)type_id;
}

KVT_FRAME *kvt_frame_new(void)
{
    return g_object_new(KVT_TYPE_FRAME, NULL);
}
