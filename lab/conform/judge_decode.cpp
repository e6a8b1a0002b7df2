// The capture decoded once for every rule: each datagram's header and kind.
#include "judging.h"

namespace {

uint32_t le(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

bool decode(const std::string& d, pdu* p) {
    if (d.size() < header_size) return false;
    p->sp = static_cast<uint16_t>(le(d, 0, 2));
    p->dp = static_cast<uint16_t>(le(d, 2, 2));
    p->seq = le(d, 4, 4);
    p->ack_num = le(d, 8, 4);
    p->syn = static_cast<uint8_t>(d[12]);
    p->ack = static_cast<uint8_t>(d[13]);
    p->fin = static_cast<uint8_t>(d[14]);
    p->payload = d.substr(header_size);
    return true;
}

kind kind_of(const pdu& p) {
    struct row {
        uint8_t syn, ack, fin;
        kind k;
    };
    static const row rows[] = {{1, 0, 0, k_syn}, {1, 1, 0, k_synack}, {0, 1, 0, k_ack},
                               {0, 0, 0, k_data}, {0, 0, 1, k_fin},   {0, 1, 1, k_finack}};
    for (const row& r : rows)
        if (p.syn == r.syn && p.ack == r.ack && p.fin == r.fin) return r.k;
    return k_other;
}

const char* kind_name(kind k) {
    static const char* const names[] = {"SYN", "SYN-ACK", "ACK", "DATA", "FIN", "FIN-ACK", "PDU"};
    return names[k];
}

std::string flags_text(const pdu& p) {
    return "flags syn " + std::to_string(p.syn) + " ack " + std::to_string(p.ack) + " fin " + std::to_string(p.fin);
}

judging::judging(const conform_case& c_, const case_evidence& e_, int timeout_us)
    : c(c_), e(e_), T(static_cast<double>(timeout_us)) {
    t0 = e.frames.empty() ? 0 : e.frames.front().t_us;
    frames.reserve(e.frames.size());
    for (const wire_frame& f : e.frames) {
        decoded_frame d;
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
