/* Source choice (loop-mounted archive, HTTP file system or a plain file), the
 * dual-bank installer and the boot-loader copy. Helper programs are started
 * with their arguments as separate words, never through a shell. */
#include "fwupgrade_local.h"

#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fwupgrade_api.h"
#include "fwupgrade_bytes.h"
#include "fwupgrade_crc.h"
#include "fwupgrade_ext4.h"
#include "fwupgrade_mmc.h"
#include "fwupgrade_progress.h"
#include "fwupgrade_settings.h"
#include "yq_sysdb_proxy.h"

/* Block count given to the sparse writer for every sparse image, whichever partition of either
   bank it goes to. */
#define SPARSE_PARTITION_BLOCKS 4177920u

/* Handle of the thread begun by a non-blocking start. fwup_upgrade_thread_wait joins it and sets
   it back to NULL, so NULL means there is nothing to wait for. */
static GThread *_fw_thread;

/* Runs argv[0], found through PATH, and blocks until it ends. argv must end with NULL. Returns the
   exit code, or -1 when the program could not be started or was ended by a signal, so callers
   treat anything but 0 as failure. */
static int spawn_and_wait(const char *const *argv)
{
    int status = 0;
    GError *error = NULL;
    if (!g_spawn_sync(NULL, (char **)argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, NULL,
                      &status, &error)) {
        g_warning("%s cannot start %s: %s", G_STRFUNC, argv[0], error->message);
        g_error_free(error);
        return -1;
    }
    /* status is the raw wait status, not the exit code: an exit code of 1 arrives as 256 and has
       to be unpacked. A process killed by a signal has no exit code and falls through to -1. */
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

/* Thread body. It owns the name it is given, a copy made by the starter, and frees it once the
   upgrade has ended. The 1 or 0 result travels inside the pointer that g_thread_join hands back. */
static gpointer upgrade_thread_main(gpointer data)
{
    char *name = data;
    int result = fwup_upgrade_thread_func(name);
    g_free(name);
    return GINT_TO_POINTER(result);
}

/* The two modes take different paths. The non-blocking one runs fwup_upgrade_thread_func, which
   also accepts archives and HTTP names; the blocking one goes straight to the installer, so its
   name must be a firmware image file. In non-blocking mode a return of 1 means only that the
   thread is running; its outcome comes from fwup_upgrade_thread_wait. */
int fwup_upgrade_thread_start(const char *fwfilename, int nonblocking)
{
    g_message("%s called", G_STRFUNC);
    g_return_val_if_fail(fwfilename != NULL, 0);
    g_message("%s Firmware Filename ==> [%s]", G_STRFUNC, fwfilename);
    fwup_set_prgt_state(0, 0, 0, 0, 0);
    if (nonblocking) {
        g_message("%s Upgrade is Non-Blocking Mode.", G_STRFUNC);
        fwup_set_prgt_state(0, 1, 0, 0, 0);
        GError *error = NULL;
        /* The thread may outlive the caller's string, so it gets its own copy. */
        _fw_thread = g_thread_try_new("FW upgrade", upgrade_thread_main, g_strdup(fwfilename),
                                      &error);
        if (!_fw_thread) {
            g_warning("%s FW Upgrade Thread Create Fail!!!", G_STRFUNC);
            g_clear_error(&error);
            fwup_set_prgt_state(0, 1, 1, 0, 0);
            return 0;
        }
        return 1;
    }
    g_message("%s Upgrade is Blocking Mode.", G_STRFUNC);
    if (!fwup_upgrade_start_dual(fwfilename)) {
        fwup_set_prgt_state(0, 0, 1, 0, 0);
        g_warning("%s Upgrade Fail!!!", G_STRFUNC);
        return 0;
    }
    return 1;
}

/* Blocks until the upgrade ends. Joining gives up the thread handle, so it is cleared at once: a
   second call then returns 0 instead of joining the same thread twice. */
int fwup_upgrade_thread_wait(void)
{
    if (!_fw_thread)
        return 0;
    int result = GPOINTER_TO_INT(g_thread_join(_fw_thread));
    _fw_thread = NULL;
    return result;
}

/* The result of the start is dropped here. A thread that could not be created shows only in the
   progress state and in a later wait, which returns 0. */
int fwup_ext_write(const char *name)
{
    fwup_upgrade_thread_start(name, 1);
    return 1;
}

/* A directory left by an earlier run counts as success. Only the last path component is created,
   so its parent must already exist. */
static int make_dir(const char *path)
{
    return mkdir(path, 0755) == 0 || errno == EEXIST;
}

/* Moves the archive in place, mounts it read-only and installs the firmware
 * file inside it. */
static int install_from_archive(const char *name)
{
    char squash_dir[4096], plimo[4096], moved[4096], nbn[4096];
    /* A non-zero return from fwup_setting_path counts as failure, and all four paths are needed
       before anything on disk is touched. */
    if (fwup_setting_path(FWUP_PATH_SQUASH_DIR, squash_dir, sizeof squash_dir) ||
        fwup_setting_path(FWUP_PATH_PLIMO_DIR, plimo, sizeof plimo) ||
        fwup_setting_path(FWUP_PATH_MOVED_FILE, moved, sizeof moved) ||
        fwup_setting_path(FWUP_PATH_SQUASH_NBN, nbn, sizeof nbn))
        return 0;
    if (!make_dir(squash_dir) || !make_dir(plimo)) {
        g_warning("%s cannot create [%s]", "fwup_upgrade_thread_func", squash_dir);
        return 0;
    }
    /* The "--" ends option parsing, so a name that begins with a dash is still taken as a file.
       After this step the archive is no longer at its original path, even if the mount below
       fails. */
    const char *mv[] = {"mv", "--", name, moved, NULL};
    if (spawn_and_wait(mv) != 0) {
        g_warning("%s cannot move [%s]->[%s]", "fwup_upgrade_thread_func", name, moved);
        return 0;
    }
    /* The archive is a file, hence the loop mount. Its contents are only read as data, so the
       mount is read-only and refuses set-uid programs, device nodes and execution. */
    const char *mount[] = {"mount", "-o", "loop,ro,nosuid,nodev,noexec", "--", moved,
                           squash_dir, NULL};
    if (spawn_and_wait(mount) != 0) {
        g_warning("%s cannot mount [%s]->[%s]", "fwup_upgrade_thread_func", moved, squash_dir);
        return 0;
    }
    g_message("%s mounted [%s]->[%s]", "fwup_upgrade_thread_func", moved, squash_dir);
    /* The image path comes from the settings and not from the archive's name, so the firmware file
       inside must sit where that setting points. */
    return fwup_upgrade_start_dual(nbn);
}

/* Mounts the URL's folder through the HTTP file system and installs the named
 * file from it. */
static int install_from_http(const char *url)
{
    /* Takes what follows the last slash, or the whole string when there is none: a URL ending in
       /fw/a.nbn gives a.nbn. That part must contain ".nbn", otherwise nothing is mounted and 0 is
       returned. */
    const char *last = strrchr(url, '/');
    last = last ? last + 1 : url;
    if (!strstr(last, ".nbn"))
        return 0;
    char mnt[4096], httpfs[4096];
    if (fwup_setting_path(FWUP_PATH_MNT, mnt, sizeof mnt) ||
        fwup_setting_path(FWUP_PATH_HTTPFS, httpfs, sizeof httpfs))
        return 0;
    /* The URL is passed to the helper without a "--" before it, so a leading dash would be read as
       an option. */
    if (url[0] == '-') {
        g_warning("%s not a URL [%s]", "fwup_upgrade_thread_func", url);
        return 0;
    }
    /* A failed mkdir is not fatal, since the mount point usually exists from an earlier run. The
       helper's exit code below decides whether to go on. */
    if (mkdir(mnt, 0755) != 0)
        g_message("%s %s exists..", "fwup_upgrade_thread_func", mnt);
    const char *argv[] = {httpfs, url, mnt, NULL};
    if (spawn_and_wait(argv) != 0) {
        printf("[%s] httpfs Fail\n", "fwup_upgrade_thread_func");
        return 0;
    }
    /* The helper is given the full URL, but the image is opened as a file of the same last name
       below the mount point. */
    char *path = g_strdup_printf("%s/%s", mnt, last);
    int result = fwup_upgrade_start_dual(path);
    g_free(path);
    return result;
}

/* The source is chosen by text found anywhere in the name, and the order of the tests matters: a
   name with both "http" and ".bin" is handled as an archive. Names that match neither test are
   opened directly as image files. */
int fwup_upgrade_thread_func(const char *fwfilename)
{
    g_return_val_if_fail(fwfilename != NULL, 0);
    time_t start = time(NULL);
    int result;
    if (strstr(fwfilename, ".nbs") || strstr(fwfilename, ".bin"))
        result = install_from_archive(fwfilename);
    else if (strstr(fwfilename, "http"))
        result = install_from_http(fwfilename);
    else
        result = fwup_upgrade_start_dual(fwfilename);
    time_t end = time(NULL);
    g_message("%s fw upgrade finish Time->[%ld][%ld][%ld]", G_STRFUNC, (long)start, (long)end,
              (long)(end - start));
    return result;
}

/* Compares the two values as they are and returns 1 when they are equal. Only the log swaps the
   bytes of the read-back value: on a pass with 0x12345678 it prints 78563412 for Nand and 12345678
   for File. The sparse flag merely adds a newline to the message. */
static int crc_outcome(const char *who, uint32_t nand, uint32_t file, int sparse)
{
    const char *end = sparse ? "\n" : "";
    if (nand == file) {
        g_message("%s CRC Pass !!! Checksum Nand[%08x] Checksum File[%08x]%s", who,
                  GUINT32_SWAP_LE_BE(nand), file, end);
        return 1;
    }
    g_warning("%s CRC Error!!! Checksum Nand[%08x] Checksum File[%08x]%s", who,
              GUINT32_SWAP_LE_BE(nand), file, end);
    return 0;
}

/* Reads `length` bytes back from partition `index` and compares their CRC with the one in the
   image record. It needs nothing from the firmware file, unlike the sparse variant below. */
int fwup_crc_check(int index, uint32_t crc, uint32_t length, int img_type, int stage,
                   int header_flag)
{
    return crc_outcome(G_STRFUNC, fwup_chk_crc(0, index, length, header_flag, img_type, stage),
                       crc, 0);
}

/* A sparse image is stored in the file as chunks and expanded on the partition, so the read-back
   needs the image's file range, from position up to end, as well as the partition. */
int fwup_chk_crc_fs(FILE *file, uint64_t position, uint64_t end, int index, uint32_t crc,
                    uint32_t length, int img_type, int stage, int header_flag)
{
    uint32_t value = fwup_chk_crc_ext4fs_range(file, position, end, 0, index, length,
                                               header_flag, img_type, stage);
    return crc_outcome(G_STRFUNC, value, crc, 1);
}

/* off_t is signed, so an offset above INT64_MAX would turn negative in the cast; it is refused
   before fseeko sees it. */
static int seek_to(FILE *file, uint64_t offset)
{
    return offset <= (uint64_t)INT64_MAX && fseeko(file, (off_t)offset, SEEK_SET) == 0;
}

/* Runs after the sequence update and reads the image from the firmware file again, not from the
   bank partition install_image wrote. Success needs both the write and the CRC read-back. */
int fwup_update_uboot(FILE *file, uint64_t position, const fwup_image_record *record)
{
    g_message("%s ====== Uboot Upgrade Start!! ======", G_STRFUNC);
    uint8_t header[64];
    /* With header_flag 0 the 64 bytes are read only to move the stream past them: for position
       1740 the write then starts at file offset 1804. With the flag set the header belongs to the
       image and is written along with it. */
    if (!seek_to(file, position) ||
        (record->header_flag == 0 && fread(header, 1, sizeof header, file) != sizeof header)) {
        g_warning("%s Uboot Data Read Fail!! ", G_STRFUNC);
        return 0;
    }
    if (!fwup_mmc_write_fp(file, FWUP_INDEX_UBOOT, record->size))
        return 0;
    if (!fwup_crc_check(FWUP_INDEX_UBOOT, record->crc, record->crc_length, record->img_type,
                        FWUP_STAGE_AFTER_IMAGES, record->header_flag))
        return 0;
    g_message("%s ====== Uboot Upgrade Finish!! ======", G_STRFUNC);
    return 1;
}

/* Writes and checks one image; 1 / 0. */
static int install_image(FILE *file, uint64_t file_size, const fwup_image_entry *e)
{
    const fwup_image_record *r = &e->record;
    /* Stage 0 is used for the steps before the images, so each image reports under its type plus
       one: a sparse image, type 3, reports as stage 4. The plan has already limited the type to
       0..16. */
    const int stage = r->img_type + 1;
    time_t start = time(NULL);
    /* The plain writer takes no file offset and continues from the stream position, so this seek
       decides which bytes reach the partition. */
    if (!seek_to(file, e->data_offset)) {
        fwup_set_prgt_state((uint16_t)stage, 2, 1, 0, 0);
        return 0;
    }
    fwup_set_prgt_state((uint16_t)stage, 2, 0, 0, 0);
    g_message("%s Write FW file ===== %-32.32s=====", "fwup_upgrade_start_dual", e->name);
    /* data_offset is 64 bits wide, so the sum cannot wrap at 4 GiB as a 32-bit one would. */
    const uint64_t image_end = e->data_offset + r->size;
    int ok;
    if (r->img_type == FWUP_IMG_TYPE_SPARSE) {
        ok = fwup_ext4_unsparse_range(file, image_end, e->index, 0, SPARSE_PARTITION_BLOCKS,
                                      fwup_mmc_prog_cb_func);
        if (!ok)
            fwup_set_prgt_state((uint16_t)stage, 2, 1, 0, 0);
    } else {
        ok = fwup_mmc_write_fp(file, e->index, r->size);
        if (!ok) {
            g_warning("%s [%s] Image Write Error!!!", "fwup_upgrade_start_dual", e->name);
            g_warning("%s Firmware Upgrade Fail!!!", "fwup_upgrade_start_dual");
            fwup_set_prgt_state((uint16_t)stage, 2, 1, 0, 0);
        }
    }
    if (!ok)
        return 0;
    /* Each image is read back from its partition before the next one is written. The sparse range
       starts at position, in front of any 64-byte header, whereas the write began at data_offset. */
    if (r->img_type == FWUP_IMG_TYPE_SPARSE)
        ok = fwup_chk_crc_fs(file, e->position, image_end, e->index, r->crc, r->crc_length,
                             r->img_type, stage, r->header_flag);
    else
        ok = fwup_crc_check(e->index, r->crc, r->crc_length, r->img_type, stage, r->header_flag);
    (void)file_size;
    if (!ok) {
        g_warning("%s %-32.32s CRC Check Error!!!", "fwup_upgrade_start_dual", e->name);
        fwup_set_prgt_state((uint16_t)stage, 3, 1, 0, 0);
        return 0;
    }
    g_message("%s ===== %-32.32s CRC Check was passed!!! =====", "fwup_upgrade_start_dual",
              e->name);
    time_t end = time(NULL);
    g_message("%s [%s] Time->[%ld][%ld][%ld]", "fwup_upgrade_start_dual", e->name, (long)start,
              (long)end, (long)(end - start));
    return 1;
}

/* The checks before writing: magic, version and model. 1 / 0. */
static int check_firmware(const uint8_t *header)
{
    /* Shared by the magic message and the model text, so it is sized for the longer of them, 192
       bytes plus the terminator. */
    char text[FWUP_HDR_MODEL_LEN + 1];
    if (!fwup_header_has_start_magic(header)) {
        fwup_header_text(header, FWUP_HDR_MAGIC_OFF, 64, text, sizeof text);
        g_warning("%s Not Match Start Magic. Magic Name [%s]", "fwup_upgrade_start_dual", text);
        fwup_set_prgt_state(0, 5, 1, 0, 0);
        return 0;
    }
    g_message("%s YQ Firmware Image Start MAGIC Check Success!!!", "fwup_upgrade_start_dual");

    char fwver[FWUP_HDR_VERSION_LEN + 1];
    fwup_header_text(header, FWUP_HDR_VERSION_OFF, FWUP_HDR_VERSION_LEN, fwver, sizeof fwver);
    const char *swver = yq_sysdb_get_str_nocopy("sys.info.swver");
    g_message("%s swver : %s fwver : %s", "fwup_upgrade_start_dual", swver ? swver : "(null)",
              fwver);
    /* Only the first five characters must agree: 1.2.3-a accepts 1.2.3-b but not 1.2.4-a. A
       missing installed version, or one shorter than five characters on either side, is refused. */
    if (!swver || strlen(swver) < 5 || strlen(fwver) < 5 || strncmp(swver, fwver, 5) != 0) {
        g_warning("%s Not Match F/W Version. fw version [%s]", "fwup_upgrade_start_dual", fwver);
        fwup_set_prgt_state(0, 5, 1, 0, 0);
        return 0;
    }
    g_message("%s Valid FWVER", "fwup_upgrade_start_dual");

    /* The model to compare against comes from the header stored on the device, while the installed
       version above came from the system database. */
    uint8_t installed[FWUP_HEADER_SIZE];
    fwup_get_fw_header_from_mmc(installed);
    char swmodel[FWUP_HDR_MODEL_LEN + 1];
    fwup_header_text(installed, FWUP_HDR_MODEL_OFF, FWUP_HDR_MODEL_LEN, swmodel, sizeof swmodel);
    fwup_header_text(header, FWUP_HDR_MODEL_OFF, FWUP_HDR_MODEL_LEN, text, sizeof text);
    g_message("%s swmodel : %s fwmodel : %s", "fwup_upgrade_start_dual", swmodel, text);
    /* As with the version, five characters decide, so models that differ only after the fifth are
       accepted. */
    if (strncmp(swmodel, text, 5) != 0) {
        g_warning("%s Not Match Model TYPE. Model [%s]", "fwup_upgrade_start_dual", text);
        fwup_set_prgt_state(0, 5, 1, 0, 0);
        return 0;
    }
    printf("%s Valid MODEL TYPE", "fwup_upgrade_start_dual");
    fflush(stdout);
    g_message("%s ===== Starting to Write to Storage Device !!! =====", "fwup_upgrade_start_dual");
    return 1;
}

/* Logs why the plan was refused, sets the progress error and returns 0 for the caller to pass on.
   The shared, index and type cases use the entry directly, so the plan must name a record for
   them; a failure without a record has record -1 and a NULL entry. */
static int report_plan_failure(fwup_plan_status status, const fwup_image_plan *plan,
                               int record, int shared_with, const uint8_t *header)
{
    const fwup_image_entry *e = record >= 0 ? &plan->images[record] : NULL;
    switch (status) {
    case FWUP_PLAN_SHARED:
        g_warning("%s [%s] shares a partition with [%s]!!!", "fwup_upgrade_start_dual", e->name,
                  plan->images[shared_with].name);
        break;
    case FWUP_PLAN_INDEX:
        g_warning("%s invalid mtd num [%d]\n", "fwup_upgrade_start_dual", e->index);
        break;
    case FWUP_PLAN_TYPE:
        g_warning("%s invalid img_type [%d]\n", "fwup_upgrade_start_dual", e->record.img_type);
        break;
    case FWUP_PLAN_COUNT:
        g_warning("%s invalid image count [%d]\n", "fwup_upgrade_start_dual",
                  fwup_header_image_count(header));
        break;
    /* Takes the file-size and extent failures. The first concerns no particular image, hence the
       empty name when the entry is NULL. */
    default:
        g_warning("%s [%s] Image Size Error!!!", "fwup_upgrade_start_dual", e ? e->name : "");
        break;
    }
    fwup_set_prgt_state(0, 2, 1, 0, 0);
    return 0;
}

/* CRC-32 of `length` file bytes from `offset`, read in 1 MiB pieces and taken
 * with the pauses of every CRC pass; 1 / 0 when they cannot be read. */
static int file_crc(FILE *file, uint64_t offset, uint32_t length, uint32_t *crc)
{
    /* A failed allocation or seek leaves ok at 0, which skips the loop and still reaches the
       shared free. */
    uint8_t *piece = malloc(FWUP_MMC_PIECE);
    int ok = piece != NULL && seek_to(file, offset);
    fwup_crc_pass pass;
    fwup_crc_pass_begin(&pass, 0, 0, length, NULL, NULL);
    /* pass.left falls with every piece taken: 2,500,000 bytes are read as 1,048,576, 1,048,576 and
       402,848. A short read ends the loop with ok 0, and a length of 0 reads nothing. */
    while (ok && pass.left > 0) {
        size_t n = pass.left > FWUP_MMC_PIECE ? FWUP_MMC_PIECE : (size_t)pass.left;
        ok = fread(piece, 1, n, file) == n;
        if (ok)
            fwup_crc_pass_take(&pass, piece, n);
    }
    free(piece);
    *crc = fwup_crc_pass_value(&pass);
    /* The CRC is stored even after a failed read, so the caller must test this result before using
       it. */
    return ok;
}

/* Common exit for a refused image header. It returns 0 so that the check can log, set the progress
   error and leave in one statement. */
static int refuse_image(const fwup_image_entry *e, const char *what)
{
    g_warning("%s [%s] %s!!!", "fwup_upgrade_start_dual", e->name, what);
    fwup_set_prgt_state(0, 2, 1, 0, 0);
    return 0;
}

/* The legacy image headers, checked before anything is written. A header kept
 * on the partition must carry its own header CRC: the read-back check starts
 * after it. A skipped header with the legacy magic must also describe the
 * image as it stands in the file, its size and data CRC, since the read-back
 * of a sparse image walks the image's own chunk list. 1 / 0. */
static int check_image_headers(FILE *file, const fwup_image_plan *plan)
{
    for (int i = 0; i < plan->count; i++) {
        const fwup_image_entry *e = &plan->images[i];
        uint8_t header[FWUP_LEGACY_HEADER_SIZE];
        if (fwup_image_keeps_header(&e->record)) {
            /* A kept header is the first 64 bytes of the data written, so the image must be at
               least that long and the header is read at data_offset. */
            if (e->record.size < sizeof header || !seek_to(file, e->data_offset) ||
                fread(header, 1, sizeof header, file) != sizeof header ||
                !fwup_legacy_header_crc_ok(header))
                return refuse_image(e, "Image Header CRC Error");
            continue;
        }
        /* What is left with a non-zero flag is a sparse image, which has no skipped header in
           front of it. */
        if (e->record.header_flag != 0)
            continue;
        if (!seek_to(file, e->position) || fread(header, 1, sizeof header, file) != sizeof header)
            return refuse_image(e, "Image Header CRC Error");
        switch (fwup_legacy_header_check(header, e->record.size)) {
        /* This continue moves on to the next image and so bypasses the data CRC below: 64 bytes
           without the legacy magic make no claim that could be checked. The break for an intact
           header leaves only the switch. */
        case FWUP_LEGACY_NO_MAGIC:
            continue;
        case FWUP_LEGACY_HEADER_CRC:
            return refuse_image(e, "Image Header CRC Error");
        case FWUP_LEGACY_SIZE:
            return refuse_image(e, "Image Size Error");
        case FWUP_LEGACY_OK:
            break;
        }
        uint32_t crc = 0;
        /* Reads the whole image once before any partition is written, so damaged data is refused
           while the target bank is still untouched. The comparison runs only if the read
           succeeded. */
        if (!file_crc(file, e->data_offset, e->record.size, &crc) ||
            crc != fwup_legacy_header_data_crc(header))
            return refuse_image(e, "Image Data CRC Error");
    }
    return 1;
}

/* Everything up to the image loop only reads. Then the images are written, the end magic is
   checked and the sequence is updated, in that order, so a failure before the update leaves the
   bank selection as it was. */
static int install(FILE *file, uint64_t file_size, int write_ping, uint32_t *ping,
                   uint32_t *pong, int first)
{
    uint8_t table[FWUP_TABLE_SIZE];
    uint8_t header[FWUP_HEADER_SIZE];
    /* The size test must come first, because the subtraction would wrap for a file shorter than
       the table. The minimum is 1740 + 4 + 1216 = 2960 bytes, in which case the table starts at
       1744. */
    if (file_size < FWUP_MIN_FILE_SIZE || !seek_to(file, file_size - FWUP_TABLE_SIZE) ||
        fread(table, 1, sizeof table, file) != sizeof table) {
        g_warning("%s tail fread() error!!! ", "fwup_upgrade_start_dual");
        fwup_set_prgt_state(0, 4, 1, 0, 0);
        return 0;
    }
    fwup_set_prgt_state(0, 4, 0, 0, 0);
    if (!seek_to(file, 0) || fread(header, 1, sizeof header, file) != sizeof header) {
        g_warning("%s fread() error!!! ", "fwup_upgrade_start_dual");
        fwup_set_prgt_state(0, 4, 1, 0, 0);
        return 0;
    }
    fwup_set_prgt_state(0, 5, 0, 0, 0);
    if (!check_firmware(header))
        return 0;

    if (first)
        g_message("%s Write is First.. Force Write to  Ping", "fwup_upgrade_start_dual");
    else if (write_ping)
        g_message("%s Write is Ping", "fwup_upgrade_start_dual");
    else
        g_message("%s Write is Pong", "fwup_upgrade_start_dual");

    fwup_image_plan plan;
    int failed = -1, shared_with = -1;
    /* Besides placing the images, this refuses indices outside the target bank, which keeps the
       writes below off the bank in use. */
    fwup_plan_status status =
        fwup_image_plan_make(header, table, file_size, write_ping, &plan, &failed, &shared_with);
    if (status != FWUP_PLAN_OK)
        return report_plan_failure(status, &plan, failed, shared_with, header);
    if (!check_image_headers(file, &plan))
        return 0;

    /* Points into the local plan. The boot-loader image is first installed on its bank partition
       like the others and remembered here for the copy to partition 0; if several have that type,
       the last one is used. */
    const fwup_image_entry *uboot = NULL;
    for (int i = 0; i < plan.count; i++) {
        if (plan.images[i].record.img_type == FWUP_IMG_TYPE_UBOOT)
            uboot = &plan.images[i];
        /* The first failure stops the installation. Partitions already written keep their new
           contents, but the sequence has not been touched. */
        if (!install_image(file, file_size, &plan.images[i]))
            return 0;
    }

    fwup_set_prgt_state(7, 0, 0, 0, 0);
    fwup_set_prgt_state(7, 1, 0, 0, 0);
    uint8_t magic[FWUP_END_MAGIC_SIZE];
    /* Checked after the images but before the sequence update, so a wrong or unreadable end magic
       still prevents the switch to the new bank. */
    if (!seek_to(file, plan.end_magic_offset) || fread(magic, 1, sizeof magic, file) != 4) {
        g_warning("%s End Magic Buf fread() error!!! ", "fwup_upgrade_start_dual");
        fwup_set_prgt_state(7, 1, 1, 0, 0);
        return 0;
    }
    if (memcmp(magic, "ZUVE", 4) != 0) {
        g_warning("%s End Magic Different!!!", "fwup_upgrade_start_dual");
        fwup_set_prgt_state(7, 1, 1, 0, 0);
        return 0;
    }
    g_message("%s ====== End Magic Check Passed ======", "fwup_upgrade_start_dual");
    g_message("%s ===== Finished to Write to Nand !!! =====", "fwup_upgrade_start_dual");

    fwup_set_prgt_state(7, 2, 0, 0, 0);
    g_message("%s ====== Sequence Number Update ======", "fwup_upgrade_start_dual");
    /* Until this call a return of 0 means the bank choice is unchanged. Later failures also return
       0, but by then the new sequence has been stored. */
    if (!fwup_set_sequence(ping, pong, first, header)) {
        fwup_set_prgt_state(7, 2, 1, 0, 0);
        return 0;
    }

    /* The sequence update is the commit: the boot-loader copy and the flags
     * follow it. */
    if (uboot) {
        fwup_set_prgt_state(7, 3, 0, 0, 0);
        if (!fwup_update_uboot(file, uboot->position, &uboot->record)) {
            fwup_set_prgt_state(7, 3, 1, 0, 0);
            g_warning("%s Updata Upgrade Fail!!!", "fwup_upgrade_start_dual");
            return 0;
        }
    }

    /* Set last, so the flag is raised only when the images, the sequence and any boot-loader copy
       have all succeeded. */
    if (!fwup_set_param_app_upgrade_val(1)) {
        fwup_set_prgt_state(7, 3, 1, 0, 0);
        g_warning("%s App Param Setting Error!!!", "fwup_upgrade_start_dual");
        return 0;
    }
    fwup_set_prgt_state(7, 4, 0, 0, 0);
    g_message("%s ====== Sequence Number Update Finish ======", "fwup_upgrade_start_dual");
    g_message("%s ======> Firmware Upgrade Finish <======", "fwup_upgrade_start_dual");
    return 1;
}

int fwup_upgrade_start_dual(const char *fw_filename)
{
    g_return_val_if_fail(fw_filename != NULL, 0);
    fwup_set_prgt_state(0, 2, 0, 0, 0);
    uint32_t ping = 0, pong = 0;
    int first = 0;
    /* A result of 1 selects ping as the bank to write, other non-negative values select pong, and
       a negative one means the sequence could not be read. Both sequence values are kept and
       handed on for the update at the end. */
    int bank = fwup_get_sequence(&ping, &pong, &first);
    if (bank < 0) {
        fwup_set_prgt_state(0, 2, 1, 0, 0);
        g_warning("%s Sequence read error!!!\n", G_STRFUNC);
        return 0;
    }
    g_message(bank == 1 ? "%s ******* Upgarade part is ping *******"
                        : "%s ******* Upgarade part is pong *******",
              G_STRFUNC);
    fwup_set_prgt_state(0, 3, 0, 0, 0);

    struct stat st;
    /* This first stat only gives a missing file its own message; the size used later comes from
       the open file. */
    if (stat(fw_filename, &st) != 0) {
        g_warning("%s Cannot Find Filename [%s]", G_STRFUNC, fw_filename);
        fwup_set_prgt_state(0, 3, 1, 0, 0);
        return 0;
    }
    FILE *file = fopen(fw_filename, "rbe");
    /* Type and size are taken from the open descriptor, so they describe the file that will be
       read even if the path is replaced meanwhile. Directories and devices are refused, as their
       size would not describe an image. */
    if (!file || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        g_warning("%s File Open Error!!! Image Name [%s]", G_STRFUNC, fw_filename);
        fwup_set_prgt_state(0, 3, 1, 0, 0);
        if (file)
            fclose(file);
        return 0;
    }
    int result = install(file, (uint64_t)st.st_size, bank == 1, &ping, &pong, first);
    fclose(file);
    return result;
}

void fwup_print_image_header(const uint8_t h[64])
{
    static const char line[] =
        "==================================================================";
    char name[33];
    /* The name field fills its 32 bytes and need not be terminated, hence the extra byte. */
    memcpy(name, h + 32, 32);
    name[32] = 0;
    printf("%s\n", line);
    /* The magic, both CRCs and the time are printed in little-endian reading, the other words in
       big-endian. A header with the legacy magic 0x27051956 therefore shows 56190527 here. */
    printf("ih_magic [%08x]\n", fwup_le32(h));
    printf("ih_hcrc  [%08x]\n", fwup_le32(h + 4));
    printf("ih_time  [%08x]\n", fwup_le32(h + 8));
    printf("ih_size  [%d]\n", (int)fwup_be32(h + 12));
    printf("ih_load  [%08x]\n", fwup_be32(h + 16));
    printf("ih_ep    [%08x]\n", fwup_be32(h + 20));
    printf("ih_dcrc  [%08x]\n", fwup_le32(h + 24));
    printf("ih_os    [%x]\n", h[28]);
    printf("ih_arch  [%x]\n", h[29]);
    printf("ih_type  [%x]\n", h[30]);
    printf("ih_comp  [%x]\n", h[31]);
    printf("ih_name  [%-32.32s]\n", name);
    printf("%s\n", line);
}

/* Prints the first 64 bytes of a file as a legacy header without checking the magic. Returns 0
   only when the file cannot be opened. */
int fwup_dump_file_header(const char *path)
{
    FILE *file = fopen(path, "rbe");
    if (!file) {
        g_warning("%s File Open Error!!! Filename[%s]", G_STRFUNC, path);
        return 0;
    }
    /* Zeroed so that a file shorter than 64 bytes prints zeros after its last byte; the short read
       is logged but does not fail the call. */
    uint8_t header[64] = {0};
    if (fread(header, 1, sizeof header, file) != sizeof header)
        g_warning("%s tmp fread() error!!! ", G_STRFUNC);
    fclose(file);
    fwup_print_image_header(header);
    return 1;
}
