// The files a sweep writes: points.csv read back as it was written (what
// --resume keeps), the warning that names the points with late replies, and
// the gnuplot script for a grid of one loss value and for levels without 2;
// and a sweep along one channel parameter: its column, its summary and model
// over the parameter, and its figures of order and of bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "lab_model.h"
#include "scratch_dir.h"
#include "sweep.h"
#include "vary.h"

namespace {

sweep_row row(int level, int loss, unsigned seed, int late) {
    sweep_row r;
    r.level = level;
    r.loss = loss;
    r.seed = seed;
    r.count = 100;
    r.delivered = 93;
    r.given_up = 7;
    r.silent = 2;
    r.gaps = 5;
    r.sends = 4000000000LL;
    r.data_resent = 12;
    r.ms_per_message = 2.2806;
    r.wall_s = 0.476;
    r.late = late;
    return r;
}

TEST(PointsCsv, ReadsBackWhatItWrote) {
    const std::string dir = scratch_dir("points-csv");
    const std::vector<sweep_row> rows = {row(5, 20, 2, 3), row(4, 0, 1, -1)};
    const std::string text = points_csv(rows);
    ASSERT_EQ(text.substr(0, text.find('\n')),
              "level,loss,seed,count,delivered,given_up,silent,sends,data_resent,ms_per_message,wall_s,gaps,late,"
              "delivered_twice,out_of_order,corrupted");
    std::ofstream(dir + "/points.csv") << text;
    std::vector<sweep_row> back;
    std::string why;
    ASSERT_TRUE(read_points_csv(dir + "/points.csv", &back, &why)) << why;
    EXPECT_EQ(points_csv(back), text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].level, 4) << "sorted by level, loss and seed";
    EXPECT_EQ(back[1].sends, 4000000000LL);
    EXPECT_EQ(back[1].late, 3);
}

// Level 7's columns after the others: its mode by name, "-" below it.
TEST(PointsCsv, LevelSevensColumnsReadBack) {
    const std::string dir = scratch_dir("points-csv-window");
    sweep_row w = row(7, 5, 1, 0);
    w.mode = 0;
    w.window = 16;
    w.utilisation = 0.875;
    w.x = 16;
    const std::string text = points_csv({w, row(6, 5, 1, 0)}, "", true);
    ASSERT_EQ(text.substr(0, text.find('\n')).substr(text.find(",corrupted")), ",corrupted,mode,window,utilisation");
    EXPECT_NE(text.find(",-,0,0.000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find(",gbn,16,0.875000\n"), std::string::npos) << text;
    std::ofstream(dir + "/points.csv") << text;
    std::vector<sweep_row> back;
    std::string why;
    ASSERT_TRUE(read_points_csv(dir + "/points.csv", &back, &why, "", true)) << why;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].mode, 0);
    EXPECT_EQ(back[1].window, 16);
    EXPECT_DOUBLE_EQ(back[1].utilisation, 0.875);
    EXPECT_EQ(back[0].mode, -1);
    std::string bad = text;
    bad.replace(bad.find(",gbn,"), 5, ",go-back,");
    std::ofstream(dir + "/points.csv") << bad;
    EXPECT_FALSE(read_points_csv(dir + "/points.csv", &back, &why, "", true));
    EXPECT_NE(why.find("points.csv:3: bad row"), std::string::npos) << why;
    EXPECT_FALSE(read_points_csv(dir + "/points.csv", &back, &why)) << "a plain sweep has no such columns";
}

TEST(PointsCsv, RefusesOtherColumnsAndBadRows) {
    const std::string dir = scratch_dir("points-csv-bad");
    const std::string header = points_csv({}).substr(0, points_csv({}).size() - 1);
    const std::string good = points_csv({row(4, 10, 1, 0)});
    const std::string good_row = good.substr(good.find('\n') + 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"level,loss,seed\n4,0,1\n", "other columns"},
        {header + "\n4,10,1\n", "points.csv:2: bad row"},
        {header + "\n" + good_row.substr(0, good_row.size() - 2) + "x\n", "points.csv:2: bad row"},
    };
    for (const auto& [text, message] : cases) {
        std::ofstream(dir + "/points.csv") << text;
        std::vector<sweep_row> back;
        std::string why;
        EXPECT_FALSE(read_points_csv(dir + "/points.csv", &back, &why)) << text;
        EXPECT_NE(why.find(message), std::string::npos) << why;
    }
}

TEST(LateWarning, NamesEachPointAndItsSeeds) {
    EXPECT_EQ(late_warning({row(4, 0, 1, 0), row(4, 0, 2, -1)}), "");
    const std::string w = late_warning({row(4, 0, 1, 3), row(4, 0, 2, 0), row(4, 0, 3, 1), row(2, 20, 1, 40)});
    EXPECT_NE(w.find("late replies in 3 runs"), std::string::npos) << w;
    EXPECT_NE(w.find("  level 2 loss 20: seed 1: 40\n"), std::string::npos) << w;
    EXPECT_NE(w.find("  level 4 loss 0: seed 1: 3, seed 3: 1\n"), std::string::npos) << w;
    EXPECT_LT(w.find("level 2 loss 20"), w.find("level 4 loss 0"));
    EXPECT_NE(late_warning({row(5, 10, 2, 1)}).find("late replies in 1 run ("), std::string::npos);
}

// The lines of the script that draw one figure's PNG.
std::string figure_of(const std::string& script, const std::string& name) {
    size_t at = script.find("set output '" + name + ".png.tmp'");
    return at == std::string::npos ? "" : script.substr(at, script.find("unset output", at) - at);
}

TEST(PlotScript, OneLossValueGetsARangeAndModelPoints) {
    const std::string s = plot_script({4, 5}, {20}, true, 100, 2000);
    EXPECT_NE(s.find("set xrange [15:25]"), std::string::npos) << s;
    const std::string d = figure_of(s, "delivered");
    ASSERT_FALSE(d.empty()) << s;
    EXPECT_NE(d.find("'model.dat' index 0 using 1:2 with points"), std::string::npos) << d;
    EXPECT_EQ(d.find("with lines"), std::string::npos) << "a line through one point draws nothing";
}

TEST(PlotScript, TheKeyTellsModelFromMeasurement) {
    const std::string s = plot_script({3, 4, 5}, {0, 10, 20}, true, 100, 2000);
    const std::string lost = figure_of(s, "lost");
    ASSERT_FALSE(lost.empty()) << s;
    for (const char* entry : {"title 'model given up'", "title 'model lost silently'", "title 'model gaps'"})
        EXPECT_NE(lost.find(entry), std::string::npos) << entry;
    EXPECT_NE(lost.find("using ($1+(-1.000000)*0.800000):8:9:10 with yerrorbars"), std::string::npos)
        << "measured: points with min-max bars, set aside by level\n"
        << lost;
    EXPECT_EQ(lost.find("linespoints"), std::string::npos) << "measured points are not joined like the model";
    const std::string ms = figure_of(s, "ms");
    EXPECT_EQ(ms.find("floor"), ms.rfind("floor")) << "the floor named once\n" << ms;
    EXPECT_NE(ms.find("levels 3, 4 and 5 coincide in the model"), std::string::npos) << ms;
    EXPECT_EQ(figure_of(s, "sends").find("1/(1-p)"), std::string::npos) << "level 2's curve without level 2";
    EXPECT_NE(figure_of(plot_script({2, 4}, {0, 10}, true, 100, 2000), "sends").find("level 2 expected: 1/(1-p)^2"),
              std::string::npos);
}

}  // namespace

// ---- a sweep along one channel parameter (--vary) ----

namespace {

sweep_axis delay_axis() {
    sweep_axis a;
    a.name = "server-delay";
    a.xs = a.model_xs = {0, 1000, 3000};
    a.scale = 2000;
    a.label = "server-delay / timeout";
    a.channel = true;
    a.predict = [](int level, double x, model_result* m) {
        model_channel c;
        c.reply.delay_us = x;
        return model_simulate(level, c, 50, 2000, 5, 1, m);
    };
    return a;
}

}  // namespace

TEST(VariedSweep, PointsCarryTheParameterUnderItsName) {
    const std::string dir = scratch_dir("points-csv-varied");
    sweep_row a = row(4, 0, 1, 0), b = row(4, 0, 1, 2);
    a.x = 1500;
    b.x = 250.5;
    const std::string text = points_csv({a, b}, "server-delay");
    ASSERT_EQ(text.substr(0, text.find('\n')), points_csv({}).substr(0, points_csv({}).find('\n')) + ",server-delay");
    EXPECT_LT(text.find(",250.5\n"), text.find(",1500\n")) << "sorted by the parameter within a level\n" << text;
    std::ofstream(dir + "/points.csv") << text;
    std::vector<sweep_row> back;
    std::string why;
    ASSERT_TRUE(read_points_csv(dir + "/points.csv", &back, &why, "server-delay")) << why;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].x, 1500);
    EXPECT_FALSE(read_points_csv(dir + "/points.csv", &back, &why)) << "a plain sweep's columns are other";
    EXPECT_FALSE(read_points_csv(dir + "/points.csv", &back, &why, "client-delay"));
}

TEST(VariedSweep, SummaryAndModelGoAlongTheParameterOverTheTimeout) {
    const sweep_axis axis = delay_axis();
    sweep_row a = row(4, 0, 1, 0), b = row(4, 0, 2, 0), c = row(4, 0, 1, 0);
    a.x = b.x = 3000;
    c.x = 1000;
    b.delivered_twice = 10;
    const std::string summary = summary_dat({4}, {a, b, c}, axis);
    // One line per point, by x over the timeout: 0.5 then 1.5; then the twice share's mean, min and max.
    const size_t half = summary.find("\n0.5 "), late = summary.find("\n1.5 ");
    ASSERT_NE(half, std::string::npos) << summary;
    ASSERT_NE(late, std::string::npos) << summary;
    EXPECT_LT(half, late);
    const std::string line = summary.substr(late + 1, summary.find('\n', late + 1) - late - 1);
    EXPECT_NE(line.find(" 0.050000 0.000000 0.100000 "), std::string::npos) << "delivered twice: 0 and 10 of 100\n"
                                                                          << line;
    std::string csv, dat;
    EXPECT_EQ(model_tables({4}, axis, 50, 2000, sweep_timer{}, &csv, &dat), 3);
    EXPECT_EQ(csv.rfind("level,server-delay,count,", 0), 0u) << csv;
    EXPECT_NE(csv.find(",simulated\n"), std::string::npos) << csv;
    EXPECT_NE(dat.find("\n1.5 "), std::string::npos) << dat;
}

TEST(VariedSweep, FiguresOfOrderAndOfBursts) {
    sweep_axis axis = delay_axis();
    const std::vector<std::string> figures = sweep_figures({4, 5}, &axis);
    EXPECT_NE(std::find(figures.begin(), figures.end(), "order"), figures.end());
    EXPECT_NE(std::find(figures.begin(), figures.end(), "resends"), figures.end()) << "against a delay";
    const std::string s = plot_script({4, 5}, axis, true, 50, 2000);
    EXPECT_NE(s.find("set xlabel 'server-delay / timeout'"), std::string::npos) << s;
    const std::string order = figure_of(s, "order");
    ASSERT_FALSE(order.empty()) << s;
    // Two panels: the delivered share, then what came twice and late, model beside each.
    EXPECT_NE(order.find("set multiplot layout 2,1"), std::string::npos) << order;
    EXPECT_NE(order.find("'model.dat' index 0 using 1:2 "), std::string::npos) << order;
    EXPECT_NE(order.find("'summary.dat' index 1 using"), std::string::npos) << order;
    EXPECT_NE(order.find(":20:21:22 with yerrorbars"), std::string::npos) << order;
    EXPECT_NE(order.find("'model.dat' index 0 using 1:9 "), std::string::npos) << order;
    EXPECT_EQ(figure_of(s, "bursts"), "");
    // Re-sends per message, measured and simulated, beside the give-ups.
    const std::string resends = figure_of(s, "resends");
    EXPECT_NE(resends.find(":29:30:31 with yerrorbars"), std::string::npos) << resends;
    EXPECT_NE(resends.find("'model.dat' index 1 using 1:11 "), std::string::npos) << resends;
    EXPECT_NE(resends.find("title 'level 5 given up'"), std::string::npos) << resends;

    sweep_axis bursts;
    bursts.name = "burst-length";
    bursts.xs = bursts.model_xs = {1, 4, 8};
    bursts.channel = true;
    bursts.burst_loss = 20;
    const std::string b = figure_of(plot_script({2, 4}, bursts, false, 1000, 2000), "bursts");
    ASSERT_FALSE(b.empty());
    // Independent loss at the same mean, from the chain, for level 4 (level 2 gives nothing up).
    model_result m;
    ASSERT_TRUE(model_compute(4, 0.2, 1000, &m));
    EXPECT_NE(b.find(vary_value_text(m.given_up.mean / 1000) + " with lines"), std::string::npos) << b;
    EXPECT_EQ(b.find("level 2 independent"), std::string::npos) << b;
    EXPECT_NE(plot_script({4}, bursts, false, 1000, 2000).find("set arrow 1 from 1.25, graph 0"), std::string::npos)
        << "bursts of 1/(1-L) datagrams are independent loss";
}

// Beside a level-7 run: the utilisation measured over its data phase, against
// the simulation's, then the textbook's bound and the simulation, each named.
TEST(WindowBesideRun, MeasuresOverTheDataPhaseAndSaysWhichIsWhich) {
    model_channel c;
    c.data.rate = 1000;  // t = 1 ms
    c.data.delay_us = c.reply.delay_us = 4000;
    window_settings w;
    w.window = 4;
    w.first_rto_us = 100000;
    w.rto_floor_us = 50000;
    w.rto_ceiling_us = 200000;
    window_prediction p;
    ASSERT_TRUE(lab_window_predict(c, w, 100, 4, 1, &p));
    EXPECT_DOUBLE_EQ(p.a, 4);
    EXPECT_DOUBLE_EQ(measured_utilisation(p, 100, 250000), 0.4);  // 100 messages of 1 ms in 250 ms
    const std::string text = window_beside_run(p, 100, 250000);
    for (const char* says : {"utilisation: measured 0.4000 (100 delivered in 250.000 ms", "simulated 0.4386, sd 0.0000",
                             "textbook: Stallings' fully reliable bound", "selective repeat     U = 0.4444 (W = 4)",
                             "simulation: this protocol's rules"})
        EXPECT_NE(text.find(says), std::string::npos) << says << " in\n" << text;
    // No loss: 25 windows of 4, 9 ms each but the last, 4 + 8 ms: every run alike.
    EXPECT_NEAR(p.sim.utilisation.mean, 100.0 / (24 * 9 + 4 + 8), 1e-9);
    c.data.rate = 0;
    ASSERT_TRUE(lab_window_predict(c, w, 10, 2, 1, &p));
    EXPECT_EQ(measured_utilisation(p, 10, 1000), 0);
    EXPECT_NE(window_beside_run(p, 10, 1000).find("none measured"), std::string::npos);
}
