// Wire form of the requests: the exact line each operation sends, the id,
// keys with JSON-special characters read back by the daemon's own parser, the
// length limits and the trace lines.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <zmq.h>

#include "svchub_fixture.h"

namespace {

// Splits a request line {"id": "<16 hex>", "jsonrpc": "2.0", "method": "<m>",
// "params": <p>} into id, method and params text; false if it is not one.
bool SplitRequest(const std::string &raw, std::string *id, std::string *method,
                  std::string *params)
{
    const std::string head = "{\"id\": \"";
    const std::string middle = "\", \"jsonrpc\": \"2.0\", \"method\": \"";
    const std::string tail = "\", \"params\": ";
    if (raw.compare(0, head.size(), head) != 0 || raw.size() < head.size() + 16 + middle.size())
        return false;
    *id = raw.substr(head.size(), 16);
    size_t at = head.size() + 16;
    if (!IsLowerHex(*id, 16) || raw.compare(at, middle.size(), middle) != 0)
        return false;
    at += middle.size();
    size_t method_end = raw.find('"', at);
    if (method_end == std::string::npos || raw.compare(method_end, tail.size(), tail) != 0)
        return false;
    *method = raw.substr(at, method_end - at);
    if (method->empty() || method->find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
        return false;
    at = method_end + tail.size();
    if (raw.back() != '}')
        return false;
    *params = raw.substr(at, raw.size() - 1 - at);
    return true;
}

struct WireCase {
    const char *name;
    std::function<void()> call;
    const char *service;
    const char *method;
    const char *params;
};

class RequestFormatTest : public SvchubTest {};

TEST_F(RequestFormatTest, EachOperationSendsItsExactLine)
{
    const WireCase cases[] = {
        {"get_uint", [] { yq_sysdb_get_uint("a"); }, "sysdb", "get_uint", R"(["a"])"},
        {"get_bool", [] { yq_sysdb_get_bool("net.proto.dhcpon"); }, "sysdb", "get_bool",
         R"(["net.proto.dhcpon"])"},
        {"get_str", [] { yq_sysdb_get_str_nocopy("sys.info.swver"); }, "sysdb", "get_str",
         R"(["sys.info.swver"])"},
        {"get_value", [] { json_object_put(yq_sysdb_get_value("uint", "b")); }, "sysdb",
         "get_uint", R"(["b"])"},
        {"set_uint max", [] { yq_sysdb_set_uint("a", 4294967295u); }, "sysdb", "set_uint",
         R"(["a", 4294967295])"},
        {"set_uint zero", [] { yq_sysdb_set_uint("a", 0); }, "sysdb", "set_uint", R"(["a", 0])"},
        {"set_bool 1", [] { yq_sysdb_set_bool("net.proto.dhcpon", 1); }, "sysdb", "set_bool",
         R"(["net.proto.dhcpon", 1])"},
        {"set_bool -1 unsigned", [] { yq_sysdb_set_bool("net.proto.dhcpon", -1); }, "sysdb",
         "set_bool", R"(["net.proto.dhcpon", 4294967295])"},
        {"notify get_params", [] { yq_notify_rpc_get_param0("YQ_RPC_PORT_YqSysdb"); }, "notify",
         "get_params", R"(["YQ_RPC_PORT_YqSysdb"])"},
        {"network restart", [] { yq_network_restart(); }, "network", "restart", "[]"},
        {"network get_params", [] { yq_notify_get_params("ignored"); }, "network", "get_params",
         "[]"},
        {"factory_reset", [] { yq_sysctrl_factory_reset(); }, "sysctrl", "factory_reset", "[]"},
    };
    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(daemon.ClearLog());
        c.call();
        std::vector<LoggedRequest> log = daemon.Log(c.service);
        ASSERT_EQ(log.size(), 1u);
        std::string id, method, params;
        ASSERT_TRUE(SplitRequest(log[0].raw, &id, &method, &params)) << log[0].raw;
        EXPECT_TRUE(log[0].parsed);
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(params, c.params);
    }
}

TEST_F(RequestFormatTest, IdsAreSixteenHexDigitsWithoutTheByteFF)
{
    std::set<std::string> ids;
    for (int i = 0; i < 300; i++)
        yq_sysdb_get_uint("a");
    std::vector<LoggedRequest> log = daemon.Log("sysdb");
    ASSERT_EQ(log.size(), 300u);
    for (const LoggedRequest &entry : log) {
        std::string id, method, params;
        ASSERT_TRUE(SplitRequest(entry.raw, &id, &method, &params)) << entry.raw;
        for (size_t k = 0; k < id.size(); k += 2)
            EXPECT_NE(id.substr(k, 2), "ff") << id;
        ids.insert(id);
    }
    // Draws differ from request to request.
    EXPECT_GT(ids.size(), 290u);
}

// Ids of every request the daemon logged; false if one is not a request line.
bool LoggedIds(ServicesDaemon &daemon, std::vector<std::string> *ids)
{
    for (const LoggedRequest &entry : daemon.Log()) {
        if (entry.raw.empty())
            continue;  // token requests are not logged raw
        std::string id, method, params;
        if (!SplitRequest(entry.raw, &id, &method, &params)) {
            ADD_FAILURE() << "not a request line: " << entry.raw;
            return false;
        }
        ids->push_back(id);
    }
    return true;
}

// Reconnecting (a new context each time) and the application reseeding rand()
// change nothing: no id is sent twice.
TEST_F(RequestFormatTest, IdsNeverRepeatAcrossReconnectsAndCallerSeeds)
{
    const int rounds = 40;
    for (int i = 0; i < rounds; i++) {
        srand(7);
        yq_sysdb_get_uint("a");
        yq_network_restart();
        yq_sysdb_zmq_finalize();
        yq_network_zmq_finalize();
        yq_notify_zmq_finalize();
    }
    std::vector<std::string> ids;
    ASSERT_TRUE(LoggedIds(daemon, &ids));
    // Each round: two port asks to notify, one sysdb and one network request.
    ASSERT_EQ(ids.size(), 4u * rounds);
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    for (const std::string &id : ids) {
        ASSERT_TRUE(IsLowerHex(id, 16)) << id;
        for (size_t k = 0; k < id.size(); k += 2)
            EXPECT_NE(id.substr(k, 2), "ff") << id;
    }
}

// Connecting every service and sending requests never reseeds the
// application's rand(): its sequence goes on from where the application's seed
// put it (the messaging library draws from it for its sockets, so values may be
// skipped, but none come from another seed).
TEST_F(RequestFormatTest, CallersRandomSequenceIsNeverReseeded)
{
    srand(12345);
    std::vector<int> sequence;
    for (int i = 0; i < 4000; i++)
        sequence.push_back(rand());
    srand(12345);
    yq_sysdb_get_uint("a");
    yq_sysdb_get_str_nocopy("sys.info.swver");
    yq_network_restart();
    yq_sysctrl_factory_reset();
    yq_notify_rpc_get_param0("YQ_RPC_PORT_YqSysdb");
    yq_sysdb_zmq_finalize();
    yq_sysdb_get_uint("b");
    std::vector<int> next;
    for (int i = 0; i < 4; i++)
        next.push_back(rand());
    EXPECT_NE(std::search(sequence.begin(), sequence.end(), next.begin(), next.end()),
              sequence.end())
        << "rand() was reseeded";
    EXPECT_GE(daemon.Log("sysdb").size(), 3u);
}

// Two threads on two services at once (each service from one thread): every
// id of both is distinct.
TEST_F(RequestFormatTest, IdsOfTwoThreadsOnTwoServicesAreDistinct)
{
    const int requests = 100;
    // Connected first: port discovery goes through notify, which is shared.
    EXPECT_EQ(yq_sysdb_get_uint("a"), 111u);
    yq_network_restart();
    ASSERT_TRUE(daemon.ClearLog());
    std::atomic<int> sysdb_answers{0};
    std::thread sysdb([&] {
        for (int i = 0; i < requests; i++)
            sysdb_answers += yq_sysdb_get_uint("b") == 222u;
    });
    std::thread network([&] {
        for (int i = 0; i < requests; i++)
            yq_network_restart();
    });
    sysdb.join();
    network.join();
    EXPECT_EQ(sysdb_answers.load(), requests);
    std::vector<std::string> ids;
    ASSERT_TRUE(LoggedIds(daemon, &ids));
    ASSERT_EQ(ids.size(), 2u * requests);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(RequestFormatTest, SpecialCharactersInKeysReachTheServiceIntact)
{
    const std::string keys[] = {
        "quo\"te",       "back\\slash",  "tab\there",    "new\nline",
        "cr\rlf",        "\x01\x1f\x7f", "slash/key",    "caf\xc3\xa9",
        "\"]}, {\"x\": ", "\\\"",         "trailing\\",  " spaced key ",
    };
    for (const std::string &key : keys) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(daemon.ClearLog());
        EXPECT_EQ(yq_sysdb_set_uint(key.c_str(), 77), 1);
        std::string type;
        EXPECT_EQ(daemon.StoredValue(key, &type), "77");
        EXPECT_EQ(type, "uint");
        EXPECT_EQ(yq_sysdb_get_uint(key.c_str()), 77u);
        std::vector<LoggedRequest> log = daemon.Log("sysdb");
        ASSERT_EQ(log.size(), 2u);
        for (const LoggedRequest &entry : log) {
            EXPECT_TRUE(entry.parsed) << entry.raw;
            ASSERT_GE(entry.string_params.size(), 1u);
            EXPECT_EQ(entry.string_params[0], key);
            EXPECT_EQ(entry.raw.find('\n'), std::string::npos) << "one line";
        }
    }
}

TEST_F(RequestFormatTest, SysdbParamsLimitIsSixtyThreeCharacters)
{
    // ["<key>"] is the key plus four characters, ["<key>", 5] plus seven; an
    // escaped character counts with its escape. Over the limit nothing is sent.
    const struct {
        std::string key;
        bool set;  // set_uint(key, 5) rather than get_uint(key)
        bool sent;
    } cases[] = {
        {std::string(59, 'k'), false, true},
        {std::string(60, 'k'), false, false},
        {std::string(57, 'k') + "\"", false, true},   // \" makes 59
        {std::string(58, 'k') + "\"", false, false},  // 60
        {std::string(9, '\x01'), false, true},        // \u0001 nine times: 54
        {std::string(10, '\x01'), false, false},      // 60
        {std::string(56, 'k'), true, true},
        {std::string(57, 'k'), true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.size());
        ASSERT_TRUE(daemon.ClearLog());
        if (c.set) {
            EXPECT_EQ(yq_sysdb_set_uint(c.key.c_str(), 5), c.sent ? 1 : 0);
            EXPECT_EQ(daemon.StoredValue(c.key), c.sent ? "5" : "");
        } else {
            yq_sysdb_get_uint(c.key.c_str());
        }
        std::vector<LoggedRequest> log = daemon.Log("sysdb");
        ASSERT_EQ(log.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(log[0].string_params[0], c.key);
        }
    }
}

TEST_F(RequestFormatTest, RequestLayerOnACallersSocket)
{
    void *context = zmq_ctx_new();
    void *socket = zmq_socket(context, ZMQ_REQ);
    int timeout = 2000, linger = 0;
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    std::string address = "tcp://127.0.0.1:" + std::to_string(daemon.port("sysdb"));
    ASSERT_EQ(zmq_connect(socket, address.c_str()), 0);

    // Params are inserted unchanged.
    ASSERT_EQ(yq_json_rpc_send(socket, "get_uint", "[\"b\"]"), 1);
    json_object *result = yq_json_rpc_recv(socket);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(json_object_get_int(result), 222);
    json_object_put(result);

    // The whole request is limited to 255 characters: a longer one is not sent.
    ASSERT_TRUE(daemon.ClearLog());
    std::string params = "[\"" + std::string(200, 'p') + "\"]";
    EXPECT_EQ(yq_json_rpc_send(socket, "get_uint", params.c_str()), 0);
    EXPECT_EQ(yq_json_rpc_send(socket, nullptr, "[]"), 0);
    // The socket is still ready for a request.
    ASSERT_EQ(yq_json_rpc_send(socket, "get_uint", "[\"c\"]"), 1);
    result = yq_json_rpc_recv(socket);
    EXPECT_EQ(json_object_get_int(result), 333);
    json_object_put(result);
    std::vector<LoggedRequest> log = daemon.Log("sysdb");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].string_params, std::vector<std::string>{"c"});

    zmq_close(socket);
    zmq_ctx_term(context);
}

TEST_F(RequestFormatTest, TraceLinesShowExchangesButNeverSecrets)
{
    std::string out = CapturedStdout([] { yq_sysdb_get_uint("a"); });
    std::vector<LoggedRequest> log = daemon.Log("sysdb");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(out.find("send: " + log[0].raw + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recv: "), std::string::npos);
    EXPECT_NE(out.find("parse: 111\n"), std::string::npos);

    // A string result is not printed.
    out = CapturedStdout([] { yq_sysdb_get_str_nocopy("sys.info.swver"); });
    EXPECT_NE(out.find("send: "), std::string::npos);
    EXPECT_EQ(out.find("recv: "), std::string::npos) << out;
    EXPECT_EQ(out.find("V2.1.0-rc"), std::string::npos) << out;

    // Neither the token request nor its reply is printed.
    char *token = nullptr;
    out = CapturedStdout([&] { token = yq_sysctrl_get_access_token("admin", "pa\"ss\\word\t1"); });
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(out.find("pa\\\"ss"), std::string::npos) << out;
    EXPECT_EQ(out.find("get_access_token"), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    free(token);
}

}  // namespace
