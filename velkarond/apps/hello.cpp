/*
 * Answers a program's first request: it cleans the given name, parses the application documents
 * and lists the spaces the program may see. The name and documents are stored on the connection,
 * and the other requests rely on that, since they refuse a connection whose family is not set. The
 * reply carries the document ids, the program's path and one handle per visible space.
 */
#include <vector>

#include "encoding/text_unicode.hpp"
#include "velkarond/apps/approvals.hpp"
#include "velkarond/apps/endpoint.hpp"
#include "velkarond/apps/handles.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/version.hpp"

namespace velkarond::apps {

namespace hello_cpp {

// The length of the UTF-8 sequence its first byte starts.
std::size_t sequence_len(unsigned char lead) {
    // Judged by the leading bits: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A stray continuation
    // or invalid byte counts as 1, so callers still advance.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xe) return 3;
    if ((lead >> 3) == 0x1e) return 4;
    return 1;
}

}  // namespace hello_cpp

std::string clean_name(std::string_view raw) {
    using velkaron_encoding::text::white_space_at;
    std::string joined;
    std::size_t i = 0;
    bool gap = false;
    while (i < raw.size()) {
        if (const std::size_t w = white_space_at(raw.substr(i)); w > 0) {
            gap = true;
            i += w;
            continue;
        }
        // A gap is written only when another word follows, so blanks at either end vanish: "  Note
        // \t pad " becomes "Note pad".
        if (gap && !joined.empty()) joined += ' ';
        gap = false;
        // Cut to what is left, so a sequence broken off at the end does not run past the text.
        const std::size_t n = std::min(hello_cpp::sequence_len(static_cast<unsigned char>(raw[i])), raw.size() - i);
        joined.append(raw.substr(i, n));
        i += n;
    }
    std::string out;
    std::size_t chars = 0;
    // The limit counts sequences, not bytes: 60 characters of four bytes each take 240 bytes.
    for (std::size_t at = 0; at < joined.size() && chars < 60; ++chars) {
        const std::size_t n =
            std::min(hello_cpp::sequence_len(static_cast<unsigned char>(joined[at])), joined.size() - at);
        out.append(joined, at, n);
        at += n;
    }
    // Only the one blank between words can end the cut.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

Result hello(daemon::Daemon& hub, Conn& conn, const Record& request) {
    const Value* given_name = request.get(1);
    // A missing name, or one that is not text, is treated as empty and becomes "A program" below.
    std::string name = clean_name(given_name && given_name->as_text() ? std::string_view(*given_name->as_text())
                                                                       : std::string_view());
    // Documents are gathered locally, so one bad document refuses the hello with the connection
    // unchanged.
    std::vector<velkaron_space::application::Document> documents;
    if (const Value* docs = request.get(2)) {
        if (!docs->as_list()) return std::unexpected(no(MALFORMED, "documents are a list of bytes"));
        for (const Value& item : *docs->as_list()) {
            if (!item.as_bytes()) return std::unexpected(no(MALFORMED, "a document is bytes"));
            auto parsed = velkaron_space::application::Document::parse(*item.as_bytes());
            if (!parsed) return std::unexpected(no(FAILED, parsed.error()));
            documents.push_back(std::move(*parsed));
        }
    }
    std::vector<Value> roots;
    // The ids are copied before the documents are moved into the family.
    for (const auto& d : documents) roots.emplace_back(Bytes(d.id.begin(), d.id.end()));
    conn.name = name.empty() ? "A program" : std::move(name);
    conn.family.emplace(std::move(documents));
    std::vector<Value> spaces;
    for (const auto& v : visible(hub, conn.program)) {
        Record r;
        // Field 2 is set only when the program may write; its absence means read only.
        if (v.may_write) r = std::move(r).with(2, std::uint64_t{1});
        const Handle h = space_handle(hub, conn.program, v.space);
        spaces.emplace_back(std::move(r).with(3, Bytes(h.begin(), h.end())));
    }
    Record out = Record()
                     .with(2, std::uint64_t{1})
                     .with(3, std::string(velkarond::version))
                     .with(4, Value(std::move(roots)))
                     .with(5, conn.program);
    if (conn.isolated) out = std::move(out).with(6, std::uint64_t{1});
    return std::move(out).with(7, Value(std::move(spaces)));
}

}  // namespace velkarond::apps
