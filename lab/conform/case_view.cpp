/*
 * Builds a case's viewer page by laying two records on one timeline: the reference side's event
 * log and the candidate's datagrams taken from the packet capture. The two were stamped by
 * different clocks, so write_case_clocks has to leave their difference in clocks.txt before
 * write_case_view can shift the capture's times. The merged events, with both sides' printed
 * traces, then go to write_viewer_page.
 */
#include "case_view.h"

#include <time.h>

#include "capture.h"
#include "exchange_common.h"
#include "qlog.h"
#include "view.h"

namespace {

int64_t clock_us(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Whole microseconds, the remainder cut off: 2 s and 345678 ns give 2000345.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

bool write_case_clocks(const std::string& dir) {
    // Read back to back, since time that passes between the two reads ends up as an error in the
    // offset.
    const int64_t mono = clock_us(CLOCK_MONOTONIC), real = clock_us(CLOCK_REALTIME);
    return write_file_whole(dir + "/clocks.txt", std::to_string(real - mono) + "\n");
}

bool write_case_view(const std::string& dir, tested_side side, int timeout_us, std::string* err) {
    std::string offset_text;
    if (!read_text_file(dir + "/clocks.txt", &offset_text)) {
        *err = "no " + dir + "/clocks.txt";
        return false;
    }
    const int64_t real_minus_mono = std::stoll(offset_text);
    std::vector<wire_frame> frames;
    qlog_file ref;
    if (!read_pcap(dir + "/capture.pcap", &frames, err) || !read_qlog(dir + "/reference.ev", &ref, err)) return false;
    const bool candidate_client = side == tested_side::client;
    // The two side constants serve as indices into printed[], and 1 - cand relies on their being 0
    // and 1.
    const int cand = candidate_client ? SIDE_CLIENT : SIDE_SERVER, other = 1 - cand;
    qlog_file f;
    log_header& h = f.header;
    h.title = "IXO-TCP conformance case";
    h.vantage = "network";
    h.settings = json_object();
    json_set(&h.settings, "level", json_number(4));
    json_set(&h.settings, "loss", json_number(0));  // the reference's impairments are scripted, not random
    json_set(&h.settings, "timeout_us", json_number(timeout_us));
    if (!read_text_file(dir + "/output.txt", &h.printed[cand]) || !read_text_file(dir + "/reference.trace", &h.printed[other])) {
        *err = "a trace of the case is missing";
        return false;
    }
    h.has_printed[0] = h.has_printed[1] = true;
    h.reference_us = ref.header.reference_us;
    f.events = std::move(ref.events);
    // The candidate's datagrams, as the capture saw them on its loopback.
    const uint16_t own = candidate_client ? 13488 : 13487, peer = candidate_client ? 13487 : 13488;
    for (const wire_frame& w : frames) {
        if (!w.udp) continue;
        // A client's sends are told by destination port alone, a server's by source port alone, so
        // a server's answer to a port other than its peer's is shown too.
        const bool sent = candidate_client ? w.dst_port == peer : w.src_port == own;
        const bool received = w.dst_port == own && w.src_port == peer;
        if (!sent && !received) continue;
        log_event e;
        // Onto the event log's clock: with an offset of 1000000000, a capture stamp of 1000000500
        // becomes 500.
        e.t_us = w.t_us - real_minus_mono;
        e.side = cand;
        e.name = sent ? "datagram_sent" : "datagram_received";
        e.data = datagram_data(std::vector<uint8_t>(w.payload.begin(), w.payload.end()));
        // Keeps the page's time origin no later than the earliest candidate event.
        h.reference_us = std::min(h.reference_us, e.t_us);
        f.events.push_back(std::move(e));
    }
    // The two lists were only appended one to the other. On equal times the stable sort leaves the
    // reference's event first.
    std::stable_sort(f.events.begin(), f.events.end(),
                     [](const log_event& a, const log_event& b) { return a.t_us < b.t_us; });
    return write_viewer_page(f, dir + "/view.html", err);
}
