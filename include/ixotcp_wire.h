// The protocol's facts, in one place for the library and every tool around it:
// the header's layout, its encoder and decoder, the kinds of PDU, the ports, the
// "no number" marker, the state names and the constants of the partial-
// reliability rule.
//
// Wire format: a 15-byte little-endian header, then the payload.
//   0 source_port(2) 2 dest_port(2) 4 seq_num(4) 8 ack_num(4) 12 syn 13 ack 14 fin
#ifndef IXOTCP_WIRE_H
#define IXOTCP_WIRE_H

#include <cstddef>
#include <cstdint>

// Of ixotcp.h, which this header does not need whole.
struct ixo_tcp_header;
enum protocol_state : int32_t;

// The header's fields in order: name, offset, width in bytes.
#define IXO_HEADER_FIELDS(X) \
    X(source_port, 0, 2)     \
    X(dest_port, 2, 2)       \
    X(seq_num, 4, 4)         \
    X(ack_num, 8, 4)         \
    X(syn, 12, 1)            \
    X(ack, 13, 1)            \
    X(fin, 14, 1)

enum : int {
#define IXO_FIELD_OFFSET(name, offset, width) IXO_OFFSET_##name = offset,
    IXO_HEADER_FIELDS(IXO_FIELD_OFFSET)
#undef IXO_FIELD_OFFSET
    IXO_HEADER_SIZE = 15,         // bytes of the datagram header
    IXO_SERVER_UDP_PORT = 13487,  // bound by a server-mode process
    IXO_CLIENT_UDP_PORT = 13488,  // bound by a client-mode process
    IXO_SERVER_PORT = 1234,       // the server program's protocol port
    IXO_MAX_DATAGRAM = 65507,     // largest UDP payload over IPv4
    IXO_RECV_PAYLOAD_SIZE = 1485, // payload room of the server's reception thread
};

constexpr uint32_t IXO_UNUSED_NUM = 4294967295u;  // a number field the PDU does not carry

// Encoding. Each writes or reads the fields in order and returns the advanced
// pointer; the layer's own, defined with it.
char* encode_header(char* out, const ixo_tcp_header& h);
const char* decode_header(const char* in, ixo_tcp_header* h);
// The header of a datagram of size bytes into *h: 0, or -1 (and *h zeroed) when
// it is shorter than a header.
int ixo_wire_decode(const void* bytes, size_t size, ixo_tcp_header* h);

// The kinds of PDU, by the header's flags; ANY stands for all of them (and a
// datagram too short for a header), OTHER for a flag mix the protocol never sends.
enum ixo_pdu_kind : int {
    IXO_KIND_OTHER = -1,
    IXO_KIND_ANY = 0,
    IXO_KIND_SYN = 1,      // syn
    IXO_KIND_SYN_ACK = 2,  // syn and ack
    IXO_KIND_ACK = 3,      // ack alone
    IXO_KIND_DATA = 4,     // no flag
    IXO_KIND_FIN = 5,      // fin
    IXO_KIND_FIN_ACK = 6,  // fin and ack
    IXO_KINDS = 7,
};

// Each kind: its flags (syn, ack, fin), its name, and which numbers its label
// shows (seq, ack): "SYN-ACK seq=0 ack=1".
#define IXO_PDU_KINDS(X)                          \
    X(IXO_KIND_SYN, 1, 0, 0, "SYN", 1, 0)         \
    X(IXO_KIND_SYN_ACK, 1, 1, 0, "SYN-ACK", 1, 1) \
    X(IXO_KIND_ACK, 0, 1, 0, "ACK", 0, 1)         \
    X(IXO_KIND_DATA, 0, 0, 0, "DATA", 1, 0)       \
    X(IXO_KIND_FIN, 0, 0, 1, "FIN", 1, 0)         \
    X(IXO_KIND_FIN_ACK, 0, 1, 1, "FIN-ACK", 1, 1)

struct ixo_pdu_kind_info {
    ixo_pdu_kind kind;
    uint8_t syn, ack, fin;
    const char* name;
    uint8_t shows_seq, shows_ack;
};

// The kind whose flags are exactly these (each 0 or 1), else OTHER.
ixo_pdu_kind ixo_kind_of_flags(uint8_t syn, uint8_t ack, uint8_t fin);
// A kind's row; null for ANY, OTHER and anything else.
const ixo_pdu_kind_info* ixo_pdu_kind_info_of(ixo_pdu_kind k);
// "SYN", "SYN-ACK", ...; "ANY" for ANY, "PDU" for any other value.
const char* ixo_pdu_kind_name(ixo_pdu_kind k);

// "IDLE", "CLOSED", ...: the name of a state, null for a value that is none.
const char* ixo_state_name(protocol_state s);

// The partial-reliability rule (level 3 on): the outcomes of the last
// IXO_WINDOW messages are kept, and an empty wait may give the message up only
// when at least IXO_GIVE_UP_THRESHOLD of them were acknowledged.
enum : int {
    IXO_WINDOW = 10,
    IXO_GIVE_UP_THRESHOLD = 9,
};

// The engine's rule. The lab's model, simulation and grader keep their own
// logic of it, which is what they check.
inline bool give_up_allowed(int acks_in_window) { return acks_in_window >= IXO_GIVE_UP_THRESHOLD; }

#endif
