/* RTSP credentials: the Basic credential (base64 of "user:password") and the
 * Digest response of RFC 2617 without qop, over MD5 of ":"-joined texts. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvt_md5.h"
#include "kvt_util.h"

#define KVT_BASIC_PLAIN_MAX 200
#define KVT_BASIC_CREDENTIAL_MAX 300

void kvt_util_md5_hash(const char *const *texts, int count, char *dst)
{
    static const char hex[] = "0123456789abcdef";
    MD5Context ctx;
    unsigned char digest[16];

    MD5Init(&ctx);
    for (int i = 0; i < count; i++) {
        if (i > 0)
            MD5Update(&ctx, (const unsigned char *)":", 1);
        const char *text = texts[i] ? texts[i] : "";
        MD5Update(&ctx, (const unsigned char *)text, (uint32_t)strlen(text));
    }
    MD5Final(digest, &ctx);
    for (int i = 0; i < 16; i++) {
        dst[2 * i] = hex[digest[i] >> 4];
        dst[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    dst[32] = '\0';
}

int kvt_util_create_digest_auth_response(const char *method, const char *id, const char *passwd,
                                         const char *realm, const char *uri, const char *nonce,
                                         char *dst)
{
    char ha1[33], ha2[33];
    const char *a1[] = {id, realm, passwd};
    const char *a2[] = {method, uri};

    kvt_util_md5_hash(a1, 3, ha1);
    kvt_util_md5_hash(a2, 2, ha2);
    const char *response[] = {ha1, nonce, ha2};
    kvt_util_md5_hash(response, 3, dst);
    /* HA1 is as good as the password for this realm: do not leave it behind. */
    memset(ha1, 0, sizeof ha1);
    return 1;
}

int kvt_util_create_basic_auth_base64(const char *id, const char *passwd, char *dst)
{
    char plain[KVT_BASIC_PLAIN_MAX];

    dst[0] = '\0';
    int n = snprintf(plain, sizeof plain, "%s:%s", id ? id : "", passwd ? passwd : "");
    if (n < 0)
        return 0;
    size_t plain_len = strlen(plain);
    char *encoded = kvt_util_create_b64_str((const unsigned char *)plain, (unsigned int)plain_len);
    memset(plain, 0, sizeof plain);
    if (!encoded)
        return 0;
    snprintf(dst, KVT_BASIC_CREDENTIAL_MAX, "%s", encoded);
    memset(encoded, 0, strlen(encoded));
    free(encoded);
    return 1;
}
