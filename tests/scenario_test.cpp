// Scenario files as the parser reads them: each directive into its place, the
// channel lines through the impairment parser, and every bad line refused with
// the file's name and the line's number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.h"

namespace {

// The checks here are EXPECT, since ASSERT cannot be used in a function that returns a value. A
// refused text therefore fails the test with the parser's message, but the caller still goes on
// with whatever sc holds.
scenario parsed(const std::string& text) {
    scenario sc;
    std::string err;
    EXPECT_TRUE(parse_scenario(text, "t.scn", &sc, &err)) << err;
    return sc;
}

TEST(Scenario, DirectivesGoToTheirPlaces) {
    // Level 5 is needed for the last directive, as gaps are refused at other levels. The texts
    // come from line directives alone because messages may not stand beside them.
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
    // A # after blanks starts a comment, but the one inside C# is text. Inner runs of blanks are
    // kept, and a bare line directive gives an empty message.
    EXPECT_EQ(sc.texts, (std::vector<std::string>{"Bonjour", "C# and  two  blanks", ""}));
    // The side's name picks the list and is cut off; the rest is kept in file order, with the word
    // receive still in front where it was given.
    EXPECT_EQ(sc.channel.lines[LAB_CLIENT],
              (std::vector<std::string>{"loss 20", "duplicate 5 ANY", "rate 2000/s", "queue 16"}));
    EXPECT_EQ(sc.channel.lines[LAB_SERVER], (std::vector<std::string>{"receive drop 1 DATA", "delay 1 ACK 30000"}));
    // This one is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(sc.expect.size(), 3u);
    EXPECT_EQ(sc.expect[0].name, "delivered");
    EXPECT_EQ(sc.expect[0].side, "");
    EXPECT_EQ(sc.expect[0].value, 3);
    // Comment and blank lines count: the first expect is the 17th line of the text, after one
    // comment, one blank and 14 directives.
    EXPECT_EQ(sc.expect[0].line, 17);
    EXPECT_EQ(sc.expect[1].side, "client");
    EXPECT_EQ(sc.expect[1].name, "data_resent");
    EXPECT_EQ(sc.expect[1].text, "expect client data_resent 1");
}

TEST(Scenario, DefaultsAreLevel4At20MsWithThreeMessages) {
    scenario sc = parsed("expect delivered 3\n");
    EXPECT_EQ(sc.level, 4);
    EXPECT_EQ(sc.timeout, 20000);
    // With no line directive the texts stay empty and only the count says how many messages there
    // are.
    EXPECT_EQ(sc.messages, 3);
    EXPECT_TRUE(sc.texts.empty());
    EXPECT_EQ(sc.seed, 1u);
    EXPECT_FALSE(channel_is_set(sc.channel));
}

// The same random setting on another side or direction is another setting.
TEST(Scenario, ARandomSettingOncePerSideAndDirection) {
    // The two ranked delays, 1 ACK and 2 ACK, may stand together with the plain delay of the same
    // side and direction; only a second plain one would be a repeat.
    scenario sc = parsed("client delay 100\nserver delay 100\nclient receive delay 100\nclient delay 1 ACK 5\n"
                         "client delay 2 ACK 5\n");
    // Four of the five lines are the client's, its receive setting included; the fifth goes to the
    // server's list.
    EXPECT_EQ(sc.channel.lines[LAB_CLIENT].size(), 4u);
}

struct bad_case {
    const char* text;
    const char* says;  // the whole message, file and line included
};

TEST(Scenario, ABadLineIsRefusedWithItsFileAndLine) {
    const bad_case cases[] = {
        {"level 4\nlevle 5\n", "t.scn:2: unknown directive \"levle\""},
        {"clinet drop 1 DATA\n", "t.scn:1: unknown directive \"clinet\""},
        {"level 6\n", "t.scn:1: bad value for level: \"6\" (a whole number 1..5)"},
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
    };
    for (const bad_case& c : cases) {
        // A fresh scenario for each case, so that nothing set by one text can count as given twice
        // in the next.
        scenario sc;
        std::string err;
        EXPECT_FALSE(parse_scenario(c.text, "t.scn", &sc, &err)) << c.text;
        // Searching backwards from position 0 can match only at the start, so says must be a
        // prefix of the message and any further hint after it is accepted.
        EXPECT_EQ(err.rfind(c.says, 0), 0u) << c.text << " gave: " << err;
    }
    scenario sc;
    std::string err;
    EXPECT_FALSE(read_scenario("no/such/file.scn", &sc, &err));
    // A file that cannot be read has no line to name, so the message carries the path alone.
    EXPECT_EQ(err, "no/such/file.scn: cannot read");
}

// What an expectation measures: a figure of the check, or a side's counter.
TEST(Scenario, ExpectationsReadTheFiguresAndEitherSidesCounters) {
    client_report c;
    server_report s;
    c.counters["data_resent"] = 4;
    s.counters["data_duplicates"] = 2;
    sent_message m;
    m.sends = 3;
    // Two messages of 3 sends each, so the sends figure must add up to 6.
    c.messages = {m, m};
    exchange_stats st;
    st.delivered = 5;
    st.lost_silently = 1;
    st.lost_at_opening = 1;
    st.delivered_twice = 6;
    scenario sc = parsed("expect delivered 0\nexpect silent 0\nexpect sends 0\nexpect delivered_twice 0\n"
                         "expect client data_resent 0\nexpect server data_duplicates 0\nexpect server data_resent 0\n");
    // In the order of the first six expectations. The silent figure is 2, the sum of one message
    // lost silently and one lost at opening. Each expectation's own value is 0, so a result taken
    // from there would not match.
    const long long want[] = {5, 2, 6, 6, 4, 2};
    for (size_t i = 0; i < 6; i++) {
        // Starts at a value that none of the cases expects, so a call that succeeds without
        // writing v is caught.
        long long v = -1;
        EXPECT_TRUE(measured_value(sc.expect[i], c, s, st, &v)) << sc.expect[i].text;
        EXPECT_EQ(v, want[i]) << sc.expect[i].text;
    }
    long long v = -1;
    // A counter absent from the report is a failure to measure, not a 0. The client does have
    // data_resent, so looking at the wrong side would show here.
    EXPECT_FALSE(measured_value(sc.expect[6], c, s, st, &v)) << "the server's report has no data_resent here";
    // Every figure name on offer must both parse and be measurable; level 5 lets gaps through as
    // well. Only the success of the call is checked, not the value.
    for (const std::string& f : scenario_figures()) {
        scenario one = parsed("level 5\nexpect " + f + " 0\n");
        EXPECT_TRUE(measured_value(one.expect[0], c, s, st, &v)) << f;
    }
}

}  // namespace
