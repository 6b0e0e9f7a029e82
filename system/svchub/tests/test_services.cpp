// Service behaviour: lost exchanges and socket replacement, port discovery
// against registered and unregistered services, write outcomes, tokens, the
// network restart, reconnecting after finalize, and the token test program.
#include <sys/wait.h>

#include <cstdlib>

#include "svchub_fixture.h"

namespace {

class ServicesTest : public SvchubTest {};

TEST_F(ServicesTest, LateReplyIsNeverTakenForTheNextRequest)
{
    // Request 1 is answered after its 1 s time-out; request 2, sent on the
    // replacement socket at about 1 s, waits 0.8 s, so the late answer to 1
    // (at 1.5 s) goes out while 2 is still waiting.
    ASSERT_TRUE(daemon.Script("sysdb", R"([{"kind": "late", "delay_ms": 1500},
                                           {"kind": "late", "delay_ms": 800}])"));
    uint32_t first = 1, second = 0, third = 0;
    double seconds = SecondsOf([&] { first = yq_sysdb_get_uint("a"); });
    EXPECT_EQ(first, 0u);
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 1.4);
    second = yq_sysdb_get_uint("b");
    EXPECT_EQ(second, 222u);
    third = yq_sysdb_get_uint("c");
    EXPECT_EQ(third, 333u);

    std::vector<LoggedRequest> log = daemon.Log("sysdb");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].identity, log[1].identity) << "a new socket after the time-out";
    EXPECT_EQ(log[1].identity, log[2].identity) << "the socket is kept while answers come";
    // The port was learnt once.
    EXPECT_EQ(daemon.Log("notify").size(), 1u);
}

TEST_F(ServicesTest, SetOperationsReturnTheServicesOutcome)
{
    EXPECT_EQ(yq_sysdb_set_uint("net.proto.ipaddr", 3232235777u), 1);
    EXPECT_EQ(daemon.StoredValue("net.proto.ipaddr"), "3232235777");
    EXPECT_EQ(yq_sysdb_set_bool("net.proto.dhcpon", 1), 1);
    EXPECT_EQ(daemon.StoredValue("net.proto.dhcpon"), "true");

    const struct {
        const char *name;
        const char *steps;
    } failures[] = {
        {"error", R"([{"kind": "error"}])"},
        {"not JSON", R"([{"kind": "nonjson"}])"},
        {"too long", R"([{"kind": "big"}])"},
        {"false", R"([{"kind": "raw", "text": "{\"result\": false}"}])"},
        {"no answer", R"([{"kind": "silent"}])"},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(daemon.Script("sysdb", c.steps));
        EXPECT_EQ(yq_sysdb_set_uint("a", 1), 0);
        ASSERT_TRUE(daemon.Script("sysdb", c.steps));
        EXPECT_EQ(yq_sysdb_set_bool("net.proto.dhcpon", 0), 0);
    }
    // The store refuses a value of another type.
    EXPECT_EQ(yq_sysdb_set_uint("sys.info.swver", 1), 0);
    EXPECT_EQ(daemon.StoredValue("sys.info.swver"), "\"V2.1.0-rc\"");
}

TEST_F(ServicesTest, SysdbWaitsUntilTheServiceIsRegistered)
{
    ASSERT_TRUE(daemon.ScriptRaw("notify", R"({"result": [0]})"));
    const char *version = nullptr;
    double seconds = SecondsOf([&] { version = yq_sysdb_get_str_nocopy("sys.info.swver"); });
    EXPECT_STREQ(version, "V2.1.0-rc");
    EXPECT_GE(seconds, 0.95);
    std::vector<LoggedRequest> asks = daemon.Log("notify");
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_GE(asks[1].time - asks[0].time, 0.95);
    EXPECT_NE(asks[0].identity, asks[1].identity);
}

class UnregisteredSysctrlTest : public SvchubTest {
protected:
    std::string Fixture() override
    {
        return R"({"users": {"admin": "secret"}, "unregistered": ["sysctrl"]})";
    }
};

TEST_F(UnregisteredSysctrlTest, TokenGivesUpAfterTwelveAsksAndTriesAgainLater)
{
    char *token = reinterpret_cast<char *>(1);
    std::string out;
    double seconds = SecondsOf(
        [&] { out = CapturedStdout([&] { token = yq_sysctrl_get_access_token("admin", "secret"); }); });
    // The daemon stamps requests with the same monotonic clock.
    double returned = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_EQ(token, nullptr);
    EXPECT_NE(out.find("[yq_sysctrl_get_access_token:85] failed to connect rpc server.\n"),
              std::string::npos);
    // Twelve asks with a one-second sleep after each of the first eleven.
    std::vector<LoggedRequest> asks = daemon.Log("notify");
    ASSERT_EQ(asks.size(), 12u);
    for (const LoggedRequest &ask : asks)
        EXPECT_EQ(ask.string_params, std::vector<std::string>{"YQ_RPC_PORT_YqSysCtrl"});
    EXPECT_GE(asks.back().time - asks.front().time, 10.9);
    EXPECT_GE(seconds, 10.9);
    // No sleep after the last ask (how long the twelve exchanges took on a
    // loaded machine is no concern of this test).
    EXPECT_LT(returned - asks.back().time, 1.0);
    EXPECT_TRUE(daemon.Log("sysctrl").empty());

    // Nothing was kept: once the service registers, the next call asks again.
    ASSERT_TRUE(daemon.Register("sysctrl", true));
    token = yq_sysctrl_get_access_token("admin", "secret");
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(IsLowerHex(token, 32)) << token;
    free(token);
    EXPECT_EQ(daemon.Log("notify").size(), 13u);
}

TEST_F(ServicesTest, AccessTokens)
{
    const struct {
        const char *user;
        const char *password;
        bool granted;
    } cases[] = {
        {"admin", "pa\"ss\\word\t1", true},
        {"admin", "pa\"ss\\word", false},
        {"admin", "", false},
        {"nobody", "pa\"ss\\word\t1", false},
        {"admin\"", "pa\"ss\\word\t1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        ASSERT_TRUE(daemon.ClearLog());
        char *token = yq_sysctrl_get_access_token(c.user, c.password);
        EXPECT_EQ(token != nullptr, c.granted);
        if (token) {
            EXPECT_TRUE(IsLowerHex(token, 32)) << token;
        }
        free(token);
        std::vector<LoggedRequest> log = daemon.Log("sysctrl");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "get_access_token");
        ASSERT_EQ(log[0].string_params.size(), 2u);
        EXPECT_EQ(log[0].string_params[0], c.user);
    }
    EXPECT_EQ(yq_sysctrl_get_access_token(nullptr, "x"), nullptr);
    ASSERT_TRUE(daemon.ScriptRaw("sysctrl", R"({"result": 5})"));
    EXPECT_EQ(yq_sysctrl_get_access_token("admin", "pa\"ss\\word\t1"), nullptr);
}

TEST_F(ServicesTest, FactoryResetAndNetworkRestart)
{
    ASSERT_EQ(yq_sysdb_set_uint("a", 5), 1);
    ASSERT_EQ(daemon.StoredValue("a"), "5");
    yq_sysctrl_factory_reset();
    EXPECT_EQ(daemon.StoredValue("a"), "111");
    EXPECT_EQ(yq_sysctrl_zmq_initialize(), 1);

    yq_network_restart();
    yq_network_restart();
    std::vector<LoggedRequest> log = daemon.Log("network");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "restart");
    EXPECT_EQ(log[0].identity, log[1].identity);
}

TEST_F(ServicesTest, FinalizeForgetsTheConnectionAndThePort)
{
    EXPECT_EQ(yq_sysdb_get_uint("a"), 111u);
    yq_sysdb_zmq_finalize();
    yq_sysdb_zmq_finalize();  // twice is harmless

    // A daemon started anew serves sysdb on another port.
    int old_port = daemon.port("sysdb");
    daemon.Stop();
    ASSERT_TRUE(daemon.Start(kDefaultFixture));
    ASSERT_NE(daemon.port("sysdb"), old_port);
    EXPECT_EQ(yq_sysdb_get_uint("b"), 222u);
    EXPECT_EQ(daemon.Log("notify").size(), 1u);
}

TEST(SvchubWithoutServices, NotifyAbsentGivesUpAfterItsTimeOutAndFinalizeReturns)
{
    // Nothing listens on port 732 of the program's own loopback: the ask is
    // queued on a socket that never connects, and must neither block past the
    // time-out nor hold up finalize.
    int port = -1;
    double seconds = SecondsOf([&] { port = yq_notify_rpc_get_param0("YQ_RPC_PORT_YqSysdb"); });
    EXPECT_EQ(port, 0);
    EXPECT_GE(seconds, 0.95);
    EXPECT_LT(seconds, 2.5);
    seconds = SecondsOf([] { yq_notify_zmq_finalize(); });
    EXPECT_LT(seconds, 1.0);
}

TEST_F(ServicesTest, TokenTestProgram)
{
    const struct {
        const char *environment;
        const char *input;
        bool granted;
    } cases[] = {
        {"SVCHUB_PASSWORD='pa\"ss\\word\t1'", "", true},
        {"", "pa\"ss\\word\t1\n", true},
        {"SVCHUB_PASSWORD=wrong", "", false},
    };
    // For a ThreadSanitizer build of the program; ignored otherwise.
    setenv("TSAN_OPTIONS", "suppressions=" SVCHUB_TSAN_SUPPRESSIONS, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.environment);
        std::string command = std::string("printf '%s' '") + c.input + "' | env " +
                              c.environment + " " SVCHUB_TOKEN_PROGRAM " admin";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char chunk[256];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, got);
        int status = pclose(pipe);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        size_t line = out.find("token: ");
        ASSERT_NE(line, std::string::npos) << out;
        std::string token = out.substr(line + 7, out.find('\n', line) - line - 7);
        if (c.granted) {
            EXPECT_TRUE(IsLowerHex(token, 32)) << out;
        } else {
            EXPECT_EQ(token, "(null)");
        }
        EXPECT_EQ(out.find("pa\"ss"), std::string::npos) << out;
    }
}

}  // namespace
