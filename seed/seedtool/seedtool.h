/* seedtool internals: the CBC-only cipher front end under the tool's key and
 * vector, and the whole-file encrypt/decrypt operations. */
#ifndef SEEDTOOL_H
#define SEEDTOOL_H

#include <stdint.h>

/* Encrypted-file header: magic "ZUVV", version 1, one reserved byte. */
#define SEEDTOOL_HEADER_SIZE 6
#define SEEDTOOL_VERSION 1

/* Loads the key and vector: the build defaults, or SEEDTOOL_KEY and
 * SEEDTOOL_IV from the environment (32 hex digits each). Returns 1, or 0
 * with a message when a setting is malformed. */
int seedtool_load_keys(void);

/* The tool's SeedExecute: CBC (mode 2) only, 0x1001 for any other mode. */
int SeedExecute(int decrypt, int mode, int padding, const uint8_t *in, int *in_len,
                uint8_t *out, int *out_len);

/* EncodeData/DecodeData of libzuvseed bound to the tool's SeedExecute: out
 * and the lengths are the caller's; same checks and result codes. */
int EncodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len);
int DecodeData(uint8_t *out, uint32_t *out_len, const uint8_t *in, int *in_len);

/* Whole-file operations: 1 on success, 0 on failure (after one message). */
int encrypt(const char *src, const char *dst);
int decrypt(const char *src, const char *dst);

#endif
