// Animated GIF pictures through Debian's giflib (libgif-dev): the frames of
// `zrv render --gif`. Each frame gets its own palette of up to 256 colours,
// cut from the frame's own colours (quantize_frame), so the floor's greys and
// the shadows keep their colour instead of snapping to a fixed grid of
// levels; nothing depends on the frames' order and the file is the same on
// every run. Not available where giflib is not (the Windows build):
// gif_available() says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render.h"

namespace zview {

bool gif_available();

// A frame as a GIF holds it: an index per pixel into its own palette.
struct IndexedFrame {
    std::vector<uint8_t> palette;  // 3 bytes (r, g, b) per colour, at most 256 colours
    std::vector<uint8_t> index;    // one per pixel, row-major
};

// The frame's colours cut into at most 256 boxes (each split where it most
// lowers the squared error), every pixel given its box's mean colour.
IndexedFrame quantize_frame(const Image &frame);

class GifFrames {
public:
    GifFrames(int width, int height) : width_(width), height_(height) {}
    // Adds a frame of the animation's size, shown for `delay_cs` hundredths of a second.
    void add(const Image &frame, int delay_cs);
    size_t count() const { return delays_.size(); }
    // Encodes the looping animation and writes it whole; "" or a one-line reason.
    std::string write(const std::string &path) const;

private:
    int width_, height_;
    std::vector<IndexedFrame> frames_;
    std::vector<int> delays_;
};

}  // namespace zview
