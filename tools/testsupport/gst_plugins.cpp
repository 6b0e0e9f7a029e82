// Linked into every test program (see testsupport_gst_plugins in
// cmake/Testing.cmake): before main, GStreamer is pointed at the tests' own
// plugin folder and registry, for the program and the programs it starts.
#include <cstdlib>

namespace {

const bool kTestPlugins = [] {
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", TEST_GST_PLUGIN_DIR, 1);
    setenv("GST_PLUGIN_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_1_0", TEST_GST_REGISTRY, 1);
    return true;
}();

} // namespace
