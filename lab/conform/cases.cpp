#include "cases.h"

#include <cstdio>

namespace {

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
    for (const shape& sh : shapes)
        for (tested_side side : {tested_side::client, tested_side::server})
            cases.push_back(make(side_name(side) + std::string(sh.name), side, sh.shows, sh.input));
    cases.push_back(make("client-empty-input", tested_side::client,
                         "no input: the connection is opened and released, with no data", ""));

    // A server meets datagrams no client of the protocol sends, before its client comes.
    const uint16_t peer = 13488, stranger = 13500;
    conform_case shorter = make("server-short-datagram", tested_side::server,
                                "datagrams shorter than the header: the server neither crashes nor answers", three_lines);
    shorter.hostile = {{peer, std::string("\x00\x00\xd2\x04\x00\x00\x00", 7)}, {peer, std::string()},
                       {peer, bytes_of(0, 1234, 0, 4294967295u, 1, 0, 0).substr(0, 14)}};
    conform_case mix = make("server-flag-mix", tested_side::server,
                            "flags the protocol never sends: the server neither crashes nor answers", three_lines);
    mix.hostile = {{peer, bytes_of(0, 1234, 0, 4294967295u, 0, 0, 2)},
                   {peer, bytes_of(0, 1234, 0, 4294967295u, 2, 2, 2)},
                   {peer, bytes_of(0, 1234, 0, 4294967295u, 0xff, 0xff, 0xff)}};
    conform_case strange = make("server-stranger", tested_side::server,
                                "a SYN from another UDP port: the server answers only its peer, UDP port 13488",
                                three_lines);
    strange.hostile = {{stranger, bytes_of(0, 1234, 0, 4294967295u, 1, 0, 0)}};
    cases.insert(cases.end(), {shorter, mix, strange});
    return cases;
}

}  // namespace

const char* side_name(tested_side s) { return s == tested_side::client ? "client" : "server"; }

const std::vector<conform_case>& all_cases() {
    static const std::vector<conform_case> cases = make_cases();
    return cases;
}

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
        if (ch == '\n' || piece.size() == 999) {
            pieces.push_back(piece + '\0');
            piece.clear();
        }
    }
    if (!piece.empty()) pieces.push_back(piece + '\0');
    return pieces;
}

std::string scenario_line(const std::string& directive, int timeout_us) {
    struct token {
        const char* text;
        int num, den;
    };
    static const token tokens[] = {{"{T}", 1, 1}, {"{T/2}", 1, 2}, {"{3T/2}", 3, 2}, {"{2T}", 2, 1}};
    std::string out = directive;
    for (const token& t : tokens)
        for (size_t at = out.find(t.text); at != std::string::npos; at = out.find(t.text))
            out.replace(at, std::string(t.text).size(),
                        std::to_string(static_cast<long long>(timeout_us) * t.num / t.den));
    return out;
}
