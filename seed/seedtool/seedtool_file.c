/* seedtool's whole-file operations: read the source, run EncodeData or
 * DecodeData, write the destination behind (or without) the 6-byte header. */
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "seed_alg.h"
#include "seedtool.h"

static const uint8_t file_magic[4] = {'Z', 'U', 'V', 'V'};

static int write_all(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        data += n;
        len -= (size_t)n;
    }
    return 1;
}

enum write_status { WRITE_OK, WRITE_NO_FILE, WRITE_HEADER_FAILED, WRITE_DATA_FAILED };

/* Creates or truncates dst and writes header (header_len may be 0) and then
 * data. A failed close counts as a failed data write: the bytes may never
 * have reached the file. */
static enum write_status write_destination(const char *dst, const uint8_t *header,
                                           size_t header_len, const uint8_t *data, size_t data_len)
{
    enum write_status status = WRITE_OK;
    int fd = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);

    if (fd < 0) {
        g_warning("%s: %s", dst, g_strerror(errno));
        return WRITE_NO_FILE;
    }
    if (!write_all(fd, header, header_len))
        status = WRITE_HEADER_FAILED;
    else if (!write_all(fd, data, data_len))
        status = WRITE_DATA_FAILED;
    if (close(fd) != 0 && status == WRITE_OK)
        status = WRITE_DATA_FAILED;
    return status;
}

/* Runs EncodeData or DecodeData over len bytes into a new buffer of
 * len + 64 bytes, which the caller frees. Returns the result code. */
static int run_codec(int decrypt, const uint8_t *in, gsize len, uint8_t **out, uint32_t *out_len)
{
    *out = NULL;
    if (len > SEED_MAX_INPUT)
        return SEED_ERR_ARGUMENT;
    *out_len = (uint32_t)len + 64;
    *out = g_try_malloc(*out_len);
    if (*out == NULL)
        return SEED_ERR_ARGUMENT;
    int in_len = (int)len;
    return decrypt ? DecodeData(*out, out_len, in, &in_len) : EncodeData(*out, out_len, in, &in_len);
}

int encrypt(const char *src, const char *dst)
{
    gchar *data = NULL;
    gsize len = 0;
    GError *error = NULL;
    uint8_t *cipher = NULL;
    uint32_t cipher_len = 0;
    const uint8_t header[SEEDTOOL_HEADER_SIZE] = {file_magic[0], file_magic[1], file_magic[2],
                                                  file_magic[3], SEEDTOOL_VERSION, 0};
    int result = 0;

    if (!g_file_get_contents(src, &data, &len, &error)) {
        g_warning("%s\n", error->message);
        g_error_free(error);
        return 0;
    }
    int rc = run_codec(0, (const uint8_t *)data, len, &cipher, &cipher_len);
    if (rc != SEED_OK) {
        g_message("[%s][%d] EncodeData ERR => %d", "encrypt", 34, rc);
        goto out_free;
    }
    switch (write_destination(dst, header, sizeof header, cipher, cipher_len)) {
    case WRITE_OK:
        result = 1;
        break;
    case WRITE_HEADER_FAILED:
        g_message("[%s][%d] EncHeader add fail", "encrypt", 54);
        break;
    case WRITE_DATA_FAILED:
        g_message("[%s][%d] EncData add fail", "encrypt", 64);
        break;
    case WRITE_NO_FILE:
        break;
    }

out_free:
    g_free(cipher);
    g_free(data);
    return result;
}

int decrypt(const char *src, const char *dst)
{
    gchar *data = NULL;
    gsize len = 0;
    GError *error = NULL;
    uint8_t *plain = NULL;
    uint32_t plain_len = 0;
    int result = 0;

    if (!g_file_get_contents(src, &data, &len, &error)) {
        g_warning("[%s][%d] %s\n", "decrypt", 95, error->message);
        g_error_free(error);
        return 0;
    }
    /* The sixth (reserved) header byte is not checked. */
    if (len < SEEDTOOL_HEADER_SIZE || memcmp(data, file_magic, sizeof file_magic) != 0 ||
        (uint8_t)data[4] != SEEDTOOL_VERSION) {
        printf("[%s][%d] %s is not encrypted file.\n", "decrypt", 104, src);
        goto out_free;
    }
    int rc = run_codec(1, (const uint8_t *)data + SEEDTOOL_HEADER_SIZE,
                       len - SEEDTOOL_HEADER_SIZE, &plain, &plain_len);
    if (rc != SEED_OK) {
        g_message("[%s][%d] DecodeData ERR => %d", "decrypt", 118, rc);
        goto out_free;
    }
    switch (write_destination(dst, NULL, 0, plain, plain_len)) {
    case WRITE_OK:
        result = 1;
        break;
    case WRITE_HEADER_FAILED:
    case WRITE_DATA_FAILED:
        g_message("[%s][%d] DecBuff flush fail", "decrypt", 128);
        break;
    case WRITE_NO_FILE:
        break;
    }

out_free:
    g_free(plain);
    g_free(data);
    return result;
}
