/* Bank headers with their sequence numbers, and the app-parameter block. */
#ifndef FWUPGRADE_API_H
#define FWUPGRADE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FWUP_BANK_HEADER_BYTES 4096u
#define FWUP_APP_PARAM_BYTES 4096u
#define FWUP_FIRST_PING_SEQUENCE 10001u
#define FWUP_FIRST_PONG_SEQUENCE 10000u

/* 4096-byte app-parameter block at offset 0 of partition 2. */
typedef struct {
    char magic[8];
    int32_t is_normal;
    int32_t is_pal;
    int32_t is_upgrade_system;
    int32_t is_upgrade_uboot;
    uint8_t rest[4072];
} fwup_app_param;

/* 1 write ping, 0 write pong, -1 error (unreadable headers or equal numbers).
 * Both numbers 0 is a first upgrade: ping 10001, pong 10000, *first = 1. */
int fwup_get_sequence(uint32_t *ping, uint32_t *pong, int *first);

/* Stores `header` with the new sequence number on the bank that was written
 * (on a first upgrade ping with 10001, then pong with 10000). 1 / 0. */
int fwup_set_sequence(uint32_t *ping, uint32_t *pong, int first, const uint8_t *header);

/* Reads the ping bank header into a 1740-byte buffer (zeros when unreadable). */
void fwup_get_fw_header_from_mmc(uint8_t *header);

int fwup_get_param_app(fwup_app_param *block);
int fwup_set_param_app(const fwup_app_param *block);
int fwup_set_param_app_upgrade_val(int value);
void fwup_dump_param_app(const fwup_app_param *block);

#ifdef __cplusplus
}
#endif

#endif
