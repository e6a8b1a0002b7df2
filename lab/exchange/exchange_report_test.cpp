// The check behind the exchange tests and the soak: each rule must catch what it
// is there to catch, and let through what the protocol excuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exchange_report.h"

namespace {

const int kTimeout = 2000;

// Five messages, each acknowledged and delivered, sent well after the accept.
void clean_exchange(client_report* c, server_report* s) {
    *c = client_report{};
    // Level 4 is the default for the cases: giving up is allowed there, and a loss right after a
    // give-up or during opening is excused. Cases that need another level overwrite it afterwards.
    c->level = 4;
    c->timeout = kTimeout;
    c->count = 5;
    c->connected = c->closed = true;
    c->end = "complete";
    *s = server_report{};
    // Well before the first send at 10000, so no message counts as sent while the server was
    // opening. Cases about opening move this time.
    s->accepted_us = 1000;
    s->end = "closed";
    for (int i = 0; i < 5; i++) {
        sent_message m;
        m.index = i;
        m.sends = 1;
        // Sends start at 10000, 13000, ... 22000 and last 2100 each, so one ends before the next
        // begins (12100 < 13000).
        m.start_us = 10000 + 3000 * i;
        m.end_us = m.start_us + 2100;
        // Not -1, the value with which send_failed breaks the rule that every message was sent.
        m.result = 11;
        // has_text stays false, so the check compares deliveries with the numbered text, which is
        // why the same text is built below.
        c->messages.push_back(m);
        char text[16];
        // Here the text takes 10 characters and its NUL. Even the longest int, -2147483648, would
        // give 15 and a NUL, just filling the 16 bytes.
        std::snprintf(text, sizeof text, "msg %06d", i);
        s->delivered.push_back(text);
    }
}

// Sets both fields because the check wants a give-up exactly when the send accepted a loss;
// setting given_up alone is the window_and_trace_disagree case. The delivery is left in place, so
// a message whose data was lost as well also needs drop(). The index must be 0 to 4, as nothing
// checks it.
void give_up(client_report* c, int i) {
    c->messages[static_cast<size_t>(i)].given_up = 1;
    c->messages[static_cast<size_t>(i)].accepted = 1;
}

// Removes every delivery equal to the text. A text that is not in the list changes nothing, so it
// has to match the "msg %06d" form exactly.
void drop(server_report* s, const std::string& text) { std::erase(s->delivered, text); }

// One way to alter an exchange, and the verdict expected for it. ReportRules applies it to a clean
// exchange, TextRules to empty reports.
struct rule_case {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its array.
    const char* name;
    std::function<void(client_report*, server_report*)> change;
    const char* violation;  // part of the expected message; null: no violation
};

// Each case breaks or bends one thing in the clean exchange. Excused losses stand next to the
// nearest unexcused one: after a give-up of message 2 the loss of message 3 passes, after a
// give-up of message 1 it does not.
const rule_case rule_cases[] = {
    {"clean", [](client_report*, server_report*) {}, nullptr},
    {"delivered_twice", [](client_report*, server_report* s) { s->delivered.insert(s->delivered.begin() + 2, "msg 000001"); },
     "delivered twice"},
    {"out_of_order", [](client_report*, server_report* s) { std::swap(s->delivered[1], s->delivered[2]); },
     "out of order"},
    {"never_sent", [](client_report*, server_report* s) { s->delivered.push_back("msg 000099"); }, "never sent"},
    {"foreign_text", [](client_report*, server_report* s) { s->delivered.push_back("hello"); }, "never sent"},
    {"lost_unexcused", [](client_report*, server_report* s) { drop(s, "msg 000003"); },
     "message 3: neither given up nor delivered"},
    {"given_up_lost", [](client_report* c, server_report* s) { give_up(c, 3); drop(s, "msg 000003"); }, nullptr},
    {"lost_right_after_given_up",
     [](client_report* c, server_report* s) { give_up(c, 2); drop(s, "msg 000003"); }, nullptr},
    {"lost_two_after_given_up", [](client_report* c, server_report* s) { give_up(c, 1); drop(s, "msg 000003"); },
     "message 3: neither given up nor delivered"},
    {"window_and_trace_disagree", [](client_report* c, server_report*) { c->messages[2].given_up = 1; },
     "disagree"},
    {"given_up_below_level_3", [](client_report* c, server_report*) { c->level = 2; give_up(c, 2); },
     "given up at level 2"},
    {"send_failed", [](client_report* c, server_report*) { c->messages[4].result = -1; }, "returned -1"},
    {"client_overran", [](client_report* c, server_report*) { c->end = "deadline"; c->closed = false; },
     "client did not finish"},
    {"client_cut_short", [](client_report* c, server_report*) { c->messages.pop_back(); }, "sent 4 of 5"},
    {"server_overran", [](client_report*, server_report* s) { s->end = "deadline"; }, "server did not finish"},
    {"close_failed", [](client_report* c, server_report*) { c->close_result = -1; }, "close did not return 0"},
    // Sent before the accept returned: it and the next may pass a late SYN-ACK.
    {"lost_while_opening",
     [](client_report* c, server_report* s) {
         // Gives 10001. Message 0, sent at 10000, falls within the opening; message 1, sent at
         // 13000, does not, and is excused only because it directly follows message 0.
         s->accepted_us = c->messages[0].start_us + 1;
         drop(s, "msg 000000");
         drop(s, "msg 000001");
     },
     nullptr},
    {"lost_after_opening",
     [](client_report* c, server_report* s) {
         // Same accept time as above, but message 2 is two places after the one sent during
         // opening, so the excuse no longer reaches it.
         s->accepted_us = c->messages[0].start_us + 1;
         drop(s, "msg 000002");
     },
     "message 2: neither given up nor delivered"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// rule_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

// The check lets the exchange through (violation null), or names the violation among its findings.
void expect_verdict(const client_report& c, const server_report& s, const char* violation) {
    std::vector<std::string> v = check_exchange(c, s, nullptr);
    if (violation == nullptr) {
        // The streamed part is evaluated only when the expectation fails, that is when v has an
        // element, so front() is never called on an empty vector.
        EXPECT_TRUE(v.empty()) << v.front();
        return;
    }
    // A fatal failure leaves only this helper, not the test that called it; ChannelRules still
    // goes on to compare its figures. It also keeps front() below from meeting an empty vector.
    ASSERT_FALSE(v.empty()) << "no violation, expected one naming: " << violation;
    bool found = false;
    // A part of one finding is enough, and further findings do not fail the case. Many changes
    // break several rules at once: swapping a text for a foreign one also leaves a message
    // undelivered.
    for (const std::string& what : v) found = found || what.find(violation) != std::string::npos;
    EXPECT_TRUE(found) << "first violation: " << v.front();
}

// Instantiated twice, with rule_cases and with level5_cases, so a change to its test body affects
// both sets.
class ReportRules : public ::testing::TestWithParam<rule_case> {};

TEST_P(ReportRules, FlagsOnlyWhatTheRulesForbid) {
    client_report c;
    server_report s;
    // Resets both reports before the case's change, which may therefore rely on five delivered
    // messages at level 4.
    clean_exchange(&c, &s);
    GetParam().change(&c, &s);
    expect_verdict(c, s, GetParam().violation);
}

// The prefix and the case name make up the full test name, such as
// Cases/ReportRules.FlagsOnlyWhatTheRulesForbid/clean. The prefix must differ from that of the
// other instantiation of this fixture.
INSTANTIATE_TEST_SUITE_P(Cases, ReportRules, ::testing::ValuesIn(rule_cases),
                         [](const ::testing::TestParamInfo<rule_case>& i) { return std::string(i.param.name); });

// Messages 0, 1 and 4 arrive. Message 1 is given up though delivered, 2 is lost silently behind
// it, and 3 is given up and lost, which gives 3 delivered, 2 given up and 1 lost silently.
TEST(ReportFigures, CountsWhatWasGivenUpAndWhatWasLostWithIt) {
    client_report c;
    server_report s;
    clean_exchange(&c, &s);
    give_up(&c, 1);            // its data arrived: the next one is taken for its duplicate
    drop(&s, "msg 000002");
    give_up(&c, 3);            // really lost
    drop(&s, "msg 000003");
    // sends includes the first one, so 3 means two re-sends. The other messages have one send
    // each, hence 2 re-sends over 5 messages.
    c.messages[4].sends = 3;
    exchange_stats st;
    EXPECT_TRUE(check_exchange(c, s, &st).empty());
    EXPECT_EQ(st.sent, 5);
    EXPECT_EQ(st.delivered, 3);
    EXPECT_EQ(st.given_up, 2);
    EXPECT_EQ(st.given_up_delivered, 1);
    EXPECT_EQ(st.lost_silently, 1);
    EXPECT_EQ(st.lost_at_opening, 0);
    EXPECT_EQ(st.resends, 2);
    EXPECT_DOUBLE_EQ(st.resends_per_message, 2.0 / 5);
    // The time spent inside the sends, 2100 each; the 3000 between one start and the next does not
    // enter.
    EXPECT_DOUBLE_EQ(st.us_per_message, 2100);
}

TEST(ReportFiles, ReadBackWhatTheProgramsWrite) {
    const char* cpath = "report_test_client.txt";
    const char* spath = "report_test_server.txt";
    FILE* f = std::fopen(cpath, "w");
    ASSERT_NE(f, nullptr);
    // The numbers after "m" come in the order of sent_message's fields: message 1 is given up,
    // with one loss accepted, 4 sends, start 30, end 70 and result 11. Without a text after them
    // it carries the numbered text.
    std::fputs("client level 3 loss 20 timeout 2000 count 2\nconnect 5 9 0\nm 0 0 0 1 10 20 11\n"
               "m 1 1 1 4 30 70 11\nclose 80 90 0\nend complete\n", f);
    // Closing flushes the buffered text; the reader opens the file by its path and could otherwise
    // find it empty.
    std::fclose(f);
    f = std::fopen(spath, "w");
    ASSERT_NE(f, nullptr);
    // Only message 0 is delivered, which fits the client's give-up of message 1. The text after
    // "d" runs to the end of the line, space included.
    std::fputs("server level 3 loss 20 timeout 2000\naccepted 3\nd msg 000000\nend closing\n", f);
    std::fclose(f);
    client_report c;
    server_report s;
    std::string err;
    // Fatal, because the checks below index into the messages and deliveries that were read.
    ASSERT_TRUE(read_client_report(cpath, &c, &err)) << err;
    ASSERT_TRUE(read_server_report(spath, &s, &err)) << err;
    EXPECT_EQ(c.level, 3);
    EXPECT_EQ(c.loss, 20);
    EXPECT_EQ(c.count, 2);
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[1].sends, 4);
    EXPECT_EQ(c.messages[1].end_us, 70);
    EXPECT_EQ(c.close_result, 0);
    EXPECT_EQ(s.accepted_us, 3);
    ASSERT_EQ(s.delivered.size(), 1u);
    EXPECT_EQ(s.delivered[0], "msg 000000");
    EXPECT_EQ(s.end, "closing");
    // The files also form a valid exchange: level 3 may give up message 1, and a server that ended
    // "closing" counts as finished.
    EXPECT_TRUE(check_exchange(c, s, nullptr).empty());

    f = std::fopen(cpath, "w");
    // The header line is valid, so the failure can only come from the message line, with a word
    // where a number belongs and fields left out.
    std::fputs("client level 3 loss 20 timeout 2000 count 2\nm 0 zero\n", f);
    std::fclose(f);
    EXPECT_FALSE(read_client_report(cpath, &c, &err));
    EXPECT_NE(err.find("bad line"), std::string::npos);
    EXPECT_FALSE(read_server_report("no_such_report.txt", &s, &err));
    std::remove(cpath);
    std::remove(spath);
}

}  // namespace

// ---- level 5, messages of one's own text, level 1 ----

namespace {

// Turns a clean exchange into a level 5 one. Call it before setting another level, since it
// overwrites the level.
void level5(client_report* c, server_report* s, uint64_t gaps) {
    c->level = 5;
    // Creates the entry even when gaps is 0. A counter of 0 and an absent counter differ:
    // no_gap_counter sets only the level and must be reported.
    s->counters["data_gaps"] = gaps;
}

// The sum behind these cases is delivered + gaps = sent - trailing give-ups. In given_up_gap it
// holds as 4 + 1 = 5 - 0; with gaps 0 or 2 it breaks.
const rule_case level5_cases[] = {
    {"clean", [](client_report* c, server_report* s) { level5(c, s, 0); }, nullptr},
    {"given_up_delivered", [](client_report* c, server_report* s) { level5(c, s, 0); give_up(c, 2); }, nullptr},
    // Given up without its data: the server saw the gap when message 3 came.
    {"given_up_gap", [](client_report* c, server_report* s) { level5(c, s, 1); give_up(c, 2); drop(s, "msg 000002"); },
     nullptr},
    {"gap_not_counted",
     [](client_report* c, server_report* s) { level5(c, s, 0); give_up(c, 2); drop(s, "msg 000002"); },
     "delivered 4 + gaps 0 != sent 5 - trailing given up 0"},
    {"gap_counted_twice",
     [](client_report* c, server_report* s) { level5(c, s, 2); give_up(c, 2); drop(s, "msg 000002"); }, "gaps 2"},
    // The last messages given up without data: no later message shows the gap.
    {"trailing_given_up",
     [](client_report* c, server_report* s) {
         // 3 delivered + 0 gaps = 5 sent - 2 trailing give-ups, so a counter of 0 is right here.
         level5(c, s, 0);
         give_up(c, 3);
         give_up(c, 4);
         drop(s, "msg 000003");
         drop(s, "msg 000004");
     },
     nullptr},
    {"no_silent_loss_after_given_up",
     [](client_report* c, server_report* s) { level5(c, s, 0); give_up(c, 2); drop(s, "msg 000003"); },
     "message 3: neither given up nor delivered (none may be lost at level 5)"},
    {"no_loss_at_opening",
     [](client_report* c, server_report* s) {
         // The loss that lost_while_opening excuses at level 4 is a fault here, because level 5
         // grants no excuse.
         level5(c, s, 0);
         s->accepted_us = c->messages[0].start_us + 1;
         drop(s, "msg 000000");
     },
     "message 0: neither given up nor delivered (none may be lost at level 5)"},
    {"delivered_twice", [](client_report* c, server_report* s) { level5(c, s, 0); s->delivered.push_back("msg 000004"); },
     "delivered twice"},
    {"no_gap_counter", [](client_report* c, server_report*) { c->level = 5; }, "no data_gaps counter"},
    // Level 7 says its own level, and counts the trailing give-ups among the gaps.
    {"level7_lost_silently",
     [](client_report* c, server_report* s) { level5(c, s, 0); c->level = 7; drop(s, "msg 000003"); },
     "message 3: neither given up nor delivered (none may be lost at level 7)"},
    {"level7_trailing_gap_not_counted",
     [](client_report* c, server_report* s) {
         // Must come before the level is set to 7. At level 5 the same exchange would pass as 4 +
         // 0 = 5 - 1; level 7 subtracts no trailing give-ups, so the last message has to appear as
         // a gap.
         level5(c, s, 0);
         c->level = 7;
         give_up(c, 4);
         drop(s, "msg 000004");
     },
     "level 7: delivered 4 + gaps 0 != sent 5"},
};

// Level 5: nothing lost silently, and every gap counted.
INSTANTIATE_TEST_SUITE_P(Level5, ReportRules, ::testing::ValuesIn(level5_cases),
                         [](const ::testing::TestParamInfo<rule_case>& i) { return std::string(i.param.name); });

// Messages 0, 1 and 3 arrive: 3 delivered + 1 gap = 5 sent - 1 trailing give-up. Only message 4 is
// trailing, as message 3 arrived after message 2 and revealed its gap.
TEST(Level5Figures, CountsGapsAndTrailingGiveUps) {
    client_report c;
    server_report s;
    clean_exchange(&c, &s);
    level5(&c, &s, 1);
    give_up(&c, 1);  // its data arrived: delivered, and the next one too
    give_up(&c, 2);  // its data did not: a gap
    drop(&s, "msg 000002");
    give_up(&c, 4);  // the last, without data: unseen
    drop(&s, "msg 000004");
    exchange_stats st;
    std::vector<std::string> v = check_exchange(c, s, &st);
    EXPECT_TRUE(v.empty()) << v.front();
    EXPECT_EQ(st.delivered, 3);
    EXPECT_EQ(st.given_up, 3);
    EXPECT_EQ(st.given_up_delivered, 1);
    EXPECT_EQ(st.gaps, 1);
    EXPECT_EQ(st.given_up_trailing, 1);
    EXPECT_EQ(st.lost_silently, 0);
}

// Messages of one's own text, matched to the deliveries in order.
void own_texts(client_report* c, server_report* s, const std::vector<std::string>& texts) {
    // Resets both reports first, so a text case can start from any state.
    clean_exchange(c, s);
    for (size_t i = 0; i < c->messages.size(); i++) {
        // Needed for the empty text above all: without the flag the message would count as
        // carrying its numbered text. texts must hold at least as many entries as there are
        // messages, five here.
        c->messages[i].has_text = true;
        c->messages[i].text = texts[i];
    }
    s->delivered = texts;
}

// Messages 0 and 3 carry equal texts, to test that matching goes by order, and message 2 carries
// an empty one, which must still count as a message.
const std::vector<std::string> own = {"Bonjour\n", "\n", "", "Bonjour\n", "fin"};

const rule_case text_cases[] = {
    {"all_delivered", [](client_report* c, server_report* s) { own_texts(c, s, own); }, nullptr},
    // Equal texts: the one delivered is taken for the first; the second lost after a give-up is excused.
    {"equal_texts_second_lost",
     [](client_report* c, server_report* s) {
         own_texts(c, s, own);
         // Message 2 stays delivered. Giving it up excuses the loss of message 3, the second
         // "Bonjour\n"; the one remaining delivery of that text is matched to message 0.
         give_up(c, 2);
         s->delivered.erase(s->delivered.begin() + 3);
     },
     nullptr},
    {"equal_text_repeated",
     [](client_report* c, server_report* s) {
         own_texts(c, s, own);
         // Message 4, the only one with this text, is already matched, so the extra delivery is a
         // repeat and not a foreign text.
         s->delivered.push_back("fin");
     },
     "delivered twice: fin"},
    {"text_never_sent",
     [](client_report* c, server_report* s) {
         own_texts(c, s, own);
         // One added newline makes it a different text. The finding shows it quoted and escaped,
         // so the difference can be seen.
         s->delivered[4] = "fin\n";
     },
     "never sent: \"fin\\n\""},
    {"texts_swapped",
     [](client_report* c, server_report* s) {
         own_texts(c, s, own);
         // "fin" now comes second and is matched to message 4, so the deliveries after it belong
         // to earlier messages.
         std::swap(s->delivered[1], s->delivered[4]);
     },
     "out of order"},
    {"empty_text_lost",
     [](client_report* c, server_report* s) {
         own_texts(c, s, own);
         s->delivered.erase(s->delivered.begin() + 2);
     },
     "message 2: neither given up nor delivered"},
};

class TextRules : public ::testing::TestWithParam<rule_case> {};

TEST_P(TextRules, MatchesDeliveredTextsToSentOnesInOrder) {
    client_report c;
    server_report s;
    // Unlike ReportRules, no clean exchange is built here: every case must call own_texts first,
    // or it would work on empty reports.
    GetParam().change(&c, &s);
    expect_verdict(c, s, GetParam().violation);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextRules, ::testing::ValuesIn(text_cases),
                         [](const ::testing::TestParamInfo<rule_case>& i) { return std::string(i.param.name); });

// Goes through several variants of one exchange, each step building on the state the previous one
// left.
TEST(Level1, NothingIsAcknowledgedSoALostMessageIsLostSilently) {
    client_report c;
    server_report s;
    clean_exchange(&c, &s);
    c.level = 1;
    drop(&s, "msg 000003");
    exchange_stats st;
    EXPECT_TRUE(check_exchange(c, s, &st).empty());
    EXPECT_EQ(st.lost_silently, 1);
    s.end = "quiet";  // nothing closes the server's side at level 1
    EXPECT_TRUE(check_exchange(c, s, nullptr).empty());
    give_up(&c, 1);
    EXPECT_FALSE(check_exchange(c, s, nullptr).empty()) << "nothing is given up at level 1";
    c.level = 4;
    c.messages[1].given_up = c.messages[1].accepted = 0;
    // Undoes the loss: with message 3 dropped, position 3 is just before message 4. With the level
    // and the give-up also restored above, the "quiet" end is the only thing left to object to.
    s.delivered.insert(s.delivered.begin() + 3, "msg 000003");
    EXPECT_FALSE(check_exchange(c, s, nullptr).empty()) << "only level 1 may end quiet";
}

TEST(ReportFiles, ReadBackTextsAndCounters) {
    const char* cpath = "report_test_texts_client.txt";
    const char* spath = "report_test_texts_server.txt";
    FILE* f = std::fopen(cpath, "w");
    ASSERT_NE(f, nullptr);
    // The optional last field of an "m" line is the text in hex, in either letter case; "-" is an
    // empty text. The seed in the first line is optional too, as the other reports without one
    // show.
    std::fputs("client level 5 loss 20 timeout 2000 count 3 seed 77\nconnect 5 9 0\nm 0 0 0 1 10 20 9 68690a\n"
               "m 1 0 0 2 30 70 2 -\nm 2 1 1 1 80 90 4 C3A90a\nclose 80 90 0\n"
               "counters data_sent=3 data_resent=1 losses_accepted=1\nend complete\n", f);
    std::fclose(f);
    f = std::fopen(spath, "w");
    ASSERT_NE(f, nullptr);
    // An "x" line is a delivery in hex, where "d" carries plain text; hex lets a text contain a
    // newline.
    std::fputs("server level 5 loss 20 timeout 2000 seed 78\naccepted 3\nx 68690a\nx -\n"
               "counters data_delivered=2 data_gaps=0\nend closed\n", f);
    std::fclose(f);
    client_report c;
    server_report s;
    std::string err;
    ASSERT_TRUE(read_client_report(cpath, &c, &err)) << err;
    ASSERT_TRUE(read_server_report(spath, &s, &err)) << err;
    EXPECT_EQ(c.seed, 77);
    ASSERT_EQ(c.messages.size(), 3u);
    EXPECT_EQ(c.messages[0].text, "hi\n");
    EXPECT_EQ(c.messages[1].text, "");
    // An empty text is still a text of its own, unlike a missing field, which means the numbered
    // one.
    EXPECT_TRUE(c.messages[1].has_text);
    EXPECT_EQ(c.messages[2].text, "\xc3\xa9\n");
    EXPECT_EQ(c.counters["data_resent"], 1u);
    EXPECT_EQ(s.level, 5);
    EXPECT_EQ(s.delivered, (std::vector<std::string>{"hi\n", ""}));
    // operator[] would give 0 for a missing counter as well. That it was really read shows in the
    // check below, which at level 5 reports an absent data_gaps.
    EXPECT_EQ(s.counters["data_gaps"], 0u);
    exchange_stats st;
    std::vector<std::string> v = check_exchange(c, s, &st);
    EXPECT_TRUE(v.empty()) << v.front();
    // Message 2 was given up after the last delivery, so 2 delivered + 0 gaps = 3 sent - 1
    // trailing.
    EXPECT_EQ(st.given_up_trailing, 1);

    // A text with characters that are not hex digits, a counter without a value and a counter
    // without a name. Each follows a valid first line, so it alone causes the failure.
    for (const char* bad : {"m 0 0 0 1 10 20 9 6869zz\n", "counters data_sent\n", "counters =3\n"}) {
        f = std::fopen(cpath, "w");
        std::fprintf(f, "client level 5 loss 20 timeout 2000 count 1\n%s", bad);
        std::fclose(f);
        EXPECT_FALSE(read_client_report(cpath, &c, &err)) << bad;
        EXPECT_NE(err.find("bad line"), std::string::npos);
    }
    std::remove(cpath);
    std::remove(spath);
}

}  // namespace

// ---- a channel that does not keep order ----

namespace {

// The level-4 failure of a reordering channel: message 0 held past its re-send
// comes again after message 1 and is taken for new; the stale ACK it draws is
// then taken for message 2's, which the server drops as a duplicate.
void reordered(client_report* c, server_report* s) {
    // This line alone marks the channel as late; without it the same deliveries are faults, as
    // same_without_a_channel shows.
    c->impairments = {"hold 1 DATA 2"};
    // Message 0 arrives twice and message 2 not at all: 4 messages delivered, 1 twice and 1 lost
    // silently.
    s->delivered = {"msg 000000", "msg 000001", "msg 000000", "msg 000003", "msg 000004"};
}

// Like rule_case, but with the expected figures too. These are compared whether or not a violation
// is expected, since the figures are counted either way.
struct channel_case {
    const char* name;
    std::function<void(client_report*, server_report*)> change;
    const char* violation;  // null: none
    int delivered, twice, out_of_order, corrupted, silent;
};

void PrintTo(const channel_case& c, std::ostream* os) { *os << c.name; }

const channel_case channel_cases[] = {
    {"reordered_level4", reordered, nullptr, 4, 1, 0, 0, 1},
    {"reordered_level5_stays_a_fault",
     [](client_report* c, server_report* s) {
         // The same deliveries as at level 4, still under a late channel, but level 5's counted
         // numbers make the repeat a fault.
         reordered(c, s);
         level5(c, s, 0);
     },
     "delivered twice", 4, 1, 0, 0, 1},
    {"same_without_a_channel",
     [](client_report* c, server_report* s) {
         // Only the impairment is taken away. Message 2 then breaks a rule instead of counting as
         // lost silently, so that figure is 0.
         reordered(c, s);
         c->impairments.clear();
     },
     "delivered twice", 4, 1, 0, 0, 0},
    // A receive channel of the server counts as well as the client's send channel.
    {"late_on_the_server_side",
     [](client_report*, server_report* s) {
         // The "receive" in front must not hide the delay from the check.
         s->impairments = {"receive delay 1 DATA 9000"};
         std::swap(s->delivered[1], s->delivered[2]);
     },
     nullptr, 5, 0, 1, 0, 0},
    {"duplicating_level3",
     [](client_report* c, server_report* s) {
         c->level = 3;
         c->impairments = {"duplicate 30"};
         // Put right behind the original at position 2, so the copy counts as delivered twice but
         // not as out of order.
         s->delivered.insert(s->delivered.begin() + 3, "msg 000002");
     },
     nullptr, 5, 1, 0, 0, 0},
    // Only loss: the rules stay as they are.
    {"lossy_only",
     [](client_report* c, server_report* s) {
         // Loss, drops and bursts remove messages but never reorder them, so the swap below
         // remains a fault.
         c->impairments = {"loss 20", "drop 2 DATA", "burst 1:20:0:90"};
         std::swap(s->delivered[1], s->delivered[2]);
     },
     "out of order", 5, 0, 1, 0, 0},
    {"corrupting_level5",
     [](client_report* c, server_report* s) {
         // A gap count of 7 cannot fit the sum for 5 messages, yet no violation is expected: under
         // corruption only "both ends finished" stays a rule.
         level5(c, s, 7);
         s->impairments = {"receive corrupt 10"};
         // '3' and 's' differ in a single bit. The altered text matches no message, so it counts
         // as corrupted and message 3 as lost silently.
         s->delivered[3] = "msg 00000s";
     },
     nullptr, 4, 0, 0, 1, 1},
};

class ChannelRules : public ::testing::TestWithParam<channel_case> {};

TEST_P(ChannelRules, FaultsOfTheProtocolOnAnUnorderedChannelAreFigures) {
    const channel_case& k = GetParam();
    client_report c;
    server_report s;
    clean_exchange(&c, &s);
    k.change(&c, &s);
    expect_verdict(c, s, k.violation);
    exchange_stats st;
    // A second run to collect the figures, as expect_verdict passes no stats; the findings were
    // judged there and are ignored here.
    check_exchange(c, s, &st);
    EXPECT_EQ(st.delivered, k.delivered);
    EXPECT_EQ(st.delivered_twice, k.twice);
    EXPECT_EQ(st.out_of_order, k.out_of_order);
    EXPECT_EQ(st.corrupted, k.corrupted);
    EXPECT_EQ(st.lost_silently, k.silent);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelRules, ::testing::ValuesIn(channel_cases),
                         [](const ::testing::TestParamInfo<channel_case>& i) { return std::string(i.param.name); });

TEST(ChannelReports, ImpairLinesAreReadAndABadOneIsABadLine) {
    const char* cpath = "channel_client.txt";
    FILE* f = std::fopen(cpath, "w");
    ASSERT_NE(f, nullptr);
    // The rest of an "impair" line is kept as written, double space included. With a count of 0
    // the report needs no message lines.
    std::fputs("client level 4 loss 0 timeout 2000 count 0 seed 1\nimpair receive drop 1  DATA\nimpair delay 500\n"
               "end complete\n",
               f);
    std::fclose(f);
    client_report c;
    std::string err;
    ASSERT_TRUE(read_client_report(cpath, &c, &err)) << err;
    EXPECT_EQ(c.impairments, (std::vector<std::string>{"receive drop 1  DATA", "delay 500"}));
    f = std::fopen(cpath, "w");
    // Impairment lines are checked while reading: "drop 1" above is accepted, "drop 0" is not, and
    // the error quotes the whole line.
    std::fputs("client level 4 loss 0 timeout 2000 count 0\nimpair drop 0 DATA\n", f);
    std::fclose(f);
    EXPECT_FALSE(read_client_report(cpath, &c, &err));
    EXPECT_NE(err.find("bad line: impair drop 0 DATA"), std::string::npos) << err;
    std::remove(cpath);
}

}  // namespace
