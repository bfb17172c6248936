// Advertisements and probes: byte 0 chooses Advert::decode, read_probe or
// answers; the rest is the received bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "contact/ble.hpp"
#include "contact/discovery.hpp"

using namespace velkaron_contact;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 is needed for the choice below, and with no input size - 1 would wrap to a huge
    // length.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    static const std::array<std::uint8_t, 32> key{1, 2, 3};
    switch (data[0] % 3) {
        case 0: {
            auto a = ble::Advert::decode(in);
            if (a) {
                // Only the length is compared: an advertisement that encodes to other bytes of the
                // same count passes.
                if (a->encode().size() != in.size()) std::abort();
                (void)a->has(key);
            }
            break;
        }
        case 1: {
            auto p = discovery::read_probe(in);
            if (p) {
                (void)discovery::probe_from_own(*p, key);
                (void)discovery::probe_from_contact(*p, key);
                // Answers the probe just read and checks that answer under the same key, so a
                // readable probe must be answerable.
                if (!discovery::answers(discovery::probe_answer(key, *p), *p, key)) std::abort();
            }
            break;
        }
        default: {
            // The input plays the answer to this probe. The results are dropped, so only a crash
            // while reading counts.
            const auto sent = discovery::probe(key, std::nullopt, 1);
            (void)discovery::answers(in, sent, key);
            (void)discovery::check_device_txt(
                key, std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
            break;
        }
    }
    return 0;
}
