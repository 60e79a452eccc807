// Guarded test buffers: N bytes placed so that the byte just past the end (or,
// on request, the byte just before the start) is the first byte of a page the
// process may not touch. A call that reads or writes even one byte outside the
// N bytes faults at once instead of silently reading a neighbour's memory.
//
// Linux uses mmap + mprotect; Windows (and wine) VirtualAlloc + VirtualProtect.
// Both sides of the usable pages are always guarded; `Flush` picks which edge
// of the buffer touches its guard page exactly (the other edge is separated
// from its guard by the rest of a page).
//
//   zguard::Buffer b = zguard::Buffer::copy_of(blob.data(), blob.size());
//   zrv_validate(b.data(), b.size());          // faults on any overread
//
//   auto m = zguard::Buffer::of(std::vector<float>(12));  // typed: m.as<float>()
//   m.seal();                                  // now read-only: a write faults too
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zguard {

enum class Flush {
    End,    // the last byte is followed directly by an inaccessible page
    Start,  // the first byte is preceded directly by an inaccessible page
};

class Buffer {
public:
    Buffer() = default;

    // A buffer of exactly `size` bytes, zero-filled. size 0 is allowed: data()
    // then points at the guard page itself (non-null, unreadable).
    explicit Buffer(size_t size, Flush flush = Flush::End) : size_(size) {
        page_ = page_size();
        const size_t usable = (size + page_ - 1) / page_ * page_;
        total_ = usable + 2 * page_;
        base_ = static_cast<uint8_t *>(map(total_));
        if (!base_) throw std::runtime_error("guard_page: cannot map memory");
        if (!protect(base_, page_, Access::None) ||
            !protect(base_ + page_ + usable, page_, Access::None)) {
            unmap(base_, total_);
            base_ = nullptr;
            throw std::runtime_error("guard_page: cannot protect guard pages");
        }
        data_ = flush == Flush::End ? base_ + page_ + usable - size : base_ + page_;
    }

    // A guarded copy of `n` bytes.
    static Buffer copy_of(const void *src, size_t n, Flush flush = Flush::End) {
        Buffer b(n, flush);
        if (n) std::memcpy(b.data_, src, n);
        return b;
    }
    // A guarded copy of a vector of any trivially copyable type.
    template <class T>
    static Buffer of(const std::vector<T> &v, Flush flush = Flush::End) {
        return copy_of(v.data(), v.size() * sizeof(T), flush);
    }

    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&o) noexcept { steal(o); }
    Buffer &operator=(Buffer &&o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~Buffer() { release(); }

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    uint32_t size32() const { return static_cast<uint32_t>(size_); }

    // The buffer seen as an array of T (size() / sizeof(T) elements). With
    // Flush::End the start is aligned to the largest power of two dividing
    // size(), so keep size() a multiple of sizeof(T).
    template <class T>
    T *as() {
        return reinterpret_cast<T *>(data_);
    }
    template <class T>
    const T *as() const {
        return reinterpret_cast<const T *>(data_);
    }

    // Copies `n` bytes to byte `offset` of the buffer (must fit).
    void write(size_t offset, const void *src, size_t n) {
        if (offset > size_ || n > size_ - offset) throw std::out_of_range("guard_page: write");
        if (n) std::memcpy(data_ + offset, src, n);
    }
    // Copies `n` bytes from byte `offset` of the buffer out (must fit).
    void read(size_t offset, void *dst, size_t n) const {
        if (offset > size_ || n > size_ - offset) throw std::out_of_range("guard_page: read");
        if (n) std::memcpy(dst, data_ + offset, n);
    }
    template <class T>
    std::vector<T> to_vector() const {
        std::vector<T> v(size_ / sizeof(T));
        read(0, v.data(), v.size() * sizeof(T));
        return v;
    }

    // Makes the usable pages read-only (seal) or writable again (unseal), so a
    // test can also prove that an input is never written.
    void seal() { set_usable(Access::Read); }
    void unseal() { set_usable(Access::ReadWrite); }

private:
    enum class Access { None, Read, ReadWrite };

    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t size_ = 0, total_ = 0, page_ = 0;

    void set_usable(Access a) {
        if (base_ && total_ > 2 * page_ && !protect(base_ + page_, total_ - 2 * page_, a))
            throw std::runtime_error("guard_page: cannot change protection");
    }
    void steal(Buffer &o) {
        base_ = o.base_, data_ = o.data_, size_ = o.size_, total_ = o.total_, page_ = o.page_;
        o.base_ = o.data_ = nullptr;
        o.size_ = o.total_ = 0;
    }
    void release() {
        if (base_) unmap(base_, total_);
        base_ = data_ = nullptr;
    }

#if defined(_WIN32)
    static size_t page_size() {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        return si.dwPageSize;
    }
    static void *map(size_t n) {
        return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }
    static void unmap(void *p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }
    static bool protect(void *p, size_t n, Access a) {
        DWORD old;
        DWORD mode = a == Access::None ? PAGE_NOACCESS : a == Access::Read ? PAGE_READONLY : PAGE_READWRITE;
        return VirtualProtect(p, n, mode, &old) != 0;
    }
#else
    static size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
    static void *map(size_t n) {
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    static void unmap(void *p, size_t n) { munmap(p, n); }
    static bool protect(void *p, size_t n, Access a) {
        int mode = a == Access::None ? PROT_NONE : a == Access::Read ? PROT_READ : PROT_READ | PROT_WRITE;
        return mprotect(p, n, mode) == 0;
    }
#endif
};

}  // namespace zguard
