// Helpers for the tests of the real client and server programs: a child process
// with pipes on its standard streams, and readers of the trace it prints.
#ifndef IXOTCP_TESTS_E2E_PROGRAM_H
#define IXOTCP_TESTS_E2E_PROGRAM_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "udp_peer.h"

// One run of a program. Standard input is a pipe fed with `input` and then
// closed; standard output and error go into one pipe, read as it is written.
// The child is killed and reaped when the object goes, whatever the test did,
// and it dies with the test process too (no stray server after a crash).
class program {
public:
    program(const std::vector<std::string>& argv, const std::string& input = "");
    ~program();
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    std::string output();
    // Waits until the output holds needle `count` times; false on time-out.
    bool wait_output(const std::string& needle, std::chrono::milliseconds limit, size_t count = 1);
    // Waits for the end of the child; false on time-out (it keeps running).
    bool wait_exit(std::chrono::milliseconds limit);
    bool running();
    void send_signal(int sig);

    // Valid once wait_exit returned true.
    bool exited_normally() const;
    int exit_code() const;
    int term_signal() const;
    test_clock::time_point started() const { return started_; }
    test_clock::time_point ended() const { return ended_; }

private:
    void read_output();
    bool reap(bool block);
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    int out_fd_ = -1;
    std::mutex m_;
    std::string out_;
    std::thread reader_;
    std::thread writer_;
    test_clock::time_point started_{};
    test_clock::time_point ended_{};
};

// The datagram's header fields, then its payload with every byte not printable
// shown as \xNN: one readable string per datagram that a test can compare.
std::string describe(const std::vector<uint8_t>& bytes);
std::vector<std::string> describe_all(const std::vector<datagram>& got);

double seconds_between(test_clock::time_point a, test_clock::time_point b);

constexpr uint32_t UNUSED_NUM = 4294967295u;  // a number field the PDU does not carry
constexpr uint16_t SERVER_PORT = 1234;        // the server program's protocol port
constexpr uint16_t CLIENT_PORT = 0;           // the client program never binds its socket

// PDUs as each program puts them on the wire.
inline std::vector<uint8_t> client_pdu(uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin,
                                       const std::string& payload = "") {
    return pdu_bytes(CLIENT_PORT, SERVER_PORT, seq, ack_num, syn, ack, fin, payload);
}
inline std::vector<uint8_t> server_pdu(uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin) {
    return pdu_bytes(SERVER_PORT, CLIENT_PORT, seq, ack_num, syn, ack, fin);
}

// Printed by the server once its socket waits for a SYN: from then on a SYN is taken.
constexpr const char* ACCEPT_WAITS = "état du socket en attendant l'établissement de connection";

#endif
