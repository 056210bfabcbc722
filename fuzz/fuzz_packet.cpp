// One packet, as a peer's frame would carry it, through the program's
// methods: liblo decodes and dispatches it with no connection behind it.
#include "driver.h"
#include "known_shapes.h"
#include "reader.h"

#include "config.h"
#include "run_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_begin(data, size);
    static lo_server server = fuzz_server();
    const bytes packet(data, data + size);
    if (fuzz_known_packet_fault(packet) != 0)
        return -1;
    fuzz_reset();
    bytes copy = packet;
    lo_server_dispatch_data(server, copy.data(), copy.size());

    if (messages_seen >= message_limit && !stop_is_requested())
        fuzz_fail("the third message did not stop the process");
    std::string path;
    int argc = 0;
    if (fuzz_plain_message(packet, path, argc)) {
        const bool quit = path == "/quit" && argc == 0;
        if (messages_seen != (quit ? 0 : 1))
            fuzz_fail("a plain message was not counted once, or a quit was");
        if (quit && !stop_is_requested())
            fuzz_fail("a quit did not stop the process");
    }
    return 0;
}
