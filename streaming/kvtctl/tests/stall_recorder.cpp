// Recording stand-ins for the bridge's stall effects, installed at load
// time of the test program and by every fixture.
#include "stall_recorder.h"

#include <mutex>

#include "kvtctl_internal.h"

namespace {

std::mutex g_mutex;
StallRecord g_record;

void record_line(void *, const char *line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record.lines.emplace_back(line);
}

void record_sleep(void *, int ms)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record.sleeps_ms.push_back(ms);
}

int record_command(void *, char *const argv[])
{
    std::vector<std::string> command;
    for (int i = 0; argv[i]; i++)
        command.emplace_back(argv[i]);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record.commands.push_back(command);
    return 0;
}

const KVTCTL_STALL_OPS kRecorder = {record_line, record_sleep, record_command, nullptr};

// Before main: nothing in the program runs with the real effects.
const bool g_installed_at_load = (kvtctl_set_stall_ops(&kRecorder), true);

} // namespace

void stall_recorder_install()
{
    kvtctl_set_stall_ops(&kRecorder);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record = StallRecord();
}

bool stall_recorder_installed()
{
    return g_installed_at_load && kvtctl_stall_ops() == &kRecorder;
}

StallRecord stall_recorded()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_record;
}
