#include "case_view.h"

#include <time.h>

#include <algorithm>

#include "capture.h"
#include "exchange_common.h"
#include "ixotcp_wire.h"
#include "qlog.h"
#include "view.h"

namespace {

int64_t clock_us(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Whole microseconds, the remainder cut off: 2 s and 345678 ns give 2000345.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The datagrams of one side as the capture saw them on the loopback, each
// event naming its frame (from 1) so that a failure can point at it.
void capture_events(const std::vector<wire_frame>& frames, int side, int64_t real_minus_mono,
                    std::vector<log_event>* out) {
    const uint16_t own = side == SIDE_CLIENT ? IXO_CLIENT_UDP_PORT : IXO_SERVER_UDP_PORT;
    const uint16_t peer = side == SIDE_CLIENT ? IXO_SERVER_UDP_PORT : IXO_CLIENT_UDP_PORT;
    for (size_t i = 0; i < frames.size(); i++) {
        const wire_frame& w = frames[i];
        if (!w.udp) continue;
        // A client sends from its port; whatever a server sends counts, a stranger's answer too.
        const bool sent = side == SIDE_CLIENT ? w.dst_port == peer : w.src_port == own;
        const bool received = w.dst_port == own && w.src_port == peer;
        if (!sent && !received) continue;
        log_event e;
        e.t_us = w.t_us - real_minus_mono;
        e.side = side;
        e.name = sent ? "datagram_sent" : "datagram_received";
        e.data = datagram_data(std::vector<uint8_t>(w.payload.begin(), w.payload.end()));
        json_set(&e.data, "frame", json_number(static_cast<double>(i + 1)));
        out->push_back(std::move(e));
    }
}

// The case's verdict for the page: its title, its reasons, the event to open on.
// cand: the candidate's side, whose event of the failing frame is marked.
json_value json_array() {
    json_value a;
    a.kind = json_value::array_v;
    return a;
}

json_value verdict_summary(const case_result& r, int cand, const std::vector<log_event>& events,
                           const std::vector<std::string>& notes) {
    const char* word = r.result == outcome::passed ? "PASS" : r.result == outcome::failed ? "FAIL" : "NOT RUN";
    json_value s = json_object();
    json_set(&s, "rows", json_array());
    json_set(&s, "title", json_string(r.candidate + ", " + r.case_name + ": " + word));
    json_value v = json_object();
    json_set(&v, "outcome", json_string(outcome_name(r.result)));
    json_value lines = json_array();
    lines.items.push_back(json_string(std::string(word) + ": " + r.candidate + ", case " + r.case_name +
                                      (r.result == outcome::passed ? ", every rule kept" : "")));
    for (const std::string& l : grouped_failures(r.failures)) lines.items.push_back(json_string(l));
    if (r.failures.empty() && !r.reason.empty()) lines.items.push_back(json_string(r.reason));
    for (const std::string& n : notes) lines.items.push_back(json_string(n));
    int frame = 0;
    for (const failure& f : r.failures)
        if ((frame = failure_frame(f)) > 0) break;
    for (size_t i = 0; i < events.size() && frame > 0; i++) {
        const json_value* n = events[i].data.find("frame");
        if (events[i].side == cand && n != nullptr && static_cast<int>(n->number) == frame) {
            json_set(&v, "event", json_number(static_cast<double>(i)));
            break;
        }
    }
    json_set(&v, "lines", std::move(lines));
    json_set(&s, "verdict", std::move(v));
    return s;
}

}  // namespace

bool write_case_clocks(const std::string& dir) {
    // Read back to back, since time that passes between the two reads ends up as an error in the
    // offset.
    const int64_t mono = clock_us(CLOCK_MONOTONIC), real = clock_us(CLOCK_REALTIME);
    return write_file_whole(dir + "/clocks.txt", std::to_string(real - mono) + "\n");
}

// From whatever the case left: a case killed at its deadline may lack the
// reference side's log, its clocks or a trace; the page says what it lacks.
bool write_case_view(const case_result& r, tested_side side, std::string* err) {
    const std::string& dir = r.dir;
    std::vector<std::string> notes;
    std::vector<wire_frame> frames;
    std::string why;
    if (!read_pcap(dir + "/capture.pcap", &frames, &why)) notes.push_back("No capture: " + why);
    // A flood would make a page no browser opens: its start shows what it is.
    const size_t most_frames = 5000;
    if (frames.size() > most_frames) {
        notes.push_back("The capture holds " + std::to_string(frames.size()) + " frames; the page draws the first " +
                        std::to_string(most_frames) + ".");
        frames.resize(most_frames);
    }
    qlog_file ref;
    std::string offset_text;
    bool have_ref = read_text_file(dir + "/clocks.txt", &offset_text) && !offset_text.empty();
    if (!have_ref) why = "no clocks.txt";
    have_ref = have_ref && read_qlog(dir + "/reference.ev", &ref, &why);
    if (!have_ref)
        notes.push_back("The reference side left no whole event log (" + why +
                        "): both sides are drawn from the capture.");
    const int64_t real_minus_mono = have_ref ? std::stoll(offset_text) : 0;
    const int cand = side == tested_side::client ? SIDE_CLIENT : SIDE_SERVER, other = 1 - cand;
    qlog_file f;
    log_header& h = f.header;
    h.title = "IXO-TCP conformance case";
    h.vantage = "network";
    h.settings = json_object();
    json_set(&h.settings, "level", json_number(4));
    json_set(&h.settings, "loss", json_number(0));  // the reference's impairments are scripted, not random
    json_set(&h.settings, "timeout_us", json_number(r.timeout_us));
    const size_t most_trace = 1 << 20;
    for (auto [s, file] : {std::pair{cand, "/output.txt"}, std::pair{other, "/reference.trace"}}) {
        if (!read_text_file(dir + file, &h.printed[s])) h.printed[s].clear();
        if (h.printed[s].size() <= most_trace) continue;
        notes.push_back(std::string(file + 1) + " holds " + std::to_string(h.printed[s].size()) +
                        " bytes; the page shows the first " + std::to_string(most_trace) + ".");
        h.printed[s].resize(most_trace);
    }
    h.has_printed[0] = h.has_printed[1] = true;
    if (have_ref) f.events = std::move(ref.events);
    if (have_ref && frames.size() == most_frames) {
        const int64_t cut = frames.back().t_us - real_minus_mono;
        std::erase_if(f.events, [cut](const log_event& e) { return e.t_us > cut; });
    }
    else capture_events(frames, other, 0, &f.events);
    capture_events(frames, cand, real_minus_mono, &f.events);
    std::stable_sort(f.events.begin(), f.events.end(),
                     [](const log_event& a, const log_event& b) { return a.t_us < b.t_us; });
    h.reference_us = f.events.empty() ? 0 : f.events.front().t_us;
    if (have_ref) h.reference_us = std::min(h.reference_us, ref.header.reference_us);
    h.summary = verdict_summary(r, cand, f.events, notes);
    return write_viewer_page(f, dir + "/view.html", err);
}
