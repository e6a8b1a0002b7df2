// The capture decoded once for every rule: each datagram's header and kind.
#include "ixotcp.h"
#include "judging.h"

// Turns a captured datagram into a pdu and gives the other rules their shared wording and field
// checks. The judging constructor calls decode and then kind_of once per frame, so later rules
// read frames instead of parsing bytes again. A refused header returns false before p is touched,
// and only an accepted one reaches the payload cut.
bool decode(const std::string& d, pdu* p) {
    ixo_tcp_header h{};
    if (ixo_wire_decode(d.data(), d.size(), &h) != 0) return false;
    p->sp = h.source_port;
    p->dp = h.dest_port;
    p->seq = h.seq_num;
    p->ack_num = h.ack_num;
    p->syn = h.syn;
    p->ack = h.ack;
    p->fin = h.fin;
    p->payload = d.substr(header_size);
    return true;
}

kind kind_of(const pdu& p) { return static_cast<kind>(ixo_kind_of_flags(p.syn, p.ack, p.fin)); }

const char* kind_name(kind k) { return ixo_pdu_kind_name(static_cast<ixo_pdu_kind>(k)); }

std::string flags_text(const pdu& p) {
    return "flags syn " + std::to_string(p.syn) + " ack " + std::to_string(p.ack) + " fin " + std::to_string(p.fin);
}

judging::judging(const conform_case& c_, const case_evidence& e_, int timeout_us)
    : c(c_), e(e_), T(static_cast<double>(timeout_us)) {
    // Times in messages count from the first frame; an empty capture uses 0.
    t0 = e.frames.empty() ? 0 : e.frames.front().t_us;
    frames.reserve(e.frames.size());
    for (const wire_frame& f : e.frames) {
        decoded_frame d;
        // This points into e.frames, so that vector must not grow or be replaced while the judging
        // is in use.
        d.f = &f;
        d.is_pdu = f.udp && decode(f.payload, &d.p);
        if (d.is_pdu) d.k = kind_of(d.p);
        frames.push_back(std::move(d));
    }
}

std::string judging::where(size_t i) const {
    return "frame " + std::to_string(i + 1) + " at +" +
           fmt("%.3f", static_cast<double>(frames[i].f->t_us - t0) / 1e6) + " s";
}

std::string judging::period_text(int cycles) const {
    return "one timeout (" + secs(T) + ")" +
           (cycles > 1 ? " per wait cycle, " + std::to_string(cycles) + " cycles" : "");
}

void check_empty_pdu(const judging& j, const pdu& p, kind k, size_t i, findings* out) {
    if (!p.payload.empty())
        out->push_back({std::string("a ") + kind_name(k) + " of 15 bytes (a header and no payload)",
                        std::to_string(header_size + p.payload.size()) + " bytes", j.where(i)});
}

void check_number(const judging& j, const char* field, uint32_t want, uint32_t got, const std::string& why, kind k,
                  size_t i, findings* out) {
    if (want != got)
        out->push_back({std::string(kind_name(k)) + " " + field + " " + std::to_string(want) + " (" + why + ")",
                        std::string(field) + " " + std::to_string(got), j.where(i)});
}
