#pragma once
// A running hub with an identity and its files space for the folder view's
// tests: contacts written into its account, local files made in a scratch
// folder, requests answered as the control server would, and the heads of
// a space to show that a refusal wrote nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "space/account.hpp"
#include "space/files.hpp"
#include "velkarond/files/file_history.hpp"
#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace {

namespace files_view {

namespace onefolder = velkarond::onefolder;
namespace file_history = velkarond::file_history;
namespace sfiles = velkaron_space::files;
using Bytes = std::vector<std::uint8_t>;

// Waits until `done` holds, or the deadline passed; the last answer.
inline bool until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 7));
    return out;
}

// The whole stream, or what came before its first failure.
inline Bytes read_all(onefolder::Reading& reading) {
    Bytes out(reading.size());
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = reading.read(std::span(out).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

class FilesHub : public StoreHub {
  protected:
    // A second device of the identity, which writes beside this one.
    void before_install(velkarond::setup::Prepared& prepared) override {
        auto mine = velkarond::keys::Keys::load_or_create(paths.device_key());
        auto other = velkarond::keys::Keys::load_or_create(other_dir.path() / "device.key");
        ASSERT_TRUE(mine && other);
        auto& created = prepared.created;
        ASSERT_TRUE(created.log.add_key(mine->device.signing,
                                        other->device.request(created.log.id(), velkaron_identity::log::Power::Device),
                                        &created.identity_key));
        other_keys.emplace(std::move(*other));
        // Another person's log beside this one's, for relationships made later.
        const auto theirs = velkaron_identity::log::DeviceKeys::generate();
        auto person = velkaron_identity::log::IdentityLog::create(theirs);
        ASSERT_TRUE(person);
        friend_id = person->log.id();
        std::filesystem::create_directories(paths.others());
        auto log = velkarond::applog::AppendLog::open(paths.others() / velkaron_encoding::text::hex(friend_id));
        ASSERT_TRUE(log && log->log.append_many(velkarond::core::log_bytes(person->log)));
    }

    // The other person as a contact whose relationship space is held here.
    Key32 befriend(const std::string& name, const std::string& category) {
        Key32 relationship{};
        {
            auto core = hub->core();
            auto made = core->create_relationship(friend_id);
            EXPECT_TRUE(made) << made.error().message();
            if (!made) return relationship;
            relationship = made->space;
        }
        auto op = velkaron_space::account::create_contact(friend_id, name, relationship, true, true);
        auto record = op.record();
        record.get_mut(4)->as_record()->insert(9, category);
        EXPECT_TRUE(hub->write_and_push(account_id, {velkaron_space::entry::SpaceOp::from_record(std::move(record))}));
        return relationship;
    }

    // A contact of that name and category; its relationship space is not held.
    void add_contact(std::uint8_t id, const std::string& name, const std::string& category) {
        Key32 identity{};
        identity.fill(id);
        Key32 relationship{};
        relationship.fill(static_cast<std::uint8_t>(id + 100));
        auto op = velkaron_space::account::create_contact(identity, name, relationship, true, true);
        auto record = op.record();
        record.get_mut(4)->as_record()->insert(9, category);
        ASSERT_TRUE(hub->write_and_push(account_id, {velkaron_space::entry::SpaceOp::from_record(std::move(record))}));
    }

    // Bytes encoded under the space's secret as `encode` does a source.
    sfiles::Content encoded(const Key32& space, const Bytes& bytes, bool force_blob, std::uint64_t expected) {
        auto secret = onefolder::secret(*hub, space);
        EXPECT_TRUE(secret);
        std::size_t at_byte = 0;
        const onefolder::ByteSource source = [&](std::span<std::uint8_t> into) -> onefolder::Result<std::size_t> {
            const auto n = std::min(into.size(), bytes.size() - at_byte);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at_byte), n, into.begin());
            at_byte += n;
            return n;
        };
        auto content = onefolder::encode(source, expected, *secret, *hub->net->objects, force_blob);
        EXPECT_TRUE(content) << content.error().message();
        return content ? *content : sfiles::Content{};
    }
    sfiles::Content encoded(const Key32& space, const Bytes& bytes, bool force_blob) {
        return encoded(space, bytes, force_blob, bytes.size());
    }

    // Takes every chunk of the file's blob out of the store, its index kept.
    void lose_chunks(const std::string& path) {
        const auto blob = *values(path).back().content->as_blob();
        std::vector<velkaron_blob::ObjectId> chunks;
        velkaron_blob::reader::NoFetch none;
        velkaron_blob::reader::BlobReader reader(*hub->net->objects, none, *velkaron_blob::reference::from_space(blob));
        ASSERT_TRUE(reader.for_each_entry([&](const velkaron_blob::ObjectId& id, velkaron_blob::reader::EntryKind kind,
                                              std::uint64_t) {
            if (kind == velkaron_blob::reader::EntryKind::Chunk) chunks.push_back(id);
        }));
        ASSERT_FALSE(chunks.empty());
        for (const auto& id : chunks) ASSERT_TRUE(hub->net->objects->remove(id));
    }

    std::vector<Key32> heads(const Key32& space) { return hub->core()->holders.at(space).space->heads(); }
    std::vector<Key32> heads() { return heads(files_id); }

    template <class T>
    T run(asio::awaitable<T> a) {
        return runtime.handle().block_on(std::move(a));
    }

    std::string local(const std::string& name, const Bytes& bytes) {
        const auto path = (scratch.path() / name).string();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Writes a local file of those bytes to the view's path.
    void write(const std::string& path, const Bytes& bytes) {
        const auto from = local("in-" + std::to_string(counter++), bytes);
        auto w = run(onefolder::write(hub, from, path));
        ASSERT_TRUE(w) << w.error().message();
    }

    onefolder::At at(const std::string& path) {
        auto a = onefolder::resolve(*hub, path);
        EXPECT_TRUE(a) << path << ": " << (a ? "" : a.error().message());
        return a ? *a : onefolder::At{};
    }

    std::optional<sfiles::Stat> stat(const std::string& path) {
        const auto a = at(path);
        auto core = hub->core();
        return sfiles::Files(*core->holders.at(a.space).space).stat(a.node);
    }

    std::vector<sfiles::Version> values(const std::string& path) {
        const auto a = at(path);
        auto core = hub->core();
        return sfiles::Files(*core->holders.at(a.space).space).content(a.node);
    }

    std::vector<std::string> names(const std::string& path) {
        std::vector<std::string> out;
        auto l = onefolder::list(*hub, path);
        EXPECT_TRUE(l) << (l ? "" : l.error().message());
        if (l) {
            for (const auto& f : l->files) out.push_back(f.name);
        }
        return out;
    }

    // A value written by another device that had not seen the last entry:
    // beside the value that entry wrote.
    void concurrent(const std::string& path, const Bytes& bytes) {
        const auto a = at(path);
        auto core = hub->core();
        auto& holder = core->holders.at(a.space);
        const auto excluded = holder.space->heads();
        auto wrote = holder.write_concurrent(*core->identity, *other_keys, excluded,
                                             {sfiles::set_content(a.node, sfiles::Content::inline_bytes(bytes))});
        ASSERT_TRUE(wrote) << wrote.error().message();
        core->settle(a.space);
    }

    TempDir scratch;
    TempDir other_dir;
    std::optional<velkarond::keys::Keys> other_keys;
    Key32 friend_id{};
    int counter = 0;
};

}  // namespace files_view

}  // namespace
