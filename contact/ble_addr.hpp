#pragma once
// Bluetooth LE device addresses and the carrier tag of endpoint records.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velkaron_contact::ble {

// The 8-byte tag naming the Bluetooth LE carrier in endpoint records: the
// first 8 bytes of BLAKE3 over "velkaron draft carrier: ble 1".
const std::array<std::uint8_t, 8>& carrier_name();

class BleAddr {
  public:
    static constexpr std::uint8_t random_type = 1;

    BleAddr() = default;
    BleAddr(std::uint8_t type, const std::array<std::uint8_t, 6>& bytes)
        : type_(type), bytes_(bytes) {}

    // Six ':'-separated hexadecimal parts of value at most 255 each (an
    // optional '+', leading zeros allowed); anything else gives none.
    static std::optional<BleAddr> parse(std::string_view text, std::uint8_t type);
    // A static random address: 6 random bytes, the two top bits set, type 1.
    static BleAddr random();

    std::uint8_t type() const noexcept { return type_; }
    const std::array<std::uint8_t, 6>& bytes() const noexcept { return bytes_; }
    // "0A:1B:...": upper-case digits, two a byte.
    std::string to_string() const;

    friend std::ostream& operator<<(std::ostream& out, const BleAddr& a) {
        return out << a.to_string();
    }
    auto operator<=>(const BleAddr&) const = default;

  private:
    std::uint8_t type_ = random_type;
    std::array<std::uint8_t, 6> bytes_{};
};

}  // namespace velkaron_contact::ble
