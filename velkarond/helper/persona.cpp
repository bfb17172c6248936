// Making a guardian persona on disk: a directory of its own with device
// keys, settings and a new identity, given its final name only once whole.

#include <filesystem>
#include <system_error>

#include "crypto/bip39.hpp"
#include "crypto/hybrid.hpp"
#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/setup.hpp"

namespace velkarond::helper {

std::expected<NewPersona, Error> make_persona(Daemon& main) {
    // Eight random bytes give 16 hex digits, so attempts get separate working names, and the
    // prefix keeps such a name from equalling a persona's hex id.
    const auto tag = velkaron_crypto::random::random_bytes<8>();
    return make_persona_at(main, "making-" + velkaron_encoding::text::hex(tag));
}

std::expected<NewPersona, Error> make_persona_at(Daemon& main, const std::string& making) {
    namespace fs = std::filesystem;
    using velkaron_crypto::bip39::RecoveryPhrase;

    // The random secret becomes the phrase's entropy below; the id and entries stay empty until
    // the log exists.
    NewPersona made{velkaron_crypto::random::random_secret<32>(), {}, {}};
    const fs::path personas = main.paths.data_dir / "personas";
    const auto dir = paths::Paths::inside(personas / making);
    std::error_code ec = paths::make_private_dirs(dir.data_dir);
    if (ec) return std::unexpected(Error::io("cannot create " + dir.data_dir.string(), ec));

    auto keys = keys::Keys::load_or_create(dir.device_key());
    if (!keys) return std::unexpected(keys.error());
    const auto phrase = RecoveryPhrase::from_entropy(made.phrase.bytes());
    // The log is created with the device key just loaded from or written to this directory, so the
    // directory's keys and its identity belong together.
    auto created = velkaron_identity::log::IdentityLog::create_with(
        phrase, keys->device, velkaron_crypto::hybrid::HybridKeyPair::generate());
    if (!created) return std::unexpected(Error(created.error().message()));
    made.id = created->log.id();
    made.entries = core::log_bytes(created->log);

    const auto config = service_config(main, persona_name);
    if (auto saved = config.save(dir.config()); !saved) return std::unexpected(saved.error());
    if (auto installed = setup::install_entries(dir, made.entries, config, persona_name); !installed) {
        return std::unexpected(installed.error());
    }
    // The id is known only after the log is created, hence the working name until now.
    // persona_paths builds this same name, so start_persona finds the directory only after the
    // rename. Both paths share one parent, which makes this a change of name, with no files
    // copied.
    const fs::path final_dir = personas / velkaron_encoding::text::hex(made.id);
    fs::rename(dir.data_dir, final_dir, ec);
    if (ec) return std::unexpected(Error::io("cannot move " + dir.data_dir.string() + " to " + final_dir.string(), ec));
    return made;
}

}  // namespace velkarond::helper
