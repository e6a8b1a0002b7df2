// The dissector and the viewer's page carry the protocol's facts in their own
// languages; each fact there must be the one of ixotcp_wire.h.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ixotcp_wire.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so each test has to fail by
// itself when nothing is found in the text.
std::string file_text(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every match of the pattern: its groups.
std::vector<std::vector<std::string>> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::vector<std::string>> all;
    // The iterators keep a pointer to this regex, so it must be a named object that outlives the
    // loop.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        std::vector<std::string> groups;
        // Group 0 is the whole match and is skipped: the pattern's first group becomes element 0
        // of the row.
        for (size_t g = 1; g < it->size(); g++) groups.push_back((*it)[g].str());
        all.push_back(groups);
    }
    return all;
}


// Each place the pattern matches (one at least) states the value.
struct fact {
    const char* file;
    const char* pattern;  // one group: the number
    long long value;
};

// Some patterns match prose, so rewording a sentence in the dissector or the page fails the test
// even when its number is right. Where one phrase holds two numbers, two rows read it, each
// capturing one and leaving the other as a bare \d+.
const fact numbers[] = {
    {IXOTCP_DISSECTOR, R"(local HEADER = (\d+))", IXO_HEADER_SIZE},
    {IXOTCP_DISSECTOR, R"(local UNUSED = (\d+))", IXO_UNUSED_NUM},
    {IXOTCP_DISSECTOR, R"(-- a (\d+)-byte header)", IXO_HEADER_SIZE},
    {IXOTCP_DISSECTOR, R"(shorter than the (\d+)-byte header)", IXO_HEADER_SIZE},
    {IXOTCP_DISSECTOR, R"(UDP ports (\d+) \(server\))", IXO_SERVER_UDP_PORT},
    {IXOTCP_DISSECTOR, R"(and (\d+) \(client\))", IXO_CLIENT_UDP_PORT},
    {IXOTCP_VIEWER, R"(window of (\d+))", IXO_WINDOW},
    {IXOTCP_VIEWER, R"(shows, for each outcome of a message, the (\d+) outcomes)", IXO_WINDOW},
    {IXOTCP_VIEWER, R"(when (\d+) of the \d+ allow it)", IXO_GIVE_UP_THRESHOLD},
    {IXOTCP_VIEWER, R"(when \d+ of the (\d+) allow it)", IXO_WINDOW},
};

TEST(WireFacts, NumbersAreTheHeaders) {
    for (const fact& f : numbers) {
        SCOPED_TRACE(std::string(f.file) + ": " + f.pattern);
        const std::string text = file_text(f.file);
        ASSERT_FALSE(text.empty());
        const auto all = matches(text, f.pattern);
        // Without this, a pattern that matches nowhere would pass, since the loop below would have
        // nothing to compare.
        EXPECT_FALSE(all.empty());
        for (const auto& m : all) EXPECT_EQ(std::stoll(m[0]), f.value);
    }
}

TEST(WireFacts, DissectorListensOnBothPorts) {
    std::set<long long> ports;
    for (const auto& m : matches(file_text(IXOTCP_DISSECTOR), R"(udp:add\((\d+), p\))")) ports.insert(std::stoll(m[0]));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // Comparing whole sets also fails on a port too many.
    EXPECT_EQ(ports, (std::set<long long>{IXO_SERVER_UDP_PORT, IXO_CLIENT_UDP_PORT}));
}

TEST(WireFacts, DissectorReadsEachFieldWhereTheHeaderHasIt) {
    struct field {
        const char* lua;  // the dissector's name of the field
        int offset, width;
    };
    // The widths add up to 2+2+4+4+1+1+1 = 15 bytes.
    const field fields[] = {
        {"srcport", IXO_OFFSET_source_port, 2}, {"dstport", IXO_OFFSET_dest_port, 2},
        {"seq", IXO_OFFSET_seq_num, 4},         {"ack", IXO_OFFSET_ack_num, 4},
        {"syn", IXO_OFFSET_syn, 1},             {"ackf", IXO_OFFSET_ack, 1},
        {"fin", IXO_OFFSET_fin, 1},
    };
    const std::string lua = file_text(IXOTCP_DISSECTOR);
    for (const field& f : fields) {
        SCOPED_TRACE(f.lua);
        // For seq this matches text like "(f.seq, tvb(4, 4))" and captures offset and width. The
        // comma right after the name keeps ack from matching ackf.
        const auto m = matches(lua, std::string(R"(\(f\.)") + f.lua + R"(, tvb\((\d+), (\d+)\)\))");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(std::stoi(m[0][0]), f.offset);
        EXPECT_EQ(std::stoi(m[0][1]), f.width);
    }
}

TEST(WireFacts, DissectorKindsAreTheKindTable) {
    // The re delimiter is needed because the pattern itself contains )" which would end a plain
    // raw string. Groups: three flag digits, the name, then the rest of the entry up to its brace.
    const auto rows = matches(file_text(IXOTCP_DISSECTOR), R"re(\["([01])([01])([01])"\] = \{ name = "([^"]+)"([^}]*)\})re");
    // Also catches a row whose layout no longer fits the pattern, which the loop would silently
    // pass over.
    EXPECT_EQ(rows.size(), static_cast<size_t>(IXO_KINDS - 1));
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0] + r[1] + r[2] + " " + r[3]);
        const ixo_pdu_kind k = ixo_kind_of_flags(static_cast<uint8_t>(std::stoi(r[0])),
                                                 static_cast<uint8_t>(std::stoi(r[1])),
                                                 static_cast<uint8_t>(std::stoi(r[2])));
        const ixo_pdu_kind_info* info = ixo_pdu_kind_info_of(k);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(r[3], info->name);
        // A key that is absent counts as false, just like one set to anything but true.
        EXPECT_EQ(r[4].find("seq = true") != std::string::npos, info->shows_seq != 0);
        EXPECT_EQ(r[4].find("ack = true") != std::string::npos, info->shows_ack != 0);
    }
}

}  // namespace
