// Pulls every sample of each named appsink in turn, then waits for the end
// of the stream or an error.
#include "gst_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

bool gst_capture(const std::string &description, const std::vector<std::string> &sinks,
                 GstCaptured *out, std::string *error)
{
    gst_init(nullptr, nullptr);
    GError *gerror = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &gerror);
    if (!pipeline || gerror) {
        *error = "pipeline " + description + ": " + (gerror ? gerror->message : "?");
        g_clear_error(&gerror);
        if (pipeline)
            gst_object_unref(pipeline);
        return false;
    }
    bool ok = true;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (const std::string &name : sinks) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
        if (!sink) {
            *error = "no appsink " + name;
            ok = false;
            continue;
        }
        while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                (*out)[name].emplace_back(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
        gst_object_unref(sink);
    }
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                 (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        *error = std::string("pipeline error: ") + (err ? err->message : "?");
        g_clear_error(&err);
        ok = false;
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}
