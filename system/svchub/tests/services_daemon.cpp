// Starts and drives the stand-in services daemon for the libsvchub tests.
#include "services_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <zmq.h>

namespace {

std::string FromHex(const char *hex)
{
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return bytes;
}

const char *Member(json_object *object, const char *name)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !value)
        return nullptr;
    return json_object_get_string(value);
}

// Every program that starts the daemon runs in a network namespace of its
// own, entered before any thread: notify's fixed port on loopback is then the
// program's alone, whatever else runs on the machine.
const bool kPrivateLoopback = testsupport::enter_private_loopback();

}  // namespace

std::string JsonString(const std::string &text)
{
    json_object *string = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
    std::string encoded = json_object_to_json_string_ext(string, JSON_C_TO_STRING_PLAIN);
    json_object_put(string);
    return encoded;
}

ServicesDaemon::~ServicesDaemon() { Stop(); }

bool ServicesDaemon::Start(const std::string &fixture_json)
{
    if (!kPrivateLoopback) {
        fprintf(stderr, "no network namespace of the test's own for notify's fixed port "
                        "(needs root or user namespaces)\n");
        return false;
    }
    tmp_ = std::make_unique<testsupport::TempDir>("svchub_test");
    dir_ = tmp_->path();
    std::string fixture = dir_ + "/fixture.json";
    std::ofstream(fixture) << fixture_json;

    int out[2];
    if (pipe(out) != 0)
        return false;
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/python3", "python3", SERVICES_RPC_DAEMON, "--fixture", fixture.c_str(),
              "--notify-port", "732", "--log", (dir_ + "/requests.log").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);

    std::string line;
    pollfd waiting = {out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&waiting, 1, 10000) > 0) {
        char chunk[512];
        ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        line.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    json_object *ready = json_tokener_parse(line.c_str());
    json_object *control = nullptr, *ports = nullptr, *up = nullptr;
    if (!ready || !json_object_object_get_ex(ready, "ready", &up) || !json_object_get_boolean(up)) {
        fprintf(stderr, "services daemon did not start: %s\n", line.c_str());
        json_object_put(ready);
        return false;
    }
    json_object_object_get_ex(ready, "control", &control);
    json_object_object_get_ex(ready, "ports", &ports);
    int control_port = json_object_get_int(control);
    ports_json_ = json_object_to_json_string(ports);
    json_object_put(ready);

    context_ = zmq_ctx_new();
    control_ = zmq_socket(context_, ZMQ_REQ);
    int timeout = 5000, linger = 0;
    zmq_setsockopt(control_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(control_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(control_, ZMQ_LINGER, &linger, sizeof linger);
    std::string address = "tcp://127.0.0.1:" + std::to_string(control_port);
    return zmq_connect(control_, address.c_str()) == 0;
}

void ServicesDaemon::Stop()
{
    if (control_) {
        Command("{\"cmd\": \"stop\"}");
        zmq_close(control_);
        control_ = nullptr;
    }
    if (context_) {
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
    if (pid_ > 0) {
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    if (!dir_.empty()) {
        tmp_.reset();
        dir_.clear();
    }
}

json_object *ServicesDaemon::Control(const std::string &command)
{
    if (!control_ || zmq_send(control_, command.data(), command.size(), 0) < 0)
        return nullptr;
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    if (zmq_msg_recv(&reply, control_, 0) < 0) {
        zmq_msg_close(&reply);
        return nullptr;
    }
    std::string text(static_cast<char *>(zmq_msg_data(&reply)), zmq_msg_size(&reply));
    zmq_msg_close(&reply);
    return json_tokener_parse(text.c_str());
}

bool ServicesDaemon::Command(const std::string &command)
{
    json_object *reply = Control(command);
    json_object *ok = nullptr;
    bool done = reply && json_object_object_get_ex(reply, "ok", &ok) && json_object_get_boolean(ok);
    json_object_put(reply);
    return done;
}

bool ServicesDaemon::Script(const std::string &service, const std::string &steps_json)
{
    return Command("{\"cmd\": \"script\", \"service\": \"" + service + "\", \"steps\": " +
                   steps_json + "}");
}

bool ServicesDaemon::Mode(const std::string &service, const std::string &step_json)
{
    return Command("{\"cmd\": \"mode\", \"service\": \"" + service + "\", \"step\": " + step_json +
                   "}");
}

bool ServicesDaemon::Register(const std::string &service, bool registered)
{
    return Command("{\"cmd\": \"register\", \"service\": \"" + service +
                   "\", \"registered\": " + (registered ? "true" : "false") + "}");
}

bool ServicesDaemon::ScriptRaw(const std::string &service, const std::string &text)
{
    return Script(service, "[{\"kind\": \"raw\", \"text\": " + JsonString(text) + "}]");
}

std::vector<LoggedRequest> ServicesDaemon::Log(const std::string &service)
{
    std::vector<LoggedRequest> entries;
    json_object *reply = Control("{\"cmd\": \"log\"}");
    json_object *log = nullptr;
    if (!reply || !json_object_object_get_ex(reply, "log", &log)) {
        json_object_put(reply);
        return entries;
    }
    for (size_t i = 0; i < json_object_array_length(log); i++) {
        json_object *item = json_object_array_get_idx(log, i);
        LoggedRequest entry;
        entry.service = Member(item, "service");
        if (!service.empty() && entry.service != service)
            continue;
        if (const char *method = Member(item, "method"))
            entry.method = method;
        if (const char *raw = Member(item, "raw_hex"))
            entry.raw = FromHex(raw);
        entry.identity = Member(item, "identity_hex");
        json_object *value = nullptr;
        if (json_object_object_get_ex(item, "parsed", &value))
            entry.parsed = json_object_get_boolean(value);
        if (json_object_object_get_ex(item, "t", &value))
            entry.time = json_object_get_double(value);
        if (json_object_object_get_ex(item, "params", &value) && value) {
            entry.params_json = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
            if (json_object_is_type(value, json_type_array)) {
                for (size_t k = 0; k < json_object_array_length(value); k++) {
                    json_object *param = json_object_array_get_idx(value, k);
                    if (json_object_is_type(param, json_type_string))
                        entry.string_params.emplace_back(json_object_get_string(param),
                                                         json_object_get_string_len(param));
                }
            }
        }
        entries.push_back(entry);
    }
    json_object_put(reply);
    return entries;
}

std::string ServicesDaemon::StoredValue(const std::string &key, std::string *type)
{
    json_object *reply = Control("{\"cmd\": \"get\", \"key\": " + JsonString(key) + "}");
    json_object *value = nullptr, *kind = nullptr;
    std::string text;
    if (reply && json_object_object_get_ex(reply, "value", &value)) {
        text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        if (type && json_object_object_get_ex(reply, "type", &kind))
            *type = json_object_get_string(kind);
    }
    json_object_put(reply);
    return text;
}

int ServicesDaemon::port(const std::string &service) const
{
    json_object *ports = json_tokener_parse(ports_json_.c_str());
    json_object *value = nullptr;
    int number = 0;
    if (ports && json_object_object_get_ex(ports, service.c_str(), &value))
        number = json_object_get_int(value);
    json_object_put(ports);
    return number;
}
