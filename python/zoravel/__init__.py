"""Zoravel for Python: pose and skin a character rig from an 18-joint source
skeleton with the native library, through ctypes and numpy.

    import zoravel
    rig = zoravel.Rig("character.zrv")            # read, looked at, validated
    motion = zoravel.Motion.read("walk.zrvm")     # (n, 18, 3, 4) float32 frames
    bones, vertices = rig.evaluate(motion.frames[0])

The library is found through ZORAVEL_LIBRARY, beside this package, or the
system's loader (see zoravel.library). Every call checks its arrays before
the library sees them and raises ZoravelError for a status other than 0.
"""
import enum

from ._library import (ABI_REVISION, ENVIRONMENT_VARIABLE, MOTION_ENVIRONMENT_VARIABLE, Library, LibraryError,
                       MotionCore, abi, library, load_library, motion_core)
from ._status import Status, ZoravelError, status_meaning, status_name
from .motion import MAX_MOTION_FRAMES, MOTION_VERSION, Motion, MotionError
from .pose import (SOURCE_JOINT_NAMES, SOURCE_PARENT, SourceJoint, play_frame, pose_from_body, pose_from_local,
                   pose_from_world, pose_from_world_matrices, rest_alignment, rest_pose, segment_targets)
from .rig import (BONE_DTYPE, HEADER_V2_DTYPE, HEADER_V3_DTYPE, MAX_TO_PART_COUNT, MAX_WEB_PIECES, PART_DTYPE,
                  SOURCE_JOINTS, SOURCE_POSE_FLOATS, VERTEX_DTYPE, WEIGHT_DTYPE, Rig, RigFileError, read_rig_file,
                  to_part, validate, web_segment)

__version__ = "2.0.2"


class Flags(enum.IntFlag):
    """Pose flags for Rig.pose and Rig.evaluate; other bits are ignored."""

    SKIP_CORRECTION = 1  # the bone corrections are not applied
    BIND_POSE = 2  # every bone matrix becomes the rigid inverse of its inverse_bind


# Tracebacks and reprs name the package, not its private modules.
for _public in (Flags, Library, LibraryError, Motion, MotionCore, MotionError, Rig, RigFileError, Status, ZoravelError, SourceJoint):
    _public.__module__ = __name__
del _public


def __getattr__(name: str):
    # SEGMENT_TARGET is the motion core's table: read from it on first use,
    # so that importing the package loads nothing.
    if name == "SEGMENT_TARGET":
        return segment_targets()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "ABI_REVISION", "BONE_DTYPE", "ENVIRONMENT_VARIABLE", "Flags", "HEADER_V2_DTYPE", "HEADER_V3_DTYPE", "Library",
    "LibraryError", "MAX_MOTION_FRAMES", "MAX_TO_PART_COUNT", "MAX_WEB_PIECES", "MOTION_VERSION", "Motion",
    "MotionError", "PART_DTYPE", "Rig", "RigFileError", "SOURCE_JOINTS", "SOURCE_JOINT_NAMES", "SOURCE_PARENT",
    "SOURCE_POSE_FLOATS", "SourceJoint", "Status", "VERTEX_DTYPE", "WEIGHT_DTYPE", "ZoravelError", "abi",
    "library", "load_library", "MOTION_ENVIRONMENT_VARIABLE", "MotionCore", "motion_core", "play_frame",
    "pose_from_body", "pose_from_local", "pose_from_world", "pose_from_world_matrices",
    "read_rig_file", "rest_alignment", "rest_pose", "SEGMENT_TARGET", "status_meaning", "status_name", "to_part", "validate", "web_segment",
]
