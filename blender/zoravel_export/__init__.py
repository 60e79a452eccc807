"""Zoravel for Blender: exports an armature with its skinned meshes as a
Zoravel rig blob and its active action as a motion file, both through zrv
(Blender's glTF exporter writes a temporary file that `zrv import` or `zrv
motion` reads), and imports a rig blob back as an armature and a mesh to see
what the library will skin.

Operators (each usable from a script with only `filepath`):
  bpy.ops.export_scene.zoravel_rig(filepath="character.zrv")
  bpy.ops.export_scene.zoravel_motion(filepath="walk.zrvm")
  bpy.ops.import_scene.zoravel_rig(filepath="character.zrv")
Every line zrv prints becomes a report (info, or a warning or an error).
"""

bl_info = {
    "name": "Zoravel rig and motion",
    "author": "the Zoravel developers",
    "version": (2, 0, 2),
    "blender": (3, 4, 0),
    "location": "File > Export > Zoravel rig (.zrv) / Zoravel motion (.zrvm); File > Import > Zoravel rig (.zrv); "
                "Properties > Armature > Zoravel joint map",
    "description": "Export an armature and its skinned meshes as a Zoravel rig and its action as a motion (through "
                   "zrv); import a rig to check it",
    "category": "Import-Export",
}

import bpy

from . import export, import_rig, joint_map


class ZoravelPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    zrv_path: bpy.props.StringProperty(
        name="zrv", subtype='FILE_PATH', default="",
        description="The zrv command line (build/linux/zrv after a build, or bin/zrv where it was installed); "
                    "empty: zrv on PATH")
    library_path: bpy.props.StringProperty(
        name="Library", subtype='FILE_PATH', default="",
        description="libzoravel.so.2 for importing rigs; empty: ZORAVEL_LIBRARY, the one inside the add-on, "
                    "the system's, then the one beside zrv")

    def draw(self, context):
        self.layout.prop(self, "zrv_path")
        self.layout.prop(self, "library_path")


def _export_menu(self, context):
    self.layout.operator(export.ExportRig.bl_idname, text="Zoravel rig (.zrv)")
    self.layout.operator(export.ExportMotion.bl_idname, text="Zoravel motion (.zrvm)")


def _import_menu(self, context):
    self.layout.operator(import_rig.ImportRig.bl_idname, text="Zoravel rig (.zrv)")


_classes = (ZoravelPreferences, joint_map.JointMap, joint_map.DetectJointMap, joint_map.JointMapPanel,
            export.ExportRig, export.ExportMotion, import_rig.ImportRig)


def register():
    for cls in _classes:
        bpy.utils.register_class(cls)
    bpy.types.Armature.zoravel_joint_map = bpy.props.PointerProperty(type=joint_map.JointMap)
    bpy.types.TOPBAR_MT_file_export.append(_export_menu)
    bpy.types.TOPBAR_MT_file_import.append(_import_menu)


def unregister():
    bpy.types.TOPBAR_MT_file_import.remove(_import_menu)
    bpy.types.TOPBAR_MT_file_export.remove(_export_menu)
    del bpy.types.Armature.zoravel_joint_map
    for cls in reversed(_classes):
        bpy.utils.unregister_class(cls)
