/*
 * Tells a model file's format from its bytes alone. Each fixed signature in the table is tried at
 * offset 0. Failing that, text formats are looked for after an optional UTF-8 byte order mark and
 * leading blanks. Anything left is named XML, text or binary data. Common non-model files map to
 * Reader::none with a name, so the caller can say what the file is.
 */
#include "model_format.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zimport {
namespace {

// True only when all of `s` fits at `at`, so a file shorter than a signature never matches and
// memcmp stays within the buffer.
bool starts(const std::vector<uint8_t> &b, size_t at, const char *s) {
    const size_t n = std::strlen(s);
    return b.size() >= at + n && std::memcmp(b.data() + at, s, n) == 0;
}
// `s` anywhere in the first `within` bytes.
bool near_start(const std::vector<uint8_t> &b, const char *s, size_t within = 4096) {
    // The search covers min(size, within) bytes, so a 100-byte file is searched whole, and a match
    // crossing the bound is not found.
    const size_t n = std::strlen(s), end = std::min(b.size(), within);
    return std::search(b.begin(), b.begin() + (ptrdiff_t)end, s, s + n) != b.begin() + (ptrdiff_t)end;
}

struct Magic {
    const char *bytes;  // at offset 0
    Reader reader;
    const char *name, *hint;
};
// Model formats first, then common files that are not models, to name them.
const Magic kMagic[] = {
    {"glTF", Reader::gltf, "glTF binary", ""},
    {"Kaydara FBX Binary", Reader::assimp, "FBX", "fbx"},
    {"xof ", Reader::assimp, "DirectX", "x"},
    {"BB3D", Reader::assimp, "B3D", "b3d"},
    {"MS3D000000", Reader::assimp, "MS3D", "ms3d"},
    {"INTERQUAKEMODEL", Reader::iqm, "IQM", ""},  // our own reader: assimp's has no bones or animations
    {"MD5Version", Reader::assimp, "MD5", "md5mesh"},
    {"HIERARCHY", Reader::assimp, "BVH", "bvh"},
    {"\x89PNG", Reader::none, "PNG", ""},
    {"\xff\xd8\xff", Reader::none, "JPEG", ""},
    {"GIF8", Reader::none, "GIF", ""},
    {"%PDF", Reader::none, "PDF", ""},
    {"PK\x03\x04", Reader::none, "a ZIP archive", ""},
    {"\x1f\x8b", Reader::none, "gzip data", ""},
    {"\x7f" "ELF", Reader::none, "a program", ""},
    {"ZRV2", Reader::none, "a rig blob", ""},
    {"BLENDER", Reader::none, "a Blender file; export FBX or glTF from it", ""},
};

}  // namespace

ModelFormat detect_format(const std::vector<uint8_t> &b) {
    if (b.empty()) return {Reader::none, "an empty file", ""};
    // Entries are tried in table order and the first match wins.
    for (const Magic &m : kMagic)
        if (starts(b, 0, m.bytes)) return {m.reader, m.name, m.hint};
    // Text formats: skip a byte order mark and leading blanks.
    size_t at = starts(b, 0, "\xef\xbb\xbf") ? 3 : 0;
    while (at < b.size() && (b[at] == ' ' || b[at] == '\t' || b[at] == '\r' || b[at] == '\n')) ++at;
    // A '{' as the first non-blank byte is taken as glTF JSON before any other text check.
    if (at < b.size() && b[at] == '{') return {Reader::gltf, "glTF", ""};
    if (starts(b, at, "; FBX") || near_start(b, "FBXHeaderExtension")) return {Reader::assimp, "FBX", "fbx"};
    // COLLADA is tried before Ogre XML; both need '<' first and their tag within the first 4096
    // bytes.
    if (starts(b, at, "<") && near_start(b, "<COLLADA")) return {Reader::assimp, "COLLADA", "dae"};
    if (starts(b, at, "version 1") && near_start(b, "nodes")) return {Reader::assimp, "SMD", "smd"};
    if (starts(b, at, "<") && near_start(b, "<mesh")) return {Reader::assimp, "Ogre XML", "mesh.xml"};
    const size_t probe = std::min<size_t>(b.size(), 4096);
    size_t printable = 0;
    // Bytes from 0x80 up count as printable so UTF-8 passes; the probe starts at byte 0, so a byte
    // order mark is counted too.
    for (size_t i = 0; i < probe; ++i) printable += (b[i] >= 0x20 && b[i] < 0x7f) || b[i] == '\n' || b[i] == '\r' || b[i] == '\t' || b[i] >= 0x80;
    // Any other '<' start is XML, whatever its bytes.
    if (starts(b, at, "<")) return {Reader::none, "XML", ""};
    // Only when every probed byte passes, e.g. 4096 of 4096, is it text; one control byte makes it
    // binary data.
    if (printable == probe) return {Reader::none, "text", ""};
    return {Reader::none, "binary data", ""};
}

}  // namespace zimport
