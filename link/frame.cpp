#include "link/frame.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "encoding/codec.hpp"
#include "encoding/varint.hpp"

namespace velkaron_link::frame {

namespace codec = velkaron_encoding::codec;
using velkaron_encoding::value::Int;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_encoding::varint::varint_len;
using velkaron_encoding::varint::write_varint;

std::string Service::debug() const {
    if (kind == Kind::Core) return "Core(" + std::to_string(core) + ")";
    std::string s = "App(";
    char buf[3];
    for (auto b : app) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s + ")";
}

Priority priority_from(std::uint64_t v) {
    if (v == 0) return Priority::RealTime;
    if (v == 1) return Priority::Interactive;
    return Priority::Background;
}

std::uint64_t Frame::kind() const {
    if (auto* u = std::get_if<Unknown>(&v)) return u->kind;
    return v.index() + 1;
}

namespace {

// The format's integers end at 2^60 - 1; a larger number (only a caller's
// own, say a reset reason) is sent as that largest one rather than stopping
// the program.
Value u(std::uint64_t n) {
    return Value(Int::from_unsigned(std::min<std::uint64_t>(n, Int::MAX)));
}
Value b(ByteView x) {
    return Value(x);
}

// Close texts are ours to send; bytes that are not UTF-8 become U+FFFD
// instead of stopping the program.
Value text(std::string_view t) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    if (codec::valid_utf8({p, t.size()})) return Value(t);
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= t.size(); ++len) {
            if (codec::valid_utf8({p + i, len})) {
                n = len;
                break;
            }
        }
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(t.substr(i, n));
            i += n;
        }
    }
    return Value(std::string_view(out));
}

Value service_value(const Service& s) {
    if (s.kind == Service::Kind::Core) return u(s.core);
    return b(s.app);
}

void token_bytes(std::uint64_t t, std::uint8_t (&out)[8]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(t >> (8 * i));
}

struct Visitor {
    Record rec;
    void operator()(const Padding& f) { rec.insert(1, b(f.filler)); }
    void operator()(const Ping&) {}
    void operator()(const Ack& f) {
        List ranges;
        ranges.reserve(f.ranges.size());
        for (const auto& r : f.ranges) {
            Record rv;
            rv.insert(1, u(r.gap));
            rv.insert(2, u(r.length));
            ranges.emplace_back(std::move(rv));
        }
        rec.insert(1, u(f.largest));
        rec.insert(2, u(f.delay_us));
        rec.insert(3, Value(std::move(ranges)));
    }
    void operator()(const Stream& f) {
        rec.insert(1, u(f.id));
        rec.insert(2, u(f.offset));
        rec.insert(3, b(f.data));
        if (f.fin) rec.insert(4, u(1));
        if (f.service) rec.insert(5, service_value(*f.service));
        if (f.priority) rec.insert(6, u(static_cast<std::uint64_t>(*f.priority)));
    }
    void operator()(const Reset& f) {
        rec.insert(1, u(f.id));
        rec.insert(2, u(f.reason));
        rec.insert(3, u(f.final_size));
    }
    void operator()(const Window& f) {
        rec.insert(1, u(f.id));
        rec.insert(2, u(f.max));
    }
    void operator()(const Datagram& f) {
        rec.insert(1, b(f.channel));
        rec.insert(2, b(f.data));
    }
    void operator()(const PathChallenge& f) {
        std::uint8_t t[8];
        token_bytes(f.token, t);
        rec.insert(1, b(t));
    }
    void operator()(const PathResponse& f) {
        std::uint8_t t[8];
        token_bytes(f.token, t);
        rec.insert(1, b(t));
    }
    void operator()(const ObservedAddress& f) {
        rec.insert(1, b(f.ip));
        rec.insert(2, u(f.port));
    }
    void operator()(const Rekey& f) { rec.insert(1, b(f.key)); }
    void operator()(const RekeyReply& f) { rec.insert(1, b(f.ciphertext)); }
    void operator()(const CloseReason& f) { rec.insert(1, text(f.text)); }
    void operator()(const Proof& f) {
        if (f.body) {
            rec.insert(1, b(f.body->identity));
            rec.insert(2, b(f.body->device_key));
            rec.insert(3, b(f.body->signature));
        }
    }
    void operator()(const Unknown&) {}
};

}  // namespace

Value Frame::to_record() const {
    Visitor vis;
    vis.rec.insert(0, u(kind()));
    std::visit(vis, v);
    return Value(std::move(vis.rec));
}

namespace {

// Frames whose fields are all numbers (kind, then fields 1..count), which are
// written directly: they go out often and a record per frame costs allocations.
struct NumberFields {
    std::uint64_t kind = 0;
    std::array<std::uint64_t, 3> fields{};
    std::size_t count = 0;
};

std::optional<NumberFields> number_fields(const FrameVariant& v) {
    if (std::holds_alternative<Ping>(v)) return NumberFields{2, {}, 0};
    if (auto* r = std::get_if<Reset>(&v)) return NumberFields{5, {r->id, r->reason, r->final_size}, 3};
    if (auto* w = std::get_if<Window>(&v)) return NumberFields{6, {w->id, w->max, 0}, 2};
    return std::nullopt;
}

std::uint64_t clamped(std::uint64_t n) {
    return std::min<std::uint64_t>(n, Int::MAX);
}

// {0: kind, 1: fields[0], ...} as the record encoder writes it.
void encode_numbers(Bytes& out, const NumberFields& f) {
    out.push_back(static_cast<std::uint8_t>((f.count + 1) << 3 | 5));
    out.push_back(0);
    write_varint(out, f.kind << 3);
    for (std::size_t i = 0; i < f.count; ++i) {
        out.push_back(static_cast<std::uint8_t>(i + 1));
        write_varint(out, clamped(f.fields[i]) << 3);
    }
}

std::size_t numbers_len(const NumberFields& f) {
    std::size_t n = 2 + varint_len(f.kind << 3);
    for (std::size_t i = 0; i < f.count; ++i) n += 1 + varint_len(clamped(f.fields[i]) << 3);
    return n;
}

}  // namespace

void Frame::encode_into(Bytes& out) const {
    if (auto f = number_fields(v)) {
        encode_numbers(out, *f);
        return;
    }
    if (auto* s = std::get_if<Stream>(&v)) {
        encode_stream_frame(out, s->id, s->offset, s->data, s->fin, s->service, s->priority);
        return;
    }
    if (auto* a = std::get_if<Ack>(&v)) {
        encode_ack(out, a->largest, a->delay_us, a->ranges);
        return;
    }
    to_record().encode_into(out);
}

std::size_t Frame::encoded_len() const {
    if (auto f = number_fields(v)) return numbers_len(*f);
    if (auto* s = std::get_if<Stream>(&v))
        return stream_frame_overhead(s->id, s->offset, s->data.size(), s->fin, s->service,
                                     s->priority) +
               s->data.size();
    if (auto* a = std::get_if<Ack>(&v)) return ack_encoded_len(a->largest, a->delay_us, a->ranges);
    return to_record().encoded_len();
}

// {0: 3, 1: largest, 2: delay, 3: [{1: gap, 2: length}, ...]} as the record
// encoder writes it, numbers clamped as u() clamps them.
void encode_ack(Bytes& out, std::uint64_t largest, std::uint64_t delay_us,
                std::span<const AckRange> ranges) {
    auto num = [&](std::uint64_t n) { write_varint(out, clamped(n) << 3); };
    out.push_back(4 << 3 | 5);
    out.push_back(0);
    out.push_back(3 << 3);
    out.push_back(1);
    num(largest);
    out.push_back(2);
    num(delay_us);
    out.push_back(3);
    write_varint(out, static_cast<std::uint64_t>(ranges.size()) << 3 | 4);
    for (const auto& r : ranges) {
        out.push_back(2 << 3 | 5);
        out.push_back(1);
        num(r.gap);
        out.push_back(2);
        num(r.length);
    }
}

std::size_t ack_encoded_len(std::uint64_t largest, std::uint64_t delay_us,
                            std::span<const AckRange> ranges) {
    auto num = [](std::uint64_t n) { return varint_len(clamped(n) << 3); };
    std::size_t n = 6 + num(largest) + num(delay_us) +
                    varint_len(static_cast<std::uint64_t>(ranges.size()) << 3 | 4);
    for (const auto& r : ranges) n += 3 + num(r.gap) + num(r.length);
    return n;
}

// ---- decoding ----

namespace {

// Field readers: each returns false on a type mismatch; `present` tells
// whether the field exists.
bool is_uint(const Value& v) {
    return v.is_int() && !v.as_int()->is_negative();
}
std::uint64_t uint_of(const Value& v) {
    return static_cast<std::uint64_t>(v.as_int()->get());
}
bool opt_uint(const Record& r, std::uint64_t k, std::uint64_t& out) {
    const Value* f = r.get(k);
    if (!f) return true;
    if (!is_uint(*f)) return false;
    out = uint_of(*f);
    return true;
}
bool req_uint(const Record& r, std::uint64_t k, std::uint64_t& out) {
    const Value* f = r.get(k);
    if (!f || !is_uint(*f)) return false;
    out = uint_of(*f);
    return true;
}
bool req_bytes(const Record& r, std::uint64_t k, const Bytes*& out) {
    const Value* f = r.get(k);
    if (!f || !f->is_bytes()) return false;
    out = f->as_bytes();
    return true;
}
template <std::size_t N>
bool req_bytes_n(const Record& r, std::uint64_t k, std::array<std::uint8_t, N>& out) {
    const Bytes* bytes = nullptr;
    if (!req_bytes(r, k, bytes) || bytes->size() != N) return false;
    std::memcpy(out.data(), bytes->data(), N);
    return true;
}
bool token(const Record& r, std::uint64_t& out) {
    std::array<std::uint8_t, 8> t;
    if (!req_bytes_n(r, 1, t)) return false;
    out = 0;
    for (int i = 7; i >= 0; --i) out = out << 8 | t[i];
    return true;
}

using Out = std::variant<Frame, FrameError>;
Out err(const char* t) {
    return FrameError{t};
}

}  // namespace

std::variant<Frame, FrameError> from_record(const Value& value) {
    static const Record empty;
    const Record& r = value.is_record() ? *value.as_record() : empty;
    std::uint64_t kind = 0;
    if (!req_uint(r, 0, kind)) return err("type");
    switch (kind) {
        case 1: {
            Padding p;
            if (const Value* f = r.get(1)) {
                if (!f->is_bytes()) return err("padding");
                p.filler = *f->as_bytes();
            }
            return Frame(std::move(p));
        }
        case 2:
            return Frame(Ping{});
        case 3: {
            Ack a;
            if (const Value* f = r.get(3)) {
                if (!f->is_list()) return err("ack ranges");
                a.ranges.reserve(f->as_list()->size());
                for (const auto& e : *f->as_list()) {
                    if (!e.is_record()) return err("ack range");
                    AckRange ar;
                    if (!opt_uint(*e.as_record(), 1, ar.gap)) return err("ack gap");
                    if (!opt_uint(*e.as_record(), 2, ar.length)) return err("ack length");
                    a.ranges.push_back(ar);
                }
            }
            if (!req_uint(r, 1, a.largest)) return err("ack largest");
            if (!opt_uint(r, 2, a.delay_us)) return err("ack delay");
            return Frame(std::move(a));
        }
        case 4: {
            Stream s;
            if (const Value* f = r.get(5)) {
                if (is_uint(*f))
                    s.service = Service::core_service(uint_of(*f));
                else if (f->is_bytes() && f->as_bytes()->size() == 32) {
                    std::array<std::uint8_t, 32> id;
                    std::memcpy(id.data(), f->as_bytes()->data(), 32);
                    s.service = Service::app_service(id);
                } else
                    return err("service");
            }
            if (!req_uint(r, 1, s.id)) return err("stream id");
            if (!opt_uint(r, 2, s.offset)) return err("stream offset");
            if (const Value* f = r.get(3)) {
                if (!f->is_bytes()) return err("stream data");
                s.data = *f->as_bytes();
            }
            std::uint64_t fin = 0;
            if (!opt_uint(r, 4, fin) || fin > 1) return err("stream fin");
            s.fin = fin == 1;
            if (const Value* f = r.get(6)) {
                if (!is_uint(*f)) return err("stream priority");
                s.priority = priority_from(uint_of(*f));
            }
            return Frame(std::move(s));
        }
        case 5: {
            Reset x;
            if (!req_uint(r, 1, x.id)) return err("reset id");
            if (!opt_uint(r, 2, x.reason)) return err("reset reason");
            if (!req_uint(r, 3, x.final_size)) return err("reset final size");
            return Frame(x);
        }
        case 6: {
            Window w;
            if (!req_uint(r, 1, w.id)) return err("window id");
            if (!req_uint(r, 2, w.max)) return err("window max");
            return Frame(w);
        }
        case 7: {
            Datagram d;
            if (!req_bytes_n(r, 1, d.channel)) return err("datagram channel");
            const Bytes* data = nullptr;
            if (!req_bytes(r, 2, data)) return err("datagram data");
            d.data = *data;
            return Frame(std::move(d));
        }
        case 8: {
            PathChallenge c;
            if (!token(r, c.token)) return err("path challenge");
            return Frame(c);
        }
        case 9: {
            PathResponse c;
            if (!token(r, c.token)) return err("path response");
            return Frame(c);
        }
        case 10: {
            ObservedAddress o;
            const Bytes* ip = nullptr;
            if (!req_bytes(r, 1, ip)) return err("observed address");
            std::uint64_t port = 0;
            if (!req_uint(r, 2, port) || port > 65535) return err("observed port");
            if (ip->size() != 4 && ip->size() != 16) return err("observed address length");
            o.ip = *ip;
            o.port = static_cast<std::uint16_t>(port);
            return Frame(std::move(o));
        }
        case 11: {
            const Bytes* k = nullptr;
            if (!req_bytes(r, 1, k)) return err("rekey");
            return Frame(Rekey{*k});
        }
        case 12: {
            const Bytes* c = nullptr;
            if (!req_bytes(r, 1, c)) return err("rekey reply");
            return Frame(RekeyReply{*c});
        }
        case 13: {
            CloseReason c;
            if (const Value* f = r.get(1)) {
                if (!f->is_text()) return err("close reason");
                c.text = *f->as_text();
            }
            return Frame(std::move(c));
        }
        case 14: {
            Proof p;
            if (r.get(1) || r.get(2) || r.get(3)) {
                ProofBody body;
                if (!req_bytes_n(r, 1, body.identity)) return err("proof identity");
                if (!req_bytes_n(r, 2, body.device_key)) return err("proof key");
                if (!req_bytes_n(r, 3, body.signature)) return err("proof signature");
                p.body = body;
            }
            return Frame(p);
        }
        default:
            return Frame(Unknown{kind});
    }
}

namespace {

// Reads the common shape {0: 4, 1: id, 2: offset, 3: bytes} without building
// a record; false sends the caller to the general path.
// A canonical varint (at most 9 bytes, shortest form) at `p`.
std::optional<std::uint64_t> read_varint(ByteView in, std::size_t& p) {
    if (p < in.size() && in[p] < 0x80) return in[p++];
    codec::Cursor c(in.subspan(p));
    auto v = c.varint();
    if (!v) return std::nullopt;
    p += c.offset();
    return *v;
}

bool fast_stream(ByteView in, std::size_t& pos, StreamView& out) {
    std::size_t p = pos;
    auto expect = [&](std::uint64_t want) {
        auto v = read_varint(in, p);
        return v && *v == want;
    };
    if (!expect(37) || !expect(0) || !expect(32) || !expect(1)) return false;
    auto id = read_varint(in, p);
    if (!id || (*id & 7) != 0 || !expect(2)) return false;
    auto off = read_varint(in, p);
    if (!off || (*off & 7) != 0 || !expect(3)) return false;
    auto bh = read_varint(in, p);
    if (!bh || (*bh & 7) != 2) return false;
    std::uint64_t len = *bh >> 3;
    if (len > in.size() - p) return false;
    out.id = *id >> 3;
    out.offset = *off >> 3;
    out.data = in.subspan(p, static_cast<std::size_t>(len));
    pos = p + static_cast<std::size_t>(len);
    return true;
}

// The shape the encoder writes for acks: {0: 3, 1: largest, 2: delay,
// 3: [{1: gap, 2: length}, ...]}; anything else takes the general path. The
// ranges go to the end of `ranges`, which is left as it was on a miss.
bool fast_ack(ByteView in, std::size_t& pos, AckView& out, std::vector<AckRange>& ranges) {
    std::size_t p = pos;
    auto expect = [&](std::uint64_t want) {
        auto v = read_varint(in, p);
        return v && *v == want;
    };
    auto uint_item = [&](std::uint64_t& v) {
        auto h = read_varint(in, p);
        if (!h || (*h & 7) != 0) return false;
        v = *h >> 3;
        return true;
    };
    if (!expect(37) || !expect(0) || !expect(24) || !expect(1)) return false;
    if (!uint_item(out.largest) || !expect(2) || !uint_item(out.delay_us) || !expect(3))
        return false;
    auto lh = read_varint(in, p);
    if (!lh || (*lh & 7) != 4) return false;
    std::uint64_t count = *lh >> 3;
    if (count > in.size() - p) return false;
    const std::size_t first = ranges.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        AckRange r;
        if (!expect(21) || !expect(1) || !uint_item(r.gap) || !expect(2) ||
            !uint_item(r.length)) {
            ranges.resize(first);
            return false;
        }
        ranges.push_back(r);
    }
    out.first = first;
    out.count = static_cast<std::size_t>(count);
    pos = p;
    return true;
}

}  // namespace

std::optional<FrameError> decode_frames_into(ByteView plaintext, FrameList& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos < plaintext.size()) {
        StreamView s;
        if (fast_stream(plaintext, pos, s)) {
            out.items.emplace_back(s);
            continue;
        }
        AckView a;
        if (fast_ack(plaintext, pos, a, out.ranges)) {
            out.items.emplace_back(a);
            continue;
        }
        auto dec = codec::decode_prefix(plaintext.subspan(pos));
        if (!dec) return FrameError{"encoding"};
        if (!dec->value.is_record()) return FrameError{"not a record"};
        auto f = from_record(dec->value);
        if (auto* e = std::get_if<FrameError>(&f)) return *e;
        out.items.emplace_back(std::move(std::get<Frame>(f)));
        pos += dec->used;
    }
    return std::nullopt;
}

std::variant<std::vector<Frame>, FrameError> decode_frames(ByteView plaintext) {
    FrameList list;
    if (auto e = decode_frames_into(plaintext, list)) return *e;
    std::vector<Frame> frames;
    frames.reserve(list.items.size());
    for (auto& item : list.items) {
        if (auto* s = std::get_if<StreamView>(&item)) {
            frames.emplace_back(Stream{s->id, s->offset, Bytes(s->data.begin(), s->data.end()),
                                       s->fin, s->service, s->priority});
        } else if (auto* a = std::get_if<AckView>(&item)) {
            auto r = list.ranges_of(*a);
            frames.emplace_back(
                Ack{a->largest, a->delay_us, std::vector<AckRange>(r.begin(), r.end())});
        } else {
            frames.push_back(std::move(std::get<Frame>(item)));
        }
    }
    return frames;
}

Bytes encode_frames(const std::vector<Frame>& frames) {
    Bytes out;
    for (const auto& f : frames) f.encode_into(out);
    return out;
}

void encode_stream_frame(Bytes& out, std::uint64_t id, std::uint64_t offset, ByteView data,
                         bool fin, const std::optional<Service>& service,
                         std::optional<Priority> priority) {
    encode_stream_frame_parts(out, id, offset, data, {}, fin, service, priority);
}

void encode_stream_frame_parts(Bytes& out, std::uint64_t id, std::uint64_t offset, ByteView a,
                               ByteView b, bool fin, const std::optional<Service>& service,
                               std::optional<Priority> priority) {
    std::uint64_t count = 4 + (fin ? 1 : 0) + (service ? 1 : 0) + (priority ? 1 : 0);
    write_varint(out, count << 3 | 5);
    out.push_back(0);
    out.push_back(32);
    out.push_back(1);
    write_varint(out, id << 3);
    out.push_back(2);
    write_varint(out, offset << 3);
    out.push_back(3);
    write_varint(out, static_cast<std::uint64_t>(a.size() + b.size()) << 3 | 2);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    if (fin) {
        out.push_back(4);
        out.push_back(8);
    }
    if (service) {
        out.push_back(5);
        if (service->kind == Service::Kind::Core) {
            write_varint(out, service->core << 3);
        } else {
            write_varint(out, 32 << 3 | 2);
            out.insert(out.end(), service->app.begin(), service->app.end());
        }
    }
    if (priority) {
        out.push_back(6);
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(*priority) << 3));
    }
}

std::size_t stream_frame_overhead(std::uint64_t id, std::uint64_t offset, std::size_t len, bool fin,
                                  const std::optional<Service>& service,
                                  std::optional<Priority> priority) {
    std::size_t n = 6 + varint_len(id << 3) + varint_len(offset << 3) +
                    varint_len(static_cast<std::uint64_t>(len) << 3 | 2);
    if (fin) n += 2;
    if (service)
        n += service->kind == Service::Kind::Core ? 1 + varint_len(service->core << 3) : 35;
    if (priority) n += 2;
    return n;
}

}  // namespace velkaron_link::frame
