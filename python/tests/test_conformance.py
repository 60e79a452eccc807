"""The determinism gate's corpus replayed through the package's library
gives the golden digest, and the shared broken-blob cases surface through
the package with their statuses."""
from __future__ import annotations

import os

import pytest

import zoravel
from conftest import ROOT, SUMMARY
from corpus_replay import VALIDATE, replay
from fnv import fnv1a, fnv1a_plain


def golden():
    values = {}
    for line in (ROOT / "conformance" / "golden.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            key, value = line.split()
            values[key] = value
    return values


@pytest.mark.parametrize("length", [0, 1, 63, 64, 65, 1000, (1 << 20) + 65])
def test_fast_fnv_equals_the_plain_loop(length):
    data = os.urandom(length)
    assert fnv1a(data) == fnv1a_plain(data)
    assert fnv1a(data[7:], fnv1a(data[:7])) == fnv1a(data)  # continues from a given state


def test_corpus_gives_the_golden_digest(corpora):
    want = golden()
    data = corpora[0].read_bytes()
    assert f"{fnv1a(data):016x}" == want["corpus_fnv"], "gen_corpus wrote another corpus than the golden one's"
    result, _ = replay(zoravel.library(), data)
    SUMMARY.append(f"python: the gate's corpus through {zoravel.library().path}: canonical {result.canonical} "
                   f"({result.calls} calls, {result.hashed_bytes} bytes hashed)")
    assert result.calls == int(want["corpus_calls"])
    assert result.canonical == want["canonical"]
    seen = set().union(*(counts.keys() for counts in result.statuses.values()))
    assert seen == set(range(25)), "the replay did not reach every status"


def test_broken_blobs_raise_their_status(corpora):
    _, calls = replay(zoravel.library(), corpora[1].read_bytes(), keep_calls=True)
    checked = set()
    for call in calls:
        expected = int(call.label.split()[1])
        assert call.status == expected, call.label
        if call.op != VALIDATE:
            continue
        blob = call.inputs[0][:call.scalars[0]]
        assert zoravel.validate(blob) == expected, call.label
        with pytest.raises(zoravel.ZoravelError) as e:
            zoravel.Rig(blob)
        assert (e.value.status, e.value.call, e.value.export, e.value.status_name) == (
            expected, "Rig", "zrv_validate", zoravel.status_name(expected))
        checked.add(expected)
    # Every validation status but 0 has a case.
    assert checked == {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 18, 19}
