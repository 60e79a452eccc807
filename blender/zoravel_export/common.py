"""What the operators share: the add-on's preferences, the zoravel Python
package and its library, the armature to work on, and Blender's glTF
exporter writing the temporary file zrv reads."""
from __future__ import annotations

import contextlib
import os
from typing import Iterator, List, Optional

import bpy

from . import zrv


def preferences():
    return bpy.context.preferences.addons[__package__].preferences


def zrv_path() -> str:
    return zrv.find(preferences().zrv_path)


_loaded_from_preferences = ""  # the library the preferences named, once loaded


def module():
    """The zoravel Python package: the one inside the add-on (the zip the
    project's build makes carries it), else an installed one. Raises
    ImportError with words for a report."""
    try:
        from . import zoravel as z  # inside the add-on (the zip)
    except ImportError:
        try:
            import zoravel as z
        except ImportError:
            raise ImportError("the zoravel Python package is missing: install the add-on from the zip the build "
                              "makes (cmake --build build/linux --target blender_addon), or install the package "
                              "into Blender's Python") from None
    return z


def package():
    """The zoravel Python package with a library loaded: the one the
    preferences name, else the package's own search, else the one beside
    zrv. Raises ImportError or zoravel.LibraryError with words for a report."""
    z = module()
    global _loaded_from_preferences
    chosen = preferences().library_path
    if chosen:
        path = os.path.abspath(bpy.path.abspath(chosen))
        if _loaded_from_preferences != path:
            z.load_library(path)
            _loaded_from_preferences = path
        return z
    try:
        z.library()
    except z.LibraryError as searched:
        # Beside zrv, which needs the same library to run.
        try:
            here = os.path.dirname(zrv_path())
        except zrv.ZrvMissing:
            raise searched from None
        for candidate in (os.path.join(here, "libzoravel.so.2"), os.path.join(here, "..", "lib", "libzoravel.so.2")):
            if os.path.exists(candidate):
                z.load_library(candidate)
                return z
        raise
    return z


def deforming_armature(obj) -> Optional[bpy.types.Object]:
    for m in obj.modifiers:
        if m.type == 'ARMATURE' and m.object is not None:
            return m.object
    return obj.parent if obj.parent is not None and obj.parent.type == 'ARMATURE' else None


def target_armature(context) -> Optional[bpy.types.Object]:
    """The active armature, else a selected one, else the armature that
    deforms the active or a selected mesh."""
    active = context.view_layer.objects.active
    if active is not None and active.type == 'ARMATURE':
        return active
    for obj in context.selected_objects:
        if obj.type == 'ARMATURE':
            return obj
    for obj in [active, *context.selected_objects]:
        if obj is not None and obj.type == 'MESH' and deforming_armature(obj) is not None:
            return deforming_armature(obj)
    return None


def skinned_meshes(context, armature) -> List[bpy.types.Object]:
    return [o for o in context.view_layer.objects if o.type == 'MESH' and deforming_armature(o) == armature]


NO_ARMATURE = "select an armature, or a mesh an armature deforms"


def deformed_meshes(context, armature) -> List[bpy.types.Object]:
    """The meshes the armature deforms; ValueError when it deforms none (an
    armature alone is no character to rig)."""
    meshes = skinned_meshes(context, armature)
    if not meshes:
        raise ValueError(f"armature '{armature.name}' deforms no mesh")
    return meshes


def with_budget_hint(lines, deform_bones_only: bool):
    """zrv's lines, and when it refused a rig of too many bones with every
    bone exported, the option that leaves out the bones deforming nothing
    (a control rig's ORG- and MCH- bones above its DEF- ones)."""
    if deform_bones_only or not any(level == 'ERROR' and "bones a rig holds" in text for level, text in lines):
        return lines
    return [*lines, ('ERROR', "Deform bones only (deform_bones_only=True from a script) leaves out the bones "
                              "that deform nothing")]


@contextlib.contextmanager
def selection_of(context, objects) -> Iterator[None]:
    """Selects exactly `objects` in object mode (the first one active), and
    puts back the selection, the active object and the mode afterwards."""
    layer = context.view_layer
    active, selected = layer.objects.active, [o for o in layer.objects if o.select_get()]
    mode = active.mode if active is not None else 'OBJECT'
    if mode != 'OBJECT':
        bpy.ops.object.mode_set(mode='OBJECT')
    try:
        for o in layer.objects:
            o.select_set(o in objects)
        layer.objects.active = objects[0]
        yield
    finally:
        for o in layer.objects:
            o.select_set(o in selected)
        layer.objects.active = active
        if mode != 'OBJECT' and active is not None:
            bpy.ops.object.mode_set(mode=mode)


def export_gltf(context, armature, path: str, deform_bones_only: bool, action=None) -> None:
    """The armature and its skinned meshes as binary glTF at `path`: the rest
    pose (without `action`), or the rest and `action` sampled at every frame."""
    meshes = skinned_meshes(context, armature)
    options = dict(filepath=path, export_format='GLB', use_selection=True, export_apply=False, export_skins=True,
                   export_yup=True, export_materials='NONE', export_texcoords=False, export_colors=False,
                   export_cameras=False, export_lights=False, export_extras=False,
                   export_def_bones=deform_bones_only, export_animations=action is not None)
    if action is not None:
        options.update(export_force_sampling=True, export_nla_strips=False, export_frame_range=False,
                       export_nla_strips_merged_animation_name=action.name, export_anim_single_armature=True,
                       export_current_frame=False)
    data = armature.data
    position = data.pose_position
    with selection_of(context, [armature, *meshes]):
        try:
            # The rig is made from the rest pose, whatever the current pose;
            # the motion from the action, even where the armature shows its rest.
            data.pose_position = 'REST' if action is None else 'POSE'
            bpy.ops.export_scene.gltf(**options)
        finally:
            data.pose_position = position


def report_lines(operator, lines, temporary: str = "", name: str = "") -> None:
    """Every line as a report of its level; the temporary glTF file's path,
    which means nothing to the person, becomes the armature's name."""
    for level, text in lines:
        if temporary:
            text = text.replace(temporary, name)
        operator.report({level}, text)
