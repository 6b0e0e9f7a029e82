"""Both builds of the converter, with what tells them apart."""
import importlib

import pytest

FLAVOURS = {
    "yq_meta": {"digits": 5, "buffer": 16000, "skip": lambda c: c == "lp",
                "time_item": lambda ts: ts < 0, "ts_initial": -1},
    "metaconv": {"digits": 17, "buffer": 131072, "skip": lambda c: c == "",
                 "time_item": lambda ts: ts == 0, "ts_initial": 0},
}


class Flavour:
    def __init__(self, name):
        self.name = name
        self.module = importlib.import_module(name)
        self.__dict__.update(FLAVOURS[name])


@pytest.fixture(params=sorted(FLAVOURS))
def flavour(request):
    return Flavour(request.param)


@pytest.fixture
def yq():
    return Flavour("yq_meta")


@pytest.fixture
def conv():
    return Flavour("metaconv")
