// The mailbox protocol's answers: deposits, the own store's and a hosted
// person's requests, refusals that change nothing, and the ceilings.

#include <gtest/gtest.h>

#include <cstring>

#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/mailbox_answer.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace mailbox_answer_test {

namespace mb = velkarond::mailbox;
namespace peer = velkarond::daemon::peer;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkarond::daemon::Key32;
using velkarond::tests::mailbox_doubles::Host;
using velkarond::tests::mailbox_doubles::Hosting;
using velkarond::tests::mailbox_doubles::key;
using velkarond::tests::mailbox_doubles::token;

// Key 0 carries the operation number in requests, and a successful reply repeats it.
Record op(std::uint64_t n) { return Record().with(0, n); }
// Operation 0 marks a refusal, with its reason under key 1. In these tests 1 means the asker or
// token has no standing, 2 that there is no room or the save failed, 3 an unknown operation and 4
// a malformed request.
Record refusal(std::uint64_t code) { return Record().with(0, std::uint64_t{0}).with(1, code); }
Record deposit(const mb::Token& t, std::size_t size) {
    return op(1).with(1, t).with(2, std::vector<std::uint8_t>(size, 0x61));
}
Record register_list(std::vector<Value> items) { return op(4).with(1, Value(List(std::move(items)))); }
// Registration wants each token wrapped in a record under key 1, while revocation takes bare
// tokens; a list of bare tokens sent to register is refused with 4.
Value token_item(std::span<const std::uint8_t> bytes) { return Value(Record().with(1, bytes)); }

// Everything a refusal must leave as it was.
struct Snapshot {
    std::string state;
    std::vector<std::string> files;
    std::vector<mb::Token> active;
    std::size_t secrets = 0;
    // The defaulted comparison takes in every member, so a new field is checked too, provided
    // snapshot() fills it.
    bool operator==(const Snapshot&) const = default;
};

// Members are built in declaration order: the box loads from `dir`, `host` takes the box, and the
// sessions come from `host`. Reordering them would use a member before it exists.
struct World {
    TempDir dir;
    std::shared_ptr<mb::Mailbox> box = mb::Mailbox::load(dir / "mailbox");
    Host host{box};
    // This person's other device, a contact hosted here and a token holder.
    velkarond::daemon::SessionRef own = host.peer(1, peer::Own{key(0x11)});
    velkarond::daemon::SessionRef contact = host.peer(2, peer::Contact{key(0x22), key(0x23)});
    velkarond::daemon::SessionRef holder = host.peer(3, peer::Token{token(9)});

    World() {
        box->clock = [] { return std::uint64_t{1'800'000'000}; };
        host.secrets.known = {token(1), token(2), token(5), token(6), token(7)};
        // Each test thus starts with token 1 active in the own store and one secret held, which
        // the later secret counts include.
        EXPECT_EQ(mb::register_token(*box, host.secrets, token(1)), mb::Registered::Now);
    }

    // Hosting of the contact with a quota, its store open with token 5.
    void host_contact(std::optional<std::uint64_t> waiting, bool open = true) {
        host.hosts = std::make_shared<Hosting>();
        host.hosts->directory = dir / "mailbox" / "hosted";
        velkarond::hosting::Serving s;
        s.person = key(0x22);
        s.live = true;
        // The last hosting test replaces this 3 with another number, and the contact's requests
        // and deposits are then refused.
        s.services = {3};
        s.waiting = waiting;
        s.mailbox_open = open;
        host.hosts->people = {s};
        // The store must be opened first, because at() throws for a person without one.
        host.hosts->open_store(key(0x22));
        std::lock_guard lock(host.hosts->stores->mutex);
        // This goes straight to the store and not through a request, so token 5 adds no secret to
        // the host's count.
        host.hosts->stores->stores.at(key(0x22)).register_token(token(5));
    }

    Record ask(const velkarond::daemon::SessionRef& who, const Record& request) {
        return mb::answer(host, who, request);
    }

    Snapshot snapshot() {
        Snapshot s;
        s.state = read_file(dir / "mailbox" / "state.json");
        // With the error code, a directory that cannot be opened gives an empty listing instead of
        // an exception.
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir.path(), ec))
            s.files.push_back(e.path().string() + ":" + (e.is_regular_file() ? read_file(e.path()) : ""));
        // Directory iteration has no fixed order, so without sorting two equal trees could compare
        // unequal. Directories are listed with empty content, which makes a stray new directory
        // show up as well.
        std::sort(s.files.begin(), s.files.end());
        s.active = box->own.active();
        s.secrets = host.secrets.secrets.size();
        return s;
    }
};

TEST(MailboxAnswer, RefusalsChangeNothing) {
    World w;
    // One accepted deposit gives the refusals something to damage, and it accounts for the single
    // bump expected at the end.
    ASSERT_EQ(w.ask(w.holder, deposit(token(1), 10)), op(1));
    struct Case {
        const char* name;
        int who;  // 0 own, 1 contact, 2 token holder
        Record request;
        Record reply;
    };
    // The pairs pin the order of the checks. The token is looked up before the envelope is
    // measured: 1,025 bytes get 4 under an active token but 1 under an unknown one. Who asks is
    // judged before the operation number: op 9 gets 3 from an own device but 1 from a token
    // holder.
    const std::vector<Case> cases{
        {"1025 bytes under an active token", 2, deposit(token(1), 1025), refusal(4)},
        {"1025 bytes under a token active nowhere", 2, deposit(token(8), 1025), refusal(1)},
        {"empty envelope", 2, deposit(token(1), 0), refusal(4)},
        {"15-byte token", 2, op(1).with(1, std::vector<std::uint8_t>(15)).with(2, std::vector<std::uint8_t>{1}), refusal(4)},
        {"envelope as text", 2, op(1).with(1, token(1)).with(2, "text"), refusal(4)},
        {"ack without a number", 0, op(3), refusal(4)},
        {"ack of a negative number", 0, op(3).with(1, -1), refusal(4)},
        {"fetch by a token holder", 2, op(2), refusal(1)},
        {"register by a token holder", 2, register_list({token_item(token(6))}), refusal(1)},
        {"register of bare bytes", 0, register_list({Value(token(6))}), refusal(4)},
        {"register without a list", 0, op(4), refusal(4)},
        {"revoke without a list", 0, op(5).with(1, token(1)), refusal(4)},
        {"op 9 from an own device", 0, op(9), refusal(3)},
        {"no op from an own device", 0, Record().with(1, 1), refusal(3)},
        {"op as text", 0, Record().with(0, "2"), refusal(3)},
        {"op 9 from a token holder", 2, op(9), refusal(1)},
        {"fetch by a contact not hosted", 1, op(2), refusal(1)},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so that a change made by one does not make the following ones
        // fail.
        const auto before = w.snapshot();
        const auto& who = c.who == 0 ? w.own : c.who == 1 ? w.contact : w.holder;
        EXPECT_EQ(w.ask(who, c.request), c.reply) << c.name;
        EXPECT_EQ(w.snapshot(), before) << c.name;
    }
    EXPECT_EQ(w.host.bumps, 1u);
}

TEST(MailboxAnswer, NothingIsServedWhileThisDeviceIsNoHost) {
    World w;
    w.host.on = false;
    const auto before = w.snapshot();
    // Even an own device and a deposit under an active token are turned away, with the same code a
    // stranger gets.
    EXPECT_EQ(w.ask(w.own, op(2)), refusal(1));
    EXPECT_EQ(w.ask(w.holder, deposit(token(1), 10)), refusal(1));
    EXPECT_EQ(w.snapshot(), before);
}

TEST(MailboxAnswer, OwnDevicesFetchAcknowledgeAndSeeUsage) {
    World w;
    // The sizes are 10, 11 and 12 bytes, so the third item can be recognised by its 12.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(w.ask(w.holder, deposit(token(1), 10 + i)), op(1));
    EXPECT_EQ(w.host.bumps, 3u);
    // A missing, negative or non-numeric starting point all read from the beginning, unlike an
    // acknowledgement, where a negative number is refused.
    for (const auto& fetch : {op(2), op(2).with(1, -5), op(2).with(1, "x")}) {
        const auto reply = w.ask(w.own, fetch);
        ASSERT_EQ(reply.uint(0), 2u);
        const auto items = reply.record_list(1).value();
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0]->uint(1), 1u);
        EXPECT_EQ(items[2]->bytes(3)->size(), 12u);
        EXPECT_EQ(reply.uint(2), 0u);
    }
    // Only envelopes numbered above the given one come back: after 2, just number 3.
    EXPECT_EQ(w.ask(w.own, op(2).with(1, 2)).record_list(1)->size(), 1u);
    EXPECT_EQ(w.ask(w.own, op(6)),
              op(6).with(1, Value(List{Value(Record().with(1, token(1)).with(2, 3u).with(3, 3u))})));
    // An acknowledgement beyond the last envelope is cut down to it, so 99 is stored as 3. Stored
    // as 99, it would cover envelopes not yet deposited.
    EXPECT_EQ(w.ask(w.own, op(3).with(1, 99)), op(3));
    EXPECT_EQ(w.box->own.saved().fetchers.begin()->second.acked, 3u);
    // The only fetcher has acknowledged everything, so nothing needs to be held any longer.
    EXPECT_TRUE(w.box->own.held().empty());
}

TEST(MailboxAnswer, RegisterAndRevokeTokensOfTheOwnStore) {
    World w;
    // Bad items are skipped one by one: the 20-byte token and the record without key 1 add
    // nothing, yet the request succeeds for token 6.
    EXPECT_EQ(w.ask(w.own, register_list({token_item(token(6)), token_item(std::vector<std::uint8_t>(20, 1)),
                                          Value(Record().with(2, token(7)))})),
              op(4));
    EXPECT_EQ(w.box->own.active(), (std::vector<mb::Token>{token(1), token(6)}));
    EXPECT_EQ(w.host.secrets.secrets.size(), 2u);
    EXPECT_EQ(w.ask(w.own, op(5).with(1, Value(List{Value(token(6)), Value("x"), Value(token(7))}))), op(5));
    EXPECT_EQ(w.box->own.active(), (std::vector<mb::Token>{token(1)}));
    EXPECT_EQ(w.host.secrets.secrets.size(), 1u);
    // Token 7 was never registered here, but revoking it still ends its secret; only the text item
    // is ignored.
    EXPECT_EQ(w.host.secrets.ended, (std::vector<mb::Token>{token(6), token(7)}));
    EXPECT_EQ(w.ask(w.holder, deposit(token(6), 10)), refusal(1));
}

TEST(MailboxAnswer, FetchRepliesFitWhatTheAskingSideReads) {
    World w;
    // 128 × 1,024 is 131,072 bytes of envelopes alone, enough to need several replies.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(w.ask(w.holder, deposit(token(1), 1024)), op(1));
    std::uint64_t after = 0;
    std::size_t got = 0;
    // The bound keeps a fetch that never reports its end from hanging the test; the total below
    // would then be wrong.
    for (int page = 0; page < 10; ++page) {
        const auto reply = w.ask(w.own, op(2).with(1, after));
        EXPECT_LE(reply.encoded_len(), mb::reply_most);
        const auto items = reply.record_list(1).value();
        // Stops before items.back() is called on an empty list. An empty page would also leave
        // `after` unmoved and repeat the same request.
        ASSERT_FALSE(items.empty());
        EXPECT_LT(items.size(), 64u);  // 64 of these never fit
        got += items.size();
        // The last number received is the starting point of the next page, so no envelope is
        // skipped or sent twice.
        after = items.back()->uint(1).value();
        if (reply.uint(2) == 0u) break;
    }
    EXPECT_EQ(got, 128u);
    // Small envelopes still come 64 at a time.
    mb::Page small;
    for (std::uint64_t i = 1; i <= 64; ++i) small.items.push_back(mb::Held{{1}, i, token(1), 0});
    const auto reply = mb::fetch_reply(small);
    EXPECT_EQ(reply.record_list(1)->size(), 64u);
    EXPECT_EQ(reply.uint(2), 0u);
}

TEST(MailboxAnswer, HostedDepositsCountTheWholeStoreAndTellThePersonsDevices) {
    World w;
    w.host_contact(100);
    // The contact's device is listed as present, which gives each accepted deposit somebody to
    // tell.
    w.host.hosts->present = {velkarond::rendezvous::Present{key(0x23), w.contact, {}}};
    for (int i = 0; i < 100; ++i) ASSERT_EQ(w.ask(w.holder, deposit(token(5), 10)), op(1)) << i;
    // The quota of 100 admits exactly 100 envelopes. The next is refused with 2 and, as the counts
    // below show, neither tells the device nor bumps the host.
    EXPECT_EQ(w.ask(w.holder, deposit(token(5), 10)), refusal(2));
    EXPECT_EQ(w.host.told.size(), 100u);
    EXPECT_EQ(w.host.bumps, 100u);
    const auto fetched = w.ask(w.contact, op(2));
    EXPECT_EQ(fetched.record_list(1)->size(), 64u);
    // A page stops at 64 items, leaving 36 here; key 2 says only that more remain, not how many.
    EXPECT_EQ(fetched.uint(2), 1u);
    // Envelopes for a hosted person never enter the own store.
    EXPECT_EQ(w.box->own.held().size(), 0u);
}

TEST(MailboxAnswer, HostedRegistrationSkipsTokensInUseAndAClosedMailboxOnlyDrains) {
    World w;
    w.host_contact(std::nullopt);
    // Token 1 is active in the own store: skipped; token 6 is new.
    EXPECT_EQ(w.ask(w.contact, register_list({token_item(token(1)), token_item(token(6))})), op(4));
    {
        // The lock ends with this block so that it is not held during the next request, which
        // works on the same stores.
        std::lock_guard lock(w.host.hosts->stores->mutex);
        const auto& store = w.host.hosts->stores->stores.at(key(0x22));
        EXPECT_FALSE(store.is_active(token(1)));
        EXPECT_TRUE(store.is_active(token(6)));
    }
    EXPECT_EQ(w.host.secrets.secrets.size(), 2u);  // own token 1 and hosted token 6
    // Registering again adds no second secret.
    EXPECT_EQ(w.ask(w.contact, register_list({token_item(token(6))})), op(4));
    EXPECT_EQ(w.host.secrets.secrets.size(), 2u);
    // Deposited while the mailbox is open, so that the closed one has an envelope left to drain.
    ASSERT_EQ(w.ask(w.holder, deposit(token(6), 10)), op(1));

    w.host.hosts->people.front().mailbox_open = false;
    EXPECT_EQ(w.ask(w.contact, op(2)).record_list(1)->size(), 1u);
    EXPECT_EQ(w.ask(w.contact, op(3).with(1, 1)), op(3));
    // Closed, the mailbox answers only fetch and acknowledge. An unknown operation then gets 1 and
    // not the 3 an own device would get.
    for (const auto& r : {register_list({token_item(token(7))}), op(5).with(1, Value(List{})), op(6), op(9)})
        EXPECT_EQ(w.ask(w.contact, r), refusal(1)) << r.to_string();

    w.host.hosts->people.front().mailbox_open = true;
    EXPECT_EQ(w.ask(w.contact, op(5).with(1, Value(List{Value(token(6))}))), op(5));
    EXPECT_EQ(w.host.secrets.secrets.size(), 1u);
    EXPECT_EQ(w.host.secrets.ended, (std::vector<mb::Token>{token(6)}));
    // The mailbox is open again, so these refusals come from the services alone; they cover
    // deposits under the still active token 5 as well as registration.
    w.host.hosts->people.front().services = {4};
    EXPECT_EQ(w.ask(w.contact, register_list({token_item(token(7))})), refusal(1));
    EXPECT_EQ(w.ask(w.holder, deposit(token(5), 10)), refusal(1));
}

TEST(MailboxAnswer, ARegistrationPastTheTokenCeilingAddsNoSecret) {
    World w;
    mb::Saved full;
    for (std::size_t i = 0; i < mb::active_most; ++i) {
        mb::Token t{};
        // Two bytes of the counter keep up to 65,536 tokens distinct: 258 gives 2 and 1.
        t[0] = static_cast<std::uint8_t>(i);
        t[1] = static_cast<std::uint8_t>(i >> 8);
        t[15] = 0x99;
        full.active.insert(mb::token_hex(t));
    }
    // Written before host_contact opens the store, under the hex name of the person's key, so that
    // the store starts out full. Written later, it would not be loaded.
    write_file(w.dir / "mailbox" / "hosted" / velkaron_encoding::text::hex(key(0x22)) / "state.json", mb::to_json(full));
    w.host_contact(std::nullopt);
    const auto before = w.host.secrets.secrets.size();
    // A full store still answers as registered, so a caller cannot tell from the reply that tokens
    // were left out. What must hold is that no secret is kept for a token that is not active.
    EXPECT_EQ(w.ask(w.contact, register_list({token_item(token(6)), token_item(token(7))})), op(4));
    EXPECT_EQ(w.host.secrets.secrets.size(), before);
    std::lock_guard lock(w.host.hosts->stores->mutex);
    // Exactly the ceiling also means that token 5, which host_contact tries to add, found no room.
    EXPECT_EQ(w.host.hosts->stores->stores.at(key(0x22)).active().size(), mb::active_most);
}

// A register request of `bytes` at most, of distinct tokens none of the
// others here uses; the tokens in it.
std::pair<Record, std::vector<mb::Token>> register_of(std::size_t bytes) {
    std::vector<Value> items;
    std::vector<mb::Token> tokens;
    for (std::uint32_t n = 0;; ++n) {
        mb::Token t{};
        t.fill(0xab);
        // The counter overwrites the first four bytes, making each token distinct; byte order does
        // not matter for that.
        std::memcpy(t.data(), &n, sizeof n);
        items.push_back(token_item(t));
        // The whole request is encoded each time, so list and record overhead count towards the
        // limit. The item that went over is taken back before its token is recorded, which keeps
        // both results in step.
        if (register_list(items).encoded_len() > bytes) {
            items.pop_back();
            break;
        }
        tokens.push_back(t);
    }
    return {register_list(std::move(items)), tokens};
}

// The hosted contact's store on a file system in memory, its state.json
// holding token 5 on disk; how many times state.json was replaced.
struct HostedOnMemFs {
    World w;
    MemFs disk;
    fs::path dir = "/data/hosted/" + velkaron_encoding::text::hex(key(0x22));
    int renames = 0;
    std::string before;

    HostedOnMemFs() {
        w.host_contact(std::nullopt);
        disk.mkdirs(dir);
        mb::Saved saved;
        saved.active.insert(mb::token_hex(token(5)));
        // The exact text is kept, since the crash test compares state.json byte for byte.
        before = mb::to_json(saved);
        disk.put(dir / "state.json", MemFs::Bytes(before.begin(), before.end()));
        // The hook serves as a counter here: it returns no error, so every operation goes ahead.
        // It captures `this`, so a copied or moved object would go on counting in the old one.
        disk.fail = [this](MemOp op, const fs::path& path) -> std::optional<std::errc> {
            if (op == MemOp::Rename && path.filename() == "state.json") ++renames;
            return std::nullopt;
        };
        auto store = mb::Store::load(dir, disk);
        store.set_hosted();
        std::lock_guard lock(w.host.hosts->stores->mutex);
        // host_contact has already opened a store on the real disk, and emplace leaves an existing
        // entry as it is, so that one must go first.
        w.host.hosts->stores->stores.erase(key(0x22));
        w.host.hosts->stores->stores.emplace(key(0x22), std::move(store));
    }
    // state.json as a crash now would leave it.
    std::string on_disk() const {
        const auto bytes = disk.image().content(dir / "state.json");
        // The substitute text is not valid JSON, so a missing file fails the comparisons instead
        // of passing for an empty state.
        return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
    }
};

TEST(MailboxAnswer, ARegisterRequestIsSavedOnceAndOnDiskBeforeItIsAnswered) {
    HostedOnMemFs h;
    // Hundreds of tokens; the benchmark times one of 131,072 bytes.
    const auto [request, tokens] = register_of(16'384);
    ASSERT_GT(tokens.size(), 500u);
    // Below the ceiling, so no token of the batch is left out for lack of room and the counts can
    // be exact.
    ASSERT_LT(tokens.size(), mb::active_most);
    const auto secrets = h.w.host.secrets.secrets.size();
    EXPECT_EQ(h.w.ask(h.w.contact, request), op(4));
    // One replacement for hundreds of tokens shows that the batch is saved as a whole and not
    // token by token.
    EXPECT_EQ(h.renames, 1);
    const auto saved = mb::saved_from_json(h.on_disk());
    ASSERT_TRUE(saved);
    // The extra one is token 5, which was on disk beforehand and must survive the rewrite.
    EXPECT_EQ(saved->active.size(), tokens.size() + 1);
    for (const auto& t : tokens) ASSERT_TRUE(saved->active.contains(mb::token_hex(t)));
    EXPECT_EQ(h.w.host.secrets.secrets.size(), secrets + tokens.size());
    // Asked again: nothing new, nothing written.
    EXPECT_EQ(h.w.ask(h.w.contact, request), op(4));
    EXPECT_EQ(h.renames, 1);
    // Revoking a batch is one write too.
    std::vector<Value> revoked;
    for (std::size_t i = 0; i < 100; ++i) revoked.emplace_back(tokens[i]);
    EXPECT_EQ(h.w.ask(h.w.contact, op(5).with(1, Value(List(std::move(revoked))))), op(5));
    EXPECT_EQ(h.renames, 2);
    EXPECT_EQ(mb::saved_from_json(h.on_disk())->revoked.size(), 100u);
}

// A crash at every step of saving a register request leaves state.json
// whole, before or after the request; a request answered as registered has
// its tokens on disk, and one that could not be saved is refused as full and
// saved when asked again.
TEST(MailboxAnswer, ACrashWhileSavingARegisterRequestLeavesTheOldOrTheNewStateWhole) {
    const auto [request, tokens] = register_of(400);
    std::string after;
    {
        HostedOnMemFs h;
        ASSERT_EQ(h.w.ask(h.w.contact, request), op(4));
        // An undisturbed run supplies the text that a completed save must leave.
        after = h.on_disk();
    }
    int crashes = 0;
    // Each round lets one more step through before the crash. The first round without a crash has
    // covered the whole save and ends the loop; 40 is only an upper bound.
    for (std::uint64_t n = 0; n < 40; ++n) {
        HostedOnMemFs h;
        // Set once the fixture is complete, so the crash falls in the request and not in the
        // setup.
        h.disk.crash_after(n);
        const auto reply = h.w.ask(h.w.contact, request);
        if (!h.disk.crashed()) {
            EXPECT_EQ(reply, op(4));
            break;
        }
        ++crashes;
        const auto text = h.on_disk();
        EXPECT_TRUE(text == h.before || text == after) << "crash after " << n << ": " << text;
        // The rule runs one way only: a request answered as registered must be on disk, but a
        // refused one may have reached it, if the crash came after the file was replaced.
        if (reply == op(4)) EXPECT_EQ(text, after) << "crash after " << n;
        else EXPECT_EQ(reply, refusal(2)) << "crash after " << n;
    }
    // Guards against a loop that ends at once and so tests nothing.
    EXPECT_GT(crashes, 2);
    // A save that failed is made again by the same request asked again.
    HostedOnMemFs h;
    // Every rename now fails, so the new state can be written but never put in place.
    h.disk.fail = [](MemOp op, const fs::path&) -> std::optional<std::errc> {
        if (op == MemOp::Rename) return std::errc::io_error;
        return std::nullopt;
    };
    EXPECT_EQ(h.w.ask(h.w.contact, request), refusal(2));
    EXPECT_EQ(h.on_disk(), h.before);
    h.disk.fail = nullptr;
    // This succeeds only if the failed save left no tokens active in memory. Had they stayed, the
    // repeated request would find nothing new, write nothing, and be answered as registered with
    // the old file still on disk.
    EXPECT_EQ(h.w.ask(h.w.contact, request), op(4));
    EXPECT_EQ(h.on_disk(), after);
}

}  // namespace mailbox_answer_test
