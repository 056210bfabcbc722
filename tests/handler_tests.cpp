// The message methods and the error callback, called directly on messages
// made with the library, with standard output captured at its descriptor.
#include "methods.h"
#include "peer_text.h"
#include "run_state.h"
#include "server.h"

#include <gtest/gtest.h>

#include <lo/lo.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs body with file descriptor 1 pointed at a scratch file and returns
// everything written to it, including what the library prints itself.
template <typename Body>
std::string captured_stdout(Body body)
{
    std::fflush(stdout);
    std::FILE *scratch = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(scratch), STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    std::rewind(scratch);
    for (int c = std::fgetc(scratch); c != EOF; c = std::fgetc(scratch))
        text += static_cast<char>(c);
    std::fclose(scratch);
    return text;
}

const char *const test_lines = "path: </test>\n"
                               "arg 0 'i' 1\n"
                               "arg 1 'f' 2.000000\n"
                               "arg 2 's' \"3\"\n";

class Methods : public testing::Test {
protected:
    void SetUp() override
    {
        reset_run_state();
        message = lo_message_new();
        lo_message_add_int32(message, 1);
        lo_message_add_float(message, 2.0F);
        lo_message_add_string(message, "3");
    }
    void TearDown() override { lo_message_free(message); }

    // A message made here, not received, so the library gives it no source.
    std::string echo_unsourced(const char *path, lo_message m)
    {
        return captured_stdout([&] {
            handle_echo(path, lo_message_get_types(m), lo_message_get_argv(m),
                        lo_message_get_argc(m), m, nullptr);
        });
    }

    lo_message message = nullptr;
};

TEST_F(Methods, EchoWithoutSourcePrintsInFullAndStopsWithoutReply)
{
    // The count is past the limit already: only the missing source is reported.
    messages_seen = 4;
    EXPECT_EQ(echo_unsourced("/test", message),
              std::string(test_lines) + "Couldn't get message source, quitting.\n");
    EXPECT_EQ(messages_seen, 5);
    EXPECT_TRUE(stop_is_requested());
}

TEST_F(Methods, EchoOfMessageWithoutArgumentsPrintsOnlyThePath)
{
    lo_message empty = lo_message_new();
    EXPECT_EQ(echo_unsourced("/a/b", empty),
              "path: </a/b>\nCouldn't get message source, quitting.\n");
    lo_message_free(empty);
    EXPECT_EQ(messages_seen, 1);
}

TEST_F(Methods, QuitStopsWithoutCountingAndRepeatsItsLine)
{
    for (int round = 0; round < 2; ++round) {
        int result = -1;
        EXPECT_EQ(captured_stdout(
                      [&] { result = handle_quit("/quit", "", nullptr, 0, message, nullptr); }),
                  "quitting\n\n");
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(stop_is_requested());
        EXPECT_EQ(messages_seen, 0);
    }
}

// Patterns are paths like any other here: declined, so the echo method
// gets them.
TEST_F(Methods, QuitDeclinesEveryOtherPath)
{
    for (const char *path : {"/*", "/q*", "/quit/", "/qui", "/quit*", "/{quit,x}", "quit"}) {
        int result = -1;
        EXPECT_EQ(
            captured_stdout([&] { result = handle_quit(path, "", nullptr, 0, message, nullptr); }),
            "")
            << path;
        EXPECT_EQ(result, 1) << path;
    }
    EXPECT_FALSE(stop_is_requested());
}

TEST_F(Methods, InterruptOnlySetsTheFlag)
{
    EXPECT_EQ(captured_stdout([] { handle_interrupt(2); }), "");
    EXPECT_TRUE(stop_is_requested());
    handle_interrupt(2);
    EXPECT_TRUE(stop_is_requested());
}

int count_reply(const char * /* path */, const char * /* types */, lo_arg ** /* argv */,
                int /* argc */, lo_message /* msg */, void *user_data)
{
    ++*static_cast<int *>(user_data);
    return 0;
}

// Serves s until counter reaches goal, or for about five seconds.
void wait_for_message(lo_server s, const int &counter, int goal)
{
    for (int turn = 0; turn < 50 && counter < goal; ++turn)
        lo_server_recv_noblock(s, 100);
}

// Real messages with a source: a peer server sends them to an echoing
// server, in this one thread, and counts the replies it gets back.
TEST_F(Methods, ThirdMessageAsksToStopAfterItsReply)
{
    lo_server echoing = lo_server_new_with_proto(nullptr, LO_TCP, nullptr);
    lo_server peer = lo_server_new_with_proto(nullptr, LO_TCP, nullptr);
    ASSERT_NE(echoing, nullptr);
    ASSERT_NE(peer, nullptr);
    int replies = 0;
    lo_server_add_method(echoing, nullptr, nullptr, handle_echo, echoing);
    lo_server_add_method(peer, nullptr, nullptr, count_reply, &replies);
    // By number on loopback: the server's URL would cost a reverse lookup of
    // every interface.
    const std::string port = std::to_string(lo_server_get_port(echoing));
    lo_address target = lo_address_new_with_proto(LO_TCP, "127.0.0.1", port.c_str());
    ASSERT_NE(target, nullptr);

    for (int n = 1; n <= 3; ++n) {
        ASSERT_GE(lo_send_message_from(target, peer, "/test", message), 0);
        const std::string printed =
            captured_stdout([&] { wait_for_message(echoing, messages_seen, n); });
        wait_for_message(peer, replies, n);
        EXPECT_EQ(replies, n);
        EXPECT_EQ(messages_seen, n);
        EXPECT_EQ(printed.rfind(test_lines, 0), 0U) << printed;
        EXPECT_NE(printed.find("\nSent message back to "), std::string::npos) << printed;
        const bool last = n == 3;
        EXPECT_EQ(printed.find("Got enough messages, quitting.\n") != std::string::npos, last)
            << printed;
        EXPECT_EQ(stop_is_requested(), last);
    }

    lo_address_free(target);
    lo_server_free(peer);
    lo_server_free(echoing);
}

// A peer that sends one large message and does not read, behind a small
// receive window, from a server with a small send buffer: the echo cannot
// go out whole, and must not be reported as sent.
TEST_F(Methods, EchoCutShortIsReportedAsFailed)
{
    lo_server echoing = lo_server_new_with_proto(nullptr, LO_TCP, nullptr);
    ASSERT_NE(echoing, nullptr);
    const int small = 4096;
    setsockopt(lo_server_get_socket_fd(echoing), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    lo_server_add_method(echoing, nullptr, nullptr, handle_echo, echoing);

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(lo_server_get_port(echoing)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);

    const std::vector<char> payload(60000, 'x');
    lo_blob blob = lo_blob_new(static_cast<std::int32_t>(payload.size()), payload.data());
    lo_message big = lo_message_new();
    lo_message_add_blob(big, blob);
    std::size_t size = 0;
    void *packet = lo_message_serialise(big, "/big", nullptr, &size);
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(size));
    ASSERT_EQ(send(client, &length, sizeof length, 0), static_cast<ssize_t>(sizeof length));
    ASSERT_EQ(send(client, packet, size, 0), static_cast<ssize_t>(size));

    const std::string printed =
        captured_stdout([&] { wait_for_message(echoing, messages_seen, 1); });
    EXPECT_EQ(messages_seen, 1);
    EXPECT_NE(printed.find("\nError sending back message, socket may have closed.\n"),
              std::string::npos)
        << printed.substr(printed.size() > 200 ? printed.size() - 200 : 0);

    std::free(packet);
    lo_message_free(big);
    lo_blob_free(blob);
    close(client);
    lo_server_free(echoing);
}

// What a child prints through one report when its standard output is a
// pipe and it ends with _exit right after the call.
std::string printed_before_exit(const char *report)
{
    const std::string command = std::string(FLUSH_CHILD) + " " + report;
    std::FILE *child = popen(command.c_str(), "r");
    std::string text;
    if (child == nullptr)
        return text;
    for (int c = std::fgetc(child); c != EOF; c = std::fgetc(child))
        text += static_cast<char>(c);
    pclose(child);
    return text;
}

TEST(Flush, QuitAndErrorLinesReachAPipeBeforeAnAbruptExit)
{
    EXPECT_EQ(printed_before_exit("quit"), "quitting\n\n");
    EXPECT_EQ(printed_before_exit("error"),
              "liblo server error 9904 in path /a: cannot find free port\n");
}

TEST(ReportServerError, PrintsOneLineEvenWithoutTexts)
{
    struct Case {
        const char *message;
        const char *where;
        const char *line;
    };
    const Case cases[] = {
        {"cannot find free port", "/a",
         "liblo server error 9904 in path /a: cannot find free port\n"},
        {"cannot find free port", nullptr,
         "liblo server error 9904 in path (none): cannot find free port\n"},
        {nullptr, "/a", "liblo server error 9904 in path /a: (none)\n"},
        {nullptr, nullptr, "liblo server error 9904 in path (none): (none)\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(captured_stdout([&] { report_server_error(9904, c.message, c.where); }), c.line);
}

// What a peer chose is printed so that it cannot end a line or drive a
// terminal, in a form that reads back; ordinary text is left as it is.
TEST(PeerText, EscapesWhatCouldEndALineOrDriveATerminal)
{
    struct Case {
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"/test", "/test"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"a\\nb \\ c\\", "a\\nb \\ c\\"},
        {"/a\nSent message back to 1.2.3.4:5.", "/a\\x0aSent message back to 1.2.3.4:5."},
        {"\x1b]0;title\x07\r\t\x7f", "\\x1b]0;title\\x07\\x0d\\x09\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"}, // C1 control sequence introducer
        {"\xe2\x80\xae"
         "evil",
         "\\xe2\\x80\\xaeevil"},             // right-to-left override
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"}, // line separator
        {"\xff\xc0\xaf\xed\xa0\x80\xc3", "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xc3"}, // not UTF-8
        {"\\x41 \\\\", "\\\\x41 \\\\\\"}, // backslashes that would read as escapes
        {"\\\x1b", "\\\\\\x1b"},          // a backslash before an escaped byte
    };
    for (const Case &c : cases) {
        EXPECT_EQ(captured_stdout([&] { print_escaped(c.text.data(), c.text.size()); }), c.printed)
            << c.text;
        EXPECT_EQ(needs_escape(c.text.data(), c.text.size()), c.text != c.printed) << c.text;
    }
}

// Arguments print exactly as liblo prints them, but for the text that
// needed escaping.
TEST(PeerText, ArgumentsPrintAsTheLibraryPrintsThem)
{
    lo_message message = lo_message_new();
    lo_message_add_string(message, "plain \"quoted\" text");
    lo_message_add_symbol(message, "symbol");
    lo_message_add_char(message, 'x');
    lo_message_add_string(message, "line\nbreak");
    lo_message_add_symbol(message, "\x1b[2J");
    lo_message_add_char(message, '\x1b');
    lo_message_add_int32(message, 7);
    lo_arg **argv = lo_message_get_argv(message);
    const char *types = lo_message_get_types(message);
    for (int i = 0; i < 3; ++i) {
        const std::string ours = captured_stdout([&] { print_argument(types[i], argv[i]); });
        const std::string library =
            captured_stdout([&] { lo_arg_pp(static_cast<lo_type>(types[i]), argv[i]); });
        EXPECT_EQ(ours, library) << types[i];
    }
    const char *const escaped[] = {"\"line\\x0abreak\"", "'\\x1b[2J", "'\\x1b'", "7"};
    for (int i = 3; i < 7; ++i)
        EXPECT_EQ(captured_stdout([&] { print_argument(types[i], argv[i]); }), escaped[i - 3]);
    lo_message_free(message);
}

} // namespace
