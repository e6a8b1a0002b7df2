#include "events.h"

#include <cinttypes>
#include <fstream>
#include <sstream>

namespace {

const char* const kind_names[] = {"sent", "dropped", "received", "ignored", "short"};

bool kind_from(const std::string& name, ixo_layer_event* kind) {
    for (int i = 0; i < 5; i++)
        if (name == kind_names[i]) {
            *kind = static_cast<ixo_layer_event>(i);
            return true;
        }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool hex_decode(const std::string& text, std::vector<uint8_t>* out) {
    if (text == "-") {
        out->clear();
        return true;
    }
    if (text.size() % 2 != 0) return false;
    out->resize(text.size() / 2);
    for (size_t i = 0; i < out->size(); i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

std::string hex_encode(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; i++) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex.empty() ? "-" : hex;
}

const char* event_kind_name(ixo_layer_event kind) {
    int k = static_cast<int>(kind);
    return k >= 0 && k < 5 ? kind_names[k] : "unknown";
}

std::string format_layer_event(const layer_event& e) {
    return "ev " + std::to_string(e.t_us) + " " + event_kind_name(e.kind) + " " +
           hex_encode(e.bytes.data(), e.bytes.size()) + "\n";
}

std::string format_cycle_event(const cycle_event& c) {
    return "wc " + std::to_string(c.start_us) + " " + std::to_string(c.end_us) + " " + (c.received ? "1" : "0") +
           "\n";
}

bool read_event_log(const std::string& path, event_log* out, std::string* err) {
    std::ifstream in(path);
    if (!in) {
        if (err != nullptr) *err = "cannot read " + path;
        return false;
    }
    *out = event_log{};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty()) continue;
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        bool ok = false;
        if (tag == "ev") {
            layer_event e;
            std::string kind, hex;
            ok = static_cast<bool>(ls >> e.t_us >> kind >> hex) && kind_from(kind, &e.kind) && hex_decode(hex, &e.bytes);
            if (ok) out->datagrams.push_back(std::move(e));
        } else if (tag == "wc") {
            cycle_event c;
            int r = 0;
            ok = static_cast<bool>(ls >> c.start_us >> c.end_us >> r) && (r == 0 || r == 1);
            c.received = r == 1;
            if (ok) out->cycles.push_back(c);
        }
        if (!ok) {
            if (err != nullptr) *err = path + ":" + std::to_string(number) + ": bad line: " + line;
            return false;
        }
    }
    return true;
}
