// The rules of a candidate server, against the reference client: its replies
// replayed frame by frame against what reached it.
#include <algorithm>
#include <deque>

#include "judging.h"

namespace {

// A DATA that reached the server and still waits for its ACK; frame is its index in j.frames and t
// its capture time in microseconds.
struct data_in {
    uint32_t seq;
    size_t frame;
    int64_t t;
};

// Walks the capture once, in order, keeping the connection's state as the server should see it.
// Datagrams to the server go to arrival, which updates that state; the server's replies go to the
// on_ handlers, which judge them against it. Findings gather in out without stopping the walk, so
// one bad reply does not hide later ones.
struct server_replay {
    const judging& j;
    findings out;
    // Capture times in microseconds, with -1 for "not seen yet". established is the ACK that ends
    // the handshake, final_ack the one that answers a FIN-ACK.
    int64_t syn_at = -1, established = -1, fin_at = -1, final_ack = -1;
    size_t syn_frame = 0, fin_frame = 0;
    uint32_t syn_number = 0, expected_bit = 0;
    // Send times of every copy so far; an empty list means the reply has not been sent yet.
    std::vector<int64_t> synacks, finacks;
    std::deque<data_in> data;
    std::vector<std::pair<uint16_t, size_t>> strangers;
    // Set once a missing re-send is reported; without them every later frame would report the same
    // silence again.
    bool missed_synack = false, missed_finack = false;

    explicit server_replay(const judging& jj) : j(jj) {
        // Each step depends on what earlier frames left behind, and finish needs the state after
        // the last one.
        for (size_t i = 0; i < j.frames.size(); i++) step(i);
        finish();
    }

    void fail(const std::string& expected, const std::string& seen, const std::string& where) {
        out.push_back({expected, seen, where});
    }
    int64_t t(size_t i) const { return j.frames[i].f->t_us; }

    // A reply that re-sends every timeout until its answer comes: checked at every frame and at the end.
    void resent_in_time(int64_t now, const std::vector<int64_t>& sent, bool answered, bool* reported,
                        const char* what) {
        if (sent.empty() || answered || *reported) return;
        double gap = static_cast<double>(now - sent.back());
        // The slack is half a timeout plus 50 ms: with T = 1000000 us, silence is reported beyond
        // 1550000 us.
        if (gap > 1.5 * j.T + 50000) {
            *reported = true;
            const std::string last = j.secs(static_cast<double>(sent.back() - j.t0));
            fail(std::string("the ") + what + " re-sent every timeout (" + j.secs(j.T) + ") until its ACK comes",
                 "none for " + j.secs(gap) + " after the one at +" + last, "the capture after +" + last);
        }
    }
    // Judges the copy in frame i against those before it, so callers must run this before adding
    // the new time to sent. The first copy is measured from its cause, the second from the first,
    // and both must come at once. From the third on, each must follow the last by one timeout,
    // unless the answer has already come.
    void timing(const char* what, const std::vector<int64_t>& sent, int64_t cause, bool answered, size_t i) {
        if (sent.size() <= 1) {
            double dt = static_cast<double>(t(i) - (sent.empty() ? cause : sent[0]));
            if (dt > j.at_once())
                fail(std::string("the ") + what + (sent.empty() ? " at once" : " sent a second time at once"),
                     "after " + j.secs(dt), j.where(i));
        } else if (!answered) {
            double dt = static_cast<double>(t(i) - sent.back());
            if (!j.one_period(dt, 1))
                fail(std::string("the ") + what + " re-sent one timeout (" + j.secs(j.T) + ") after the last",
                     "after " + j.secs(dt), j.where(i));
        }
    }

    void step(size_t i) {
        const decoded_frame& d = j.frames[i];
        const wire_frame& f = *d.f;
        // Both checks run before the frame is handled, and on frames that are not UDP too. A late
        // copy is thus judged by the silence before it, not hidden by its own arrival.
        resent_in_time(f.t_us, synacks, established >= 0, &missed_synack, "SYN-ACK");
        resent_in_time(f.t_us, finacks, final_ack >= 0, &missed_finack, "FIN-ACK");
        if (!f.udp) return;
        if (f.dst_port == server_udp) return arrival(d, i);
        if (f.src_port != server_udp) return;
        if (f.dst_port != client_udp) {
            std::string who;
            // With no break, the latest stranger on that port is the one named.
            for (const auto& [port, frame] : strangers)
                if (port == f.dst_port) who = " (the stranger of " + j.where(frame) + ")";
            return fail("datagrams only to the peer, UDP port 13488",
                        "one to UDP port " + std::to_string(f.dst_port) + who, j.where(i));
        }
        if (!d.is_pdu)
            return fail("a PDU: a 15-byte header, then the payload",
                        "a datagram of " + std::to_string(f.payload.size()) + " bytes", j.where(i));
        const pdu& p = d.p;
        // Flags that form no known kind skip the port check, as the switch below already fails
        // them.
        if (d.k != k_other && (p.sp != server_port || p.dp != client_port))
            fail(std::string(kind_name(d.k)) + " from protocol port 1234 to the client's port 0",
                 "source port " + std::to_string(p.sp) + ", destination port " + std::to_string(p.dp), j.where(i));
        switch (d.k) {
        case k_synack: return on_synack(p, i);
        case k_ack: return on_ack(p, i);
        case k_finack: return on_finack(p, i);
        default:
            fail("a SYN-ACK, an ACK or a FIN-ACK (flags syn ack fin 1 1 0, 0 1 0 or 0 1 1)", flags_text(p), j.where(i));
        }
    }

    // A datagram to the candidate, from its peer or a stranger.
    void arrival(const decoded_frame& d, size_t i) {
        const int64_t now = t(i);
        const bool peer = d.f->src_port == client_udp;
        // Strangers are noted before the PDU test, so a later reply to one can be explained even
        // if its datagram was not a PDU.
        if (!peer) strangers.emplace_back(d.f->src_port, i);
        if (!d.is_pdu) return;
        const pdu& p = d.p;
        // The SYN a first SYN-ACK answers: the last one before it, from the peer or a stranger
        // (a server may take a stranger's SYN; it must then answer its peer, not the stranger).
        if (d.k == k_syn && synacks.empty()) {
            syn_at = now;
            syn_frame = i;
            // The low byte is kept and sign-extended to 32 bits: 0x101 gives 1, while 200 (0xC8)
            // becomes -56, that is 4294967240.
            syn_number = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p.seq & 0xff)));
            // The first DATA is expected to carry the SYN's number as reduced above.
            expected_bit = syn_number;
        }
        // Beyond this point only the peer's PDUs count: a stranger can supply the SYN but never an
        // ACK, DATA or FIN.
        if (!peer) return;
        // A reply goes twice at once (its resender looks before it first sleeps): both are
        // out long before an answer, which comes only at the end of the client's wait cycle.
        auto twice = [&](const std::vector<int64_t>& sent, const char* what) {
            if (sent.size() == 1 && static_cast<double>(now - sent[0]) > j.at_once())
                fail(std::string("the ") + what + " sent twice at once", "once, and no copy before this ACK",
                     j.where(i));
        };
        // An ACK has no kind of its own for each phase, so its place decides: the first after a
        // SYN-ACK ends the handshake, the first after a FIN-ACK ends the release. Later copies
        // change nothing.
        if (d.k == k_ack && !synacks.empty() && established < 0 && fin_at < 0) {
            established = now;
            twice(synacks, "SYN-ACK");
        } else if (d.k == k_ack && !finacks.empty() && final_ack < 0) {
            final_ack = now;
            twice(finacks, "FIN-ACK");
        }
        if (d.k == k_data && established >= 0 && fin_at < 0) {
            // Repeated DATA is queued too, because each copy that arrives is owed its own ACK.
            data.push_back({p.seq, i, now});
            // Only DATA in sequence moves the number. Starting at 0, DATA 0 makes it 1, a repeated
            // 0 leaves it at 1, and DATA 1 makes it 0 again.
            if (p.seq == expected_bit) expected_bit = expected_bit == 1 ? 0 : 1;
        }
        if (d.k == k_fin && fin_at < 0 && established >= 0) fin_at = now, fin_frame = i;
    }

    void on_synack(const pdu& p, size_t i) {
        check_empty_pdu(j, p, k_synack, i, &out);
        // The early return keeps this SYN-ACK out of synacks, so a later SYN is still taken as the
        // one to answer.
        if (syn_at < 0) return fail("a SYN-ACK only in answer to a SYN", "a SYN-ACK before any SYN", j.where(i));
        check_number(j, "seq_num", 0, p.seq, "the server's first number", k_synack, i, &out);
        check_number(j, "ack_num", syn_number, p.ack_num, "the low 8 bits of the SYN's seq_num, " + j.where(syn_frame),
                     k_synack, i, &out);
        // The resender may be asleep when the ACK arrives, so one late copy within 1.5 timeouts
        // plus 50 ms is allowed.
        if (established >= 0 && static_cast<double>(t(i) - established) > 1.5 * j.T + 50000)
            fail("no SYN-ACK more than one timeout after the handshake's ACK came (its resender ends)",
                 "a SYN-ACK " + j.secs(static_cast<double>(t(i) - established)) + " after it", j.where(i));
        timing("SYN-ACK", synacks, syn_at, established >= 0, i);
        synacks.push_back(t(i));
    }

    void on_ack(const pdu& p, size_t i) {
        check_empty_pdu(j, p, k_ack, i, &out);
        check_number(j, "seq_num", unused_number, p.seq, "all ones: an ACK carries no number of its own", k_ack, i,
                     &out);
        if (data.empty())
            return fail("an ACK only in answer to a DATA",
                        "an ACK with ack_num " + std::to_string(p.ack_num) + " while no DATA waits for one",
                        j.where(i));
        // ACKs are paired with DATA in arrival order, not by number. The entry is removed before
        // the checks, so a wrong ack_num uses up its DATA and does not shift the pairs that
        // follow.
        data_in d = data.front();
        data.pop_front();
        check_number(j, "ack_num", d.seq, p.ack_num, "the seq_num of the DATA it answers, " + j.where(d.frame), k_ack,
                     i, &out);
        double dt = static_cast<double>(t(i) - d.t);
        if (dt > j.at_once())
            fail("the DATA of " + j.where(d.frame) + " acknowledged at once", "after " + j.secs(dt), j.where(i));
    }

    void on_finack(const pdu& p, size_t i) {
        check_empty_pdu(j, p, k_finack, i, &out);
        if (fin_at < 0) return fail("a FIN-ACK only in answer to a FIN", "a FIN-ACK before any FIN", j.where(i));
        check_number(j, "seq_num", 0, p.seq, "the server's own number, 0: it sends no data", k_finack, i, &out);
        // If the SYN's number was 0 and DATA 0 and 1 arrived in sequence, the FIN-ACK must carry
        // 0.
        check_number(j, "ack_num", expected_bit, p.ack_num,
                     "the number the server expects next, after the messages it took in sequence", k_finack, i, &out);
        timing("FIN-ACK", finacks, fin_at, final_ack >= 0, i);
        finacks.push_back(t(i));
    }

    void finish() {
        // Silence after the last frame triggers no step, so the resend checks run once more at the
        // end of the case, or at the last frame if that is later.
        const int64_t end = std::max(j.e.end_us, j.frames.empty() ? 0 : j.frames.back().f->t_us);
        resent_in_time(end, synacks, established >= 0, &missed_synack, "SYN-ACK");
        resent_in_time(end, finacks, final_ack >= 0, &missed_finack, "FIN-ACK");
        if (syn_at >= 0 && synacks.empty()) fail("the SYN answered with a SYN-ACK", "no SYN-ACK", j.where(syn_frame));
        if (fin_at >= 0 && finacks.empty()) fail("the FIN answered with a FIN-ACK", "no FIN-ACK", j.where(fin_frame));
        // What is still queued never got an ACK. DATA that came too close to the end for a prompt
        // answer is let off.
        for (const data_in& d : data)
            if (static_cast<double>(end - d.t) > j.at_once()) fail("the DATA acknowledged", "no ACK", j.where(d.frame));
    }
};

}  // namespace

// The constructor does the whole replay, so out is complete as soon as the object exists.
findings server_course(const judging& j) { return server_replay(j).out; }
