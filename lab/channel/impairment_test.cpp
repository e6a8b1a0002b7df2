// Impairments as text: the lines the parser takes (and the records they make,
// read back as the same lines), the ones it refuses with the word at fault, and
// ixolab's channel options built on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_options.h"
#include "impairment.h"

namespace {

using lines = std::vector<std::string>;

// Parses into a fresh channel. EXPECT does not stop the test, so after a refused line the caller
// goes on with an unset channel and the message shows the parser's reason.
process_channel parsed(const std::string& text) {
    process_channel ch;
    std::string err;
    EXPECT_TRUE(apply_impairment(text, &ch, &err)) << text << ": " << err;
    return ch;
}

struct good_case {
    const char* text;
    lines back;  // impairment_lines of the record it makes
};

// The expected lines are the canonical form, which need not equal the input: extra blanks vanish,
// "2000 /s" closes up, "2.5Mbit" becomes "2500 kbit" and "loss 0" leaves nothing.
TEST(Impairment, EachFormMakesItsRecordAndReadsBackTheSame) {
    const good_case cases[] = {
        {"loss 12.5", {"loss 12.5"}},
        {"receive loss 20", {"receive loss 20"}},
        {"delay 5000", {"delay 5000"}},
        {"jitter 300", {"jitter 300"}},
        {"reorder 5", {"reorder 5"}},
        {"duplicate 5", {"duplicate 5"}},
        {"corrupt 0.5", {"corrupt 0.5"}},
        {"burst 1:25:0:80", {"burst 1:25:0:80"}},
        {"drop 2 DATA", {"drop 2 DATA"}},
        {"delay 1 ACK 30000", {"delay 1 ACK 30000"}},
        {"duplicate 5 ANY", {"duplicate 5 ANY"}},
        {"  hold 1 SYN-ACK   2 ", {"hold 1 SYN-ACK 2"}},
        {"receive duplicate 1 FIN-ACK", {"receive duplicate 1 FIN-ACK"}},
        {"loss 0", {}},
        {"rate 2000/s", {"rate 2000/s"}},
        {"rate 2000 /s", {"rate 2000/s"}},
        {"rate 10 Mbit", {"rate 10 Mbit"}},
        {"rate 2.5Mbit", {"rate 2500 kbit"}},
        {"receive rate 1500 bit", {"receive rate 1500 bit"}},
        {"queue 16", {"queue 16"}},
    };
    // Comparing whole vectors also shows that a line sets nothing else, since any other setting
    // would add a line.
    for (const good_case& c : cases) EXPECT_EQ(impairment_lines(parsed(c.text)), c.back) << c.text;
}

// A number alone is a random setting; with a kind it is a step.
TEST(Impairment, ScriptedNamesAKindAndRandomDoesNot) {
    // The 5 is a percentage here; in the scripted form below the same 5 is a rank.
    process_channel random = parsed("duplicate 5");
    EXPECT_EQ(random.send.duplicate, 5);
    EXPECT_EQ(random.send.steps, 0);
    process_channel scripted = parsed("duplicate 5 ANY");
    EXPECT_EQ(scripted.send.duplicate, 0);
    // ASSERT, because the checks on step[0] mean nothing unless a step was stored.
    ASSERT_EQ(scripted.send.steps, 1);
    EXPECT_EQ(scripted.send.step[0].kind, IXO_KIND_ANY);
    EXPECT_EQ(scripted.send.step[0].rank, 5u);
    EXPECT_EQ(scripted.send.step[0].action, IXO_STEP_DUPLICATE);
    process_channel received = parsed("receive delay 1 ACK 30000");
    // "receive" must put the step in the other direction and leave the send side empty.
    EXPECT_EQ(received.send.steps, 0);
    ASSERT_EQ(received.receive.steps, 1);
    EXPECT_EQ(received.receive.step[0].amount, 30000u);
    // Every record the parser makes is one the layer takes.
    for (const process_channel& ch : {random, scripted, received, parsed("burst 0:100:100:0"), parsed("queue 3"),
                                      parsed("rate 1000000000000 bit"), parsed("rate 10000000/s")}) {
        // The samples include extreme percentages and high rates, so the parser's limits must not
        // be looser than the layer's. Both directions are set each time, which also covers a
        // record with nothing in it.
        EXPECT_EQ(ixo_channel_set(IXO_CHANNEL_SEND, &ch.send), 0);
        EXPECT_EQ(ixo_channel_set(IXO_CHANNEL_RECEIVE, &ch.receive), 0);
    }
}

// The message is matched by a fragment, usually the part naming the faulty word, so the rest of
// its wording may change.
struct bad_case {
    const char* text;
    const char* says;  // part of the message
};

// Covers the ways a line can fail: no words or too few, unknown names, malformed numbers, values
// just outside a range such as 101 % or 600000001 µs, and words too many. Case matters too, as
// "data" and "mbit" show.
TEST(Impairment, RefusesWhatIsNotOneAndNamesTheWord) {
    const bad_case cases[] = {
        {"", "no impairment"},
        {"receive", "which impairment"},
        {"lose 5", "unknown impairment \"lose\""},
        {"send loss 5", "unknown impairment \"send\""},
        {"loss", "loss needs a value"},
        {"loss 101", "bad percentage \"101\""},
        {"loss -1", "bad percentage \"-1\""},
        {"loss 1e2", "bad percentage \"1e2\""},
        {"loss nan", "bad percentage \"nan\""},
        {"loss 5%", "bad percentage \"5%\""},
        {"jitter 5 5", "jitter takes one value"},
        {"delay -5", "bad time in µs \"-5\""},
        {"delay 600000001", "bad time in µs \"600000001\""},
        {"drop 0 DATA", "bad rank \"0\""},
        {"drop x DATA", "bad rank \"x\""},
        {"drop 1 data", "bad kind \"data\""},
        {"duplicate 5 6", "bad kind \"6\""},
        {"drop 1", "missing words"},
        {"drop 1 DATA 5", "too many words"},
        {"delay 1 ACK", "delay takes K KIND US: missing words"},
        {"hold 1 DATA", "hold takes K KIND N: missing words"},
        {"hold 1 DATA 0", "bad count of datagrams \"0\""},
        {"delay 1 ACK 0", "bad time in µs \"0\""},
        {"burst 1:2:3", "bad burst \"1:2:3\""},
        {"burst 1:2:3:4:", "bad burst"},
        {"burst 1:2:3:200", "bad percentage \"200\""},
        {"rate", "rate takes N/s"},
        {"rate 0/s", "bad rate \"0/s\""},
        {"rate -5/s", "bad rate \"-5/s\""},
        {"rate 1.5/s", "bad rate \"1.5/s\" (a whole number of datagrams"},
        {"rate 0.5 bit", "bad rate"},
        {"rate 2000", "needs a unit"},
        {"rate 10 Gbit", "the unit is /s, bit, kbit or Mbit"},
        {"rate 10 mbit", "bad rate \"10 mbit\": the unit is"},
        {"rate fast", "bad rate \"fast\""},
        {"rate 10000001/s", "1..10000000"},
        {"rate 1 Mbit extra", "rate takes"},
        {"queue 0", "bad queue \"0\""},
        {"queue", "queue needs a value"},
        {"queue 1000001", "bad queue"},
    };
    for (const bad_case& c : cases) {
        // Starts from a channel with a setting, so that both a lost old value and a stray new one
        // would show.
        process_channel ch = parsed("delay 7");
        std::string err;
        EXPECT_FALSE(apply_impairment(c.text, &ch, &err)) << c.text;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.text << ": " << err;
        // The record must be as before even when the fault comes late: "burst 1:2:3:200" fails on
        // its fourth value, after three have been parsed.
        EXPECT_EQ(impairment_lines(ch), lines{"delay 7"}) << "changed by " << c.text;
    }
}

// Fills the send side exactly to its limit, then tries one more.
TEST(Impairment, AtMostTheLayersStepsInOneDirection) {
    process_channel ch;
    std::string err;
    for (int i = 1; i <= IXO_CHANNEL_MAX_STEPS; i++)
        ASSERT_TRUE(apply_impairment("drop " + std::to_string(i) + " ANY", &ch, &err)) << err;
    // The line itself is well formed, so the full table is the one reason to refuse it.
    EXPECT_FALSE(apply_impairment("drop 99 ANY", &ch, &err));
    // Spells the limit out, so a change of IXO_CHANNEL_MAX_STEPS has to be made here as well.
    EXPECT_NE(err.find("more than 64"), std::string::npos) << err;
    // The receive direction has its own table, so the same step still fits there.
    EXPECT_TRUE(apply_impairment("receive drop 99 ANY", &ch, &err)) << err;
}

TEST(Impairment, TraitsSayWhatTheChannelDoesToOrder) {
    auto traits = [](const std::string& text) { return traits_of(parsed(text)); };
    // Losing datagrams, at random, by script or in bursts, does not make any of them late.
    EXPECT_FALSE(traits("loss 30").late || traits("drop 1 ACK").late || traits("burst 1:2:3:4").late);
    EXPECT_TRUE(traits("delay 100").late);
    EXPECT_TRUE(traits("receive jitter 100").late);
    EXPECT_TRUE(traits("reorder 1").late);
    EXPECT_TRUE(traits("hold 1 DATA 1").late);
    EXPECT_TRUE(traits("delay 1 DATA 1").late);
    EXPECT_TRUE(traits("duplicate 1 SYN").duplicates);
    EXPECT_TRUE(traits("receive duplicate 3").duplicates);
    EXPECT_TRUE(traits("corrupt 1").corrupts);
    // A bottleneck holds datagrams back, so a rate alone is enough.
    EXPECT_TRUE(traits("rate 100/s").late);
    // A flipped bit changes the content but not the time of arrival; the traits stay independent.
    EXPECT_FALSE(traits("corrupt 1").late);
}

TEST(ChannelOptions, BothSidesFirstThenEachSidesOwn) {
    lab_channel ch;
    std::string err;
    // --level is no channel option and must be ignored without an error.
    ASSERT_TRUE(channel_from_options({{"--delay", "500"}, {"--client-loss", "0"}, {"--server-loss", "30"},
                                      {"--server-delay", "900"}, {"--level", "4"}},
                                     &ch, &err))
        << err;
    EXPECT_EQ(ch.lines[LAB_CLIENT], (lines{"delay 500", "loss 0"}));
    // The server ends with two delay lines. Both are kept in the list, and the override happens
    // when they are applied in order.
    EXPECT_EQ(ch.lines[LAB_SERVER], (lines{"delay 500", "loss 30", "delay 900"}));
    process_channel server;
    ASSERT_TRUE(side_channel(ch, LAB_SERVER, 10, &server, &err)) << err;
    // The 10 passed in is replaced by the line "loss 30", and the second delay, 900, wins over
    // 500.
    EXPECT_EQ(server.send.loss, 30);
    EXPECT_EQ(server.send.delay_us, 900u);
    EXPECT_EQ(describe_channel(ch), "client: delay 500, loss 0; server: delay 500, loss 30, delay 900");
    // The larger delay is the server's 900 µs, so 1 + 2 * 900 / 1800 = 2.
    EXPECT_NEAR(channel_slowdown(ch, 1800), 2, 1e-9);
    // A rate's unit may stand apart from its number; a step may not hide in a value.
    ASSERT_TRUE(channel_from_options({{"--client-rate", "2 Mbit"}, {"--queue", "8"}}, &ch, &err)) << err;
    // The queue comes first although the rate was listed first, since options for both sides go in
    // ahead of a side's own. The delays of the earlier call are gone because *out is reset.
    EXPECT_EQ(ch.lines[LAB_CLIENT], (lines{"queue 8", "rate 2 Mbit"}));
    EXPECT_EQ(ch.lines[LAB_SERVER], (lines{"queue 8"}));

    // No options at all is valid and clears what ch held before.
    EXPECT_TRUE(channel_from_options({}, &ch, &err));
    EXPECT_FALSE(channel_is_set(ch));
    // "5 6" fails because of its blank, while "5 kbit 1" gets past that test, a rate being allowed
    // blanks, and is refused by the parser for its word count.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"--server-reorder", "x"}, {"--burst", "1:2"}, {"--jitter", "5 6"},
                                                                  {"--rate", "0/s"}, {"--server-queue", "0"},
                                                                  {"--client-rate", "5 kbit 1"}}) {
        EXPECT_FALSE(channel_from_options({{name, value}}, &ch, &err)) << name;
        // The message must name the option as the user typed it, side included, not just the
        // impairment word.
        EXPECT_NE(err.find("bad value for " + name), std::string::npos) << err;
    }
    // rfind with position 0 can match only at the start, so this checks the prefix.
    for (const std::string& name : channel_option_names()) EXPECT_EQ(name.rfind("--", 0), 0u);
}

}  // namespace
