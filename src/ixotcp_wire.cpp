// The header's encoding and the tables of kinds and states.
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
static_assert(sizeof state_names / sizeof state_names[0] == WAITING + 1, "a name for every state");

#define IXO_FIELD_END(name, offset, width) +width
static_assert(0 IXO_HEADER_FIELDS(IXO_FIELD_END) <= IXO_HEADER_SIZE, "the fields fit in the header");
#undef IXO_FIELD_END

char* put_u16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
    return p + 2;
}

char* put_u32(char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return p + 4;
}

const char* get_u16(const char* p, uint16_t* v) {
    *v = static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
    return p + 2;
}

const char* get_u32(const char* p, uint32_t* v) {
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) r |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    *v = r;
    return p + 4;
}

}  // namespace

char* encode_header(char* out, const ixo_tcp_header& h) {
    out = put_u16(out, h.source_port);
    out = put_u16(out, h.dest_port);
    out = put_u32(out, h.seq_num);
    out = put_u32(out, h.ack_num);
    *out++ = static_cast<char>(h.syn);
    *out++ = static_cast<char>(h.ack);
    *out++ = static_cast<char>(h.fin);
    return out;
}

const char* decode_header(const char* in, ixo_tcp_header* h) {
    in = get_u16(in, &h->source_port);
    in = get_u16(in, &h->dest_port);
    in = get_u32(in, &h->seq_num);
    in = get_u32(in, &h->ack_num);
    h->syn = static_cast<uint8_t>(*in++);
    h->ack = static_cast<uint8_t>(*in++);
    h->fin = static_cast<uint8_t>(*in++);
    return in;
}

int ixo_wire_decode(const void* bytes, size_t size, ixo_tcp_header* h) {
    *h = ixo_tcp_header{};
    if (bytes == nullptr || size < static_cast<size_t>(IXO_HEADER_SIZE)) return -1;
    decode_header(static_cast<const char*>(bytes), h);
    return 0;
}

ixo_pdu_kind ixo_kind_of_flags(uint8_t syn, uint8_t ack, uint8_t fin) {
    for (const ixo_pdu_kind_info& k : kinds)
        if (k.syn == syn && k.ack == ack && k.fin == fin) return k.kind;
    return IXO_KIND_OTHER;
}

const ixo_pdu_kind_info* ixo_pdu_kind_info_of(ixo_pdu_kind k) {
    for (const ixo_pdu_kind_info& row : kinds)
        if (row.kind == k) return &row;
    return nullptr;
}

const char* ixo_pdu_kind_name(ixo_pdu_kind k) {
    if (k == IXO_KIND_ANY) return "ANY";
    const ixo_pdu_kind_info* row = ixo_pdu_kind_info_of(k);
    return row != nullptr ? row->name : "PDU";
}

const char* ixo_state_name(protocol_state s) { return s >= IDLE && s <= WAITING ? state_names[s] : nullptr; }
