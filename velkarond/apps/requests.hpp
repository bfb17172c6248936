#pragma once
// Requests 3 to 11 of the application interface: the dispatch, the
// argument readers, the questions' texts, and each request's body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "blob/convergent.hpp"
#include "velkarond/apps/approvals.hpp"
#include "velkarond/apps/endpoint.hpp"

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core

namespace velkarond::apps {

asio::awaitable<Result> request(const Hub& hub, Conn& conn, std::uint64_t number, const Record& args);

// ---- argument readers ----
std::expected<Visible, No> space_of(daemon::Daemon& hub, const Conn& conn, const Record& args, std::uint64_t key);
std::expected<Id, No> root_given(const Conn& conn, const Record& args, std::uint64_t key);
std::expected<std::string, No> text_arg(const Record& args, std::uint64_t key, std::string_view name);
std::expected<Handle, No> bytes_arg(const Record& args, std::uint64_t key, std::string_view name);

// ---- names in questions ----
std::string title(const Conn& conn, const Id& root);
std::string a_title(std::string_view name);

// ---- the requests ----
asio::awaitable<Result> approve(const Hub& hub, Conn& conn, const Record& args);
asio::awaitable<Result> new_space(const Hub& hub, Conn& conn, const Record& args);
asio::awaitable<Result> share(const Hub& hub, Conn& conn, const Record& args);
Result write(daemon::Daemon& hub, const Conn& conn, const Record& args);
asio::awaitable<Result> file_put(const Hub& hub, Conn& conn, const Record& args);
asio::awaitable<Result> file_get(const Hub& hub, Conn& conn, const Record& args);
Result spaces(daemon::Daemon& hub, const Conn& conn, const Record& args);
Result members(daemon::Daemon& hub, const Conn& conn, const Record& args);
Result nodes(daemon::Daemon& hub, const Conn& conn, const Record& args);

// The member records of a space for a program; empty when it is not held whole.
std::vector<Value> member_list(daemon::Daemon& hub, std::string_view program, const Id& space);

// ---- pages ----
struct Page {
    std::vector<Value> items;
    bool more = false;
    std::uint64_t next = 0;
};
inline constexpr std::size_t PAGE_BUDGET = 204'800;
std::expected<Page, No> page(std::vector<Value> items, const Record& request, std::uint64_t start_key,
                             std::uint64_t limit_key);

// ---- values between programs and spaces ----
using velkaron_space::application::FieldDef;

// What a write turns a program's value into, under the core lock; the
// members' handles made once per write.
struct Inward {
    daemon::Daemon& hub;
    std::string_view program;
    const Id& space;
    const velkaron_space::space::Space& open;
    // Member handle to identity, filled on first use.
    std::optional<std::vector<std::pair<Handle, Id>>> members;
};
std::expected<Value, std::string> inward(Inward& context, const FieldDef* field, const Value& value);

// What a listing gives out: member handles, and file handles entered in
// the table for the connection.
struct Outward {
    daemon::Daemon& hub;
    std::string_view program;
    const Id& space;
    std::uint64_t connection;
};
std::optional<Value> outward(const Outward& context, const FieldDef* field, const Value& stored);
std::optional<Value> given(const Outward& context, const FieldDef& field, const Value& stored);

// The per-space secret of blobs: the convergence secret of the current epoch key.
std::expected<velkaron_blob::convergent::ConvergenceSecret, Error> secret(daemon::Daemon& hub, const Id& space);

// The kinds the space's own documents of that application declare.
std::map<std::uint64_t, velkaron_space::application::KindDef> held_kinds(const velkaron_space::state::State& state,
                                                                         const Id& root);

}  // namespace velkarond::apps
