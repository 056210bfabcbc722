"""What one peer sends reaches no one else: no bundle is held back to
reach the next client on its descriptor, and no report line goes into a
client's stream."""

import re

from harness import (ECHO_BOUND, LISTENER_BANNER, LISTENER_PORT, OscEchoTest, REPORT,
                     assert_transcript, connect, wait_until_closed)
from osc_wire import (TEST_MESSAGE, bundle, frame, message, read_frame, time_tag_in)


class Misdirection(OscEchoTest):
    def test_a_far_future_bundle_is_answered_at_once(self):
        listener = self.start()
        later = message("/later", "i", 5)
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(bundle(time_tag_in(3600), later)))
            self.assertEqual(read_frame(client, ECHO_BOUND), later)
        self.stop(listener)

    def test_a_timed_bundle_never_reaches_the_next_client(self):
        # The sender leaves at once; the next client gets its descriptor.
        listener = self.start(tty_output=True)
        listener.wait_for(LISTENER_BANNER)
        with connect(LISTENER_PORT) as sender:
            sender.sendall(frame(bundle(time_tag_in(2.5), message("/from_x"))))
        wait_until_closed(LISTENER_PORT)
        with connect(LISTENER_PORT) as newcomer:
            self.assertIsNone(read_frame(newcomer, 4))  # past the time tag
        listener.wait_for_line(REPORT)
        self.stop(listener)
        assert_transcript(self, listener.lines(),
                          [re.escape(LISTENER_BANNER), re.escape("path: </from_x>"), REPORT])


class StandardDescriptors(OscEchoTest):
    def test_closed_standard_descriptors_keep_reports_out_of_streams(self):
        listener = self.start(wrapper=("sh", "-c", 'exec "$@" <&- >&-', "sh"))
        with connect(LISTENER_PORT) as client:
            client.sendall(frame(TEST_MESSAGE))
            self.assertEqual(read_frame(client, ECHO_BOUND), TEST_MESSAGE)
            client.sendall(frame(message("/quit")))
            self.assertEqual(listener.wait_exit(), 0)
            client.settimeout(ECHO_BOUND)
            self.assertEqual(client.recv(4096), b"")
