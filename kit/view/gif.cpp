#include "gif.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "file_io.h"

#if defined(ZRV_HAVE_GIF)
#include <gif_lib.h>
#endif

namespace zview {
namespace {

// The histogram keeps 6 bits of each channel: 262,144 cells, fine enough that
// two neighbouring greys of the floor never share one.
constexpr int kBits = 6;
constexpr uint32_t kCells = 1u << (3 * kBits);
constexpr size_t kColours = 256;

uint32_t cell_of(const uint8_t *p) {
    return (uint32_t)(p[0] >> (8 - kBits)) << (2 * kBits) | (uint32_t)(p[1] >> (8 - kBits)) << kBits |
           (uint32_t)(p[2] >> (8 - kBits));
}

// The pixels of one histogram cell: how many, and their mean colour.
struct Cell {
    uint32_t key = 0, count = 0;
    double mean[3] = {0, 0, 0};
};

// A run of cells [begin, end) that becomes one palette colour, sorted along
// `axis`, the channel where its colours spread most; splitting it at `split`
// lowers the summed squared error by `gain` (0 when it cannot be split).
struct Box {
    size_t begin, end, split = 0;
    double gain = 0;
};

// Squared error about the mean of cells with these sums (count, sum and sum
// of squares of each channel).
struct Sums {
    double n = 0, s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
    void add(const Cell &c, double sign) {
        n += sign * c.count;
        for (int k = 0; k < 3; ++k) s[k] += sign * c.count * c.mean[k], q[k] += sign * c.count * c.mean[k] * c.mean[k];
    }
    double error() const {
        double e = 0;
        for (int k = 0; k < 3; ++k) e += n > 0 ? q[k] - s[k] * s[k] / n : 0;
        return e;
    }
};

Box make_box(std::vector<Cell> &cells, size_t begin, size_t end) {
    Box b{begin, end};
    if (end - begin < 2) return b;
    Sums all;
    for (size_t i = begin; i < end; ++i) all.add(cells[i], 1);
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (all.q[k] - all.s[k] * all.s[k] / all.n > all.q[axis] - all.s[axis] * all.s[axis] / all.n) axis = k;
    // Ties broken by the cell's key, so the order (and the file) is the same everywhere.
    std::sort(cells.begin() + (ptrdiff_t)begin, cells.begin() + (ptrdiff_t)end, [axis](const Cell &x, const Cell &y) {
        return x.mean[axis] != y.mean[axis] ? x.mean[axis] < y.mean[axis] : x.key < y.key;
    });
    Sums left, right = all;
    const double whole = all.error();
    for (size_t i = begin; i + 1 < end; ++i) {
        left.add(cells[i], 1), right.add(cells[i], -1);
        const double gain = whole - left.error() - right.error();
        if (gain > b.gain) b.gain = gain, b.split = i + 1;
    }
    return b;
}

}  // namespace

IndexedFrame quantize_frame(const Image &frame) {
    const size_t pixels = (size_t)frame.width * frame.height;
    std::vector<int32_t> slot(kCells, -1);
    std::vector<Cell> cells;
    std::vector<double> sums;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t *p = &frame.rgb[3 * i];
        const uint32_t key = cell_of(p);
        if (slot[key] < 0) {
            slot[key] = (int32_t)cells.size();
            cells.push_back(Cell());
            cells.back().key = key;
        }
        Cell &c = cells[(size_t)slot[key]];
        ++c.count;
        for (int k = 0; k < 3; ++k) c.mean[k] += p[k];
    }
    for (Cell &c : cells)
        for (double &m : c.mean) m /= c.count;
    // Split the box whose split lowers the error most, until there are 256.
    std::vector<Box> boxes = {make_box(cells, 0, cells.size())};
    while (boxes.size() < kColours) {
        size_t best = 0;
        for (size_t b = 1; b < boxes.size(); ++b)
            if (boxes[b].gain > boxes[best].gain) best = b;
        if (!(boxes[best].gain > 0)) break;
        const Box whole = boxes[best];
        boxes[best] = make_box(cells, whole.begin, whole.split);
        boxes.push_back(make_box(cells, whole.split, whole.end));
    }
    IndexedFrame out;
    for (size_t b = 0; b < boxes.size(); ++b) {
        Sums sum;
        for (size_t i = boxes[b].begin; i < boxes[b].end; ++i) sum.add(cells[i], 1), slot[cells[i].key] = (int32_t)b;
        for (int k = 0; k < 3; ++k) out.palette.push_back((uint8_t)std::lround(sum.n > 0 ? sum.s[k] / sum.n : 0));
    }
    out.index.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) out.index[i] = (uint8_t)slot[cell_of(&frame.rgb[3 * i])];
    return out;
}

void GifFrames::add(const Image &frame, int delay_cs) {
    frames_.push_back(quantize_frame(frame));
    delays_.push_back(std::max(2, delay_cs));
}

#if defined(ZRV_HAVE_GIF)

bool gif_available() { return true; }

namespace {
int to_memory(GifFileType *gif, const GifByteType *data, int size) {
    auto *out = static_cast<std::vector<unsigned char> *>(gif->UserData);
    out->insert(out->end(), data, data + size);
    return size;
}
}  // namespace

std::string GifFrames::write(const std::string &path) const {
    std::vector<unsigned char> bytes;
    int err = 0;
    GifFileType *gif = EGifOpen(&bytes, to_memory, &err);
    if (gif == nullptr) return path + ": cannot start the GIF: " + GifErrorString(err);
    // Each frame carries its own colour table; the screen has none.
    bool ok = true;
    EGifSetGifVersion(gif, true);
    ok = ok && EGifPutScreenDesc(gif, width_, height_, 8, 0, nullptr) == GIF_OK;
    // Loop for ever (the NETSCAPE2.0 application extension).
    const unsigned char loop[3] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK && EGifPutExtensionBlock(gif, 3, loop) == GIF_OK &&
         EGifPutExtensionTrailer(gif) == GIF_OK;
    for (size_t f = 0; ok && f < frames_.size(); ++f) {
        const IndexedFrame &frame = frames_[f];
        // A colour table holds a power of two colours, at least 2.
        int size = 2;
        while (size * 3 < (int)frame.palette.size()) size *= 2;
        GifColorType colours[256] = {};
        for (size_t c = 0; c < frame.palette.size() / 3; ++c)
            colours[c] = {frame.palette[3 * c], frame.palette[3 * c + 1], frame.palette[3 * c + 2]};
        ColorMapObject *map = GifMakeMapObject(size, colours);
        GraphicsControlBlock gcb = {};
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.DelayTime = delays_[f];
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        const size_t n = EGifGCBToExtension(&gcb, ext);
        ok = map != nullptr && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, (int)n, ext) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, width_, height_, false, map) == GIF_OK;
        GifFreeMapObject(map);
        for (int y = 0; ok && y < height_; ++y)
            ok = EGifPutLine(gif, const_cast<GifPixelType *>(&frame.index[(size_t)y * width_]), width_) == GIF_OK;
    }
    const int put_error = gif->Error;
    if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
    if (!ok) return path + ": cannot encode the GIF: " + GifErrorString(put_error ? put_error : err);
    std::string error;
    return zkit::write_file(path, bytes.data(), bytes.size(), error) ? "" : error;
}

#else

bool gif_available() { return false; }

std::string GifFrames::write(const std::string &path) const {
    return path + ": this build writes no GIF pictures (giflib is not available for it)";
}

#endif

}  // namespace zview
