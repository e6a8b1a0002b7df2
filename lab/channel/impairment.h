// Impairments as text: the one parser that turns a line such as "delay 5000",
// "burst 1:25:0:80" or "receive drop 2 DATA" into the layer's channel records
// (api/ixotcp_channel.h), and the way back. The exchange programs take their
// impairments this way, ixolab's channel options become such lines, and the
// scenario files are made of them with a side in front.
//
//   [receive] loss P          independent loss (percent, 0..100, decimals allowed)
//   [receive] delay US        fixed delay (whole µs)
//   [receive] jitter US       uniform jitter around it (whole µs)
//   [receive] reorder P       held back until the next datagram has gone
//   [receive] duplicate P     sent twice
//   [receive] corrupt P       one bit flipped
//   [receive] burst P_GB:P_BG:LOSS_GOOD:LOSS_BAD   Gilbert-Elliott loss (percents)
//   [receive] rate N/s        a bottleneck of N datagrams a second ...
//   [receive] rate N UNIT     ... or N bit, kbit or Mbit a second (powers of 1000,
//                             the whole datagram counted: header and payload);
//                             the unit may be written against the number
//   [receive] queue N         its drop-tail queue: N datagrams at most (default:
//                             no limit), the one on the link included
//   [receive] drop K KIND            the Kth datagram of KIND (from 1) is lost
//   [receive] delay K KIND US        ...goes US µs late
//   [receive] duplicate K KIND       ...goes twice
//   [receive] hold K KIND N          ...goes after the next N datagrams
// KIND is SYN, SYN-ACK, ACK, DATA, FIN, FIN-ACK or ANY (every datagram): a
// scripted impairment always names one, so "duplicate 5" is random (5 %) and
// "duplicate 5 ANY" scripted (the 5th datagram). A queue without a rate never
// fills. Without "receive" a line acts
// on what the process sends. A random setting given again replaces the first.
#ifndef IXOTCP_LAB_CHANNEL_IMPAIRMENT_H
#define IXOTCP_LAB_CHANNEL_IMPAIRMENT_H

#include <string>
#include <vector>

#include "api/ixotcp_channel.h"

// Both directions of one process's channel.
struct process_channel {
    ixo_channel send{};
    ixo_channel receive{};
};

// Applies one impairment, given as its words, to *ch. False, with a message
// that names the faulty word in *err, when the line is not one of the above or
// a value is out of range; *ch is then unchanged.
bool apply_impairment(const std::vector<std::string>& words, process_channel* ch, std::string* err);
// The same from a line of text, split at blanks.
bool apply_impairment(const std::string& text, process_channel* ch, std::string* err);

// The lines that build ch from a channel with no setting: the send side's loss
// first (when not 0), then every random setting that is not 0, then the steps.
std::vector<std::string> impairment_lines(const process_channel& ch);

// What a channel may do to the order of things, for the exchange check.
struct channel_traits {
    bool late = false;        // delay, jitter, reordering, a delay or hold step
    bool duplicates = false;  // duplication, random or scripted
    bool corrupts = false;    // corruption
};
channel_traits traits_of(const process_channel& ch);
channel_traits operator|(channel_traits a, channel_traits b);

// "SYN", "SYN-ACK", ..., "ANY"; and back (false for anything else).
const char* kind_word(ixo_pdu_kind kind);
bool kind_from_word(const std::string& word, ixo_pdu_kind* kind);

#endif
