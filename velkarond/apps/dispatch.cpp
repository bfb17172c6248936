/*
 * Answers the numbered requests of a program that has connected to the application interface.
 * Arguments are read from a record by key and checked first, and a space is named by a handle that
 * is looked up among the spaces the program may see now. Requests that widen access put a question
 * to the person and suspend until it is answered; only then do they write spaces, account records
 * or approvals. The core is fetched in short blocks that close before each wait. The helpers at
 * the top shape application names for the wording of those questions.
 */
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "encoding/text_unicode.hpp"
#include "space/account.hpp"
#include "space/group.hpp"
#include "velkarond/apps/handles.hpp"
#include "velkarond/apps/requests.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::apps {

namespace dispatch_cpp {

// The first code point of the text and its length in bytes.
std::pair<char32_t, std::size_t> first_char(std::string_view s) {
    // Goes through unsigned char, since a plain char may be negative and the shifts below would
    // then misjudge the lead byte.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return {0, 0};
    const unsigned char lead = b(0);
    // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four.
    // A stray continuation byte counts as one. For C3 A9 the length is 2 and the result (3 << 6) |
    // 0x29 = 0xE9.
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
    // below inside the text.
    if (n > s.size()) n = 1;
    char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1f) : n == 3 ? (lead & 0x0f) : (lead & 0x07);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (b(i) & 0x3f);
    return {c, n};
}

locale_t c_utf8() {
    // Made once and kept for the life of the process, without touching the global locale. If it
    // cannot be made it stays null, and upper and lower then handle ASCII alone.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool upper(char32_t c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c < 0x80 || !c_utf8()) return false;
    return iswupper_l(static_cast<wint_t>(c), c_utf8()) != 0;
}

char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c < 0x80 || !c_utf8()) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), c_utf8()));
}

std::string role_seen(std::uint64_t role) { return role == 0 ? "see it" : "see and change it"; }

Bytes of(const Handle& h) { return Bytes(h.begin(), h.end()); }

}  // namespace dispatch_cpp

std::string a_title(std::string_view name) {
    using namespace dispatch_cpp;
    using velkaron_encoding::text::white_space_at;
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t w = white_space_at(name.substr(start));
        if (w == 0) break;
        start += w;
    }
    std::size_t end = start;
    while (end < name.size() && white_space_at(name.substr(end)) == 0) end += std::max<std::size_t>(first_char(name.substr(end)).second, 1);
    const std::string_view word = name.substr(start, end - start);
    std::string out(name);
    if (!word.empty()) {
        auto [c, n] = first_char(word);
        bool others = false;
        for (std::size_t i = n; i < word.size();) {
            auto [d, m] = first_char(word.substr(i));
            // A second capital inside the first word marks an acronym or a mixed-case name, which
            // keeps its spelling.
            if (upper(d)) others = true;
            i += std::max<std::size_t>(m, 1);
        }
        if (upper(c) && !others) {
            auto [f, len] = first_char(name);
            std::string lowered;
            velkaron_encoding::text::append_utf8(lowered, lower(f));
            out = lowered + std::string(name.substr(len));
        }
    }
    const char first = out.empty() ? '\0' : out.front();
    // Goes by the first byte after any lowering, not by sound, so a name starting with a non-ASCII
    // letter gets "a". The test for a zero byte covers an empty name.
    const bool vowel = std::string_view("aeiouAEIOU").find(first) != std::string_view::npos && first != '\0';
    return std::string(vowel ? "an" : "a") + " " + out;
}

std::string title(const Conn& conn, const Id& root) {
    // Falls back to a general phrase when the program gave no documents or none for this root, so
    // a question can always be worded.
    if (conn.family)
        if (const auto* d = conn.family->document(root)) return d->name;
    return "an application";
}

std::expected<std::string, No> text_arg(const Record& args, std::uint64_t key, std::string_view name) {
    const Value* v = args.get(key);
    if (!v || !v->as_text()) return std::unexpected(no(MALFORMED, std::string(name) + " is text"));
    return *v->as_text();
}

namespace dispatch_cpp {

// Demands the exact length and names it in the refusal, so callers can use the array without
// further checks.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, No> fixed_arg(const Record& args, std::uint64_t key,
                                                          std::string_view name) {
    const Value* v = args.get(key);
    if (!v || !v->as_bytes() || v->as_bytes()->size() != N)
        return std::unexpected(no(MALFORMED, std::string(name) + " is " + std::to_string(N) + " bytes"));
    std::array<std::uint8_t, N> out;
    std::ranges::copy(*v->as_bytes(), out.begin());
    return out;
}

}  // namespace dispatch_cpp

std::expected<Handle, No> bytes_arg(const Record& args, std::uint64_t key, std::string_view name) {
    return dispatch_cpp::fixed_arg<16>(args, key, name);
}

// Turns a handle back into a space by computing the handle of each space visible to this program
// and comparing. A handle that was never valid and one whose approval has gone get the same
// answer, so access is checked again on each request.
std::expected<Visible, No> space_of(daemon::Daemon& hub, const Conn& conn, const Record& args, std::uint64_t key) {
    auto given = bytes_arg(args, key, "a space");
    if (!given) return std::unexpected(given.error());
    for (const auto& v : visible(hub, conn.program))
        if (same(space_handle(hub, conn.program, v.space), *given)) return v;
    return std::unexpected(no(NOT_NOW, "no space this program may see has that handle"));
}

std::expected<Id, No> root_given(const Conn& conn, const Record& args, std::uint64_t key) {
    auto root = dispatch_cpp::fixed_arg<32>(args, key, "an application");
    if (!root) return std::unexpected(root.error());
    auto family = conn.documents();
    if (!family) return std::unexpected(family.error());
    // An application counts only if its document came with this connection's hello, even when the
    // hub holds spaces of it.
    if (!(*family)->document(*root)) return std::unexpected(no(FAILED, "that application was not given in hello"));
    return *root;
}

// Lets the person pick one existing space of an application for the program. The empty record is
// the answer for nothing asked, nothing to offer and nothing picked alike.
asio::awaitable<Result> approve(const Hub& hub, Conn& conn, const Record& args) {
    if (!args.contains(3)) co_return Record();
    auto root = root_given(conn, args, 3);
    if (!root) co_return std::unexpected(root.error());
    const Value* asked = args.get(2);
    const bool change = asked && asked->as_int() && asked->as_int()->get() == 1;
    const auto allowed = approved(*hub, conn.program);
    std::vector<std::pair<Id, std::string>> candidates;
    for (auto& s : spaces_of_application(*hub, *root)) {
        auto it = allowed.find(s.first);
        // Leaves out spaces where the approval already covers the request. One approved for seeing
        // only is offered again when change is asked for.
        if (it != allowed.end() && (it->second || !change)) continue;
        candidates.push_back(std::move(s));
    }
    if (candidates.empty()) co_return Record();
    std::string names;
    for (const auto& c : candidates) names += (names.empty() ? "" : ", ") + c.second;
    const std::string what = conn.name + (change ? " wants to see and change " : " wants to see ") +
                             a_title(title(conn, *root)) + ": " + names + ". Only the one you pick." + caveat(conn);
    const Asks asks{Asks::Kind::pick, candidates, 0};
    const Said said = co_await hub->apps->ask(*hub, conn.program, conn.name, what, asks);
    if (!said.space) co_return Record();
    // The pick is matched against the list that was offered, so an approval is recorded only for a
    // space that was in the question.
    if (std::ranges::find_if(candidates, [&](const auto& c) { return c.first == *said.space; }) == candidates.end())
        co_return Record();
    if (auto recorded = record_approval(*hub, conn.program, conn.name, *said.space, change); !recorded)
        co_return std::unexpected(failed(recorded.error()));
    Record shown;
    if (change) shown = std::move(shown).with(2, std::uint64_t{1});
    // The reply nests a record under key 2: the handle under 3, and 1 under 2 only when change was
    // granted.
    shown = std::move(shown).with(3, dispatch_cpp::of(space_handle(*hub, conn.program, *said.space)));
    co_return Record().with(2, std::move(shown));
}

// Starts a space for an application after the person agrees, records it in the account space under
// the proposed name and approves it for the program with change. The order matters: both later
// records need the id of the space just made.
asio::awaitable<Result> new_space(const Hub& hub, Conn& conn, const Record& args) {
    auto root = root_given(conn, args, 1);
    if (!root) co_return std::unexpected(root.error());
    auto given = text_arg(args, 2, "a name");
    if (!given) co_return std::unexpected(given.error());
    std::string_view name = *given;
    using velkaron_encoding::text::white_space_at;
    while (!name.empty() && white_space_at(name) > 0) name.remove_prefix(white_space_at(name));
    // White space at the end: cut whole characters, from the last back.
    for (bool cut = true; cut && !name.empty();) {
        cut = false;
        // Tries suffixes of one to four bytes, the lengths a UTF-8 character can have, and cuts
        // when the suffix is exactly one white space character. A three-byte space fails at 1 and
        // 2 and is removed at 3; the outer loop then looks for another.
        for (std::size_t n = 1; n <= 4 && n <= name.size(); ++n) {
            if (white_space_at(name.substr(name.size() - n)) == n) {
                name.remove_suffix(n);
                cut = true;
                break;
            }
        }
    }
    // Checked after trimming, so a name of white space alone is refused as empty and a line break
    // at either end does no harm.
    if (name.empty() || name.find('\n') != std::string_view::npos)
        co_return std::unexpected(no(FAILED, "a space's name is one line, not empty"));
    const std::string proposed(name);
    const std::string what = conn.name + " wants to start " + a_title(title(conn, *root)) + ": " + proposed +
                             ". It will be able to see and change it, and no other." + caveat(conn);
    const Asks asks{Asks::Kind::new_space, {}, 0};
    const Said said = co_await hub->apps->ask(*hub, conn.program, conn.name, what, asks);
    if (!said.yes) co_return std::unexpected(no(NOT_NOW, "the person said no"));
    // Fetched after the wait rather than held across it, because a coroutine's surroundings can
    // change while it is suspended.
    const auto* document = conn.family->document(*root);
    if (!document) co_return std::unexpected(hello_first());
    std::vector<core::SpaceOp> ops{core::SpaceOp::from_record(velkaron_space::application::document_node(*document))};
    // Starts as an error merely to have a value until the block below assigns it; the block limits
    // how long the core is held.
    std::expected<Id, Error> made = std::unexpected(Error(""));
    {
        auto core = hub->core();
        made = core->create_app_space(*root, std::move(ops));
    }
    if (!made) co_return std::unexpected(failed(made.error()));
    std::optional<Id> account;
    {
        auto core = hub->core();
        account = core->account_id();
    }
    if (!account) co_return std::unexpected(no(FAILED, "the account space is not here yet"));
    std::vector<core::SpaceOp> record{velkaron_space::account::create_space(*made, proposed)};
    if (auto w = hub->write_and_push(*account, std::move(record)); !w) co_return std::unexpected(failed(w.error()));
    // Recorded with change, as the question promised; without this the program could not see the
    // space it asked for.
    if (auto a = record_approval(*hub, conn.program, conn.name, *made, true); !a)
        co_return std::unexpected(failed(a.error()));
    hub->bump();
    co_return Record().with(2, dispatch_cpp::of(space_handle(*hub, conn.program, *made)));
}

// Asks the person whom to share a space with, then adds those people and sends each an offer. The
// program needs write access to the space, its application must allow sharing, and this identity
// must hold role 2 or higher.
asio::awaitable<Result> share(const Hub& hub, Conn& conn, const Record& args) {
    auto space = space_of(*hub, conn, args, 1);
    if (!space) co_return std::unexpected(space.error());
    if (!space->may_write) co_return std::unexpected(no(NOT_NOW, "this program may not change that space"));
    auto family = conn.documents();
    if (!family) co_return std::unexpected(family.error());
    const auto* document = (*family)->document(space->root);
    // An absent setting refuses just as an explicit false does.
    if (!document || !document->shared || !*document->shared)
        co_return std::unexpected(no(FAILED, "a space of this application has no members but its owner"));
    const std::uint64_t offered = document->role;
    std::string name;
    {
        // Role and name are read together and the name is copied, so the core can be let go before
        // the person is asked.
        auto core = hub->core();
        if (!core->identity) co_return std::unexpected(no(FAILED, "this device has no identity yet"));
        const auto* open = whole(*core, space->space);
        const auto role = open ? open->role_of(core->identity->log.id()) : std::nullopt;
        if (!role || *role < 2) co_return std::unexpected(no(FAILED, "only its owner or an admin shares a space"));
        name = local_name(*core, space->space);
    }
    const std::string what = conn.name + " wants to share " + name + ". Choose whom to share it with: they can " +
                             dispatch_cpp::role_seen(offered) + " unless you say otherwise.";
    const Asks asks{Asks::Kind::share, {}, offered};
    const Said said = co_await hub->apps->ask(*hub, conn.program, conn.name, what, asks);
    if (!said.people.empty()) {
        // All chosen people are looked up before anyone is added, so one who is not listed stops
        // the request with the space unchanged.
        std::vector<velkaron_space::account::ContactRecord> contacts;
        for (const auto& who : said.people) {
            auto c = contacts::listed(*hub, who);
            if (!c) co_return std::unexpected(failed(c.error()));
            contacts.push_back(std::move(*c));
        }
        // The person's choice of role goes before the one the application's document proposes.
        const std::uint64_t role = said.role.value_or(offered);
        std::vector<Id> identities;
        for (const auto& c : contacts) identities.push_back(c.identity);
        std::expected<Bytes, Error> added = std::unexpected(Error(""));
        {
            auto core = hub->core();
            added = core->add_to_space(space->space, identities, role);
        }
        if (!added) co_return std::unexpected(failed(added.error()));
        std::vector<Bytes> entries{std::move(*added)};
        // The membership entries are handed on before the offers are written, so an offer follows
        // the change it speaks of.
        hub->push(space->space, std::move(entries));
        for (const auto& c : contacts) {
            // Each offer goes into the space of that one relationship and carries the space's id,
            // name and application root.
            std::vector<core::SpaceOp> offer{velkaron_space::group::create_offer_of(
                space->space, name, velkaron_space::entry::NodeKind::named(space->root))};
            if (auto w = hub->write_and_push(c.relationship, std::move(offer)); !w)
                co_return std::unexpected(failed(w.error()));
        }
        hub->bump();
    }
    // Reached with nobody chosen too; the reply is then simply the member list as it stands.
    co_return Record().with(2, Value(member_list(*hub, conn.program, space->space)));
}

// Handles 3 to 11. Hello and watching, 1 and 2, are dealt with by the endpoint before this is
// called; other numbers, 0 included, get NO_SUCH.
asio::awaitable<Result> request(const Hub& hub, Conn& conn, std::uint64_t number, const Record& args) {
    switch (number) {
        case 3: co_return co_await approve(hub, conn, args);
        case 4: co_return co_await new_space(hub, conn, args);
        case 5: co_return spaces(*hub, conn, args);
        case 6: co_return members(*hub, conn, args);
        case 7: co_return nodes(*hub, conn, args);
        case 8: co_return write(*hub, conn, args);
        case 9: co_return co_await file_put(hub, conn, args);
        case 10: co_return co_await file_get(hub, conn, args);
        case 11: co_return co_await share(hub, conn, args);
        default: co_return std::unexpected(no(NO_SUCH, "there is no request " + std::to_string(number)));
    }
}

}  // namespace velkarond::apps
