// What the layer's observer saw, kept in order for a test to read: register
// record_layer_event, then read taken().
#ifndef IXOTCP_TESTS_LAYER_RECORDS_H
#define IXOTCP_TESTS_LAYER_RECORDS_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "api/ixotcp_core.h"

struct layer_record {
    uint64_t us;
    ixo_layer_event event;
    std::vector<uint8_t> bytes;
};

// Never destroyed: the layer's own threads may still observe while the process exits.
inline std::mutex& layer_records_m = *new std::mutex;
inline std::vector<layer_record>& layer_records = *new std::vector<layer_record>;

inline void record_layer_event(uint64_t us, ixo_layer_event event, const char* bytes, int size) {
    std::lock_guard<std::mutex> g(layer_records_m);
    layer_records.push_back({us, event, std::vector<uint8_t>(bytes, bytes + size)});
}

inline std::vector<layer_record> taken() {
    std::lock_guard<std::mutex> g(layer_records_m);
    return layer_records;
}

#endif
