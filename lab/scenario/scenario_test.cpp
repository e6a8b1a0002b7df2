// Scenario files as the parser reads them: each directive into its place, the
// channel lines through the impairment parser, and every bad line refused with
// the file's name and the line's number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include "scenario.h"

namespace {

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal assertions need a function that
// returns void. After a refused text the caller still gets sc, as far as it was filled, and its
// own checks run on; err is printed with the failure.
scenario parsed(const std::string& text) {
    scenario sc;
    std::string err;
    EXPECT_TRUE(parse_scenario(text, "t.scn", &sc, &err)) << err;
    return sc;
}

// The rows mix both sides and leave in a comment and a blank line, so the order kept for each side
// and the line numbers below are tested along with the values.
TEST(Scenario, DirectivesGoToTheirPlaces) {
    scenario sc = parsed(
        "# a comment line\n"
        "\n"
        "shows the ACK lost   # said once\n"
        "level 5\n"
        "timeout 30000\n"
        "seed 7\n"
        "deadline 9\n"
        "line Bonjour   # not part of the text\n"
        "line C# and  two  blanks\n"
        "line\n"
        "client loss 20\n"
        "server receive drop 1 DATA\n"
        "client duplicate 5 ANY\n"
        "server delay 1 ACK 30000\n"
        "client rate 2000/s\n"
        "client queue 16\n"
        "expect delivered 3\n"
        "expect client data_resent 1\n"
        "expect gaps 0\n");
    EXPECT_EQ(sc.shows, "the ACK lost");
    EXPECT_EQ(sc.level, 5);
    EXPECT_EQ(sc.timeout, 30000);
    EXPECT_EQ(sc.seed, 7u);
    EXPECT_EQ(sc.deadline_s, 9);
    // A # after blanks starts a comment, while the one stuck to the C belongs to the text. The two
    // blanks inside the second text survive, and a bare "line" is a message of no bytes, not an
    // error.
    EXPECT_EQ(sc.texts, (std::vector<std::string>{"Bonjour", "C# and  two  blanks", ""}));
    // The side's word is taken off and the rest stays as text, in file order: the server's lines
    // written in between do not show here.
    EXPECT_EQ(sc.channel.lines[LAB_CLIENT],
              (std::vector<std::string>{"loss 20", "duplicate 5 ANY", "rate 2000/s", "queue 16"}));
    // Unlike the side, the word "receive" stays in the stored line: it is what tells an impairment
    // on arrival from one on sending.
    EXPECT_EQ(sc.channel.lines[LAB_SERVER], (std::vector<std::string>{"receive drop 1 DATA", "delay 1 ACK 30000"}));
    ASSERT_EQ(sc.expect.size(), 3u);
    EXPECT_EQ(sc.expect[0].name, "delivered");
    EXPECT_EQ(sc.expect[0].side, "");
    EXPECT_EQ(sc.expect[0].value, 3);
    // Comments and blank lines count: "expect delivered 3" is the 17th line of the text, though
    // only the 15th that holds a directive.
    EXPECT_EQ(sc.expect[0].line, 17);
    EXPECT_EQ(sc.expect[1].side, "client");
    EXPECT_EQ(sc.expect[1].name, "data_resent");
    // The directive is kept as written beside its parsed parts, so that a message can quote it.
    EXPECT_EQ(sc.expect[1].text, "expect client data_resent 1");
}

// The one expect line is there because a scenario without any is refused; everything else checked
// here comes from the defaults. The timeout is in microseconds, so 20000 is the 20 ms of the
// test's name.
TEST(Scenario, DefaultsAreLevel4At20MsWithThreeMessages) {
    scenario sc = parsed("expect delivered 3\n");
    EXPECT_EQ(sc.level, 4);
    EXPECT_EQ(sc.timeout, 20000);
    EXPECT_EQ(sc.messages, 3);
    EXPECT_TRUE(sc.texts.empty());
    EXPECT_EQ(sc.seed, 1u);
    // With no client or server line the channel counts as not set, which is how a plain run is
    // told from an impaired one.
    EXPECT_FALSE(channel_is_set(sc.channel));
}

// The same random setting on another side or direction is another setting.
TEST(Scenario, ARandomSettingOncePerSideAndDirection) {
    scenario sc = parsed("client delay 100\nserver delay 100\nclient receive delay 100\nclient delay 1 ACK 5\n"
                         "client delay 2 ACK 5\nexpect delivered 3\n");
    // Of the five delay lines one is the server's. The client keeps "delay 100", "receive delay
    // 100" and the two with a rank and a kind: those name single datagrams, so they may stand
    // beside the random one and beside each other.
    EXPECT_EQ(sc.channel.lines[LAB_CLIENT].size(), 4u);
}

// Window 3 with seq-bits 2 in mode sr is over the limit of 2^(2-1) = 2, so this text parses only
// because of its unsafe-window line.
TEST(Scenario, Level7TakesItsWindow) {
    scenario sc = parsed("level 7\nwindow 3\nmode sr\nseq-bits 2\nunsafe-window\nrto-floor 30000\n"
                         "client rate 20/s\nexpect client window_peak 3\nexpect client datagrams_queue_dropped 0\n");
    EXPECT_EQ(sc.level, 7);
    EXPECT_EQ(sc.window, 3);
    EXPECT_EQ(sc.mode, "sr");
    EXPECT_EQ(sc.seq_bits, 2);
    EXPECT_TRUE(sc.unsafe_window);
    EXPECT_EQ(sc.rto_floor, 30000);
    ASSERT_EQ(sc.expect.size(), 2u);
    EXPECT_EQ(sc.expect[0].name, "window_peak");
    EXPECT_EQ(sc.expect[1].name, "datagrams_queue_dropped");
    scenario plain = parsed("level 7\nexpect delivered 3\n");
    // -1 for a number and "" for the mode mean that no line gave one. That differs from any value
    // a file can set, since window and seq-bits start at 1.
    EXPECT_EQ(plain.window, -1) << "the library's";
    EXPECT_EQ(plain.mode, "");
    EXPECT_EQ(plain.seq_bits, -1);
    EXPECT_FALSE(plain.unsafe_window);
    // Each rule at its edge: 2^k - 1 in go-back-N, 2^(k-1) in selective repeat.
    parsed("level 7\nmode gbn\nseq-bits 2\nwindow 3\nexpect delivered 3\n");
    // No mode line, so the rule of sr applies: 2^(2-1) = 2, and window 2 just fits. The text above
    // sits on the other edge, 2^2 - 1 = 3 for gbn. One more in either is refused, as the table of
    // bad lines shows.
    parsed("level 7\nseq-bits 2\nwindow 2\nexpect delivered 3\n");
}

struct bad_case {
    // A std::string, not a char pointer, so that a row can hold a NUL byte: it then gives its
    // length itself, as the "lev\0el" row does with 9.
    std::string text;
    const char* says;  // the whole message, file and line included
};

TEST(Scenario, ABadLineIsRefusedWithItsFileAndLine) {
    // Rows that end in an expect line are meant to fail on a rule between lines, not for expecting
    // nothing. The last two rows have no line number in their message, since a missing expect
    // belongs to no line. A quote inside a quoted word is escaped too, as \x22, so the closing
    // quote stays clear.
    const bad_case cases[] = {
        {"level 4\nlevle 5\n", "t.scn:2: unknown directive \"levle\""},
        {"clinet drop 1 DATA\n", "t.scn:1: unknown directive \"clinet\""},
        {"level 8\n", "t.scn:1: bad value for level: \"8\" (a whole number 1..7)"},
        {"level\n", "t.scn:1: level takes one value"},
        {"timeout 0\n", "t.scn:1: bad value for timeout"},
        {"messages -1\n", "t.scn:1: bad value for messages"},
        {"seed 4294967296\n", "t.scn:1: bad value for seed"},
        {"level 4\nlevel 5\n", "t.scn:2: level given twice"},
        {"messages 3\nline hi\n", "t.scn:2: messages and line exclude each other"},
        {"line hi\nmessages 3\n", "t.scn:2: messages and line exclude each other"},
        {"# one\n\nclient drop 0 DATA\n", "t.scn:3: bad rank \"0\""},
        {"server drop 1 DAT\n", "t.scn:1: bad kind \"DAT\""},
        {"client loss 120\n", "t.scn:1: bad percentage \"120\""},
        {"client delay -5\n", "t.scn:1: bad time in µs \"-5\""},
        {"client\n", "t.scn:1: no impairment"},
        {"client loss 10\nclient loss 20\n", "t.scn:2: client loss given twice"},
        {"server receive reorder 1\nserver receive reorder 2\n", "t.scn:2: server receive reorder given twice"},
        {"client rate 0/s\n", "t.scn:1: bad rate \"0/s\""},
        {"level 5\nclient rate 10 furlong\n", "t.scn:2: bad rate \"10 furlong\": the unit is /s, bit, kbit or Mbit"},
        {"server rate 2000\n", "t.scn:1: rate \"2000\" needs a unit"},
        {"client queue 0\n", "t.scn:1: bad queue \"0\""},
        {"client rate 10/s\nclient rate 20/s\n", "t.scn:2: client rate given twice"},
        {"expect\n", "t.scn:1: expect takes FIGURE N or SIDE COUNTER N"},
        {"expect delivred 3\n", "t.scn:1: unknown figure \"delivred\""},
        {"expect client data_resnt 1\n", "t.scn:1: unknown counter \"data_resnt\""},
        {"expect server 3\n", "t.scn:1: expect server takes COUNTER N"},
        {"expect delivered three\n", "t.scn:1: bad value for expect: \"three\""},
        {"expect gaps 0\nlevel 4\n", "t.scn:1: gaps are counted at level 5 only"},
        // Every byte that is not printable ASCII shown as \xNN, none of them raw.
        {"\x1b[2Jlevel 4\n", "t.scn:1: unknown directive \"\\x1b[2Jlevel\""},
        {std::string("lev\0el 4\n", 9), "t.scn:1: unknown directive \"lev\\x00el\""},
        {"level \xc3\xa9\n", "t.scn:1: bad value for level: \"\\xc3\\xa9\""},
        {"client drop 1 \"\x07\n", "t.scn:1: bad kind \"\\x22\\x07\""},
        {"expect client data_resnt 1\n", "t.scn:1: unknown counter \"data_resnt\" (one of: datagrams_sent, "},
        {"expect broken lost-silent\n", "t.scn:1: unknown rule \"lost-silent\" (one of: client-unfinished, "},
        {"expect broken lost-silently 0\n", "t.scn:1: bad value for expect broken: \"0\""},
        {"expect broken\n", "t.scn:1: expect broken takes RULE [N]"},
        {"expect delivered 3\n# two\nexpect delivered 2\n",
         "t.scn:3: expect delivered 2 contradicts line 1 (expect delivered 3)"},
        {"expect server data_duplicates 1\nexpect server data_duplicates 1\n",
         "t.scn:2: expect server data_duplicates 1 repeats line 1"},
        {"expect broken lost-silently\nexpect broken lost-silently 2\n", "t.scn:2: expect broken lost-silently 2 contradicts line 1"},
        {"level 5\nrto-floor 1000\nexpect delivered 3\n", "t.scn:2: rto-floor sets the timer of levels 6 and 7 (this scenario is at level 5)"},
        {"level 6\ntimeout 20000\nrto-floor 50000\nexpect delivered 3\n",
         "t.scn:3: rto-floor 50000 is above the RTO's ceiling (40000 us)"},
        {"level 6\nrto-ceiling 0\n", "t.scn:2: bad value for rto-ceiling"},
        {"level 7\nwindow 0\n", "t.scn:2: bad value for window: \"0\" (a whole number 1..1024)"},
        {"level 7\nwindow 1025\n", "t.scn:2: bad value for window"},
        {"level 7\nseq-bits 33\n", "t.scn:2: bad value for seq-bits: \"33\" (a whole number 1..32)"},
        {"level 7\nmode gbm\n", "t.scn:2: bad value for mode: \"gbm\" (gbn or sr)"},
        {"level 7\nmode\n", "t.scn:2: mode takes one value"},
        {"level 7\nmode sr\nmode gbn\n", "t.scn:3: mode given twice"},
        {"level 7\nunsafe-window yes\n", "t.scn:2: unsafe-window takes no value"},
        {"window 4\nlevel 6\nexpect delivered 3\n", "t.scn:1: window sets level 7's window (this scenario is at level 6)"},
        {"mode gbn\nexpect delivered 3\n", "t.scn:1: mode sets level 7's window (this scenario is at level 4)"},
        {"level 5\nunsafe-window\nexpect delivered 3\n", "t.scn:2: unsafe-window sets level 7's window"},
        {"level 7\nseq-bits 2\nwindow 3\nexpect delivered 3\n",
         "t.scn:3: window 3 breaks the rule of mode sr at seq-bits 2 (W <= 2^(k-1)); unsafe-window lets it through"},
        {"level 7\nmode gbn\nwindow 4\nseq-bits 2\nexpect delivered 3\n",
         "t.scn:3: window 4 breaks the rule of mode gbn at seq-bits 2 (W <= 2^k - 1)"},
        {"level 7\nseq-bits 3\nexpect delivered 3\n",
         "t.scn:2: window 8 breaks the rule of mode sr at seq-bits 3"},  // the library's window of 8
        {"", "t.scn: expects nothing (no expect line)"},
        {"level 4\nclient drop 1 DATA\n", "t.scn: expects nothing"},
    };
    for (const bad_case& c : cases) {
        // Fresh for each row: a level or an expect left from the row before could otherwise raise
        // another error, such as "given twice".
        scenario sc;
        std::string err;
        EXPECT_FALSE(parse_scenario(c.text, "t.scn", &sc, &err)) << c.text;
        // rfind from position 0 can match at the start only, so this asks whether the message
        // begins with says. A row may therefore stop early, as "t.scn:1: bad value for timeout"
        // does, and leave out the long list of known names.
        EXPECT_EQ(err.rfind(c.says, 0), 0u) << c.text << " gave: " << err;
        // Unsigned, or bytes from 0x80 up would be negative and fail the comparison. They pass
        // here on purpose: the parser's own words hold some, the µ of "bad time in µs". That a
        // file's such bytes are escaped is checked by the \xc3\xa9 row.
        for (unsigned char b : err) EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "a control byte " << int(b) << " in: " << err;
    }
    scenario sc;
    std::string err;
    // A file that cannot be opened has no line to name, so only its path, as given, stands before
    // the reason.
    EXPECT_FALSE(read_scenario("no/such/file.scn", &sc, &err));
    EXPECT_EQ(err, "no/such/file.scn: cannot read");
}

// A byte-order mark, as an editor may save one, is no part of the first directive.
TEST(Scenario, ALeadingByteOrderMarkIsSkipped) {
    // The \xbf can be followed directly by "level" because l is no hexadecimal digit. A directive
    // starting with a letter from a to f, such as deadline, would be drawn into the escape; split
    // the literal there.
    scenario sc = parsed("\xef\xbb\xbflevel 6\nrto-floor 5000\nrto-ceiling 90000\nexpect delivered 3\n");
    EXPECT_EQ(sc.level, 6);
    EXPECT_EQ(sc.rto_floor, 5000);
    EXPECT_EQ(sc.rto_ceiling, 90000);
    scenario again;
    std::string err;
    EXPECT_FALSE(parse_scenario("level 4\n\xef\xbb\xbflevel 5\nexpect delivered 3\n", "t.scn", &again, &err));
    EXPECT_EQ(err, "t.scn:2: unknown directive \"\\xef\\xbb\\xbflevel\" (a setting, expect, or client/server before "
                   "an impairment)")
        << "only a leading one is skipped";
}

// A file saved with CRLF line ends reads as the same file with LF ones: no text keeps the CR.
TEST(Scenario, ACarriageReturnEndingALineIsPartOfItsEnd) {
    // The CR is tried where it could stick: after a comment, after a value, after a text, on a
    // bare "line" (which must give "" and not "\r") and on an empty line. The CR inside "a\rb"
    // ends no line and stays.
    scenario sc = parsed("# saved on Windows\r\nshows the ACK lost\r\nline Bonjour\r\nline\r\nline a\rb\r\n"
                         "level 5   # five\r\nexpect delivered 3\r\n\r\nexpect client data_resent 1\r\n");
    EXPECT_EQ(sc.shows, "the ACK lost");
    EXPECT_EQ(sc.texts, (std::vector<std::string>{"Bonjour", "", "a\rb"})) << "only the line's last CR is its end";
    EXPECT_EQ(sc.level, 5);
    ASSERT_EQ(sc.expect.size(), 2u);
    EXPECT_EQ(sc.expect[0].text, "expect delivered 3");
    EXPECT_EQ(sc.expect[1].text, "expect client data_resent 1");
    // A CRLF counts as one line end: the blank line is the 8th and this one the 9th.
    EXPECT_EQ(sc.expect[1].line, 9);
}

// A file far too large is refused from its size, before it is read.
TEST(Scenario, AFileOverOneMebibyteIsRefusedWithItsSize) {
    // The file starts with a valid scenario, so the first refusal can come from its size alone.
    const std::string path = ::testing::TempDir() + "/big.scn";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("expect delivered 3\n", f);
    // Growing the file by ftruncate fills it with NULs without writing a mebibyte. The text may
    // still be in stdio's buffer at this point; fclose writes it at the start, inside the size
    // already set.
    ASSERT_EQ(ftruncate(fileno(f), scenario_max_bytes + 1), 0);
    std::fclose(f);
    scenario sc;
    std::string err;
    EXPECT_FALSE(read_scenario(path, &sc, &err));
    EXPECT_EQ(err, path + ": 1048577 bytes, more than a scenario may hold (1048576)");
    ASSERT_EQ(truncate(path.c_str(), scenario_max_bytes), 0);
    EXPECT_FALSE(read_scenario(path, &sc, &err)) << "its NULs are no directive";
    EXPECT_EQ(err.rfind(path + ":2: unknown directive \"\\x00\\x00", 0), 0u) << err;
    // The name in the temporary directory is fixed, so the file is taken away for the next run.
    std::remove(path.c_str());
}

// A rule expected broken: any number of times but 0, or exactly N.
TEST(Scenario, ARuleExpectedBrokenCountsItsBreaks) {
    scenario sc = parsed("expect broken delivered-never-sent\nexpect broken lost-silently 2\nexpect delivered 1\n");
    ASSERT_EQ(sc.expect.size(), 3u);
    EXPECT_TRUE(sc.expect[0].broken);
    EXPECT_EQ(sc.expect[0].name, "delivered-never-sent");
    // -1 stands for a rule given without a number. A written 0 is refused by the parser, so "any
    // but 0" and "exactly N" cannot be confused.
    EXPECT_EQ(sc.expect[0].value, -1);
    EXPECT_EQ(sc.expect[1].value, 2);
    // The breaks as a check would list them, one entry for each: lost-silently twice,
    // delivered-never-sent once, in mixed order so that counting cannot rely on neighbours.
    const std::vector<std::string> rules = {"lost-silently", "delivered-never-sent", "lost-silently"};
    const client_report c;
    const server_report s;
    const exchange_stats st;
    // One reading: which line of the scenario, the breaks found, the number that must be measured
    // and whether the expectation then holds.
    struct step {
        size_t expectation;
        std::vector<std::string> broken;
        long long measured;
        bool holds;
    };
    // Expectation 0 wants any break: 1 holds, 0 does not. Expectation 1 wants exactly 2, so a
    // single break fails although the rule was broken. Expectation 2 reads delivered from the
    // empty statistics, gets 0 and misses its 1.
    const step steps[] = {
        {0, rules, 1, true}, {0, {}, 0, false}, {1, rules, 2, true}, {1, {"lost-silently"}, 1, false},
        {2, rules, 0, false},  // a figure: the rules are not its value
    };
    for (const step& t : steps) {
        // Starts at -1, which no row expects, so a call that returned true without setting v would
        // show.
        long long v = -1;
        ASSERT_TRUE(measured_value(sc.expect[t.expectation], c, s, st, t.broken, &v));
        EXPECT_EQ(v, t.measured) << sc.expect[t.expectation].text;
        EXPECT_EQ(expectation_holds(sc.expect[t.expectation], v), t.holds) << sc.expect[t.expectation].text;
    }
    long long v = -1;
    // The overload without a list of breaks must report that it has no value. A 0 would look like
    // a rule that was kept.
    EXPECT_FALSE(measured_value(sc.expect[0], c, s, st, &v)) << "without the rules broken it is missing";
    // Ties the two lists together: a rule the check can name but the parser does not know would
    // fail here.
    for (const exchange_rule& r : exchange_rules()) parsed(std::string("expect broken ") + r.name + "\n");
}

// The check names the rule of each finding, by a name that expect broken takes.
TEST(Scenario, EachFindingOfTheCheckNamesAListedRule) {
    // Two messages are due but none is listed, both programs were killed, and the server delivered
    // a text that nobody sent. The fields left at their defaults supply the failed connect and
    // close.
    client_report c;
    c.count = 2;
    c.end = "killed";
    server_report s;
    s.end = "killed";
    s.delivered = {"never sent"};
    std::vector<std::string> rules;
    const std::vector<std::string> found = check_exchange(c, s, nullptr, &rules);
    // rules runs beside found, one name for each finding, so a rule broken twice is listed twice
    // and can be counted.
    ASSERT_EQ(rules.size(), found.size());
    for (const std::string& r : rules) {
        bool listed = false;
        for (const exchange_rule& known : exchange_rules()) listed = listed || r == known.name;
        EXPECT_TRUE(listed) << r;
    }
    // Exactly once each: a finding reported twice would spoil an expectation such as "expect
    // broken close-failed 1".
    for (const char* r : {"client-unfinished", "connect-failed", "close-failed", "messages-unsent", "server-unfinished",
                          "delivered-never-sent"})
        EXPECT_EQ(std::count(rules.begin(), rules.end(), r), 1) << r;
}

// What an expectation measures: a figure of the check, or a side's counter.
TEST(Scenario, ExpectationsReadTheFiguresAndEitherSidesCounters) {
    client_report c;
    server_report s;
    // Each side gets a counter the other lacks, so reading the wrong side's report gives no value
    // instead of a lucky one.
    c.counters["data_resent"] = 4;
    s.counters["data_duplicates"] = 2;
    sent_message m;
    m.sends = 3;
    c.messages = {m, m};
    exchange_stats st;
    st.delivered = 5;
    st.lost_silently = 1;
    st.lost_at_opening = 1;
    st.delivered_twice = 6;
    // The expected numbers are all 0 and the measured ones are not, so a result taken from the
    // directive in place of the report would show.
    scenario sc = parsed("expect delivered 0\nexpect silent 0\nexpect sends 0\nexpect delivered_twice 0\n"
                         "expect client data_resent 0\nexpect server data_duplicates 0\nexpect server data_resent 0\n");
    // silent adds both kinds of loss, 1 + 1 = 2; sends adds up the messages' sends, 3 + 3 = 6. The
    // others are read as they stand.
    const long long want[] = {5, 2, 6, 6, 4, 2};
    for (size_t i = 0; i < 6; i++) {
        long long v = -1;
        EXPECT_TRUE(measured_value(sc.expect[i], c, s, st, &v)) << sc.expect[i].text;
        EXPECT_EQ(v, want[i]) << sc.expect[i].text;
    }
    long long v = -1;
    // The name is a known counter, so the line parses, but this report does not carry it. That is
    // a missing value, not 0.
    EXPECT_FALSE(measured_value(sc.expect[6], c, s, st, &v)) << "the server's report has no data_resent here";
    for (const std::string& f : scenario_figures()) {
        // At level 5 because gaps is refused at other levels; the remaining figures are accepted
        // there as well. A figure added to the list but not to measured_value fails here.
        scenario one = parsed("level 5\nexpect " + f + " 0\n");
        EXPECT_TRUE(measured_value(one.expect[0], c, s, st, &v)) << f;
    }
}

}  // namespace
