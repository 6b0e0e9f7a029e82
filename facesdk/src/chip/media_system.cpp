// Stand-alone media-system set-up of the face SDK (sysinit) for programs
// that run without a host that brought the chip up, its teardown, and the
// signal handler that sysinit installs.
#include "chip/chip.h"

#include "support/fatal.h"
#include "mpi_sys.h"
#if __has_include("mpi_vb.h")
#include "mpi_vb.h"
#define DQF_HAVE_VB 1
#endif

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void write_all(const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Async-signal-safe: formats the number by hand and writes with write(2).
void write_signal_message(int signo) {
    char text[64] = "\033[42;31m Receive signal ";
    size_t at = std::strlen(text);
    char digits[12];
    int n = 0;
    unsigned v = static_cast<unsigned>(signo);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 11);
    while (n > 0)
        text[at++] = digits[--n];
    text[at++] = '\n';
    write_all(text, at);
    write_all("\033[0m", 4);
}

}  // namespace

void sysdeinit() {
    HI_MPI_SYS_Exit();
#ifdef DQF_HAVE_VB
    HI_MPI_VB_ExitModCommPool(static_cast<VB_UID_E>(4));
    HI_MPI_VB_Exit();
#endif
}

// The message, then the signal's default action taken at once: a handler
// cannot safely tear the media system down, and returning from SIGSEGV would
// fault again. The chip's driver releases what the process held.
void signal_handler(int signo) {
    write_signal_message(signo);
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

extern "C" int sysinit(void) {
    for (int signo : {SIGINT, SIGABRT, SIGSEGV, SIGTERM}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = signal_handler;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, nullptr);
    }
    HI_MPI_SYS_Exit();
#ifdef DQF_HAVE_VB
    HI_MPI_VB_Exit();
    VB_CONFIG_S vb{};
    vb.u32MaxPoolCnt = 128;
    vb.astCommPool[0].u64BlkSize = 104857600;
    vb.astCommPool[0].u32BlkCnt = 2;
    HI_S32 ret = HI_MPI_VB_SetConfig(&vb);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 840, "sysinit", static_cast<uint32_t>(ret));
    ret = HI_MPI_VB_Init();
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 843, "sysinit", static_cast<uint32_t>(ret));
#else
    HI_S32 ret;
#endif
    MPP_SYS_CONFIG_S sys{};
    sys.u32Align = 0;
    ret = HI_MPI_SYS_SetConfig(&sys);
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 849, "sysinit", static_cast<uint32_t>(ret));
    ret = HI_MPI_SYS_Init();
    if (ret != HI_SUCCESS)
        dqf::fatal_code(kCommonSource, 852, "sysinit", static_cast<uint32_t>(ret));
    return 0;
}
