"""Stand-in services daemon against pyzmq request sockets: typed store,
service methods, fault switches and the request log."""

import json
import os
import subprocess
import time

import pytest
import zmq

DAEMON = os.environ.get("SERVICES_RPC_DAEMON",
                        os.path.join(os.path.dirname(__file__), "..", "services_daemon.py"))

FIXTURE = {
    "sysdb": {"sys.info.swver": "V1.0.0", "net.proto.dhcpon": True, "net.proto.ipaddr": 167772161},
    "users": {"admin": "s3cret"},
    "unregistered": ["network"],
}


class Client:
    def __init__(self, ctx, port, timeout_ms=2000):
        self.sock = ctx.socket(zmq.REQ)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.RCVTIMEO, timeout_ms)
        self.sock.connect("tcp://127.0.0.1:%d" % port)

    def raw(self, text):
        self.sock.send(text if isinstance(text, bytes) else text.encode())
        return self.sock.recv()

    def call(self, method, params):
        request = {"id": "00", "jsonrpc": "2.0", "method": method, "params": params}
        return json.loads(self.raw(json.dumps(request)))

    def close(self):
        self.sock.close()


@pytest.fixture
def daemon(tmp_path):
    fixture = tmp_path / "fixture.json"
    fixture.write_text(json.dumps(FIXTURE))
    log = tmp_path / "requests.log"
    proc = subprocess.Popen(["/usr/bin/python3", DAEMON, "--fixture", str(fixture),
                             "--notify-port", "0", "--log", str(log)],
                            stdout=subprocess.PIPE, text=True)
    ready = json.loads(proc.stdout.readline())
    ctx = zmq.Context()
    clients = []

    class Handle:
        ports = ready["ports"]
        log_path = log

        @staticmethod
        def client(service, timeout_ms=2000):
            c = Client(ctx, ready["ports"][service], timeout_ms)
            clients.append(c)
            return c

        @staticmethod
        def control(command):
            c = Client(ctx, ready["control"])
            try:
                return json.loads(c.raw(json.dumps(command)))
            finally:
                c.close()

    yield Handle
    Handle.control({"cmd": "stop"})
    for c in clients:
        c.close()
    ctx.term()
    proc.wait(timeout=10)


def test_notify_tells_registered_ports(daemon):
    notify = daemon.client("notify")
    cases = [("YQ_RPC_PORT_YqSysdb", daemon.ports["sysdb"]),
             ("YQ_RPC_PORT_YqSysCtrl", daemon.ports["sysctrl"]),
             ("YQ_RPC_PORT_YqNetwork", 0),
             ("YQ_RPC_PORT_Other", 0)]
    for name, port in cases:
        assert notify.call("get_params", [name])["result"] == [port]
    assert daemon.control({"cmd": "register", "service": "network", "registered": True})["ok"]
    assert notify.call("get_params", ["YQ_RPC_PORT_YqNetwork"])["result"] == [daemon.ports["network"]]


def test_typed_store(daemon):
    sysdb = daemon.client("sysdb")
    ok = [("get_str", ["sys.info.swver"], "V1.0.0"),
          ("get_bool", ["net.proto.dhcpon"], True),
          ("get_uint", ["net.proto.ipaddr"], 167772161),
          ("set_uint", ["net.proto.ipaddr", 4294967295], True),
          ("get_uint", ["net.proto.ipaddr"], 4294967295),
          ("set_bool", ["net.proto.dhcpon", 0], True),
          ("get_bool", ["net.proto.dhcpon"], False),
          ("set_uint", ["new.key", 3], True),
          ("get_uint", ["new.key"], 3)]
    for method, params, result in ok:
        assert sysdb.call(method, params) == {"id": "00", "jsonrpc": "2.0", "result": result}
    failing = [("get_uint", ["sys.info.swver"], -32002),
               ("get_str", ["missing"], -32001),
               ("set_uint", ["sys.info.swver", 1], -32002),
               ("set_uint", ["net.proto.ipaddr", -1], -32602),
               ("set_uint", ["net.proto.ipaddr", 4294967296], -32602),
               ("get_uint", [5], -32602),
               ("no_such_method", [], -32601)]
    for method, params, code in failing:
        assert sysdb.call(method, params)["error"]["code"] == code
    assert sysdb.raw(b"{not json")[:1] == b"{"
    assert json.loads(sysdb.raw(b"{not json"))["error"]["code"] == -32700


def test_tokens_and_factory_reset(daemon):
    sysctrl = daemon.client("sysctrl")
    token = sysctrl.call("get_access_token", ["admin", "s3cret"])["result"]
    assert len(token) == 32 and int(token, 16) >= 0
    assert "error" in sysctrl.call("get_access_token", ["admin", "wrong"])
    sysdb = daemon.client("sysdb")
    sysdb.call("set_uint", ["net.proto.ipaddr", 1])
    assert sysctrl.call("factory_reset", [])["result"] is True
    assert sysdb.call("get_uint", ["net.proto.ipaddr"])["result"] == 167772161
    # The password never reaches the log.
    entries = daemon.control({"cmd": "log"})["log"]
    token_requests = [e for e in entries if e["method"] == "get_access_token"]
    assert token_requests and all(e["raw_hex"] is None and e["params"][1] == "****"
                                  for e in token_requests)
    assert "s3cret" not in daemon.log_path.read_text()


def test_fault_steps(daemon):
    sysdb = daemon.client("sysdb", timeout_ms=500)
    assert daemon.control({"cmd": "script", "service": "sysdb", "steps": [
        {"kind": "big"}, {"kind": "error"}, {"kind": "nonjson"},
        {"kind": "raw", "text": "{\"error\":null,\"result\":5}"}]})["ok"]
    big = sysdb.raw(json.dumps({"method": "get_str", "params": ["sys.info.swver"]}))
    assert len(big) > 255 and json.loads(big)["result"] == "V1.0.0"
    assert "error" in json.loads(sysdb.raw(json.dumps(
        {"method": "get_str", "params": ["sys.info.swver"]})))
    with pytest.raises(ValueError):
        json.loads(sysdb.raw(b"{}"))
    assert sysdb.raw(b"{}") == b"{\"error\":null,\"result\":5}"
    # Back to normal after the script.
    assert sysdb.call("get_uint", ["net.proto.ipaddr"])["result"] == 167772161
    assert not daemon.control({"cmd": "script", "service": "sysdb", "steps": [{"kind": "odd"}]})["ok"]


def test_late_and_silent_answers(daemon):
    sysdb = daemon.client("sysdb", timeout_ms=300)
    assert daemon.control({"cmd": "script", "service": "sysdb", "steps": [
        {"kind": "silent"}, {"kind": "late", "delay_ms": 200}]})["ok"]
    sysdb.sock.send(b"{}")
    with pytest.raises(zmq.Again):
        sysdb.sock.recv()
    other = daemon.client("sysdb", timeout_ms=2000)
    start = time.monotonic()
    reply = other.call("get_str", ["sys.info.swver"])
    assert reply["result"] == "V1.0.0"
    assert time.monotonic() - start >= 0.19


def test_log_keeps_every_request_in_order(daemon):
    sysdb = daemon.client("sysdb")
    texts = [b'{"id": "1", "jsonrpc": "2.0", "method": "get_str", "params": ["a\\"b"]}', b"\xff\xfe"]
    for text in texts:
        sysdb.raw(text)
    entries = daemon.control({"cmd": "log"})["log"]
    assert [bytes.fromhex(e["raw_hex"]) for e in entries] == texts
    assert entries[0]["params"] == ['a"b'] and entries[0]["parsed"]
    assert not entries[1]["parsed"]
    lines = [json.loads(line) for line in daemon.log_path.read_text().splitlines()]
    assert [line["seq"] for line in lines] == [1, 2]
