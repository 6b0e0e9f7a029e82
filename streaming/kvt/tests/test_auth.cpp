// Basic credentials and Digest responses; the Digest response is checked
// against GStreamer's RTSP library and the RFC 2617 section 3.5 example.
#include <gtest/gtest.h>
#include <gst/rtsp/gstrtspdefs.h>

#include <cstring>
#include <string>

#include "kvt_util.h"

namespace {

struct DigestCase {
    const char *method, *user, *password, *realm, *uri, *nonce;
};

const DigestCase kDigestCases[] = {
    {"DESCRIBE", "admin", "12345", "IP Camera(C1234)", "rtsp://192.168.0.10:554/stream1",
     "a1b2c3d4e5f60718"},
    {"SETUP", "user", "p@ss:word", "LIVE555 Streaming Media", "rtsp://cam.local/live/trackID=1",
     "0123456789abcdef0123456789abcdef"},
    {"PLAY", "a", "", "", "rtsp://10.0.0.1/", ""},
    {"OPTIONS", "\xec\x82\xac\xec\x9a\xa9\xec\x9e\x90", "pw", "realm", "*", "n"},
    {"TEARDOWN", "user", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "r", "rtsp://h/p", "nonce"},
};

TEST(DigestAuth, MatchesGstreamerRtspLibrary)
{
    for (const auto &c : kDigestCases) {
        char ours[300];
        memset(ours, 'Z', sizeof ours);
        ASSERT_EQ(kvt_util_create_digest_auth_response(c.method, c.user, c.password, c.realm,
                                                       c.uri, c.nonce, ours), 1);
        gchar *theirs = gst_rtsp_generate_digest_auth_response(nullptr, c.method, c.realm, c.user,
                                                               c.password, c.uri, c.nonce);
        ASSERT_NE(theirs, nullptr);
        EXPECT_STREQ(ours, theirs) << c.method << " " << c.user;
        EXPECT_EQ(strlen(ours), 32u);
        EXPECT_EQ(strspn(ours, "0123456789abcdef"), 32u);
        g_free(theirs);
    }
}

TEST(DigestAuth, Rfc2069FormOfTheRfc2617Example)
{
    // RFC 2617 3.5 credentials without qop: response = MD5(HA1:nonce:HA2).
    char response[33];
    kvt_util_create_digest_auth_response("GET", "Mufasa", "Circle Of Life", "testrealm@host.com",
                                         "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                         response);
    const char *parts[] = {"939e7578ed9e3c518a452acee763bce9", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                           "39aff3a2bab6126f332b942af96d3366"};
    char expected[33];
    kvt_util_md5_hash(parts, 3, expected);
    EXPECT_STREQ(response, expected);
    EXPECT_STREQ(response, "670fd8c2df070c60b045671b8b24ff02");
}

struct BasicCase {
    const char *user, *password, *credential;
};

const BasicCase kBasicCases[] = {
    {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617
    {"admin", "", "YWRtaW46"},
    {"", "", "Og=="},
};

TEST(BasicAuth, EncodesUserColonPassword)
{
    for (const auto &c : kBasicCases) {
        char dst[300];
        ASSERT_EQ(kvt_util_create_basic_auth_base64(c.user, c.password, dst), 1);
        EXPECT_STREQ(dst, c.credential) << c.user;
    }
}

TEST(BasicAuth, LongCredentialsAreCutAtTheJoinedLimit)
{
    std::string user(63, 'u'), password(63, 'p');
    char dst[300];
    ASSERT_EQ(kvt_util_create_basic_auth_base64(user.c_str(), password.c_str(), dst), 1);
    std::string text = dst;
    int n = kvt_util_unbase64(text.data(), int(text.size()), nullptr);
    EXPECT_EQ(text.substr(0, size_t(n)), user + ":" + password);
    EXPECT_LT(strlen(dst), 300u);
}

}  // namespace
