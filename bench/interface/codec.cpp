// The control codec: ns to write and to read a status-sized reply (37 fields, lists of 100
// items), to cut and write a full 262,144-byte page, and for request_of on a 262,144-byte
// message, which reads only the head and key 0.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "interface/request.hpp"
#include "interface/typed/paging.hpp"
#include "interface/typed/record.hpp"

namespace bench_schema {

// Rows are written once and handed to a VELKARON_ macro as its last argument: key, member name,
// type, and whether the field must be present. A new row thus gives the struct a new member. In
// BENCH_STATUS the keys run from 2 to 38, which makes the 37 fields the static_assert checks, so
// adding or dropping a row there means changing that number too.
#define BENCH_DEVICE(F)                 \
    F(1, id, bytes_n<8>, required)      \
    F(2, name, text, required)          \
    F(3, seen, uint, optional)          \
    F(4, online, boolean, required)     \
    F(5, version, text, optional)
VELKARON_NESTED(Device, DEVICE, "device", BENCH_DEVICE)

#define BENCH_SPACE(F)                  \
    F(1, id, bytes_n<8>, required)      \
    F(2, name, text, required)          \
    F(3, entries, uint, required)       \
    F(4, heads, list<bytes_n<32>>, required)
VELKARON_NESTED(SpaceShown, SPACE_SHOWN, "space", BENCH_SPACE)

#define BENCH_STATUS(F)                                                                    \
    F(2, api, uint, required) F(3, version, text, required) F(4, name, text, required)      \
    F(5, identity_id, bytes_n<32>, optional) F(6, device_id, bytes_n<32>, required)         \
    F(7, devices, records<Device>, required) F(8, port, uint, required)                     \
    F(9, uptime_s, uint, required) F(10, data_dir, text, required)                          \
    F(11, contacts, uint, required) F(12, online, uint, required)                           \
    F(13, listening, text, required) F(14, left_behind, list<text>, required)               \
    F(15, mounted, boolean, required) F(16, mount_refusal, text, optional)                  \
    F(17, discovery, boolean, required) F(18, bluetooth, boolean, required)                 \
    F(19, plugged_in, boolean, required) F(20, metered, boolean, required)                  \
    F(21, blobs, uint, required) F(22, blob_bytes, uint, required)                          \
    F(23, spaces_held, uint, required) F(24, hosting, boolean, required)                    \
    F(25, hosts, uint, required) F(26, peers, list<text>, required)                         \
    F(27, relays, uint, required) F(28, guardians, uint, required)                          \
    F(29, recovery, text, optional) F(30, update, text, optional)                           \
    F(31, inspection, boolean, required) F(32, sessions, uint, required)                    \
    F(33, spaces, records<SpaceShown>, required) F(34, outside, text, optional)             \
    F(35, more, boolean, required) F(36, next, uint, optional)                              \
    F(37, redial, text, optional) F(38, always_on, list<text>, required)
VELKARON_RECORD(StatusReply, BENCH_STATUS)
static_assert(StatusReply::FIELDS.size() == 37);

// Both paged rows of BENCH_REQUESTS, "status" and "files", take these arguments, so a change here
// alters two requests. Both fields are optional, so a request may leave them out.
#define BENCH_FILES_ARGS(F) F(1, after, uint, optional) F(2, limit, uint, optional)
VELKARON_RECORD(FilesArgs, BENCH_FILES_ARGS)
#define BENCH_FILE(F) F(1, id, bytes_n<16>, required) F(2, path, text, required) F(3, size, uint, required)
VELKARON_NESTED(File, FILE_SHOWN, "file", BENCH_FILE)
#define BENCH_FILES_REPLY(F)                 \
    F(2, files, records<File>, required)     \
    F(3, more, boolean, required)            \
    F(4, next, uint, optional)
VELKARON_RECORD(FilesReply, BENCH_FILES_REPLY)
#define BENCH_CONTACT_ARGS(F) F(1, who, ref, optional) F(2, note, bytes, optional)
VELKARON_RECORD(ContactArgs, BENCH_CONTACT_ARGS)
#define BENCH_NONE(F)
VELKARON_RECORD(Done, BENCH_NONE)

#define BENCH_REQUESTS(R)                                            \
    R(2, "status", STATUS, paged, FilesArgs, StatusReply)            \
    R(30, "contact", CONTACT, none, ContactArgs, Done)               \
    R(120, "files", FILES, paged, FilesArgs, FilesReply)
VELKARON_REQUEST_TABLE(REQUESTS, BENCH_REQUESTS)

}  // namespace bench_schema

namespace bench_interface_codec {
namespace {

using namespace velkaron_interface;
using namespace bench_schema;
using typed::Bytes;

// Builds n lowercase letters that depend only on n and seed, so every run measures the same bytes.
// Seeds 26 apart give the same text: items 0 and 26 of a list built with seed i carry equal
// strings.
std::string text(std::size_t n, std::size_t seed) {
    std::string t(n, 'a');
    // With seed 0 the letters are a, h, o, v, c: 7 * 4 = 28, and 28 % 26 = 2. Since 7 and 26 share
    // no factor, a text repeats only after 26 letters.
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return t;
}

// Fills each of the reply's five lists with 100 items. Fields not named here keep what StatusReply
// gives them, and the optional ones among them, such as recovery and next, stay unset.
StatusReply status() {
    StatusReply r;
    r.api = 3;
    r.version = "0.1.27";
    r.name = "laptop";
    // Puts a default value into the optional, so the reply carries an identity id. Without this
    // call the field would count as absent.
    r.identity_id.emplace();
    r.data_dir = "/home/someone/.local/share/velkaron";
    r.listening = "[::]:41641";
    r.uptime_s = 86'400;
    for (std::size_t i = 0; i < 100; ++i) {
        Device d;
        // i stays below 100 and fits in one byte, so the 100 device ids differ in their first byte
        // alone.
        d.id[0] = static_cast<std::uint8_t>(i);
        d.name = text(12, i);
        d.seen = 1'734'250'000 + i;
        d.online = i % 2;
        r.devices.push_back(d);
        r.left_behind.push_back(text(20, i));
        r.peers.push_back(text(24, i));
        SpaceShown s;
        s.name = text(10, i);
        s.entries = i * 1000;
        // Two heads of 32 bytes in each space come to 6,400 bytes of heads over the 100 spaces.
        s.heads.resize(2);
        r.spaces.push_back(s);
        r.always_on.push_back(text(16, i));
    }
    r.more = false;
    return r;
}

// The reply is built before the loop, so only the encoding is timed, together with making and
// freeing the message of each round. As r is const, the size kept from the last round holds for
// all of them.
void BM_StatusWrite(benchmark::State& state) {
    const StatusReply r = status();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto m = typed::reply_body("status", r);
        bytes = m.size();
        benchmark::DoNotOptimize(m.data());
    }
    state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusWrite);

// Reads what reply_body wrote under the same name, "status". A reply that does not read ends in an
// error, but the values read are not compared with those written.
void BM_StatusRead(benchmark::State& state) {
    const Bytes m = typed::reply_body("status", status());
    for (auto _ : state) {
        auto r = typed::read_reply_into<StatusReply>("status", m);
        if (!r) state.SkipWithError("the reply did not read");
        benchmark::DoNotOptimize(r);
    }
    state.counters["message_bytes"] = static_cast<double>(m.size());
}
BENCHMARK(BM_StatusRead);

// A reply of 5,000 files, about 350 KB, cut to the first page and written.
void BM_FullPageCutAndWrite(benchmark::State& state) {
    FilesReply full;
    for (std::size_t i = 0; i < 5000; ++i) {
        File f;
        // The cast keeps the low 8 bits, so ids repeat: file 256 gets the same first byte as file
        // 0.
        f.id[0] = static_cast<std::uint8_t>(i);
        f.path = "/documents/" + text(40, i);
        f.size = i * 4096;
        full.files.push_back(f);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Cutting the page shortens r.files, so each round starts from a fresh copy of all 5,000
        // files. The copy is made with the timer paused, while freeing r at the end of the round
        // is timed.
        FilesReply r = full;
        state.ResumeTiming();
        // These are the keys of files, more and next, all the fields FilesReply has. The length
        // below thus leaves out every field's content, and page_after takes the list separately.
        const std::uint64_t left[] = {2, 3, 4};
        const std::uint64_t rest = typed::record_len_except(r, left) + 3;
        auto end = typed::page_after(FILES, "files", r.files, rest, std::nullopt, std::nullopt);
        if (!end) state.SkipWithError("the page was refused");
        r.more = end->more;
        r.next = end->next;
        auto m = typed::reply_body("files", r);
        bytes = m.size();
        benchmark::DoNotOptimize(m.data());
    }
    state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullPageCutAndWrite);

void BM_RequestOfLargeMessage(benchmark::State& state) {
    ContactArgs a;
    a.who = typed::Reference::text("bob");
    // The note fills the message up to 16 bytes below the limit. Those 16 have to hold everything
    // else, "bob" included, so a longer reference needs a shorter note.
    a.note = Bytes(typed::MESSAGE_LIMIT - 16, 0x5a);
    const Bytes m = *typed::request_message(CONTACT, a);
    for (auto _ : state) {
        auto r = request_of(REQUESTS, m);
        benchmark::DoNotOptimize(r);
    }
    state.counters["message_bytes"] = static_cast<double>(m.size());
}
BENCHMARK(BM_RequestOfLargeMessage);

}  // namespace
}  // namespace bench_interface_codec

BENCHMARK_MAIN();
