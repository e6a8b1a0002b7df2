// The files a sweep writes: points.csv read back as it was written (what
// --resume keeps), the warning that names the points with late replies, and
// the gnuplot script for a grid of one loss value and for levels without 2.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "sweep.h"

namespace {

// Only the level, loss, seed and late count differ between rows; the other figures are fixed and
// fit together: 93 delivered and 7 given up make the count of 100. Members not set here, such as x
// and delivered_twice, keep the defaults of sweep_row until a test changes them.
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
    // Above 2147483647, the largest 32-bit signed value, so a writer or reader that narrowed this
    // column would fail the round trip.
    r.sends = 4000000000LL;
    r.data_resent = 12;
    r.ms_per_message = 2.2806;
    r.wall_s = 0.476;
    r.late = late;
    return r;
}

// The rows go in with level 5 first, so the order read back shows the sorting. Writing the rows
// that were read and comparing the two texts covers every column at once, and compares the
// fractions as they are printed, not bit for bit.
TEST(PointsCsv, ReadsBackWhatItWrote) {
    const std::string dir = scratch_dir("points-csv");
    const std::vector<sweep_row> rows = {row(5, 20, 2, 3), row(4, 0, 1, -1)};
    const std::string text = points_csv(rows);
    ASSERT_EQ(text.substr(0, text.find('\n')),
              "level,loss,seed,count,delivered,given_up,silent,sends,data_resent,ms_per_message,wall_s,gaps,late,"
              "delivered_twice,out_of_order,corrupted");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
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

TEST(PointsCsv, RefusesOtherColumnsAndBadRows) {
    const std::string dir = scratch_dir("points-csv-bad");
    const std::string header = points_csv({}).substr(0, points_csv({}).size() - 1);
    const std::string good = points_csv({row(4, 10, 1, 0)});
    // The row keeps its newline. The last case drops that newline and the character before it and
    // puts an x there, so the number of columns stays right and only the last value is bad.
    const std::string good_row = good.substr(good.find('\n') + 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"level,loss,seed\n4,0,1\n", "other columns"},
        {header + "\n4,10,1\n", "points.csv:2: bad row"},
        {header + "\n" + good_row.substr(0, good_row.size() - 2) + "x\n", "points.csv:2: bad row"},
    };
    // Each case overwrites the same file, since opening an ofstream truncates it, and starts with
    // an empty vector and message, so nothing carries over from the case before.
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
}

// The lines of the script that draw one figure's PNG.
std::string figure_of(const std::string& script, const std::string& name) {
    // The text runs from the figure's "set output" up to the next "unset output". A figure that is
    // not in the script gives an empty string, in which nothing can be found, so tests that look
    // for something absent first assert that the text is not empty.
    size_t at = script.find("set output '" + name + ".png.tmp'");
    return at == std::string::npos ? "" : script.substr(at, script.find("unset output", at) - at);
}

TEST(PlotScript, OneLossValueGetsARangeAndModelPoints) {
    const std::string s = plot_script({4, 5}, {20}, true, 100, 2000);
    // A single loss value spans no width, so the range is opened by 5 on either side: 20 gives 15
    // to 25.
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
    // With three levels one is shifted by -1 times 0.8, so its point for loss 10 stands at 9.2 and
    // its bar does not cover the others. Columns 8, 9 and 10 are the mean, the minimum and the
    // maximum, in the order yerrorbars takes them.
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
