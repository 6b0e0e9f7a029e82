// Reply evaluation and typed reads: what each reply text gives through the
// request layer, the sysdb conversions, notify's port answers and the string
// cache of yq_sysdb_get_str_nocopy.
#include <climits>

#include "svchub_fixture.h"

namespace {

class ReplyTest : public SvchubTest {};

std::string Padded(const std::string &head, size_t size)
{
    std::string text = head + ", \"pad\": \"";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
}

TEST_F(ReplyTest, ReplyTextsGiveTheirResult)
{
    const std::string exactly255 = Padded("{\"result\": 9", 255);
    ASSERT_EQ(exactly255.size(), 255u);
    const struct {
        const char *name;
        std::string reply;
        const char *result;  // JSON text of the result; nullptr for none
        const char *printed;
    } cases[] = {
        {"error null, result 5", R"({"error":null,"result":5})", "5", nullptr},
        {"error object wins", R"({"error": {"code": 1}, "result": 5})", nullptr,
         "[yq_json_rpc_recv:59] 'error'\n"},
        {"result null", R"({"result": null})", nullptr, "[yq_json_rpc_recv:66] 'res' is null\n"},
        {"no result", R"({"id": "1", "jsonrpc": "2.0"})", nullptr, "'res' is null"},
        {"result array", R"({"result": [1, {"a": "b"}, null]})", R"([1,{"a":"b"},null])",
         nullptr},
        {"result false", R"({"result": false})", "false", nullptr},
        {"not an object", "[1, 2]", nullptr, "'res' is null"},
        {"not JSON", "this is not JSON", nullptr, "json_str free - end"},
        {"trailing text", R"({"result": 5} and more)", nullptr, nullptr},
        {"cut object", R"({"result": 5)", nullptr, nullptr},
        {"empty frame", "", nullptr, nullptr},
        {"surrounding space", " {\"result\": 6}\n ", "6", nullptr},
        {"255 bytes", exactly255, "9", nullptr},
        {"256 bytes", Padded("{\"result\": 9", 256), nullptr, "over the limit"},
        // Cut to 255 bytes this would still parse: a long reply is refused outright.
        {"long white space", "{\"result\": 9}" + std::string(300, ' '), nullptr,
         "over the limit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(daemon.ScriptRaw("sysdb", c.reply));
        json_object *result = nullptr;
        std::string out = CapturedStdout([&] { result = yq_sysdb_get_value("uint", "a"); });
        if (c.result) {
            ASSERT_NE(result, nullptr);
            EXPECT_STREQ(json_object_to_json_string_ext(result, JSON_C_TO_STRING_PLAIN), c.result);
        } else {
            EXPECT_EQ(result, nullptr);
        }
        if (c.printed) {
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        }
        EXPECT_NE(out.find("[yq_json_rpc_recv:87] json_str free - end\n"), std::string::npos);
        json_object_put(result);
    }
    // The exchanges above all stayed in step with the service.
    EXPECT_EQ(yq_sysdb_get_uint("b"), 222u);
}

TEST_F(ReplyTest, DaemonFaultSwitches)
{
    const struct {
        const char *step;
        uint32_t value;
    } cases[] = {
        {R"({"kind": "ok"})", 111},
        {R"({"kind": "big"})", 0},
        {R"({"kind": "error"})", 0},
        {R"({"kind": "nonjson"})", 0},
        {R"({"kind": "late", "delay_ms": 100})", 111},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(daemon.Script("sysdb", std::string("[") + c.step + "]"));
        EXPECT_EQ(yq_sysdb_get_uint("a"), c.value);
    }
}

TEST_F(ReplyTest, TypedReadsConvertResults)
{
    const struct {
        const char *result;
        uint32_t as_uint;
        int as_bool;
    } cases[] = {
        {"5", 5, 5},
        {"-1", 4294967295u, -1},
        {"4294967299", 3, INT_MAX},  // 2^32 + 3: low 32 bits; a 32-bit read saturates
        {"7", 7, 7},
        {"1.5", 0, 0},
        {"true", 0, 1},
        {"false", 0, 0},
        {"\"7\"", 0, 0},
        {"[1]", 0, 0},
        {"{}", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        std::string reply = std::string("{\"result\": ") + c.result + "}";
        ASSERT_TRUE(daemon.ScriptRaw("sysdb", reply));
        EXPECT_EQ(yq_sysdb_get_uint("k"), c.as_uint);
        ASSERT_TRUE(daemon.ScriptRaw("sysdb", reply));
        EXPECT_EQ(yq_sysdb_get_bool("k"), c.as_bool);
    }
    // From the daemon's typed store.
    EXPECT_EQ(yq_sysdb_get_uint("net.proto.ipaddr"), 3232235876u);
    EXPECT_EQ(yq_sysdb_get_bool("net.proto.dhcpon"), 0);
    EXPECT_EQ(yq_sysdb_set_bool("net.proto.dhcpon", 1), 1);
    EXPECT_EQ(yq_sysdb_get_bool("net.proto.dhcpon"), 1);
    // Type mismatches and missing keys come back as errors.
    EXPECT_EQ(yq_sysdb_get_uint("sys.info.swver"), 0u);
    EXPECT_EQ(yq_sysdb_get_uint("no.such.key"), 0u);
}

TEST_F(ReplyTest, StringReadsAndTheirCache)
{
    const char *first = yq_sysdb_get_str_nocopy("sys.info.swver");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "V2.1.0-rc");
    const char *other = yq_sysdb_get_str_nocopy("usr.U0.name");
    EXPECT_STREQ(other, "admin");

    const char *second = yq_sysdb_get_str_nocopy("sys.info.swver");
    EXPECT_STREQ(second, "V2.1.0-rc");
    EXPECT_NE(second, first) << "a new read replaces the key's entry";
    EXPECT_STREQ(other, "admin") << "entries of other keys stay";

    json_object *cached = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(g_str_cached, "sys.info.swver", &cached));
    EXPECT_EQ(json_object_get_string(cached), second);

    // An integer result gives NULL; an answer that never comes gives "".
    ASSERT_TRUE(daemon.ScriptRaw("sysdb", R"({"result": 12})"));
    EXPECT_EQ(yq_sysdb_get_str_nocopy("sys.info.swver"), nullptr);
    ASSERT_TRUE(daemon.Script("sysdb", R"([{"kind": "error"}])"));
    const char *failed = yq_sysdb_get_str_nocopy("sys.info.swver");
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed, "");
    ASSERT_TRUE(daemon.Script("sysdb", R"([{"kind": "silent"}])"));
    failed = yq_sysdb_get_str_nocopy("sys.info.swver");
    ASSERT_NE(failed, nullptr);
    EXPECT_STREQ(failed, "");

    // A string with JSON-special characters comes back unchanged.
    const std::string tricky = "a\"b\\c\n\x01/\xc3\xa9";
    ASSERT_TRUE(daemon.ScriptRaw("sysdb", "{\"result\": " + JsonString(tricky) + "}"));
    EXPECT_EQ(std::string(yq_sysdb_get_str_nocopy("k")), tricky);

    EXPECT_EQ(yq_sysdb_cache_str(nullptr, "x"), nullptr);
    EXPECT_EQ(yq_sysdb_cache_str("x", nullptr), nullptr);
    EXPECT_STREQ(yq_sysdb_cache_str("x", "y"), "y");
}

TEST_F(ReplyTest, NotifyPortAnswers)
{
    const struct {
        const char *reply;
        int port;
    } cases[] = {
        {R"({"result": [4242]})", 4242},
        {R"({"result": [4242, "x"]})", 4242},
        {R"({"result": [-3]})", -3},
        {R"({"result": {"port": 4242}})", 0},
        {R"({"result": []})", 0},
        {R"({"result": ["4242"]})", 0},
        {R"({"result": [42.5]})", 0},
        {R"({"result": 4242})", 0},
        {R"({"error": {"code": -1}})", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_TRUE(daemon.ScriptRaw("notify", c.reply));
        EXPECT_EQ(yq_notify_rpc_get_param0("YQ_RPC_PORT_YqSysdb"), c.port);
    }
    EXPECT_EQ(yq_notify_rpc_get_param0("YQ_RPC_PORT_YqSysdb"), daemon.port("sysdb"));
    EXPECT_EQ(yq_notify_rpc_get_param0("YQ_RPC_PORT_YqNetwork"), daemon.port("network"));
    EXPECT_EQ(yq_notify_rpc_get_param0("YQ_RPC_PORT_Unknown"), 0);

    std::string out = CapturedStdout([&] {
        ASSERT_TRUE(daemon.Script("notify", R"([{"kind": "error"}])"));
        EXPECT_EQ(yq_notify_rpc_get_param0("YQ_RPC_PORT_YqSysdb"), 0);
    });
    EXPECT_NE(out.find("[yq_notify_rpc_get_param0:70] obj is null\n"), std::string::npos) << out;

    // Every ask uses a socket of its own.
    std::vector<LoggedRequest> log = daemon.Log("notify");
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log[log.size() - 1].identity, log[log.size() - 2].identity);
}

}  // namespace
