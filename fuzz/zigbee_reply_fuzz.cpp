// Arbitrary bytes from the Zigbee module: frame parsing on exactly the bytes received, and the
// exchange, expect and API-mode check paths reading them from a line that keeps each write apart
// (what waits before a command is dropped first, up to a read that gives nothing). Every read the
// paths wait for has its bytes waiting already, so a run never waits out a time-out.
//
// Input: one byte choosing the expected text (bits 0..1) and two cut points (the next two bytes),
// then the bytes the module sends, cut into three writes at those points.
#include "zigbee/exchange.h"
#include "zigbee/frame.h"
#include "zigbee/zigbee.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const EXPECTED[] = {"OK\r", "OK\rOK\rOK\rOK\r", "", "ERROR\r"};

struct Line {
    int board = -1, module = -1;
};

Line &line() {
    static Line l = [] {
        Line made;
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, ends) != 0) __builtin_trap();
        made.board = ends[0];
        made.module = ends[1];
        return made;
    }();
    return l;
}

void drain(int fd) {
    uint8_t sink[1024];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0) {}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const std::vector<uint8_t> reply(data + 3, data + size);

    // Parsing sees exactly the bytes received, so a read past them is caught.
    const uint8_t type = zigbee_parse_frame(reply.data(), reply.size());
    if (type != 0) {
        if (reply.size() < 5 || reply[0] != ZIGBEE_START_DELIMITER) __builtin_trap();
        const size_t length = static_cast<size_t>(reply[1] << 8 | reply[2]);
        if (length == 0 || length + 4 > reply.size() || type != reply[3]) __builtin_trap();
    }
    if (zigbee_is_ap_confirmation(reply.data(), reply.size()) && type != ZIGBEE_TYPE_AT_RESPONSE)
        __builtin_trap();

    // Three writes of the module (any may be empty), then the reads zigbee_expect makes of them.
    const Line &l = line();
    const size_t first = reply.empty() ? 0 : data[1] % (reply.size() + 1);
    const size_t second = first + (reply.size() == first ? 0 : data[2] % (reply.size() - first + 1));
    const size_t cuts[4] = {0, first, second, reply.size()};
    for (int i = 0; i < 3; ++i)
        if (send(l.module, reply.data() + cuts[i], cuts[i + 1] - cuts[i], 0) < 0) __builtin_trap();

    const char *expected = EXPECTED[mode & 3];
    const int matched = zigbee_expect(l.board, reinterpret_cast<const uint8_t *>("+++"), 3, expected, 0);
    // The writes were waiting before the command, so the exchange first drops them: it reads on
    // until a read gives nothing, which an empty write does, and only the writes after that one
    // are left for the reply. Of those, expect takes the first, then further ones while the reply
    // is still the beginning of the expected text and shorter than it (an empty write ends it).
    std::vector<std::vector<uint8_t>> left;
    for (int i = 0, dropping = 1; i < 3; ++i) {
        const bool empty = cuts[i + 1] == cuts[i];
        if (!dropping)
            left.emplace_back(reply.begin() + static_cast<long>(cuts[i]),
                              reply.begin() + static_cast<long>(cuts[i + 1]));
        if (empty) dropping = 0;
    }
    const size_t want = std::strlen(expected);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < left.size(); ++i) {
        if (i > 0 && (got.empty() || got.size() >= want ||
                      std::memcmp(got.data(), expected, got.size()) != 0 || left[i].empty()))
            break;
        const size_t take = std::min(left[i].size(), ZIGBEE_BUFFER_SIZE - got.size());
        got.insert(got.end(), left[i].begin(), left[i].begin() + static_cast<long>(take));
        if (i == 0 && got.empty()) break;
    }
    const bool should_match =
        got.empty() || (got.size() >= want && std::memcmp(got.data(), expected, want) == 0);
    if (matched != (should_match ? 1 : 0)) __builtin_trap();

    // The check gets the same three writes afresh, then after an empty write (where its first drain
    // stops) the whole reply, twice over, one for each of its attempts: every read it waits for
    // finds something at once, so no run waits out the reply time-out. What it reads as a reply is
    // the packet after the drain's stop, at most a buffer of it.
    drain(l.board);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 3; ++i)
        packets.emplace_back(reply.begin() + static_cast<long>(cuts[i]),
                             reply.begin() + static_cast<long>(cuts[i + 1]));
    packets.insert(packets.end(), {{}, reply, {}, reply});
    for (const std::vector<uint8_t> &packet : packets)
        if (send(l.module, packet.data(), packet.size(), 0) < 0) __builtin_trap();
    int confirmed = 0;
    for (size_t at = 0, attempt = 0; attempt < 2 && confirmed == 0; ++attempt) {
        while (at < packets.size() && !packets[at++].empty()) {}
        if (at == packets.size()) __builtin_trap(); // the check would wait for a reply
        const std::vector<uint8_t> &read = packets[at++];
        const size_t count = std::min(read.size(), ZIGBEE_BUFFER_SIZE);
        confirmed = count > 0 && zigbee_is_ap_confirmation(read.data(), count) ? 1 : 0;
    }
    if (zigbee_check_api_mode(l.board) != confirmed) __builtin_trap();
    drain(l.board);
    drain(l.module);
    return 0;
}
