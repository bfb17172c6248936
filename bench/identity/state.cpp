// The cost of evaluating an identity log into its state (what state() does when its cache
// is empty): time and peak heap memory for a linear log of 100, 500 and 2,000 entries in
// which one admin adds devices and removes them again, and for a log of 20 concurrent
// branches of device adds. Peak heap counts every allocation made through operator new,
// the rule engine's relations included, from the start of state() to its end.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "identity/log.hpp"
#include "identity/log_state.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void count_alloc(void* p) {
    if (p == nullptr) return;
    const std::size_t now = live_bytes += malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void count_free(void* p) {
    if (p != nullptr) live_bytes -= malloc_usable_size(p);
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    count_alloc(p);
    return p;
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    count_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
// The rule engine keeps its large relations in buffers aligned to huge pages.
void* operator new(std::size_t n, std::align_val_t al) {
    const auto align = static_cast<std::size_t>(al);
    void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    count_alloc(p);
    return p;
}
void* operator new[](std::size_t n, std::align_val_t al) {
    return operator new(n, al);
}
void operator delete(void* p, std::align_val_t) noexcept {
    count_free(p);
    std::free(p);
}
void operator delete[](void* p, std::align_val_t al) noexcept {
    operator delete(p, al);
}
void operator delete(void* p, std::size_t, std::align_val_t al) noexcept {
    operator delete(p, al);
}
void operator delete[](void* p, std::size_t, std::align_val_t al) noexcept {
    operator delete(p, al);
}

namespace {

using namespace velkaron_identity::log;

struct Built {
    Created created;
    DeviceKeys admin;
};

Built make_identity() {
    DeviceKeys admin = DeviceKeys::generate();
    Created created = *IdentityLog::create(admin);
    return Built{std::move(created), std::move(admin)};
}

IdentityOp add_op(const IdentityLog& log, const SigningKey& device, const HybridPublicKey& link) {
    return IdentityOp::add_key(
        device.public_key(), Power::Device, link,
        velkaron_identity::entry::add_key_proof(device, log.id(), Power::Device, &link),
        std::nullopt);
}

// n entries after the genesis, one after another: add a device, remove it, and so on.
Built linear(std::size_t n) {
    Built b = make_identity();
    IdentityLog& log = b.created.log;
    const HybridPublicKey& link = b.admin.hybrid.public_key();
    Key last{};
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            const SigningKey device = SigningKey::generate();
            last = device.public_key();
            (void)log.append(b.admin.signing, {add_op(log, device, link)});
        } else {
            (void)log.append(b.admin.signing, {IdentityOp::remove_key(last)});
        }
    }
    return b;
}

// `branches` chains of `length` device adds, all starting at the genesis.
Built concurrent(std::size_t branches, std::size_t length) {
    Built b = make_identity();
    IdentityLog& log = b.created.log;
    const HybridPublicKey& link = b.admin.hybrid.public_key();
    for (std::size_t j = 0; j < branches; ++j) {
        Id head = log.id();
        for (std::size_t i = 0; i < length; ++i) {
            const SigningKey device = SigningKey::generate();
            auto e = EntryBuilder::make(log.id(), std::span(&head, 1))
                         .op(add_op(log, device, link))
                         .sign(b.admin.signing);
            (void)log.insert(*e);
            head = e->id();
        }
    }
    return b;
}

void measure(const char* name, const IdentityLog& log) {
    double best = 1e9;
    std::size_t peak = 0;
    std::size_t valid = 0;
    for (int run = 0; run < 3; ++run) {
        const std::size_t base = live_bytes.load();
        peak_bytes = base;
        const auto start = std::chrono::steady_clock::now();
        const IdentityState s = evaluate_with(log, {});
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
        peak = std::max(peak, peak_bytes.load() - base);
        valid = s.valid.size();
    }
    std::printf("%-34s entries %5zu  valid %5zu  state() %8.3f ms  peak heap %8.1f MiB\n", name,
                log.dag().size(), valid, best * 1e3, static_cast<double>(peak) / (1 << 20));
}

}  // namespace

int main() {
    for (const std::size_t n : {100u, 500u, 2000u}) {
        const Built b = linear(n);
        char name[64];
        std::snprintf(name, sizeof name, "linear adds and removes, %zu", n);
        measure(name, b.created.log);
    }
    const Built c = concurrent(20, 10);
    measure("20 concurrent branches of 10", c.created.log);
    return 0;
}
