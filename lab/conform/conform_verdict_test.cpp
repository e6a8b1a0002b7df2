// The verdicts of the conformance runner on small captures made here: a clean
// exchange of each side passes, and each fault a student's program makes fails
// with what was expected, what was seen and the frame.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <set>

#include <stdlib.h>
#include <unistd.h>

#include "capture.h"
#include "case_view.h"
#include "cases.h"
#include "json.h"
#include "result.h"
#include "impairment.h"
#include "verdict.h"

namespace {

// The largest 32-bit value, put in the number a datagram does not use: ack_num of a SYN, a DATA or
// a FIN, seq_num of a plain ACK.
constexpr uint32_t none = 4294967295u;
// The timeout handed to judge, 1 s. The client's steps in the captures are 1.001 s apart, just
// past it, so that a clean exchange shows no early send.
constexpr int T = 1000000;  // µs

// A datagram between the two UDP ports; to_server: the client sends it.
wire_frame frame(double t_s, bool to_server, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin,
                 const std::string& payload = "", uint16_t other_port = 0) {
    wire_frame f;
    // Seconds become µs on a large base, so a time before the exchange stays positive: -0.5 gives
    // 999999500000.
    f.t_us = 1000000000000 + static_cast<int64_t>(t_s * 1e6);
    f.udp = true;
    // other_port stands in for the client's port in either direction, which makes a datagram from
    // or to a stranger; 0 keeps the usual 13488.
    f.src_port = to_server ? (other_port ? other_port : 13488) : 13487;
    f.dst_port = to_server ? 13487 : (other_port ? other_port : 13488);
    // The header has ports of its own, apart from the UDP ones: 0 for the client and 1234 for the
    // server, and other_port does not change them.
    uint16_t sp = to_server ? 0 : 1234, dp = to_server ? 1234 : 0;
    auto put = [&f](uint32_t v, int n) {
        // The low byte goes first: 1234 is 0x04d2, written d2 04. Two ports, two numbers and three
        // flag bytes make 2+2+4+4+3 = 15 bytes before the payload.
        for (int i = 0; i < n; i++) f.payload += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(sp, 2);
    put(dp, 2);
    put(seq, 4);
    put(ack_num, 4);
    f.payload += static_cast<char>(syn);
    f.payload += static_cast<char>(ack);
    f.payload += static_cast<char>(fin);
    f.payload += payload;
    return f;
}

// Built by count: a "\0" literal converted to std::string would end at its first byte and add
// nothing to the payload.
const std::string nul(1, '\0');

// The clean exchange of two lines, as this project's programs make it (times in s).
std::vector<wire_frame> clean_exchange() {
    // The faults below edit this list by index, one less than the frame's number: f[7] is frame 8.
    // A frame added or moved here shifts those indices and the frame numbers the tests expect.
    return {
        frame(0.000, true, 0, none, 1, 0, 0),           // 1 SYN
        frame(0.001, false, 0, 0, 1, 1, 0),             // 2 SYN-ACK
        frame(0.002, false, 0, 0, 1, 1, 0),             // 3 its copy, at once
        frame(1.001, true, none, 0, 0, 1, 0),           // 4 ACK
        frame(2.002, true, none, 0, 0, 1, 0),           // 5 ACK of the copy
        frame(3.003, true, 0, none, 0, 0, 0, "a\n" + nul),  // 6 DATA 0
        frame(3.004, false, none, 0, 0, 1, 0),          // 7 ACK 0
        frame(4.005, true, 1, none, 0, 0, 0, "b\n" + nul),  // 8 DATA 1
        frame(4.006, false, none, 1, 0, 1, 0),          // 9 ACK 1
        frame(5.007, true, 0, none, 0, 0, 1),           // 10 FIN
        frame(5.008, false, 0, 0, 0, 1, 1),             // 11 FIN-ACK
        frame(5.009, false, 0, 0, 0, 1, 1),             // 12 its copy
        frame(6.010, true, none, 0, 0, 1, 0),           // 13 ACK
        frame(7.011, true, none, 0, 0, 1, 0),           // 14 ACK of the copy
    };
}

conform_case two_lines(tested_side side) {
    conform_case c;
    c.name = "test";
    c.side = side;
    c.input = "a\nb\n";
    return c;
}

// What the runner would have gathered on a client that ended well. The frames must not be empty,
// since the end is dated from the last one; a test that shortens the capture must set end_us again
// if the time of the end matters to it.
case_evidence client_evidence(std::vector<wire_frame> frames) {
    case_evidence e;
    e.frames = std::move(frames);
    e.ended = true;
    e.status = 0;  // exit 0
    e.end_us = e.frames.back().t_us + 1000000;
    e.reference_finished = true;
    e.delivered = {"a\n", "b\n"};
    return e;
}

case_evidence server_evidence(std::vector<wire_frame> frames) {
    case_evidence e;
    e.frames = std::move(frames);
    e.ended = false;  // interrupted by the runner
    e.end_us = e.frames.back().t_us + 500000;
    e.reference_finished = true;
    e.output = "[GRELL] Accept sur le socket IXOTCP: OK\n[GRELL] Message Recu : a\n[GRELL] Attente\n"
               "[GRELL] Message Recu : b\n[GRELL] Attente\n";
    return e;
}

std::string all_failures(const verdict& v) {
    std::string s;
    for (const failure& f : v.failures) s += failure_text(f) + "\n";
    return s;
}

// The same fourteen frames are judged from both sides; only the evidence around them differs. This
// is the baseline of the fault table: were it to fail, a fault's failure would prove nothing.
TEST(conform_verdict, CleanExchangesPassOnEitherSide) {
    verdict c = judge(two_lines(tested_side::client), client_evidence(clean_exchange()), T);
    EXPECT_EQ(c.result, outcome::passed) << all_failures(c);
    verdict s = judge(two_lines(tested_side::server), server_evidence(clean_exchange()), T);
    EXPECT_EQ(s.result, outcome::passed) << all_failures(s);
}

// One row of the table: a change made to a clean exchange, and the words its first failure must
// hold.
struct fault {
    const char* name;
    tested_side side;
    // The first argument is the frames member of the second, so an edit of the list changes the
    // evidence itself.
    std::function<void(std::vector<wire_frame>&, case_evidence&)> make;
    std::string expected, seen, where;  // parts of the first failure
};

TEST(conform_verdict, EachFaultFailsWithWhatWasExpectedSeenAndWhere) {
    const fault faults[] = {
        {"a line sent without its NUL", tested_side::client,
         [](auto& f, auto&) { f[5] = frame(3.003, true, 0, none, 0, 0, 0, "a\n"); },
         "`a\\n\\x00` (3 bytes) with its NUL", "without the NUL, 2 bytes", "frame 6"},
        {"a sequence number that never flips", tested_side::client,
         [](auto& f, auto&) { f[7] = frame(4.005, true, 0, none, 0, 0, 0, "b\n" + nul); },
         "message 2 with seq_num 1", "seq_num 0", "frame 8"},
        {"a re-send well before the timeout", tested_side::client,
         [](auto& f, auto&) {
             // Frame 7, the ACK of message 1, gives its place to a second copy of the DATA: 3.303
             // - 3.003 = 0.300 s after the first, where the timeout is 1 s.
             f.erase(f.begin() + 6);  // no ACK of the first DATA yet
             f.insert(f.begin() + 6, frame(3.303, true, 0, none, 0, 0, 0, "a\n" + nul));
         },
         "message 1 re-sent one timeout", "after 0.300 s", "frame 7"},
        {"a loss accepted with an empty window", tested_side::client,
         [](auto& f, auto& e) {
             // Without that ACK, DATA 1 moves up to frame 7, the place where the client is seen to
             // go on. No DATA was acknowledged before it, hence 0 of the last 10.
             f.erase(f.begin() + 6);  // the first message's ACK never comes: the client goes on
             e.delivered = {"b\n"};
         },
         "message 1 re-sent until acknowledged: 0 of the last 10", "given up", "frame 7"},
        {"an ACK with the wrong number", tested_side::client,
         [](auto& f, auto&) { f[3] = frame(1.001, true, none, 1, 0, 1, 0); },
         "ACK ack_num 0", "ack_num 1", "frame 4"},
        {"a client that ends without answering the FIN-ACK", tested_side::client,
         [](auto& f, auto&) { f.erase(f.begin() + 12, f.end()); },
         "the FIN-ACK answered with an ACK", "no ACK", "frame 11"},
        {"a 16-byte header", tested_side::client,
         [](auto& f, auto&) { f[0].payload += '\0'; },
         "a SYN of 15 bytes", "16 bytes", "frame 1"},
        {"a client exit status of 1", tested_side::client,
         [](auto&, auto& e) { e.status = 1 << 8; },
         "exit status 0", "exit status 1", "the client's end"},
        {"a server ACK with the next number", tested_side::server,
         [](auto& f, auto&) { f[6] = frame(3.004, false, none, 1, 0, 1, 0); },
         "ACK ack_num 0", "ack_num 1", "frame 7"},
        {"a SYN-ACK never re-sent while its ACK is lost", tested_side::server,
         [](auto& f, auto& e) {
             // The end was dated from the full exchange, so it is set again from the SYN-ACK now
             // last: 0.001 s plus three timeouts, the 3.000 s of silence expected below.
             f.erase(f.begin() + 2, f.end());  // one SYN-ACK, then nothing more
             e.end_us = f.back().t_us + 3 * T;
             e.reference_finished = false;
         },
         "the SYN-ACK re-sent every timeout (1.000 s) until its ACK comes", "none for 3.000 s",
         "the capture after +0.001 s"},
        {"a SYN-ACK sent once, with no copy at once", tested_side::server,
         [](auto& f, auto&) { f.erase(f.begin() + 2); },
         "the SYN-ACK sent twice at once", "once", "frame 3"},
        {"a server that answers a stranger", tested_side::server,
         [](auto& f, auto&) {
             // Both go in front of the exchange, so the stranger's SYN is frame 1 and the server's
             // answer to port 13500 is frame 2; the real exchange follows from frame 3.
             f.insert(f.begin(), frame(-0.5, true, 0, none, 1, 0, 0, "", 13500));
             f.insert(f.begin() + 1, frame(-0.499, false, 0, 0, 1, 1, 0, "", 13500));
         },
         "datagrams only to the peer, UDP port 13488", "one to UDP port 13500 (the stranger of frame 1", "frame 2"},
        {"a server that prints a message twice", tested_side::server,
         [](auto&, auto& e) { e.output += "[GRELL] Message Recu : b\n"; },
         "the 2 messages, each once", "one more: `b\\n`", "line 6 of the output"},
        {"a server that ends by itself", tested_side::server,
         [](auto&, auto& e) {
             e.ended = true;
             // A raw wait status: a signal's number is in the low seven bits, while an exit code
             // is one byte higher, which is why the client's exit status 1 is written 1 << 8.
             e.status = 11;  // SIGSEGV
         },
         "the server runs until it is interrupted", "killed by signal", "the server's end"},
    };
    for (const fault& x : faults) {
        // A new copy for each row, so that one fault does not carry over to the next.
        std::vector<wire_frame> f = clean_exchange();
        case_evidence e = x.side == tested_side::client ? client_evidence(f) : server_evidence(f);
        // The fault is applied after the evidence is built: what it does not set again, such as
        // the end's time or the delivered lines, keeps its clean value.
        x.make(e.frames, e);
        verdict v = judge(two_lines(x.side), e, T);
        // An assertion and not an expectation, since front() below needs at least one failure. It
        // ends the whole test, so the rows after it are not tried.
        ASSERT_EQ(v.result, outcome::failed) << x.name;
        // Only the first failure is compared, so the order in which judge reports them matters:
        // the fault itself must come before what follows from it.
        const failure& first = v.failures.front();
        EXPECT_NE(first.expected.find(x.expected), std::string::npos) << x.name << "\n" << all_failures(v);
        EXPECT_NE(first.seen.find(x.seen), std::string::npos) << x.name << "\n" << all_failures(v);
        EXPECT_NE(first.where.find(x.where), std::string::npos) << x.name << "\n" << all_failures(v);
    }
}

TEST(conform_verdict, TheNineOfTenRuleIsReplayedOnTheWindowTheWireShows) {
    // Nine messages acknowledged, then the tenth lost once: its loss must be accepted.
    conform_case c = two_lines(tested_side::client);
    c.input.clear();
    // Eleven messages: nine to fill the window, the tenth to be lost, and one more to show that
    // the client goes on after it.
    for (int i = 1; i <= 11; i++) c.input += "m" + std::to_string(i) + "\n";
    // Builds the capture in two ways that differ after message 10: given up, the next message
    // follows; otherwise it is sent again 1.001 s later and acknowledged. The input is read
    // through the reference to c, so it must be filled before the call.
    auto build = [&c](bool give_up) {
        std::vector<wire_frame> f = {frame(0, true, 0, none, 1, 0, 0), frame(0.001, false, 0, 0, 1, 1, 0),
                                     frame(1.001, true, none, 0, 0, 1, 0)};
        double t = 2.002;
        // The alternating number, flipped only by an ACK. Message 10 goes out with 1. Given up,
        // message 11 has 1 again and the FIN 0; re-sent and acknowledged, message 11 has 0 and the
        // FIN 1.
        int bit = 0;
        const std::vector<std::string> pieces = client_pieces(c.input);
        for (int m = 0; m < 11; m++, t += 1.001) {
            f.push_back(frame(t, true, static_cast<uint32_t>(bit), none, 0, 0, 0, pieces[static_cast<size_t>(m)]));
            if (m == 9) {  // lost: no ACK
                if (!give_up) {
                    // The re-send has its own step: message 10 leaves at 11.011 s and again at
                    // 12.012 s, and the loop then adds the usual step before message 11.
                    t += 1.001;
                    f.push_back(frame(t, true, static_cast<uint32_t>(bit), none, 0, 0, 0, pieces[9]));
                    f.push_back(frame(t + 0.001, false, none, static_cast<uint32_t>(bit), 0, 1, 0));
                    bit ^= 1;
                }
                // Skips the ordinary ACK and flip below; the loop's own step still moves the time
                // on.
                continue;
            }
            f.push_back(frame(t + 0.001, false, none, static_cast<uint32_t>(bit), 0, 1, 0));
            bit ^= 1;
        }
        // The FIN takes the next number in turn, as a DATA would.
        f.push_back(frame(t, true, static_cast<uint32_t>(bit), none, 0, 0, 1));
        f.push_back(frame(t + 0.001, false, 0, 0, 0, 1, 1));
        f.push_back(frame(t + 1.001, true, none, 0, 0, 1, 0));
        case_evidence e = client_evidence(f);
        e.reference_finished = false;
        return e;
    };
    conform_case giving = c;
    // Messages are counted from 1 here, so 10 is the one built at m == 9. This case expects the
    // loss to be given up, while c, judged below with the re-send, does not list it.
    giving.given_up = {10};
    verdict ok = judge(giving, build(true), T);
    EXPECT_EQ(ok.result, outcome::passed) << all_failures(ok);
    verdict resent = judge(c, build(false), T);
    ASSERT_EQ(resent.result, outcome::failed);
    // Nine acknowledged and one lost make 9 of 10, enough to accept the loss, so sending it again
    // is the failure.
    EXPECT_NE(resent.reason.find("9 of the last 10 recorded sends were acknowledged, so its loss is accepted"),
              std::string::npos)
        << resent.reason;
}

TEST(conform_verdict, ClientPiecesAreCutAsTheClientReadsItsInput) {
    // The input is 999 + 1 + 1 + 3 = 1004 bytes. The first line fills a piece at 999 bytes, so its
    // newline becomes a piece of its own; the empty line gives another, and the end needs no
    // newline to be sent.
    const std::vector<std::string> p = client_pieces(std::string(999, 'x') + "\n" + "\n" + "end");
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], std::string(999, 'x') + nul);  // the newline goes with the next read
    EXPECT_EQ(p[1], "\n" + nul);
    EXPECT_EQ(p[2], "\n" + nul);
    EXPECT_EQ(p[3], "end" + nul);
    // An empty input gives no piece at all, not one piece holding a lone NUL.
    EXPECT_TRUE(client_pieces("").empty());
}

}  // namespace

namespace {

TEST(conform_cases, EveryDirectiveIsAnImpairmentOfTheReferenceSide) {
    for (const conform_case& c : all_cases())
        for (const std::string& d : c.scenario) {
            std::string line, err;
            // Fills line with the directive as the reference side will read it. It has to stop on
            // failure, because the checks below use that line.
            ASSERT_TRUE(reference_impairment(c, d, T, &line)) << c.name << ": \"" << d << "\" names the tested side";
            // A new channel for each directive, so none is judged on the state left by another.
            process_channel ch;
            EXPECT_TRUE(apply_impairment(line, &ch, &err)) << c.name << ": \"" << line << "\": " << err;
            EXPECT_EQ(line.find('{'), std::string::npos) << c.name << ": a time left unreplaced in " << line;
        }
}

TEST(conform_cases, NamesAreUniqueAndSayTheSideTheyTest) {
    std::set<std::string> seen;
    for (const conform_case& c : all_cases()) {
        EXPECT_TRUE(seen.insert(c.name).second) << c.name << " twice";
        // rfind with position 0 can match only at the start, so this asks that the name begin with
        // the side's name.
        EXPECT_EQ(c.name.rfind(side_name(c.side), 0), 0u) << c.name;
        EXPECT_FALSE(c.shows.empty()) << c.name;
    }
}

}  // namespace

namespace {

// A message is compared over its own length, here 2 bytes for "b\n", so other text may follow it
// or stand before its marker on the same line.
TEST(conform_verdict, APrintedMessageIsAsManyBytesAsItWasSentWithTheTraceAfterIt) {
    const conform_case c = two_lines(tested_side::server);
    struct row {
        const char* name;
        std::string output;
        bool passes;
        std::string seen;
    };
    const std::string accept = "[GRELL] Accept sur le socket IXOTCP: OK\n";
    // The two passing rows put foreign text around whole messages. The failing ones spoil message
    // 2 alone: only its newline is left, 1 byte, or its length is right but its letter is not.
    const row rows[] = {
        {"a duplicate's line right after the message", accept +
             "[GRELL] Message Recu : a\nPDU data recu (Doublon)\n[GRELL] Attente\n[GRELL] Message Recu : b\n", true, ""},
        {"another thread's line with no newline between", accept +
             "[GRELL] Message Recu : a\n!Destruction du TESA![GRELL] Message Recu : b\nje vais recv\n", true, ""},
        {"a message cut short", accept + "[GRELL] Message Recu : a\n[GRELL] Message Recu : \n[GRELL] Attente\n", false,
         "`\\n` (1 bytes)"},
        {"a message printed with a byte of its own", accept +
             "[GRELL] Message Recu : a\n[GRELL] Message Recu : B\n", false, "`B\\n` (2 bytes)"},
    };
    for (const row& r : rows) {
        case_evidence e = server_evidence(clean_exchange());
        // The capture stays clean and only the output changes, so a failure can come from nothing
        // but the printed text.
        e.output = r.output;
        verdict v = judge(c, e, T);
        EXPECT_EQ(v.result == outcome::passed, r.passes) << r.name << "\n" << all_failures(v);
        if (r.passes) continue;
        EXPECT_NE(v.reason.find("message 2 printed as `b\\n`"), std::string::npos) << r.name << ": " << v.reason;
        EXPECT_NE(v.reason.find("as many as the message had before its NUL"), std::string::npos) << v.reason;
        EXPECT_NE(v.reason.find("seen " + r.seen), std::string::npos) << r.name << ": " << v.reason;
    }
}

// A client that never re-sends its lost SYN: the missing re-send is the cause,
// reported before the end it leads to.
TEST(conform_verdict, AWireRuleComesBeforeTheConsequences) {
    conform_case c = two_lines(tested_side::client);
    // The case wants two SYNs and a trace line, but the capture holds one SYN and the evidence has
    // no output: several rules break together, and their order is what is tested.
    c.syn_sends = 2;
    c.trace = {{"SYN ACK pas encore reçu, envoi d'un doublon du SYN", 1}};
    case_evidence e = client_evidence({frame(0.000, true, 0, none, 1, 0, 0)});
    // The client neither ended nor got an answer, which are the consequences expected at places 1
    // and 2 of the list.
    e.ended = false;
    e.reference_finished = false;
    verdict v = judge(c, e, T);
    ASSERT_EQ(v.result, outcome::failed);
    // Stops here if the list is shorter, since entries 1 and 2 are read below.
    ASSERT_GE(v.failures.size(), 3u) << all_failures(v);
    EXPECT_NE(v.reason.find("the SYN sent 2 time(s)"), std::string::npos) << all_failures(v);
    EXPECT_EQ(v.failures[1].where, "the client's end") << all_failures(v);
    EXPECT_NE(v.failures[2].expected.find("the SYN-ACK answered with an ACK"), std::string::npos) << all_failures(v);
}

TEST(conform_verdict, RepeatedFailuresAreOneLineWithTheirCountAndFrames) {
    // Entries 1, 3 and 4 share what was expected but differ in what was seen and where; they must
    // still become one line.
    std::vector<failure> fs = {{"no SYN-ACK late", "a SYN-ACK 2 s after it", "frame 5 at +1.000 s"},
                               {"the DATA acknowledged", "no ACK", "frame 7 at +1.100 s"},
                               {"no SYN-ACK late", "a SYN-ACK 3 s after it", "frame 9 at +2.000 s"},
                               {"no SYN-ACK late", "a SYN-ACK 4 s after it", "frame 12 at +3.000 s"}};
    const std::vector<std::string> lines = grouped_failures(fs);
    ASSERT_EQ(lines.size(), 2u);
    // The group keeps the full text of its first failure and adds the rest as a count, 1 + 2 = 3,
    // and a span from the first frame to the last; frame 9 is not named.
    EXPECT_EQ(lines[0], failure_text(fs[0]) + " and 2 more like it, 3 in all, frames 5 to 12");
    // A failure that stands alone gets no count, and its line keeps its place after the group's.
    EXPECT_EQ(lines[1], failure_text(fs[1]));
    // The matrices a reader sees group them; result.json keeps every one.
    case_result r;
    r.candidate = "gina";
    r.case_name = "server-lines";
    r.result = outcome::failed;
    r.reason = failure_text(fs[0]);
    r.failures = fs;
    const std::string md = matrix_markdown(make_matrix({r}));
    EXPECT_NE(md.find(lines[0]), std::string::npos) << md;
    // The text of the second of the group stands for those folded away: it must be absent from
    // both matrices and present in the JSON below.
    EXPECT_EQ(md.find("a SYN-ACK 3 s after it"), std::string::npos) << md;
    const std::string junit = matrix_junit(make_matrix({r}));
    EXPECT_EQ(junit.find("a SYN-ACK 3 s after it"), std::string::npos) << junit;
    const std::string json = result_json(r);
    for (const failure& f : fs) EXPECT_NE(json.find(f.seen), std::string::npos) << f.seen << " not in " << json;
}

}  // namespace

namespace {

// Gives an empty string when the file cannot be opened, so a caller must check for that before it
// searches the text.
std::string source_text(const std::string& relative) {
    std::ifstream in(std::string(IXOTCP_SOURCE_DIR) + "/" + relative);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A candidate written from the docs alone must know every line a case counts.
TEST(conform_cases, EveryTraceLineACaseRequiresIsInTheDocsWithItsCount) {
    const std::string cases_doc = source_text("docs/conformance.md"), protocol = source_text("docs/protocol.md");
    ASSERT_FALSE(cases_doc.empty());
    ASSERT_FALSE(protocol.empty());
    for (const conform_case& c : all_cases()) {
        // The closing backtick is part of the search, so a case whose name begins another's does
        // not find the other's row.
        const size_t row = cases_doc.find("| `" + c.name + "`");
        for (const trace_line& t : c.trace) {
            // Asked inside the loop, so only a case with trace lines needs a row. It must come
            // before substr, which throws when row is npos.
            ASSERT_NE(row, std::string::npos) << c.name << " has no row of its own in docs/conformance.md";
            const std::string line = cases_doc.substr(row, cases_doc.find('\n', row) - row);
            EXPECT_NE(line.find("\"" + t.text + "\" (" + std::to_string(t.count) + ")"), std::string::npos)
                << c.name << ": \"" << t.text << "\" " << t.count << " time(s), not in its row: " << line;
            // No closing backtick here, unlike the search for the case's name: the table's entry
            // may go on after the text.
            EXPECT_NE(protocol.find("| `" + t.text), std::string::npos)
                << "\"" << t.text << "\" not in docs/protocol.md's table of the trace lines";
        }
    }
}

}  // namespace

namespace {

// The whole frame as a capture on lo holds it: Ethernet, IPv4, UDP, the datagram.
wire_frame on_the_wire(wire_frame f) {
    // Fourteen zero bytes are the Ethernet header with empty addresses. Setting byte 12 to 08 and
    // leaving byte 13 at 00 gives the type 0x0800.
    std::string b(14, '\0');
    b[12] = 0x08;  // IPv4
    // High byte first, the network's order, the reverse of put in frame, which writes this
    // protocol's own header.
    auto be = [&b](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) b += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // Version 4 and a header of five words, then the total length: 20 bytes of IPv4, 8 of UDP and
    // the payload. A bare 15-byte SYN gives 43, so 45 00 00 2b.
    be(0x45000000u | static_cast<uint32_t>(28 + f.payload.size()), 4);
    be(0, 4);
    be(0x40110000u, 4);  // TTL 64, UDP, no checksum
    be(0x7f000001u, 4);
    be(0x7f000001u, 4);
    be(f.src_port, 2);
    be(f.dst_port, 2);
    be(static_cast<uint32_t>(8 + f.payload.size()), 2);
    // A zero UDP checksum over IPv4 means that none was computed.
    be(0, 2);
    f.bytes = b + f.payload;
    return f;
}

// A case killed at its deadline leaves a capture and the candidate's output,
// and no reference log: its page is still made, names the candidate, the case
// and the verdict, and opens on the failing frame.
TEST(conform_view, AKilledCasesPageNamesItsVerdictAndOpensOnTheFailingFrame) {
    // An array and not a pointer to a literal, because mkdtemp writes the folder's name over the
    // X's.
    char tmpl[] = "/tmp/conform-view-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::vector<wire_frame> frames = clean_exchange();
    frames[7] = frame(4.005, true, 0, none, 0, 0, 0, "b\n" + nul);  // frame 8: the number never flips
    std::string err;
    std::vector<wire_frame> whole;
    for (const wire_frame& f : frames) whole.push_back(on_the_wire(f));
    // The page is made from this file in r.dir, while judge below works on the frames in memory;
    // both come from the same list, so their frame numbers agree.
    ASSERT_TRUE(write_pcap(dir + "/capture.pcap", whole, &err)) << err;
    conform_case c = two_lines(tested_side::client);
    case_evidence e = client_evidence(frames);
    // For a client, not having ended is what a kill at the deadline leaves.
    e.ended = false;
    verdict v = judge(c, e, T);
    ASSERT_EQ(v.result, outcome::failed);
    case_result r;
    r.candidate = "gina";
    r.case_name = "client-lines";
    r.result = v.result;
    r.reason = v.reason;
    r.failures = v.failures;
    r.timeout_us = T;
    r.dir = dir;
    ASSERT_TRUE(write_case_view(r, tested_side::client, &err)) << err;
    std::ifstream in(dir + "/view.html");
    std::ostringstream all;
    all << in.rdbuf();
    const std::string page = all.str();
    const std::string open_tag = "id=\"ixotcp-data\">";
    const size_t from = page.find(open_tag);
    ASSERT_NE(from, std::string::npos);
    const size_t start = from + open_tag.size();
    json_value data;
    // The page carries its data as JSON inside a script element; what lies between the opening tag
    // and the next closing one must parse by itself.
    ASSERT_TRUE(json_parse(page.substr(start, page.find("</script>", start) - start), &data, &err)) << err;
    EXPECT_EQ(data.find("title")->text, "gina, client-lines: FAIL");
    const json_value* verdict_data = data.find("summary")->find("verdict");
    ASSERT_NE(verdict_data, nullptr);
    const std::vector<json_value>& lines = verdict_data->find("lines")->items;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[1].text.find("message 2 with seq_num 1"), std::string::npos) << lines[1].text;
    EXPECT_NE(lines.back().text.find("both sides are drawn from the capture"), std::string::npos);
    const json_value* event = verdict_data->find("event");
    EXPECT_NE(event, nullptr) << "no failing frame marked";
    // EXPECT_NE does not stop the test, so this return keeps the null pointer from being read.
    if (event == nullptr) return;
    // The event is an index into the page's events, not a frame number; at() throws if it is out
    // of range. The frame's own number, counted from 1, is checked below: frames[7] is frame 8.
    const json_value& marked = data.find("events")->items.at(static_cast<size_t>(event->number));
    EXPECT_EQ(marked.find("n")->text, "datagram_sent");
    EXPECT_EQ(marked.find("d")->find("frame")->number, 8);
    // The folder must be emptied first, since rmdir removes only an empty one.
    for (const char* f : {"/capture.pcap", "/view.html"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

}  // namespace
