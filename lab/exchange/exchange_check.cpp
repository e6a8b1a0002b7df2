// exchange_check: checks one exchange from the two reports and prints its figures.
//
//   exchange_check CLIENT_REPORT SERVER_REPORT [--row LABEL]
//
// Exit status 0 when every rule held, 1 when one did not, 2 when a report
// cannot be read. --row prints the figures as one Markdown table row.
#include <cstdio>
#include <cstring>
#include <string>

#include "exchange_report.h"

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--row") == 0)) {
        std::fprintf(stderr, "usage: %s CLIENT_REPORT SERVER_REPORT [--row LABEL]\n", argv[0]);
        return 2;
    }
    client_report c;
    server_report s;
    std::string err;
    if (!read_client_report(argv[1], &c, &err) || !read_server_report(argv[2], &s, &err)) {
        std::fprintf(stderr, "exchange_check: %s\n", err.c_str());
        return 2;
    }
    exchange_stats st;
    std::vector<std::string> violations = check_exchange(c, s, &st);
    for (const std::string& what : violations) std::printf("violation: %s\n", what.c_str());
    double fraction = st.sent > 0 ? 100.0 * st.delivered / st.sent : 0.0;
    if (argc == 5) {
        std::printf("| %s | %d/%d (%.2f %%) | %d | %d | %d | %d | %.3f | %.2f |\n", argv[4], st.delivered, st.sent,
                    fraction, st.given_up, st.given_up_delivered, st.lost_silently, st.lost_at_opening,
                    st.resends_per_message, st.us_per_message / 1000.0);
    } else {
        std::printf("delivered %d/%d (%.2f %%) given_up %d given_up_delivered %d lost_silently %d "
                    "lost_at_opening %d resends_per_message %.3f ms_per_message %.2f\n",
                    st.delivered, st.sent, fraction, st.given_up, st.given_up_delivered, st.lost_silently,
                    st.lost_at_opening, st.resends_per_message, st.us_per_message / 1000.0);
    }
    return violations.empty() ? 0 : 1;
}
