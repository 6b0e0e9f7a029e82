"""FaceRecognizer's object: creation and deallocation lines, the process-wide
slot limit, attribute rules, collector support and pickling."""
import gc
import os
import pickle
import subprocess
import sys

import pytest

from pelu3 import facerec

BANNER = "=" * 51


def test_create_and_delete_print_two_lines_each(capsys, manager):
    rec = facerec.FaceRecognizer(4)
    assert capsys.readouterr().out == BANNER + "\nFACEREC CREATE\n"
    assert rec.face_mgr is manager and rec.started == 1 and rec.max_chans == 4
    del rec
    assert capsys.readouterr().out == BANNER + "\nFACEREC DEALLOC\n"


# a refused or collected recognizer's release reports its missing lock
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_slot_limit_message_and_slot_freed_after_delete(capsys, manager):
    first, second = facerec.FaceRecognizer(2), facerec.FaceRecognizer(max_chans=2)
    capsys.readouterr()
    reports = []
    saved, sys.unraisablehook = sys.unraisablehook, reports.append
    try:
        with pytest.raises(ValueError, match="^No More FACEREC Slot$"):
            facerec.FaceRecognizer(2)
    finally:
        sys.unraisablehook = saved
    # the half-built object has no lock yet: its release reports that step
    assert [type(r.exc_value) for r in reports] == [AttributeError]
    assert reports[0].object == "pelu3.facerec.FaceRecognizer.__dealloc__"
    out = capsys.readouterr()
    # creation lines, then the half-built object's release
    assert out.out == BANNER + "\nFACEREC CREATE\n" + BANNER + "\nFACEREC DEALLOC\n"
    del first
    third = facerec.FaceRecognizer(2)
    with pytest.raises(ValueError):
        facerec.FaceRecognizer(2)
    del second, third


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_stopped_recognizer_gives_its_slot_back(manager):
    rec = facerec.FaceRecognizer(1)
    rec.started = 0
    with pytest.raises(ValueError, match="^No More FACEREC Slot$"):
        facerec.FaceRecognizer(1)  # the one slot is taken while rec lives
    del rec
    again = facerec.FaceRecognizer(1)  # would be refused if the slot leaked
    assert isinstance(again, facerec.FaceRecognizer) and again.started == 1
    again.started = 7
    del again
    last = facerec.FaceRecognizer(1)
    assert last.max_chans == 1


# a refused or collected recognizer's release reports its missing lock
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_max_chans_written_later_changes_nothing(manager):
    rec = facerec.FaceRecognizer(1)
    rec.max_chans = 50
    with pytest.raises(ValueError):
        facerec.FaceRecognizer(1)
    del rec


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, r"FaceRecognizer\(\) takes exactly 1 positional argument \(0 given\)"),
    ((1, 2), {}, TypeError, r"takes exactly 1 positional argument \(2 given\)"),
    ((), {"chans": 1}, TypeError, "unexpected keyword argument 'chans'"),
    (("2",), {}, TypeError, "^an integer is required$"),
    ((2 ** 31,), {}, OverflowError, "^value too large to convert to int$"),
])
# the half-built object's release reports its missing lock
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_constructor_argument_errors(args, kwargs, error, text, manager):
    with pytest.raises(error, match=text):
        facerec.FaceRecognizer(*args, **kwargs)
    manager.calls = 0
    # no slot was taken
    rec = facerec.FaceRecognizer(1)
    del rec


def test_attribute_rules(manager):
    rec = facerec.FaceRecognizer(3)
    rec.started = 2.9
    assert rec.started == 2
    for name, value, error, text in [("started", "1", TypeError, "an integer is required"),
                                     ("max_chans", -2 ** 31 - 1, OverflowError,
                                      "value too large to convert to int")]:
        with pytest.raises(error, match=text):
            setattr(rec, name, value)
    for name in ("started", "max_chans"):
        with pytest.raises(NotImplementedError, match="__del__"):
            delattr(rec, name)
    rec.face_mgr = 12
    del rec.face_mgr
    assert rec.face_mgr is None
    assert not hasattr(rec, "lock")
    rec.started = 1
    del rec


# a refused or collected recognizer's release reports its missing lock
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_subclass_pickling_and_cycles(manager):
    class Mine(facerec.FaceRecognizer):
        pass

    rec = Mine(5)
    assert isinstance(rec, facerec.FaceRecognizer)
    with pytest.raises(TypeError):
        pickle.dumps(rec)
    rec.face_mgr = [rec]  # a cycle only the collector can break
    del rec
    gc.collect()
    # its slot is back: five fresh recognizers fit under max_chans 5
    recs = [facerec.FaceRecognizer(5) for _ in range(5)]
    del recs


def test_module_binds_its_imports():
    import face_mgr
    assert facerec.YqFaceManager is face_mgr.YqFaceManager
    assert facerec.np.__name__ == "numpy" and facerec.cv2.__name__ == "cv2"
    assert facerec.pelu3.tavo_algo.__name__ == "pelu3.tavo_algo"
    assert type(facerec.FaceRecognizer).__name__ == "type"
    assert facerec.FaceRecognizer.__name__ == "FaceRecognizer"
    assert facerec.FaceRecognizer.__module__ == "pelu3.facerec"


CHAIN = """
import os, sys
sys.path.insert(0, %r)
import conftest
from pelu3 import facerec
shown, sys.stdout = sys.stdout, open(os.devnull, "w")  # two lines per recognizer
chain = None
for _ in range(300000):
    link = facerec.FaceRecognizer(10 ** 7)
    link.face_mgr = chain
    chain = link
del link
chain = None
sys.stdout = shown
print("freed")
"""


def test_a_long_chain_of_recognizers_is_freed():
    """Each recognizer's face_mgr holds the one made before it, deeper than
    the stack can follow one deallocation inside the other. A fresh
    interpreter (freed memory poisoned), so a crash fails only this test."""
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "malloc_debug" if env.get("PYTHONMALLOC") == "malloc" else "debug"
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", CHAIN % here], capture_output=True, text=True,
                          env=env, timeout=600)
    assert (done.returncode, done.stdout) == (0, "freed\n"), done.stderr
