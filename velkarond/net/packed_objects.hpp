#pragma once
// Received objects kept until they are taken in, in one buffer: a fetch holds what it received
// for seconds while more arrives, and an object each of its own, freed after, left small holes
// between what the store kept meanwhile that no trim hands back. Each part of an ingest makes
// its objects from here just before it takes them in.

#include <cstdint>
#include <span>
#include <vector>

#include "velkarond/net/access.hpp"

namespace velkarond::net {

class PackedObjects {
  public:
    void add(std::span<const std::uint8_t> object) {
        data_.insert(data_.end(), object.begin(), object.end());
        ends_.push_back(data_.size());
    }
    void add(const PackedObjects& more) {
        const std::size_t base = data_.size();
        data_.insert(data_.end(), more.data_.begin(), more.data_.end());
        for (const std::size_t end : more.ends_) ends_.push_back(base + end);
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // Bytes of all the objects.
    std::uint64_t bytes() const { return data_.size(); }

    std::span<const std::uint8_t> at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::span(data_).subspan(begin, ends_[i] - begin);
    }
    // Objects [at, at + n) as objects of their own.
    std::vector<Bytes> part(std::size_t at, std::size_t n) const {
        std::vector<Bytes> out;
        out.reserve(n);
        for (std::size_t i = at; i < at + n; ++i) {
            const auto o = this->at(i);
            out.emplace_back(o.begin(), o.end());
        }
        return out;
    }

  private:
    Bytes data_;
    std::vector<std::size_t> ends_;
};

}  // namespace velkarond::net
