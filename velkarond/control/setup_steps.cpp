/*
 * Carries a first setup from a fresh recovery phrase to an installed identity. setup_begin
 * prepares the identity, draws two word positions and leaves both in hub.setup_slot; setup_finish
 * compares the typed words with the phrase in that slot, then installs, saves the settings and
 * reloads. The slot is the only state the two steps share, and it is read and replaced under
 * setup_mutex. A refusal before the slot is taken keeps it for another try; a failure after that
 * means starting again with setup_begin.
 */
#include "velkarond/control/setup_steps.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include "crypto/derive.hpp"
#include "crypto/random.hpp"
#include "encoding/error.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/control/storage.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"

namespace velkarond::control {

namespace table = velkaron_interface::table;
using velkaron_crypto::bip39::SecretText;

namespace {

// The words of the phrase text, split at spaces; views into `text`.
std::vector<std::string_view> words_of(const SecretText& text) {
    // Empty pieces are skipped, so no entry is ever empty: "ab  cd" with two spaces gives "ab" and
    // "cd". The views point into the holder, so callers keep the phrase in a named variable for as
    // long as they use the words.
    std::vector<std::string_view> out;
    std::string_view rest = text.view();
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (space != 0) out.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return out;
}

// A with A to Z folded to lower case, in a holder that wipes.
SecretText folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return SecretText(std::move(out));
}

// Equal length and equal bytes once folded, compared in constant time.
bool same_word(std::string_view typed, std::string_view word) {
    // Only the typed side is trimmed and both sides are folded, so " Apple " matches "apple". Both
    // copies sit in wiping holders, as each is a piece of the phrase.
    const SecretText a = folded(trim(typed));
    const SecretText b = folded(word);
    const auto bytes = [](const SecretText& t) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.view().data()), t.size());
    };
    return velkaron_crypto::derive::ct_eq(bytes(a), bytes(b));
}

}  // namespace

std::array<std::uint64_t, 2> positions(std::uint8_t first, std::uint8_t second, std::uint64_t words) {
    std::uint64_t a = first % words;
    std::uint64_t b = second % words;
    // Equal draws are moved 7 places apart, wrapping at the end. With 24 words, the bytes 20 and
    // 44 both give 20; b becomes 27 % 24 = 3, and the swap below returns {3, 20}. `words` must not
    // be zero, which setup_begin ensures by its check of the count.
    if (a == b) b = (a + 7) % words;
    if (b < a) std::swap(a, b);
    return {a, b};
}

std::expected<table::SetupBeginReply, Failure> setup_begin(daemon::Daemon& hub, const Random& random) {
    auto prepared = setup::prepare(hub.paths);
    if (!prepared) return std::unexpected(Failure::of(prepared.error()));
    table::SetupBeginReply reply;
    {
        const SecretText phrase = prepared->created.phrase.to_words();
        for (std::string_view word : words_of(phrase)) reply.words.emplace_back(std::string(word));
    }
    if (reply.words.size() < 2) velkaron_encoding::error::broken_invariant("a recovery phrase has 24 words");
    std::array<std::uint8_t, 2> drawn{};
    if (random) {
        random(drawn);
    } else {
        velkaron_crypto::random::fill_random(drawn);
    }
    auto slot = std::make_shared<SetupSlot>(SetupSlot{std::move(*prepared), positions(drawn[0], drawn[1], reply.words.size())});
    reply.ask = {slot->ask[0], slot->ask[1]};
    // Declared outside the locked block so that a replaced slot, with the identity it holds, is
    // destroyed after the mutex is released.
    std::shared_ptr<SetupSlot> dropped;
    {
        auto g = daemon::lock(hub.setup_mutex);
        dropped = std::exchange(hub.setup_slot, std::move(slot));
    }
    return reply;
}

std::expected<table::SetupFinishReply, Failure> setup_finish(daemon::Daemon& hub,
                                                             const table::SetupFinishArgs& args) {
    std::shared_ptr<SetupSlot> taken;
    config::Config settings;
    std::string person;
    {
        auto g = daemon::lock(hub.setup_mutex);
        if (!hub.setup_slot) return std::unexpected(Failure("nothing is being set up"));
        const SetupSlot& slot = *hub.setup_slot;
        {
            const SecretText phrase = slot.prepared.created.phrase.to_words();
            const auto words = words_of(phrase);
            const auto answer = [&](std::size_t i) -> std::string_view {
                // A missing answer becomes an empty text, which matches no word, since words_of
                // yields no empty ones.
                if (!args.answers || args.answers->size() <= i) return {};
                return (*args.answers)[i].view();
            };
            // Both words are compared before either result is used, and the refusal does not tell
            // which one was wrong.
            const bool first = slot.ask[0] < words.size() && same_word(answer(0), words[slot.ask[0]]);
            const bool second = slot.ask[1] < words.size() && same_word(answer(1), words[slot.ask[1]]);
            if (!(first && second))
                return std::unexpected(Failure("that does not match; check what you wrote down"));
        }
        auto loaded = config::Config::load(hub.paths.config());
        if (!loaded) return std::unexpected(Failure::of(loaded.error()));
        settings = std::move(*loaded);
        auto device = device_name_given(args.device);
        if (!device) return std::unexpected(std::move(device.error()));
        if (*device) settings.name = std::move(**device);
        const std::string_view given = args.name ? trim(*args.name) : std::string_view();
        person = given.empty() ? config::default_person() : std::string(given);
        if (person.find('\n') != std::string::npos) return std::unexpected(Failure("a name is one line"));
        // Taken only after the words, the settings and both names have passed, so a typing mistake
        // does not cost the person the phrase already written down. Once it is taken, a second
        // finish finds nothing being set up.
        taken = std::exchange(hub.setup_slot, nullptr);
    }
    if (auto installed = setup::install(hub.paths, std::move(taken->prepared), settings, person); !installed)
        return std::unexpected(Failure::of(installed.error()));
    // Drops what is left of the slot as soon as the install is done, before the settings are
    // written.
    taken.reset();
    // The settings are saved before the reload, so that the chosen device name is on disk by the
    // time the hub reloads.
    if (auto saved = settings.save(hub.paths.config()); !saved) return std::unexpected(Failure::of(saved.error()));
    if (auto reloaded = reload(hub); !reloaded) return std::unexpected(std::move(reloaded.error()));
    table::SetupFinishReply reply;
    reply.device = settings.name;
    reply.name = person;
    return reply;
}

}  // namespace velkarond::control
