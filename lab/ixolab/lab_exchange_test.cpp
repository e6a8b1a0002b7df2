// Real exchanges run by ixolab, each in a network namespace of its own, with
// fixed seeds: measured against the model, and level 5 under heavy loss.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arrivals.h"
#include "exchange_report.h"
#include "program.h"
#include "scratch_dir.h"
#include "model.h"
#include "timing.h"
#include "window.h"

namespace {

using std::chrono::seconds;

struct lab_run {
    bool ok = false;
    std::string dir;  // the run's kept files
    std::string output;
    client_report client;
    server_report server;
    exchange_stats stats;
    std::vector<std::string> violations;
};

lab_run run_ixolab(const std::string& name, int level, int loss, int count, int timeout, unsigned seed,
                   const std::vector<std::string>& extra = {}) {
    lab_run r;
    std::string dir = scratch_dir("lab-" + name);
    r.dir = dir;
    std::vector<std::string> args = {IXOLAB, "run", "--level", std::to_string(level), "--loss", std::to_string(loss),
                                     "--count", std::to_string(count), "--timeout", std::to_string(timeout), "--seed",
                                     std::to_string(seed), "--keep", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    program p(args);
    if (!p.wait_exit(seconds(400))) {
        r.output = p.output() + "\n[test: ixolab did not end in time]";
        return r;
    }
    r.output = p.output();
    std::string err;
    if (!read_client_report(dir + "/client.txt", &r.client, &err) ||
        !read_server_report(dir + "/server.txt", &r.server, &err)) {
        r.output += "\n" + err;
        return r;
    }
    r.violations = check_exchange(r.client, r.server, &r.stats);
    r.ok = p.exit_code() == 0 || p.exit_code() == 1;  // 1: a rule broken, which the test reports
    return r;
}

// The late replies of a run, read from both sides' event logs (-1: unreadable).
int late_replies_of(const lab_run& r) {
    event_log client, server;
    std::string err;
    if (!read_event_log(r.dir + "/client.ev", &client, &err) || !read_event_log(r.dir + "/server.ev", &server, &err))
        return -1;
    return static_cast<int>(late_replies(client, server).size());
}

// The chain assumes no reply comes late. A run in which a busy machine made
// one late did not meet that assumption: it runs again, same seed, at most
// twice more, and the last run is judged whatever it counted.
lab_run run_on_time(const std::string& name, int level, int loss, int count, int timeout, unsigned seed,
                    const std::vector<std::string>& extra = {}) {
    lab_run r;
    for (int attempt = 1; attempt <= 3; attempt++) {
        r = run_ixolab(name, level, loss, count, timeout, seed, extra);
        const int late = late_replies_of(r);
        if (!r.ok || late <= 0) break;
        std::printf("[ late     ] run %d of %s: %d late replies\n", attempt, name.c_str(), late);
    }
    return r;
}

struct figure_check {
    std::string name;
    double measured;
    model_figure model;
};

// The run's outcomes beside the model's.
std::vector<figure_check> outcome_figures(const lab_run& r, const model_result& m) {
    long sends = 0;
    for (const sent_message& s : r.client.messages) sends += s.sends;
    return {
        {"delivered", static_cast<double>(r.stats.delivered), m.delivered},
        {"given up", static_cast<double>(r.stats.given_up), m.given_up},
        {"given up, delivered", static_cast<double>(r.stats.given_up_delivered), m.given_up_delivered},
        {"lost silently", static_cast<double>(r.stats.lost_silently + r.stats.lost_at_opening), m.silent},
        {"sends", static_cast<double>(sends), m.sends},
        {"gaps", static_cast<double>(r.stats.gaps), m.gaps},
    };
}

void expect_within_four_sd(const std::vector<figure_check>& figures) {
    for (const figure_check& f : figures) {
        if (f.model.sd == 0) {
            EXPECT_EQ(f.measured, f.model.mean) << f.name << ": the model allows nothing else";
        } else {
            double z = (f.measured - f.model.mean) / f.model.sd;
            EXPECT_LE(std::fabs(z), 4.0) << f.name << ": measured " << f.measured << ", model " << f.model.mean
                                         << " (sd " << f.model.sd << ")";
        }
    }
}

struct agreement_case {
    const char* name;
    int level, loss;
    unsigned seed;
};

void PrintTo(const agreement_case& c, std::ostream* os) { *os << c.name; }

// A 10 ms wait cycle: the model assumes no reply comes late, and on a loaded
// machine a 2 ms cycle now and then ends just before its ACK arrives.
const int kCount = 400, kTimeout = 10000;

const agreement_case agreement_cases[] = {
    {"level4_loss20", 4, 20, 11},
    {"level5_loss20", 5, 20, 12},
    {"level3_loss40", 3, 40, 13},
};

class ModelAgreement : public ::testing::TestWithParam<agreement_case> {};

TEST_P(ModelAgreement, EachFigureWithinFourStandardErrors) {
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";
    const agreement_case& c = GetParam();
    lab_run r = run_on_time(c.name, c.level, c.loss, kCount, kTimeout, c.seed);
    ASSERT_TRUE(r.ok) << r.output;
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
    model_result m;
    ASSERT_TRUE(model_compute(c.level, c.loss / 100.0, kCount, &m));
    expect_within_four_sd(outcome_figures(r, m));
}

INSTANTIATE_TEST_SUITE_P(Runs, ModelAgreement, ::testing::ValuesIn(agreement_cases),
                         [](const ::testing::TestParamInfo<agreement_case>& i) { return std::string(i.param.name); });

// The channel's loss per side and in bursts, which the chain follows exactly.
struct channel_case {
    const char* name;
    int level;
    std::vector<std::string> options;
    model_channel channel;
    unsigned seed;
};

void PrintTo(const channel_case& c, std::ostream* os) { *os << c.name; }

model_channel with(model_direction data, model_direction reply) {
    model_channel c;
    c.data = data;
    c.reply = reply;
    return c;
}

const channel_case channel_cases[] = {
    {"level4_acks_lost", 4, {"--server-loss", "30"}, channel_of_loss(0, 0.3), 31},
    {"level3_mostly_data", 3, {"--client-loss", "40", "--server-loss", "5"}, channel_of_loss(0.4, 0.05), 32},
    {"level4_data_bursts", 4, {"--client-burst", "5:25:0:100"}, with(burst_direction(0.05, 0.25, 0, 1), {}), 33},
    {"level5_bursts_both", 5, {"--burst", "10:40:2:80"}, with(burst_direction(0.1, 0.4, 0.02, 0.8), burst_direction(0.1, 0.4, 0.02, 0.8)),
     34},
};

class ChannelModelAgreement : public ::testing::TestWithParam<channel_case> {};

TEST_P(ChannelModelAgreement, EachFigureWithinFourStandardErrors) {
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";
    const channel_case& c = GetParam();
    lab_run r = run_on_time(c.name, c.level, 0, kCount, kTimeout, c.seed, c.options);
    ASSERT_TRUE(r.ok) << r.output;
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
    EXPECT_NE(r.output.find("(model: exact chain)"), std::string::npos) << r.output;
    model_result m;
    ASSERT_TRUE(model_compute(c.level, c.channel, kCount, &m));
    expect_within_four_sd(outcome_figures(r, m));
    EXPECT_GT(r.stats.given_up, 0) << "the channel lost something";
}

INSTANTIATE_TEST_SUITE_P(Runs, ChannelModelAgreement, ::testing::ValuesIn(channel_cases),
                         [](const ::testing::TestParamInfo<channel_case>& i) { return std::string(i.param.name); });

struct level5_case {
    const char* name;
    int loss;
    unsigned seed;
};

void PrintTo(const level5_case& c, std::ostream* os) { *os << c.name; }

const level5_case level5_cases[] = {{"loss20", 20, 21}, {"loss50", 50, 22}};

class Level5UnderLoss : public ::testing::TestWithParam<level5_case> {};

// IXOTCP_LAB_COUNT shortens the runs (the sanitizer builds run them with a few
// hundred messages); 2000 otherwise.
int level5_count() {
    const char* v = std::getenv("IXOTCP_LAB_COUNT");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 2000;
}

TEST_P(Level5UnderLoss, NothingLostSilentlyAndEveryGapCounted) {
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";
    const level5_case& c = GetParam();
    const int count = level5_count();
    lab_run r = run_ixolab(std::string("level5-") + c.name, 5, c.loss, count, 2000, c.seed);
    ASSERT_TRUE(r.ok) << r.output;
    // The check holds every level-5 rule: each message not given up delivered
    // once and in order, none lost silently, delivered + gaps = sent - trailing.
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
    EXPECT_EQ(r.stats.sent, count);
    EXPECT_EQ(r.stats.lost_silently + r.stats.lost_at_opening, 0);
    EXPECT_EQ(r.stats.delivered + r.stats.gaps, count - r.stats.given_up_trailing);
    EXPECT_GT(r.stats.given_up, 0) << "the loss was applied";
    EXPECT_EQ(r.server.counters["data_gaps"], static_cast<uint64_t>(r.stats.gaps));
    std::printf("[ figures  ] delivered %d given_up %d (data arrived %d) gaps %d trailing %d sends/msg %.3f\n",
                r.stats.delivered, r.stats.given_up, r.stats.given_up_delivered, r.stats.gaps,
                r.stats.given_up_trailing, 1 + r.stats.resends_per_message);
}

INSTANTIATE_TEST_SUITE_P(Runs, Level5UnderLoss, ::testing::ValuesIn(level5_cases),
                         [](const ::testing::TestParamInfo<level5_case>& i) { return std::string(i.param.name); });

// Level 6 on a channel with no late datagram (the RTO never below 10 ms, as the
// wait cycle of the model's runs above): its outcomes follow level 5's chain, and
// its time per message the time model, from the run's own round trip and base RTO.
TEST(Level6, OutcomesFollowLevel5sChainAndTimeTheModel) {
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";
    const int loss = 20;
    lab_run r = run_ixolab("level6", 6, loss, kCount, kTimeout, 16, {"--rto-floor", "10000"});
    ASSERT_TRUE(r.ok) << r.output;
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
    model_result m;
    ASSERT_TRUE(model_outcomes_level6(loss / 100.0, kCount, &m));
    ASSERT_GT(r.client.base_rto_us, 0) << "the client reports its RTO at its base";
    model_figure time;
    ASSERT_TRUE(model_time_adaptive(loss / 100.0, kCount, {first_try_us(r.client), r.client.base_rto_us, 2.0 * kTimeout},
                                    &time));
    ASSERT_GT(time.sd, 0);
    std::vector<figure_check> figures = outcome_figures(r, m);
    figures.push_back({"us per message", r.stats.us_per_message, time});
    expect_within_four_sd(figures);
    EXPECT_GT(r.client.counters["rtt_samples"], 0u);
    EXPECT_EQ(r.client.counters["rto_min_us"], 10000u);
    EXPECT_EQ(r.client.counters["rto_max_us"], 20000u);  // doubled to the ceiling, twice the timeout
}

// ---- level 7 on a bottleneck ----

// The data's direction at 1000 datagrams a second: a data datagram takes
// t = 1 ms. The RTO never below 50 ms, far above the round trip, so that no
// timer fires early.
const int kRate = 1000, kWindowTimeout = 100000, kWindowRtoFloor = 50000;
const double kTxUs = 1e6 / kRate;

std::vector<std::string> window_options(int window, const char* mode, int delay_us, int rto_floor_us = kWindowRtoFloor) {
    return {"--window", std::to_string(window), "--mode", mode, "--client-rate", std::to_string(kRate) + "/s",
            "--delay", std::to_string(delay_us), "--rto-floor", std::to_string(rto_floor_us)};
}

// The client's data phase (first data send to last ACK read), in µs; -1 unreadable.
double data_span_us(const lab_run& r) {
    event_log client;
    std::string err;
    int64_t from = 0, to = 0;
    if (!read_event_log(r.dir + "/client.ev", &client, &err) || !data_phase(client, &from, &to)) return -1;
    return static_cast<double>(to - from);
}

// How late, on the mean, the datagrams of `from` reached the other side past
// the time the link gives (µs; -1 unreadable): in order, each leaves when the
// link is free after t (none with no rate) and arrives D later. With nothing
// lost, the k-th send is the k-th datagram the channel held. What the machine
// adds (a late wake-up, the loopback's own time) and no rule of the engine.
double arrival_lateness_us(const event_log& from, const event_log& to, double tx_us, int delay_us) {
    const std::vector<long> arrival = match_arrivals(from, to);
    std::vector<int64_t> handed;
    for (const layer_event& e : from.datagrams)
        if (e.kind == IXO_EVENT_DELAYED) handed.push_back(e.t_us);
    std::vector<double> due;
    double link_free = -1e18;
    for (int64_t h : handed) {
        link_free = std::max(link_free, static_cast<double>(h)) + tx_us;
        due.push_back(link_free + delay_us);
    }
    double sum = 0;
    size_t k = 0, n = 0;
    for (size_t i = 0; i < from.datagrams.size(); i++) {
        if (from.datagrams[i].kind != IXO_EVENT_SENT) continue;
        if (k < due.size() && arrival[i] >= 0) {
            sum += static_cast<double>(to.datagrams[static_cast<size_t>(arrival[i])].t_us) - due[k];
            n++;
        }
        k++;
    }
    return n > 0 ? sum / static_cast<double>(n) : -1;
}

// How long a side took to answer what it read, on the mean (µs): from each
// reception to the datagram it handed next, when that came before its next
// reception. The engine's own work, and the wake-up the machine gives it.
double reaction_us(const event_log& log) {
    double sum = 0;
    size_t n = 0;
    int64_t read_at = -1;
    for (const layer_event& e : log.datagrams) {
        if (e.kind == IXO_EVENT_RECEIVED) read_at = e.t_us;
        if (e.kind == IXO_EVENT_DELAYED && read_at >= 0) {
            sum += static_cast<double>(e.t_us - read_at);
            n++;
            read_at = -1;
        }
    }
    return n > 0 ? sum / static_cast<double>(n) : 0;
}

// What a round trip took past the link's time: the data's lateness and the
// ACKs', and each side's answer.
double round_trip_lateness_us(const lab_run& r, int delay_us) {
    event_log client, server;
    std::string err;
    if (!read_event_log(r.dir + "/client.ev", &client, &err) || !read_event_log(r.dir + "/server.ev", &server, &err))
        return -1;
    const double data = arrival_lateness_us(client, server, kTxUs, delay_us);
    const double acks = arrival_lateness_us(server, client, 0, delay_us);
    return data < 0 || acks < 0 ? -1 : data + acks + reaction_us(client) + reaction_us(server);
}

struct knee_case {
    const char* mode;
    int window, count;  // the count keeps the last round trip a small share of the run
};

void PrintTo(const knee_case& c, std::ostream* os) { *os << c.mode << "_w" << c.window; }

// 40 ms each way: a = 40, the knee at W = 81, where every µs a round trip
// takes past 2D + t is lost from the link: a large a keeps a loaded machine's
// ms a small share of it (at a = 16 one below the knee once measured 5.5 % low).
// W = 1, one below the knee, the knee and twice it, in both modes. At twice the
// knee a round trip is about 162 ms, half of it in the queue: a timeout and an
// RTO floor of 300 ms keep every timer above it.
const int kKneeDelayUs = 40000, kKneeTimeout = 300000;
const double kA = kKneeDelayUs / kTxUs;
const knee_case knee_cases[] = {
    {"gbn", 1, 60}, {"gbn", 80, 6000}, {"gbn", 81, 6000}, {"gbn", 162, 6000},
    {"sr", 1, 60},  {"sr", 80, 6000},  {"sr", 81, 6000},  {"sr", 162, 6000},
};

class WindowUtilisation : public ::testing::TestWithParam<knee_case> {};

// At no loss a window fills the link up to W = 1 + 2a and no further.
TEST_P(WindowUtilisation, WithinFivePercentOfTheBandwidthDelayBound) {
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";
    const knee_case& c = GetParam();
    const std::string name = std::string("knee-") + c.mode + "-" + std::to_string(c.window);
    // The bound assumes the round trip the link gives. One that took more than
    // 2.5 % of 2D + t longer on the mean, half the room, most often a busy
    // machine's late wake-ups: the run goes again, same seed, at most twice
    // more, and the last run is judged whatever it took.
    lab_run r;
    double late = 0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        r = run_ixolab(name, 7, 0, c.count, kKneeTimeout, 41, window_options(c.window, c.mode, kKneeDelayUs, kKneeTimeout));
        late = round_trip_lateness_us(r, kKneeDelayUs);
        if (!r.ok || late <= 0.025 * (1 + 2 * kA) * kTxUs) break;
        std::printf("[ slow     ] run %d of %s: a round trip %.0f us late\n", attempt, name.c_str(), late);
    }
    ASSERT_TRUE(r.ok) << r.output;
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
    ASSERT_EQ(r.stats.delivered, c.count);
    const double span = data_span_us(r);
    ASSERT_GT(span, 0) << "no data phase in " << r.dir;
    const double measured = c.count * kTxUs / span;
    const double bound = std::min(1.0, c.window / (1 + 2 * kA));
    std::printf("[ figures  ] %s W %d: utilisation %.4f, bound %.4f; a round trip %.0f us late\n", c.mode,
                c.window, measured, bound, late);
    EXPECT_NEAR(measured, bound, 0.05 * bound);
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowUtilisation, ::testing::ValuesIn(knee_cases),
                         [](const ::testing::TestParamInfo<knee_case>& i) {
                             return std::string(i.param.mode) + "_w" + std::to_string(i.param.window);
                         });

struct window_loss_case {
    const char* mode;
    int window;
    unsigned seed;
};

std::string window_loss_name(const window_loss_case& c) {
    return std::string(c.mode) + "_w" + std::to_string(c.window) + "_seed" + std::to_string(c.seed);
}

void PrintTo(const window_loss_case& c, std::ostream* os) { *os << window_loss_name(c); }

// Below the knee, and above it, where each go-back fills the queue.
const window_loss_case window_loss_cases[] = {{"gbn", 8, 51}, {"gbn", 8, 52}, {"sr", 8, 53}, {"sr", 8, 54},
                                              {"gbn", 16, 55}, {"sr", 16, 56}};

class WindowModelAgreement : public ::testing::TestWithParam<window_loss_case> {};

// 10 % of the data lost, no ACK: each figure of a run within four standard
// errors of the simulation of the window's rules.
TEST_P(WindowModelAgreement, EachFigureWithinFourStandardErrors) {
    if (!own_netns_possible()) GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";
    const window_loss_case& c = GetParam();
    // 4 ms each way: a = 4, the knee at 9.
    const int count = 400, window = c.window, loss = 10, kDelayUs = 4000;
    std::vector<std::string> options = window_options(window, c.mode, kDelayUs);
    options.insert(options.end(), {"--client-loss", std::to_string(loss)});
    lab_run r = run_ixolab("window-" + window_loss_name(c), 7, 0, count,
                           kWindowTimeout, c.seed, options);
    ASSERT_TRUE(r.ok) << r.output;
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
    const double span = data_span_us(r);
    ASSERT_GT(span, 0) << "no data phase in " << r.dir;

    model_channel mc;
    mc.data.rate = kRate;
    mc.data.delay_us = mc.reply.delay_us = kDelayUs;
    mc.data.loss = loss / 100.0;
    window_settings w;
    w.window = window;
    w.mode = std::string(c.mode) == "gbn" ? WINDOW_GO_BACK_N : WINDOW_SELECTIVE_REPEAT;
    w.first_rto_us = kWindowTimeout;
    w.rto_floor_us = kWindowRtoFloor;
    w.rto_ceiling_us = 2.0 * kWindowTimeout;
    window_result m;
    ASSERT_TRUE(model_simulate_window(mc, w, count, 200, 1, &m));

    long sends = 0;
    for (const sent_message& s : r.client.messages) sends += s.sends;
    std::vector<figure_check> figures = {
        {"delivered", static_cast<double>(r.stats.delivered), m.delivered},
        {"given up", static_cast<double>(r.stats.given_up), m.given_up},
        {"gaps", static_cast<double>(r.stats.gaps), m.gaps},
        {"sends per message", static_cast<double>(sends) / count, m.sends_per_message},
        {"us per message", span / count, m.us_per_message},
    };
    for (const figure_check& f : figures)
        std::printf("[ figures  ] %s: measured %.4f, simulated %.4f (sd %.4f)\n", f.name.c_str(), f.measured,
                    f.model.mean, f.model.sd);
    expect_within_four_sd(figures);
    EXPECT_GT(r.stats.given_up, 0) << "the channel lost something";
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowModelAgreement, ::testing::ValuesIn(window_loss_cases),
                         [](const ::testing::TestParamInfo<window_loss_case>& i) { return window_loss_name(i.param); });

}  // namespace
