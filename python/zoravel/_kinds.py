"""What a file is, from its first bytes, in the kit's words
(kit/file_io.cpp), so that every host says the same."""
from __future__ import annotations

_NAMES = {"rig": "a rig blob", "motion": "a motion file"}


def file_kind(head: bytes) -> str:
    """'rig', 'motion', 'glb', 'gltf', 'json', 'bvh', 'png', 'bmp' or 'other'."""
    if head.startswith(b"ZRV2"):
        return "rig"
    if head.startswith(b"ZRVA"):
        return "motion"
    if head.startswith(b"glTF"):
        return "glb"
    if head.startswith(b"\x89PNG"):
        return "png"
    if head.startswith(b"BM"):
        return "bmp"
    text = head.lstrip(b" \t\r\n")
    if text.startswith(b"HIERARCHY"):
        return "bvh"
    if text.startswith(b"{"):
        return "gltf" if b'"asset"' in head else "json"
    return "other"


def wrong_kind(head: bytes, wanted: str) -> str:
    """What a file starting with `head` is, and the command that makes the
    kind `wanted` ('rig' or 'motion') from it; "" when it is of that kind or
    of no kind known here."""
    kind = file_kind(head)
    if kind in (wanted, "other"):
        return ""
    not_wanted = f", not {_NAMES[wanted]}"
    make = "; make a rig with zrv import" if wanted == "rig" else "; make a motion file from its clip with zrv motion"
    return {
        "rig": f"this is a rig blob{not_wanted}",
        "motion": f"this is a motion file{not_wanted}",
        "glb": f"this is a model (binary glTF){make}",
        "gltf": f"this is a model (glTF JSON){make}",
        "bvh": "this is BVH motion capture; make a motion file with zrv motion",
        "json": f"this is JSON text{not_wanted}",
        "png": f"this is a PNG picture{not_wanted}",
        "bmp": f"this looks like a BMP picture{not_wanted}",
    }[kind]
