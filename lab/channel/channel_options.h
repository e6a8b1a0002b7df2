// ixolab's channel options, for every command that runs or models an exchange:
// the random impairments in the units of the impairment lines (impairment.h),
// for both sides or, with client- or server- in front, for one. An option names
// what that side sends: --client-loss 0 --server-loss 30 loses only replies.
//
//   --delay US  --jitter US  --reorder P  --duplicate P  --corrupt P
//   --burst P_GB:P_BG:LOSS_GOOD:LOSS_BAD  --rate N/s|N{bit,kbit,Mbit}  --queue N
//   --client-NAME V, --server-NAME V (NAME one of the above, or loss)
//
// The plain --loss of both sides stays each command's own (a value, or the
// sweep's grid): it is set_loss_rate's, drawn as it always was.
#ifndef IXOTCP_LAB_CHANNEL_OPTIONS_H
#define IXOTCP_LAB_CHANNEL_OPTIONS_H

#include <map>
#include <string>
#include <vector>

#include "impairment.h"

enum : int { LAB_CLIENT = 0, LAB_SERVER = 1 };

// Each side's impairment lines (client, server), as the exchange programs take them.
struct lab_channel {
    std::vector<std::string> lines[2];
};

// Every option above, to be accepted with a value.
std::vector<std::string> channel_option_names();
// Their lines for a --help text.
extern const char* const channel_options_usage;

// From the options given (name to value; other names are left alone). The
// both-sides options come first, so that a side's own option replaces them.
// False, with a message naming the option, on a bad value.
bool channel_from_options(const std::map<std::string, std::string>& values, lab_channel* out, std::string* err);

bool channel_is_set(const lab_channel& ch);
// One side's records: its loss rate, then its lines.
bool side_channel(const lab_channel& ch, int side, double loss, process_channel* out, std::string* err);
// "client: delay 5000; server: loss 30" (empty when nothing is set).
std::string describe_channel(const lab_channel& ch);
// How much longer than on a plain link an exchange may take: 1, plus two of the
// largest delay (random with its jitter, or scripted) per wait cycle.
double channel_slowdown(const lab_channel& ch, int timeout_us);

#endif
