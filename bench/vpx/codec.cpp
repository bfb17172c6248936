// Encode and decode speed of velkaron_vpx on 300 frames of the moving test
// pattern at 640 x 480, 30 fps and 1000 kbit/s, beside libvpx's own tools
// with the same settings on the same clip, and the BGRA conversion in ms a
// frame on each path (the time column of the bgra rows).
//
// Our figures count only the time inside cv_enc_encode and cv_dec_decode;
// vpxenc and vpxdec print the same measure of their own (their closing fps
// figure). The summary compares the best pass of each side. Without the tools
// the comparison is skipped.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "vpx/bgra.hpp"
#include "vpx/tests/pattern.hpp"
#include "vpx/velkaron_vpx.h"

namespace {

namespace bgra = velkaron_vpx::bgra;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t width = 640, height = 480, fps = 30, kbps = 1000, frames = 300;

struct Clip {
    std::filesystem::path dir;
    std::vector<Picture> pictures;
    std::vector<std::vector<std::uint8_t>> stream;  // our frames of the clip

    std::filesystem::path yuv() const { return dir / "clip.yuv"; }
    std::filesystem::path ivf() const { return dir / "clip.ivf"; }

    ~Clip() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

void put_le(std::ofstream& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i)));
}

// The stream in the IVF container vpxdec reads.
void write_ivf(const Clip& clip) {
    std::ofstream out(clip.ivf(), std::ios::binary);
    out.write("DKIF", 4);
    put_le(out, 0, 2);
    put_le(out, 32, 2);
    out.write("VP80", 4);
    put_le(out, width, 2);
    put_le(out, height, 2);
    put_le(out, fps, 4);
    put_le(out, 1, 4);
    put_le(out, clip.stream.size(), 4);
    put_le(out, 0, 4);
    for (std::size_t i = 0; i < clip.stream.size(); ++i) {
        put_le(out, clip.stream[i].size(), 4);
        put_le(out, i, 8);
        out.write(reinterpret_cast<const char*>(clip.stream[i].data()),
                  std::streamsize(clip.stream[i].size()));
    }
}

// The clip is drawn, written and encoded once for the whole run.
const Clip& clip() {
    static const std::unique_ptr<Clip> made = [] {
        auto c = std::make_unique<Clip>();
        char tmpl[] = "/tmp/velkaron-vpx-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        c->dir = tmpl;
        std::ofstream yuv(c->yuv(), std::ios::binary);
        cv_encoder* enc = cv_enc_new(width, height, fps, kbps, 300);
        std::vector<std::uint8_t> out(1 << 20);
        for (int t = 0; t < frames; ++t) {
            c->pictures.emplace_back(width, height);
            draw_pattern(c->pictures.back(), t);
            const auto& bytes = c->pictures.back().bytes;
            yuv.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            std::int32_t key = 0;
            const std::int32_t n = cv_enc_encode(enc, bytes.data(), t, 0, out.data(),
                                                 std::int32_t(out.size()), &key);
            if (n <= 0) std::abort();
            c->stream.emplace_back(out.begin(), out.begin() + n);
        }
        cv_enc_free(enc);
        write_ivf(*c);
        return c;
    }();
    return *made;
}

struct Best {
    double ours = 0, tool = 0;
};
Best encode_fps, decode_fps;

// Runs a command and gives the last "(<n> fps)" figure it printed.
std::optional<double> tool_fps(const std::string& command) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
    if (pclose(pipe.release()) != 0) return std::nullopt;
    const std::regex figure(R"(\(([0-9.]+) fps\))");
    std::optional<double> last;
    for (std::sregex_iterator it(output.begin(), output.end(), figure), end; it != end; ++it)
        last = std::stod((*it)[1]);
    return last;
}

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// One pass of ours and, when the tools are there, one of the tool in each
// iteration, so that both see the same load; the summary takes the best pass
// of each side.
void compare(benchmark::State& state, double (*ours)(const Clip&), const std::string& command,
             Best& best, bool tools) {
    const Clip& c = clip();
    for (auto _ : state) {
        const double seconds = ours(c);
        state.SetIterationTime(seconds);
        best.ours = std::max(best.ours, frames / seconds);
        if (!tools) continue;
        const auto rate = tool_fps(command);
        if (!rate) {
            state.SkipWithError("the tool failed or printed no fps figure");
            break;
        }
        best.tool = std::max(best.tool, *rate);
    }
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
    if (tools) state.counters["tool_best_fps"] = best.tool;
}

// Seconds inside cv_enc_encode for the whole clip, on a new encoder. As
// vpxenc reads each picture from its file into one buffer between its timed
// calls, each picture is first copied into one input buffer here, untimed;
// libvpx's second thread may finish work of the last frame meanwhile, as it
// does while vpxenc reads.
double ours_encode(const Clip& c) {
    std::vector<std::uint8_t> out(1 << 20);
    std::vector<std::uint8_t> input(c.pictures.front().bytes.size());
    cv_encoder* enc = cv_enc_new(width, height, fps, kbps, 300);
    Clock::duration inside{};
    for (int t = 0; t < frames; ++t) {
        std::copy(c.pictures[t].bytes.begin(), c.pictures[t].bytes.end(), input.begin());
        std::int32_t key = 0;
        const auto start = Clock::now();
        const std::int32_t n = cv_enc_encode(enc, input.data(), t, 0, out.data(),
                                             std::int32_t(out.size()), &key);
        inside += Clock::now() - start;
        benchmark::DoNotOptimize(n);
    }
    cv_enc_free(enc);
    return std::chrono::duration<double>(inside).count();
}

// Seconds inside cv_dec_decode for our stream of the clip, on a new decoder.
double ours_decode(const Clip& c) {
    cv_decoder* dec = cv_dec_new();
    Clock::duration inside{};
    for (const auto& frame : c.stream) {
        std::int32_t w = 0, h = 0;
        const auto start = Clock::now();
        const std::int32_t r = cv_dec_decode(dec, frame.data(), std::int32_t(frame.size()), &w, &h);
        inside += Clock::now() - start;
        benchmark::DoNotOptimize(r);
    }
    cv_dec_free(dec);
    return std::chrono::duration<double>(inside).count();
}

std::string vpxenc_command() {
    const Clip& c = clip();
    return "vpxenc --codec=vp8 --rt --cpu-used=8 --end-usage=cbr --target-bitrate=1000 "
           "--lag-in-frames=0 --error-resilient=1 --threads=2 --min-q=4 --max-q=56 --buf-sz=1000 "
           "--buf-initial-sz=500 --buf-optimal-sz=600 --kf-min-dist=0 --kf-max-dist=300 "
           "--static-thresh=1 --noise-sensitivity=0 --drop-frame=0 --i420 -w 640 -h 480 "
           "--fps=30/1 --ivf -o '" +
           (c.dir / "vpxenc.ivf").string() + "' '" + c.yuv().string() + "'";
}

std::string vpxdec_command() {
    return "vpxdec --summary --noblit --threads=2 '" + clip().ivf().string() + "'";
}

// The last picture of the clip, converted whole on each path: the shape of a
// decoded picture, planes read through their strides.
void conversion(benchmark::State& state, bgra::Path path) {
    if (!bgra::supported(path)) {
        state.SkipWithError("path not supported here");
        return;
    }
    Picture picture = clip().pictures.back();
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    for (auto _ : state) {
        bgra::convert(picture.planes(), out.data(), path);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void print_comparison(const char* what, const Best& best, const char* tool) {
    if (best.ours <= 0) return;  // not run
    if (best.tool <= 0) {
        std::printf("%s: ours %.1f fps; %s comparison skipped\n", what, best.ours, tool);
        return;
    }
    const double ratio = best.ours / best.tool;
    std::printf("%s: ours %.1f fps, %s %.1f fps, ratio %.3f (goal 0.95): %s\n", what, best.ours,
                tool, best.tool, ratio, ratio >= 0.95 ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bool tools = have_tool("vpxenc") && have_tool("vpxdec");
    benchmark::RegisterBenchmark("encode", [tools](benchmark::State& state) {
        compare(state, ours_encode, tools ? vpxenc_command() : "", encode_fps, tools);
    })->UseManualTime()->Iterations(5);
    benchmark::RegisterBenchmark("decode", [tools](benchmark::State& state) {
        compare(state, ours_decode, tools ? vpxdec_command() : "", decode_fps, tools);
    })->UseManualTime()->Iterations(5);
    for (const auto& [name, path] : {std::pair{"bgra/scalar", bgra::Path::scalar},
                                     std::pair{"bgra/sse2", bgra::Path::sse2},
                                     std::pair{"bgra/avx2", bgra::Path::avx2}})
        benchmark::RegisterBenchmark(name, conversion, path)->Unit(benchmark::kMillisecond);
    if (!tools) std::printf("vpxenc or vpxdec not found: the comparison with the tools is skipped\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_comparison("encode", encode_fps, "vpxenc");
    print_comparison("decode", decode_fps, "vpxdec");
    return 0;
}
