// The teacher's grading file, the student's text of a result, the Gradescope
// and PrairieLearn files checked against their schemas in the tree, and the
// digests of a plan's results.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "digest.h"
#include "grading.h"
#include "json.h"
#include "json_schema.h"

namespace {

// Reads a schema from the source tree through IXOTCP_SOURCE_DIR, so the working directory of the
// test run does not matter. A file that cannot be opened reads as empty text, which is not JSON,
// so a wrong name shows up as a parse failure carrying that name. The checks are EXPECT because
// gtest's ASSERT macros need a function that returns void.
json_value schema(const char* name) {
    std::ifstream in(std::string(IXOTCP_SOURCE_DIR) + "/lab/conform/schemas/" + name);
    std::ostringstream all;
    all << in.rdbuf();
    json_value v;
    std::string err;
    EXPECT_TRUE(json_parse(all.str(), &v, &err)) << name << ": " << err;
    EXPECT_TRUE(json_schema_supported(v, &err)) << name << ": " << err;
    return v;
}

// Parses a writer's output and holds it to its schema, then hands back the parsed value so that a
// test can look at single fields. Both failures print the whole text.
json_value checked(const std::string& text, const char* schema_name) {
    json_value v;
    std::string err;
    EXPECT_TRUE(json_parse(text, &v, &err)) << err << "\n" << text;
    EXPECT_TRUE(json_schema_check(schema(schema_name), v, &err)) << schema_name << ": " << err << "\n" << text;
    return v;
}

TEST(GradingFile, RefusalsNameTheLine) {
    struct row {
        const char* text;
        int line;
        // A part of the message, not all of it, so a row pins only the words that matter.
        const char* says;
    };
    // A key given twice is reported at its second appearance, even with blank lines between. 1e400
    // is well-formed JSON but beyond the range of a double, so it must be refused and not become
    // infinity; 1000001 is the first whole number over the limit.
    const row rows[] = {
        {"{\n  \"cases\": {\n    \"client-lines\": {},\n    \"client-nope\": {\"points\": 1}\n  }\n}\n", 4, "no case \"client-nope\""},
        {"{\"cases\": {\n\"client-lines\": {\"points\": -1}}}", 2, "points must be a number, 0 or more"},
        {"{\"cases\": {\n\"client-lines\": {\"points\": \"2\"}}}", 2, "points must be a number"},
        {"{\"cases\": {\n\"client-lines\": {\"points\": 1e400}}}", 2, "points must be a number"},
        {"{\"cases\": {\n\"client-lines\": {\"points\": 1000001}}}", 2, "at most 1000000"},
        {"{\"cases\": {\n\n\"server-lines\": {\"visibility\": \"secret\"}}}", 3, "visibility must be"},
        {"{\"cases\": {\n\"server-lines\": {\"point\": 3}}}", 2, "unknown key \"point\""},
        {"{\"cases\": {\"server-lines\": {},\n\"server-lines\": {}}}", 2, "given twice"},
        {"{\"cases\": {\"server-lines\": {\"points\": 1,\n\"points\": 2}}}", 2, "case \"server-lines\": \"points\" given twice"},
        {"{\"cases\": {\"server-lines\": {\"visibility\": \"hidden\", \"points\": 1,\n\n\"visibility\": \"visible\"}}}", 3,
         "\"visibility\" given twice"},
        {"{\"cases\": {\"server-lines\": {}},\n\"cases\": {\"client-lines\": {}}}", 2, "\"cases\" given twice"},
        {"{\n\"cases\": {\n\"server-lines\": {\"points\": 2,}\n}}", 3, "not JSON"},
        {"{\"grades\": {}}", 1, "unknown key \"grades\""},
        {"{\"cases\": {}}", 1, "names no case"},
        {"[]", 1, "not an object"},
    };
    for (const row& r : rows) {
        grading g;
        std::string err;
        EXPECT_FALSE(parse_grading("g.json", r.text, &g, &err)) << r.text;
        EXPECT_EQ(err.rfind("g.json:" + std::to_string(r.line) + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
    }
}

// A key left out takes its default, 1 point and "visible", each independently of the other.
TEST(GradingFile, PointsAndVisibilityWithDefaults) {
    grading g;
    std::string err;
    ASSERT_TRUE(parse_grading("g.json",
                              R"({"cases": {"server-lines": {"points": 2.5, "visibility": "hidden"},
                                  "client-lines": {"visibility": "after_due_date"}, "client-lost-syn": {"points": 0}}})",
                              &g, &err))
        << err;
    ASSERT_EQ(g.cases.size(), 3u);
    EXPECT_EQ(g.cases[0].name, "server-lines");  // the file's order
    EXPECT_EQ(grading_of(g, "server-lines").points, 2.5);
    EXPECT_EQ(grading_of(g, "server-lines").visibility, "hidden");
    EXPECT_EQ(grading_of(g, "client-lines").points, 1);
    EXPECT_EQ(grading_of(g, "client-lines").visibility, "after_due_date");
    // A written 0 must stay 0 and not be taken for a missing value, which would give 1.
    EXPECT_EQ(grading_of(g, "client-lost-syn").points, 0);
    // A case the grading does not list still gets an answer, made of the defaults.
    EXPECT_EQ(grading_of(grading{}, "server-stranger").visibility, "visible");
}

// A class's results: one passed, one failed whose expectation holds the case's
// input, one that could not run; a candidate's bytes that are not UTF-8 and markup.
std::vector<case_result> results() {
    case_result pass, fail, not_run;
    pass.candidate = fail.candidate = not_run.candidate = "bob";
    pass.case_name = "client-lines";
    pass.result = outcome::passed;
    fail.case_name = "server-lines";
    fail.result = outcome::failed;
    // The three strings are what was expected, what was seen and where. The middle one mixes
    // markup, two bytes that can never occur in UTF-8 and a terminal colour sequence.
    fail.failures = {{"message 2 `the secret second line\\n`", "`<b>\xff\xfe\x1b[31m`", "frame 9 at +0.402 s"}};
    // The input is repeated here, so hiding it in failures alone would still let it out through
    // reason.
    fail.reason = "expected message 2 `the secret second line\\n`; seen ...";
    not_run.case_name = "server-stranger";
    not_run.result = outcome::not_run;
    not_run.reason = "no capture";
    return {pass, fail, not_run};
}

TEST(GradingFormats, GradescopeScoresVisibilityAndText) {
    grading g;
    std::string err;
    // "server-stranger" has no points and so counts 1, which makes the total 3 + 2 + 1 = 6. Only
    // "client-lines" passed, hence a score of 3.
    ASSERT_TRUE(parse_grading("g.json", R"({"cases": {"client-lines": {"points": 3}, "server-lines": {"points": 2},
                                            "server-stranger": {"visibility": "after_published"}}})",
                              &g, &err));
    // The braces hold a note, looked for in the output below, and the 12 that comes back as
    // execution_time.
    json_value v = checked(gradescope_json(results(), g, {"graded in a sandbox", 12}), "gradescope-results.schema.json");
    EXPECT_EQ(v.find("score")->number, 3);
    EXPECT_EQ(v.find("execution_time")->number, 12);
    EXPECT_NE(v.find("output")->text.find("1 of 3 case(s) passed: 3 of 6 point(s)."), std::string::npos);
    EXPECT_NE(v.find("output")->text.find("graded in a sandbox"), std::string::npos);
    EXPECT_EQ(v.find("output_format")->text, "text");
    // The tests keep the order of results(): index 0 passed, 1 failed, 2 could not run.
    const auto& tests = v.find("tests")->items;
    ASSERT_EQ(tests.size(), 3u);
    EXPECT_EQ(tests[0].find("status")->text, "passed");
    EXPECT_EQ(tests[0].find("max_score")->number, 3);
    EXPECT_EQ(tests[1].find("status")->text, "failed");
    EXPECT_EQ(tests[1].find("score")->number, 0);
    EXPECT_EQ(tests[2].find("visibility")->text, "after_published");
    const std::string& text = tests[1].find("output")->text;
    // What was expected, what was seen, where, and the scenario in words.
    EXPECT_NE(text.find("expected message 2 `the secret second line"), std::string::npos) << text;
    EXPECT_NE(text.find("at frame 9 at +0.402 s"), std::string::npos) << text;
    // The wording comes from the case table itself, so rewording a case does not break this test.
    EXPECT_NE(text.find(find_case("server-lines")->shows), std::string::npos) << text;
    // No raw escape byte reaches a page; no byte that is not UTF-8 reaches the file.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_TRUE(valid_utf8(text));
    EXPECT_NE(tests[2].find("output")->text.find("Could not run"), std::string::npos);
}

TEST(GradingFormats, HiddenCaseKeepsItsInputFromTheStudent) {
    grading g;
    std::string err;
    ASSERT_TRUE(parse_grading("g.json", R"({"cases": {"server-lines": {"visibility": "hidden"}}})", &g, &err));
    // The search covers the whole file and not one field, so a leak through a summary or a message
    // would fail too. The frame and time must survive, so that the student still learns where it
    // went wrong.
    for (const std::string& file :
         {gradescope_json(results(), g, {}), prairielearn_json(results(), g, {})}) {
        EXPECT_EQ(file.find("secret"), std::string::npos) << file;
        EXPECT_NE(file.find("frame 9 at +0.402 s"), std::string::npos) << file;
    }
    // The same case visible shows it.
    EXPECT_NE(gradescope_json(results(), grading{}, {}).find("secret"), std::string::npos);
}

TEST(GradingFormats, PrairieLearnScoreInUnitRangeAndUngradable) {
    json_value v = checked(prairielearn_json(results(), grading{}, {"note", 1}), "prairielearn-results.schema.json");
    EXPECT_TRUE(v.find("gradable")->boolean);
    // Here the score is a fraction of the possible points, not their sum: with no grading each
    // case counts 1, so one pass of three gives 1/3. That has no exact binary form, hence the
    // tolerance.
    EXPECT_NEAR(v.find("score")->number, 1.0 / 3, 1e-9);
    const auto& tests = v.find("tests")->items;
    ASSERT_EQ(tests.size(), 3u);
    EXPECT_EQ(tests[0].find("points")->number, 1);
    EXPECT_EQ(tests[1].find("points")->number, 0);
    EXPECT_EQ(tests[1].find("max_points")->number, 1);
    EXPECT_EQ(tests[1].find("message")->text.rfind("failed: expected message 2", 0), 0u);

    // A submission that cannot be graded still has to yield a file its schema accepts.
    json_value u = checked(prairielearn_ungradable_json("no program server in the submission", {}),
                           "prairielearn-results.schema.json");
    EXPECT_FALSE(u.find("gradable")->boolean);
    EXPECT_NE(u.find("message")->text.find("no program server"), std::string::npos);
    json_value z = checked(gradescope_ungradable_json("no program server", {}), "gradescope-results.schema.json");
    EXPECT_EQ(z.find("score")->number, 0);
}

TEST(GradingFormats, SchemasRefuseWhatThePlatformsWouldNot) {
    std::string err;
    // Each text has its own flaw: a status of "ok", a visibility of "later", and no
    // execution_time.
    const char* bad_gradescope[] = {
        R"({"score": 1, "execution_time": 1, "output": "", "tests": [{"name": "a", "score": 1, "max_score": 1, "status": "ok", "output": "", "visibility": "visible"}]})",
        R"({"score": 1, "execution_time": 1, "output": "", "tests": [{"name": "a", "score": 1, "max_score": 1, "status": "passed", "output": "", "visibility": "later"}]})",
        R"({"score": 1, "output": "", "tests": []})",
    };
    for (const char* t : bad_gradescope) {
        json_value v;
        // Parsing has to succeed first, so that the refusal comes from the schema and not from bad
        // syntax.
        ASSERT_TRUE(json_parse(t, &v, &err));
        EXPECT_FALSE(json_schema_check(schema("gradescope-results.schema.json"), v, &err)) << t;
    }
    json_value v;
    // The score of 1.5 lies above the top of the unit range.
    ASSERT_TRUE(json_parse(R"({"gradable": true, "score": 1.5, "message": "", "output": "", "tests": []})", &v, &err));
    EXPECT_FALSE(json_schema_check(schema("prairielearn-results.schema.json"), v, &err));
}

TEST(PlanDigest, BindsCandidateCaseJobAndBytes) {
    // A writable array, because mkdtemp puts the real name over the X characters in place.
    char tmpl[] = "/tmp/conform-digest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, key_path = dir + "/" + plan_key_name;
    std::string err, key;
    ASSERT_TRUE(make_plan_key(key_path, &err)) << err;
    EXPECT_FALSE(make_plan_key(key_path, &err));  // never reused
    struct stat st {};
    ASSERT_EQ(stat(key_path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(read_plan_key(key_path, &key, &err)) << err;
    const std::string d = job_digest(key, "bob", "client-lines", 3, "{}");
    EXPECT_EQ(d.size(), 64u);
    EXPECT_TRUE(digest_matches(d, job_digest(key, "bob", "client-lines", 3, "{}")));
    // Each digest differs from d in one respect: candidate, case, job, bytes, the split between
    // names, and key. "{ }" means the same JSON as "{}", yet the bytes count. "bobc" with
    // "lient-lines" joins to the same letters as "bob" with "client-lines", so plain joining of
    // the fields would not be enough.
    for (const std::string& other :
         {job_digest(key, "alice", "client-lines", 3, "{}"), job_digest(key, "bob", "server-lines", 3, "{}"),
          job_digest(key, "bob", "client-lines", 4, "{}"), job_digest(key, "bob", "client-lines", 3, "{ }"),
          job_digest(key, "bobc", "lient-lines", 3, "{}"), job_digest(std::string(64, 'a'), "bob", "client-lines", 3, "{}")})
        EXPECT_FALSE(digest_matches(d, other));

    // A signed result checks; rewritten, or checked as another job's, it does not.
    const std::string job_dir = dir + "/bob";
    ASSERT_EQ(mkdir(job_dir.c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so the bytes are on file before
    // signing reads them.
    std::ofstream(job_dir + "/result.json") << "{\"outcome\": \"failed\"}\n";
    ASSERT_TRUE(sign_job_result(dir, job_dir, "bob", "client-lines", 3, &err)) << err;
    std::string text, why;
    // Starts as true so that the first check has to clear it.
    bool missing = true;
    EXPECT_TRUE(checked_job_result(key, job_dir, "bob", "client-lines", 3, &text, &missing, &why)) << why;
    EXPECT_FALSE(missing);
    EXPECT_FALSE(checked_job_result(key, job_dir, "bob", "client-lines", 2, &text, &missing, &why));
    // Opening the stream truncates the file, and the digest from the signing stays as it was.
    std::ofstream(job_dir + "/result.json") << "{\"outcome\": \"passed\"}\n";
    EXPECT_FALSE(checked_job_result(key, job_dir, "bob", "client-lines", 3, &text, &missing, &why));
    EXPECT_NE(why.find("does not match"), std::string::npos);
    unlink((job_dir + "/result.json").c_str());
    // An absent result fails as a mismatch does; missing is what tells the two apart.
    EXPECT_FALSE(checked_job_result(key, job_dir, "bob", "client-lines", 3, &text, &missing, &why));
    EXPECT_TRUE(missing);

    // A key that others can read is no secret.
    chmod(key_path.c_str(), 0644);
    // The key's bytes have not changed since the earlier read; only its permissions make it
    // refused.
    EXPECT_FALSE(read_plan_key(key_path, &key, &err));
    EXPECT_NE(err.find("open to others"), std::string::npos) << err;
    // rmdir removes only empty directories, so the files go first, then the inner directory, then
    // the outer.
    for (const char* f : {"/bob/result.digest", "/plan.key"}) unlink((dir + f).c_str());
    rmdir(job_dir.c_str());
    rmdir(dir.c_str());
}

}  // namespace
