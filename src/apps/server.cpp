// server: accepts one connection from the client on this host and prints every
// message it receives, until it is interrupted.
#include <cstdio>
#include <cstring>

#include "ixotcp.h"
#include "program_args.h"

namespace {
// Printed through %s, so a percent sign here would need no escaping; the final newline matters
// because the option list follows directly.
const char about[] =
    "Binds UDP port 13487 on this host and protocol port 1234, accepts one\n"
    "connection from the client program and prints every message it receives\n"
    "(\"[GRELL] Message Recu : ...\"), with the protocol's trace in French, on\n"
    "standard output, until it is interrupted (Ctrl+C).\n";
const char statuses[] =
    "Exit status: 1 when the socket cannot be created (another server holds UDP port\n"
    "13487) or bound, or the accept fails; 2 on any argument but these. Otherwise it\n"
    "runs until it is stopped.\n";
}  // namespace

int main(int argc, char** argv) {
    int ended = program_args(argc, argv, "server", about, statuses);
    if (ended != -1) return ended;
    // setvbuf must precede any other operation on stdout; program_args prints only when main then
    // returns, so this order holds.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // nothing is lost when stopped with Ctrl+C
    // These three values match the client's server_addr, the address it sends its SYN to; change
    // both together.
    ixo_tcp_sock_addr local_addr{"127.0.0.1", 10, 1234};
    ixo_tcp_sock_addr peer_addr{};

    int sockfd = ixo_tcp_socket(SERVER);
    if (sockfd == -1) {
        std::printf("[GRELL] Erreur a la creation du socket IXOTCP!\n");
        return 1;
    }
    std::printf("[GRELL] Creation du socket IXOTCP: OK\n");
    if (ixo_tcp_bind(sockfd, local_addr) == -1) {
        std::printf("[GRELL] Erreur lors du bind du socket IXOTCP!\n");
        return 1;
    }
    std::printf("[GRELL] Bind du socket IXOTCP: OK\n");
    if (ixo_tcp_accept(sockfd, &peer_addr) == -1) {
        std::printf("[GRELL] Erreur lors de l'accept sur le socket IXOTCP!\n");
        return 1;
    }
    std::printf("[GRELL] Accept sur le socket IXOTCP: OK\n");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::printf("[GRELL] Appuyez sur CTRL+C pour quitter ...\n");
    // Nothing leaves this loop, so main's exit statuses all come from the steps above.
    for (;;) {
        std::printf("[GRELL] Attente d'une donnee, appel de ixo_recv ...\n");
        // The client's buffer is also 1000 bytes: fgets keeps at most 999 characters plus the NUL,
        // so one message fits. The buffer is not cleared between rounds, so the print below is
        // bounded by rcv_size; zero or a negative result prints no text.
        int rcv_size = ixo_tcp_recv(sockfd, chaine, sizeof chaine);
        std::printf("[GRELL] Reception d'un message de taille : %d\n", rcv_size);
        // Only what this receive delivered, up to its first NUL.
        std::printf("[GRELL] Message Recu : %.*s", rcv_size > 0 ? rcv_size : 0, chaine);
    }
}
