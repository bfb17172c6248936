// The mailbox's readers of outside input, chosen by the first byte: an
// envelope opened and its epoch read; a protocol request answered for each
// kind of peer over doubles; state.json, sent.json, pending-no.json and an
// envelope file. Nothing may crash, every answer is a reply or a refusal
// the protocol knows within what the asking side reads, and what a reader
// accepts it writes back to the same thing.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "velkarond/mailbox/envelope.hpp"
#include "velkarond/tests/mailbox_answer.hpp"

namespace mailbox_inputs {

namespace mb = velkarond::mailbox;
namespace peer = velkarond::daemon::peer;
using velkaron_encoding::value::Record;
using velkarond::tests::mailbox_doubles::Host;
using velkarond::tests::mailbox_doubles::Hosting;

using velkarond::tests::mailbox_doubles::token;
std::array<std::uint8_t, 32> filled(std::uint8_t n) { return velkarond::tests::mailbox_doubles::filled<32>(n); }

// Lives as a static inside answer, so a single directory, mailbox and host serve the whole run,
// and what one request changes is still there for the next input. Only the first input that picks
// that reader pays for building it.
struct World {
    std::filesystem::path dir;
    std::shared_ptr<mb::Mailbox> box;
    std::unique_ptr<Host> host;
    std::vector<velkarond::daemon::SessionRef> peers;

    World() {
        char tmpl[] = "/tmp/velkarond-fuzz-mailbox-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        box = mb::Mailbox::load(dir / "mailbox");
        // A fixed clock keeps the mailbox's sense of time the same on a replay, whenever the input
        // is run.
        box->clock = [] { return std::uint64_t{1'800'000'000}; };
        host = std::make_unique<Host>(box);
        host->hosts = std::make_shared<Hosting>();
        host->hosts->directory = dir / "mailbox" / "hosted";
        velkarond::hosting::Serving s;
        // The same key that the Contact peer below carries first, so one of the four askers is a
        // person this host serves.
        s.person = filled(0x22);
        s.services = {3};
        s.waiting = 50;
        s.mailbox_open = true;
        host->hosts->people = {s};
        host->hosts->open_store(s.person);
        (void)mb::register_token(*box, host->secrets, token(1));
        // The order decides which peer an input gets, so moving an entry changes what saved inputs
        // exercise. The Token peer carries token(1), the one registered just above.
        peers = {host->peer(1, peer::Own{filled(0x11)}), host->peer(2, peer::Contact{filled(0x22), filled(0x23)}),
                 host->peer(3, peer::Token{token(1)}), host->peer(4, peer::Stranger{})};
    }
    ~World() {
        // With an error code the removal reports failure instead of throwing, which would end the
        // process from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Op 0 is a refusal and needs a code from 1 to 4, so {0: 0, 1: 5} aborts; ops 1 to 6 are only held
// to the size limit.
void check_reply(const Record& reply) {
    const auto op = reply.uint(0);
    if (!op || *op > 6) std::abort();
    if (*op == 0) {
        const auto code = reply.uint(1);
        if (!code || *code < 1 || *code > 4) std::abort();
    }
    if (reply.encoded_len() > mb::reply_most) std::abort();
}

void answer(std::span<const std::uint8_t> data) {
    static World world;
    if (data.empty()) return;
    // The first byte picks the asker and the rest is the request: with four peers, byte 6 gives
    // index 2, the Token peer.
    const auto& who = world.peers[data[0] % world.peers.size()];
    auto request = Record::decode(data.subspan(1));
    if (!request) return;
    check_reply(mb::answer(*world.host, who, *request));
}

void envelope(std::span<const std::uint8_t> data) {
    const auto key = filled(7);
    const auto opened = mb::open_envelope(data, key);
    (void)mb::epoch_of(data);
    // Opening may only strip bytes, so an entry longer than its envelope would mean bytes that
    // never came in.
    if (const auto* entry = std::get_if<mb::EntryBytes>(&opened); entry && entry->bytes.size() > data.size())
        std::abort();
}

// Borrows the fuzzer's buffer without copying, so the view must not outlive the run.
std::string_view text(std::span<const std::uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace mailbox_inputs

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mailbox_inputs;
    // Without this, data[0] would be read from empty input and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    // Byte 9 gives 3, the records reader; a remainder of 5 falls to default.
    switch (data[0] % 6) {
        case 0: envelope(rest); break;
        case 1: answer(rest); break;
        case 2:
            if (auto saved = mb::saved_from_json(text(rest))) {
                // The second read is compared with its wrapper, so a failure to read back counts
                // as a difference too.
                if (mb::saved_from_json(mb::to_json(*saved)) != saved) std::abort();
            }
            break;
        case 3:
            if (auto records = mb::records_from_json(text(rest))) {
                if (mb::records_from_json(mb::records_json(*records)) != records) std::abort();
            }
            break;
        case 4: (void)mb::pending_from_json(text(rest)); break;
        default:
            if (auto held = mb::held_from_file(1, rest)) {
                // Stricter than the JSON cases: the rebuilt file must match the input byte for
                // byte, so one envelope file has only one accepted spelling.
                if (mb::envelope_file(held->token, held->at, held->envelope) !=
                    std::vector<std::uint8_t>(rest.begin(), rest.end()))
                    std::abort();
            }
            (void)mb::sequence_name(text(rest));
            break;
    }
    return 0;
}
