// corpus_writer.h - builds a conformance corpus file (format in
// corpus_format.h): shared input bytes in a pool, then calls that refer to
// them, patch them or carry their own bytes. Used by gen_corpus.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus_format.h"
#include "file_io.h"

namespace zcorpus {


// One patch overwrites the four bytes at offset in the host's copy of a pool item with value,
// stored little-endian like every number in the file.
struct Patch {
    uint32_t offset, value;
};

// Holds the file in two halves: pool items that many calls share, and call records already
// serialised by Call destructors, which also keep call_count in step with the records.
struct Corpus {
    std::vector<std::vector<uint8_t>> pool;
    std::vector<uint8_t> calls;
    uint32_t call_count = 0;

    // Copies the bytes and returns the new item's position, the index a ZC_POOL buffer names.
    // Adding the same bytes twice gives two separate items.
    uint32_t add_pool(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        pool.emplace_back(p, p + n);
        return (uint32_t)pool.size() - 1;
    }

    // Assembles the whole file in memory in corpus_format.h order: eight magic characters without
    // their terminator, pool count, each item as length then bytes, then call count and call
    // records. The summary is printed only when the write succeeded.
    bool write(const char *path) const {
        std::vector<uint8_t> out;
        // Writing the low byte first makes every number little-endian, whatever the byte order of
        // the machine running the generator.
        auto u32 = [&](uint32_t v) {
            for (int k = 0; k < 4; ++k) out.push_back((uint8_t)(v >> (8 * k)));
        };
        out.insert(out.end(), ZC_MAGIC, ZC_MAGIC + 8);
        u32((uint32_t)pool.size());
        for (const auto &item : pool) {
            u32((uint32_t)item.size());
            out.insert(out.end(), item.begin(), item.end());
        }
        u32(call_count);
        out.insert(out.end(), calls.begin(), calls.end());
        std::string error;
        if (!zkit::write_file(path, out.data(), out.size(), error)) {
            std::fprintf(stderr, "gen_corpus: %s\n", error.c_str());
            return false;
        }
        std::printf("gen_corpus: %u calls, %zu pool items, %zu bytes -> %s\n", call_count,
                    pool.size(), out.size(), path);
        return true;
    }
};

// Builds one call; the destructor appends it to the corpus.
class Call {
  public:
    Call(Corpus &c, uint32_t op, std::string label) : corpus_(c), op_(op), label_(std::move(label)) {}
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    // Serialises the call when it goes out of scope: a temporary lands at the end of its
    // statement, a named Call at the end of its block. Calls therefore appear in destruction
    // order. Buffers were encoded into bufs_ as they were added, so their order is argument order.
    ~Call() {
        std::vector<uint8_t> &o = corpus_.calls;
        put(o, op_);
        put(o, (uint32_t)label_.size());
        o.insert(o.end(), label_.begin(), label_.end());
        put(o, nbuf_);
        o.insert(o.end(), bufs_.begin(), bufs_.end());
        put(o, (uint32_t)scalars_.size());
        for (uint32_t s : scalars_) put(o, s);
        ++corpus_.call_count;
    }

    Call &null() {
        head(ZC_NULL, 0);
        return *this;
    }
    // Inline bytes go into this call's own record, after kind, shift and length, not into the
    // pool.
    Call &bytes(const void *data, size_t n, uint32_t shift = 0) {
        head(ZC_INLINE, shift);
        put(bufs_, (uint32_t)n);
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bufs_.insert(bufs_.end(), p, p + n);
        return *this;
    }
    Call &floats(const std::vector<float> &v, uint32_t shift = 0) {
        return bytes(v.data(), 4 * v.size(), shift);
    }
    // Names pool item index; len may differ from the item's size, and the host zero-fills past the
    // item's end.
    Call &pool(uint32_t index, uint32_t len, const std::vector<Patch> &patches = {},
               uint32_t shift = 0) {
        head(ZC_POOL, shift);
        put(bufs_, index);
        put(bufs_, len);
        put(bufs_, (uint32_t)patches.size());
        for (const Patch &p : patches) {
            // Testing len < 4 first keeps len - 4 from wrapping. Each patch must lie wholly inside
            // the first len bytes: with len 8, offset 4 passes and offset 5 stops the generator.
            if (len < 4 || p.offset > len - 4) {
                std::fprintf(stderr, "gen_corpus: patch at %u outside %u bytes in \"%s\"\n", p.offset, len,
                             label_.c_str());
                std::exit(1);
            }
            put(bufs_, p.offset), put(bufs_, p.value);
        }
        return *this;
    }
    Call &out(uint32_t len, uint32_t shift = 0) {
        head(ZC_OUT, shift);
        put(bufs_, len);
        return *this;
    }
    // Target is a position among this call's buffers, nulls included, and the shift is always 0.
    Call &alias(uint32_t target, uint32_t offset, uint32_t len) {
        head(ZC_ALIAS, 0);
        put(bufs_, target), put(bufs_, offset), put(bufs_, len);
        return *this;
    }
    Call &scalar(uint32_t v) {
        scalars_.push_back(v);
        return *this;
    }

  private:
    static void put(std::vector<uint8_t> &o, uint32_t v) {
        for (int k = 0; k < 4; ++k) o.push_back((uint8_t)(v >> (8 * k)));
    }
    // Every buffer starts with kind and shift, and null buffers are counted too, so the positions
    // alias refers to match argument positions.
    void head(uint32_t kind, uint32_t shift) {
        put(bufs_, kind);
        put(bufs_, shift);
        ++nbuf_;
    }

    Corpus &corpus_;
    uint32_t op_;
    std::string label_;
    uint32_t nbuf_ = 0;
    std::vector<uint8_t> bufs_;
    std::vector<uint32_t> scalars_;
};

}  // namespace zcorpus
