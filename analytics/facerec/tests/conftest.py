"""Puts the stand-ins of the application's modules (face manager,
pelu3.tavo_algo) on the import path before pelu3.facerec is imported, and
builds tracked objects through the real tracker."""
import os
import sys

import pytest

APP = os.path.join(os.path.dirname(__file__), "app")
sys.path.insert(0, APP)
import pelu3  # noqa: E402

pelu3.__path__.append(os.path.join(APP, "pelu3"))

from face_mgr import YqFaceManager  # noqa: E402
from pelu3 import objtrack  # noqa: E402


@pytest.fixture
def manager():
    mgr = YqFaceManager.instance()
    mgr.faces = {}
    mgr.calls = 0
    return mgr


def face_attr(face_id=0, search=0.9, liveness=0.9, **over):
    attr = {"search_face_id": face_id, "search_score": search,
            "liveness_score_feature": liveness, "age": 30, "gender": "male",
            "hair": "short", "hat": "cap", "mask": "none", "beard": "no", "glasses": "yes"}
    attr.update(over)
    return attr


def tracked(*attrs):
    """A tobj_list with one tracked object per attribute record (None: a
    detection without a face attribute)."""
    tracker = objtrack.Tracker(100)
    records = []
    for i, attr in enumerate(attrs):
        meta = {} if attr is None else {"attribute": attr}
        records.append(objtrack.MetaObject("face", (0.1, 0.1, 0.2, 0.2), (0.1, 0.1, 0.2, 0.2),
                                           90, 50, i + 1, 1000, 3, 0, 4, meta))
    return tracker.process(records)
