"""PlateRecognizer's object: construction and what it hands the network,
the lines printed, attribute rules, deallocation and the module's imports."""
import gc
import os
import pickle
import subprocess
import sys

import pytest

from conftest import make
from pelu3 import platerec

BANNER = "=" * 51


def test_construction_defaults_and_prints(capfd, net):
    rec = make("KR", max_chans=3)
    assert capfd.readouterr().out == BANNER + "\nPLATEREC CREATE\n"
    assert (rec.min_lp_w, rec.min_lp_h, rec.started, rec.max_chans, rec.country) == \
        (100, 25, 1, 3, "KR")
    assert rec.min_lp_fw == 0.0520833320915699 and rec.min_lp_fh == 0.023148147389292717
    import lp_mgr
    del rec
    assert capfd.readouterr().out == BANNER + "\nPLATEREC DEALLOC\n"
    create, release = net.log()
    handle = create.rsplit(" ", 1)[1]
    assert create == 'create "/p/ocr.wk" "/p/count.wk" "/p/data.cfg" "/p/sub.cfg" -> ' + handle
    assert release == "release " + handle and handle.startswith("h")
    assert platerec.YqLpManager is lp_mgr.YqLpManager


@pytest.mark.parametrize("data_sub, count, expected", [
    ("/p/sub.cfg", "", 'create "/p/ocr.wk" NULL "/p/data.cfg" NULL'),   # sub ignored
    ("/p/sub.cfg", None, 'create "/p/ocr.wk" NULL "/p/data.cfg" NULL'),
    ("", "/p/count.wk", 'create "/p/ocr.wk" "/p/count.wk" "/p/data.cfg" ""'),  # not NULL
    ("/p/s b.cfg", "/p/c.wk", 'create "/p/ocr.wk" "/p/c.wk" "/p/data.cfg" "/p/s b.cfg"'),
])
def test_weights_and_sub_label_paths(net, data_sub, count, expected):
    rec = make(data_sub=data_sub, count=count)
    assert net.log("create")[0].startswith(expected + " -> h")
    del rec


def test_failed_network_creation_still_starts(capfd, net):
    net.fail_create(1)
    rec = make()
    assert capfd.readouterr().out == (BANNER + "\nPLATEREC CREATE\n"
                                      "ERROR: platerecnet_nnie_create failed\n")
    assert rec.started == 1
    del rec
    assert net.log("release") == []  # nothing to release


def test_two_recognizers_own_their_handles(net):
    live = net.live()
    first, second = make(), make()
    h1, h2 = (line.rsplit(" ", 1)[1] for line in net.log("create"))
    assert h1 != h2 and net.live() == live + 2
    del first
    assert net.log("release") == ["release " + h1] and net.live() == live + 1
    del second


@pytest.mark.parametrize("started", [0, 5])
def test_a_stopped_recognizer_still_releases_its_network(net, started):
    live = net.live()
    rec = make()
    rec.started = started
    del rec
    assert len(net.log("release")) == 1 and net.live() == live


@pytest.mark.parametrize("kwargs, error, text", [
    ({"country": b"KR"}, TypeError, "^Expected str, got bytes$"),
    ({"max_chans": "4"}, TypeError, "^an integer is required$"),
    ({"max_chans": 2 ** 31}, OverflowError, "^value too large to convert to int$"),
    ({"data": None}, AttributeError, "encode"),
    ({"ocr": b"/p/ocr"}, AttributeError, "encode"),
    ({"ocr": "/" + "x" * 199}, ValueError, "too long"),
    ({"data": "/p/a\0b"}, ValueError, "null"),
])
# a half-built object's release may report its missing lock
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_constructor_errors_free_what_was_built(net, kwargs, error, text):
    live = net.live()
    with pytest.raises(error, match=text):
        make(**kwargs)
    assert net.live() == live and net.log("create") == []


# a refused or collected recognizer's release reports its missing lock
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_constructor_argument_count(capfd):
    with pytest.raises(TypeError, match=r"^PlateRecognizer\(\) takes exactly 6 positional "
                                        r"arguments \(5 given\)$"):
        platerec.PlateRecognizer("KR", "d", "o", "s", "c")
    with pytest.raises(TypeError, match="unexpected keyword argument 'chans'"):
        platerec.PlateRecognizer("KR", "d", "o", "s", "c", chans=1)
    assert capfd.readouterr().out.count("PLATEREC DEALLOC") == 2
    rec = platerec.PlateRecognizer(country=None, data="d", ocr_weights="o", data_sub="s",
                                   count_weights="", max_chans=1)
    assert rec.country is None
    del rec


def test_attribute_rules(rec):
    rec.min_lp_w = 7.9
    assert rec.min_lp_w == 7
    rec.min_lp_fw = 0.1
    assert rec.min_lp_fw == 0.10000000149011612
    for name, value, error in [("min_lp_h", "1", TypeError), ("started", 2 ** 32, OverflowError),
                               ("min_lp_fh", "x", TypeError), ("country", 5, TypeError)]:
        with pytest.raises(error):
            setattr(rec, name, value)
    for name in ("min_lp_w", "min_lp_h", "min_lp_fw", "min_lp_fh", "started", "max_chans"):
        with pytest.raises(NotImplementedError, match="__del__"):
            delattr(rec, name)
    del rec.country
    assert rec.country is None
    for hidden in ("lock", "lp_mgr", "pattern_anum", "mpp_platerec"):
        assert not hasattr(rec, hidden)


def test_class_attributes_are_shared(rec):
    cls = platerec.PlateRecognizer
    assert (cls.RET_MATCHED, cls.RET_UNMATCHED, cls.RET_RETRY) == (0, 1, 2)
    other = make()
    assert rec.lp_groups_dict is other.lp_groups_dict is cls.lp_groups_dict == {}
    del other


# a refused or collected recognizer's release reports its missing lock
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_subclass_pickling_and_collection(net):
    class Mine(platerec.PlateRecognizer):
        pass

    live = net.live()
    rec = Mine("JP", "d", "o", "", "", 1)
    with pytest.raises(TypeError):
        pickle.dumps(rec)
    rec.me = rec  # a cycle through the instance dict
    del rec
    gc.collect()
    assert net.live() == live


def test_module_imports():
    assert platerec.np.__name__ == "numpy" and platerec.cv2.__name__ == "cv2"
    assert platerec.re is sys.modules["re"]
    assert platerec.pelu3.tavo_algo.__name__ == "pelu3.tavo_algo"
    assert platerec.PlateRecognizer.__module__ == "pelu3.platerec"


def test_file_checking_mode(capfd, net, tmp_path):
    net.lib.yqnnie_script_end()
    for name in ("ocr.wk", "data.cfg"):
        (tmp_path / name).write_bytes(b"x")
    ocr, data = str(tmp_path / "ocr.wk"), str(tmp_path / "data.cfg")
    missing = make(data=data, ocr=str(tmp_path / "none.wk"), count="")
    assert "ERROR: platerecnet_nnie_create failed" in capfd.readouterr().out
    present = make(data=data, ocr=ocr, count="")
    assert "ERROR" not in capfd.readouterr().out
    assert [line.endswith("-> NULL") for line in net.log("create")] == [True, False]
    del missing, present


CHAIN = """
import os, sys
sys.path.insert(0, %r)
import conftest, lp_mgr
shown, sys.stdout = sys.stdout, open(os.devnull, "w")  # two lines per recognizer
chain = None
lp_mgr.YqLpManager.instance = classmethod(lambda cls: chain)
for _ in range(300000):
    chain = conftest.make(max_chans=10 ** 7)
chain = None
sys.stdout = shown
print("freed")
"""


def test_a_long_chain_of_recognizers_is_freed():
    """A plate manager that hands out the recognizer made before: each holds
    the previous one, deeper than the stack can follow one deallocation
    inside the other. A fresh interpreter (freed memory poisoned), so a crash
    fails only this test."""
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "malloc_debug" if env.get("PYTHONMALLOC") == "malloc" else "debug"
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", CHAIN % here], capture_output=True, text=True,
                          env=env, timeout=600)
    assert (done.returncode, done.stdout.splitlines()[-1:]) == (0, ["freed"]), done.stderr
