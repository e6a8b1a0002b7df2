// ixolab view on bad input: every fault of mutations.json (the table the
// browser harness's own validator refuses too), a file that is not JSON-SEQ,
// one cut short, one with a record that is not JSON; each gets a message that
// names the record and exit status 1, and no page, not even half of one. And the
// page of the fixture: the exchange's text only inside the data block, escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "json_schema.h"
#include "program.h"
#include "qlog.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// A file that can't be opened gives an empty string and no error, so callers that depend on the
// content must check it. Binary mode keeps every byte as written, which the record splitting and
// the comparison of whole files need.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string fixture = IXOTCP_VIEW_SOURCE "/fixture.qlog";

struct outcome {
    int status;
    std::string output;
};

// Runs the command as a separate process, so the tests see just what a user sees: exit status and
// output. The wait is checked with EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value.
outcome view(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {IXOLAB, "view"};
    argv.insert(argv.end(), args.begin(), args.end());
    program p(argv);
    EXPECT_TRUE(p.wait_exit(30s));
    // A run that did not exit normally becomes -1, which matches none of the statuses the tests
    // expect (0, 1 and 2).
    return {p.exited_normally() ? p.exit_code() : -1, p.output()};
}

// The records of a JSON-SEQ text, each without its RS and newline.
std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find('\x1e', at)) != std::string::npos) {
        size_t end = text.find('\x1e', at + 1);
        // The length leaves out the RS and the last byte before the next RS, taken to be the
        // newline without a look. For "\x1e{}\n\x1e", at is 0 and end is 4, so 4 - 0 - 2 = 2
        // bytes: "{}". Every record must therefore end in a newline.
        out.push_back(text.substr(at + 1, (end == std::string::npos ? text.size() : end) - at - 2));
        at++;
    }
    return out;
}

// The inverse of records(): a well-formed log split and joined comes back byte for byte.
std::string join(const std::vector<std::string>& rs) {
    std::string t;
    for (const std::string& r : rs) t += "\x1e" + r + "\n";
    return t;
}

// Finds the first member with this key, or appends one. Use the pointer before anything else is
// added to the same object, since growth may move its members.
json_value* member(json_value* v, const std::string& key) {
    for (auto& [k, m] : v->members)
        if (k == key) return &m;
    v->members.emplace_back(key, json_object());
    return &v->members.back().second;
}

TEST(view, TheSchemaUsesOnlyWhatTheValidatorKnows) {
    std::string err;
    ASSERT_EQ(qlog_schema().kind, json_value::object_v);
    EXPECT_TRUE(json_schema_supported(qlog_schema(), &err)) << err;
    json_value v;
    // The counter-check: a keyword outside the supported set must be refused and named, or the
    // check above would prove nothing.
    ASSERT_TRUE(json_parse(R"({"type": "object", "if": {}})", &v, &err));
    EXPECT_FALSE(json_schema_supported(v, &err));
    EXPECT_NE(err.find("if"), std::string::npos);
}

TEST(view, TheFixtureMakesAPageWithItsTextEscaped) {
    std::string dir = scratch_dir("view-fixture");
    outcome r = view({fixture, "--out", dir + "/f.html"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string page = read_file(dir + "/f.html");
    // The payload "<script>alert('payload')</script> & <b>bold</b>" only as escapes.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<b>bold"), std::string::npos);
    EXPECT_NE(page.find("\\u003cscript\\u003ealert('payload')\\u003c/script\\u003e \\u0026 \\u003cb\\u003ebold"),
              std::string::npos);
    size_t scripts = 0;
    // The search leaves the tag open, so script tags with attributes count too.
    for (size_t at = 0; (at = page.find("<script", at)) != std::string::npos; at++) scripts++;
    EXPECT_EQ(scripts, 2u);
    EXPECT_EQ(page.find("__IXOTCP_DATA__"), std::string::npos);
    EXPECT_EQ(page.find("__SCRIPT_SHA256__"), std::string::npos);
    // This policy blocks whatever it does not list, and an inline script runs only if its hash
    // matches. Only the start of the hash source is checked here, not its value.
    EXPECT_NE(page.find("default-src 'none'; script-src 'sha256-"), std::string::npos);
}

TEST(view, EveryFaultOfTheTableIsRefusedWithItsRecord) {
    std::string dir = scratch_dir("view-faults");
    json_value table;
    std::string err;
    ASSERT_TRUE(json_parse(read_file(IXOTCP_VIEW_SOURCE "/mutations.json"), &table, &err)) << err;
    const std::vector<std::string> original = records(read_file(fixture));
    ASSERT_GT(original.size(), 40u);
    int n = 0;
    for (const json_value& c : table.find("cases")->items) {
        SCOPED_TRACE(c.find("name")->text);
        // Records are counted from 1 in the table and in the messages, hence the record - 1 below.
        size_t record = static_cast<size_t>(c.find("record")->number);
        json_value r;
        ASSERT_TRUE(json_parse(original.at(record - 1), &r, &err)) << err;
        json_value* at = &r;
        const std::vector<json_value>& path = c.find("path")->items;
        // Stops one name early: for a path a, b, c it walks to b, and c is then deleted or set
        // there. The path needs at least one name.
        for (size_t k = 0; k + 1 < path.size(); k++) at = member(at, path[k].text);
        const std::string& last = path.back().text;
        // The presence of "delete" decides, whatever its value; a case without it must carry
        // "value".
        if (c.find("delete") != nullptr) {
            std::erase_if(at->members, [&](const auto& m) { return m.first == last; });
        } else {
            *member(at, last) = *c.find("value");
        }
        // A fresh copy for each case, so that a log holds exactly one fault.
        std::vector<std::string> changed = original;
        changed[record - 1].clear();
        json_write(r, &changed[record - 1]);
        std::string log = dir + "/fault" + std::to_string(++n) + ".qlog", page = dir + "/fault.html";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the log before the command reads it.
        std::ofstream(log, std::ios::binary) << join(changed);
        outcome o = view({log, "--out", page});
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_NE(o.output.find("record " + std::to_string(record)), std::string::npos) << o.output;
        EXPECT_NE(o.output.find(c.find("says")->text), std::string::npos) << o.output;
        EXPECT_FALSE(std::filesystem::exists(page));
        EXPECT_FALSE(std::filesystem::exists(page + ".tmp"));
    }
}

TEST(view, LogsThatAreNotWholeJsonSeqAreRefused) {
    std::string dir = scratch_dir("view-bad");
    const std::string text = read_file(fixture);
    const std::vector<std::string> rs = records(text);
    struct bad_case {
        const char* name;
        std::string text;
        const char* says;
    };
    // The texts are built from the fixture's first three records, so one fault stands alone: rs[0]
    // is the header, and the broken record comes third, hence "record 3".
    const bad_case cases[] = {
        {"empty", "", "empty"},
        {"plain JSON", rs[0] + "\n", "not a JSON-SEQ event log"},
        {"the old text form", "ev 12 sent 00\n", "not a JSON-SEQ event log"},
        {"cut at the end of a record", text.substr(0, text.size() - 1), "truncated"},
        {"cut inside a record", text.substr(0, text.size() - 40), "truncated"},
        {"a record that is not JSON", join({rs[0], rs[1], "{\"time\": 1,"}), "record 3 is not JSON"},
        {"no header", join({rs[1], rs[2]}), "record 1 is not the header"},
        {"two headers", join({rs[0], rs[0]}), "record 2 is a second header"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = dir + "/bad.qlog", page = dir + "/bad.html";
        std::ofstream(log, std::ios::binary) << c.text;
        outcome o = view({log, "--out", page});
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
        EXPECT_FALSE(std::filesystem::exists(page));
    }
}

TEST(view, BadUsageIsStatusTwoBeforeTheLogIsRead) {
    std::string dir = scratch_dir("view-usage");
    // Apart from the last two, the cases that name a log name a good one, so the refusal must come
    // from the other arguments.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {fixture},
        {"--out", dir + "/x.html"},
        {fixture, "--out", "/nonexistent-dir/x.html"},
        {fixture, "--out", dir},
        {fixture, "--out", dir + "/x.html", "--colour", "red"},
        // A log that is not there or is a folder is a path the command refuses, as ladder does.
        {dir + "/none.qlog", "--out", dir + "/x.html"},
        {dir, "--out", dir + "/x.html"},
    };
    for (const auto& args : bad) {
        outcome o = view(args);
        EXPECT_EQ(o.status, 2) << o.output;
        EXPECT_NE(o.output.find("ixolab view"), std::string::npos) << o.output;
        EXPECT_FALSE(std::filesystem::exists(dir + "/x.html"));
    }
    EXPECT_EQ(view({"--help"}).status, 0);
    // The page never replaces the log it is made from.
    const std::string log = dir + "/log.qlog";
    // Works on a copy, so a failure can't overwrite the fixture. copy_file throws if the target
    // already exists.
    std::filesystem::copy_file(fixture, log);
    // The second spelling is a different string for the same file, so comparing the two arguments
    // as text would not be enough.
    for (const std::string& out : {log, dir + "/./log.qlog"}) {
        outcome o = view({log, "--out", out});
        EXPECT_EQ(o.status, 2) << o.output;
        EXPECT_NE(o.output.find("the event log and --out are one file"), std::string::npos) << o.output;
    }
    EXPECT_EQ(read_file(log), read_file(fixture));
    outcome missing = view({dir + "/none.qlog", "--out", dir + "/x.html"});
    EXPECT_NE(missing.output.find("cannot read the event log " + dir + "/none.qlog"), std::string::npos)
        << missing.output;
}

}  // namespace
