// ixolab sweep --vary NAME=FROM:TO:STEP: one channel parameter as the x-axis in
// place of loss. Each value becomes the channel option of that name for its
// runs, so the channel's own parser checks it like any option given by hand.
//
//   loss, delay, jitter, reorder, duplicate, corrupt   both sides
//   client-NAME, server-NAME                            what that side sends
//   burst-length (client-, server-)   Gilbert–Elliott bursts of that mean length
//                                     (datagrams) at the mean loss of --loss
//   window                            level 7's window (the channel stays as given)
#ifndef IXOTCP_LAB_IXOLAB_VARY_H
#define IXOTCP_LAB_IXOLAB_VARY_H

#include <map>
#include <string>
#include <vector>

struct vary_spec {
    std::string name;  // as given: "delay", "server-loss", "burst-length", ...
    std::vector<double> values;
};

// False, with a message in *err, on a name that is not one of the above, a
// malformed range, or a value outside the parameter's range.
bool parse_vary(const std::string& text, vary_spec* out, std::string* err);

// The parameter without its side: "delay", "loss", "burst-length".
std::string vary_parameter(const vary_spec& v);

// A delay or jitter: figures show it over the timeout.
bool vary_is_time(const vary_spec& v);

// Level 7's window, not a channel parameter.
bool vary_is_window(const vary_spec& v);

// The value as a channel option's text, as points.csv and the run's folder name
// it ("1500", "2.5").
std::string vary_value_text(double x);

// The options of one run at x, over those given: the option of that name set
// to x (loss: each side's), or for a burst length each side's --burst at the
// mean loss `mean_loss_percent` (0 % good, 100 % bad, P_BG = 1/x) with that
// side's independent loss 0. False, with a message in *err, for bursts too
// short to lose that much on average.
bool vary_options(const vary_spec& v, double x, double mean_loss_percent, std::map<std::string, std::string>* values,
                  std::string* err);

#endif
