// The reader for Inter-Quake Model files (IQM, version 2), in this process:
// a small, fully documented little-endian format of joints, meshes and
// animations that assimp reads without its bones.
//
// Every count and offset of the header is held against the file's size
// (64-bit sums and divisions, so an offset near 2^32 cannot wrap) before
// anything is allocated, and every link (a joint's parent, a name in the
// text block, a triangle's vertex, a blend index's joint, a pose's frame
// values) against what it names; any breach is one error line.
//
// IQM is Z-up (x right, y forward, z up) and winds front faces clockwise.
// The scene is Y-up with counter-clockwise fronts, so every vector goes
// through (x, y, z) -> (x, z, -y), a quarter turn about +x (the turn a Z-up
// file gets from the assimp reader), every local transform L through that
// turn's conjugation, and each triangle's last two corners swap. Joints
// become nodes with their rest transforms; one skin lists them all, bound
// at that rest (IQM meshes are given in it); each animation becomes a clip
// with a translation, rotation and scale channel per joint, a key per frame
// at the animation's frame rate. A file of joints and animations without a
// mesh (a character's clips kept apart from it) reads as such.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scene.h"

namespace zimport {

// Fills `scene` from an IQM file's bytes. False with `error` = "<name>: <one
// line>". Problems in the animations alone fail only what uses clips
// (scene.clip_error), as with the other readers.
bool read_iqm(const std::vector<uint8_t> &bytes, const std::string &name, Scene &scene, std::string &error);

// An IQM animation file that carries poses but no joints (a game keeps its
// character's animations apart from the model that holds the joints), played
// on `model`'s joints: `scene` becomes `model` with the file's animations as
// its clips. Such files name no joints, so pose j drives the model's joint j
// (its first skin's order, an IQM model's file order), and they must agree in
// count and in every pose's parent; the first disagreement is the error.
bool read_iqm_animations(const std::vector<uint8_t> &bytes, const std::string &name, const Scene &model, Scene &scene,
                         std::string &error);

}  // namespace zimport
