/* Folder-relative file doors that never follow a link and never wait: the
 * folder that holds a path's last name, a regular file opened inside a
 * folder, a relative path resolved name by name, replacement through a
 * temporary file beside the target, and removal of one entry. A refusal
 * returns -1 with errno set: ELOOP for a link, EINVAL for an unusable name
 * or an entry that is neither a regular file nor (where one is expected) a
 * folder. Every descriptor returned belongs to the caller, who closes it. */
#ifndef FACEMW_BL_FILE_AT_H
#define FACEMW_BL_FILE_AT_H

#include <dirent.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a temporary name made by bl_replace_begin, terminator included. */
#define BL_TMP_NAME_SIZE 32

/* Opens the folder named by the text of path before its last "/" (the
 * current folder when there is none), refusing a link at that folder's own
 * name; the earlier names of path are followed. *leaf points at path's last
 * name, which is never empty. */
int bl_open_parent(const char *path, const char **leaf);

/* Resolves rel (names separated by "/", neither absolute nor holding "..")
 * from the folder dirfd without following any link: the folder that holds
 * rel's last name, with *leaf pointing at that name inside rel. */
int bl_open_parent_at(int dirfd, const char *rel, const char **leaf);

/* Opens the folder name inside dirfd (a link is refused). */
int bl_open_dir_at(int dirfd, const char *name);

/* A listing of the folder name inside dirfd (a link is refused; "." lists
 * dirfd's own folder from its start), or null. The caller closes it with
 * closedir. */
DIR *bl_opendir_at(int dirfd, const char *name);

/* Opens the regular file name inside dirfd for reading (O_RDONLY) or for
 * reading and writing (O_RDWR), without following a link and without
 * waiting on a FIFO or device. */
int bl_open_regular_at(int dirfd, const char *name, int access_mode);

/* Opens the regular file at path like bl_open_regular_at, refusing a link
 * at its last name and at its folder's name (bl_open_parent). */
int bl_open_regular(const char *path, int access_mode);

/* Creates a fresh temporary file with mode beside name inside dirfd and
 * writes its name into tmp; refused when name exists and is not a regular
 * file. Returns the temporary file's descriptor, open for reading and
 * writing. */
int bl_replace_begin(int dirfd, const char *name, mode_t mode, char tmp[BL_TMP_NAME_SIZE]);

/* With commit, renames tmp over name (a link planted at name meanwhile is
 * replaced, never followed); otherwise removes tmp. 0, or -1. */
int bl_replace_end(int dirfd, const char *tmp, const char *name, int commit);

/* Removes the temporary files that bl_replace_begin made in dirfd for
 * processes that no longer run (left by a crash), with the "-journal",
 * "-wal" and "-shm" files of such a name; 0, or -1 when the folder cannot
 * be listed. */
int bl_replace_sweep(int dirfd);

/* Removes the entry name inside dirfd: a link itself (never what it points
 * at), a file, or an empty folder. 0, or -1. */
int bl_remove_at(int dirfd, const char *name);

/* bl_remove_at on path's last name inside the folder bl_open_parent opens. */
int bl_remove_confined(const char *path);

#ifdef __cplusplus
}
#endif

#endif
