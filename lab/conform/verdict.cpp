// The judge: the table of rules, in the order their findings are reported.
// The rules on the wire come first: a wrong datagram is the cause to mend
// first, and how the program ended, what it printed and what the reference
// side delivered follow from it.
#include "verdict.h"

#include "judging.h"

// Its own logic of the rule, which is what it checks; the engine has its own.
bool grader_allows_give_up(int acks_in_window) { return acks_in_window > 8; }

namespace {

struct rule_row {
    tested_side side;
    rule check;
};

constexpr tested_side client = tested_side::client, server = tested_side::server;

// The rules of each side, in the order their findings are reported: the wire
// first; then how the program ended, which a capture that just stops
// (unfinished) follows from; then what it printed and what was delivered.
constexpr rule_row rules[] = {
    {client, client_udp_port},    {client, client_course},     {client, client_counts},
    {client, output_size},        {client, client_end},        {client, client_unfinished},
    {client, delivered_messages}, {client, required_trace},

    {server, server_course},      {server, output_size},       {server, server_end},
    {server, printed_messages},   {server, reference_done},    {server, required_trace},
};

}  // namespace

verdict judge(const conform_case& c, const case_evidence& e, int timeout_us) {
    verdict v;
    const judging j(c, e, timeout_us);
    auto add = [&v](findings f) {
        for (failure& x : f) v.failures.push_back(std::move(x));
    };
    if (!e.started) {
        add({{"the " + std::string(side_name(c.side)) + " starts", e.start_error, "its start"}});
    } else {
        if (is_flood(j)) {
            for (rule check : {flood, output_size, required_trace}) add(check(j));
        } else {
            for (const rule_row& r : rules)
                if (r.side == c.side) add(r.check(j));
        }
    }
    if (!v.failures.empty()) {
        v.result = outcome::failed;
        v.reason = failure_text(v.failures.front());
    }
    return v;
}
