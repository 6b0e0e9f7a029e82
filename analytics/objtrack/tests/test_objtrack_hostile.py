"""Python code that fights back while the tracker and the trajectory update
use the objects' own tables and attributes: keys whose comparison or hash
replaces the table being searched, record getters and numbers that replace
or change an attribute the step is still using, long chains of tracked
objects freed at once, and counts whose conversion fails. Each case runs in
a fresh interpreter (freed memory poisoned), so a crash fails the case
instead of ending the run."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """\
import collections, sys
from types import SimpleNamespace as NS
from pelu3 import objtrack
from pelu3.objtrack import MetaObject, ObjTrack, Tracker

def replace(holder, name, value):
    '''Sets the attribute after filling the interpreter's free list of
    dicts, so that a dict it releases goes back to the allocator.'''
    junk = [{} for _ in range(200)]
    del junk
    setattr(holder, name, value)

class Key:
    '''Hashes like `like`; its `when`-th comparison runs `act`. Equal to
    nothing but itself unless `equal`.'''
    def __init__(self, like, act=None, when=1, equal=False):
        self.like, self.act, self.when, self.equal, self.seen = like, act, when, equal, 0
    def __hash__(self):
        return hash(self.like)
    def __eq__(self, other):
        self.seen += 1
        if self.act and self.seen == self.when:
            self.act()
        return self.equal or other is self
    def arm(self, act, later=1):
        self.act, self.when = act, self.seen + later

class Life:
    '''A tracked object of the application's own: only `life` is used.'''
    def __init__(self, life):
        self.life = life

BOX = (0.1, 0.2, 0.3, 0.4)

def meta(tid=1, cls="car", normalize=0, score=95, fps=4):
    return MetaObject(cls, BOX, BOX, score, 50, tid, 1000, 3, normalize, fps)

def plain(cls=b"car", normalize=1, score=95, fps=4, record=NS, **over):
    '''A record of the application's own, read through its attributes.'''
    fields = dict(class_name="car", bclass_name=cls, bbox=BOX, bbox_org=BOX, score=score,
                  fg_score=50, tid=1, timestamp_us=2000, fcnt_removal=3,
                  class_normalize=normalize, fps=fps)
    fields.update(over)
    made = record()
    for name, value in fields.items():
        setattr(made, name, value)
    return made
"""


def run_fresh(body):
    env = dict(os.environ)
    # freed memory poisoned also where the interpreter itself (not built
    # with the sanitizer) reads it
    env["PYTHONMALLOC"] = "malloc_debug" if env.get("PYTHONMALLOC") == "malloc" else "debug"
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.split("\n")[:-1]


# Tracker.tobj_list replaced by the application's code while process() is
# still searching, filling or counting down the table it read.
TABLE_CASES = {
    "lookup of a known track id": """
        log = []
        class Track:
            new = 5
            life = 3
            def update_trajectory(self, record):
                log.append(record.tid.like)
        tr = Tracker()
        tr.tobj_list = {1: Track()}
        key = Key(1, act=lambda: replace(tr, "tobj_list", {}), equal=True)
        out = tr.process([NS(tid=key)])
        print(log, out, out is tr.tobj_list)
    """,
    "store of a new track": """
        tr = Tracker()
        key = Key(5)
        tr.tobj_list = {key: None}
        key.arm(lambda: replace(tr, "tobj_list", {}), later=2)  # the lookup, then the store
        out = tr.process([meta(tid=5)])
        print(out)
    """,
    "copy of the table for the countdown": """
        tr = Tracker()
        key = Key(7)
        table = {i: Life(5) for i in range(20, 30)}
        table[7], table[key] = Life(5), Life(5)
        for i in range(20, 30):
            del table[i]  # a table with holes is copied entry by entry
        key.arm(lambda: replace(tr, "tobj_list", {}))
        tr.tobj_list = table
        del table
        out = tr.process([])
        print(out)
    """,
    "countdown lookup": """
        tr = Tracker()
        key = Key(7)
        tr.tobj_list = {7: Life(5), key: Life(5)}
        key.arm(lambda: replace(tr, "tobj_list", {}))
        out = tr.process([])
        print(out)
    """,
    "countdown deletion": """
        tr = Tracker()
        key = Key(7)
        tr.tobj_list = {7: Life(5), key: Life(1)}
        key.arm(lambda: replace(tr, "tobj_list", {}), later=2)  # the lookup, then the deletion
        out = tr.process([])
        print(out)
    """,
}
TABLE_EXPECTED = {
    "lookup of a known track id": ["[1] {} True"],
    "store of a new track": ["{}"],
    "copy of the table for the countdown": ["{}"],
    "countdown lookup": ["{}"],
    "countdown deletion": ["{}"],
}


@pytest.mark.parametrize("case", sorted(TABLE_CASES))
def test_tracker_keeps_the_table_it_uses(case):
    assert run_fresh(TABLE_CASES[case]) == TABLE_EXPECTED[case]


def test_tracker_countdown_finishes_on_the_table_it_copied():
    """The countdown's lookups and deletions go to the table whose keys it
    copied, also when that table was replaced meanwhile."""
    out = run_fresh("""
        tr = Tracker()
        key = Key(7)
        old = {7: Life(5), key: Life(1)}
        tr.tobj_list = old
        key.arm(lambda: replace(tr, "tobj_list", {3: Life(1)}))
        out = tr.process([])
        print(list(old) == [7], old[7].life, list(out), out[3].life)
    """)
    assert out == ["True 4 [3] 1"]


# ObjTrack.class_stat and the class attributes replaced or changed by code
# that the update runs while it still uses them, through both record paths.
ATTRIBUTE_CASES = {
    "class statistics replaced by a key's comparison (MetaObject record)": """
        o = ObjTrack(meta())
        o.class_stat = {Key(b"car", act=lambda: replace(o, "class_stat", {b"bike": 7})): 0}
        o.update_trajectory(meta(normalize=1))
        print(o.class_stat)
    """,
    "class statistics replaced by a key's comparison (any record)": """
        o = ObjTrack(meta())
        o.class_stat = {Key(b"car", act=lambda: replace(o, "class_stat", {b"bike": 7})): 0}
        o.update_trajectory(plain())
        print(o.class_stat)
    """,
    "class statistics replaced by the record class's hash": """
        class Hashing:
            def __hash__(self):
                replace(o, "class_stat", {b"bike": 7})
                return 1
        o = ObjTrack(meta())
        o.class_stat = {b"car": 0}
        record = plain(cls=Hashing())
        o.update_trajectory(record)
        print(o.class_stat, record.bclass_name, repr(record.class_name))
    """,
    "class statistics replaced by the record's score getter": """
        class Scoring(NS):
            @property
            def score(self):
                o.class_stat = {}
                return 95
            @score.setter
            def score(self, value):
                pass
        o = ObjTrack(meta())
        old = {b"car": 100}
        o.class_stat = old
        o.update_trajectory(plain(record=Scoring))
        print(old, o.class_stat)
    """,
    "class statistics replaced while the constructor seeds them": """
        import gc
        class Seeding:
            def __hash__(self):
                for holder in gc.get_referrers(record):
                    if type(holder) is ObjTrack:
                        replace(holder, "class_stat", {b"bike": 7})
                return 1
            def __eq__(self, other):
                return other is self
        record = plain(cls=Seeding(), normalize=0)
        o = ObjTrack(record, cont_same_thr=0)
        print(o.class_stat)
    """,
    "decided class replaced by the record class's comparison": """
        class Comparing:
            def __hash__(self):
                return 1
            def __eq__(self, other):
                return other is self
            def __ne__(self, other):
                o.bclass_name = b"bike"
                return NotImplemented
        o = ObjTrack(meta())
        o.bclass_name = bytes(b"car"[i] for i in range(3))  # ours alone
        record = plain(cls=Comparing())
        o.update_trajectory(record)
        print(record.bclass_name, repr(record.class_name), o.bclass_name)
    """,
    "class candidate replaced by the record class's comparison": """
        class Comparing:
            def __eq__(self, other):
                o.prev_bclass_name = b"bike"
                return NotImplemented
        o = ObjTrack(meta(), cont_same_thr=3)
        o.prev_bclass_name = bytes(b"car"[i] for i in range(3))  # ours alone
        try:
            o.update_trajectory(plain(cls=Comparing(), normalize=0))
        except TypeError as error:
            print(error)
        print(o.prev_bclass_name)
    """,
    "window count changed by the frame rate's comparison": """
        class Rate:
            def __gt__(self, other):
                return True
            def __le__(self, other):
                o.update_cnt2 = -1
                return True
        o = ObjTrack(meta())
        try:
            o.update_trajectory(plain(fps=Rate(), normalize=0))
        except ZeroDivisionError as error:
            print(error)
    """,
    "average window replaced by its own length": """
        class Window(collections.deque):
            def __len__(self):
                o.cx_moving = collections.deque(maxlen=10)
                return collections.deque.__len__(self)
        o = ObjTrack(meta())
        o.cx_moving = Window(range(100, 110), maxlen=10)
        o.cy_moving = collections.deque(range(100, 110), maxlen=10)
        record = meta(fps=0)
        o.update_trajectory(record)
        print(record.fg_score, len(o.cx_moving))
    """,
}
ATTRIBUTE_EXPECTED = {
    "class statistics replaced by a key's comparison (MetaObject record)": ["{b'bike': 7}"],
    "class statistics replaced by a key's comparison (any record)": ["{b'bike': 7}"],
    "class statistics replaced by the record class's hash": ["{b'bike': 7} b'' ''"],
    "class statistics replaced by the record's score getter": ["{b'car': 195} {}"],
    "class statistics replaced while the constructor seeds them": ["{b'bike': 7}"],
    "decided class replaced by the record class's comparison": ["b'car' 'car' b'bike'"],
    "class candidate replaced by the record class's comparison": [
        "Expected bytes, got Comparing", "b'bike'"],
    "window count changed by the frame rate's comparison": ["integer division or modulo by zero"],
    "average window replaced by its own length": ["0 0"],
}


@pytest.mark.parametrize("case", sorted(ATTRIBUTE_CASES))
def test_update_keeps_the_attributes_it_uses(case):
    assert run_fresh(ATTRIBUTE_CASES[case]) == ATTRIBUTE_EXPECTED[case]


CHAIN_DEPTH = 300_000


# A tracked object whose attribute holds another, deeper than the stack can
# follow one deallocation inside the other.
@pytest.mark.parametrize("attribute", ["mobj", "dir", "ztrace", "tlog", "cx_moving", "cy_moving"])
def test_a_long_chain_of_tracked_objects_is_freed(attribute):
    out = run_fresh(f"""
        record = meta()
        chain = None
        for _ in range({CHAIN_DEPTH}):
            link = ObjTrack(record)
            link.{attribute} = chain
            chain = link
        del link
        chain = None
        print("freed")
    """)
    assert out == ["freed"]


# The other types reach their kind through built-in containers only, whose
# own deallocation already limits the depth.
@pytest.mark.parametrize("build", [
    "MetaObject('car', BOX, BOX, 95, 50, 1, 1000, 3, 0, 4, {'attribute': chain})",
    "Tracker(exclude_zones=[chain])",
    "ObjTrack(meta()); link.class_stat = {b'car': chain}",
])
def test_a_long_chain_through_containers_is_freed(build):
    out = run_fresh(f"""
        chain = None
        for _ in range({CHAIN_DEPTH}):
            link = {build}
            chain = link
        del link
        chain = None
        print("freed")
    """)
    assert out == ["freed"]


class_count = """
    class Count:
        '''A count whose conversion runs Python code (a built-in call).'''
        called = 0
        def __index__(self):
            Count.called += 1
            return len([])
"""


# The first failing count ends the call before a later count runs any code.
@pytest.mark.parametrize("args, error", [
    ("None, Count(), 1, []", "TypeError"),
    ("1, None, Count(), []", "TypeError"),
    ("2 ** 100, Count(), Count(), []", "OverflowError"),
    ("1, 2 ** 100, Count(), []", "OverflowError"),
])
def test_update_stops_at_the_first_bad_count(args, error):
    out = run_fresh(class_count + f"""
    try:
        objtrack.test_update({args})
    except Exception as failure:
        print(type(failure).__name__, Count.called)
    """)
    assert out == [f"{error} 0"]


def test_update_counts_convert_through_their_index():
    out = run_fresh(class_count + """
    tracker = [Tracker()]
    print(objtrack.test_update(Count(), Count(), Count(), tracker), Count.called, tracker[0].tobj_list)
    """)
    assert out == ["None 3 {}"]
