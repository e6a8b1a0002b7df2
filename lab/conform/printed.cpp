#include "printed.h"

std::vector<std::string> grell_lines(const std::string& trace) {
    static const std::string tag = "[GRELL] ";
    static const std::string message = "Message Recu : ";
    // What the reception thread and a resender may print while the main thread
    // goes from a message to its next line.
    static const std::string others[] = {"je vais recv\n", "!Destruction du TESA!"};
    std::vector<std::string> lines;
    for (size_t at = trace.find(tag); at != std::string::npos;) {
        size_t from = at + tag.size();
        size_t next = trace.find(tag, from);
        std::string seg = trace.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (seg.compare(0, message.size(), message) == 0) {
            for (const std::string& o : others)
                for (size_t p = seg.find(o, message.size()); p != std::string::npos; p = seg.find(o, message.size()))
                    seg.erase(p, o.size());
        } else {
            seg = seg.substr(0, seg.find('\n'));
        }
        lines.push_back(seg);
        at = next;
    }
    return lines;
}
