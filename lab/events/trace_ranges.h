// Which bytes of a side's trace each of its events printed. The recorder notes,
// for each event, where the trace stood when it came (its offset); which lines
// belong to it then depends on when the side prints them:
// - most events follow what the side printed for them: a loss is accepted after
//   "Perte acceptée", a gap is noted after "Trou dans la séquence ...", a state
//   changes after what caused it. They take what came since the side's previous
//   event.
// - a datagram received is handled after it came ("j'ai recv", the "pdu reçu"
//   block, "PDU data recu" ...): it takes what follows it up to the side's next
//   event. The client reads its reply only when the wait cycle that took it
//   ends ("le bon Ack a été reçu"), so such a reply reaches on past that cycle's
//   end to the next event.
// - a datagram sent or dropped, and a delivery, have lines on both sides: the
//   PDU blocks before the send, "Packet envoye" or "Pas de pdu recu, envoi d'un
//   doublon" after it ("[IXOTCP-CORE] Perte du paquet" after a drop); the ACK
//   before a delivery, the application taking the message after it.
// Ranges may overlap (a reply's range and the event that ends it share their
// lines). A line that would fall between an event that only looks back and the
// next one, which only looks ahead (the server's "je vais recv" between a state
// change and the next arrival), goes to the earlier one: no line printed
// between the first event and the last is left without one.
#ifndef IXOTCP_LAB_TRACE_RANGES_H
#define IXOTCP_LAB_TRACE_RANGES_H

#include <cstdint>
#include <vector>

enum trace_reach : int {
    REACH_BEFORE = 1,                         // since the side's previous event
    REACH_AFTER = 2,                          // up to the side's next event
    REACH_BOTH = REACH_BEFORE | REACH_AFTER,
};

struct trace_mark {
    int64_t at = -1;  // the trace's offset when the event came; -1: it has no place there
    int reach = REACH_BEFORE;
    int took = -1;  // a wait cycle's end: the mark of the reply it took, -1 none
};

struct trace_range {
    int64_t from = -1, to = -1;  // bytes [from, to); -1: none
};

// One range per mark, in the order of the marks (the order they were recorded,
// which is the trace's order). start: the offset when recording began; end: when
// it stopped. Marks with no offset, and all of them when start is -1 (the trace
// is not a file), get none.
std::vector<trace_range> trace_ranges(const std::vector<trace_mark>& marks, int64_t start, int64_t end);

#endif
