// Writes the seed corpora of the space-kind fuzzers (grant, endpoint, document, check,
// state_readers). Run once by hand with the corpus folder:
//   make_kind_seeds space/fuzz/corpus
// (built against velkaron_space; not part of the build).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "space/account.hpp"
#include "space/application.hpp"
#include "space/files.hpp"
#include "space/grant.hpp"
#include "space/state_build.hpp"

using namespace velkaron_space;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Bytes = std::vector<std::uint8_t>;

namespace {

void write(const std::string& dir, const std::string& name, const Bytes& b) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

entry::NodeId nid(std::uint8_t n) {
    entry::NodeId id{};
    id[0] = n;
    return id;
}

Record field(std::int64_t key, const char* name, std::int64_t type, bool list = false) {
    return Record().with(1, key).with(2, name).with(3, type).with(4, list ? 1u : 0u);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string root = argv[1];

    std::array<std::uint8_t, 32> seed;
    seed.fill(0x9a);
    const auto signer = velkaron_crypto::sign::SigningKey::from_seed(seed);
    const auto link = velkaron_crypto::hybrid::HybridKeyPair::from_seed(seed);
    grant::Grant g{0u,
                   std::nullopt,
                   grant::Quota{10, 20, 30},
                   {3, 4, 5, 6},
                   {*grant::Endpoint::parse("192.0.2.7:4433"), *grant::Endpoint::parse("[2001:db8::1]:80")},
                   link.public_key(),
                   {1},
                   {2},
                   {}};
    write(root + "/grant", "quota", g.sign(signer));
    g.quota.reset();
    g.endpoints.clear();
    write(root + "/grant", "bare", g.sign(signer));

    for (const char* t : {"192.0.2.7:4433", "[2001:db8::1]:80", "myhost:+80", "fe80::1%eth0:80",
                          "[::ffff:1.2.3.4]:7"})
        write(root + "/endpoint", std::string("text_") + std::to_string(std::string(t).size()), text(t));
    write(root + "/endpoint", "record",
          Record().with(1, 1u).with(2, Bytes{10, 0, 0, 1}).with(3, 7u).encode());

    const Record doc =
        Record()
            .with(0, 14u)
            .with(1, "Notes")
            .with(2, "Takes notes.")
            .with(4, Record().with(1, 1u).with(2, 1u))
            .with(5, Value::list({Value(Record()
                                            .with(1, 1u)
                                            .with(2, "note")
                                            .with(3, Value::list({Value(0u), Value(1u)}))
                                            .with(4, 1u)
                                            .with(5, Value::list({Value(field(1, "t", 1)),
                                                                  Value(field(2, "l", 7, true)),
                                                                  Value(field(3, "b", 8))}))),
                                  Value(Record()
                                            .with(1, 2u)
                                            .with(2, "comment")
                                            .with(3, Value::list({Value(1u)})))}))
            .with(6, "Notes for you.\n\nTwo lines.\n");
    write(root + "/document", "notes", doc.encode());

    const Value ops = Value::list(
        {Value(Record()
                   .with(0, 32u)
                   .with(1, 1u)
                   .with(2, entry::NodeId{})
                   .with(3, "n")
                   .with(4, Record().with(1, "t"))),
         Value(Record().with(0, 32u).with(1, 2u).with(2, 0u).with(3, "c")),
         Value(Record().with(0, 33u).with(1, nid(1)).with(2, 1u).with(3, "u")),
         Value(Record().with(0, 34u).with(1, nid(1)).with(2, entry::NodeId{}).with(3, "m")),
         Value(Record().with(0, 35u).with(1, nid(2))), Value(Record().with(0, 36u).with(1, nid(2)))});
    write(root + "/check", "ops", ops.encode());

    // States: an account, a files tree and an application space with a document node.
    auto state_seed = [&](std::uint8_t kind, const state::State& s, const char* name) {
        Bytes b{kind};
        const Bytes c = s.canonical().encode();
        b.insert(b.end(), c.begin(), c.end());
        write(root + "/state_readers", name, b);
    };
    state::StateBuilder a(entry::NodeKind::uint(1));
    a.node(nid(1), state::ROOT, entry::NodeKind::uint(1), "c")
        .value(1, entry::Id32{1})
        .value(3, entry::Id32{2})
        .value(7, 1u);
    a.node(nid(2), state::ROOT, entry::NodeKind::uint(2), "s").value(1, entry::Id32{3}).value(4, entry::Id32{4});
    a.node(nid(3), nid(2), entry::NodeKind::uint(14), "h").value(1, entry::Id32{5});
    a.node(nid(4), state::ROOT, entry::NodeKind::uint(4), "d").value(1, entry::Id32{6});
    a.node(nid(5), state::ROOT, entry::NodeKind::uint(13), "self").value(1, "Me");
    state_seed(0, a.build(), "account");
    state::StateBuilder f(entry::NodeKind::uint(2));
    f.node(nid(1), state::ROOT, entry::NodeKind::uint(1), "docs");
    f.node(nid(2), nid(1), entry::NodeKind::uint(2), "a.txt").value(1, Bytes{1}).value(1, Bytes{2}, entry::Id32{1});
    f.node(nid(3), nid(1), entry::NodeKind::uint(2), "a.txt").value(1, files::BlobRef{}.to_record());
    f.node(nid(4), state::ROOT, entry::NodeKind::uint(3), "l").value(1, "docs");
    state_seed(1, f.build(), "files");
    const auto parsed = *application::Document::parse(doc.encode());
    state::StateBuilder p(entry::NodeKind::named({7}));
    p.node(nid(1), state::ROOT, entry::NodeKind::uint(0), "Notes").value(1, parsed.id).value(2, parsed.bytes);
    p.node(nid(2), state::ROOT, entry::NodeKind::uint(1), "n").value(1, "t").value(15, 1u);
    state_seed(3, p.build(), "application");
    return 0;
}
