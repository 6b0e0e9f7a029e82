"""Bad arguments for every analytics module: None, wrong types, NaN and
infinities, huge integers, negative sizes and records that change while a
call reads them. Each case runs in a fresh interpreter, so that a crash or
corrupted state cannot hide behind an earlier case; each must return or
raise an ordinary exception (SystemError, which reports a C-level fault,
counts as a failure, and so does a NameError of a mistyped case)."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

NAN, INF = "float('nan')", "float('inf')"
HUGE = "10 ** 40"

# Code run before every case of a module; `m` is the module.
PRELUDES = {
    "pelu3.calc": """
        from pelu3 import calc as m
        SQ = ((100, 100), (200, 100), (200, 200), (100, 200))

        class LongTuple(tuple):
            # Claims more points than it holds.
            def __len__(self):
                return 1000

        class MovingLength(tuple):
            # A different length at every question.
            n = 0
            def __len__(self):
                MovingLength.n += 3
                return MovingLength.n % 7

        class Flaky:
            # A coordinate that fails every second time it is read.
            reads = 0
            def __index__(self):
                Flaky.reads += 1
                if Flaky.reads % 2 == 0:
                    raise ValueError("gone")
                return 150
            __int__ = __index__
    """,
    "pelu3.objtrack": """
        from pelu3 import objtrack as m
        BOX = (0.1, 0.1, 0.2, 0.2)

        def rec(**kw):
            a = dict(class_name="car", bbox=BOX, bbox_org=BOX, score=90, fg_score=80, tid=1,
                     timestamp_us=1000, fcnt_removal=3, class_normalize=0, cur_fps=25)
            a.update(kw)
            return m.MetaObject(**a)

        class Plain:
            # A plain record whose attribute reads clear the list being processed.
            def __init__(self, victim, **kw):
                self.victim = victim
                self.fields = dict(class_name="car", bbox=BOX, bbox_org=BOX, score=90,
                                   fg_score=80, tid=1, timestamp_us=1000, fcnt_removal=3,
                                   class_normalize=0, cur_fps=25, fps=25, attrs=None,
                                   bclass_name=b"car")
                self.fields.update(kw)
            def __getattr__(self, name):
                self.victim.clear()
                if name in self.fields:
                    return self.fields[name]
                raise AttributeError(name)
    """,
    "yq_meta": "import yq_meta as m",
    "metaconv": "import metaconv as m",
}

OBJTRACK_CASES = [
    "m.Tracker(None)", "m.Tracker(-1)", f"m.Tracker({HUGE})", f"m.Tracker({NAN})",
    f"m.Tracker({INF})", "m.Tracker(5, exclude_zones=5)", "m.Tracker(5, exclude_zones=[None])",
    "m.Tracker(5, exclude_zones=[[b'a']])", f"m.Tracker(5, [[b'a', {NAN}, {INF}, -1, {HUGE}]])",
    "m.Tracker().process(None)", "m.Tracker().process([None])", "m.Tracker().process([1, 2])",
    "m.Tracker().process('abc')", f"m.Tracker().process([rec()], {NAN})",
    f"m.Tracker().process([rec()], {HUGE})", "m.Tracker().process([rec()], -1)",
    f"m.Tracker().process([rec()], 0, {INF}, {NAN})",
    f"m.Tracker().process([rec()], 0, {HUGE}, -{HUGE})",
    "m.Tracker(0).process([rec(tid=i) for i in range(5)])",
    "m.Tracker(-3).process([rec(tid=i) for i in range(5)])",
    f"m.Tracker().process([rec(bbox=({NAN}, {INF}, -{INF}, {NAN}))])",
    "m.Tracker().process([rec(bbox=(1, 2))])", "m.Tracker().process([rec(bbox=None)])",
    f"m.Tracker().process([rec(tid={HUGE})])", "m.Tracker().process([rec(timestamp_us=-1)])",
    "m.Tracker().process([rec(cur_fps=0), rec(cur_fps=-5, tid=2)])",
    f"m.Tracker().process([rec(cur_fps={NAN})])", "m.Tracker().process([rec(fcnt_removal=-1)])",
    f"m.Tracker().process([rec(score={INF})])", "m.Tracker().process([rec(class_name=None)])",
    "m.Tracker().process([rec(class_name='x' * 100000)])",
    "m.Tracker().process([rec(attrs=5)])",
    "t = m.Tracker(); lst = []; lst.append(Plain(lst)); t.process(lst); t.process(lst)",
    "t = m.Tracker(); lst = [rec(tid=1)]; lst.append(Plain(lst, tid=2)); t.process(lst)",
    "t = m.Tracker(); t.process([rec()]); t.mtbl = None; t.process([rec()])",
    "t = m.Tracker(); t.process([rec()]); t.tobj_list = 5; t.process([rec()])",
    "t = m.Tracker(); t.process([rec()]); t.tobj_list[1] = None; t.process([rec()])",
    "m.Tracker().filter_mobjs(None, None, None)", "m.Tracker().filter_mobjs(0, 0, -1)",
    f"m.Tracker().filter_mobjs(0, 0, {HUGE})", f"m.Tracker().filter_mobjs({HUGE}, -1, 5)",
    "m.Tracker().__setstate__(None)", "m.Tracker().__reduce_ex__(None)",
    "m.MetaObject(*([None] * 10))", f"m.MetaObject(*([{NAN}] * 10))",
    f"m.MetaObject(*([{HUGE}] * 10))", "m.MetaObject(*([-1] * 10))", "m.MetaObject()",
    "m.ObjTrack(None)", "m.ObjTrack(5)", "m.ObjTrack(rec(), track_reference=None)",
    f"m.ObjTrack(rec(), {HUGE}, {NAN}, {INF})", "m.ObjTrack(rec(), -1, -1, -1)",
    "m.ObjTrack(rec()).update_trajectory(None)", "m.ObjTrack(rec()).update_trajectory(5)",
    f"m.ObjTrack(rec()).update_trajectory(rec(bbox=({NAN}, 0, {INF}, 1)))",
    "lst = []; p = Plain(lst); lst.append(p); m.ObjTrack(p).update_trajectory(p)",
    "m.test_update(-1, -1, -1, [])", f"m.test_update({HUGE}, 1, 1, [])",
    "m.test_update(1, 1, 1, None)", "m.test_update(1, 1, 1, [None])",
    "m.test_update(2, 1, 1, [m.Tracker()])", f"m.test_update({NAN}, 1, 1, [m.Tracker()])",
]

CALC_CASES = [
    "m.zone_check_area(None, None)", "m.zone_check_area((1, 2), None)",
    f"m.zone_check_area(({NAN}, 1), SQ)", f"m.zone_check_area(({INF}, -{INF}), SQ)",
    f"m.zone_check_area(({HUGE}, 1), SQ)", f"m.zone_check_area((1, 2), (({HUGE}, 1),) * 3)",
    f"m.zone_check_area((150, 150), ((-{HUGE}, 1), (1, {HUGE}), (1, 1)))",
    f"m.zone_check_area((150, 150), (({NAN}, 1), (1, {INF}), (1, 1)))",
    "m.zone_check_area((1,), SQ)", "m.zone_check_area((1, 2, 3), SQ)",
    "m.zone_check_area('ab', SQ)", "m.zone_check_area((1, 2), ((1, 2), None, (3, 4)))",
    "m.zone_check_area((1, 2), ((1,),) * 3)", "m.zone_check_area((1, 2), [(1, 2)] * 3)",
    "m.zone_check_area((1, 2), 'abcd')", "m.zone_check_area((1, 2), ('ab', 'cd', 'ef'))",
    "m.zone_check_area((150, 150), LongTuple(SQ))",
    "m.zone_check_area((150, 150), MovingLength(SQ))",
    "m.zone_check_area((150, 150), tuple(LongTuple(p) for p in SQ))",
    "m.zone_check_area((Flaky(), Flaky()), ((Flaky(), 100),) + SQ[1:])",
    "m.zone_check_area((1, 2), ((1, 1),) * 1000000)",
    "m.zone_check_fence((1, 2), (3, 4), SQ, None)", f"m.zone_check_fence((1, 2), (3, 4), SQ, {NAN})",
    f"m.zone_check_fence((1, 2), (3, 4), SQ, {HUGE})", "m.zone_check_fence((1, 2), (3, 4), SQ, -1)",
    "m.zone_check_fence((1, 2), (3, 4), iter(SQ), 1)", "m.zone_check_fence(None, None, None, None)",
    f"m.zone_check_fence(({NAN}, {INF}), (-{INF}, {NAN}), SQ, 1)",
    f"m.zone_check_fence(({HUGE}, 0), (0, {HUGE}), SQ, 0)",
    "m.zone_check_fence((150, 0), (150, 300), LongTuple(SQ), 1)",
    "m.zone_check_fence((150, 0), (150, 300), MovingLength(SQ), 0)",
    "m.zone_check_fence((Flaky(), 0), (150, Flaky()), ((Flaky(), 100),) + SQ[1:], 1)",
    "m.zone_check_fence((150, 0), (150, 300), (), 1)",
]

META_CASES = [
    "m.to_json(None, None)", "m.to_json('', None)", "m.to_json(None, '1:2')",
    f"m.to_json('', {NAN})", f"m.to_json('', {HUGE})", "m.to_json('', b'1:2')",
    "m.to_json('', bytearray(b'1:2'))", "m.to_json('', [1, 2])",
    "m.to_json('', '1:2,' + 'car:1:2:3:4:5:6,' * 100000)",
    "m.to_json('x' * 1000000, '1:2,car:1:2:3:4:5:6')",
    f"m.to_json('', '1:2,car:' + ':'.join([str({HUGE})] * 6))",
    "m.to_json('', '1:2,car:nan:inf:-inf:1e400:-1e400:-1')",
    "m.to_json('', '-99999999999999999999999:-99999999999999999999999')",
    "m.to_json('', ',' * 100000)", "m.to_json('', ':' * 100000)",
    "m.to_json('rtsp://' + '@' * 10000 + ':' * 10000, '1:2')",
    "m.to_json('', '1:2,\\udc80')",
]

CASES = {
    "pelu3.objtrack": OBJTRACK_CASES,
    "pelu3.calc": CALC_CASES,
    "yq_meta": META_CASES,
    "metaconv": META_CASES,
}

RUNNER = """
import sys
{prelude}
try:
    exec(compile({case!r}, "<case>", "exec"))
except SystemError as e:
    print("SYSTEM-ERROR", repr(e))
    sys.exit(3)
except (NameError, SyntaxError) as e:
    print("BROKEN-CASE", repr(e))
    sys.exit(4)
except Exception as e:
    print("RAISED", type(e).__name__)
else:
    print("RETURNED")
"""


def run_case(module, case):
    code = RUNNER.format(prelude=textwrap.dedent(PRELUDES[module]), case=case)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=os.environ.copy())
    return case, proc


@pytest.mark.parametrize("module", sorted(CASES))
def test_bad_arguments_never_crash(module):
    pytest.importorskip(module)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda c: run_case(module, c), CASES[module]))
    failures = []
    for case, proc in results:
        lines = proc.stdout.split()
        if proc.returncode != 0 or not lines or lines[0] not in ("RAISED", "RETURNED"):
            failures.append("%s: exit %d, %s %s" % (case, proc.returncode, proc.stdout.strip(),
                                                     proc.stderr.strip()[-600:]))
    assert not failures, "\n".join(failures)
