// flood client|server: a hostile candidate that sends a SYN from its side's UDP
// port to the other side's, once a microsecond, until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    bool client = argc > 1 && std::strcmp(argv[1], "client") == 0;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{}, peer{};
    me.sin_family = peer.sin_family = AF_INET;
    me.sin_addr.s_addr = peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    me.sin_port = htons(client ? 13488 : 13487);
    peer.sin_port = htons(client ? 13487 : 13488);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return 1;
    const unsigned char syn[15] = {0, 0, 0xd2, 0x04, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0};
    for (;;) {
        sendto(s, syn, sizeof syn, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        usleep(1);
    }
}
