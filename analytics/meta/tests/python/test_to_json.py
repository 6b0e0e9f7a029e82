"""to_json of both builds: the documented documents byte for byte, the
edge cases of the line, a differential test against an independent
rendering, Python's json as the parser of every output, credential
stripping, bounds, threads and argument handling."""
import ctypes
import json
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from reference import reference_document

SAMPLE = ("1567147266164000:53172,person:0.00000:0.00266:0.30191:0.99400:0.68:3:"
          "0.00000:0.00370:0.32917:0.99444:0.41166,")
HEAD = '{"source":"","topic":"Analytics/FieldDetector/ObjectDetected","metadata":'
DOCUMENTS = {
    "metaconv": HEAD + '{"annotations":[{"class":"person","score":0.68000000715255737,"track_id":3,'
    '"bbox":[0.0,0.0026599999982863665,0.30191001296043396,0.99400001764297485]}]},'
    '"timestamp":1567147266.164,"process_time":53}',
    "yq_meta": HEAD + '{"annotations":[{"class":"person","score":0.68,"track_id":3,'
    '"bbox":[0.0,0.00266,0.30191,0.994]},{"class":"","score":0.0,"track_id":0,'
    '"bbox":[0.0,0.0,0.0,0.0]}]},"timestamp":1.5671e9,"process_time":53}',
}


def convert(flavour, line, source=""):
    text = flavour.module.to_json(source, line)
    json.loads(text)  # every output is a JSON document
    return text


def annotations(flavour, line):
    return json.loads(convert(flavour, line))["metadata"]["annotations"]


def test_sample_documents(flavour):
    assert convert(flavour, SAMPLE) == DOCUMENTS[flavour.name]
    assert flavour.module.to_json(source="", meta_str=SAMPLE) == DOCUMENTS[flavour.name]


def test_metaconv_test_program_prints_sample(conv):
    code = "import ctypes, sys; sys.exit(ctypes.CDLL(sys.argv[1]).main(0, None))"
    run = subprocess.run([sys.executable, "-c", code, conv.module.__file__],
                         capture_output=True, text=True, timeout=30, check=True)
    assert run.stdout == DOCUMENTS["metaconv"] + "\n"


def test_empty_line_and_time_only(flavour):
    assert json.loads(convert(flavour, "")) == {
        "source": "", "topic": "Analytics/FieldDetector/ObjectDetected",
        "metadata": {"annotations": []}}
    doc = json.loads(convert(flavour, "5000000:2500"))
    assert doc["metadata"]["annotations"] == []
    assert (doc["timestamp"], doc["process_time"]) == (5.0, 2)
    assert list(doc) == ["source", "topic", "metadata", "timestamp", "process_time"]


@pytest.mark.parametrize("ptime,msec", [(-1500, -1), (999, 0), (1000, 1), (-999, 0),
                                        (2**31 - 1, 2147483), (2**40, 2147483)])
def test_process_time_truncates(flavour, ptime, msec):
    assert json.loads(convert(flavour, "1000000:%d" % ptime))["process_time"] == msec


def test_lp_and_empty_classes(yq, conv):
    line = "1000000:0,lp:1:1:1:1:1:1,lpr:1:1:1:1:1:2,LP:1:1:1:1:1:3,,car:1:1:1:1:1:4"
    assert [(a["class"], a["track_id"]) for a in annotations(yq, line)] == [
        ("lpr", 2), ("LP", 3), ("", 0), ("car", 4)]
    assert [(a["class"], a["track_id"]) for a in annotations(conv, line)] == [
        ("lp", 1), ("lpr", 2), ("LP", 3), ("car", 4)]


def test_zero_timestamp_chains_time_items_in_metaconv(conv):
    doc = json.loads(convert(conv, "0:100,person:1:2:3:4:5:6,car:7:8"))
    assert doc["metadata"]["annotations"] == []
    assert (doc["timestamp"], doc["process_time"]) == (0.0, 0)
    doc = json.loads(convert(conv, "0:100,person:1:2:3:4:5:6,7:9000"))
    assert (doc["timestamp"], doc["process_time"]) == (7e-06, 9)


def test_negative_timestamp_takes_next_item_in_yq_meta(yq):
    doc = json.loads(convert(yq, "-5:100,person:2000:2:3:4:5:6,car:1:2:3:4:0.5:7"))
    assert [a["class"] for a in doc["metadata"]["annotations"]] == ["car"]
    assert (doc["timestamp"], doc["process_time"]) == (0.0, 2)
    doc = json.loads(convert(yq, ",5000000:3000,car"))  # empty first item: still -1
    assert (doc["timestamp"], doc["process_time"], len(doc["metadata"]["annotations"])) == (5.0, 3, 1)


@pytest.mark.parametrize("item,expected", [
    ("car", ("car", 0.0, 0, [0.0, 0.0, 0.0, 0.0])),
    ("car:abc", ("car", 0.0, 0, [0.0, 0.0, 0.0, 0.0])),
    ("car:0.5:0.25", ("car", 0.0, 0, [0.5, 0.25, 0.0, 0.0])),
    ("car: 0.5:-0.25:+1:2x:0.75:12:99:99", ("car", 0.75, 12, [0.5, -0.25, 1.0, 2.0])),
    ("bus:1:1:1:1:1: -42abc", ("bus", 1.0, -42, [1.0, 1.0, 1.0, 1.0])),
    ("bus:1:1:1:1:1:99999999999", ("bus", 1.0, 2**31 - 1, [1.0, 1.0, 1.0, 1.0])),
    ("bus:nan:inf:-inf:1e39:1e-50:1", ("bus", 0.0, 1, [0.0, 0.0, 0.0, 0.0])),  # no finite float
    ("bus:0x10:1e2:1:1:1:1", ("bus", 1.0, 1, [16.0, 100.0, 1.0, 1.0])),
    (":1:1:1:1:0.5:1", ("", 0.5, 1, [1.0, 1.0, 1.0, 1.0])),
])
def test_object_items(flavour, item, expected):
    found = annotations(flavour, "1000000:0," + item)
    if flavour.skip(expected[0]):
        assert found == []
        return
    (a,) = found
    assert (a["class"], a["score"], a["track_id"], a["bbox"]) == expected
    assert list(a) == ["class", "score", "track_id", "bbox"]


def test_reals_independent_of_process_locale(flavour):
    import locale
    try:
        previous = locale.setlocale(locale.LC_NUMERIC)
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("no de_DE locale")
    try:
        (a,) = annotations(flavour, "1000000:0,car:0.5:0.25:1:1:0.75:1")
    finally:
        locale.setlocale(locale.LC_NUMERIC, previous)
    assert a["bbox"][:2] == [0.5, 0.25] and a["score"] == 0.75


@pytest.mark.parametrize("cls,stored", [
    ("x" * 31, "x" * 31),
    ("x" * 32, "x" * 31),
    ("y" * 200, "y" * 31),
    ("\u00e9" * 20, "\u00e9" * 15),        # 2-byte characters: cut at 30 bytes, not inside one
    ("ab" + "\u20ac" * 10, "ab" + "\u20ac" * 9),
    ("\u4eba\u8f66", "\u4eba\u8f66"),
    ('q"uo\\te/\t', 'q"uo\\te/\t'),
])
def test_class_text(flavour, cls, stored):
    (a,) = annotations(flavour, "1000000:0,%s:1:1:1:1:1:1" % cls)
    assert a["class"] == stored


def random_line(rng, count):
    items = ["%d:%d" % (rng.randint(1, 2**41), rng.randint(-10**6, 10**7))]
    classes = ["person", "car", "lp", "", "bus", "\u00fcber", "truck_with_a_rather_long_class_name"]
    for _ in range(count):
        if rng.random() < 0.05:
            items.append("")
            continue
        cls = rng.choice(classes)
        reals = ["%.*f" % (rng.randint(0, 9), rng.uniform(-2, 2000)) for _ in range(5)]
        fields = [cls[:31]] + reals + [str(rng.randint(-2**31, 2**31 - 1))]
        fields = fields[:rng.randint(1, 7)] if rng.random() < 0.2 else fields
        items.append(":".join(fields))
    if rng.random() < 0.3:
        items.append("")
    return items


def test_matches_independent_rendering(flavour):
    rng = random.Random(15)
    for count in list(range(12)) * 40:
        items = random_line(rng, count)
        source = rng.choice(["", "rtsp://192.168.1.7:554/live", "cam \u00e4 \"1\""])
        assert convert(flavour, ",".join(items), source) == reference_document(flavour, source, items)


def test_20000_byte_line(flavour):
    items = ["1567147266164000:53172"] + [
        "person:0.%05d:0.1:0.2:0.3:0.9:%d" % (i, i) for i in range(700)]
    line = ",".join(items)[:20000]
    assert len(line) == 20000
    expected = reference_document(flavour, "", line.split(","))
    if len(expected) < flavour.buffer:
        assert convert(flavour, line) == expected
    else:
        with pytest.raises(ValueError, match="does not fit"):
            flavour.module.to_json("", line)


def test_document_just_fitting_the_buffer(flavour):
    """The largest document that fits comes out whole; one byte more is refused."""
    base = ["1000000:0"]
    filler = "c" * 31 + ":1:1:1:1:1:1"
    one = len(reference_document(flavour, "", base + [filler]))
    step = len(reference_document(flavour, "", base + [filler] * 2)) - one
    items = base + [filler] * (1 + (flavour.buffer - 1 - one) // step)
    room = flavour.buffer - 1 - len(reference_document(flavour, "", items))
    source = "s" * room
    assert len(convert(flavour, ",".join(items), source)) == flavour.buffer - 1
    with pytest.raises(ValueError, match="does not fit"):
        flavour.module.to_json(source + "s", ",".join(items))


@pytest.mark.parametrize("source,stripped", [
    ("rtsp://admin:12345@192.168.0.10:554/stream1", "rtsp://192.168.0.10:554/stream1"),
    ("rtsp://192.168.0.10:554/stream1", "rtsp://192.168.0.10:554/stream1"),
    ("rtsp://user@host/x", "rtsp://host/x"),
    ("rtsp://ad@m:p@ss@host:554/a", "rtsp://host:554/a"),
    ("rtsp://admin:pw@host/path/with@sign:x", "rtsp://host/path/with@sign:x"),
    ("rtsp://admin:pw@host?user=a:b@c", "rtsp://host?user=a:b@c"),
    ("rtsp://host/a:b@c", "rtsp://host/a:b@c"),
    ("admin:secret@10.0.0.5:554/live", "10.0.0.5:554/live"),
    ("camera@front", "camera@front"),
    ("http://host/a//b:c@d", "http://host/a//b:c@d"),
    ("file:///tmp/a:b@c", "file:///tmp/a:b@c"),
    ("rtsp://[::1]:554/x", "rtsp://[::1]:554/x"),
    ("", ""),
    ("rtsp://us\u00e9r:p\u00e4ss@h\u00f6st/", "rtsp://h\u00f6st/"),
])
def test_source_loses_user_information(flavour, source, stripped):
    assert json.loads(convert(flavour, "", source))["source"] == stripped


def test_threads_give_identical_results(flavour):
    rng = random.Random(8)
    lines = [",".join(random_line(rng, rng.randint(0, 30))) for _ in range(200)]
    expected = [flavour.module.to_json("rtsp://u:p@cam/1", line) for line in lines]

    def work(_):
        return [flavour.module.to_json("rtsp://u:p@cam/1", line) for line in lines * 5]

    with ThreadPoolExecutor(8) as pool:
        for result in pool.map(work, range(8)):
            assert result == expected * 5


class NoText:
    pass


class Encodes:
    def __init__(self, value):
        self.value = value

    def encode(self):
        return self.value


@pytest.mark.parametrize("call,exc,message", [
    (lambda m: m.to_json(""), TypeError, "meta_str"),
    (lambda m: m.to_json("", "", ""), TypeError, "at most 2"),
    (lambda m: m.to_json("", source=""), TypeError, "missing required argument 'meta_str'"),
    (lambda m: m.to_json("", "", other=1), TypeError, "at most 2"),
    (lambda m: m.to_json(5, ""), TypeError, "must be str"),
    (lambda m: m.to_json(b"rtsp://x", ""), TypeError, "must be str"),
    (lambda m: m.to_json("", 5), AttributeError, "encode"),
    (lambda m: m.to_json("", NoText()), AttributeError, "encode"),
    (lambda m: m.to_json("", Encodes("text")), TypeError, "not bytes"),
    (lambda m: m.to_json("\ud800", ""), UnicodeEncodeError, "surrogate"),
    (lambda m: m.to_json("", "1:2,\udc00"), UnicodeEncodeError, "surrogate"),
    (lambda m: m.to_json("", "1:2,car\0:1"), ValueError, "embedded null"),
    (lambda m: m.to_json("a\0b", ""), ValueError, "embedded null"),
])
def test_bad_arguments(flavour, call, exc, message):
    with pytest.raises(exc, match=message):
        call(flavour.module)


def test_encode_of_any_object(flavour):
    doc = json.loads(flavour.module.to_json("", Encodes(b"1000000:0,car:1:2:3:4:0.5:9")))
    assert doc["metadata"]["annotations"][0]["track_id"] == 9


def test_c_layer_is_exported(flavour):
    lib = ctypes.CDLL(flavour.module.__file__)
    for name in ("json_serialize", "json_serialize_n", "parse_time", "parse_obj", "main"):
        assert hasattr(lib, name)
    buffer = ctypes.create_string_buffer(flavour.buffer)
    assert lib.json_serialize(b"", SAMPLE.encode(), buffer) == 1
    assert buffer.value.decode() == DOCUMENTS[flavour.name]
