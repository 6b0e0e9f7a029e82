"""seedtool end to end: files it encrypts decrypt with `openssl enc -d
-seed-cbc` after the 6-byte header, files made by openssl decrypt with it,
and its messages and exit statuses on failures."""
import os
import random
import subprocess

import pytest

SEEDTOOL = os.environ["SEEDTOOL"]
DEFAULT_KEY = os.environ["SEEDTOOL_DEFAULT_KEY"]
DEFAULT_IV = os.environ["SEEDTOOL_DEFAULT_IV"]
HEADER = b"ZUVV\x01\x00"


def run_tool(*args, key=None, iv=None):
    env = {k: v for k, v in os.environ.items() if k not in ("SEEDTOOL_KEY", "SEEDTOOL_IV")}
    if key is not None:
        env["SEEDTOOL_KEY"] = key
    if iv is not None:
        env["SEEDTOOL_IV"] = iv
    return subprocess.run([SEEDTOOL, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=30)


def openssl(decrypt, key, iv, data):
    cmd = ["openssl", "enc", "-seed-cbc", "-provider", "legacy", "-provider", "default",
           "-K", key, "-iv", iv]
    if decrypt:
        cmd.append("-d")
    done = subprocess.run(cmd, input=data, capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def keys():
    rng = random.Random(16102)
    return rng.randbytes(16).hex(), rng.randbytes(16).hex()


@pytest.mark.parametrize("size", [1, 15, 16, 17, 1000, 65536 + 5])
def test_encrypted_file_is_header_and_openssl_ciphertext(tmp_path, keys, size):
    key, iv = keys
    plain = random.Random(size).randbytes(size)
    src, enc, dec = tmp_path / "src", tmp_path / "enc", tmp_path / "dec"
    src.write_bytes(plain)

    done = run_tool("enc", src, enc, key=key, iv=iv)
    assert done.returncode == 0, done.stderr
    assert "ret[Success]" in done.stderr
    data = enc.read_bytes()
    assert data[:6] == HEADER
    assert len(data) == 6 + (size // 16 + 1) * 16
    assert openssl(True, key, iv, data[6:]) == plain

    done = run_tool("dec", enc, dec, key=key, iv=iv)
    assert done.returncode == 0, done.stderr
    assert dec.read_bytes() == plain


def test_decrypts_openssl_file_whatever_the_sixth_byte(tmp_path, keys):
    key, iv = keys
    plain = b"made by openssl " * 9
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(b"ZUVV\x01\x7f" + openssl(False, key, iv, plain))
    done = run_tool("dec", src, dst, key=key, iv=iv)
    assert done.returncode == 0, done.stderr
    assert dst.read_bytes() == plain


def test_build_default_key_and_vector(tmp_path):
    src, enc = tmp_path / "src", tmp_path / "enc"
    src.write_bytes(b"x")
    done = run_tool("enc", src, enc)
    assert done.returncode == 0, done.stderr
    data = enc.read_bytes()
    assert len(data) == 22
    assert openssl(True, DEFAULT_KEY, DEFAULT_IV, data[6:]) == b"x"


def test_sixteen_byte_source_gives_38_bytes(tmp_path, keys):
    src, enc = tmp_path / "src", tmp_path / "enc"
    src.write_bytes(bytes(16))
    assert run_tool("enc", src, enc, key=keys[0], iv=keys[1]).returncode == 0
    assert len(enc.read_bytes()) == 38


def test_command_word_is_compared_on_three_characters(tmp_path, keys):
    src, enc, dec = tmp_path / "src", tmp_path / "enc", tmp_path / "dec"
    src.write_bytes(b"hello")
    assert run_tool("encrypt", src, enc, key=keys[0], iv=keys[1]).returncode == 0
    assert run_tool("decode", enc, dec, key=keys[0], iv=keys[1]).returncode == 0
    assert dec.read_bytes() == b"hello"

    done = run_tool("x", src, dec)
    assert done.returncode == 1
    assert "ret[Fail]" in done.stderr


@pytest.mark.parametrize("args", [[], ["enc"], ["enc", "a"], ["enc", "a", "b", "c"]])
def test_usage(args):
    done = run_tool(*args)
    assert done.returncode == 2
    assert done.stdout == "USAGE...\nUsage: yq_seed [enc|dec] [src] [dst]\n"


def test_empty_source_is_refused(tmp_path):
    src = tmp_path / "src"
    src.write_bytes(b"")
    done = run_tool("enc", src, tmp_path / "dst")
    assert done.returncode == 1
    assert "[encrypt][34] EncodeData ERR => 1" in done.stderr
    assert "ret[Fail]" in done.stderr


def encrypted(tmp_path, keys, plain):
    src, enc = tmp_path / "plain", tmp_path / "enc"
    src.write_bytes(plain)
    assert run_tool("enc", src, enc, key=keys[0], iv=keys[1]).returncode == 0
    return bytearray(enc.read_bytes())


def test_corrupted_last_block_fails_the_padding_check(tmp_path, keys):
    data = encrypted(tmp_path, keys, b"A" * 40)
    data[-1] ^= 0x01  # garbles the whole last plaintext block
    bad = tmp_path / "bad"
    bad.write_bytes(bytes(data))
    done = run_tool("dec", bad, tmp_path / "out", key=keys[0], iv=keys[1])
    assert done.returncode == 1
    assert "[decrypt][118] DecodeData ERR => 4099" in done.stderr


def test_length_not_a_multiple_of_16(tmp_path, keys):
    data = encrypted(tmp_path, keys, b"B" * 40)
    bad = tmp_path / "bad"
    bad.write_bytes(bytes(data[:-3]))
    done = run_tool("dec", bad, tmp_path / "out", key=keys[0], iv=keys[1])
    assert done.returncode == 1
    assert "[decrypt][118] DecodeData ERR => 4101" in done.stderr
    assert "ret[Fail]" in done.stderr


def test_wrong_key_is_a_failure(tmp_path, keys):
    data = encrypted(tmp_path, keys, b"C" * 40)
    src = tmp_path / "src"
    src.write_bytes(bytes(data))
    done = run_tool("dec", src, tmp_path / "out", key="00" * 16, iv=keys[1])
    assert done.returncode == 1
    assert "DecodeData ERR => 4099" in done.stderr


@pytest.mark.parametrize("content", [b"", b"ZUV", b"ZUVX\x01\x00" + bytes(16), b"ZUVV\x02\x00" + bytes(16)])
def test_not_an_encrypted_file(tmp_path, content):
    src = tmp_path / "src"
    src.write_bytes(content)
    done = run_tool("dec", src, tmp_path / "out")
    assert done.returncode == 1
    assert f"[decrypt][104] {src} is not encrypted file.\n" in done.stdout


def test_header_only_file(tmp_path):
    src = tmp_path / "src"
    src.write_bytes(HEADER)
    done = run_tool("dec", src, tmp_path / "out")
    assert done.returncode == 1
    assert "DecodeData ERR => 1" in done.stderr


def test_missing_source_and_unwritable_destination(tmp_path):
    done = run_tool("enc", tmp_path / "missing", tmp_path / "out")
    assert done.returncode == 1
    assert "missing" in done.stderr
    done = run_tool("dec", tmp_path / "missing", tmp_path / "out")
    assert done.returncode == 1
    assert "[decrypt][95]" in done.stderr

    src = tmp_path / "src"
    src.write_bytes(b"data")
    done = run_tool("enc", src, tmp_path / "no" / "such" / "dir")
    assert done.returncode == 1
    assert "ret[Fail]" in done.stderr


@pytest.mark.parametrize("key,iv", [("zz" * 16, None), ("00" * 15, None), (None, "0" * 33)])
def test_malformed_key_settings(tmp_path, key, iv):
    src = tmp_path / "src"
    src.write_bytes(b"data")
    done = run_tool("enc", src, tmp_path / "out", key=key, iv=iv)
    assert done.returncode == 1
    assert "32 hexadecimal digits" in done.stderr
    for value in (key, iv):  # the setting's value is never shown
        if value:
            assert value not in done.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_failures_are_reported(tmp_path, keys):
    data = encrypted(tmp_path, keys, b"D" * 40)
    enc = tmp_path / "enc2"
    enc.write_bytes(bytes(data))
    done = run_tool("enc", tmp_path / "plain", "/dev/full", key=keys[0], iv=keys[1])
    assert done.returncode == 1
    assert "[encrypt][54] EncHeader add fail" in done.stderr
    done = run_tool("dec", enc, "/dev/full", key=keys[0], iv=keys[1])
    assert done.returncode == 1
    assert "[decrypt][128] DecBuff flush fail" in done.stderr
