/* Routes open/close/read/write/ioctl of a test program to the kernel
 * stand-in: a path naming a stand-in node (by default "/dev/<node>") opens
 * that node, other paths can be aliased to real files (a pty for a serial
 * port), and everything else reaches the C library unchanged. The real
 * watchdog is never opened: without a stand-in node it reads as missing. */
#ifndef KSTANDIN_POSIX_BRIDGE_H
#define KSTANDIN_POSIX_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Folder in which stand-in nodes appear; NULL restores "/dev". */
void kposix_set_dev_dir(const char *dir);
/* Opening path opens target instead. */
int kposix_alias(const char *path, const char *target);
void kposix_clear_aliases(void);
/* Stand-in files open through the bridge now. */
int kposix_open_count(void);

#ifdef __cplusplus
}
#endif

#endif
