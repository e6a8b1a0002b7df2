// client: connects to the server on this host, sends each line of standard input
// as one message (with its NUL), and closes the connection at the end of input.
#include <cstdio>
#include <cstring>

#include "ixotcp.h"
#include "program_args.h"

namespace {
const char about[] =
    "Connects to the server program on this host (UDP port 13487, protocol port\n"
    "1234), sends each line of standard input as one message, with its newline and\n"
    "a NUL, and closes the connection at the end of the input. The protocol's trace,\n"
    "in French, goes to standard output. The client re-sends its SYN every second\n"
    "until a server answers.\n";
const char statuses[] =
    "Exit status: 0 at the end of the input; 1 when the socket cannot be created or\n"
    "the connection cannot be opened; 2 on any argument but these.\n";
}  // namespace

int main(int argc, char** argv) {
    int ended = program_args(argc, argv, "client", about, statuses);
    if (ended != -1) return ended;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the trace shows as it is printed, also in a pipe
    ixo_tcp_sock_addr server_addr{"127.0.0.1", 10, 1234};

    int sockfd = ixo_tcp_socket(CLIENT);
    if (sockfd == -1) {
        std::printf("[GRELL] Erreur a la creation du socket IXOTCP!\n");
        return 1;
    }
    std::printf("[GRELL] Creation du socket IXOTCP: OK\n");
    if (ixo_tcp_connect(sockfd, server_addr) == -1) {
        std::printf("[GRELL] Erreur a la connexion du socket IXOTCP!\n");
        return 1;
    }
    std::printf("[GRELL] Connexion du socket IXOTCP: OK\n");

    char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::printf("[GRELL] Entrez vos message a envoyer, CTRL+D pour quitter\n");
    while (std::fgets(chaine, sizeof chaine, stdin) != nullptr) {
        size_t length = std::strlen(chaine) + 1;  // the text and its NUL
        int sent_size = ixo_tcp_send(sockfd, chaine, static_cast<int>(length));
        std::printf("[GRELL] Appel de ixo_send avec un message de taille : %lu\n", static_cast<unsigned long>(length));
        std::printf("[GRELL] Appel de ixo_send valeur de retour : %d\n", sent_size);
    }
    ixo_tcp_close(sockfd);
    return 0;
}
