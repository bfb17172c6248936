#pragma once
// The path of a field inside a control message, as every reading and checking text names it:
// "contact.who", "group-add.people[2]". Paths are built on the stack as a chain of parents and
// turned into text only when a refusal is worded.

#include <cstdint>
#include <string>
#include <string_view>

namespace velkaron_interface::typed {

class At {
  public:
    static At named(std::string_view name) { return At(nullptr, name, 0, Form::Named); }
    static At member(const At& parent, std::string_view name) {
        return At(&parent, name, 0, Form::Member);
    }
    static At item(const At& parent, std::uint64_t position) {
        return At(&parent, {}, position, Form::Item);
    }

    void write(std::string& out) const;
    std::string text() const;

  private:
    enum class Form : std::uint8_t { Named, Member, Item };
    At(const At* parent, std::string_view name, std::uint64_t position, Form form)
        : parent_(parent), name_(name), position_(position), form_(form) {}

    const At* parent_;
    std::string_view name_;
    std::uint64_t position_;
    Form form_;
};

}  // namespace velkaron_interface::typed
