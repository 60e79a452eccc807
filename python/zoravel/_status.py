"""Status codes of the library, their names and meanings, and ZoravelError."""
from __future__ import annotations

import enum
from typing import Optional


class Status(enum.IntEnum):
    """Status codes by name without the ZRV_ prefix: Status.OK, Status.ERR_WEIGHT_SUM, ...

    One numbering for every call; codes 1 and 2 carry their own meaning in
    to_part and web_segment, which take no blob (see status_meaning)."""

    OK = 0
    ERR_HEADER = 1
    ERR_COUNTS = 2
    ERR_SECTION_BOUNDS = 3
    ERR_SOURCE_REST = 4
    ERR_BONE_LINK = 5
    ERR_BONE_MATRIX = 6
    ERR_BIND_DETERMINANT = 7
    ERR_WEIGHT_RANGE = 8
    ERR_VERTEX_VALUE = 9
    ERR_WEIGHT_VALUE = 10
    ERR_WEIGHT_SUM = 11
    ERR_PART_LIST = 12
    ERR_PART_INDEX = 13
    ERR_TRIANGLE_INDEX = 14
    ERR_POSE_ARGS = 15
    ERR_POSE_VALUE = 16
    ERR_OUTPUT_VALUE = 17
    ERR_SOURCE_SCALE = 18
    ERR_V3_LAYOUT = 19
    ERR_WEB_ARGS = 20
    ERR_WEB_SELECTOR = 21
    ERR_WEB_ANCHOR_BONE = 22
    ERR_WEB_ANCHOR_MATRIX = 23
    ERR_WEB_RANGE = 24


# What each code means, in code order, in the kit's words (kit/status_names.c;
# a test checks that the header, the kit and this table agree).
_MEANINGS = (
    "success",
    "unusable header or arguments",
    "counts out of range",
    "a section does not fit inside the blob",
    "a source rest position is not finite",
    "bone parent or source joint out of range",
    "a bone matrix value is not finite",
    "the inverse bind rotation's determinant is outside [0.9, 1.1]",
    "a vertex's weight range is empty or outside the weights",
    "a vertex position or normal is not finite",
    "a weight's bone or value is out of range",
    "a vertex's weights sum to less than 0.9999 or more than 1.0001",
    "a part's index list is too long or outside the blob",
    "a part refers to a missing vertex",
    "a triangle refers to a missing vertex",
    "missing or too small pose input or output",
    "a source pose value is not finite",
    "a skinned output value is not finite",
    "source scale not finite or outside [0.05, 8]",
    "version-3 layout violated",
    "missing argument, bad mirror flag or bone array too small",
    "joint selector not 5, 6, 10 or 11",
    "not exactly one bone driven by the selected source joint",
    "the anchor bone's matrix is not finite",
    "the anchor falls outside the integer range",
)

# to_part and web_segment take no blob: codes 1 and 2 mean other things there.
_CALL_MEANINGS = {
    "to_part": {1: "count above 4096", 2: "the matrix's determinant is outside [0.25, 4]"},
    "web_segment": {
        1: "piece_count outside 1..4096 or piece_index not below it",
        2: "a result does not fit in 32 bits",
    },
}


# The export behind each call of the package that returns a status.
_EXPORT_OF_CALL = {"Rig": "zrv_validate", "pose": "zrv_pose", "evaluate": "zrv_evaluate", "to_part": "zrv_to_part",
                   "web_target": "zrv_web_target", "web_segment": "zrv_web_segment"}


def status_name(status: int) -> str:
    """The constant's name ("ZRV_ERR_WEIGHT_SUM"), or "unknown"."""
    return "ZRV_" + Status(status).name if 0 <= status < len(_MEANINGS) else "unknown"


def status_meaning(status: int, call: Optional[str] = None) -> str:
    """One line saying what went wrong. `call` ("to_part", "web_segment")
    picks the meaning of codes 1 and 2 for the two calls that take no blob."""
    special = _CALL_MEANINGS.get(call or "", {})
    if status in special:
        return special[status]
    return _MEANINGS[status] if 0 <= status < len(_MEANINGS) else "unknown status"


class ZoravelError(Exception):
    """Raised when the library returns a status other than 0.

    `status` is the code, `status_name` its constant's name, `call` the
    package call that got it ("Rig", "pose", "evaluate", "to_part",
    "web_target", "web_segment") and `export` the library's export that
    returned it ("zrv_validate", ...). evaluate's status 17 also sets `written`:
    how many floats of the vertex array the library wrote before it stopped
    (None otherwise).
    """

    def __init__(self, status: int, call: str) -> None:
        export = _EXPORT_OF_CALL.get(call, call)
        super().__init__(f"{call}: status {status} {status_name(status)} from {export}: {status_meaning(status, call)}")
        self.status = status
        self.status_name = status_name(status)
        self.call = call
        self.export = export
        self.written: Optional[int] = None
