// Diagnostic output: the call-trace line and the three blocks (PDU, socket,
// address), each under a title given by the caller.
//
// every interface call -> trace_call                       (whatever debug is)
// handlers and loops   -> display_ixo_tcp_pdu / _enhanced_socket / _sock_addr
//                         (only when debug is set, but for the address block's
//                          first rule, which always prints)
// level 6's replies    -> display_rtt (sample, SRTT, RTTVAR, RTO; debug only)
#include <cstdio>

#include "engine/shared.h"

namespace {

const char RULE_42[] = "------------------------------------------";
const char RULE_34[] = "----------------------------------";

// %.*s with a size from outside: never a negative precision, never a null text.
void print_text_field(const char* format, const char* text, int size) {
    if (text == nullptr || size < 0) size = 0;
    std::printf(format, size, text != nullptr ? text : "");
}

}  // namespace

void trace_call(const char* name) { std::printf("[IXO-TCP] Appel de la fonction: %s\n", name); }

void display_ixo_tcp_pdu(ixo_tcp_pdu pdu, const char* prefix) {
    if (!debug) return;
    const ixo_tcp_header& h = pdu.header;
    std::printf("%s\n%s\n", RULE_42, prefix);
    std::printf("ACK Flag: %d\n", h.ack);
    std::printf("FIN Flag: %d\n", h.fin);
    std::printf("SYN Flag: %d\n", h.syn);
    std::printf("Source Port: %hu\n", h.source_port);
    std::printf("Destination Port: %hu\n", h.dest_port);
    std::printf("Sequence Number: %u\n", h.seq_num);
    std::printf("Acknowledgment Number: %u\n", h.ack_num);
    std::printf("Payload Size: %d\n", pdu.payload.size);
    if (pdu.payload.size > 0 && pdu.payload.data != nullptr)
        std::printf("Payload Data: %.*s\n", pdu.payload.size, pdu.payload.data);
    else
        std::printf("Payload Data is NULL\n");
    std::printf("%s\n", RULE_34);
}

void display_enhanced_socket(const enhanced_socket& sock, const char* prefix) {
    if (!debug) return;
    protocol_state s = sock.socket.state.load();
    std::printf("%s\n%s\n", RULE_34, prefix);
    std::printf("Socket File Descriptor: %d\n", sock.socket.fd);
    const char* name = ixo_state_name(s);
    std::printf("Socket Protocol State: %s\n", name != nullptr ? name : "");
    print_text_field("Socket Address IP: %.*s\n", sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size);
    std::printf("Socket Address Port: %hu\n", sock.socket.addr.port);
    print_text_field("Remote Address IP: %.*s\n", sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size);
    std::printf("Remote Address Port: %hu\n", sock.dist_addr.port);
    if (counted()) {
        std::printf("Local Sequence Number: %u\n", sock.msg_num_loc.load());
        std::printf("Remote Sequence Number: %u\n", sock.msg_num_dist.load());
    } else {
        std::printf("Local Sequence Number: %d\n", sock.NoSeqLoc.load());
        std::printf("Remote Sequence Number: %d\n", sock.NoSeqDist.load());
    }
    if (version > 2) {
        std::printf("Buffer: --------------- \n");
        for (int v : sock.buffer.table) std::printf(" %d ;", v);
        std::printf("\n-----------------\n");
    }
    std::printf("\n%s\n", RULE_34);
}

void display_ixo_tcp_sock_addr(ixo_tcp_sock_addr addr, const char* prefix) {
    std::printf("%s\n", RULE_34);
    if (!debug) return;
    std::printf("%s\n", prefix);
    print_text_field("IP Address: %.*s\n", addr.ip_addr, addr.ip_addr_size);
    std::printf("Port: %hu\n", addr.port);
    std::printf("%s\n", RULE_34);
}

void display_rtt(const rtt_state& s, int64_t sample_us) {
    if (!debug) return;
    std::printf("%s\nmesure du temps d'aller-retour\n", RULE_34);
    if (sample_us >= 0)
        std::printf("Échantillon RTT (µs): %lld\n", static_cast<long long>(sample_us));
    else
        std::printf("Échantillon RTT (µs): aucun, le PDU a été renvoyé\n");
    std::printf("SRTT (µs): %.0f\n", s.srtt_us);
    std::printf("RTTVAR (µs): %.0f\n", s.rttvar_us);
    std::printf("RTO (µs): %u\n", s.rto_us);
    std::printf("%s\n", RULE_34);
}
