#!/usr/bin/python3
"""Stand-in for the appliance's notify, sysdb, sysctrl and network services.

Serves JSON-RPC 2.0 over ZeroMQ on loopback from a typed key store loaded from
a JSON fixture, logs every request and takes fault switches on a control socket.

Fixture (all members optional):
  {"sysdb": {"sys.info.swver": "V1.0.0", "net.proto.dhcpon": false,
             "net.proto.ipaddr": 3232235876},
   "users": {"admin": "<password>"},
   "unregistered": ["sysctrl"]}
Key types follow the JSON value: true/false "bool", integers "uint", texts "str".

On start one JSON line goes to standard output:
  {"ready": true, "control": <port>, "ports": {"notify": 732, "sysdb": ..., ...}}

Control socket (REQ/REP, one JSON object a request, one JSON object back):
  {"cmd": "script", "service": S, "steps": [STEP, ...]}  next requests of S, one step each
  {"cmd": "mode", "service": S, "step": STEP}              standing behaviour of S afterwards
  {"cmd": "register", "service": S, "registered": bool}
  {"cmd": "log"} / {"cmd": "clear_log"} / {"cmd": "get", "key": K} / {"cmd": "stop"}
STEP: {"kind": "ok" | "late" | "silent" | "big" | "error" | "nonjson" | "raw",
       "delay_ms": n (late), "text": "..." (raw: the exact reply sent)}
"""

import argparse
import heapq
import hmac
import json
import secrets
import sys
import time

import zmq

SERVICES = ("notify", "sysdb", "sysctrl", "network")
PORT_NAMES = {
    "YQ_RPC_PORT_YqSysdb": "sysdb",
    "YQ_RPC_PORT_YqSysCtrl": "sysctrl",
    "YQ_RPC_PORT_YqNetwork": "network",
}
STEP_KINDS = ("ok", "late", "silent", "big", "error", "nonjson", "raw")
MASK = "****"
MAX_UINT = 0xFFFFFFFF


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def type_of(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "uint"
    if isinstance(value, str):
        return "str"
    raise ValueError("unsupported value %r" % (value,))


class KeyStore:
    """Typed configuration keys; a set keeps the type a key already has."""

    def __init__(self, initial):
        self._initial = dict(initial)
        for key, value in self._initial.items():
            type_of(value)
        self.reset()

    def reset(self):
        self.values = {k: (type_of(v), v) for k, v in self._initial.items()}

    def get(self, kind, key):
        if key not in self.values:
            raise RpcError(-32001, "no such key")
        stored_kind, value = self.values[key]
        if stored_kind != kind:
            raise RpcError(-32002, "key is of type " + stored_kind)
        return value

    def set(self, kind, key, value):
        stored = self.values.get(key)
        if stored is not None and stored[0] != kind:
            raise RpcError(-32002, "key is of type " + stored[0])
        self.values[key] = (kind, value)


def string_param(params, index):
    if not isinstance(params, list) or len(params) <= index or not isinstance(params[index], str):
        raise RpcError(-32602, "invalid params")
    return params[index]


def uint_param(params, index):
    if (not isinstance(params, list) or len(params) <= index or isinstance(params[index], bool)
            or not isinstance(params[index], int) or not 0 <= params[index] <= MAX_UINT):
        raise RpcError(-32602, "invalid params")
    return params[index]


class Daemon:
    def __init__(self, fixture, notify_port, control_port, log_file):
        self.store = KeyStore(fixture.get("sysdb", {}))
        self.users = dict(fixture.get("users", {}))
        self.registered = {s: s not in fixture.get("unregistered", []) for s in SERVICES}
        self.scripts = {s: [] for s in SERVICES}
        self.modes = {s: {"kind": "ok"} for s in SERVICES}
        self.log = []
        self.log_file = log_file
        self.restarts = 0
        self.pending = []  # heap of (due, seq, socket, frames)
        self.seq = 0
        self.running = True

        self.ctx = zmq.Context()
        self.sockets = {}
        self.ports = {}
        for service in SERVICES:
            sock = self.ctx.socket(zmq.ROUTER)
            sock.setsockopt(zmq.LINGER, 0)
            if service == "notify" and notify_port:
                sock.bind("tcp://127.0.0.1:%d" % notify_port)
                port = notify_port
            else:
                port = sock.bind_to_random_port("tcp://127.0.0.1")
            self.sockets[service] = sock
            self.ports[service] = port
        self.control = self.ctx.socket(zmq.REP)
        self.control.setsockopt(zmq.LINGER, 0)
        if control_port:
            self.control.bind("tcp://127.0.0.1:%d" % control_port)
            self.control_port = control_port
        else:
            self.control_port = self.control.bind_to_random_port("tcp://127.0.0.1")

    # --- requests -------------------------------------------------------

    def next_step(self, service):
        if self.scripts[service]:
            return self.scripts[service].pop(0)
        return self.modes[service]

    def record(self, service, identity, raw, request):
        method = params = None
        if isinstance(request, dict):
            method = request.get("method")
            params = request.get("params")
        secret = method == "get_access_token"
        if secret and isinstance(params, list):
            params = [params[0] if params else None] + [MASK] * (len(params) - 1)
        entry = {
            "seq": len(self.log) + 1,
            "service": service,
            "t": time.monotonic(),
            "identity_hex": identity.hex(),
            # The raw text of a token request carries the password: never kept.
            "raw_hex": None if secret else raw.hex(),
            "parsed": request is not None,
            "method": method,
            "params": params,
        }
        self.log.append(entry)
        if self.log_file:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()
        return entry

    def answer(self, service, request):
        """Returns the JSON-RPC reply object for a parsed request."""
        if not isinstance(request, dict) or not isinstance(request.get("method"), str):
            raise RpcError(-32600, "invalid request")
        method = request["method"]
        params = request.get("params", [])
        handler = getattr(self, "rpc_%s_%s" % (service, method), None)
        if handler is None:
            raise RpcError(-32601, "method not found")
        return handler(params)

    def rpc_notify_get_params(self, params):
        name = string_param(params, 0)
        service = PORT_NAMES.get(name)
        if service is None or not self.registered[service]:
            return [0]
        return [self.ports[service]]

    def rpc_sysdb_get_bool(self, params):
        return self.store.get("bool", string_param(params, 0))

    def rpc_sysdb_get_uint(self, params):
        return self.store.get("uint", string_param(params, 0))

    def rpc_sysdb_get_str(self, params):
        return self.store.get("str", string_param(params, 0))

    def rpc_sysdb_set_uint(self, params):
        self.store.set("uint", string_param(params, 0), uint_param(params, 1))
        return True

    def rpc_sysdb_set_bool(self, params):
        # Callers send the flag as an unsigned number; true/false are taken too.
        key = string_param(params, 0)
        value = params[1] if isinstance(params, list) and len(params) > 1 else None
        if not isinstance(value, bool):
            value = uint_param(params, 1) != 0
        self.store.set("bool", key, value)
        return True

    def rpc_sysctrl_get_access_token(self, params):
        user = string_param(params, 0)
        password = string_param(params, 1)
        expected = self.users.get(user)
        if expected is None or not hmac.compare_digest(expected.encode(), password.encode()):
            raise RpcError(-32003, "access denied")
        return secrets.token_hex(16)

    def rpc_sysctrl_factory_reset(self, params):
        self.store.reset()
        return True

    def rpc_network_restart(self, params):
        self.restarts += 1
        return True

    def rpc_network_get_params(self, params):
        return {"restarts": self.restarts}

    def reply_text(self, service, identity, raw, step):
        try:
            request = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            request = None
        self.record(service, identity, raw, request)
        req_id = request.get("id") if isinstance(request, dict) else None
        kind = step.get("kind", "ok")
        if kind == "raw":
            return step.get("text", "")
        if kind == "nonjson":
            return "this is not JSON"
        if kind == "error":
            return json.dumps({"id": req_id, "jsonrpc": "2.0",
                                      "error": {"code": -32000, "message": "injected failure"}})
        if request is None:
            reply = {"id": None, "jsonrpc": "2.0", "error": {"code": -32700, "message": "parse error"}}
        else:
            try:
                reply = {"id": req_id, "jsonrpc": "2.0", "result": self.answer(service, request)}
            except RpcError as err:
                reply = {"id": req_id, "jsonrpc": "2.0",
                         "error": {"code": err.code, "message": err.message}}
        if kind == "big":
            reply["padding"] = "x" * 300
        return json.dumps(reply)

    def on_request(self, service, frames):
        # REQ peers send [identity, empty delimiter, body] through the ROUTER.
        if len(frames) < 3 or frames[-2] != b"":
            return
        envelope, raw = frames[:-1], frames[-1]
        step = self.next_step(service)
        text = self.reply_text(service, envelope[0], raw, step)
        kind = step.get("kind", "ok")
        if kind == "silent":
            return
        due = time.monotonic() + (step.get("delay_ms", 0) / 1000.0 if kind == "late" else 0)
        self.seq += 1
        heapq.heappush(self.pending, (due, self.seq, service, envelope + [text.encode("utf-8")]))

    def flush_due(self):
        now = time.monotonic()
        while self.pending and self.pending[0][0] <= now:
            _, _, service, frames = heapq.heappop(self.pending)
            try:
                # A peer that went away is dropped by the ROUTER socket.
                self.sockets[service].send_multipart(frames, flags=zmq.NOBLOCK)
            except zmq.ZMQError:
                pass

    # --- control --------------------------------------------------------

    def on_control(self, text):
        try:
            command = json.loads(text)
            reply = self.control_command(command)
        except (ValueError, KeyError, TypeError) as err:
            reply = {"ok": False, "error": str(err)}
        self.control.send_string(json.dumps(reply))

    def control_command(self, command):
        cmd = command["cmd"]
        if cmd == "stop":
            self.running = False
            return {"ok": True}
        if cmd == "log":
            return {"ok": True, "log": self.log}
        if cmd == "clear_log":
            self.log = []
            return {"ok": True}
        if cmd == "get":
            kind, value = self.store.values[command["key"]]
            return {"ok": True, "type": kind, "value": value}
        if cmd == "ports":
            return {"ok": True, "ports": self.ports}
        service = command["service"]
        if service not in SERVICES:
            raise KeyError("unknown service " + service)
        if cmd == "register":
            self.registered[service] = bool(command["registered"])
            return {"ok": True}
        if cmd == "script":
            steps = command["steps"]
            for step in steps:
                check_step(step)
            self.scripts[service].extend(steps)
            return {"ok": True}
        if cmd == "mode":
            self.modes[service] = check_step(command["step"])
            return {"ok": True}
        raise KeyError("unknown command " + cmd)

    def run(self):
        poller = zmq.Poller()
        for sock in self.sockets.values():
            poller.register(sock, zmq.POLLIN)
        poller.register(self.control, zmq.POLLIN)
        by_socket = {sock: name for name, sock in self.sockets.items()}
        print(json.dumps({"ready": True, "control": self.control_port, "ports": self.ports}), flush=True)
        while self.running:
            timeout = None
            if self.pending:
                timeout = max(0, int((self.pending[0][0] - time.monotonic()) * 1000) + 1)
            for sock, _ in poller.poll(timeout):
                if sock is self.control:
                    self.on_control(sock.recv())
                else:
                    self.on_request(by_socket[sock], sock.recv_multipart())
            self.flush_due()
        for sock in list(self.sockets.values()) + [self.control]:
            sock.close()
        self.ctx.term()


def check_step(step):
    if not isinstance(step, dict) or step.get("kind") not in STEP_KINDS:
        raise ValueError("bad step %r" % (step,))
    return step


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fixture", help="JSON fixture with keys, users and unregistered services")
    parser.add_argument("--notify-port", type=int, default=732, help="notify port (0: any free port)")
    parser.add_argument("--control-port", type=int, default=0, help="control port (0: any free port)")
    parser.add_argument("--log", help="file that receives one JSON line a request")
    args = parser.parse_args(argv)
    fixture = {}
    if args.fixture:
        with open(args.fixture, encoding="utf-8") as handle:
            fixture = json.load(handle)
    log_file = open(args.log, "a", encoding="utf-8") if args.log else None
    try:
        try:
            daemon = Daemon(fixture, args.notify_port, args.control_port, log_file)
        except zmq.ZMQError as err:
            # Port taken (or not permitted): say so on the ready line.
            print(json.dumps({"ready": False, "error": str(err)}), flush=True)
            return 3
        daemon.run()
    finally:
        if log_file:
            log_file.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
