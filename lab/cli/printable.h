// Foreign text in a message: a file's words, a payload, a path, what a program
// printed. A file may hold any byte, and none of them may reach a terminal raw.
#ifndef IXOTCP_LAB_PRINTABLE_H
#define IXOTCP_LAB_PRINTABLE_H

#include <string>

// Printable ASCII as it is; a newline as \n, a backslash as \\ and every other
// byte (control bytes, DEL, anything above 0x7e, a byte-order mark's three) as
// \xNN; also the characters of `also` as \xNN (a quote the message puts around
// it). At most max bytes of the text, then "...".
std::string printable(const std::string& text, size_t max = std::string::npos, const char* also = "");

#endif
