/* Kill points for crash tests: the test program defines the C library's
 * file-changing calls itself (so libfacemw and SQLite bind to these), counts
 * those made on files inside one watched folder while armed, and ends the
 * process with _exit just before the Nth of them. */
#ifndef FACEMW_TESTS_CRASH_POINTS_H
#define FACEMW_TESTS_CRASH_POINTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of kill point, as counted. */
enum crash_point_kind {
    CRASH_OPEN,     /* open or fopen for writing */
    CRASH_WRITE,    /* write, pwrite, fwrite, fflush of written data */
    CRASH_SYNC,     /* fsync, fdatasync */
    CRASH_TRUNCATE, /* ftruncate */
    CRASH_CLOSE,    /* close or fclose of a descriptor opened for writing */
    CRASH_RENAME,   /* rename, renameat */
    CRASH_REMOVE,   /* unlink, unlinkat, remove, rmdir */
    CRASH_MKDIR,
    CRASH_KINDS
};

/* Calls on paths under folder (and on descriptors opened on them) count;
 * call before arming, with the folder's absolute path. */
void crash_points_watch(const char *folder);
/* Starts counting from 0; with kill_at > 0 the process calls
 * _exit(status) just before the kill_at-th call. */
void crash_points_arm(long kill_at, int status);
/* Stops counting; the number of calls counted since arming. */
long crash_points_disarm(void);
/* The kind of the nth call counted since arming (1-based), or -1 past what
 * was recorded. */
int crash_points_kind_of(long nth);
const char *crash_points_kind_name(int kind);

#ifdef __cplusplus
}
#endif

#endif
