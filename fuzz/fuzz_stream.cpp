// One peer's byte stream through a real loopback connection to a server
// set up as the program's, in one write or in chunks: the first byte picks
// the chunk size (0: one write), the rest is the stream.
#include "delivery.h"
#include "driver.h"
#include "known_shapes.h"
#include "reader.h"

#include "config.h"
#include "run_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_begin(data, size);
    if (size < 1 || size > 65536)
        return -1;
    // At most 64 writes, so that a long stream stays quick to run.
    const std::size_t chunk = data[0] == 0 ? size : std::max<std::size_t>(data[0], size / 64 + 1);
    const bytes stream(data + 1, data + size);
    std::vector<std::size_t> writes;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        writes.push_back(std::min(chunk, stream.size() - at));
    if (fuzz_known_stream_fault(stream, writes) != 0)
        return -1;

    lo_server server = fuzz_server();
    const int baseline = fuzz_open_descriptors();
    const int peer = fuzz_connect(server);
    if (peer < 0)
        fuzz_fail((std::string("cannot connect: ") + std::strerror(errno)).c_str());
    bytes echoes;
    std::size_t at = 0;
    bool served = true;
    for (const std::size_t length : writes) {
        fuzz_send(server, peer, stream.data() + at, length);
        at += length;
        served = served && fuzz_drain(server);
        fuzz_read_available(peer, echoes);
    }
    served = served && fuzz_drain(server);
    fuzz_read_available(peer, echoes);
    const std::string shapes = fuzz_spin_shapes({{stream, writes}}, {});
    // After a known spin the echoes that came are still checked; only what
    // needs a server that serves on is left.
    if (!served && !fuzz_known_spin(shapes))
        fuzz_fail(("the server stays ready without handling anything" + shapes).c_str());
    fuzz_check_echoes(stream, echoes);
    if (!served) {
        fuzz_closing(peer);
        close(peer);
        lo_server_free(server);
        return 0;
    }
    fuzz_check_whole_messages(stream, writes, echoes);
    if (messages_seen >= message_limit && !stop_is_requested())
        fuzz_fail("the third message did not stop the process");

    fuzz_closing(peer);
    close(peer);
    const bool drained = fuzz_drain(server);
    if (!drained && !fuzz_known_spin(shapes))
        fuzz_fail(("the server stays ready after its peer left" + shapes).c_str());
    if (drained && fuzz_open_descriptors() != baseline && !fuzz_known_spin(shapes))
        fuzz_fail(("the connection of a peer that left stays open" + shapes).c_str());
    lo_server_free(server);
    return 0;
}
