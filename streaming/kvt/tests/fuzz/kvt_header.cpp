// Fuzz target: the RTSP client's header-value parsers (also the header
// field and parameter lookups that ignore letter case), the Digest response
// and the Base64 helpers. Input: one byte of destination capacity, then
// NUL-separated fields: response text, token, end token, then the Digest
// texts (method, user, password, realm, uri, nonce). Digest responses are
// checked against OpenSSL's MD5, Base64 by a round trip.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvt_util.h"

namespace {

std::string md5_hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void run_parsers(const std::string &text, const std::string &token, const std::string &end,
                 int capacity)
{
    std::vector<char> dst(static_cast<size_t>(capacity));
    for (int kind = 0; kind < 8; ++kind) {
        dst[0] = '\0';
        const char *t = text.c_str(), *k = token.c_str(), *e = end.c_str();
        int r = 0;
        switch (kind) {
        case 0: r = kvt_util_str_parser_str(t, k, e, dst.data(), capacity); break;
        case 1: r = kvt_util_str_case_parser_str(t, k, e, dst.data(), capacity); break;
        case 2: r = kvt_util_str_parser_termination(t, k, dst.data(), capacity); break;
        case 3: r = kvt_util_str_case_parser_termination(t, k, dst.data(), capacity); break;
        case 4: r = kvt_util_str_parser_str2(t, k, e, "\r\n", dst.data(), capacity); break;
        case 5: r = kvt_util_str_parser_str_termination(t, k, e, dst.data(), capacity); break;
        case 6: r = kvt_util_rtsp_header(t, k, dst.data(), capacity); break;
        default: r = kvt_util_rtsp_param(t, k, dst.data(), capacity); break;
        }
        check(r == 0 || r == 1);
        check(memchr(dst.data(), '\0', dst.size()) != nullptr);
        // A value read to its line's end never holds a line end.
        if (r == 1 && (kind == 2 || kind == 3 || kind == 5 || kind == 6))
            check(strpbrk(dst.data(), "\r\n") == nullptr);
        // A parameter value never runs into the next parameter.
        if (r == 1 && kind == 7)
            check(strchr(dst.data(), ';') == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int capacity = 1 + data[0] % 64;
    std::vector<std::string> fields(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    fields.resize(9);
    run_parsers(fields[0], fields[1], fields[2], capacity);

    // Digest response (RFC 2617 without qop).
    char response[33];
    const std::string &method = fields[3], &user = fields[4], &pass = fields[5];
    const std::string &realm = fields[6], &uri = fields[7], &nonce = fields[8];
    check(kvt_util_create_digest_auth_response(method.c_str(), user.c_str(), pass.c_str(),
                                               realm.c_str(), uri.c_str(), nonce.c_str(),
                                               response) == 1);
    const std::string want = md5_hex(md5_hex(user + ":" + realm + ":" + pass) + ":" + nonce +
                                     ":" + md5_hex(method + ":" + uri));
    check(want == response);

    // Basic credential and Base64 both ways.
    char basic[300];
    kvt_util_create_basic_auth_base64(user.c_str(), pass.c_str(), basic);
    check(memchr(basic, '\0', sizeof basic) != nullptr);
    const std::string &raw = fields[0];
    char *b64 = kvt_util_create_b64_str(reinterpret_cast<const unsigned char *>(raw.data()),
                                        static_cast<unsigned int>(raw.size()));
    check(b64 != nullptr);
    std::vector<char> decoded(b64, b64 + strlen(b64));
    int rest = -1;
    int n = kvt_util_unbase64(decoded.data(), static_cast<int>(decoded.size()), &rest);
    check(rest == 0 && n == static_cast<int>(raw.size()) &&
          std::string(decoded.data(), static_cast<size_t>(n)) == raw);
    free(b64);
    // Arbitrary text decoded in place stays inside its buffer.
    std::vector<char> text(data + 1, data + size);
    n = kvt_util_unbase64(text.data(), static_cast<int>(text.size()), &rest);
    check(n >= 0 && n <= static_cast<int>(text.size()) && rest >= 0 && rest <= 3);
    return 0;
}
