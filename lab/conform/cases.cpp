/*
 * Holds the table of conformance cases and turns their definitions into forms a runner can use.
 * The table is built once, at the first call of all_cases, and find_case hands out pointers into
 * it. Scenario directives stay symbolic in the table, with times written in timeouts. They become
 * numbers when reference_impairment passes them through scenario_line and takes off the word that
 * names the side. client_pieces works out from a case's input the messages a client has to send.
 */
#include "cases.h"

#include <cstdio>

namespace {

// Packs a 15-byte header: two 2-byte and two 4-byte fields, lowest byte first, then one byte per
// flag. So 1234 (0x04d2) goes out as d2 04 whatever the host's byte order.
std::string bytes_of(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn, uint8_t a, uint8_t fin) {
    std::string d;
    auto put = [&d](uint32_t v, int n) {
        for (int i = 0; i < n; i++) d += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(sp, 2);
    put(dp, 2);
    put(seq, 4);
    put(ack, 4);
    d += static_cast<char>(syn);
    d += static_cast<char>(a);
    d += static_cast<char>(fin);
    return d;
}

// The inputs are named objects because shape, below, holds a reference to its input. They are set
// up when the program starts, so all_cases must not be called from another file's static
// initialiser, which could run before them.
const std::string three_lines = "Bonjour\nle\nmonde\n";
const std::string long_line = std::string(2500, 'x') + "\n";  // 999 + 999 + 502 with the newline
const std::string empty_lines = "avant\n\n\napres\n";
const std::string no_newline = "une ligne\nla derniere sans fin";

conform_case make(const std::string& name, tested_side side, const std::string& shows, const std::string& input) {
    conform_case c;
    c.name = name;
    c.side = side;
    c.shows = shows;
    c.input = input;
    return c;
}

// The order here is the order of --list and of a run without --cases. Names must be unique, since
// find_case returns the first match and a case's name is also its folder's.
std::vector<conform_case> make_cases() {
    std::vector<conform_case> cases;
    // What either side must do on a clean link, with the input shapes the client program
    // cuts; the sides alternate, so that a candidate's first fault, on either side, comes early.
    struct shape {
        const char* name;
        const char* shows;
        const std::string& input;
    };
    const shape shapes[] = {
        {"-lines", "three lines: the handshake, data numbered 0 1 0, the release", three_lines},
        {"-long-line", "a line of 2500 characters goes as pieces of 999, each with a NUL", long_line},
        {"-empty-lines", "empty lines are messages of a newline and a NUL", empty_lines},
        {"-no-newline", "a last line without a newline is still sent, as its text and a NUL", no_newline},
    };
    // With the side in the inner loop the order is client-lines, server-lines, client-long-line,
    // server-long-line and so on.
    for (const shape& sh : shapes)
        for (tested_side side : {tested_side::client, tested_side::server})
            cases.push_back(make(side_name(side) + std::string(sh.name), side, sh.shows, sh.input));
    cases.push_back(make("client-empty-input", tested_side::client,
                         "no input: the connection is opened and released, with no data", ""));

    // A server meets datagrams no client of the protocol sends, before its client comes.
    const uint16_t peer = 13488, stranger = 13500;
    conform_case shorter = make("server-short-datagram", tested_side::server,
                                "datagrams shorter than the header: the server neither crashes nor answers", three_lines);
    // A header cut after 7 bytes, an empty datagram, and a header one byte short of its 15. The
    // first gives its length explicitly because a plain literal would end at its first zero byte.
    shorter.hostile = {{peer, std::string("\x00\x00\xd2\x04\x00\x00\x00", 7)}, {peer, std::string()},
                       {peer, bytes_of(0, 1234, 0, 4294967295u, 1, 0, 0).substr(0, 14)}};
    conform_case mix = make("server-flag-mix", tested_side::server,
                            "flags the protocol never sends: the server neither crashes nor answers", three_lines);
    // Full-length headers, so that nothing but the flags is wrong: each has at least one flag byte
    // above 1.
    mix.hostile = {{peer, bytes_of(0, 1234, 0, 4294967295u, 0, 0, 2)},
                   {peer, bytes_of(0, 1234, 0, 4294967295u, 2, 2, 2)},
                   {peer, bytes_of(0, 1234, 0, 4294967295u, 0xff, 0xff, 0xff)}};
    conform_case strange = make("server-stranger", tested_side::server,
                                "a SYN from another UDP port: the server answers only its peer, UDP port 13488",
                                three_lines);
    // The same SYN as in server-short-datagram, here uncut: what sets it apart from a proper
    // opening is its source port.
    strange.hostile = {{stranger, bytes_of(0, 1234, 0, 4294967295u, 1, 0, 0)}};
    cases.insert(cases.end(), {shorter, mix, strange});

    // Impaired cases: the reference side loses, delays or duplicates what it sends or
    // receives, by rank. Where a reply of the reference races the candidate's own
    // wait cycle (both one timeout long), the reply that would arrive at the cycle's
    // edge is delayed half a timeout, so that every run takes the same course.
    const std::string resend_syn = "SYN ACK pas encore reçu, envoi d'un doublon du SYN";
    const std::string resend_data = "Pas de pdu recu, envoi d'un doublon";
    const std::string resend_fin = "ACK pas encore reçu, envoi d'un doublon du FIN";
    const std::string duplicate_data = "PDU data recu (Doublon)";
    // Each impaired case starts from the three-line input and the defaults: every message, SYN and
    // FIN sent once. The cases below state just what their scenario changes.
    auto impaired = [&](const std::string& name, tested_side side, const std::string& shows,
                        std::vector<std::string> scenario) {
        conform_case c = make(name, side, shows, three_lines);
        c.scenario = std::move(scenario);
        return c;
    };
    // The drop is on the server's receiving side, so the candidate's SYN did leave and the capture
    // can hold it. That is why the lost one counts among the two sends.
    conform_case c = impaired("client-lost-syn", tested_side::client, "a lost SYN is re-sent one timeout later",
                              {"server receive drop 1 SYN"});
    c.syn_sends = 2;
    c.trace = {{resend_syn, 1}};
    cases.push_back(c);
    // impaired returns a fresh case, and push_back has copied the one before, so no expectation
    // leaks from one case into the next.
    c = impaired("client-lost-synack", tested_side::client,
                 "while no SYN-ACK comes the SYN is re-sent, once a timeout, and stops once one came",
                 {"server drop 1 SYN-ACK", "server drop 2 SYN-ACK", "server delay 3 SYN-ACK {T/2}"});
    // Two sends although two SYN-ACKs are dropped: the third, half a timeout late, has to end the
    // client's wait before it would send a third SYN.
    c.syn_sends = 2;
    c.trace = {{resend_syn, 1}};
    cases.push_back(c);
    cases.push_back(impaired("client-duplicated-synack", tested_side::client,
                             "every SYN-ACK, a duplicate too, is answered with its own ACK before the data",
                             {"server duplicate 1 SYN-ACK"}));
    c = impaired("client-lost-data", tested_side::client,
                 "lost data is re-sent one timeout later: the window refuses a loss so early",
                 {"server receive drop 1 DATA"});
    // Message 1 goes twice; messages without an entry must go once.
    c.sends = {{1, 2}};
    c.trace = {{resend_data, 1}, {"Perte non acceptée", 1}};
    cases.push_back(c);
    c = impaired("client-lost-ack", tested_side::client, "a lost ACK makes the data go again, delivered once",
                 {"server drop 1 ACK"});
    // The server did receive the first copy here, unlike in client-lost-data, so the second one
    // reaches it as a duplicate.
    c.sends = {{1, 2}};
    c.trace = {{resend_data, 1}};
    cases.push_back(c);
    c = impaired("client-late-ack", tested_side::client,
                 "an ACK late past the timeout: the data goes again, and the stale ACK, taken in the next "
                 "message's wait, is no reason to re-send",
                 {"server delay 1 ACK {3T/2}"});
    // With a timeout of 1000000 the ACK is held for 1500000 µs: after the first wait has run out,
    // before a second would.
    c.sends = {{1, 2}};
    c.trace = {{resend_data, 1}, {"mauvais pdu reçu", 1}};
    cases.push_back(c);
    c = impaired("client-duplicated-data", tested_side::client,
                 "data that arrives twice is acknowledged twice; the second ACK is no reason to re-send",
                 {"server receive duplicate 1 DATA"});
    // No entry in sends, so message 1 must still go just once: the extra ACK may cause a trace
    // line but no repeat.
    c.trace = {{"mauvais pdu reçu", 1}};
    cases.push_back(c);
    c = impaired("client-lost-fin", tested_side::client, "a lost FIN is re-sent one timeout later",
                 {"server receive drop 1 FIN"});
    c.fin_sends = 2;
    c.trace = {{resend_fin, 1}};
    cases.push_back(c);
    c = impaired("client-lost-finack", tested_side::client,
                 "while no FIN-ACK comes the FIN is re-sent; the client ends only after answering one",
                 {"server drop 1 FIN-ACK", "server drop 2 FIN-ACK", "server delay 3 FIN-ACK {T/2}"});
    c.fin_sends = 2;
    c.trace = {{resend_fin, 1}};
    cases.push_back(c);
    // Eight messages acknowledged, then: the 9th lost once (8 of 10: re-sent), the
    // 10th and the 11th lost (9 of 10: both given up; the second 0 replaces a 1), the
    // 12th lost once (8 of 10 again: re-sent). Ranks count every DATA that arrives.
    c = impaired("client-nine-of-ten", tested_side::client,
                 "the 9-of-10 rule: a loss is given up exactly when 9 of the last 10 recorded sends were "
                 "acknowledged, and re-sent when not",
                 {"server receive drop 9 DATA", "server receive drop 11 DATA", "server receive drop 12 DATA",
                  "server receive drop 13 DATA"});
    // Clears the three lines that impaired put in.
    c.input.clear();
    for (int m = 1; m <= 13; m++) c.input += "message " + std::to_string(m) + "\n";
    c.sends = {{9, 2}, {12, 2}};
    c.given_up = {10, 11};
    // The same two messages as in given_up: the client stops trying, and the server, which dropped
    // their single send, never has them.
    c.lost = {10, 11};
    c.trace = {{"Perte acceptée", 2}, {"Perte non acceptée", 2}};
    // Above the default of 30, for thirteen messages and four losses that each have to be waited
    // out.
    c.cycles = 45;
    cases.push_back(c);

    // From here the reference is the client, so the directives name the client. The send counts
    // describe a candidate client and keep their defaults.
    c = impaired("server-lost-synack", tested_side::server,
                 "while the SYN-ACKs are lost the server re-sends one a timeout", 
                 {"client receive drop 1 SYN-ACK", "client receive drop 2 SYN-ACK"});
    cases.push_back(c);
    c = impaired("server-lost-ack", tested_side::server,
                 "data re-sent after a lost ACK is acknowledged again, and not delivered twice",
                 {"client receive drop 1 ACK"});
    c.trace = {{duplicate_data, 1}};
    cases.push_back(c);
    c = impaired("server-late-ack", tested_side::server,
                 "an ACK late past the timeout: the re-sent data is acknowledged again, and delivered once",
                 {"client receive delay 1 ACK {3T/2}"});
    c.trace = {{duplicate_data, 1}};
    cases.push_back(c);
    c = impaired("server-duplicated-data", tested_side::server,
                 "data that arrives twice is acknowledged twice and delivered once", {"client duplicate 1 DATA"});
    c.trace = {{duplicate_data, 1}};
    cases.push_back(c);
    // The client drops on sending, so the first SYN never gets to the candidate, which sees just a
    // late opening. No duplicate arrives, hence no trace line to expect.
    cases.push_back(impaired("server-lost-syn", tested_side::server, "a SYN that comes late still opens the connection",
                             {"client drop 1 SYN"}));
    cases.push_back(impaired("server-lost-data", tested_side::server, "data that comes late is still taken in sequence",
                             {"client drop 1 DATA"}));
    cases.push_back(impaired("server-lost-fin", tested_side::server, "a FIN that comes late is still answered",
                             {"client drop 1 FIN"}));
    cases.push_back(impaired("server-lost-finack", tested_side::server,
                             "while the FIN-ACKs are lost the server re-sends one a timeout",
                             {"client receive drop 1 FIN-ACK", "client receive drop 2 FIN-ACK"}));
    return cases;
}

}  // namespace

const char* side_name(tested_side s) { return s == tested_side::client ? "client" : "server"; }

const std::vector<conform_case>& all_cases() {
    // Built at the first call and const from then on, so the pointers and references callers keep
    // into it stay good for the rest of the run.
    static const std::vector<conform_case> cases = make_cases();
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
