// Run-time OpenCL loader: the face SDK's own definitions of the 101 OpenCL
// entries forward through a slot table that the first call of any entry binds
// to a library found through LIBOPENCL_PATH or the fixed candidates.
#include "opencl/opencl.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

void ensure_bound();

void unbound_message(const char *name) {
    std::fprintf(stderr, "err: failed to load opencl func: %s\n", name);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

// First-use routines: bind the table, then call the (now bound) entry again.
#define DQF_FIRST_USE(kind, result, name, params, args) \
    result CL_API_CALL first_use_##name params {        \
        ensure_bound();                                 \
        return ::name args;                             \
    }
DQF_OPENCL_ENTRIES(DQF_FIRST_USE)
#undef DQF_FIRST_USE

// Unbound-entry routines: the message on every call, then the kind's answer.
#define DQF_UNBOUND_ANSWER_CODE return CL_INVALID_PLATFORM
#define DQF_UNBOUND_ANSWER_OBJ return nullptr
#define DQF_UNBOUND_ANSWER_VOID return
#define DQF_UNBOUND(kind, result, name, params, args) \
    result CL_API_CALL unbound_##name params {        \
        unbound_message(#name);                       \
        DQF_UNBOUND_ANSWER_##kind;                    \
    }
DQF_OPENCL_ENTRIES(DQF_UNBOUND)
#undef DQF_UNBOUND

#pragma GCC diagnostic pop

// One atomic pointer per entry, typed from the OpenCL header's own
// declaration: a signature that differs from the header does not compile.
struct Slots {
#define DQF_SLOT(kind, result, name, params, args) std::atomic<decltype(&::name)> name{&first_use_##name};
    DQF_OPENCL_ENTRIES(DQF_SLOT)
#undef DQF_SLOT
};
Slots g_slots;

#define DQF_COUNT(kind, result, name, params, args) +1
static_assert(0 DQF_OPENCL_ENTRIES(DQF_COUNT) == dqf::kOpenclEntryCount, "entry table size");
#undef DQF_COUNT

std::mutex g_mutex;
std::atomic<bool> g_bound{false};
void *g_library = nullptr;  // kept open for the life of the process
std::string g_library_name;

// glibc's text for a name that the search did not find.
bool is_not_found(const char *error) {
    return error != nullptr && std::strstr(error, "No such file or directory") != nullptr;
}

// Opens one candidate, printing what happened. A name with a '/' must exist
// as a file; a bare name is left to the dynamic loader's search (its
// configured directories, never the working directory).
void *open_candidate(const std::string &name) {
    if (name.empty())
        return nullptr;
    const bool bare = name.find('/') == std::string::npos;
    if (!bare && access(name.c_str(), F_OK) != 0)
        return nullptr;
    void *handle = dlopen(name.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char *error = dlerror();
        if (bare && is_not_found(error))
            return nullptr;
        std::printf("opencl lib found but can not be opened: %s err=%s\n", name.c_str(),
                    error != nullptr ? error : "");
        return nullptr;
    }
    std::printf("use opencl: %s\n", name.c_str());
    return handle;
}

// LIBOPENCL_PATH entries: only absolute paths are tried.
void *open_from_path_list(const char *path_list) {
    if (path_list == nullptr)
        return nullptr;
    const std::string value(path_list);
    size_t begin = 0;
    while (begin <= value.size()) {
        size_t end = value.find(':', begin);
        if (end == std::string::npos)
            end = value.size();
        const std::string entry = value.substr(begin, end - begin);
        if (!entry.empty() && entry[0] != '/') {
            std::fprintf(stderr, "opencl lib path is not absolute, ignored: %s\n", entry.c_str());
        } else if (void *handle = open_candidate(entry)) {
            g_library_name = entry;
            return handle;
        }
        begin = end + 1;
    }
    return nullptr;
}

void bind_slots() {
#define DQF_BIND(kind, result, name, params, args)                                          \
    {                                                                                       \
        decltype(&::name) target = &unbound_##name;                                         \
        if (g_library != nullptr) {                                                         \
            if (void *symbol = dlsym(g_library, #name))                                     \
                target = reinterpret_cast<decltype(&::name)>(symbol);                       \
            else                                                                            \
                std::printf("failed to load opencl func: %s\n", #name);                     \
        }                                                                                   \
        g_slots.name.store(target, std::memory_order_release);                              \
    }
    DQF_OPENCL_ENTRIES(DQF_BIND)
#undef DQF_BIND
}

void ensure_bound() {
    if (!g_bound.load(std::memory_order_acquire))
        dqf::opencl_bind(secure_getenv("LIBOPENCL_PATH"), dqf::opencl_fixed_candidates());
}

}  // namespace

// The forwarders: the OpenCL names the face SDK calls (hidden from callers of
// the library by the visibility of their declarations in common/opencl.h).
#define DQF_FORWARD(kind, result, name, params, args) \
    result CL_API_CALL name params { return g_slots.name.load(std::memory_order_acquire) args; }
DQF_OPENCL_ENTRIES(DQF_FORWARD)
#undef DQF_FORWARD

namespace dqf {

const std::vector<std::string> &opencl_fixed_candidates() {
    static const std::vector<std::string> candidates = {
        "/usr/lib/libOpenCL.so",        "/usr/lib32/libOpenCL.so",
        "/usr/local/lib/libOpenCL.so",  "/usr/local/lib/libpocl.so",
        "/usr/local/cuda/lib/libOpenCL.so", "libOpenCL.so",
        "libOpenCL.so.1",
    };
    return candidates;
}

bool opencl_bind(const char *path_list, const std::vector<std::string> &candidates) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_bound.load(std::memory_order_acquire))
        return g_library != nullptr;
    g_library = open_from_path_list(path_list);
    for (size_t i = 0; g_library == nullptr && i < candidates.size(); ++i) {
        g_library = open_candidate(candidates[i]);
        if (g_library != nullptr)
            g_library_name = candidates[i];
    }
    if (g_library == nullptr)
        std::fprintf(stderr, "err: can not find opencl\n");
    std::fflush(stdout);
    bind_slots();
    std::fflush(stdout);
    g_bound.store(true, std::memory_order_release);
    return g_library != nullptr;
}

std::string opencl_library_name() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_library_name;
}

void *opencl_entry(const char *name) {
    struct Entry {
        const char *name;
        void *address;
    };
#define DQF_ENTRY(kind, result, entry, params, args) {#entry, reinterpret_cast<void *>(&::entry)},
    static const Entry entries[] = {DQF_OPENCL_ENTRIES(DQF_ENTRY)};
#undef DQF_ENTRY
    if (name == nullptr)
        return nullptr;
    for (const Entry &e : entries)
        if (std::strcmp(e.name, name) == 0)
            return e.address;
    return nullptr;
}

const char *opencl_error_text(cl_int code) {
    switch (code) {
#define DQF_CODE(c) \
    case c:         \
        return #c;
        DQF_CODE(CL_SUCCESS)
        DQF_CODE(CL_DEVICE_NOT_FOUND)
        DQF_CODE(CL_DEVICE_NOT_AVAILABLE)
        DQF_CODE(CL_COMPILER_NOT_AVAILABLE)
        DQF_CODE(CL_MEM_OBJECT_ALLOCATION_FAILURE)
        DQF_CODE(CL_OUT_OF_RESOURCES)
        DQF_CODE(CL_OUT_OF_HOST_MEMORY)
        DQF_CODE(CL_PROFILING_INFO_NOT_AVAILABLE)
        DQF_CODE(CL_MEM_COPY_OVERLAP)
        DQF_CODE(CL_IMAGE_FORMAT_MISMATCH)
        DQF_CODE(CL_IMAGE_FORMAT_NOT_SUPPORTED)
        DQF_CODE(CL_BUILD_PROGRAM_FAILURE)
        DQF_CODE(CL_MAP_FAILURE)
        DQF_CODE(CL_INVALID_VALUE)
        DQF_CODE(CL_INVALID_DEVICE_TYPE)
        DQF_CODE(CL_INVALID_PLATFORM)
        DQF_CODE(CL_INVALID_DEVICE)
        DQF_CODE(CL_INVALID_CONTEXT)
        DQF_CODE(CL_INVALID_COMMAND_QUEUE)
        DQF_CODE(CL_INVALID_HOST_PTR)
        DQF_CODE(CL_INVALID_MEM_OBJECT)
        DQF_CODE(CL_INVALID_BINARY)
        DQF_CODE(CL_INVALID_BUILD_OPTIONS)
        DQF_CODE(CL_INVALID_PROGRAM)
        DQF_CODE(CL_INVALID_PROGRAM_EXECUTABLE)
        DQF_CODE(CL_INVALID_KERNEL_NAME)
        DQF_CODE(CL_INVALID_KERNEL)
        DQF_CODE(CL_INVALID_ARG_INDEX)
        DQF_CODE(CL_INVALID_ARG_VALUE)
        DQF_CODE(CL_INVALID_ARG_SIZE)
        DQF_CODE(CL_INVALID_KERNEL_ARGS)
        DQF_CODE(CL_INVALID_WORK_DIMENSION)
        DQF_CODE(CL_INVALID_WORK_GROUP_SIZE)
        DQF_CODE(CL_INVALID_WORK_ITEM_SIZE)
        DQF_CODE(CL_INVALID_GLOBAL_OFFSET)
        DQF_CODE(CL_INVALID_EVENT_WAIT_LIST)
        DQF_CODE(CL_INVALID_BUFFER_SIZE)
        DQF_CODE(CL_INVALID_GLOBAL_WORK_SIZE)
#undef DQF_CODE
    default:
        return "unknown";
    }
}

}  // namespace dqf
