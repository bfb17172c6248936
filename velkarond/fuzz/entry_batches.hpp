#pragma once
// A fuzzer's input read as batches of entries: real entries of a pool
// (whole, repeated or damaged) mixed with any bytes, in any order and
// grouping.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

// The input as a script, one byte choosing each step: 0 hands the batch to
// `take` and starts the next one, 1 adds an entry of the pool, 2 adds one
// with a byte changed, 3 adds up to 255 bytes of the input itself. What is
// left is handed over at the end. `take` gets the batch and the reader of
// further input bytes (0 once the input is spent).
template <class Take>
void read_batches(std::span<const std::uint8_t> data, std::span<const std::vector<std::uint8_t>> pool, Take take) {
    std::vector<std::vector<std::uint8_t>> batch;
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < data.size() ? data[at++] : 0; };
    while (at < data.size()) {
        switch (next() % 4) {
            case 0:
                take(batch, next);
                batch.clear();
                break;
            case 1:
                batch.push_back(pool[next() % pool.size()]);
                break;
            case 2: {
                std::vector<std::uint8_t> damaged = pool[next() % pool.size()];
                const std::size_t where = (std::size_t{next()} << 8 | next()) % damaged.size();
                damaged[where] ^= static_cast<std::uint8_t>(next() | 1);
                batch.push_back(std::move(damaged));
                break;
            }
            default: {
                const std::size_t n = std::min<std::size_t>(next(), data.size() - at);
                batch.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
                at += n;
                break;
            }
        }
    }
    take(batch, next);
}

}  // namespace
