"""Rig blobs: reading them, their header and sections as read-only numpy
views, and the calls that pose, skin and anchor a character."""
from __future__ import annotations

import os
import struct
from typing import Any, Optional, Tuple, Union

import numpy as np

from . import _arrays as arg
from ._kinds import wrong_kind
from ._library import library
from ._status import ZoravelError
from .pose import rest_pose

BytesLike = Union[bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]"]

SOURCE_JOINTS = 18
SOURCE_POSE_FLOATS = 216
MAX_TO_PART_COUNT = 4096
MAX_WEB_PIECES = 4096
# The largest rig blob: its length travels as an unsigned 32-bit count.
MAX_BLOB_BYTES = 0xFFFFFFFF

# Record layouts of include/zoravel.h (every field little-endian, read
# unaligned). The header's version-3 words follow the version-2 ones.
HEADER_V2_DTYPE = np.dtype([
    ("magic", "S4"), ("version", "<u4"), ("total_size", "<u4"), ("bone_count", "<u4"),
    ("vertex_count", "<u4"), ("weight_count", "<u4"), ("root_bone", "<u4"), ("bones_offset", "<u4"),
    ("vertices_offset", "<u4"), ("weights_offset", "<u4"), ("parts_offset", "<u4"), ("extra_offset", "<u4"),
    ("extra_size", "<u4"), ("triangles_offset", "<u4"), ("triangle_count", "<u4"), ("source_scale", "<f4"),
    ("source_rest", "<f4", (18, 3)),
])
HEADER_V3_DTYPE = np.dtype(HEADER_V2_DTYPE.descr + [
    ("part_count", "<u4"), ("part_map_offset", "<u4"), ("reserved", "<u4", (2,)),
])
BONE_DTYPE = np.dtype([
    ("parent", "<i4"), ("source_joint", "<i4"), ("reserved", "<u4", (2,)), ("inverse_bind", "<f4", (3, 4)),
    ("rest_world", "<f4", (3, 4)), ("rest_local", "<f4", (3, 4)), ("correction", "<f4", (3, 3)),
])
VERTEX_DTYPE = np.dtype([
    ("position", "<f4", (3,)), ("normal", "<f4", (3,)), ("first_weight", "<u4"), ("weight_count", "<u4"),
])
WEIGHT_DTYPE = np.dtype([("bone", "<u4"), ("weight", "<f4")])
PART_DTYPE = np.dtype([("index_count", "<u4"), ("indices_offset", "<u4")])
assert (HEADER_V2_DTYPE.itemsize, HEADER_V3_DTYPE.itemsize, BONE_DTYPE.itemsize, VERTEX_DTYPE.itemsize) == \
    (280, 296, 196, 32)


class RigFileError(ValueError):
    """A file given as a rig blob that is not one (or cannot be read as
    one): the message starts with the path and says what the file looks like."""


def _looks_like(head: bytes) -> str:
    """What a file that does not start with a rig blob's magic is, or lacks."""
    kind = wrong_kind(head, "rig")
    if kind:
        return kind
    if head.startswith(b"ZRV") and len(head) >= 4 and 0x20 <= head[3] < 0x7F:
        return f"magic '{head[:4].decode('ascii')}' is not 'ZRV2': not a rig blob this program reads"
    return "not a rig blob: it does not start with 'ZRV2'"


def _judge_header(head: bytes, size: int) -> str:
    """"" when a file of `size` bytes starting with `head` may be read as a
    rig blob, else what is wrong with it."""
    if size == 0:
        return "empty file (0 bytes), not a rig blob"
    if len(head) < 4 or head[:4] != b"ZRV2":
        return _looks_like(head)
    if size < 12:
        return f"{size} bytes, shorter than a rig blob's header: cut short"
    version, total = struct.unpack_from("<I", head, 4)[0], struct.unpack_from("<I", head, 8)[0]
    if version not in (2, 3):
        return f"rig blob version {version}; this program reads versions 2 and 3"
    header = HEADER_V3_DTYPE.itemsize if version == 3 else HEADER_V2_DTYPE.itemsize
    if size < header:
        return f"{size} bytes, shorter than the {header}-byte header of a version {version} rig blob: cut short"
    if total != size:
        return (f"the header says the blob has {total} bytes (total_size) but the file has {size}: "
                + ("cut short" if total > size else "something appended"))
    return ""


def read_rig_file(path: PathLike) -> bytes:
    """The bytes of the rig blob file at `path`, looked at before they are
    read: a file that is not a rig blob (a model, a picture, one cut short)
    raises RigFileError saying what it is; a missing path FileNotFoundError."""
    name = os.fspath(path)
    if not os.path.exists(name):
        raise FileNotFoundError(f"{name}: no such file")
    if not os.path.isfile(name):
        raise RigFileError(f"{name}: not a regular file")
    with open(name, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size > MAX_BLOB_BYTES:
            raise RigFileError(f"{name}: {size} bytes, more than the {MAX_BLOB_BYTES} allowed")
        head = f.read(4096)
        verdict = _judge_header(head, size)
        if verdict:
            raise RigFileError(f"{name}: {verdict}")
        data = head + f.read()
    if len(data) != size:
        raise RigFileError(f"{name}: changed or failed while it was read")
    return data


def _blob_bytes(blob: Any, what: str) -> np.ndarray:
    """A uint8 view of a bytes-like object (never a copy)."""
    if isinstance(blob, (str, os.PathLike)):
        raise TypeError(f"{what} must be bytes; give a path to Rig, or read it with read_rig_file")
    try:
        view = np.frombuffer(blob, dtype=np.uint8)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{what} must be bytes-like (bytes, bytearray, memoryview, a contiguous array): {e}") from None
    if view.size > MAX_BLOB_BYTES:
        raise ValueError(f"{what} holds {view.size} bytes, more than the {MAX_BLOB_BYTES} a blob may have")
    return view


def validate(blob: BytesLike) -> int:
    """0 when `blob` is a valid rig blob, else the status of the first broken
    rule (a question, so no exception)."""
    view = _blob_bytes(blob, "blob")
    return int(library().zrv_validate(arg.address(view) if view.size else None, view.size))


class _Metadata:
    """The importer's metadata block at the start of the extra section
    (kit/rig_metadata.h): bone names, part regions, the producer. Any damage
    leaves every field None, as the kit's reader does."""

    def __init__(self, blob: bytes, at: int, size: int) -> None:
        self.bone_names: Optional[Tuple[str, ...]] = None
        self.part_regions: Optional[np.ndarray] = None
        self.tool: Optional[str] = None
        try:
            self._read(blob, at, size)
        except (ValueError, struct.error):
            self.bone_names = self.part_regions = self.tool = None

    def _read(self, blob: bytes, at: int, size: int) -> None:
        if size < 16 or blob[at:at + 4] != b"ZRVM":
            return
        version, block, chunks = struct.unpack_from("<3I", blob, at + 4)
        if version != 1 or not 16 <= block <= size:
            raise ValueError("damaged block")
        end, p = at + block, at + 16
        for _ in range(chunks):
            if end - p < 12:
                raise ValueError("chunk header cut short")
            tag = blob[p:p + 4]
            count, n = struct.unpack_from("<2I", blob, p + 4)
            p += 12
            if n > end - p:
                raise ValueError("chunk past the block")
            if tag == b"NAME":
                names, q = [], p
                for _ in range(count):
                    if p + n - q < 4:
                        raise ValueError("name cut short")
                    length = struct.unpack_from("<I", blob, q)[0]
                    if length > p + n - q - 4:
                        raise ValueError("name past its chunk")
                    names.append(blob[q + 4:q + 4 + length].decode("utf-8", "replace"))
                    q += 4 + length
                if q != p + n:
                    raise ValueError("bytes after the names")
                self.bone_names = tuple(names)
            elif tag == b"REGN":
                if n != 4 * count:
                    raise ValueError("regions do not fill their chunk")
                self.part_regions = np.frombuffer(blob, "<u4", count, p)
            elif tag == b"TOOL":
                if n != count:
                    raise ValueError("tool length")
                self.tool = blob[p:p + n].decode("utf-8", "replace")
            p += n
        if p != end:
            raise ValueError("bytes after the last chunk")


class Rig:
    """A validated rig blob, its header and sections as read-only numpy views,
    and the per-frame calls.

    `Rig(source)` takes the blob's bytes (bytes, bytearray, memoryview; they
    are copied once) or a path to a blob file (read_rig_file). A blob that
    fails validation raises ZoravelError with the status, its name and
    call "Rig".

    Views (read-only, sharing the blob's memory):
      header               a 0-d array of HEADER_V2_DTYPE / HEADER_V3_DTYPE
      source_rest          (18, 3) float32, rest positions of the source joints
      bones                (bone_count,) records of BONE_DTYPE; bone_parents and
                           bone_source_joints are its int32 fields
      vertices             (vertex_count,) records of VERTEX_DTYPE
      rest_vertices        (vertex_count, 6) float32: rest position, rest normal
      weights              (weight_count,) records of WEIGHT_DTYPE (bone, weight)
      triangles            (triangle_count, 3) uint32
      parts                tuple of uint32 arrays: each part's vertex indices
      part_map             (part_count,) uint32 (version 3), else None
      part_regions         (part_count,) uint32: the body region (a source joint)
                           of every part, from the importer's metadata block, else
                           the part map (version 3) or the part's own number
      extra                uint8 bytes of the extra section
    and bone_names (a tuple of str from the metadata block, or None), tool
    (the producer named there, or None), and the header's counts as ints.
    """

    def __init__(self, source: Union[BytesLike, PathLike]) -> None:
        if isinstance(source, (str, os.PathLike)):
            blob = read_rig_file(source)
        else:
            blob = _blob_bytes(source, "the rig blob").tobytes()
        self._blob = blob
        self._view = np.frombuffer(blob, dtype=np.uint8)
        self._address = arg.address(self._view) if blob else None
        status = library().zrv_validate(self._address, len(blob))
        if status != 0:
            raise ZoravelError(status, "Rig")
        self._read_sections()

    def _read_sections(self) -> None:
        blob = self._blob
        version = struct.unpack_from("<I", blob, 4)[0]
        self.version: int = version
        self.header: np.ndarray = np.frombuffer(
            blob, HEADER_V3_DTYPE if version == 3 else HEADER_V2_DTYPE, 1).reshape(())
        h = self.header
        self.byte_length: int = len(blob)
        self.bone_count: int = int(h["bone_count"])
        self.vertex_count: int = int(h["vertex_count"])
        self.weight_count: int = int(h["weight_count"])
        self.triangle_count: int = int(h["triangle_count"])
        self.root_bone: int = int(h["root_bone"])
        self.source_scale: float = float(h["source_scale"])
        self.part_count: int = int(h["part_count"]) if version == 3 else 18
        self.source_rest: np.ndarray = h["source_rest"]
        self.bones: np.ndarray = np.frombuffer(blob, BONE_DTYPE, self.bone_count, int(h["bones_offset"]))
        self.bone_parents: np.ndarray = self.bones["parent"]
        self.bone_source_joints: np.ndarray = self.bones["source_joint"]
        vertices_at = int(h["vertices_offset"])
        self.vertices: np.ndarray = np.frombuffer(blob, VERTEX_DTYPE, self.vertex_count, vertices_at)
        self.rest_vertices: np.ndarray = np.ndarray(
            (self.vertex_count, 6), "<f4", blob, vertices_at, (VERTEX_DTYPE.itemsize, 4))
        self.weights: np.ndarray = np.frombuffer(blob, WEIGHT_DTYPE, self.weight_count, int(h["weights_offset"]))
        self.triangles: np.ndarray = np.frombuffer(
            blob, "<u4", 3 * self.triangle_count, int(h["triangles_offset"])).reshape(-1, 3)
        records = np.frombuffer(blob, PART_DTYPE, self.part_count, int(h["parts_offset"]))
        self.parts: Tuple[np.ndarray, ...] = tuple(
            np.frombuffer(blob, "<u4", int(r["index_count"]), int(r["indices_offset"])) for r in records)
        self.part_map: Optional[np.ndarray] = (
            np.frombuffer(blob, "<u4", self.part_count, int(h["part_map_offset"])) if version == 3 else None)
        extra_at, extra_size = int(h["extra_offset"]), int(h["extra_size"])
        self.extra: np.ndarray = np.frombuffer(blob, np.uint8, extra_size, extra_at)
        meta = _Metadata(blob, extra_at, extra_size)
        self.tool: Optional[str] = meta.tool
        names = meta.bone_names
        self.bone_names: Optional[Tuple[str, ...]] = names if names is not None and len(names) == self.bone_count else None
        regions = meta.part_regions
        if regions is None or len(regions) != self.part_count:
            regions = self.part_map if self.part_map is not None else _read_only(np.arange(18, dtype=np.uint32))
        self.part_regions: np.ndarray = regions

    @property
    def blob(self) -> bytes:
        """The blob's bytes (immutable)."""
        return self._blob

    def __repr__(self) -> str:
        return (f"<zoravel.Rig version {self.version}, {self.bone_count} bones, {self.vertex_count} vertices, "
                f"{self.part_count} parts, {self.byte_length} bytes>")

    def rest_pose(self, out: Optional[np.ndarray] = None) -> np.ndarray:
        """The source skeleton standing at this rig's rest: (18, 3, 4) float32,
        joint j an identity rotation at source_rest[j]. Posed with it, every
        bone sits at its rest transform."""
        return rest_pose(self.source_rest, out)

    def _source_pose(self, source_pose: Any) -> np.ndarray:
        return arg.checked(source_pose, "source_pose", np.float32, [(SOURCE_POSE_FLOATS,), (SOURCE_JOINTS, 3, 4)])

    def pose(self, source_pose: np.ndarray, flags: int = 0, bones: Optional[np.ndarray] = None) -> np.ndarray:
        """World transform of every bone, (bone_count, 3, 4) float32, for a
        source pose (float32, C-contiguous, (216,) or (18, 3, 4)), written
        into `bones` when given (nothing else is allocated). Raises
        ZoravelError 16 (a source value not finite) with `bones` untouched."""
        pose = self._source_pose(source_pose)
        flags = arg.integer(flags, "flags", arg.INT32)
        out = arg.output(bones, "bones", np.float32, (self.bone_count, 3, 4))
        arg.apart(out, "bones", (pose, "source_pose"))
        status = library().zrv_pose(self._address, len(self._blob), arg.address(pose), flags,
                                    arg.address(out), 12 * self.bone_count)
        if status != 0:
            raise ZoravelError(status, "pose")
        return out

    def evaluate(self, source_pose: np.ndarray, flags: int = 0, bones: Optional[np.ndarray] = None,
                 vertices: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
        """Poses the bones and skins every vertex: (bones (bone_count, 3, 4),
        vertices (vertex_count, 6): position, unit normal), float32, written
        into `bones` and `vertices` when given. Raises ZoravelError 16 with
        both untouched; on 17 (a skinned value not finite) they hold what the
        library wrote, as in C (every bone, every earlier vertex, the failing
        vertex's values before the bad one), and the error's `written` counts
        the floats of `vertices` written."""
        pose = self._source_pose(source_pose)
        flags = arg.integer(flags, "flags", arg.INT32)
        bones_out = arg.output(bones, "bones", np.float32, (self.bone_count, 3, 4))
        verts_out = arg.output(vertices, "vertices", np.float32, (self.vertex_count, 6))
        arg.apart(bones_out, "bones", (pose, "source_pose"))
        arg.apart(verts_out, "vertices", (pose, "source_pose"), (bones_out, "bones"))
        status = self._evaluate(pose, flags, bones_out, verts_out)
        if status == 17:
            error = ZoravelError(status, "evaluate")
            error.written = self._written(pose, flags)
            raise error
        if status != 0:
            raise ZoravelError(status, "evaluate")
        return bones_out, verts_out

    def _evaluate(self, pose: np.ndarray, flags: int, bones: np.ndarray, verts: np.ndarray) -> int:
        return int(library().zrv_evaluate(self._address, len(self._blob), arg.address(pose), flags,
                                          arg.address(bones), bones.size, arg.address(verts), verts.size))

    def _written(self, pose: np.ndarray, flags: int) -> int:
        # Which floats the library wrote before it stopped: the same call into
        # vertices holding a NaN pattern (it stores finite values only).
        bones = np.empty((self.bone_count, 3, 4), np.float32)
        verts = np.full(self.vertex_count * 6, np.nan, np.float32)
        self._evaluate(pose, flags, bones, verts)
        bad = np.flatnonzero(~np.isfinite(verts))
        return int(bad[0]) if bad.size else verts.size

    def web_target(self, bones: np.ndarray, selector: int, fixed_matrix: Any, origin: Any, previous: Any,
                   mirror: int = 0, out: Optional[np.ndarray] = None) -> np.ndarray:
        """The smoothed fixed-point web anchor at the bone driven by source
        joint 5 (selector 5, 6) or 10 (10, 11), from this rig's posed `bones`
        ((bone_count, 3, 4) float32, as pose() returns them), `fixed_matrix`
        (int16 (3, 3) or (9,), or 9 integers; 4096 = 1.0), `origin` and
        `previous` (int32 (3,), or 3 integers) and `mirror` (0 or 1): an int32
        (3,) array, or written into `out` (which may be `previous`). Raises
        ZoravelError 20..24 with `out` untouched."""
        bones = arg.checked(bones, "bones", np.float32, [(self.bone_count, 3, 4)])
        selector = arg.integer(selector, "selector", arg.INT32)
        mirror = arg.integer(mirror, "mirror", arg.UINT32)
        fixed = arg.int_vector(fixed_matrix, "fixed_matrix", np.int16, [(3, 3), (9,)])
        o = arg.int_vector(origin, "origin", np.int32, [(3,)])
        p = arg.int_vector(previous, "previous", np.int32, [(3,)])
        anchor = arg.output(out, "out", np.int32, (3,))
        status = library().zrv_web_target(self._address, len(self._blob), arg.address(bones), bones.size, selector,
                                          arg.address(fixed), arg.address(o), arg.address(p), mirror,
                                          arg.address(anchor))
        if status != 0:
            raise ZoravelError(status, "web_target")
        return anchor


def _read_only(a: np.ndarray) -> np.ndarray:
    a.flags.writeable = False
    return a


def to_part(matrix: np.ndarray, vertices: np.ndarray, output: Optional[np.ndarray] = None) -> np.ndarray:
    """Skinned vertices ((n, 6) float32: position, normal) in the local frame
    of a part whose world transform is `matrix` ((3, 4) or (12,) float32):
    an (n, 6) float32 array, or written into `output`. Raises ZoravelError 1
    (n above 4096) or 2 (the matrix's determinant outside [0.25, 4]) with
    `output` untouched."""
    m = arg.checked(matrix, "matrix", np.float32, [(3, 4), (12,)])
    v = arg.checked(vertices, "vertices", np.float32, [(None, 6)])
    n = v.shape[0]
    out = arg.output(output, "output", np.float32, (n, 6))
    arg.apart(out, "output", (m, "matrix"), (v, "vertices"))
    count = arg.integer(n, "the vertex count", arg.UINT32)
    status = library().zrv_to_part(arg.address(m), arg.address(v), count, arg.address(out))
    if status != 0:
        raise ZoravelError(status, "to_part")
    return out


def web_segment(start_base: Any, end_base: Any, line_from: Any, line_to: Any, piece_index: int, piece_count: int,
                out: Optional[np.ndarray] = None) -> np.ndarray:
    """End points of piece `piece_index` of the line `line_from` -> `line_to`
    cut into `piece_count` equal pieces, placed at `start_base` and
    `end_base`: an int32 (2, 3) array (start, end), or written into `out`
    (which may be one of the inputs). Vectors are int32 (3,) arrays or three
    integers. Raises ZoravelError 1 (bad count or index) or 2 (a value
    outside 32 bits) with `out` untouched."""
    names = ("start_base", "end_base", "line_from", "line_to")
    vectors = [arg.int_vector(v, n, np.int32, [(3,)]) for v, n in zip((start_base, end_base, line_from, line_to), names)]
    index = arg.integer(piece_index, "piece_index", arg.UINT32)
    count = arg.integer(piece_count, "piece_count", arg.UINT32)
    points = arg.output(out, "out", np.int32, (2, 3))
    status = library().zrv_web_segment(*(arg.address(v) for v in vectors), index, count, arg.address(points))
    if status != 0:
        raise ZoravelError(status, "web_segment")
    return points
