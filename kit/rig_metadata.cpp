/*
 * Builds and parses the host metadata block kept in a rig blob's extra section, and formats the
 * part summary line. encode_metadata writes a 16-byte header and then NAME, REGN and TOOL chunks
 * through put and put_chunk. decode_metadata walks the same layout with Cursor, whose reads refuse
 * to pass its end, and sends every failure through no, so the caller's struct ends up empty.
 */
#include "rig_metadata.h"

#include "zoravel.h"

namespace zkit {
namespace {

constexpr char kMagic[4] = {'Z', 'R', 'V', 'M'};
constexpr uint32_t kVersion = 1, kHeader = 16;

// Appends v low byte first, so 0x01020304 becomes 04 03 02 01 whatever the host byte order.
void put(std::vector<uint8_t> &out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back((uint8_t)(v >> (8 * k)));
}
void put_chunk(std::vector<uint8_t> &out, const char tag[4], uint32_t count, const std::vector<uint8_t> &payload) {
    out.insert(out.end(), tag, tag + 4);
    put(out, count);
    put(out, (uint32_t)payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

// A cursor over [p, end): every read tests what is left first.
struct Cursor {
    const uint8_t *p, *end;
    size_t left() const { return (size_t)(end - p); }
    bool u32(uint32_t &v) {
        if (left() < 4) return false;
        v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        p += 4;
        return true;
    }
    bool bytes(size_t n, std::string &s) {
        if (left() < n) return false;
        s.assign(reinterpret_cast<const char *>(p), n);
        p += n;
        return true;
    }
};

// Single exit for every decode failure: it clears m so a caller never sees a half-filled struct,
// and it leaves why alone when it is null.
bool no(std::string *why, const char *text, RigMetadata &m) {
    if (why) *why = text;
    m = RigMetadata();
    return false;
}

}  // namespace

std::vector<uint8_t> encode_metadata(const RigMetadata &m) {
    std::vector<uint8_t> chunks, payload;
    uint32_t count = 0;
    if (!m.bone_names.empty()) {
        for (const std::string &n : m.bone_names) {
            put(payload, (uint32_t)n.size());
            payload.insert(payload.end(), n.begin(), n.end());
        }
        put_chunk(chunks, "NAME", (uint32_t)m.bone_names.size(), payload), ++count;
    }
    if (!m.part_regions.empty()) {
        payload.clear();
        for (uint32_t r : m.part_regions) put(payload, r);
        put_chunk(chunks, "REGN", (uint32_t)m.part_regions.size(), payload), ++count;
    }
    if (!m.tool.empty()) {
        payload.assign(m.tool.begin(), m.tool.end());
        put_chunk(chunks, "TOOL", (uint32_t)m.tool.size(), payload), ++count;
    }
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    put(out, kVersion);
    // The size word counts the header too: one bone named "hip" gives a 19-byte NAME chunk (12 + 4
    // + 3) and a size of 35.
    put(out, kHeader + (uint32_t)chunks.size());
    put(out, count);
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

bool decode_metadata(const uint8_t *data, size_t size, RigMetadata &m, std::string *why) {
    m = RigMetadata();
    // The size test comes before the magic test, so the magic bytes and the three header words
    // read below are always inside the section.
    if (!data || size < kHeader) return no(why, "no metadata block (the extra section is shorter than its header)", m);
    for (int k = 0; k < 4; ++k)
        if (data[k] != (uint8_t)kMagic[k]) return no(why, "no metadata block (the extra section does not start with ZRVM)", m);
    Cursor c{data + 4, data + size};
    uint32_t version = 0, block = 0, chunks = 0;
    c.u32(version), c.u32(block), c.u32(chunks);
    if (version != kVersion) return no(why, "metadata block of an unknown version", m);
    if (block < kHeader || block > size) return no(why, "metadata block size reaches past the extra section", m);
    // Bytes after the block but inside the section are outside the cursor from here on and are
    // never looked at.
    c.end = data + block;
    RigMetadata r;
    for (uint32_t i = 0; i < chunks; ++i) {
        std::string tag;
        uint32_t count = 0, bytes = 0;
        if (!c.bytes(4, tag) || !c.u32(count) || !c.u32(bytes)) return no(why, "metadata chunk header cut short", m);
        if (bytes > c.left()) return no(why, "metadata chunk reaches past the block", m);
        Cursor in{c.p, c.p + bytes};
        // The outer cursor always skips the whole payload, so parsing a chunk cannot shift where
        // the next chunk starts.
        c.p += bytes;
        if (tag == "NAME") {
            // Each entry needs at least its 4-byte length, so a count above bytes / 4 cannot fit;
            // the per-entry reads still catch lengths that run past the chunk.
            if (count > bytes / 4) return no(why, "metadata NAME count too large for its payload", m);
            for (uint32_t k = 0; k < count; ++k) {
                uint32_t n = 0;
                std::string s;
                if (!in.u32(n) || !in.bytes(n, s)) return no(why, "metadata NAME entry reaches past its chunk", m);
                // A repeated NAME or REGN chunk appends to the earlier entries, while a repeated
                // TOOL chunk replaces the text.
                r.bone_names.push_back(std::move(s));
            }
        } else if (tag == "REGN") {
            if (count != bytes / 4 || bytes % 4) return no(why, "metadata REGN count does not match its payload", m);
            for (uint32_t k = 0, v = 0; k < count && in.u32(v); ++k) r.part_regions.push_back(v);
        } else if (tag == "TOOL") {
            if (count != bytes || !in.bytes(bytes, r.tool)) return no(why, "metadata TOOL count does not match its payload", m);
        } else {
            // continue also skips the trailing-bytes test below, which applies only to chunks
            // whose layout is known.
            continue;  // unknown chunk: skipped whole
        }
        if (in.left() != 0) return no(why, "metadata chunk has bytes its count does not account for", m);
    }
    if (c.left() != 0) return no(why, "metadata block has bytes after its last chunk", m);
    m = std::move(r);
    return true;
}

// Parts with no vertices are left out, and parts from index ZRV_PARTS_V2 on also show their region
// when regions has an entry for them, so sizes 24, 0, 0, 24 give "0:24 3:24".
std::string part_list(const std::vector<std::vector<uint32_t>> &parts, const std::vector<uint32_t> &regions) {
    std::string text;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (parts[k].empty()) continue;
        text += (text.empty() ? "" : " ") + std::to_string(k) + ":" + std::to_string(parts[k].size());
        if (k >= ZRV_PARTS_V2 && k < regions.size()) text += "(j" + std::to_string(regions[k]) + ")";
    }
    return text;
}

}  // namespace zkit
