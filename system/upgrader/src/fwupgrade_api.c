/* Sequence numbers in the bank headers and the app-parameter block. A bank
 * header is written only after the bank's partitions were written, flushed and
 * checked, and is flushed itself before the next step. */
#include "fwupgrade_api.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "fwupgrade_bytes.h"
#include "fwupgrade_image.h"
#include "fwupgrade_mmc.h"
#include "fwupgrade_progress.h"

_Static_assert(sizeof(fwup_app_param) == FWUP_APP_PARAM_BYTES, "app-parameter block size");

static int read_sequence(int index, uint32_t *sequence)
{
    uint8_t block[FWUP_BANK_HEADER_BYTES];
    if (!fwup_mmc_read(index, 0, block, sizeof block))
        return 0;
    *sequence = fwup_le32(block + FWUP_HDR_SEQUENCE_OFF);
    return 1;
}

int fwup_get_sequence(uint32_t *ping, uint32_t *pong, int *first)
{
    if (!read_sequence(FWUP_INDEX_PING_HEADER, ping) ||
        !read_sequence(FWUP_INDEX_PONG_HEADER, pong)) {
        fwup_set_prgt_state(0, 2, 1, 0, 0);
        return -1;
    }
    if (*ping == 0 && *pong == 0) {
        g_message("%s Upgrade is first...", G_STRFUNC);
        g_message("%s Current Sequence Number ==> ping_seq [%u] pong_seq [%u]\n", G_STRFUNC,
                  *ping, *pong);
        *ping = FWUP_FIRST_PING_SEQUENCE;
        *pong = FWUP_FIRST_PONG_SEQUENCE;
        *first = 1;
        return 1;
    }
    g_message("%s Current Sequence Number ==> ping_seq [%u] pong_seq [%u]\n", G_STRFUNC, *ping,
              *pong);
    *first = 0;
    if (*ping > *pong)
        return 0;
    if (*ping == *pong) {
        fwup_set_prgt_state(0, 2, 1, 0, 0);
        g_warning("%s Sequence Number is same!!! ping_seq [%u] pong_seq [%u]", G_STRFUNC, *ping,
                  *pong);
        return -1;
    }
    return 1;
}

static int store_header(int index, const uint8_t *header, uint32_t sequence)
{
    uint8_t block[FWUP_BANK_HEADER_BYTES] = {0};
    memcpy(block, header, FWUP_HEADER_SIZE);
    memcpy(block + FWUP_HDR_MAGIC_OFF, "ZUVS", 5);
    fwup_put_le32(block + FWUP_HDR_SEQUENCE_OFF, sequence);
    return fwup_mmc_write(index, 0, block, sizeof block);
}

int fwup_set_sequence(uint32_t *ping, uint32_t *pong, int first, const uint8_t *header)
{
    if (first) {
        /* Ping first: a cut between the two writes leaves ping, which was
         * written, as the newer bank. */
        if (!store_header(FWUP_INDEX_PING_HEADER, header, *ping) ||
            !store_header(FWUP_INDEX_PONG_HEADER, header, *pong)) {
            g_warning("%s mmc write error!!!", G_STRFUNC);
            return 0;
        }
    } else if (*ping > *pong) {
        *pong = *ping + 1;
        if (!store_header(FWUP_INDEX_PONG_HEADER, header, *pong)) {
            g_warning("%s MMC Write Error!!!", G_STRFUNC);
            return 0;
        }
    } else {
        *ping = *pong + 1;
        if (!store_header(FWUP_INDEX_PING_HEADER, header, *ping)) {
            g_warning("%s MMC Write Error!!!", G_STRFUNC);
            return 0;
        }
    }
    uint32_t ping_now = 0, pong_now = 0;
    if (!read_sequence(FWUP_INDEX_PING_HEADER, &ping_now) ||
        !read_sequence(FWUP_INDEX_PONG_HEADER, &pong_now)) {
        g_warning("%s MMC Read Error!!!", G_STRFUNC);
        return 0;
    }
    g_message("%s After Update Sequence Number ==> Ping[%u] Pong[%u]\n", G_STRFUNC, ping_now,
              pong_now);
    return 1;
}

void fwup_get_fw_header_from_mmc(uint8_t *header)
{
    uint8_t block[FWUP_BANK_HEADER_BYTES];
    memset(header, 0, FWUP_HEADER_SIZE);
    if (!fwup_mmc_read(FWUP_INDEX_PING_HEADER, 0, block, sizeof block)) {
        g_warning("%s MMC Read Error!!!", G_STRFUNC);
        return;
    }
    memcpy(header, block, FWUP_HEADER_SIZE);
}

int fwup_get_param_app(fwup_app_param *block)
{
    g_return_val_if_fail(block != NULL, 0);
    if (!fwup_mmc_read(FWUP_INDEX_APP_PARAM, 0, block, sizeof *block)) {
        printf("\33[33m [%s] Get Protect Data From EMMC Fail\33[0m\n", G_STRFUNC);
        return 0;
    }
    if (memcmp(block->magic, "ZUVA", 4) == 0)
        return 1;
    g_message("%s magic failed[%4.4s]", G_STRFUNC, block->magic);
    memset(block, 0, sizeof *block);
    memcpy(block->magic, "ZUVA", 5);
    (void)fwup_set_param_app(block);
    return 1;
}

int fwup_set_param_app(const fwup_app_param *block)
{
    if (!fwup_mmc_write(FWUP_INDEX_APP_PARAM, 0, block, sizeof *block)) {
        g_warning("%s MMC Write Error!!!", G_STRFUNC);
        return 0;
    }
    return 1;
}

static void log_flags(const char *who, const fwup_app_param *block)
{
    g_message("%s is_normal           [%d]", who, block->is_normal);
    g_message("%s is_upgrade_system   [%d]", who, block->is_upgrade_system);
    g_message("%s is_upgrade_uboot    [%d]", who, block->is_upgrade_uboot);
    g_message("%s is_pal              [%d]", who, block->is_pal);
}

int fwup_set_param_app_upgrade_val(int value)
{
    g_message("%s called is_upgrade[%d]", G_STRFUNC, value);
    fwup_app_param block;
    if (!fwup_get_param_app(&block)) {
        g_warning("%s Get App Param Error!!!", G_STRFUNC);
        return 0;
    }
    block.is_pal = 0;
    block.is_upgrade_system = value;
    block.is_upgrade_uboot = value;
    if (!fwup_set_param_app(&block)) {
        g_warning("%s fwup_set_param_app!!!", G_STRFUNC);
        return 0;
    }
    log_flags(G_STRFUNC, &block);
    return 1;
}

void fwup_dump_param_app(const fwup_app_param *block)
{
    g_message("%s magic               [%4.4s]", G_STRFUNC, block->magic);
    log_flags(G_STRFUNC, block);
}
