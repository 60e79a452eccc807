#include "gif.h"

#include <algorithm>

#include "file_io.h"

#if defined(ZRV_HAVE_GIF)
#include <gif_lib.h>
#endif

namespace zview {
namespace {

constexpr int kRed = 6, kGreen = 7, kBlue = 6;

int level(uint8_t v, int levels) { return (v * (levels - 1) + 127) / 255; }

}  // namespace

void GifFrames::add(const Image &frame, int delay_cs) {
    std::vector<unsigned char> idx((size_t)width_ * height_);
    for (size_t i = 0; i < idx.size(); ++i) {
        const uint8_t *p = &frame.rgb[3 * i];
        idx[i] = (unsigned char)((level(p[0], kRed) * kGreen + level(p[1], kGreen)) * kBlue + level(p[2], kBlue));
    }
    indices_.push_back(std::move(idx));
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
    GifColorType colours[256] = {};
    for (int r = 0; r < kRed; ++r)
        for (int g = 0; g < kGreen; ++g)
            for (int b = 0; b < kBlue; ++b) {
                GifColorType &c = colours[(r * kGreen + g) * kBlue + b];
                c.Red = (GifByteType)(r * 255 / (kRed - 1));
                c.Green = (GifByteType)(g * 255 / (kGreen - 1));
                c.Blue = (GifByteType)(b * 255 / (kBlue - 1));
            }
    ColorMapObject *map = GifMakeMapObject(256, colours);
    bool ok = map != nullptr;
    EGifSetGifVersion(gif, true);
    ok = ok && EGifPutScreenDesc(gif, width_, height_, 8, 0, map) == GIF_OK;
    // Loop for ever (the NETSCAPE2.0 application extension).
    const unsigned char loop[3] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK && EGifPutExtensionBlock(gif, 3, loop) == GIF_OK &&
         EGifPutExtensionTrailer(gif) == GIF_OK;
    for (size_t f = 0; ok && f < indices_.size(); ++f) {
        GraphicsControlBlock gcb = {};
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.DelayTime = delays_[f];
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        const size_t n = EGifGCBToExtension(&gcb, ext);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, (int)n, ext) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, width_, height_, false, nullptr) == GIF_OK;
        for (int y = 0; ok && y < height_; ++y)
            ok = EGifPutLine(gif, const_cast<GifPixelType *>(&indices_[f][(size_t)y * width_]), width_) == GIF_OK;
    }
    const int put_error = gif->Error;
    if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
    GifFreeMapObject(map);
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
