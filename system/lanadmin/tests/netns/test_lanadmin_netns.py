"""LAN admin responder end to end: the responder and the stand-in services run
in a network namespace whose veth end is named eth0; the scripted admin tool
and tshark run in a second namespace on the peer end."""
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

PROGRAM = os.environ.get("LANADMIN_PROGRAM", "")
DAEMON = os.environ.get("SERVICES_RPC_DAEMON", "")
SUFFIX = os.environ.get("LANADMIN_AUTH_SUFFIX", "zuv")
TOOL = os.path.join(os.path.dirname(__file__), "admin_tool.py")
PY = "/usr/bin/python3"
# Children run without the sanitizer runtime a sanitizer build preloads into
# Python; the responder carries its own.
CHILD_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def ip4(text):
    return struct.unpack("!I", socket.inet_aton(text))[0]


FIXTURE = {
    "sysdb": {
        "net.proto.dhcpon": False,
        "net.proto.ipaddr": ip4("192.168.77.10"),
        "net.proto.subnet": ip4("255.255.255.0"),
        "net.proto.gateway": ip4("192.168.77.1"),
        "net.proto.dns1": ip4("8.8.4.4"),
        "net.proto.dns2": ip4("9.9.9.9"),
        "net.proto.webport": 8080,
        "net.proto.httpson": True,
        "net.proto.rtspport": 8554,
        "net.vsource.count": 16,
        "net.proto.linklocal_ipaddr": ip4("169.254.7.8"),
        "sys.info.model": "NVR16X-PRO-HYBRID-EDITION-2",
        "usr.U0.name": "admin",
        "usr.U0.pass": "s3cret",
    }
}
MAC = "02:42:ac:11:00:0a"
SET_KEYS = ["net.proto.dhcpon", "net.proto.ipaddr", "net.proto.gateway", "net.proto.subnet",
            "net.proto.dns1", "net.proto.dns2"]


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True,
                          env=CHILD_ENV, **kw)


def request(opcode, xid=b"\0\0\0\0", magic=b"zUVC", version=0x01, ip="0.0.0.0",
            mask="0.0.0.0", gw="0.0.0.0", dns1="0.0.0.0", dns2="0.0.0.0", digest=b""):
    p = bytearray(124)
    p[0], p[1] = version, opcode
    p[4:8] = xid
    p[8:12] = magic
    for off, text in ((32, ip), (36, mask), (40, gw), (44, dns1), (48, dns2)):
        p[off:off + 4] = socket.inet_aton(text)
    p[90:90 + len(digest)] = digest
    return bytes(p)


def digest(user, password):
    return hashlib.md5((user + password + SUFFIX).encode()).hexdigest().encode()


class Lan:
    def __init__(self, workdir):
        tag = "%d" % os.getpid()
        self.dev, self.pc = "i42dev" + tag, "i42pc" + tag
        self.dir = workdir
        self.procs = []
        run("ip", "netns", "add", self.dev)
        run("ip", "netns", "add", self.pc)
        run("ip", "-n", self.dev, "link", "add", "eth0", "address", MAC, "type", "veth",
            "peer", "name", "pc0", "netns", self.pc)
        for ns, ifname, addr in ((self.dev, "eth0", "192.168.77.10/24"),
                                 (self.pc, "pc0", "192.168.77.20/24")):
            run("ip", "-n", ns, "addr", "add", addr, "dev", ifname)
            run("ip", "-n", ns, "link", "set", ifname, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        for key in ("all", "default", "pc0"):
            run("ip", "netns", "exec", self.pc, "sysctl", "-qw",
                "net.ipv4.conf.%s.rp_filter=0" % key)

    def start(self, *args, stdout=None, stderr=None, ns=None):
        proc = subprocess.Popen(["ip", "netns", "exec", ns or self.dev] + list(args),
                                stdout=stdout or subprocess.DEVNULL,
                                stderr=stderr or subprocess.DEVNULL, env=CHILD_ENV)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        run("ip", "netns", "del", self.dev, check=False)
        run("ip", "netns", "del", self.pc, check=False)

    def tool(self, packet, wait=2.0):
        out = run("ip", "netns", "exec", self.pc, PY, TOOL, "pc0", packet.hex(), str(wait))
        text = out.stdout.strip()
        return bytes.fromhex(text) if text else None


def can_make_namespaces():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    name = "i42probe%d" % os.getpid()
    ok = run("ip", "netns", "add", name, check=False).returncode == 0
    run("ip", "netns", "del", name, check=False)
    return ok


@pytest.fixture(scope="module")
def lan():
    if not PROGRAM or not DAEMON:
        pytest.skip("LANADMIN_PROGRAM and SERVICES_RPC_DAEMON are not set")
    if not can_make_namespaces():
        pytest.skip("network namespaces cannot be made here")
    if not shutil.which("tshark"):
        pytest.skip("tshark is not installed")
    workdir = tempfile.mkdtemp(prefix="lanadmin")
    net = Lan(workdir)
    try:
        fixture = os.path.join(workdir, "fixture.json")
        json.dump(FIXTURE, open(fixture, "w"))
        net.log = os.path.join(workdir, "requests.log")
        daemon = net.start(PY, DAEMON, "--fixture", fixture, "--log", net.log,
                           stdout=subprocess.PIPE)
        assert json.loads(daemon.stdout.readline())["ready"]
        net.capture = os.path.join(workdir, "capture.pcapng")
        tshark_err = open(os.path.join(workdir, "tshark.err"), "w+")
        net.tshark = net.start("tshark", "-q", "-i", "pc0", "-w", net.capture, "-f",
                               "udp dst port 32679", ns=net.pc, stderr=tshark_err)
        for _ in range(100):
            tshark_err.seek(0)
            if "Capturing on" in tshark_err.read():
                break
            time.sleep(0.1)
        else:
            tshark_err.seek(0)
            pytest.fail("tshark did not start: " + tshark_err.read())
        net.out_path = os.path.join(workdir, "lanadmin.out")
        net.responder = net.start(PROGRAM, stdout=open(net.out_path, "w"))
        for _ in range(100):
            if "Admin Discovery Start !!" in open(net.out_path).read():
                break
            time.sleep(0.05)
        else:
            pytest.fail("the responder did not start: " + open(net.out_path).read())
        yield net
    finally:
        net.close()
        shutil.rmtree(workdir, ignore_errors=True)


def set_requests(net):
    """sysdb writes and network restarts the daemon saw."""
    writes, restarts = [], 0
    for line in open(net.log):
        entry = json.loads(line)
        if entry["service"] == "sysdb" and entry["method"].startswith("set_"):
            writes.append(entry["params"])
        if entry["service"] == "network" and entry["method"] == "restart":
            restarts += 1
    return writes, restarts


def output(net):
    return open(net.out_path).read()


def check_reply(reply, xid, result, ip="192.168.77.10", dhcp=False):
    assert reply is not None and len(reply) == 124
    assert reply[0] == (0x10 if dhcp else 0x01)
    assert reply[1] == 2
    assert reply[4:8] == xid
    assert reply[8:12] == b"zUVC"
    assert socket.inet_ntoa(reply[12:16]) == ip
    assert reply[16:22] == bytes.fromhex(MAC.replace(":", ""))
    assert reply[90] == result


@pytest.fixture(scope="module")
def xid(lan):
    reply = lan.tool(request(1, xid=b"\x99\x98\x97\x96"))
    assert reply is not None, output(lan)
    xid = reply[4:8]
    assert xid[1:4] == bytes([0x0a, 0x00, 0x11]), "hardware address bytes 5, 4, 3"
    return xid


def test_discovery_reply_fields(lan, xid):
    reply = lan.tool(request(1))
    check_reply(reply, xid, 0)
    assert socket.inet_ntoa(reply[36:40]) == "255.255.255.0"
    assert socket.inet_ntoa(reply[40:44]) == "192.168.77.1"
    assert socket.inet_ntoa(reply[44:48]) == "8.8.4.4"
    assert socket.inet_ntoa(reply[48:52]) == "9.9.9.9"
    assert struct.unpack("!HHHH", reply[52:60]) == (8080, 8080, 8554, 1)
    assert list(reply[60:65]) == [23, 24, 2, 16, 0]
    assert reply[65:90] == b"NVR16X-PRO-HYBRID-EDITION"
    assert reply[90:93] == b"\0\0\0"
    assert socket.inet_ntoa(reply[93:97]) == "169.254.7.8"
    assert reply[97:] == bytes(27) and reply[22:32] == bytes(10) and reply[32:36] == bytes(4)


def test_ignored_and_refused_datagrams(lan, xid):
    before = output(lan)
    cases = [
        (request(4, xid=b"\1\2\3\4", ip="192.168.77.60", mask="255.255.255.0",
                 digest=digest("admin", "s3cret")), None),
        (request(3, xid=xid), None),
        (request(1, magic=b"zUVD"), "Wrong Magic Number"),
        (request(5, xid=xid), "Unknow msg code"),
        (request(1)[:123], "msg len mismatch!"),
        (request(1) + b"\0", "msg len mismatch!"),
    ]
    for packet, line in cases:
        assert lan.tool(packet, wait=0.7) is None
    text = output(lan)[len(before):]
    assert text.count("Wrong Magic Number") == 1
    assert text.count("Unknow msg code") == 1
    assert text.count("msg len mismatch!") == 2
    assert set_requests(lan) == ([], 0)


def test_set_with_wrong_digest_or_broadcast_address(lan, xid):
    reply = lan.tool(request(8, xid=xid, ip="192.168.77.60", mask="255.255.255.0",
                             digest=digest("admin", "wrong")))
    check_reply(reply, xid, 1)
    assert "FAIL IP_SET : auth fail" in output(lan)
    reply = lan.tool(request(4, xid=xid, ip="255.255.255.255", mask="255.255.255.0",
                             digest=digest("admin", "s3cret")))
    check_reply(reply, xid, 4)
    assert set_requests(lan) == ([], 0)
    assert "s3cret" not in output(lan) and digest("admin", "s3cret").decode() not in output(lan)


def test_set_with_right_digest_changes_the_keys_once(lan, xid):
    start = time.monotonic()
    reply = lan.tool(request(4, xid=xid, version=0x10, ip="192.168.77.60", mask="255.255.0.0",
                             gw="192.168.77.254", dns1="1.0.0.1", dns2="8.8.8.8",
                             digest=digest("admin", "s3cret")), wait=8)
    assert time.monotonic() - start >= 2.9
    check_reply(reply, xid, 0, ip="192.168.77.60", dhcp=True)
    assert socket.inet_ntoa(reply[36:40]) == "255.255.0.0"
    writes, restarts = set_requests(lan)
    assert [w[0] for w in writes] == SET_KEYS
    assert [w[1] for w in writes] == [1, ip4("192.168.77.60"), ip4("192.168.77.254"),
                                      ip4("255.255.0.0"), ip4("1.0.0.1"), ip4("8.8.8.8")]
    assert restarts == 1


def test_repeated_failures_lock_the_setting(lan, xid):
    writes_before = set_requests(lan)
    for _ in range(5):
        reply = lan.tool(request(4, xid=xid, ip="192.168.77.61", mask="255.255.255.0",
                                 digest=digest("admin", "guess")))
        check_reply(reply, xid, 1, ip="192.168.77.60", dhcp=True)
    reply = lan.tool(request(4, xid=xid, ip="192.168.77.61", mask="255.255.255.0",
                             digest=digest("admin", "s3cret")))
    check_reply(reply, xid, 1, ip="192.168.77.60", dhcp=True)
    assert "FAIL IP_SET : auth locked" in output(lan)
    assert set_requests(lan) == writes_before


def test_capture_shows_good_checksums_and_fields(lan, xid):
    lan.tool(request(1))
    time.sleep(0.5)
    lan.tshark.send_signal(signal.SIGINT)
    lan.tshark.wait(10)
    fields = run("tshark", "-r", lan.capture, "-o", "ip.check_checksum:TRUE",
                 "-o", "udp.check_checksum:TRUE", "-T", "fields", "-E", "separator=|",
                 "-e", "frame.len", "-e", "eth.dst", "-e", "eth.src", "-e", "ip.src",
                 "-e", "ip.dst", "-e", "ip.ttl", "-e", "ip.flags.df", "-e", "udp.srcport",
                 "-e", "udp.dstport", "-e", "ip.checksum.status", "-e", "udp.checksum.status",
                 "-e", "data.data").stdout.split("\n")
    rows = [r.split("|") for r in fields if r]
    assert rows, "no replies captured"
    for row in rows:
        assert row[0] == "166"
        assert row[1] == "ff:ff:ff:ff:ff:ff" and row[2] == MAC
        assert row[4] == "255.255.255.255" and row[5] == "64" and row[6] in ("1", "True")
        assert row[7:9] == ["32678", "32679"]
        assert row[9] == "1" and row[10] == "1", "checksum status Good"
    first = bytes.fromhex(rows[0][11].replace(":", ""))
    assert rows[0][3] == "192.168.77.10"
    assert first[65:90] == b"NVR16X-PRO-HYBRID-EDITION"
    assert struct.unpack("!H", first[52:54])[0] == 8080
    assert rows[-1][3] == "192.168.77.60", "the reply after the set comes from the new address"
