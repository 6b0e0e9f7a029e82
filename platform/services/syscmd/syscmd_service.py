#!/usr/bin/python3
"""Stand-in for the appliance's system-command service.

Listens on two local stream sockets, COMM and WAITRET, and answers each
command text received on a connection with one reply of at most 4096 bytes:
  - the command ran and exited 0: its standard output (cut to 4096 bytes), or
    a single zero byte when it printed nothing;
  - otherwise: "==SysCmd  RUN FAIL:" followed by the command text.
Only peers of the service's own user (or root) are served; the socket files
are created with mode 0600, and a stale socket file of the same owner is
replaced. When both sockets listen, one line "ready" goes to standard output.

Usage: syscmd_service.py [--comm PATH] [--waitret PATH] [--timeout SECONDS]
"""

import argparse
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading

FAIL_PREFIX = b"==SysCmd  RUN FAIL:"
REPLY_MAX = 4096
CMD_MAX = 4095


def peer_allowed(conn):
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _pid, uid, _gid = struct.unpack("3i", creds)
    return uid in (0, os.geteuid())


def run_command(cmd, timeout):
    try:
        done = subprocess.run(["/bin/sh", "-c", cmd.decode("utf-8", "surrogateescape")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    except (subprocess.TimeoutExpired, OSError):
        return (FAIL_PREFIX + cmd)[:REPLY_MAX]
    if done.returncode != 0:
        return (FAIL_PREFIX + cmd)[:REPLY_MAX]
    return done.stdout[:REPLY_MAX] or b"\0"


def serve_connection(conn, timeout):
    with conn:
        if not peer_allowed(conn):
            return
        while True:
            try:
                cmd = conn.recv(CMD_MAX)
            except OSError:
                return
            if not cmd:
                return
            try:
                conn.sendall(run_command(cmd, timeout))
            except OSError:
                return


def listen(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        st = None
    if st is not None:
        if not stat.S_ISSOCK(st.st_mode) or st.st_uid != os.geteuid():
            raise SystemExit(f"{path} exists and is not our socket")
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old_umask = os.umask(0o177)
    try:
        sock.bind(path)
    finally:
        os.umask(old_umask)
    sock.listen(16)
    return sock


def accept_loop(sock, timeout):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_connection, args=(conn, timeout), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--comm", default="/tmp/APP_SYSCMD_COMM_SERVICE")
    parser.add_argument("--waitret", default="/tmp/APP_SYSCMD_WAITRET_SERVICE")
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sockets = [listen(args.comm), listen(args.waitret)]
    try:
        for sock in sockets[1:]:
            threading.Thread(target=accept_loop, args=(sock, args.timeout), daemon=True).start()
        print("ready", flush=True)
        accept_loop(sockets[0], args.timeout)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        for path in (args.comm, args.waitret):
            try:
                os.unlink(path)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
