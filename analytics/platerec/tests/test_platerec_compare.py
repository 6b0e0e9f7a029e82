"""Plate-text matching under the three strictness levels and the three
country rule sets."""
import pytest

from conftest import make

MATCHED, UNMATCHED, RETRY = 0, 1, 2


def dicts(*registered):
    lps = {text: {"owner": i} for i, text in enumerate(registered)}
    d, l4 = {}, {}
    for text in registered:
        d.setdefault(text.replace("O", "D"), []).append(text)
        l4.setdefault(text[-4:], []).append(text)
    return lps, d, l4


@pytest.fixture(scope="module")
def recs():
    made = {country: make(country) for country in ("KR", "JP", "GB", None)}
    yield made
    made.clear()


M = lambda *texts: (MATCHED, list(texts))  # noqa: E731
U = (UNMATCHED, None)
R = (RETRY, None)

CASES = [
    # country, registered, read, corr, l_idx, (very_high, high, normal)
    ("KR", ["서울27가3456"], "27가3456", 1, 0, (M("서울27가3456"),) * 3),
    ("KR", ["서울27가3456"], "27가3456", 0, 0, (R, R, M("서울27가3456"))),
    ("KR", ["서울27가3456"], "27가3456", 1, 2, (U, M("서울27가3456"), M("서울27가3456"))),
    ("KR", ["27가3456"], "서울27가3456", 1, 0, (M("27가3456"),) * 3),
    ("KR", ["경기35가3456"], "서울27가3456", 1, 4, (U, M("경기35가3456"), M("경기35가3456"))),
    ("KR", ["가3456"], "서울27나3456", 1, 0, (U, U, M("가3456"))),
    ("KR", ["서울27가3456"], "99가3456", 1, 0, (U, U, M("서울27가3456"))),
    # a registered text three characters longer never meets the region rule
    ("KR", ["서울시27가3456"], "27가3456", 1, 0, (U, M("서울시27가3456"), M("서울시27가3456"))),
    ("JP", ["品川330あ5678"], "品川300あ5678", 1, 5, (U, M("品川330あ5678"), M("品川330あ5678"))),
    ("JP", ["品川330あ5678"], "品川300あ5678", 1, 0, (U, U, M("品川330あ5678"))),
    ("GB", ["DX27ABC"], "OX27ABC", 1, 0, (U, M("DX27ABC"), M("DX27ABC"))),
    (None, ["DX27ABC"], "OX27ABC", 1, 0, (U, M("DX27ABC"), M("DX27ABC"))),
    ("GB", ["OX27ABC"], "DX27ABC", 1, 0, (U, M("OX27ABC"), M("OX27ABC"))),
    ("GB", ["OO27ABC"], "DD27ABC", 1, 0, (U, U, M("OO27ABC"))),
    ("GB", ["DX27ABC"], "OX27ABD", 1, 0, (U, U, U)),
    ("GB", ["AB5678"], "AB5678", 0, 0, (R, R, M("AB5678"))),
    ("KR", ["AB5678"], "AB5678", 1, 0, (M("AB5678"),) * 3),
    ("GB", ["X12"], "X12", 1, 0, (M("X12"),) * 3),          # shorter than four
    ("GB", ["AX12", "ZX12"], "QX12", 1, 0, (U, U, U)),       # '7ABD'-style miss on d-dict
    ("GB", ["12AX12", "AX12"], "3AX12", 1, 0, (M("AX12"),) * 3),  # tail rule keeps order
]


@pytest.mark.parametrize("country, registered, read, corr, l_idx, expected", CASES)
def test_matching_examples(recs, country, registered, read, corr, l_idx, expected):
    rec = recs[country]
    lps, d, l4 = dicts(*registered)
    got = tuple(method(read, corr, l_idx, lps, d, l4)
                for method in (rec.compare_very_high, rec.compare_high, rec.compare_normal))
    assert got == expected


def test_fall_backs_return_the_stored_list_itself(recs):
    lps, d, l4 = dicts("서울27가3456")
    code, texts = recs["KR"].compare_normal("99가3456", 1, 0, lps, d, l4)
    assert code == MATCHED and texts is l4["3456"]
    lps, d, l4 = dicts("OO27ABC")
    code, texts = recs["GB"].compare_normal("DD27ABC", 1, 0, lps, d, l4)
    assert texts is d["DD27ABC"]
    code, texts = recs["GB"].compare_normal("AB", 1, 0, {"AB": 1}, d, l4)
    assert texts == ["AB"]


def test_corr_equality_and_keywords(recs):
    rec = recs["GB"]
    for corr, code in [(0.0, RETRY), (False, RETRY), (None, UNMATCHED), (2, UNMATCHED)]:
        assert rec.compare_high("Q", corr, 0, {}, {}, {})[0] == code
    assert rec.compare_very_high(det_text="A1", corr=1, l_idx=0, reg_lps_dict={"A1": 0},
                                 reg_d_dict={}, reg_l4_dict={}) == (MATCHED, ["A1"])


@pytest.mark.parametrize("method", ["compare_very_high", "compare_high", "compare_normal"])
def test_argument_errors(recs, method):
    rec = recs["KR"]
    with pytest.raises(TypeError, match=r"^%s\(\) takes exactly 6 positional arguments "
                                        r"\(5 given\)$" % method):
        getattr(rec, method)("A", 1, 0, {}, {})
    with pytest.raises(TypeError, match="unexpected keyword argument 'text'"):
        getattr(rec, method)("A", 1, 0, {}, {}, {}, text=1)
    with pytest.raises(TypeError, match="multiple values"):
        getattr(rec, method)("A", 1, 0, {}, {}, {}, corr=1)
    with pytest.raises(TypeError, match="^'int' object is unsliceable$"):
        getattr(rec, method)(1234, 5, 0, {}, {}, {})


def test_python_errors_propagate(recs):
    lps, d, l4 = dicts("AB5678")
    l4["5678"] = 17  # not iterable
    with pytest.raises(TypeError):
        recs["KR"].compare_high("CD5678", 1, 0, lps, d, l4)
    with pytest.raises(TypeError):
        recs["KR"].compare_high(["unhashable"], 1, 0, lps, d, l4)


def test_docstrings():
    from pelu3 import platerec
    assert "without its region" in platerec.PlateRecognizer.compare_very_high.__doc__
    assert "hiragana" in platerec.PlateRecognizer.compare_high.__doc__
    assert platerec.PlateRecognizer.compare_normal.__doc__ is None
