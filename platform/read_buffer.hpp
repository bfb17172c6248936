#pragma once
// A buffer for reading a whole file once: its bytes are not zeroed before the read fills them,
// and one of some MiB lies in large pages where the system has them. A start reads each held
// space's log whole, tens of MiB for a long history, and drops the buffer once the records are
// decoded: zeroing it first and faulting it in a page of 4 KiB at a time cost more than the
// read itself.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velkaron_platform::read_buffer {

class ReadBuffer {
  public:
    ReadBuffer() noexcept = default;
    // Room for at least `room` bytes (at least one), holding none; throws std::bad_alloc when the
    // memory is not there.
    explicit ReadBuffer(std::size_t room);
    ReadBuffer(ReadBuffer&& other) noexcept;
    ReadBuffer& operator=(ReadBuffer&& other) noexcept;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { release(); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t room() const noexcept { return room_; }
    // The bytes held, and the room after them still to fill.
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    std::span<std::uint8_t> rest() noexcept { return {data_ + size_, room_ - size_}; }

    // Counts `n` more bytes of the room as held; at most what is left.
    void filled(std::size_t n) noexcept;
    // Keeps the first `n` bytes held (at most size()).
    void cut(std::size_t n) noexcept;
    // Room for at least `room` bytes, the bytes held kept; throws std::bad_alloc.
    void grow(std::size_t room);

  private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
    // Mapped on its own (large buffers) rather than taken from the heap.
    bool mapped_ = false;
};

}  // namespace velkaron_platform::read_buffer
