// Inside the judge: the decoded capture every rule reads, the helpers of its
// wording and timing, and the rules themselves, by topic (judge_client.cpp,
// judge_server.cpp, judge_output.cpp). Each rule takes what the case left and
// returns what it found broken; verdict.cpp holds their table and its order.
#ifndef IXOTCP_LAB_CONFORM_JUDGING_H
#define IXOTCP_LAB_CONFORM_JUDGING_H

#include <cstdint>
#include <string>
#include <vector>

#include "ixotcp_wire.h"
#include "verdict.h"

// The wire's facts are shared (ixotcp_wire.h); the rules below are the grader's own.
constexpr uint16_t server_udp = IXO_SERVER_UDP_PORT, client_udp = IXO_CLIENT_UDP_PORT;
constexpr uint16_t server_port = IXO_SERVER_PORT, client_port = 0;  // the client never binds
constexpr uint32_t unused_number = IXO_UNUSED_NUM;
constexpr size_t header_size = IXO_HEADER_SIZE;

// ---- decoding (judge_decode.cpp) ----

struct pdu {
    uint16_t sp = 0, dp = 0;
    uint32_t seq = 0, ack_num = 0;
    uint8_t syn = 0, ack = 0, fin = 0;
    std::string payload;
};

enum kind : int {
    k_syn = IXO_KIND_SYN,
    k_synack = IXO_KIND_SYN_ACK,
    k_ack = IXO_KIND_ACK,
    k_data = IXO_KIND_DATA,
    k_fin = IXO_KIND_FIN,
    k_finack = IXO_KIND_FIN_ACK,
    k_other = IXO_KIND_OTHER,
};

// False when the datagram is shorter than a header.
bool decode(const std::string& datagram, pdu* p);
kind kind_of(const pdu& p);
const char* kind_name(kind k);
std::string flags_text(const pdu& p);

// A frame of the capture as the rules read it.
struct decoded_frame {
    const wire_frame* f = nullptr;
    bool is_pdu = false;  // a UDP datagram holding a whole header
    pdu p;
    kind k = k_other;
};

// ---- wording (judge_text.cpp) ----

std::string fmt(const char* format, double v);
// Text shown in a message, quoted with its size: escaped as every message escapes
// (printable.h), long ones cut.
std::string shown(const std::string& s);
std::string until_nul(const std::string& s);
std::string describe_status(int status);

// ---- what every rule reads ----

using findings = std::vector<failure>;

struct judging {
    const conform_case& c;
    const case_evidence& e;
    const double T;  // the timeout, µs
    std::vector<decoded_frame> frames;
    int64_t t0 = 0;

    judging(const conform_case& c, const case_evidence& e, int timeout_us);

    std::string where(size_t i) const;
    std::string secs(double us) const { return fmt("%.3f s", us / 1e6); }
    // "At once": well within a wait cycle, with room for a loaded machine.
    double at_once() const { return 0.25 * T + 50000; }
    // A period of one timeout: never early, and late only by a loaded machine's margin.
    bool one_period(double dt, int cycles) const { return dt >= 0.9 * T && dt <= cycles * T + 0.5 * T + 50000; }
    std::string period_text(int cycles) const;
};

// The checks a PDU's fields share, added to out.
void check_empty_pdu(const judging& j, const pdu& p, kind k, size_t i, findings* out);
void check_number(const judging& j, const char* field, uint32_t want, uint32_t got, const std::string& why, kind k,
                  size_t i, findings* out);

// ---- the rules ----

using rule = findings (*)(const judging&);

// A candidate client (judge_client.cpp): its UDP port; the course of the
// exchange replayed frame by frame; the sends, give-ups and re-sends the case
// names; what the capture lacks at its end.
findings client_udp_port(const judging& j);
findings client_course(const judging& j);
findings client_counts(const judging& j);
findings client_unfinished(const judging& j);

// A candidate server (judge_server.cpp): the replay of its replies.
findings server_course(const judging& j);

// What the programs left beside the capture (judge_output.cpp).
findings output_size(const judging& j);
findings flood(const judging& j);   // a flood is judged as one: the replay would say nothing more
bool is_flood(const judging& j);
findings client_end(const judging& j);
findings server_end(const judging& j);
findings printed_messages(const judging& j);
findings delivered_messages(const judging& j);
findings reference_done(const judging& j);
findings required_trace(const judging& j);

#endif
