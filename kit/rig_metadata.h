// The metadata block that importers put in a rig blob's extra section.
//
// The extra section's bytes belong to the host: the library only checks that
// the section lies inside the blob. `zrv import` fills it with this block so
// that a host (and `zrv info`) can tell bones by name and knows the body
// region of every part, which the part map does not say for extra parts (their
// entry is always 0). Blobs without the block are as valid and as usable.
//
// Layout (every number a little-endian uint32, no alignment, no padding):
//
//   0  magic      "ZRVM" (the four bytes)
//   4  version    1
//   8  size       bytes of the whole block, this header included
//  12  chunks     number of chunks that follow
//  16  chunk...   tag (four ASCII bytes), count, bytes (of the payload), payload
//
// Chunks (a reader skips tags it does not know, by their byte size):
//   "NAME"  count = bone count; payload: per bone, a length and that many
//           UTF-8 bytes (no terminator; length 0 for an unnamed bone)
//   "REGN"  count = part count; payload: per part, its body region, the
//           source joint (0..17) whose bone moves it
//   "TOOL"  count = byte length; payload: the producer, as text
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkit {

struct RigMetadata {
    std::string tool;                     // producer ("" when absent)
    std::vector<std::string> bone_names;  // empty when absent
    std::vector<uint32_t> part_regions;   // empty when absent
};

// The block for `m`; chunks that would be empty are left out.
std::vector<uint8_t> encode_metadata(const RigMetadata &m);

// Reads a block from the start of the extra section `data` (`size` bytes).
// Never reads outside [data, data + size). False, with `m` left empty, when
// the section does not start with the magic or the block is damaged in any
// way (sizes that reach past the block or the section, a count its payload
// cannot hold, trailing bytes inside a chunk, an unknown block version);
// `why` then says which.
bool decode_metadata(const uint8_t *data, size_t size, RigMetadata &m, std::string *why = nullptr);

// The parts as `zrv info` and `zrv import --report` list them, "0:24 3:24
// 18:70(j0)": part:vertices for every part that has vertices, and after an
// extra part (18 on) its body region, when `regions` (one per part) is known.
std::string part_list(const std::vector<std::vector<uint32_t>> &parts, const std::vector<uint32_t> &regions);
// What part_list's entries mean, for the line that shows them.
constexpr const char *kPartListLegend = "part:vertices, (jK) the body region of an extra part";

}  // namespace zkit
