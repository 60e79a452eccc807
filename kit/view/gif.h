// Animated GIF pictures through Debian's giflib (libgif-dev): the frames of
// `zrv render --gif`. Each frame is mapped onto one fixed 252-colour palette
// (6 x 7 x 6 levels of red, green, blue), so nothing depends on the frames'
// order and the file is the same on every run. Not available where giflib is
// not (the Windows build): gif_available() says so.
#pragma once

#include <string>
#include <vector>

#include "render.h"

namespace zview {

bool gif_available();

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
    std::vector<std::vector<unsigned char>> indices_;
    std::vector<int> delays_;
};

}  // namespace zview
