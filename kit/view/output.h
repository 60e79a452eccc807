// Picture and mesh files of the host-side viewer (demo and `zrv render`): the
// contact sheet (PNG through lodepng on Linux, an uncompressed BMP on Windows,
// where Debian ships no PNG library for mingw), the skinned mesh of one frame
// as a Wavefront OBJ, and raw bytes. Every file goes out whole through
// zkit::write_file: a failed write leaves the old file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render.h"

namespace zview {

// File name extension of the pictures this build writes ("png" or "bmp").
const char *sheet_extension();
// The name of that format for messages ("PNG" or "BMP").
const char *sheet_format();

// Each returns an empty string on success, else a one-line reason.
std::string write_sheet(const std::string &path, const Image &img);
std::string write_obj(const std::string &path, const float *verts, uint32_t vertex_count,
                      const std::vector<uint32_t> &triangles, const std::string &comment);
std::string write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace zview
