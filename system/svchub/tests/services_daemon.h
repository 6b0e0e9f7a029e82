// Test harness around the stand-in services daemon: starts it on loopback with
// a fixture made by the test, drives its fault switches and reads its request
// log over the control socket, and stops it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>
#include "testsupport/testsupport.h"

struct LoggedRequest {
    std::string service;
    std::string method;
    std::string raw;       // exact bytes received; empty for token requests
    std::string identity;  // ZeroMQ peer identity (hex): one per client socket
    bool parsed = false;
    std::vector<std::string> string_params;  // params that are JSON strings, in order
    std::string params_json;                 // params as the daemon's parser read them
    double time = 0;                         // daemon's monotonic clock, seconds
};

class ServicesDaemon {
public:
    ServicesDaemon() = default;
    ~ServicesDaemon();
    ServicesDaemon(const ServicesDaemon &) = delete;
    ServicesDaemon &operator=(const ServicesDaemon &) = delete;

    // Starts the daemon with `fixture_json` (notify on port 732 of the program's
    // own network namespace); false on failure.
    bool Start(const std::string &fixture_json);
    void Stop();

    // Sends one control command; returns the parsed reply (caller puts it) or nullptr.
    json_object *Control(const std::string &command);
    // Control command whose reply must say ok.
    bool Command(const std::string &command);
    // Next requests of `service` get these steps (JSON array text of steps).
    bool Script(const std::string &service, const std::string &steps_json);
    bool Mode(const std::string &service, const std::string &step_json);
    bool Register(const std::string &service, bool registered);
    // One raw reply text for the next request of `service`.
    bool ScriptRaw(const std::string &service, const std::string &text);

    std::vector<LoggedRequest> Log(const std::string &service = "");
    bool ClearLog() { return Command("{\"cmd\": \"clear_log\"}"); }
    // Stored value of a key as JSON text (with its type), or "" when absent.
    std::string StoredValue(const std::string &key, std::string *type = nullptr);

    int port(const std::string &service) const;

private:
    int pid_ = -1;
    void *context_ = nullptr;
    void *control_ = nullptr;
    std::unique_ptr<testsupport::TempDir> tmp_;
    std::string dir_;
    std::string ports_json_;
};

// JSON string literal of `text`, encoded by json-c.
std::string JsonString(const std::string &text);
