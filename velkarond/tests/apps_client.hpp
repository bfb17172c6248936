#pragma once
// A program's side of the application socket: the notes document it says
// hello with, its requests, and the pieces of the replies it reads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/timer.hpp"
#include "space/application.hpp"
#include "velkarond/apps/apps.hpp"
#include "velkarond/transport/transport.hpp"

namespace {

namespace apps = velkarond::apps;
namespace transport = velkarond::transport;
using apps::Record;
using apps::Value;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto APPS_DEADLINE = 10s;

inline bool apps_soon(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + APPS_DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Type numbers of document fields: text 1, member 7, file 8.
inline Record app_field(std::uint64_t key, std::string_view name, std::uint64_t type, bool list = false) {
    return Record().with(1, key).with(2, name).with(3, type).with(4, std::uint64_t{list ? 1u : 0u});
}

// Notes at the top, with a title, an author member, a file and a list of
// files; shared spaces offer the writer's role.
inline Bytes app_document(std::string_view name = "Notes", bool shared = true) {
    Record d = Record()
                   .with(0, std::uint64_t{14})
                   .with(1, name)
                   .with(2, "Takes notes.")
                   .with(5, Value::list({Value(Record()
                                                   .with(1, std::uint64_t{1})
                                                   .with(2, "note")
                                                   .with(3, Value::list({Value(std::uint64_t{0})}))
                                                   .with(5, Value::list({Value(app_field(1, "title", 1)),
                                                                         Value(app_field(2, "who", 7)),
                                                                         Value(app_field(3, "file", 8)),
                                                                         Value(app_field(4, "files", 8, true))})))}))
                   .with(6, "Notes for you.\n");
    if (shared) d = std::move(d).with(4, Record().with(1, std::uint64_t{1}).with(2, std::uint64_t{1}));
    return d.encode();
}

inline Bytes app_root(const Bytes& document) {
    const auto id = velkaron_space::application::name_of(document);
    return Bytes(id.begin(), id.end());
}

// The list at the key; empty when there is none.
inline std::span<const Value> app_list(const Record& r, std::uint64_t key) {
    auto l = r.list(key);
    return l ? *l : std::span<const Value>{};
}

inline Record app_req(std::uint64_t number) { return Record().with(0, number); }

inline Bytes app_bytes(const Record& r, std::uint64_t key) {
    auto b = r.bytes(key);
    return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

// A write's op creating a note at the top with these fields.
inline Value app_create(Record fields) {
    return Value(Record()
                     .with(0, std::uint64_t{32})
                     .with(1, std::uint64_t{1})
                     .with(2, Bytes(16, 0))
                     .with(3, std::string("n"))
                     .with(4, std::move(fields)));
}

// The value a listed node gives its field, or none.
inline const Value* app_node_field(const Record& node, std::uint64_t key) {
    for (const Value& f : app_list(node, 5))
        if (f.as_record() && f.as_record()->uint(1).value_or(0) == key) return f.as_record()->get(2);
    return nullptr;
}

inline std::uint64_t app_status(const Record& r) { return r.uint(0).value_or(99); }
inline std::string app_message(const Record& r) { return std::string(r.text(1).value_or("")); }

namespace apps_client {

using velkaron_platform::runtime::Handle;

inline void send_bytes(Handle runtime, transport::Halves& p, const Bytes& b) {
    auto sent = runtime.block_on(p.writer.send(b));
    if (!sent) throw std::runtime_error(sent.error().message());
}
inline transport::Received recv(Handle runtime, transport::Halves& p) {
    auto r = runtime.block_on(velkaron_platform::timer::timeout(APPS_DEADLINE, p.reader.recv()));
    if (!r) return velkarond::Error("nothing arrived in time");
    return std::move(*r);
}
inline Record next(Handle runtime, transport::Halves& p) {
    auto r = recv(runtime, p);
    const auto* b = std::get_if<Bytes>(&r);
    if (!b) throw std::runtime_error("a message was due");
    auto rec = Record::decode(*b);
    if (!rec) throw std::runtime_error("a reply that is no record");
    return std::move(*rec);
}
inline Record hello_request(std::vector<Bytes> documents, std::string name) {
    std::vector<Value> docs;
    for (auto& d : documents) docs.emplace_back(std::move(d));
    return app_req(1).with(1, std::move(name)).with(2, Value(std::move(docs)));
}

// This test program on the application socket of a running hub, which
// binds it a moment after its run starts.
class Program {
  public:
    Program(Handle runtime, const std::filesystem::path& socket) : runtime_(runtime) {
        std::optional<transport::Halves> h;
        apps_soon([&] {
            auto c = runtime_.block_on(transport::connect(runtime_, socket));
            if (c) h.emplace(std::move(*c));
            return h.has_value();
        });
        if (!h) throw std::runtime_error("no application socket at " + socket.string());
        halves_.emplace(std::move(*h));
    }

    void send(const Record& r) { send_bytes(runtime_, *halves_, r.encode()); }
    Record next() { return apps_client::next(runtime_, *halves_); }
    Record ask(const Record& r) {
        send(r);
        return next();
    }
    Record hello(std::vector<Bytes> documents, std::string name = "Jotter") {
        return ask(hello_request(std::move(documents), std::move(name)));
    }

  private:
    Handle runtime_;
    std::optional<transport::Halves> halves_;
};

}  // namespace apps_client

}  // namespace
