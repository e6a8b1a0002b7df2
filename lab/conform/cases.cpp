#include "cases.h"

#include <cstdio>
#include <iterator>

#include "ixotcp.h"
#include "ixotcp_wire.h"

namespace {

std::string bytes_of(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn, uint8_t a, uint8_t fin) {
    char d[IXO_HEADER_SIZE];
    encode_header(d, ixo_tcp_header{sp, dp, seq, ack, syn, a, fin});
    return std::string(d, sizeof d);
}

// The inputs are named objects because shape, below, holds a reference to its input. They are set
// up when the program starts, so all_cases must not be called from another file's static
// initialiser, which could run before them.
const std::string three_lines = "Bonjour\nle\nmonde\n";
const std::string long_line = std::string(2500, 'x') + "\n";  // 999 + 999 + 502 with the newline
const std::string empty_lines = "avant\n\n\napres\n";
const std::string no_newline = "une ligne\nla derniere sans fin";

std::string numbered_lines(int n) {
    std::string s;
    for (int m = 1; m <= n; m++) s += "message " + std::to_string(m) + "\n";
    return s;
}

constexpr tested_side client = tested_side::client, server = tested_side::server;
constexpr uint16_t peer = IXO_CLIENT_UDP_PORT, stranger = 13500;
constexpr uint32_t none = IXO_UNUSED_NUM;

// The trace lines the impaired cases count.
const std::string resend_syn = "SYN ACK pas encore reçu, envoi d'un doublon du SYN";
const std::string resend_data = "Pas de pdu recu, envoi d'un doublon";
const std::string resend_fin = "ACK pas encore reçu, envoi d'un doublon du FIN";
const std::string duplicate_data = "PDU data recu (Doublon)";
const std::string refused = "Perte non acceptée", accepted = "Perte acceptée", wrong_pdu = "mauvais pdu reçu";

const std::string lines_shows = "three lines: the handshake, data numbered 0 1 0, the release";
const std::string long_shows = "a line of 2500 characters goes as pieces of 999, each with a NUL";
const std::string empty_shows = "empty lines are messages of a newline and a NUL";
const std::string no_newline_shows = "a last line without a newline is still sent, as its text and a NUL";

// The cases, in the order they run. First what either side must do on a clean
// link, with the input shapes the client program cuts; the sides alternate, so
// that a candidate's first fault, on either side, comes early. Then datagrams no
// client of the protocol sends, before a server's client comes. Then the impaired
// cases: the reference side loses, delays or duplicates what it sends or
// receives, by rank. Where a reply of the reference races the candidate's own
// wait cycle (both one timeout long), the reply that would arrive at the cycle's
// edge is delayed half a timeout, so that every run takes the same course.
const conform_case case_table[] = {
    {.name = "client-lines", .side = client, .shows = lines_shows, .input = three_lines},
    {.name = "server-lines", .side = server, .shows = lines_shows, .input = three_lines},
    {.name = "client-long-line", .side = client, .shows = long_shows, .input = long_line},
    {.name = "server-long-line", .side = server, .shows = long_shows, .input = long_line},
    {.name = "client-empty-lines", .side = client, .shows = empty_shows, .input = empty_lines},
    {.name = "server-empty-lines", .side = server, .shows = empty_shows, .input = empty_lines},
    {.name = "client-no-newline", .side = client, .shows = no_newline_shows, .input = no_newline},
    {.name = "server-no-newline", .side = server, .shows = no_newline_shows, .input = no_newline},
    {.name = "client-empty-input", .side = client,
     .shows = "no input: the connection is opened and released, with no data", .input = ""},

    {.name = "server-short-datagram", .side = server,
     .shows = "datagrams shorter than the header: the server neither crashes nor answers", .input = three_lines,
     .hostile = {{peer, std::string("\x00\x00\xd2\x04\x00\x00\x00", 7)}, {peer, std::string()},
                 {peer, bytes_of(0, 1234, 0, none, 1, 0, 0).substr(0, 14)}}},
    {.name = "server-flag-mix", .side = server,
     .shows = "flags the protocol never sends: the server neither crashes nor answers", .input = three_lines,
     .hostile = {{peer, bytes_of(0, 1234, 0, none, 0, 0, 2)}, {peer, bytes_of(0, 1234, 0, none, 2, 2, 2)},
                 {peer, bytes_of(0, 1234, 0, none, 0xff, 0xff, 0xff)}}},
    {.name = "server-stranger", .side = server,
     .shows = "a SYN from another UDP port: the server answers only its peer, UDP port 13488",
     .input = three_lines, .hostile = {{stranger, bytes_of(0, 1234, 0, none, 1, 0, 0)}}},

    {.name = "client-lost-syn", .side = client, .shows = "a lost SYN is re-sent one timeout later",
     .scenario = {"server receive drop 1 SYN"}, .input = three_lines, .syn_sends = 2, .trace = {{resend_syn, 1}}},
    {.name = "client-lost-synack", .side = client,
     .shows = "while no SYN-ACK comes the SYN is re-sent, once a timeout, and stops once one came",
     .scenario = {"server drop 1 SYN-ACK", "server drop 2 SYN-ACK", "server delay 3 SYN-ACK {T/2}"},
     .input = three_lines, .syn_sends = 2, .trace = {{resend_syn, 1}}},
    {.name = "client-duplicated-synack", .side = client,
     .shows = "every SYN-ACK, a duplicate too, is answered with its own ACK before the data",
     .scenario = {"server duplicate 1 SYN-ACK"}, .input = three_lines},
    {.name = "client-lost-data", .side = client,
     .shows = "lost data is re-sent one timeout later: the window refuses a loss so early",
     .scenario = {"server receive drop 1 DATA"}, .input = three_lines, .sends = {{1, 2}},
     .trace = {{resend_data, 1}, {refused, 1}}},
    {.name = "client-lost-ack", .side = client, .shows = "a lost ACK makes the data go again, delivered once",
     .scenario = {"server drop 1 ACK"}, .input = three_lines, .sends = {{1, 2}}, .trace = {{resend_data, 1}}},
    {.name = "client-late-ack", .side = client,
     .shows = "an ACK late past the timeout: the data goes again, and the stale ACK, taken in the next "
              "message's wait, is no reason to re-send",
     .scenario = {"server delay 1 ACK {3T/2}"}, .input = three_lines, .sends = {{1, 2}},
     .trace = {{resend_data, 1}, {wrong_pdu, 1}}},
    {.name = "client-duplicated-data", .side = client,
     .shows = "data that arrives twice is acknowledged twice; the second ACK is no reason to re-send",
     .scenario = {"server receive duplicate 1 DATA"}, .input = three_lines, .trace = {{wrong_pdu, 1}}},
    {.name = "client-lost-fin", .side = client, .shows = "a lost FIN is re-sent one timeout later",
     .scenario = {"server receive drop 1 FIN"}, .input = three_lines, .fin_sends = 2, .trace = {{resend_fin, 1}}},
    {.name = "client-lost-finack", .side = client,
     .shows = "while no FIN-ACK comes the FIN is re-sent; the client ends only after answering one",
     .scenario = {"server drop 1 FIN-ACK", "server drop 2 FIN-ACK", "server delay 3 FIN-ACK {T/2}"},
     .input = three_lines, .fin_sends = 2, .trace = {{resend_fin, 1}}},
    // Eight messages acknowledged, then: the 9th lost once (8 of 10: re-sent), the
    // 10th and the 11th lost (9 of 10: both given up; the second 0 replaces a 1), the
    // 12th lost once (8 of 10 again: re-sent). Ranks count every DATA that arrives.
    {.name = "client-nine-of-ten", .side = client,
     .shows = "the 9-of-10 rule: a loss is given up exactly when 9 of the last 10 recorded sends were "
              "acknowledged, and re-sent when not",
     .scenario = {"server receive drop 9 DATA", "server receive drop 11 DATA", "server receive drop 12 DATA",
                  "server receive drop 13 DATA"},
     .input = numbered_lines(13), .sends = {{9, 2}, {12, 2}}, .given_up = {10, 11}, .lost = {10, 11},
     .trace = {{accepted, 2}, {refused, 2}}, .cycles = 45},

    {.name = "server-lost-synack", .side = server,
     .shows = "while the SYN-ACKs are lost the server re-sends one a timeout",
     .scenario = {"client receive drop 1 SYN-ACK", "client receive drop 2 SYN-ACK"}, .input = three_lines},
    {.name = "server-lost-ack", .side = server,
     .shows = "data re-sent after a lost ACK is acknowledged again, and not delivered twice",
     .scenario = {"client receive drop 1 ACK"}, .input = three_lines, .trace = {{duplicate_data, 1}}},
    {.name = "server-late-ack", .side = server,
     .shows = "an ACK late past the timeout: the re-sent data is acknowledged again, and delivered once",
     .scenario = {"client receive delay 1 ACK {3T/2}"}, .input = three_lines, .trace = {{duplicate_data, 1}}},
    {.name = "server-duplicated-data", .side = server,
     .shows = "data that arrives twice is acknowledged twice and delivered once",
     .scenario = {"client duplicate 1 DATA"}, .input = three_lines, .trace = {{duplicate_data, 1}}},
    {.name = "server-lost-syn", .side = server, .shows = "a SYN that comes late still opens the connection",
     .scenario = {"client drop 1 SYN"}, .input = three_lines},
    {.name = "server-lost-data", .side = server, .shows = "data that comes late is still taken in sequence",
     .scenario = {"client drop 1 DATA"}, .input = three_lines},
    {.name = "server-lost-fin", .side = server, .shows = "a FIN that comes late is still answered",
     .scenario = {"client drop 1 FIN"}, .input = three_lines},
    {.name = "server-lost-finack", .side = server,
     .shows = "while the FIN-ACKs are lost the server re-sends one a timeout",
     .scenario = {"client receive drop 1 FIN-ACK", "client receive drop 2 FIN-ACK"}, .input = three_lines},
};

}  // namespace

const char* side_name(tested_side s) { return s == tested_side::client ? "client" : "server"; }

const std::vector<conform_case>& all_cases() {
    static const std::vector<conform_case> cases(std::begin(case_table), std::end(case_table));
    return cases;
}

// Exact match on the whole name; null when there is none, the empty name included.
const conform_case* find_case(const std::string& name) {
    for (const conform_case& c : all_cases())
        if (c.name == name) return &c;
    return nullptr;
}

std::vector<std::string> client_pieces(const std::string& input) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char ch : input) {
        piece += ch;
        // Tested after the character is added, so a newline as 999th character cuts once. 999
        // characters followed by a newline give two pieces, the second just the newline. The
        // 2500-character line gives 999, 999, then 502 characters with their newline.
        if (ch == '\n' || piece.size() == 999) {
            pieces.push_back(piece + '\0');
            piece.clear();
        }
    }
    // What is left when the input lacks a final newline. Input that ends in one, or is empty,
    // leaves nothing here, so no piece of a lone NUL is made.
    if (!piece.empty()) pieces.push_back(piece + '\0');
    return pieces;
}

bool reference_impairment(const conform_case& c, const std::string& directive, int timeout_us,
                           std::string* impairment) {
    // The reference side is the one the case does not test.
    const std::string side = c.side == tested_side::client ? "server " : "client ";
    std::string line = scenario_line(directive, timeout_us);
    // side carries its trailing space, so a whole word is matched and what remains starts at the
    // action: for a candidate client "server drop 1 ACK" becomes "drop 1 ACK". On false
    // *impairment is left as it was.
    if (line.compare(0, side.size(), side) != 0) return false;
    *impairment = line.substr(side.size());
    return true;
}

std::string scenario_line(const std::string& directive, int timeout_us) {
    struct token {
        const char* text;
        int num, den;
    };
    // The braces keep the tokens apart: none occurs inside another, so their order does not
    // matter.
    static const token tokens[] = {{"{T}", 1, 1}, {"{T/2}", 1, 2}, {"{3T/2}", 3, 2}, {"{2T}", 2, 1}};
    std::string out = directive;
    for (const token& t : tokens)
        for (size_t at = out.find(t.text); at != std::string::npos; at = out.find(t.text))
            out.replace(at, std::string(t.text).size(),
                        std::to_string(static_cast<long long>(timeout_us) * t.num / t.den));
    return out;
}
