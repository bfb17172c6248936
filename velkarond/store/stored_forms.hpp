#pragma once
// A held space's sealed forms as entries.log keeps them: the space lets go
// of a form's bytes once the log holds them and reads them back from there.

#include <optional>

#include "space/sealed_store.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/held_ids.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

// The space's sealed forms as entries.log keeps them, read through the
// log's own open file.
class StoredForms final : public velkaron_space::space::SealedReader {
  public:
    explicit StoredForms(applog::LogReader log) : log_(std::move(log)) {}
    velkaron_space::error::Result<Bytes> read(const velkaron_space::space::SealedPlace& place) const override {
        auto bytes = log_.read(applog::Loc{place.offset, place.size});
        if (!bytes) return std::unexpected(velkaron_space::error::Error::unreadable(bytes.error().message()));
        return std::move(*bytes);
    }

  private:
    applog::LogReader log_;
};

// Where the log keeps the form with this sealed id, if it does.
inline std::optional<velkaron_space::space::SealedPlace> place_in(const HeldIds& ids, const Id& sealed_id) {
    const auto at = ids.place(sealed_id);
    if (!at) return std::nullopt;
    return velkaron_space::space::SealedPlace{at->offset, at->len};
}

}  // namespace velkarond::core
