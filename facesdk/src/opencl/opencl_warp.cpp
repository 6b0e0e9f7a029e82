// Host side of the OpenCL warps: device choice, program build, the affine and
// perspective warp states over the networks' input memory, and their runs.
// Every OpenCL call is checked; a failed run is reported to the caller so
// that it never takes the output memory for fresh patches.
#include "opencl/opencl_warp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Printed as the file part of each error message; only the function and line that follow it come
// from the call site.
constexpr const char *kSource = "src/common/common";
// Build options for the embedded kernel text. They differ from kFileBuildOptions only in ITYPE,
// float here and uchar for kernel text read from a file.
constexpr const char *kBuildOptions =
    " -cl-fast-relaxed-math -cl-mad-enable  -DITYPE=float -DMTYPE=float -DBMODE=REPLICATE";
constexpr const char *kFileBuildOptions =
    " -cl-fast-relaxed-math -cl-mad-enable  -DITYPE=uchar -DMTYPE=float -DBMODE=REPLICATE";
// 32 x 32 x 4 shorts of 2 bytes make 8192 bytes. The buffers laid over wtab_cpu use this size, so
// it has to match the block that interTab_creatAndInitialize allocates.
constexpr size_t kWeightTableBytes = 32 * 32 * 4 * sizeof(short);

// Logs a failing code and hands it back unchanged, so a call can be wrapped inside a condition or
// a Status::add without altering the control flow.
cl_int check(cl_int code, const char *call, const char *function, int line) {
    if (code != CL_SUCCESS)
        std::fprintf(stderr, "opencl error %d(%s at %s:%s:%d)\n", code, call, kSource, function, line);
    return code;
}
// These are macros so that __func__ and __LINE__ name the calling routine and #call prints the
// call's own text. CL_CHECK_ERR serves codes that arrive through an out parameter or are combined
// from several calls.
#define CL_CHECK(call) check((call), #call, __func__, __LINE__)
#define CL_CHECK_ERR(err) check((err), "err", __func__, __LINE__)

// First error of a sequence of calls.
struct Status {
    cl_int code = CL_SUCCESS;
    // Later errors are dropped because they are often consequences of the first. The argument is
    // evaluated before add runs, so a sequence of add calls still makes every OpenCL call unless
    // the caller tests code in between.
    void add(cl_int c) {
        if (code == CL_SUCCESS)
            code = c;
    }
};

// The first device of the requested type of the last platform offering one.
cl_device_id pick_device(const std::vector<cl_platform_id> &platforms, cl_device_type type) {
    // Shared by all rounds of the loop: a platform with matching devices replaces the list of the
    // one before, and a platform without any leaves it alone. With two GPUs on the first platform,
    // none on the second and one on the third, the third platform's device is returned.
    std::vector<cl_device_id> devices;
    for (cl_platform_id p : platforms) {
        cl_uint count = 0;
        // Not wrapped in CL_CHECK, since OpenCL answers CL_DEVICE_NOT_FOUND for a platform without
        // this device type, which is an ordinary case here and should not be logged.
        if (clGetDeviceIDs(p, type, 0, nullptr, &count) != CL_SUCCESS || count == 0)
            continue;
        devices.assign(count, nullptr);
        if (CL_CHECK(clGetDeviceIDs(p, type, count, devices.data(), nullptr)) != CL_SUCCESS)
            devices.clear();
    }
    return devices.empty() ? nullptr : devices[0];
}

// Queries the platforms in two steps, count and then handles, and asks pick_device for a GPU
// before it settles for any type. The who text only labels the messages and has no influence on
// the choice.
cl_device_id choose_device(const char *who) {
    cl_uint count = 0;
    if (CL_CHECK(clGetPlatformIDs(0, nullptr, &count)) != CL_SUCCESS || count == 0) {
        std::fprintf(stderr, "%s: no opencl platform\n", who);
        return nullptr;
    }
    std::vector<cl_platform_id> platforms(count);
    if (CL_CHECK(clGetPlatformIDs(count, platforms.data(), nullptr)) != CL_SUCCESS)
        return nullptr;
    cl_device_id device = pick_device(platforms, CL_DEVICE_TYPE_GPU);
    if (device == nullptr) {
        device = pick_device(platforms, CL_DEVICE_TYPE_ALL);
        if (device != nullptr)
            std::printf("%s: no opencl gpu device, using another device\n", who);
        else
            std::fprintf(stderr, "%s: no opencl device\n", who);
    }
    return device;
}

// Asks for the log's size first, then for its text. It has to run while the program still exists,
// so build_from_text calls it before releasing the failed program. A log that cannot be fetched is
// skipped silently, as the build error itself is already printed.
void print_build_log(cl_program program, cl_device_id device) {
    size_t size = 0;
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS ||
        size == 0)
        return;
    std::string log(size, '\0');
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr) == CL_SUCCESS)
        std::fprintf(stderr, "opencl build log:\n%s\n", log.c_str());
}

// Creates and builds for the one device. The caller owns the returned program; on a failed build
// it is released here and null is returned.
cl_program build_from_text(cl_context context, cl_device_id device, const char *text, const char *options) {
    size_t length = std::strlen(text);
    cl_int err = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(context, 1, &text, &length, &err);
    if (CL_CHECK_ERR(err) != CL_SUCCESS || program == nullptr)
        return nullptr;
    if (CL_CHECK(clBuildProgram(program, 1, &device, options, nullptr, nullptr)) != CL_SUCCESS) {
        print_build_log(program, device);
        clReleaseProgram(program);
        return nullptr;
    }
    return program;
}

// Creates a buffer on top of existing host memory. With CL_MEM_USE_HOST_PTR the memory must hold
// at least the given bytes and stay allocated until the buffer is gone, which is why the release
// routines free host blocks last.
cl_mem host_buffer(cl_context context, void *host, size_t bytes, Status &status) {
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, bytes, host, &err);
    status.add(CL_CHECK_ERR(err));
    // Covers a null buffer that came with CL_SUCCESS. When err already held an error this add
    // changes nothing, because Status keeps the first one.
    if (mem == nullptr)
        status.add(CL_MEM_OBJECT_ALLOCATION_FAILURE);
    return mem;
}

// The size passed to OpenCL is that of the deduced type, so the variable's type must match the
// kernel's parameter: int for the dimensions, cl_mem for the buffers. OpenCL copies the value
// during the call, so locals may be passed.
template <typename T>
cl_int set_arg(cl_kernel kernel, cl_uint index, const T &value) {
    return clSetKernelArg(kernel, index, sizeof(T), &value);
}

// Drops one reference and clears the handle, so a null or already released buffer can be passed
// again without effect.
void release_mem(cl_mem &mem) {
    if (mem != nullptr)
        CL_CHECK(clReleaseMemObject(mem));
    mem = nullptr;
}

// One run: enqueue over (OW, OH, N) in 16 x 8 groups, finish, read the
// output back into its host memory.
cl_int run_and_read(warpTrans_cl *st) {
    // The group size is capped by the output size, so an output smaller than 16 x 8 still gets a
    // valid group.
    const size_t lx = static_cast<size_t>(std::min(st->OW, 16)), ly = static_cast<size_t>(std::min(st->OH, 8));
    const size_t local[3] = {lx, ly, 1};
    // The global size is rounded up to a multiple of the group size, as OpenCL 1.x demands. For 72
    // x 72 the groups are 16 x 8, so x becomes (72 + 15) / 16 * 16 = 80 and y stays (72 + 7) / 8 *
    // 8 = 72. Work items at x 72 to 79 therefore lie beyond the output width, though within the
    // 96-byte row step.
    const size_t global[3] = {(st->OW + lx - 1) / lx * lx, (st->OH + ly - 1) / ly * ly, static_cast<size_t>(st->N)};
    Status status;
    status.add(CL_CHECK(clEnqueueNDRangeKernel(st->queue, st->kernel, 3, nullptr, global, local, 0, nullptr, nullptr)));
    status.add(CL_CHECK(clFinish(st->queue)));
    // Read back only after a completed run. Although dst was created over dst_cpu, the device may
    // keep its own copy, and this blocking read is what brings the result to the host. For 72 rows
    // x 96 bytes x 3 planes x 8 patches it moves 165888 bytes.
    if (status.code == CL_SUCCESS)
        status.add(CL_CHECK(clEnqueueReadBuffer(st->queue, st->dst, CL_TRUE, 0,
                                                static_cast<size_t>(st->OH) * st->dStep * st->C * st->N,
                                                st->dst_cpu, 0, nullptr, nullptr)));
    return status.code;
}

}  // namespace

cl_device_id create_device_cl() {
    return choose_device("create_device_cl");
}

cl_device_id create_device() {
    return choose_device("create_device");
}

cl_program build_program_cl(cl_context context, cl_device_id device) {
    return build_from_text(context, device, warp_cl, kBuildOptions);
}

cl_program build_program(cl_context context, cl_device_id device, const char *path) {
    if (path == nullptr)
        return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "build_program: can not read %s\n", path);
        return nullptr;
    }
    // The whole file is read, but build_from_text measures the text with strlen, so the source
    // ends at the first zero byte.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return build_from_text(context, device, text.c_str(), kFileBuildOptions);
}

cl_program create_program_from_binary(cl_context context, cl_device_id device,
                                      const std::vector<unsigned char> &binary) {
    if (binary.empty())
        return nullptr;
    const unsigned char *data = binary.data();
    const size_t length = binary.size();
    // OpenCL reports twice here: binary_status tells whether the binary suits the device, err
    // whether the call as a whole worked. Either one failing rejects the program.
    cl_int binary_status = CL_SUCCESS, err = CL_SUCCESS;
    cl_program program = clCreateProgramWithBinary(context, 1, &device, &length, &data, &binary_status, &err);
    if (binary_status != CL_SUCCESS)
        check(binary_status, "binary_err", __func__, __LINE__);
    if (err != CL_SUCCESS)
        check(err, "err", __func__, __LINE__);
    if (binary_status != CL_SUCCESS || err != CL_SUCCESS || program == nullptr) {
        if (program != nullptr)
            clReleaseProgram(program);
        return nullptr;
    }
    // A program made from a binary still has to be built before kernels can be created from it.
    if (CL_CHECK(clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr)) != CL_SUCCESS) {
        clReleaseProgram(program);
        return nullptr;
    }
    return program;
}

// Fills *st from scratch without releasing what it held, so pass a new or already released state.
// On an error return, whatever was created so far stays in the state, and affine_cl_release copes
// with such a partly filled one.
int affine_cl_initialze(warpTrans_cl *st, unsigned long dst_mem) {
    *st = warpTrans_cl{};
    st->OH = 72;
    st->OW = 72;
    st->C = 3;
    st->N = 8;
    // Rows are 96 bytes apart while only 72 samples are output, so sizes are computed with dStep
    // and never with OW.
    st->dStep = 96;
    interTab_creatAndInitialize(&st->wtab_cpu);
    st->mat_cpu = static_cast<float *>(std::calloc(static_cast<size_t>(st->N) * 6, sizeof(float)));
    // Two int32 values per output column and patch: 8 x 2 x 72 = 1152 values or 4608 bytes, the
    // same size as the delta buffer created further down.
    st->pDelta = static_cast<int32_t *>(std::calloc(static_cast<size_t>(st->N) * 2 * st->OW, sizeof(int32_t)));
    st->dst_cpu = reinterpret_cast<unsigned char *>(dst_mem);
    if (st->wtab_cpu == nullptr || st->mat_cpu == nullptr || st->pDelta == nullptr || st->dst_cpu == nullptr)
        return CL_OUT_OF_HOST_MEMORY;

    // Set before anything is created, so that a failure in the steps below still lets the release
    // routine drop the context, queue and program that exist by then.
    st->owns_context = true;
    st->device = create_device_cl();
    if (st->device == nullptr)
        return CL_DEVICE_NOT_FOUND;
    cl_int err = CL_SUCCESS;
    st->context = clCreateContext(nullptr, 1, &st->device, nullptr, nullptr, &err);
    if (st->context == nullptr) {
        CL_CHECK_ERR(err != CL_SUCCESS ? err : CL_INVALID_CONTEXT);
        std::fprintf(stderr, "Couldn't create a context\n");
        return err != CL_SUCCESS ? err : CL_INVALID_CONTEXT;
    }
    st->queue = clCreateCommandQueue(st->context, st->device, 0, &err);
    if (CL_CHECK_ERR(err) != CL_SUCCESS || st->queue == nullptr)
        return err != CL_SUCCESS ? err : CL_INVALID_COMMAND_QUEUE;
    st->program = build_program_cl(st->context, st->device);
    if (st->program == nullptr)
        return CL_BUILD_PROGRAM_FAILURE;

    // One Status spans the four buffers: all are attempted and the first error is returned.
    Status status;
    const size_t out_bytes = static_cast<size_t>(st->OH) * st->dStep * st->N * st->C;
    st->dst = host_buffer(st->context, st->dst_cpu, out_bytes, status);
    st->wtab = host_buffer(st->context, st->wtab_cpu, kWeightTableBytes, status);
    st->mat = host_buffer(st->context, st->mat_cpu, static_cast<size_t>(st->N) * 24, status);
    st->delta = host_buffer(st->context, st->pDelta, static_cast<size_t>(st->OW) * 2 * st->N * 4, status);
    if (status.code != CL_SUCCESS)
        return status.code;
    st->kernel = clCreateKernel(st->program, "remapBilinear_8U_NC_cl", &err);
    if (CL_CHECK_ERR(err) != CL_SUCCESS || st->kernel == nullptr)
        return err != CL_SUCCESS ? err : CL_INVALID_KERNEL;
    // CL_SUCCESS is 0, so the combined value is zero only when every call succeeded. Arguments 0,
    // 3, 4 and 5 describe the source image and are left for affine_cl_process to set on each run.
    cl_int args = set_arg(st->kernel, 1, st->N) | set_arg(st->kernel, 2, st->C) | set_arg(st->kernel, 6, st->dst) |
                  set_arg(st->kernel, 7, st->OH) | set_arg(st->kernel, 8, st->OW) |
                  set_arg(st->kernel, 9, st->dStep) | set_arg(st->kernel, 10, st->delta) |
                  set_arg(st->kernel, 11, st->mat) | set_arg(st->kernel, 12, st->wtab);
    if (CL_CHECK_ERR(args) != CL_SUCCESS)
        return args;
    st->ready = true;
    return CL_SUCCESS;
}

// Prepares matrices and deltas on the host, uploads them, binds the source and runs the kernel.
// mats must hold N entries; they are copied first, so the caller's matrices stay unchanged.
int affine_cl_process(warpTrans_cl *st, unsigned char *src, int rows, int cols, int step,
                      const AffineMatrix *mats) {
    if (st == nullptr || !st->ready)
        return CL_INVALID_KERNEL;
    if (src == nullptr || mats == nullptr || rows <= 0 || cols <= 0 || step < cols)
        return CL_INVALID_VALUE;
    for (int n = 0; n < st->N; ++n) {
        std::memcpy(st->mat_cpu + 6 * n, mats[n].m, 6 * sizeof(float));
        retransformationM_f32(st->mat_cpu + 6 * n);
    }
    // Works from the matrices as retransformationM_f32 left them, so it has to follow the loop.
    AdeltaAndBdelta_n_initialize(st->mat_cpu, st->N, st->OW, st->pDelta);

    Status status;
    // Wraps the caller's three planes for this run only; src must hold step x rows x 3 bytes.
    cl_mem source = host_buffer(st->context, src, static_cast<size_t>(step) * rows * 3, status);
    if (status.code == CL_SUCCESS) {
        // The host arrays have just been rewritten, so their contents are sent to the device
        // explicitly. The writes block, which leaves mat_cpu and pDelta free for reuse afterwards.
        status.add(CL_CHECK(clEnqueueWriteBuffer(st->queue, st->mat, CL_TRUE, 0, static_cast<size_t>(st->N) * 24,
                                                 st->mat_cpu, 0, nullptr, nullptr)));
        status.add(CL_CHECK(clEnqueueWriteBuffer(st->queue, st->delta, CL_TRUE, 0,
                                                 static_cast<size_t>(st->OW) * 2 * 4 * st->N, st->pDelta, 0,
                                                 nullptr, nullptr)));
        status.add(CL_CHECK_ERR(set_arg(st->kernel, 0, source) | set_arg(st->kernel, 3, rows) |
                                set_arg(st->kernel, 4, cols) | set_arg(st->kernel, 5, step)));
        if (status.code == CL_SUCCESS)
            status.add(run_and_read(st));
    }
    // Reached on failure too. After a run the queue has been finished by run_and_read, so the
    // kernel no longer needs the source when its buffer goes.
    release_mem(source);
    return status.code;
}

// Accepts null, partly set up and already released states. Kernel and buffers go before the
// context, and the host blocks under the buffers go after them. dst_cpu is not freed because it
// belongs to the creator.
void affine_cl_release(warpTrans_cl *st) {
    if (st == nullptr)
        return;
    if (st->kernel != nullptr)
        CL_CHECK(clReleaseKernel(st->kernel));
    release_mem(st->mat);
    release_mem(st->dst);
    release_mem(st->delta);
    release_mem(st->wtab);
    if (st->owns_context) {
        if (st->program != nullptr)
            CL_CHECK(clReleaseProgram(st->program));
        if (st->queue != nullptr)
            CL_CHECK(clReleaseCommandQueue(st->queue));
        if (st->context != nullptr)
            CL_CHECK(clReleaseContext(st->context));
    }
    std::free(st->wtab_cpu);
    std::free(st->mat_cpu);
    std::free(st->pDelta);
    *st = warpTrans_cl{};
}

// Sets up the second stage on the affine state's context, queue and program, with that state's
// output buffer as its source. Like the affine set-up it overwrites *st, and
// perspective_cl_release cleans up after an error.
int perspective_cl_initialze(warpTrans_cl *st, warpTrans_cl *affine, unsigned long dst_mem, int grid) {
    *st = warpTrans_cl{};
    st->src_rows = 72;
    st->src_cols = 72;
    st->src_step = 96;
    st->OH = 72;
    st->OW = 72;
    st->C = 3;
    st->N = 8;
    st->dStep = 96;
    st->grid = grid;
    // The tiles must divide the output evenly: grid 4 gives 18 x 18 samples per tile, while grid 5
    // is refused because 72 % 5 is 2. Testing grid <= 0 first keeps a zero out of the modulo.
    if (grid <= 0 || st->OW % grid != 0 || st->OH % grid != 0)
        return CL_INVALID_VALUE;
    interTab_creatAndInitialize(&st->wtab_cpu);
    // Nine floats per tile and patch: 8 x 9 = 72 floats for grid 1, 8 x 16 x 9 = 1152 for grid 4.
    st->mat_cpu = static_cast<float *>(std::calloc(static_cast<size_t>(st->N) * grid * grid * 9, sizeof(float)));
    st->dst_cpu = reinterpret_cast<unsigned char *>(dst_mem);
    if (st->wtab_cpu == nullptr || st->mat_cpu == nullptr || st->dst_cpu == nullptr)
        return CL_OUT_OF_HOST_MEMORY;
    if (affine == nullptr || !affine->ready)
        return CL_INVALID_CONTEXT;
    st->src_cpu = affine->dst_cpu;
    // Borrowed from the affine state; retained so that either state may be
    // released first.
    st->device = affine->device;
    st->context = affine->context;
    st->queue = affine->queue;
    st->program = affine->program;
    // The same buffer the affine kernel writes, so patches pass between the stages without a copy.
    // The retained buffer still lies over the affine output memory, which must therefore outlive
    // both states.
    st->src = affine->dst;
    Status status;
    status.add(CL_CHECK(clRetainContext(st->context)));
    status.add(CL_CHECK(clRetainCommandQueue(st->queue)));
    status.add(CL_CHECK(clRetainProgram(st->program)));
    status.add(CL_CHECK(clRetainMemObject(st->src)));
    st->owns_context = status.code == CL_SUCCESS;
    if (!st->owns_context) {
        st->src = nullptr;
        return status.code;
    }

    st->dst = host_buffer(st->context, st->dst_cpu, static_cast<size_t>(st->dStep) * st->OH * st->N * st->C, status);
    st->wtab = host_buffer(st->context, st->wtab_cpu, kWeightTableBytes, status);
    st->mat = host_buffer(st->context, st->mat_cpu, static_cast<size_t>(st->N) * 9 * grid * grid * 4, status);
    if (status.code != CL_SUCCESS)
        return status.code;
    cl_int err = CL_SUCCESS;
    st->kernel = clCreateKernel(st->program,
                                grid == 1 ? "remapBilinear_perspective_8U_NC_cl"
                                          : "remapBilinear_perspective_8U_NC_grid_cl",
                                &err);
    if (CL_CHECK_ERR(err) != CL_SUCCESS || st->kernel == nullptr)
        return err != CL_SUCCESS ? err : CL_INVALID_KERNEL;
    cl_int args = set_arg(st->kernel, 0, st->src) | set_arg(st->kernel, 1, st->N) | set_arg(st->kernel, 2, st->C) |
                  set_arg(st->kernel, 3, st->src_rows) | set_arg(st->kernel, 4, st->src_cols) |
                  set_arg(st->kernel, 5, st->src_step) | set_arg(st->kernel, 6, st->dst) |
                  set_arg(st->kernel, 7, st->OH) | set_arg(st->kernel, 8, st->OW) |
                  set_arg(st->kernel, 9, st->dStep) | set_arg(st->kernel, 10, st->mat) |
                  set_arg(st->kernel, 11, st->wtab);
    // Only the grid kernel is given this extra argument.
    if (grid != 1)
        args |= set_arg(st->kernel, 12, grid);
    if (CL_CHECK_ERR(args) != CL_SUCCESS)
        return args;
    st->ready = true;
    return CL_SUCCESS;
}

// Takes its source from the last affine run, so affine_cl_process has to succeed first for the
// same patches. mats must hold N pointers.
int perspective_cl_process(warpTrans_cl *st, int32_t *const *mats) {
    if (st == nullptr || !st->ready)
        return CL_INVALID_KERNEL;
    if (mats == nullptr)
        return CL_INVALID_VALUE;
    // Patch n starts at n x per_patch floats; with grid 4 that is 144 per patch, so patch 2 begins
    // at 288.
    const int per_patch = 9 * st->grid * st->grid;
    for (int n = 0; n < st->N; ++n) {
        // Returns before anything is enqueued, so dst_cpu keeps its earlier contents. Matrices
        // already written to mat_cpu do no harm, as the next run rewrites them all.
        if (mats[n] == nullptr)
            return CL_INVALID_VALUE;
        dqf::perspective_tile_mats(mats[n], st->grid, st->OW, st->OH, st->mat_cpu + n * per_patch);
    }
    Status status;
    status.add(CL_CHECK(clEnqueueWriteBuffer(st->queue, st->mat, CL_TRUE, 0,
                                             static_cast<size_t>(st->N) * per_patch * 4, st->mat_cpu, 0,
                                             nullptr, nullptr)));
    if (status.code == CL_SUCCESS)
        status.add(run_and_read(st));
    return status.code;
}

void perspective_cl_release(warpTrans_cl *st) {
    if (st == nullptr)
        return;
    release_mem(st->mat);
    release_mem(st->dst);
    release_mem(st->wtab);
    if (st->kernel != nullptr)
        CL_CHECK(clReleaseKernel(st->kernel));
    // Gives back the references taken at set-up, including the one on the affine output buffer;
    // the affine state keeps its own.
    if (st->owns_context) {
        release_mem(st->src);
        CL_CHECK(clReleaseProgram(st->program));
        CL_CHECK(clReleaseCommandQueue(st->queue));
        CL_CHECK(clReleaseContext(st->context));
    }
    std::free(st->wtab_cpu);
    std::free(st->mat_cpu);
    *st = warpTrans_cl{};
}
