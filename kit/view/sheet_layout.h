// Layout of the demo's contact sheet, shared with its test: up to eight
// evenly spaced frames, four to a row.
#pragma once

#include <algorithm>

namespace zview {

constexpr int kTileWidth = 256, kTileHeight = 320;
constexpr int kMaxTiles = 8, kMaxColumns = 4;

struct SheetLayout {
    int tiles, columns, rows, width, height;
};

// The sheet of `frames` frames in tiles of tile_w x tile_h pixels.
inline SheetLayout sheet_layout(int frames, int tile_w = kTileWidth, int tile_h = kTileHeight) {
    SheetLayout s;
    s.tiles = std::min(frames, kMaxTiles);
    s.columns = std::min(s.tiles, kMaxColumns);
    s.rows = (s.tiles + s.columns - 1) / s.columns;
    s.width = s.columns * tile_w;
    s.height = s.rows * tile_h;
    return s;
}

// The frame shown in tile k: the first and the last frame and evenly spaced
// ones between them.
inline int tile_frame(const SheetLayout &s, int frames, int k) {
    if (s.tiles < 2) return 0;
    return (int)((2LL * k * (frames - 1) + (s.tiles - 1)) / (2LL * (s.tiles - 1)));
}

}  // namespace zview
