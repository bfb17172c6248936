#include "velkarond/rendezvous/trail.hpp"

namespace velkarond::rendezvous {

namespace {

void keep_last(std::deque<Step>& steps, Step step, std::size_t most) {
    steps.push_back(std::move(step));
    while (steps.size() > most) steps.pop_front();
}

}  // namespace

void Trail::look_begins(std::string text, std::uint64_t now_ms) {
    steps.clear();
    steps.push_back(Step{std::move(text), now_ms, mark::note});
    ++look_count;
    if (!since) since = now_ms;
}

void Trail::step(std::uint8_t m, std::string text, std::uint64_t now_ms) {
    if (steps.size() < max_steps) steps.push_back(Step{std::move(text), now_ms, m});
}

void Trail::event(bool opened, std::string text, std::uint64_t now_ms) {
    if (opened) {
        since.reset();
        look_count = 0;
    }
    keep_last(events, Step{std::move(text), now_ms, opened ? mark::succeeded : mark::failed}, max_events);
}

void Trail::nearby_step(std::uint8_t m, std::string text, std::uint64_t now_ms) {
    keep_last(nearby, Step{std::move(text), now_ms, m}, max_nearby);
}

}  // namespace velkarond::rendezvous
