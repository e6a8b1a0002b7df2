// What the two programs print, read back: the main thread's [GRELL] lines.
#ifndef IXOTCP_LAB_CONFORM_PRINTED_H
#define IXOTCP_LAB_CONFORM_PRINTED_H

#include <string>
#include <vector>

// The [GRELL] lines of a trace in order, without their prefix. Other threads print
// without a common lock, so a line may start anywhere in a line of the trace; a
// line runs to its newline, but a "Message Recu : " line runs to the next
// "[GRELL] " (a message need not end with a newline), with what the reception
// thread and a resender may print meanwhile taken out.
std::vector<std::string> grell_lines(const std::string& trace);

#endif
