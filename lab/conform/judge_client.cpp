// The rules of a candidate client, against the reference server: the capture
// replayed frame by frame, as the client's own course through the exchange.
#include <deque>

#include "judging.h"

namespace {

struct reply {
    uint32_t seq;
    size_t frame;
    kind k;
    int64_t t;
};

// The client's course as the wire shows it. After the first fault in the course
// of the exchange (broken), the rest is not judged.
struct client_replay {
    const judging& j;
    findings out;
    const std::vector<std::string> pieces = client_pieces(j.c.input);
    const int n = static_cast<int>(pieces.size());
    std::deque<reply> pending;  // SYN-ACKs and FIN-ACKs that wait for the client's ACK
    int phase = 0;              // 0 opening, 1 data, 2 releasing
    bool broken = false;
    int syn_sends = 0, fin_sends = 0, handshake_acks = 0, finack_answers = 0;
    int64_t last_syn = 0, last_send = 0, last_fin = 0;
    size_t synack_frame = 0, finack_frame = 0, ack_frame = 0;
    bool synack_seen = false, finack_seen = false;
    int arrivals = 0;  // datagrams that reached the client since its last send
    int msg = -1, msg_bit = 0, next_bit = 0;
    bool acked = false;
    std::vector<int> sends = std::vector<int>(static_cast<size_t>(n), 0);
    std::vector<int> given_up;
    int window[10] = {0}, last_index = 0;

    explicit client_replay(const judging& jj) : j(jj) {
        for (size_t i = 0; i < j.frames.size() && !broken; i++) step(i);
    }

    void fail(const std::string& expected, const std::string& seen, const std::string& where) {
        out.push_back({expected, seen, where});
    }
    // A fault in the course: the rest is not judged.
    void stop(const std::string& expected, const std::string& seen, size_t i) {
        fail(expected, seen, j.where(i));
        broken = true;
    }
    int64_t t(size_t i) const { return j.frames[i].f->t_us; }
    int window_sum() const {
        int s = 0;
        for (int v : window) s += v;
        return s;
    }
    void record(int v) {
        last_index = (last_index + 1) % 10;
        window[last_index] = v;
    }
    void resend_timing(const std::string& what, int64_t prev, size_t i) {
        double dt = static_cast<double>(t(i) - prev);
        if (!j.one_period(dt, 1 + arrivals))
            fail(what + " re-sent " + j.period_text(1 + arrivals) + " after its last send", "after " + j.secs(dt),
                 j.where(i));
    }

    void step(size_t i) {
        const decoded_frame& d = j.frames[i];
        const wire_frame& f = *d.f;
        if (!f.udp) return;
        if (f.src_port == server_udp && f.dst_port == client_udp) return arrival(d, i);
        if (f.dst_port != server_udp) return;
        if (!d.is_pdu)
            return stop("a PDU: a 15-byte header, then the payload",
                        "a datagram of " + std::to_string(f.payload.size()) + " bytes", i);
        const pdu& p = d.p;
        if (d.k != k_other && (p.sp != client_port || p.dp != server_port))
            fail(std::string(kind_name(d.k)) + " from protocol port 0 (the client never binds) to port 1234",
                 "source port " + std::to_string(p.sp) + ", destination port " + std::to_string(p.dp), j.where(i));
        switch (d.k) {
        case k_syn: return on_syn(p, i);
        case k_ack: return on_ack(p, i);
        case k_data: return on_data(p, i);
        case k_fin: return on_fin(p, i);
        default:
            stop("a SYN, an ACK, a DATA or a FIN (flags syn ack fin 1 0 0, 0 1 0, 0 0 0 or 0 0 1)", flags_text(p), i);
        }
    }

    // A datagram to the candidate.
    void arrival(const decoded_frame& d, size_t i) {
        if (!d.is_pdu) return;
        const pdu& p = d.p;
        if (d.k == k_synack || d.k == k_finack) pending.push_back({p.seq, i, d.k, t(i)});
        if (d.k == k_synack && !synack_seen) synack_seen = true, synack_frame = i;
        if (d.k == k_finack && !finack_seen) finack_seen = true, finack_frame = i;
        if (d.k == k_ack && phase == 1 && msg >= 0 && !acked && p.ack_num == static_cast<uint32_t>(msg_bit))
            acked = true, ack_frame = i;
        arrivals++;
    }

    void on_syn(const pdu& p, size_t i) {
        if (phase != 0 || handshake_acks > 0) return stop("no SYN once the handshake's ACK went", "a SYN", i);
        check_empty_pdu(j, p, k_syn, i, &out);
        check_number(j, "seq_num", 0, p.seq, "the client's first number", k_syn, i, &out);
        check_number(j, "ack_num", unused_number, p.ack_num, "all ones: a SYN carries no acknowledgement", k_syn, i,
                     &out);
        if (syn_sends > 0) {
            if (synack_seen)
                return stop("the SYN re-sent only while no SYN-ACK has come",
                            "re-sent after the SYN-ACK of " + j.where(synack_frame), i);
            resend_timing("the SYN", last_syn, i);
        }
        syn_sends++;
        last_syn = t(i);
        arrivals = 0;
    }

    void on_ack(const pdu& p, size_t i) {
        check_empty_pdu(j, p, k_ack, i, &out);
        check_number(j, "seq_num", unused_number, p.seq, "all ones: an ACK carries no number of its own", k_ack, i,
                     &out);
        if (pending.empty())
            return stop("an ACK only in answer to a SYN-ACK or a FIN-ACK",
                        "an ACK with ack_num " + std::to_string(p.ack_num) + " while none waits for one", i);
        reply r = pending.front();
        pending.pop_front();
        check_number(j, "ack_num", r.seq, p.ack_num,
                     std::string("the seq_num of the ") + kind_name(r.k) + " it answers, " + j.where(r.frame), k_ack,
                     i, &out);
        if (r.k == k_synack) handshake_acks++;
        else finack_answers++;
    }

    // The first DATA ends the opening: every SYN-ACK must have had its ACK.
    bool opening_done(size_t i) {
        if (handshake_acks == 0) {
            stop("data only once the handshake is done (SYN, SYN-ACK, ACK)", "a DATA before the handshake's ACK", i);
            return false;
        }
        for (const reply& r : pending)
            if (r.k == k_synack && static_cast<double>(t(i) - r.t) > 1.5 * j.T + 50000) {
                stop("every SYN-ACK answered with an ACK before the data",
                     "the SYN-ACK of " + j.where(r.frame) + " unanswered", i);
                return false;
            }
        phase = 1;
        return true;
    }

    void on_data(const pdu& p, size_t i) {
        if (phase == 0 && !opening_done(i)) return;
        if (phase == 2) return stop("no DATA after the FIN", "a DATA", i);
        check_number(j, "ack_num", unused_number, p.ack_num, "all ones: data carries no acknowledgement", k_data, i,
                     &out);
        if (msg >= 0 && p.payload == pieces[static_cast<size_t>(msg)] && p.seq == static_cast<uint32_t>(msg_bit)) {
            if (!resent(i)) return;
        } else if (msg + 1 < n && p.payload == pieces[static_cast<size_t>(msg + 1)]) {
            if (!next_message(p, i)) return;
        } else {
            return wrong_data(p, i);
        }
        last_send = t(i);
        arrivals = 0;
    }

    // The current message again.
    bool resent(size_t i) {
        const std::string m = "message " + std::to_string(msg + 1);
        if (acked) {
            stop("no re-send of " + m + " once its ACK came (" + j.where(ack_frame) + ")", "a re-send", i);
            return false;
        }
        if (grader_allows_give_up(window_sum())) {
            stop(m + " given up: " + std::to_string(window_sum()) +
                     " of the last 10 recorded sends were acknowledged, so its loss is accepted",
                 "a re-send", i);
            return false;
        }
        resend_timing(m, last_send, i);
        sends[static_cast<size_t>(msg)]++;
        return true;
    }

    bool next_message(const pdu& p, size_t i) {
        if (!conclude(i)) return false;
        const int want = msg < 0 ? 0 : next_bit;
        if (p.seq != static_cast<uint32_t>(want)) {
            std::string why = msg < 0 ? "the first message of a connection"
                              : acked ? "message " + std::to_string(msg + 1) + " was acknowledged (" +
                                            j.where(ack_frame) + "), so the number flips"
                                      : "message " + std::to_string(msg + 1) + " was given up, so the number stays";
            stop("message " + std::to_string(msg + 2) + " with seq_num " + std::to_string(want) + ": " + why,
                 "seq_num " + std::to_string(p.seq), i);
            return false;
        }
        msg++;
        msg_bit = want;
        sends[static_cast<size_t>(msg)] = 1;
        acked = false;
        return true;
    }

    void wrong_data(const pdu& p, size_t i) {
        if (msg + 1 >= n)
            return stop("no more data: the input makes " + std::to_string(n) + " messages",
                        "a DATA carrying " + shown(p.payload), i);
        const std::string& want = pieces[static_cast<size_t>(msg + 1)];
        std::string what = "message " + std::to_string(msg + 2) + ", " + shown(want) + " with its NUL";
        if (p.payload + '\0' == want)
            stop(what, "its text without the NUL, " + std::to_string(p.payload.size()) + " bytes", i);
        else
            stop(what, shown(p.payload), i);
    }

    // The current message ends with this frame (the next message or the FIN):
    // acknowledged, or given up, which the window must allow.
    bool conclude(size_t i) {
        if (msg < 0) return true;
        if (acked) {
            record(1);
            next_bit = 1 - msg_bit;
            return true;
        }
        const int sum = window_sum();
        if (!grader_allows_give_up(sum)) {
            stop("message " + std::to_string(msg + 1) + " re-sent until acknowledged: " + std::to_string(sum) +
                     " of the last 10 recorded sends were acknowledged, and a loss is accepted only above 8",
                 "it was given up (no ACK came for the send at " + j.secs(static_cast<double>(last_send - j.t0)) +
                     ")",
                 i);
            return false;
        }
        double dt = static_cast<double>(t(i) - last_send);
        if (dt < 0.9 * j.T) {
            stop("message " + std::to_string(msg + 1) + " given up only after a whole wait cycle (" + j.secs(j.T) +
                     ") without its ACK",
                 "the next PDU after " + j.secs(dt), i);
            return false;
        }
        record(0);
        given_up.push_back(msg + 1);
        next_bit = msg_bit;
        return true;
    }

    void on_fin(const pdu& p, size_t i) {
        check_empty_pdu(j, p, k_fin, i, &out);
        check_number(j, "ack_num", unused_number, p.ack_num, "all ones: a FIN carries no acknowledgement", k_fin, i,
                     &out);
        if (phase < 2) {
            if (handshake_acks == 0 || msg + 1 != n)
                return stop("the FIN after the last of the " + std::to_string(n) + " messages",
                            handshake_acks == 0 ? "a FIN before the handshake's ACK"
                                                : "a FIN after message " + std::to_string(msg + 1),
                            i);
            if (!conclude(i)) return;
            phase = 2;
            check_number(j, "seq_num", static_cast<uint32_t>(next_bit), p.seq,
                         "the number the next message would carry", k_fin, i, &out);
        } else {
            if (finack_seen)
                return stop("the FIN re-sent only while no FIN-ACK has come",
                            "re-sent after the FIN-ACK of " + j.where(finack_frame), i);
            if (p.seq != static_cast<uint32_t>(next_bit))
                check_number(j, "seq_num", static_cast<uint32_t>(next_bit), p.seq, "the same FIN again", k_fin, i,
                             &out);
            resend_timing("the FIN", last_fin, i);
        }
        fin_sends++;
        last_fin = t(i);
        arrivals = 0;
    }

    // What the capture lacks at its end.
    void at_end() {
        if (broken) return;
        const judging& jj = j;
        const std::string ended =
            jj.e.ended ? "the client ended (" + describe_status(jj.e.status) + ")" : "the case ended";
        if (syn_sends == 0) fail("a SYN to open the connection", "none; " + ended, "the whole capture");
        else if (handshake_acks == 0)
            fail("the SYN-ACK answered with an ACK", synack_seen ? "no ACK; " + ended : "no SYN-ACK came; " + ended,
                 synack_seen ? j.where(synack_frame) : "the whole capture");
        else if (phase < 2) fail("a FIN at the end of the input", "none; " + ended, "the whole capture");
        else if (finack_seen && finack_answers == 0)
            fail("the FIN-ACK answered with an ACK before the client ends", "no ACK; " + ended, j.where(finack_frame));
    }
};

std::string list_text(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
    return s.empty() ? std::string("none") : s;
}

}  // namespace

findings client_udp_port(const judging& j) {
    for (size_t i = 0; i < j.frames.size(); i++) {
        const wire_frame& f = *j.frames[i].f;
        if (f.udp && f.dst_port == server_udp && f.src_port != client_udp)
            return {{"datagrams from UDP port 13488, the client's", "one from UDP port " + std::to_string(f.src_port),
                     j.where(i)}};
    }
    return {};
}

findings client_course(const judging& j) { return client_replay(j).out; }

// What a whole course still lacks at the capture's end; after the counts, which
// often say why (a SYN never re-sent: no SYN-ACK came), and after the end.
findings client_unfinished(const judging& j) {
    client_replay r(j);
    r.out.clear();
    r.at_end();
    return r.out;
}

// The sends the case names, of a course that began and stayed whole (one that
// never began is "a SYN to open the connection; none").
findings client_counts(const judging& j) {
    client_replay r(j);
    if (r.broken || r.syn_sends == 0) return {};
    findings out;
    for (int m = 0; m < r.n; m++) {
        auto it = j.c.sends.find(m + 1);
        int want = it == j.c.sends.end() ? 1 : it->second;
        const int got = r.sends[static_cast<size_t>(m)];
        if (got != want && got > 0)
            out.push_back({"message " + std::to_string(m + 1) + " sent " + std::to_string(want) + " time(s)",
                           std::to_string(got) + " time(s)", "the whole capture"});
    }
    if (r.given_up != j.c.given_up)
        out.push_back({"messages given up: " + list_text(j.c.given_up), list_text(r.given_up), "the whole capture"});
    if (r.syn_sends != j.c.syn_sends)
        out.push_back({"the SYN sent " + std::to_string(j.c.syn_sends) + " time(s)",
                       std::to_string(r.syn_sends) + " time(s)", "the whole capture"});
    if (r.phase == 2 && r.fin_sends != j.c.fin_sends)
        out.push_back({"the FIN sent " + std::to_string(j.c.fin_sends) + " time(s)",
                       std::to_string(r.fin_sends) + " time(s)", "the whole capture"});
    return out;
}
