#pragma once

#include <QByteArrayView>

#include <cstddef>

namespace talvex {

// The samples of one recording, in memory mapped for them alone. It grows in place: a larger mapping takes
// over the pages already written (the kernel moves the mapping, not the bytes), so no copy is ever made,
// no freed block is left behind in the heap, and what is resident is the recorded bytes rounded up to a
// page, however long the recording. The room reserved ahead is address space only until it is written.
//
// A recording grown in a heap block instead left the allocator's copies of its earlier sizes behind
// whenever the block could not grow where it was: resident memory rose about twice as fast as the audio.
class RecordedPcm {
public:
    RecordedPcm() = default;
    ~RecordedPcm();
    RecordedPcm(RecordedPcm&& other) noexcept;
    RecordedPcm& operator=(RecordedPcm&& other) noexcept;
    RecordedPcm(const RecordedPcm&) = delete;
    RecordedPcm& operator=(const RecordedPcm&) = delete;

    // Appends the bytes; false, with nothing appended, when the system has no address space for them.
    bool append(QByteArrayView bytes);
    QByteArrayView view() const { return {data_, size_}; }
    qsizetype size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    // Gives back the room reserved beyond the recorded bytes (a recording kept for another try).
    void releaseSpareRoom();
    // Address space reserved, written or not (tests).
    qsizetype reserved() const { return capacity_; }

private:
    bool reserve(qsizetype bytes);
    void release();

    char* data_ = nullptr;
    qsizetype size_ = 0;
    qsizetype capacity_ = 0;
};

} // namespace talvex
