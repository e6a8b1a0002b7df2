// The tables of kinds and states. The header's encoder and decoder are the
// layer's (src/api/ixotcp_core.cpp), in the file of their callers on the hot path.
#include "ixotcp_wire.h"

#include "ixotcp.h"

namespace {

constexpr ixo_pdu_kind_info kinds[] = {
#define IXO_KIND_ROW(kind, syn, ack, fin, name, seq, acknum) {kind, syn, ack, fin, name, seq, acknum},
    IXO_PDU_KINDS(IXO_KIND_ROW)
#undef IXO_KIND_ROW
};
static_assert(sizeof kinds / sizeof kinds[0] == IXO_KINDS - 1, "a row for every kind but ANY");

constexpr const char* state_names[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                       "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
// Names are indexed by state value, so their order must follow the enum; this checks only the
// count, 8 names for WAITING = 7.
static_assert(sizeof state_names / sizeof state_names[0] == WAITING + 1, "a name for every state");

#define IXO_FIELD_END(name, offset, width) +width
// Expands to 0 +width +width..., the sum of the field widths.
static_assert(0 IXO_HEADER_FIELDS(IXO_FIELD_END) <= IXO_HEADER_SIZE, "the fields fit in the header");
#undef IXO_FIELD_END

}  // namespace

// Flags are compared by exact value, so a flag byte of 2 matches no row holding 0 or 1.
ixo_pdu_kind ixo_kind_of_flags(uint8_t syn, uint8_t ack, uint8_t fin) {
    for (const ixo_pdu_kind_info& k : kinds)
        if (k.syn == syn && k.ack == ack && k.fin == fin) return k.kind;
    return IXO_KIND_OTHER;
}

// The pointer is into a static table and stays valid; a kind without a row gives null.
const ixo_pdu_kind_info* ixo_pdu_kind_info_of(ixo_pdu_kind k) {
    for (const ixo_pdu_kind_info& row : kinds)
        if (row.kind == k) return &row;
    return nullptr;
}

// Never null, unlike ixo_state_name, whose callers must handle a state out of range.
const char* ixo_pdu_kind_name(ixo_pdu_kind k) {
    if (k == IXO_KIND_ANY) return "ANY";
    const ixo_pdu_kind_info* row = ixo_pdu_kind_info_of(k);
    return row != nullptr ? row->name : "PDU";
}

const char* ixo_state_name(protocol_state s) { return s >= IDLE && s <= WAITING ? state_names[s] : nullptr; }
