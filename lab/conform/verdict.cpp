#include "verdict.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "printable.h"
#include "printed.h"

namespace {

constexpr uint16_t server_udp = 13487, client_udp = 13488;
constexpr uint16_t server_port = 1234, client_port = 0;
constexpr uint32_t unused = 4294967295u;  // a number field the PDU does not carry
constexpr size_t header = 15;

struct pdu {
    uint16_t sp = 0, dp = 0;
    uint32_t seq = 0, ack_num = 0;
    uint8_t syn = 0, ack = 0, fin = 0;
    std::string payload;
};

uint32_t le(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

bool decode(const std::string& d, pdu* p) {
    if (d.size() < header) return false;
    p->sp = static_cast<uint16_t>(le(d, 0, 2));
    p->dp = static_cast<uint16_t>(le(d, 2, 2));
    p->seq = le(d, 4, 4);
    p->ack_num = le(d, 8, 4);
    p->syn = static_cast<uint8_t>(d[12]);
    p->ack = static_cast<uint8_t>(d[13]);
    p->fin = static_cast<uint8_t>(d[14]);
    p->payload = d.substr(header);
    return true;
}

enum kind { k_syn, k_synack, k_ack, k_data, k_fin, k_finack, k_other };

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

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Text shown in a message, quoted with its size: escaped as every message escapes, long ones cut.
std::string shown(const std::string& s) {
    return "`" + printable(s, 60, "`") + "` (" + std::to_string(s.size()) + " bytes)";
}

std::string flags_text(const pdu& p) {
    return "flags syn " + std::to_string(p.syn) + " ack " + std::to_string(p.ack) + " fin " + std::to_string(p.fin);
}

std::string until_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// What the two replays share: the frames, the timeout and the failures found.
struct judge_run {
    const std::vector<wire_frame>& frames;
    const double T;  // µs
    std::vector<failure> out;
    int64_t t0 = frames.empty() ? 0 : frames.front().t_us;

    std::string where(size_t i) const {
        return "frame " + std::to_string(i + 1) + " at +" + fmt("%.3f", static_cast<double>(frames[i].t_us - t0) / 1e6) +
               " s";
    }
    void fail(const std::string& expected, const std::string& seen, const std::string& at) {
        out.push_back({expected, seen, at});
    }
    std::string secs(double us) const { return fmt("%.3f s", us / 1e6); }
    // "At once": well within a wait cycle, with room for a loaded machine.
    double at_once() const { return 0.25 * T + 50000; }
    // A period of one timeout: never early, and late only by a loaded machine's margin.
    bool one_period(double dt, int cycles) const { return dt >= 0.9 * T && dt <= cycles * T + 0.5 * T + 50000; }
    std::string period_text(int cycles) const {
        return "one timeout (" + secs(T) + ")" + (cycles > 1 ? " per wait cycle, " + std::to_string(cycles) + " cycles" : "");
    }
};

void check_empty_pdu(judge_run& j, const pdu& p, kind k, size_t i) {
    if (!p.payload.empty())
        j.fail(std::string("a ") + kind_name(k) + " of 15 bytes (a header and no payload)",
               std::to_string(header + p.payload.size()) + " bytes", j.where(i));
}

void check_number(judge_run& j, const char* field, uint32_t want, uint32_t got, const std::string& why, kind k,
                  size_t i) {
    if (want != got)
        j.fail(std::string(kind_name(k)) + " " + field + " " + std::to_string(want) + " (" + why + ")",
               std::string(field) + " " + std::to_string(got), j.where(i));
}

// ---- a candidate client, against the reference server ----

struct reply {
    uint32_t seq;
    size_t frame;
    kind k;
    int64_t t;
};

void judge_client(const conform_case& c, const case_evidence& e, judge_run& j) {
    const std::vector<std::string> pieces = client_pieces(c.input);
    const int n = static_cast<int>(pieces.size());
    std::deque<reply> pending;  // SYN-ACKs and FIN-ACKs that wait for the client's ACK
    int phase = 0;              // 0 opening, 1 data, 2 releasing
    bool broken = false;        // after the first fault in the course of the exchange, the rest is not judged
    bool wrong_port = false;
    int syn_sends = 0, fin_sends = 0, handshake_acks = 0, finack_answers = 0;
    int64_t last_syn = 0, last_send = 0, last_fin = 0;
    size_t synack_frame = 0, finack_frame = 0, ack_frame = 0;
    bool synack_seen = false, finack_seen = false;
    int arrivals = 0;  // datagrams that reached the client since its last send
    int msg = -1, msg_bit = 0, next_bit = 0;
    bool acked = false;
    std::vector<int> sends(static_cast<size_t>(n), 0);
    std::vector<int> given_up;
    int window[10] = {0}, last_index = 0;
    auto window_sum = [&window] {
        int s = 0;
        for (int v : window) s += v;
        return s;
    };
    auto record = [&](int v) {
        last_index = (last_index + 1) % 10;
        window[last_index] = v;
    };
    auto resend_timing = [&](const std::string& what, int64_t prev, size_t i) {
        double dt = static_cast<double>(j.frames[i].t_us - prev);
        if (!j.one_period(dt, 1 + arrivals))
            j.fail(what + " re-sent " + j.period_text(1 + arrivals) + " after its last send", "after " + j.secs(dt),
                   j.where(i));
    };
    // The current message ends with this frame (the next message or the FIN):
    // acknowledged, or given up, which the window must allow.
    auto conclude = [&](size_t i) {
        if (msg < 0) return true;
        if (acked) {
            record(1);
            next_bit = 1 - msg_bit;
            return true;
        }
        const int sum = window_sum();
        if (sum <= 8) {
            j.fail("message " + std::to_string(msg + 1) + " re-sent until acknowledged: " + std::to_string(sum) +
                       " of the last 10 recorded sends were acknowledged, and a loss is accepted only above 8",
                   "it was given up (no ACK came for the send at " + j.secs(static_cast<double>(last_send - j.t0)) +
                       ")",
                   j.where(i));
            return false;
        }
        double dt = static_cast<double>(j.frames[i].t_us - last_send);
        if (dt < 0.9 * j.T) {
            j.fail("message " + std::to_string(msg + 1) + " given up only after a whole wait cycle (" + j.secs(j.T) +
                       ") without its ACK",
                   "the next PDU after " + j.secs(dt), j.where(i));
            return false;
        }
        record(0);
        given_up.push_back(msg + 1);
        next_bit = msg_bit;
        return true;
    };

    for (size_t i = 0; i < j.frames.size(); i++) {
        const wire_frame& f = j.frames[i];
        if (!f.udp) continue;
        pdu p;
        if (f.src_port == server_udp && f.dst_port == client_udp) {  // to the candidate
            if (!decode(f.payload, &p)) continue;
            kind k = kind_of(p);
            if (k == k_synack || k == k_finack) pending.push_back({p.seq, i, k, f.t_us});
            if (k == k_synack && !synack_seen) synack_seen = true, synack_frame = i;
            if (k == k_finack && !finack_seen) finack_seen = true, finack_frame = i;
            if (k == k_ack && phase == 1 && msg >= 0 && !acked && p.ack_num == static_cast<uint32_t>(msg_bit))
                acked = true, ack_frame = i;
            arrivals++;
            continue;
        }
        if (f.dst_port != server_udp) continue;
        if (f.src_port != client_udp && !wrong_port) {
            wrong_port = true;
            j.fail("datagrams from UDP port 13488, the client's", "one from UDP port " + std::to_string(f.src_port),
                   j.where(i));
        }
        if (broken) continue;
        if (!decode(f.payload, &p)) {
            j.fail("a PDU: a 15-byte header, then the payload", "a datagram of " + std::to_string(f.payload.size()) + " bytes",
                   j.where(i));
            broken = true;
            continue;
        }
        const kind k = kind_of(p);
        if (k != k_other && (p.sp != client_port || p.dp != server_port))
            j.fail(std::string(kind_name(k)) + " from protocol port 0 (the client never binds) to port 1234",
                   "source port " + std::to_string(p.sp) + ", destination port " + std::to_string(p.dp), j.where(i));
        switch (k) {
        case k_syn:
            if (phase != 0 || handshake_acks > 0) {
                j.fail("no SYN once the handshake's ACK went", "a SYN", j.where(i));
                broken = true;
                break;
            }
            check_empty_pdu(j, p, k, i);
            check_number(j, "seq_num", 0, p.seq, "the client's first number", k, i);
            check_number(j, "ack_num", unused, p.ack_num, "all ones: a SYN carries no acknowledgement", k, i);
            if (syn_sends > 0) {
                if (synack_seen) {
                    j.fail("the SYN re-sent only while no SYN-ACK has come", "re-sent after the SYN-ACK of " +
                           j.where(synack_frame), j.where(i));
                    broken = true;
                    break;
                }
                resend_timing("the SYN", last_syn, i);
            }
            syn_sends++;
            last_syn = f.t_us;
            arrivals = 0;
            break;
        case k_ack: {
            check_empty_pdu(j, p, k, i);
            check_number(j, "seq_num", unused, p.seq, "all ones: an ACK carries no number of its own", k, i);
            if (pending.empty()) {
                j.fail("an ACK only in answer to a SYN-ACK or a FIN-ACK",
                       "an ACK with ack_num " + std::to_string(p.ack_num) + " while none waits for one", j.where(i));
                broken = true;
                break;
            }
            reply r = pending.front();
            pending.pop_front();
            check_number(j, "ack_num", r.seq, p.ack_num,
                         std::string("the seq_num of the ") + kind_name(r.k) + " it answers, " + j.where(r.frame), k, i);
            if (r.k == k_synack) handshake_acks++;
            else finack_answers++;
            break;
        }
        case k_data: {
            if (phase == 0) {
                if (handshake_acks == 0) {
                    j.fail("data only once the handshake is done (SYN, SYN-ACK, ACK)", "a DATA before the handshake's ACK",
                           j.where(i));
                    broken = true;
                    break;
                }
                for (const reply& r : pending)
                    if (r.k == k_synack && static_cast<double>(f.t_us - r.t) > 1.5 * j.T + 50000) {
                        j.fail("every SYN-ACK answered with an ACK before the data",
                               "the SYN-ACK of " + j.where(r.frame) + " unanswered", j.where(i));
                        broken = true;
                        break;
                    }
                if (broken) break;
                phase = 1;
            } else if (phase == 2) {
                j.fail("no DATA after the FIN", "a DATA", j.where(i));
                broken = true;
                break;
            }
            check_number(j, "ack_num", unused, p.ack_num, "all ones: data carries no acknowledgement", k, i);
            if (msg >= 0 && p.payload == pieces[static_cast<size_t>(msg)] && p.seq == static_cast<uint32_t>(msg_bit)) {
                const std::string m = "message " + std::to_string(msg + 1);
                if (acked) {
                    j.fail("no re-send of " + m + " once its ACK came (" + j.where(ack_frame) + ")", "a re-send",
                           j.where(i));
                    broken = true;
                    break;
                }
                if (window_sum() > 8) {
                    j.fail(m + " given up: " + std::to_string(window_sum()) +
                               " of the last 10 recorded sends were acknowledged, so its loss is accepted",
                           "a re-send", j.where(i));
                    broken = true;
                    break;
                }
                resend_timing(m, last_send, i);
                sends[static_cast<size_t>(msg)]++;
            } else if (msg + 1 < n && p.payload == pieces[static_cast<size_t>(msg + 1)]) {
                if (!conclude(i)) {
                    broken = true;
                    break;
                }
                const int want = msg < 0 ? 0 : next_bit;
                if (p.seq != static_cast<uint32_t>(want)) {
                    std::string why = msg < 0 ? "the first message of a connection"
                                      : acked ? "message " + std::to_string(msg + 1) + " was acknowledged (" +
                                                    j.where(ack_frame) + "), so the number flips"
                                              : "message " + std::to_string(msg + 1) + " was given up, so the number stays";
                    j.fail("message " + std::to_string(msg + 2) + " with seq_num " + std::to_string(want) + ": " + why,
                           "seq_num " + std::to_string(p.seq), j.where(i));
                    broken = true;
                    break;
                }
                msg++;
                msg_bit = want;
                sends[static_cast<size_t>(msg)] = 1;
                acked = false;
            } else {
                if (msg + 1 >= n) {
                    j.fail("no more data: the input makes " + std::to_string(n) + " messages", "a DATA carrying " +
                           shown(p.payload), j.where(i));
                } else {
                    const std::string& want = pieces[static_cast<size_t>(msg + 1)];
                    std::string what = "message " + std::to_string(msg + 2) + ", " + shown(want) + " with its NUL";
                    if (p.payload + '\0' == want)
                        j.fail(what, "its text without the NUL, " + std::to_string(p.payload.size()) + " bytes", j.where(i));
                    else
                        j.fail(what, shown(p.payload), j.where(i));
                }
                broken = true;
                break;
            }
            last_send = f.t_us;
            arrivals = 0;
            break;
        }
        case k_fin:
            check_empty_pdu(j, p, k, i);
            check_number(j, "ack_num", unused, p.ack_num, "all ones: a FIN carries no acknowledgement", k, i);
            if (phase < 2) {
                if (handshake_acks == 0 || msg + 1 != n) {
                    j.fail("the FIN after the last of the " + std::to_string(n) + " messages",
                           handshake_acks == 0 ? "a FIN before the handshake's ACK"
                                               : "a FIN after message " + std::to_string(msg + 1),
                           j.where(i));
                    broken = true;
                    break;
                }
                if (!conclude(i)) {
                    broken = true;
                    break;
                }
                phase = 2;
                check_number(j, "seq_num", static_cast<uint32_t>(next_bit), p.seq,
                             "the number the next message would carry", k, i);
            } else {
                if (finack_seen) {
                    j.fail("the FIN re-sent only while no FIN-ACK has come",
                           "re-sent after the FIN-ACK of " + j.where(finack_frame), j.where(i));
                    broken = true;
                    break;
                }
                if (p.seq != static_cast<uint32_t>(next_bit))
                    check_number(j, "seq_num", static_cast<uint32_t>(next_bit), p.seq, "the same FIN again", k, i);
                resend_timing("the FIN", last_fin, i);
            }
            fin_sends++;
            last_fin = f.t_us;
            arrivals = 0;
            break;
        default:
            j.fail("a SYN, an ACK, a DATA or a FIN (flags syn ack fin 1 0 0, 0 1 0, 0 0 0 or 0 0 1)", flags_text(p),
                   j.where(i));
            broken = true;
        }
    }

    const std::string at_end = e.ended ? "the client ended (" + describe_status(e.status) + ")" : "the case ended";
    if (!broken) {
        if (syn_sends == 0) j.fail("a SYN to open the connection", "none; " + at_end, "the whole capture");
        else if (handshake_acks == 0) j.fail("the SYN-ACK answered with an ACK", synack_seen ? "no ACK; " + at_end
                                                                                              : "no SYN-ACK came; " + at_end,
                                             synack_seen ? j.where(synack_frame) : "the whole capture");
        else if (phase < 2) j.fail("a FIN at the end of the input", "none; " + at_end, "the whole capture");
        else if (finack_seen && finack_answers == 0)
            j.fail("the FIN-ACK answered with an ACK before the client ends", "no ACK; " + at_end, j.where(finack_frame));
    }
    if (broken) return;
    for (int m = 0; m < n; m++) {
        auto it = c.sends.find(m + 1);
        int want = it == c.sends.end() ? 1 : it->second;
        if (sends[static_cast<size_t>(m)] != want && sends[static_cast<size_t>(m)] > 0)
            j.fail("message " + std::to_string(m + 1) + " sent " + std::to_string(want) + " time(s)",
                   std::to_string(sends[static_cast<size_t>(m)]) + " time(s)", "the whole capture");
    }
    if (given_up != c.given_up) {
        auto list = [](const std::vector<int>& v) {
            std::string s;
            for (int x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
            return s.empty() ? std::string("none") : s;
        };
        j.fail("messages given up: " + list(c.given_up), list(given_up), "the whole capture");
    }
    if (syn_sends != c.syn_sends)
        j.fail("the SYN sent " + std::to_string(c.syn_sends) + " time(s)", std::to_string(syn_sends) + " time(s)",
               "the whole capture");
    if (phase == 2 && fin_sends != c.fin_sends)
        j.fail("the FIN sent " + std::to_string(c.fin_sends) + " time(s)", std::to_string(fin_sends) + " time(s)",
               "the whole capture");
}

// ---- a candidate server, against the reference client ----

struct data_in {
    uint32_t seq;
    size_t frame;
    int64_t t;
};

void judge_server(const conform_case&, const case_evidence& e, judge_run& j) {
    int64_t syn_at = -1, established = -1, fin_at = -1, final_ack = -1;
    size_t syn_frame = 0, fin_frame = 0;
    uint32_t syn_number = 0, expected_bit = 0;
    std::vector<int64_t> synacks, finacks;
    std::deque<data_in> data;
    std::vector<std::pair<uint16_t, size_t>> strangers;
    bool missed_synack = false, missed_finack = false;
    // A reply that re-sends every timeout until its answer comes: checked at every frame and at the end.
    auto resent_in_time = [&](int64_t now, const std::vector<int64_t>& sent, bool answered, bool* reported,
                              const char* what) {
        if (sent.empty() || answered || *reported) return;
        double gap = static_cast<double>(now - sent.back());
        if (gap > 1.5 * j.T + 50000) {
            *reported = true;
            j.fail(std::string("the ") + what + " re-sent every timeout (" + j.secs(j.T) + ") until its ACK comes",
                   "none for " + j.secs(gap) + " after the one at +" + j.secs(static_cast<double>(sent.back() - j.t0)),
                   "the capture after +" + j.secs(static_cast<double>(sent.back() - j.t0)));
        }
    };
    auto timing = [&](const char* what, const std::vector<int64_t>& sent, int64_t cause, bool answered, size_t i) {
        const int64_t t = j.frames[i].t_us;
        if (sent.empty() || sent.size() == 1) {
            double dt = static_cast<double>(t - (sent.empty() ? cause : sent[0]));
            if (dt > j.at_once())
                j.fail(std::string("the ") + what + (sent.empty() ? " at once" : " sent a second time at once"),
                       "after " + j.secs(dt), j.where(i));
        } else if (!answered) {
            double dt = static_cast<double>(t - sent.back());
            if (!j.one_period(dt, 1))
                j.fail(std::string("the ") + what + " re-sent one timeout (" + j.secs(j.T) + ") after the last",
                       "after " + j.secs(dt), j.where(i));
        }
    };
    for (size_t i = 0; i < j.frames.size(); i++) {
        const wire_frame& f = j.frames[i];
        resent_in_time(f.t_us, synacks, established >= 0, &missed_synack, "SYN-ACK");
        resent_in_time(f.t_us, finacks, final_ack >= 0, &missed_finack, "FIN-ACK");
        if (!f.udp) continue;
        pdu p;
        if (f.dst_port == server_udp) {  // to the candidate
            bool peer = f.src_port == client_udp;
            if (!peer) strangers.emplace_back(f.src_port, i);
            if (!decode(f.payload, &p)) continue;
            kind k = kind_of(p);
            // The SYN a first SYN-ACK answers: the last one before it, from the peer or a stranger
            // (a server may take a stranger's SYN; it must then answer its peer, not the stranger).
            if (k == k_syn && synacks.empty()) {
                syn_at = f.t_us;
                syn_frame = i;
                syn_number = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p.seq & 0xff)));
                expected_bit = syn_number;
            }
            if (!peer) continue;
            // A reply goes twice at once (its resender looks before it first sleeps): both are
            // out long before an answer, which comes only at the end of the client's wait cycle.
            auto twice = [&](const std::vector<int64_t>& sent, const char* what) {
                if (sent.size() == 1 && static_cast<double>(f.t_us - sent[0]) > j.at_once())
                    j.fail(std::string("the ") + what + " sent twice at once", "once, and no copy before this ACK",
                           j.where(i));
            };
            if (k == k_ack && !synacks.empty() && established < 0 && fin_at < 0) {
                established = f.t_us;
                twice(synacks, "SYN-ACK");
            } else if (k == k_ack && !finacks.empty() && final_ack < 0) {
                final_ack = f.t_us;
                twice(finacks, "FIN-ACK");
            }
            if (k == k_data && established >= 0 && fin_at < 0) {
                data.push_back({p.seq, i, f.t_us});
                if (p.seq == expected_bit) expected_bit = expected_bit == 1 ? 0 : 1;
            }
            if (k == k_fin && fin_at < 0 && established >= 0) fin_at = f.t_us, fin_frame = i;
            continue;
        }
        if (f.src_port != server_udp) continue;
        if (f.dst_port != client_udp) {
            std::string who;
            for (const auto& [port, frame] : strangers)
                if (port == f.dst_port) who = " (the stranger of " + j.where(frame) + ")";
            j.fail("datagrams only to the peer, UDP port 13488", "one to UDP port " + std::to_string(f.dst_port) + who,
                   j.where(i));
            continue;
        }
        if (!decode(f.payload, &p)) {
            j.fail("a PDU: a 15-byte header, then the payload", "a datagram of " + std::to_string(f.payload.size()) + " bytes",
                   j.where(i));
            continue;
        }
        const kind k = kind_of(p);
        if (k != k_other && (p.sp != server_port || p.dp != client_port))
            j.fail(std::string(kind_name(k)) + " from protocol port 1234 to the client's port 0",
                   "source port " + std::to_string(p.sp) + ", destination port " + std::to_string(p.dp), j.where(i));
        switch (k) {
        case k_synack:
            check_empty_pdu(j, p, k, i);
            if (syn_at < 0) {
                j.fail("a SYN-ACK only in answer to a SYN", "a SYN-ACK before any SYN", j.where(i));
                break;
            }
            check_number(j, "seq_num", 0, p.seq, "the server's first number", k, i);
            check_number(j, "ack_num", syn_number, p.ack_num, "the low 8 bits of the SYN's seq_num, " + j.where(syn_frame),
                         k, i);
            if (established >= 0 && static_cast<double>(f.t_us - established) > 1.5 * j.T + 50000)
                j.fail("no SYN-ACK more than one timeout after the handshake's ACK came (its resender ends)",
                       "a SYN-ACK " + j.secs(static_cast<double>(f.t_us - established)) + " after it", j.where(i));
            timing("SYN-ACK", synacks, syn_at, established >= 0, i);
            synacks.push_back(f.t_us);
            break;
        case k_ack: {
            check_empty_pdu(j, p, k, i);
            check_number(j, "seq_num", unused, p.seq, "all ones: an ACK carries no number of its own", k, i);
            if (data.empty()) {
                j.fail("an ACK only in answer to a DATA", "an ACK with ack_num " + std::to_string(p.ack_num) +
                       " while no DATA waits for one", j.where(i));
                break;
            }
            data_in d = data.front();
            data.pop_front();
            check_number(j, "ack_num", d.seq, p.ack_num, "the seq_num of the DATA it answers, " + j.where(d.frame), k, i);
            double dt = static_cast<double>(f.t_us - d.t);
            if (dt > j.at_once())
                j.fail("the DATA of " + j.where(d.frame) + " acknowledged at once", "after " + j.secs(dt), j.where(i));
            break;
        }
        case k_finack:
            check_empty_pdu(j, p, k, i);
            if (fin_at < 0) {
                j.fail("a FIN-ACK only in answer to a FIN", "a FIN-ACK before any FIN", j.where(i));
                break;
            }
            check_number(j, "seq_num", 0, p.seq, "the server's own number, 0: it sends no data", k, i);
            check_number(j, "ack_num", expected_bit, p.ack_num,
                         "the number the server expects next, after the messages it took in sequence", k, i);
            timing("FIN-ACK", finacks, fin_at, final_ack >= 0, i);
            finacks.push_back(f.t_us);
            break;
        default:
            j.fail("a SYN-ACK, an ACK or a FIN-ACK (flags syn ack fin 1 1 0, 0 1 0 or 0 1 1)", flags_text(p), j.where(i));
        }
    }
    const int64_t end = std::max(e.end_us, j.frames.empty() ? 0 : j.frames.back().t_us);
    resent_in_time(end, synacks, established >= 0, &missed_synack, "SYN-ACK");
    resent_in_time(end, finacks, final_ack >= 0, &missed_finack, "FIN-ACK");
    if (syn_at >= 0 && synacks.empty())
        j.fail("the SYN answered with a SYN-ACK", "no SYN-ACK", j.where(syn_frame));
    if (fin_at >= 0 && finacks.empty()) j.fail("the FIN answered with a FIN-ACK", "no FIN-ACK", j.where(fin_frame));
    for (const data_in& d : data)
        if (static_cast<double>(end - d.t) > j.at_once())
            j.fail("the DATA acknowledged", "no ACK", j.where(d.frame));
}

// Line numbers (from 1) of each "[GRELL] " in the output, in order.
std::vector<int> grell_line_numbers(const std::string& out) {
    std::vector<int> lines;
    int line = 1;
    size_t from = 0;
    for (size_t at = out.find("[GRELL] "); at != std::string::npos; at = out.find("[GRELL] ", at + 1)) {
        line += static_cast<int>(std::count(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(at), '\n'));
        from = at;
        lines.push_back(line);
    }
    return lines;
}

void judge_printed_messages(const conform_case& c, const case_evidence& e, judge_run& j) {
    const std::vector<std::string> lines = grell_lines(e.output);
    const std::vector<int> numbers = grell_line_numbers(e.output);
    const std::string tag = "Message Recu : ";
    std::vector<std::string> want;
    for (const std::string& piece : client_pieces(c.input)) want.push_back(until_nul(piece));
    size_t k = 0;
    for (size_t l = 0; l < lines.size(); l++) {
        if (lines[l].compare(0, tag.size(), tag) != 0) continue;
        std::string got = lines[l].substr(tag.size());
        std::string where = "line " + std::to_string(numbers[l]) + " of the output";
        if (k >= want.size()) {
            j.fail("the " + std::to_string(want.size()) + " messages, each once", "one more: " + shown(got), where);
            return;
        }
        if (got != want[k]) {
            j.fail("message " + std::to_string(k + 1) + " printed as " + shown(want[k]), shown(got), where);
            return;
        }
        k++;
    }
    if (k < want.size())
        j.fail("message " + std::to_string(k + 1) + " printed (\"[GRELL] Message Recu : " + shown(want[k]) + "\")",
               std::to_string(k) + " message(s) printed", "the whole output");
}

void judge_delivered(const conform_case& c, const case_evidence& e, judge_run& j) {
    std::vector<std::string> want;
    const std::vector<std::string> pieces = client_pieces(c.input);
    for (size_t m = 0; m < pieces.size(); m++)
        if (std::find(c.lost.begin(), c.lost.end(), static_cast<int>(m + 1)) == c.lost.end())
            want.push_back(until_nul(pieces[m]));
    for (size_t k = 0; k < std::max(want.size(), e.delivered.size()); k++) {
        if (k < want.size() && k < e.delivered.size() && want[k] == e.delivered[k]) continue;
        j.fail(k < want.size() ? "delivered message " + std::to_string(k + 1) + ": " + shown(want[k])
                               : "no more than " + std::to_string(want.size()) + " messages delivered",
               k < e.delivered.size() ? shown(e.delivered[k]) : "nothing more", "the reference server's report");
        return;
    }
}

void judge_trace(const conform_case& c, const case_evidence& e, judge_run& j) {
    for (const trace_line& t : c.trace) {
        int count = 0;
        for (size_t at = e.output.find(t.text); at != std::string::npos; at = e.output.find(t.text, at + t.text.size()))
            count++;
        bool ok = t.count < 0 ? count > 0 : count == t.count;
        if (!ok)
            j.fail("the line \"" + t.text + "\" printed " + (t.count < 0 ? std::string("at least once")
                                                                          : std::to_string(t.count) + " time(s)"),
                   std::to_string(count) + " time(s)", "the whole output");
    }
}

}  // namespace

const char* outcome_name(outcome o) {
    switch (o) {
    case outcome::passed: return "passed";
    case outcome::failed: return "failed";
    case outcome::not_run: return "could not run";
    }
    return "?";
}

std::string failure_text(const failure& f) {
    return "expected " + f.expected + "; seen " + f.seen + " (" + f.where + ")";
}

verdict judge(const conform_case& c, const case_evidence& e, int timeout_us) {
    judge_run j{e.frames, static_cast<double>(timeout_us), {}};
    const std::string who = c.side == tested_side::client ? "client" : "server";
    if (!e.started) {
        j.fail("the " + who + " starts", e.start_error, "its start");
    } else {
        if (e.output_over_limit)
            j.fail("a trace of reasonable size", "more output than the runner keeps; the case was stopped",
                   "the standard output");
        // A flood is judged as one: the replay of its datagrams would say nothing more.
        const uint16_t own = c.side == tested_side::client ? client_udp : server_udp;
        size_t sent = 0;
        for (const wire_frame& f : e.frames) sent += f.udp && (c.side == tested_side::client ? f.dst_port == server_udp
                                                                                              : f.src_port == own);
        const size_t most = 50 + 10 * static_cast<size_t>(c.cycles);
        if (sent > most) {
            double span = e.frames.empty() ? 0 : static_cast<double>(e.frames.back().t_us - e.frames.front().t_us);
            j.fail("a few datagrams a wait cycle, " + std::to_string(most) + " at most in this case",
                   std::to_string(sent) + " datagrams in " + j.secs(span) + ": a flood", "the whole capture");
        } else if (c.side == tested_side::client) {
            // How the client ended comes first: it explains what the capture lacks.
            if (e.ended && !(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0))
                j.fail("exit status 0 at the end of the input", describe_status(e.status), "the client's end");
            else if (!e.ended)
                j.fail("the client ends by itself once its input is sent and the connection released",
                       "still running when the case's deadline came", "the client's end");
            judge_client(c, e, j);
            if (e.reference_finished) judge_delivered(c, e, j);
        } else {
            if (e.ended)
                j.fail("the server runs until it is interrupted", "it ended by itself: " + describe_status(e.status),
                       "the server's end");
            else if (!e.bound)
                j.fail("the server binds UDP port 13487 and waits for its client",
                       "nothing bound it within 5 s of the start", "its start");
            judge_server(c, e, j);
            judge_printed_messages(c, e, j);
            if (!e.reference_finished)
                j.fail("the reference client done with its exchange (connected, sent every line, closed)",
                       e.reference_problem.empty() ? "it did not finish" : e.reference_problem, "the reference client");
        }
        judge_trace(c, e, j);
    }
    verdict v;
    v.failures = std::move(j.out);
    // A wrong datagram is the cause to mend first; how the program ended follows from it.
    std::stable_partition(v.failures.begin(), v.failures.end(),
                          [](const failure& f) { return f.where.compare(0, 6, "frame ") == 0; });
    if (!v.failures.empty()) {
        v.result = outcome::failed;
        v.reason = failure_text(v.failures.front());
    }
    return v;
}
