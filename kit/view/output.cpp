/*
 * Writes the viewer's output files: a contact-sheet picture, one mesh as Wavefront OBJ text, and
 * raw bytes. The ZRV_DEMO_PNG define picks the sheet encoder at build time. With it, lodepng
 * encodes the RGB image as PNG. Without it, a 24-bit BMP is assembled by hand with the
 * little-endian helpers. Each writer builds the whole file in memory and then hands it to
 * zkit::write_file, returning "" on success or the error text.
 */
#include "output.h"

#include <cstdio>

#include "file_io.h"

#if defined(ZRV_DEMO_PNG)
#include <lodepng.h>
#endif

namespace zview {


#if defined(ZRV_DEMO_PNG)

const char *sheet_extension() { return "png"; }
const char *sheet_format() { return "PNG"; }

std::string write_sheet(const std::string &path, const Image &img) {
    std::vector<unsigned char> png;
    // Image stores 3 bytes per pixel with the top row first, which is the layout LCT_RGB at 8 bits
    // expects, so no reordering is needed.
    unsigned err = lodepng::encode(png, img.rgb, (unsigned)img.width, (unsigned)img.height, LCT_RGB, 8);
    if (err) return "cannot encode " + path + ": " + lodepng_error_text(err);
    return write_bytes(path, png);
}

#else

const char *sheet_extension() { return "bmp"; }
const char *sheet_format() { return "BMP"; }

namespace {
// Appends the low 16 bits, low byte first; for example 0x1234 gives 0x34 and then 0x12.
void le16(std::vector<uint8_t> &o, uint32_t v) {
    o.push_back((uint8_t)v);
    o.push_back((uint8_t)(v >> 8));
}
void le32(std::vector<uint8_t> &o, uint32_t v) {
    le16(o, v & 0xFFFF);
    le16(o, v >> 16);
}
}  // namespace

// 24-bit uncompressed BMP: rows bottom-up, BGR, each row padded to 4 bytes.
std::string write_sheet(const std::string &path, const Image &img) {
    // Each row's byte count is rounded up to a multiple of 4; for example, width 5 gives 15 + 3 =
    // 18, and 18 & ~3 = 16.
    const uint32_t row = (uint32_t)(img.width * 3 + 3) & ~3u;
    const uint32_t pixels = row * (uint32_t)img.height;
    std::vector<uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    // The file size is the 54 header bytes (a 14-byte file header plus the 40-byte info header)
    // plus the padded pixel data. The next field is reserved, and the one after it is the offset
    // of the pixels.
    le32(out, 54 + pixels);
    le32(out, 0);
    le32(out, 54);
    le32(out, 40);  // BITMAPINFOHEADER
    le32(out, (uint32_t)img.width);
    // A positive height declares bottom-up rows, which is why the loop below starts at the last
    // image row.
    le32(out, (uint32_t)img.height);
    // One colour plane, 24 bits per pixel.
    le16(out, 1);
    le16(out, 24);
    le32(out, 0);  // no compression
    le32(out, pixels);
    le32(out, 2835);  // 72 dpi
    le32(out, 2835);
    // Zero palette entries, so no colour table sits between the header and the pixels.
    le32(out, 0);
    le32(out, 0);
    for (int y = img.height - 1; y >= 0; --y) {
        const uint8_t *p = &img.rgb[3 * (size_t)y * img.width];
        for (int x = 0; x < img.width; ++x, p += 3) {
            // BMP stores each pixel as blue, green, red, the reverse of Image's order.
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
        }
        // Zero bytes fill the row from width * 3 up to the padded length.
        for (uint32_t k = (uint32_t)img.width * 3; k < row; ++k) out.push_back(0);
    }
    return write_bytes(path, out);
}

#endif

// verts holds 6 floats per vertex, position then normal, so both the "v" and "vn" loops read the
// same stride with different offsets.
std::string write_obj(const std::string &path, const float *verts, uint32_t vertex_count,
                      const std::vector<uint32_t> &triangles, const std::string &comment) {
    std::string text = "# " + comment + "\n";
    char line[128];
    for (uint32_t i = 0; i < vertex_count; ++i) {
        std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", verts[6 * i], verts[6 * i + 1], verts[6 * i + 2]);
        text += line;
    }
    for (uint32_t i = 0; i < vertex_count; ++i) {
        std::snprintf(line, sizeof line, "vn %.6f %.6f %.6f\n", verts[6 * i + 3], verts[6 * i + 4], verts[6 * i + 5]);
        text += line;
    }
    // OBJ counts vertices from 1; the same index names the position and the normal.
    for (size_t k = 0; k + 2 < triangles.size(); k += 3) {
        // The loop condition drops a trailing group of one or two indices that does not form a
        // whole triangle.
        unsigned a = triangles[k] + 1, b = triangles[k + 1] + 1, c = triangles[k + 2] + 1;
        std::snprintf(line, sizeof line, "f %u//%u %u//%u %u//%u\n", a, a, b, b, c, c);
        text += line;
    }
    std::string error;
    return zkit::write_file(path, text.data(), text.size(), error) ? "" : error;
}

std::string write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::string error;
    return zkit::write_file(path, bytes.data(), bytes.size(), error) ? "" : error;
}

}  // namespace zview
