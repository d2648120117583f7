/*
 * Keeps one growing run of bytes in an anonymous private mapping. An append that fits only copies;
 * one that doesn't first grows the mapping through reserve(), which may move it, so a view taken
 * earlier is stale after that.
 */
#include "services/dictation/RecordedPcm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace talvex {

namespace {

qsizetype pageSize() {
    static const qsizetype size = qsizetype(::sysconf(_SC_PAGESIZE));
    return size;
}

// Whole pages, rounding up: with 4096-byte pages 4097 becomes 8192, while 4096 stays as it is.
qsizetype roundToPages(qsizetype bytes) {
    const qsizetype page = pageSize();
    return (bytes + page - 1) / page * page;
}

// Address space reserved ahead: at least 1 MiB (half a minute of audio), then as much again as the
// recording holds, at most 64 MiB at a time. Unwritten, it costs no memory.
constexpr qsizetype minimumStep = qsizetype(1) << 20;
constexpr qsizetype maximumStep = qsizetype(64) << 20;

} // namespace

RecordedPcm::~RecordedPcm() {
    release();
}

RecordedPcm::RecordedPcm(RecordedPcm&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

RecordedPcm& RecordedPcm::operator=(RecordedPcm&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void RecordedPcm::release() {
    if (data_) {
        ::munmap(data_, std::size_t(capacity_));
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

bool RecordedPcm::reserve(qsizetype bytes) {
    const qsizetype wanted = roundToPages(bytes);
    void* grown = data_ ? ::mremap(data_, std::size_t(capacity_), std::size_t(wanted), MREMAP_MAYMOVE)
                        : ::mmap(nullptr, std::size_t(wanted), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mremap leaves the old mapping in place, so the members still describe it and the
    // samples survive.
    if (grown == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return true;
}

bool RecordedPcm::append(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return true;
    }
    if (size_ + bytes.size() > capacity_) {
        // A first append of 3200 bytes asks for 3200 + 1048576 and gets 1052672 with 4096-byte
        // pages. If that much is refused, the bare need is tried before giving up.
        const qsizetype step = std::clamp(capacity_, minimumStep, maximumStep);
        if (!reserve(size_ + bytes.size() + step) && !reserve(size_ + bytes.size())) {
            return false;
        }
    }
    std::memcpy(data_ + size_, bytes.data(), std::size_t(bytes.size()));
    size_ += bytes.size();
    return true;
}

void RecordedPcm::releaseSpareRoom() {
    if (!data_) {
        return;
    }
    // With nothing recorded, kept would be 0 and the munmap below would take the whole mapping
    // while data_ still pointed at it.
    if (size_ == 0) {
        release();
        return;
    }
    const qsizetype kept = roundToPages(size_);
    if (kept < capacity_) {
        ::munmap(data_ + kept, std::size_t(capacity_ - kept));
        capacity_ = kept;
    }
}

} // namespace talvex
