"""File > Export > Zoravel rig (.zrv) and Zoravel motion (.zrvm)."""
from __future__ import annotations

import os
import shlex
import tempfile

import bpy
from bpy_extras.io_utils import ExportHelper

from . import common, joint_map, zrv


class _Export(ExportHelper):
    map_file: bpy.props.StringProperty(
        name="Map file", subtype='FILE_PATH', default="",
        description="A joint map file for zrv (--map); empty: the armature's joint map (Properties > Armature), "
                    "saved beside the exported file when it names any bone")
    deform_bones_only: bpy.props.BoolProperty(
        name="Deform bones only", default=False,
        description="Leave out bones that deform nothing (control bones of a large rig)")
    extra_options: bpy.props.StringProperty(
        name="More options", default="",
        description="Further zrv options, written as on the command line; passed on as they are")

    def zrv_args(self, armature, output: str):
        """The map option (an explicit file, else the panel's map saved beside
        `output`) and the extra options."""
        args = []
        chosen = bpy.path.abspath(self.map_file) if self.map_file else joint_map.write_beside(armature, output)
        if chosen:
            args += ["--map", chosen]
        try:
            args += shlex.split(self.extra_options)
        except ValueError as e:
            raise ValueError(f"More options: {e}") from None
        return args

    def run(self, context, build_args, action=None):
        """Exports the armature to a temporary glTF file and runs zrv on it
        with build_args(glb, armature, output) and the map and extra options;
        every line zrv prints is a report."""
        armature = common.target_armature(context)
        if armature is None:
            self.report({'ERROR'}, common.NO_ARMATURE)
            return {'CANCELLED'}, None
        output = os.path.abspath(bpy.path.abspath(self.filepath))
        try:
            zrv_path = common.zrv_path()
            if action is not None:
                action = action(armature)
            else:
                common.deformed_meshes(context, armature)  # a rig needs a mesh
            with tempfile.TemporaryDirectory(prefix="zoravel-") as tmp:
                glb = os.path.join(tmp, "armature.glb")
                args = build_args(glb, armature, output) + self.zrv_args(armature, output)
                common.export_gltf(context, armature, glb, self.deform_bones_only, action)
                code, lines = zrv.run(zrv_path, args)
                lines = common.with_budget_hint(lines, self.deform_bones_only)
                common.report_lines(self, lines, glb, f"armature '{armature.name}'")
        except (zrv.ZrvMissing, ValueError, OSError, RuntimeError) as e:
            self.report({'ERROR'}, str(e))
            return {'CANCELLED'}, None
        return ({'FINISHED'} if code == 0 else {'CANCELLED'}), armature


class ExportRig(bpy.types.Operator, _Export):
    """Export the selected armature and the meshes it deforms as a Zoravel rig blob (through zrv import)"""

    bl_idname = "export_scene.zoravel_rig"
    bl_label = "Export Zoravel rig"
    bl_options = {'PRESET'}

    filename_ext = ".zrv"
    filter_glob: bpy.props.StringProperty(default="*.zrv", options={'HIDDEN'})

    rig_version: bpy.props.EnumProperty(
        name="Rig version", default='3',
        items=[('3', "3", "Up to 8192 vertices and 64 parts"), ('2', "2", "Up to 4096 vertices in 18 parts")])
    max_vertices: bpy.props.IntProperty(
        name="Most vertices", default=0, min=0, max=8192,
        description="Simplify the mesh to at most this many vertices; 0: only past the rig version's limit")
    facing: bpy.props.EnumProperty(
        name="Facing", default='auto',
        description="Which way the character faces; it is turned to face the source skeleton's way",
        items=[('auto', "Automatic", "From its left and right joints"),
               ('+z', "-Y", "Blender's -Y (glTF +z): the front view looks at its face"),
               ('-z', "+Y", "Blender's +Y (glTF -z)"),
               ('+x', "+X", "Blender's +X"), ('-x', "-X", "Blender's -X")])
    report_details: bpy.props.BoolProperty(
        name="Report", default=True, description="Show what the importer did (zrv import --report)")

    def execute(self, context):
        def args(glb, armature, output):
            a = ["import", glb, "-o", output, "--rig-version", self.rig_version, "--facing", self.facing]
            if self.max_vertices:
                a += ["--max-vertices", str(self.max_vertices)]
            return a + (["--report"] if self.report_details else [])

        result, armature = self.run(context, args)
        if result == {'FINISHED'}:
            try:
                joint_map.remember_found(armature, common.package().Rig(bpy.path.abspath(self.filepath)))
            except (ImportError, OSError, ValueError) as e:  # the rig is written; only the panel misses it
                self.report({'WARNING'}, f"the joint map panel is not updated: {e}")
        return result


class ExportMotion(bpy.types.Operator, _Export):
    """Export the active action of the selected armature as a Zoravel motion file (through zrv motion)"""

    bl_idname = "export_scene.zoravel_motion"
    bl_label = "Export Zoravel motion"
    bl_options = {'PRESET'}

    filename_ext = ".zrvm"
    filter_glob: bpy.props.StringProperty(default="*.zrvm", options={'HIDDEN'})

    fps: bpy.props.FloatProperty(
        name="Frames per second", default=0, min=0, max=1000,
        description="Frames per second of the motion; 0: the scene's frame rate")

    def execute(self, context):
        def action(armature):
            data = armature.animation_data
            if data is None or data.action is None:
                raise ValueError(f"armature '{armature.name}' has no active action to export")
            return data.action

        def args(glb, armature, output):
            scene = context.scene
            fps = self.fps or scene.render.fps / scene.render.fps_base
            # The glTF file holds one clip: the action.
            return ["motion", glb, "-o", output, "--clip", "0", "--fps", repr(float(fps))]

        return self.run(context, args, action)[0]
