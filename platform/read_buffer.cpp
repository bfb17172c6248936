#include "platform/read_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace velkaron_platform::read_buffer {

namespace {

// From this size on a buffer is mapped apart, in whole large pages, and given back whole.
constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

}  // namespace

ReadBuffer::ReadBuffer(std::size_t room) {
    if (room < LARGE_PAGE) {
        // Default-initialised: no byte is written before the read. Never empty, so that
        // doubling the room always grows it.
        room_ = std::max<std::size_t>(room, 1);
        data_ = new std::uint8_t[room_];
        return;
    }
    const std::size_t mapped = (room + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    // Only advice: where large pages are off, the buffer is one of small pages.
    (void)::madvise(at, mapped, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(at);
    room_ = mapped;
    mapped_ = true;
}

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        room_ = std::exchange(other.room_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void ReadBuffer::filled(std::size_t n) noexcept { size_ += std::min(n, room_ - size_); }

void ReadBuffer::cut(std::size_t n) noexcept { size_ = std::min(n, size_); }

void ReadBuffer::grow(std::size_t room) {
    if (room <= room_) return;
    ReadBuffer bigger(room);
    if (size_ != 0) std::memcpy(bigger.data_, data_, size_);
    bigger.size_ = size_;
    *this = std::move(bigger);
}

void ReadBuffer::release() noexcept {
    if (data_ == nullptr) return;
    if (mapped_) {
        (void)::munmap(data_, room_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    size_ = room_ = 0;
    mapped_ = false;
}

}  // namespace velkaron_platform::read_buffer
