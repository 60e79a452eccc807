/*
 * Turns a model's raw bytes and tinygltf's error text into short reasons before and after loading.
 * look_before_loading unwraps a binary glTF's JSON chunk when the bytes start with the glTF magic
 * and parses that JSON with nlohmann. It then checks asset.version, asset.minVersion and each
 * entry of extensionsRequired, returning the first reason found or an empty string. loader_message
 * and json_message reword library messages. All three pass their text through one_line, so a
 * reason never spans lines, holds control characters or runs past 200 characters plus "...".
 */
#include "gltf_messages.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zimport {
namespace {

using nlohmann::json;

// Little-endian regardless of host byte order; the caller makes sure four bytes are there.
uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Trailing line breaks, spaces and periods go first, then the text is cut at the first line break
// left: "Bad value.\nSecond line.\n" becomes "Bad value.".
std::string one_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    const size_t nl = s.find_first_of("\r\n");
    if (nl != std::string::npos) s.resize(nl);
    for (char &c : s)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

// Required extensions the importer honours by ignoring them: they change
// only how a model looks (materials, textures, lights) or add the VRM
// description the importer reads itself. Geometry encodings (Draco, meshopt,
// quantisation, instancing) and anything unknown are refused.
bool ignorable(const std::string &name) {
    // Prefixes are matched with rfind(p, 0) == 0, a starts-with test; names must match whole.
    static const char *const prefixes[] = {"KHR_materials_", "KHR_texture_", "EXT_texture_", "VRMC_"};
    static const char *const names[] = {"KHR_lights_punctual", "KHR_xmp_json_ld", "VRM"};
    for (const char *p : prefixes)
        if (name.rfind(p, 0) == 0) return true;
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

// "2.0" -> 2, 0; false unless it is <major>.<minor>.
bool version_of(const json &v, long &major, long &minor) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    char *end = nullptr;
    // "2.0" gives major 2 with end on '.', then minor 0 with end on the terminator; "2", "2." and
    // "2.0.1" all fail one of the two end checks.
    major = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '.') return false;
    const char *m = end + 1;
    minor = std::strtol(m, &end, 10);
    return end != m && *end == '\0';
}

// Strings come back in single quotes, other JSON values as their dump, so a number 2 reads as 2.
std::string quoted(const json &v) {
    return v.is_string() ? "'" + one_line(v.get<std::string>()) + "'" : one_line(v.dump());
}

}  // namespace

std::string json_message(const std::string &what) {
    std::string s = what;
    // Drops everything up to and including the first "] " of a tagged library message, keeping the
    // readable part.
    if (s.rfind("[json.exception.", 0) == 0 && s.find("] ") != std::string::npos) s = s.substr(s.find("] ") + 2);
    return one_line(s);
}

std::string look_before_loading(const std::vector<uint8_t> &bytes) {
    const char *text = reinterpret_cast<const char *>(bytes.data());
    size_t size = bytes.size();
    // Binary layout: magic, version and total length (12 bytes), then the first chunk's length and
    // type; the JSON chunk's data starts at byte 20.
    if (size >= 4 && std::memcmp(text, "glTF", 4) == 0) {
        // 12-byte header (magic, version, length), then the JSON chunk.
        if (size < 20) return "not a glTF file: the binary glTF header is cut short";
        const uint32_t version = le32(bytes.data() + 4), length = le32(bytes.data() + 8);
        if (version != 2) return "binary glTF version " + std::to_string(version) + "; this importer reads glTF 2.x (export as glTF 2.0)";
        const uint32_t chunk = le32(bytes.data() + 12);
        // The total length must not exceed the bytes present, the first chunk must be JSON, and
        // its length must fit after the 20 header bytes.
        if (length > size || std::memcmp(text + 16, "JSON", 4) != 0 || chunk > length - 20)
            return "not a glTF file: the binary glTF's length or its JSON chunk is damaged (cut short?)";
        text += 20;
        // Only the JSON chunk is parsed here; any binary chunk after it is left to the loader.
        size = chunk;
    }
    json doc;
    try {
        doc = json::parse(text, text + size);
    } catch (const std::exception &e) {
        return "not a glTF file: neither binary glTF nor JSON that parses (" + json_message(e.what()) + ")";
    }
    if (!doc.is_object()) return "not a glTF file: its JSON is not an object";
    long major = 0, minor = 0;
    const json *asset = doc.contains("asset") && doc["asset"].is_object() ? &doc["asset"] : nullptr;
    if (asset == nullptr || !asset->contains("version"))
        return "no asset.version: not a glTF 2.x file (export as glTF 2.0)";
    if (!version_of((*asset)["version"], major, minor) || major != 2)
        return "asset.version " + quoted((*asset)["version"]) + ": this importer reads glTF 2.x (export as glTF 2.0)";
    // A minVersion must be exactly 2.0, so "2.1" is refused even though asset.version "2.1"
    // passes.
    if (asset->contains("minVersion") &&
        (!version_of((*asset)["minVersion"], major, minor) || major != 2 || minor != 0))
        return "asset.minVersion " + quoted((*asset)["minVersion"]) +
               ": this importer reads glTF 2.0 and what it allows (export as glTF 2.0)";
    if (doc.contains("extensionsRequired")) {
        const json &required = doc["extensionsRequired"];
        if (!required.is_array()) return "extensionsRequired is not a list of names";
        for (const json &e : required) {
            if (!e.is_string()) return "extensionsRequired holds " + quoted(e) + ", not a name";
            if (!ignorable(e.get<std::string>()))
                return "required extension " + one_line(e.get<std::string>()) + " is not supported (export without it)";
        }
    }
    return "";
}

std::string loader_message(const std::string &err) {
    const std::string line = one_line(err);
    if (line.empty()) return "not a glTF file";
    // Matches words of tinygltf's messages to tell a JSON that does not parse from a damaged
    // binary frame.
    if (line.find("JSON") != std::string::npos && (line.find("parse") != std::string::npos || line.find("short") != std::string::npos))
        return "not a glTF file: its JSON does not parse";
    if (line.rfind("Invalid magic", 0) == 0 || line.rfind("Invalid glTF binary", 0) == 0)
        return "not a glTF file: the binary glTF's framing is damaged (cut short?)";
    std::string s = line;
    // Lowercases the first letter only when the second is not a capital, so "Invalid accessor"
    // becomes "invalid accessor" but "URI ..." stays.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = (char)(s[0] - 'A' + 'a');
    return "the glTF loader refused it: " + s;
}

}  // namespace zimport
