// The module's channels over real loopback sockets and a real pseudo-terminal.
#include "sim_test_util.h"
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"
#include "u_SimUdpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>

namespace {

// A descriptor closed when the test ends.
struct TFd {
    // -1 means the object owns no descriptor; the destructor closes only non-negative values, so a
    // failed socket() or open() leaves nothing to close.
    int fd = -1;
    explicit TFd(int f = -1) : fd(f) {}
    TFd(TFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    // The move assignment swaps instead of closing, so the descriptor this object held before
    // moves into o and is closed when o is destroyed.
    TFd& operator=(TFd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~TFd() {
        if (fd >= 0) close(fd);
    }
};

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A failed connect is only a non-fatal expectation: the socket is still returned, and later sends
// or reads on it fail the test at that point.
TFd ConnectTcp(uint16_t port) {
    TFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = Loopback(port);
    EXPECT_EQ(connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return s;
}

void Send(int fd, const QByteArray& bytes) {
    // ASSERT inside a void helper returns only from Send, not from the calling test. MSG_NOSIGNAL
    // makes a send to a peer that has closed return an error instead of raising SIGPIPE. The whole
    // buffer must go out in one call.
    ASSERT_EQ(send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
}

// Reads the byte at offset 6 of an answer frame; the tests expect 0 there for requests the module
// accepted.
uint8_t Ack(const QByteArray& frame) {
    return uint8_t(frame[6]);
}
QByteArray Data(const QByteArray& frame) {
    return ParseFrame(frame).data;
}

// A request with command 0xF3 and no data. Its answer carries a text description (see the first
// test), so the tests use it as a cheap probe that a connection is being served.
const QByteArray kType = BuildFrame(49, 1, 0xF3, {});

} // namespace

TEST(SimTcpServer, ServesTwoClientsWithSplitAndJoinedFrames) {
    TSimModule module;
    TSimTcpServer server(module, {});
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ASSERT_EQ(server.Endpoint().host, "127.0.0.1");
    ASSERT_NE(server.Endpoint().port, 0);

    TFd a = ConnectTcp(server.Endpoint().port);
    TFd b = ConnectTcp(server.Endpoint().port);
    const QByteArray names = BuildFrame(254, 2, 0x3A, Hex("01"));
    // Only the first 5 bytes of a's frame go out, then a pause, so the server must keep a's
    // partial frame buffered while it serves b.
    Send(a.fd, names.left(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Three frames and four bytes of junk arrive in one send. Exactly three answers are expected,
    // so the junk between frames must be skipped without any answer.
    Send(b.fd, kType + BuildFrame(49, 3, 0x20, Hex("81")) + "junk" + BuildFrame(49, 4, 0x30, {}));
    Send(a.fd, names.mid(5));

    const QList<QByteArray> fromA = ReadFrames(a.fd, 1);
    ASSERT_EQ(fromA.size(), 1);
    EXPECT_EQ(ParseFrame(fromA[0]).signature, 2);
    // Only the first 7 bytes of the names answer are compared.
    EXPECT_EQ(Data(fromA[0]).left(7), "0Zvonek");

    const QList<QByteArray> fromB = ReadFrames(b.fd, 3);
    ASSERT_EQ(fromB.size(), 3);
    EXPECT_EQ(Data(fromB[0]), "RALVO ETH 8/8; v0102.03.04; f97; t1");
    EXPECT_EQ(Ack(fromB[1]), 0);
    EXPECT_EQ(Data(fromB[2]), Hex("01"));
    EXPECT_TRUE(StaysQuiet(a.fd, 50)) << "answers go only to the client that asked";
    EXPECT_EQ(server.ClientCount(), 2);
}

TEST(SimTcpServer, SendsAutomaticMessagesToEveryClient) {
    TSimModule module;
    TSimTcpServer server(module, {});
    ASSERT_TRUE(server.Start());
    TFd a = ConnectTcp(server.Endpoint().port);
    TFd b = ConnectTcp(server.Endpoint().port);
    Send(a.fd, BuildFrame(49, 9, 0x10, Hex("01")));
    ASSERT_EQ(ReadFrames(a.fd, 1).size(), 1);
    Send(b.fd, kType); // make sure the server has taken b on
    ASSERT_EQ(ReadFrames(b.fd, 1).size(), 1);

    // Input 3 yields an automatic frame with signature 0, command 13 and data 0x04. Input 1 gives
    // 0x01 and input 8 gives 0x80 in the later tests, so input n sets bit n-1.
    module.SetInput(3, true);
    const QByteArray expected = BuildFrame(49, 0, 13, Hex("04"));
    EXPECT_EQ(ReadFrames(a.fd, 1), QList<QByteArray>{expected});
    EXPECT_EQ(ReadFrames(b.fd, 1), QList<QByteArray>{expected});
}

TEST(SimTcpServer, LatencyDelaysAnswersWithoutLosingOrder) {
    TSimOptions o;
    o.latencyMs = 150;
    TSimModule module(o);
    TSimTcpServer server(module, {});
    ASSERT_TRUE(server.Start());
    TFd a = ConnectTcp(server.Endpoint().port);
    TFd b = ConnectTcp(server.Endpoint().port);
    Send(a.fd, BuildFrame(49, 1, 0x20, Hex("81")) + BuildFrame(49, 2, 0x30, {}));
    Send(b.fd, kType);
    // 50 ms of silence is well inside the 150 ms latency, so an answer sent at once would fail
    // here.
    EXPECT_TRUE(StaysQuiet(a.fd, 50));
    const QList<QByteArray> fromA = ReadFrames(a.fd, 2);
    ASSERT_EQ(fromA.size(), 2);
    // The two answers must come in request order: signature 1 first, then the data answer of the
    // second frame.
    EXPECT_EQ(ParseFrame(fromA[0]).signature, 1);
    EXPECT_EQ(Data(fromA[1]), Hex("01"));
    EXPECT_EQ(ReadFrames(b.fd, 1).size(), 1);
}

TEST(SimTcpServer, SurvivesFloodsOfClientsAndGarbage) {
    TSimModule module;
    TSimTcpServer server(module, {});
    ASSERT_TRUE(server.Start());
    const uint16_t port = server.Endpoint().port;

    for (int i = 0; i < 1000; ++i)
        TFd c = ConnectTcp(port); // connect and close at once
    {
        std::vector<TFd> many;
        // kMaxClients + 50 connections are held open at once, beyond the server's limit, until the
        // block ends.
        for (int i = 0; i < TSimTcpServer::kMaxClients + 50; ++i)
            many.push_back(ConnectTcp(port));
        TFd noisy = ConnectTcp(port);
        QByteArray garbage = Hex("2A 61 FF FF 2A 61 00 30");
        // char(i * 13) wraps modulo 256 and steps through every byte value, so the stream contains
        // all 256 values.
        for (int i = 0; i < 70000; ++i)
            garbage += char(i * 13);
        // After this loop no byte in the garbage is '*', including the bytes of the prefix.
        for (char& c : garbage)
            if (c == '*') c = '+';
        Send(noisy.fd, garbage);
    }
    TFd last = ConnectTcp(port);
    // A four-byte frame start with nothing after it comes before a valid request. An answer with
    // byte 6 equal to 0 proves the server dropped the fragment and still parsed the request.
    Send(last.fd, QByteArray("*a\x00\x30", 4) + kType);
    const QList<QByteArray> answer = ReadFrames(last.fd, 1);
    ASSERT_EQ(answer.size(), 1);
    EXPECT_EQ(Ack(answer[0]), 0);
    // All connections opened above are closed by now, so the count must have dropped back within
    // the limit.
    EXPECT_LE(server.ClientCount(), TSimTcpServer::kMaxClients);
}

TEST(SimTcpServer, StopClosesConnectionsAndPort) {
    TSimModule module;
    TSimTcpServer server(module, {});
    ASSERT_TRUE(server.Start());
    const uint16_t port = server.Endpoint().port;
    TFd a = ConnectTcp(port);
    Send(a.fd, kType);
    ASSERT_EQ(ReadFrames(a.fd, 1).size(), 1);
    server.Stop();
    char c;
    // recv returning 0 means an orderly close (end of stream) from the server side.
    EXPECT_EQ(recv(a.fd, &c, 1, 0), 0);
    TFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = Loopback(port);
    // With the listening socket closed, a new connect to the same port must be refused.
    EXPECT_NE(connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
}

TEST(SimTcpServer, RefusesAnAddressItCannotBind) {
    TSimModule module;
    TSimEndpoint e;
    e.host = "192.0.2.1"; // not an address of this machine
    TSimTcpServer server(module, e);
    QString error;
    EXPECT_FALSE(server.Start(&error));
    // The error text must name the host that could not be bound.
    EXPECT_TRUE(error.contains("192.0.2.1")) << error.toStdString();
}

TEST(SimUdpServer, AnswersTheSenderAndSendsAutomaticMessagesToTheLastOne) {
    TSimModule module;
    TSimUdpServer server(module, {});
    ASSERT_TRUE(server.Start());
    const sockaddr_in to = Loopback(server.Endpoint().port);
    TFd a(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    TFd b(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto sendTo = [&](int fd, const QByteArray& d) {
        ASSERT_EQ(
            sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            d.size());
    };
    // Two bytes come before the frame in the datagram; an answer with signature 5 shows the frame
    // is still found after them.
    sendTo(a.fd, Hex("00 01") + BuildFrame(254, 5, 0x10, Hex("01")));
    const QList<QByteArray> fromA = ReadFrames(a.fd, 1);
    ASSERT_EQ(fromA.size(), 1);
    EXPECT_EQ(ParseFrame(fromA[0]).signature, 5);

    sendTo(b.fd, kType);
    ASSERT_EQ(ReadFrames(b.fd, 1).size(), 1);
    // Input 1 changes only after b sent, so the automatic message must go to b, and a must stay
    // silent.
    module.SetInput(1, true);
    EXPECT_EQ(ReadFrames(b.fd, 1), QList<QByteArray>{BuildFrame(49, 0, 13, Hex("01"))});
    EXPECT_TRUE(StaysQuiet(a.fd, 50));
}

TEST(SimPty, AnswersOnARawLineWithSplitFrames) {
    TSimModule module;
    TSimPty pty(module);
    QString error;
    ASSERT_TRUE(pty.Start(&error)) << error.toStdString();
    ASSERT_TRUE(pty.SlavePath().startsWith("/dev/")) << pty.SlavePath().toStdString();

    // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
    TFd line(open(pty.SlavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(line.fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(line.fd, &t), 0);
    // cfmakeraw also turns off echo, so nothing the test writes comes back as input on this
    // descriptor.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(line.fd, TCSANOW, &t), 0);

    // 0x0D and 0x0A inside the data must pass a raw line unchanged.
    const QByteArray request = BuildFrame(49, 0x0D, 0x2A, Hex("02") + "0A\r\nB" + QByteArray(16, '\0'));
    // The first 8 bytes and the rest are written 30 ms apart, so the module receives the frame in
    // two pieces.
    ASSERT_EQ(write(line.fd, request.constData(), 8), 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(write(line.fd, request.constData() + 8, size_t(request.size() - 8)), request.size() - 8);
    const QList<QByteArray> written = ReadFrames(line.fd, 1);
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(Ack(written[0]), 0);

    // The 0x3A read with data 02 must return the bytes the 0x2A request stored, CR and LF
    // included. It is followed by a second frame in the same write.
    const QByteArray read = BuildFrame(49, 2, 0x3A, Hex("02")) + BuildFrame(49, 3, 0x10, Hex("01"));
    ASSERT_EQ(write(line.fd, read.constData(), size_t(read.size())), read.size());
    const QList<QByteArray> answers = ReadFrames(line.fd, 2);
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(Data(answers[0]), "0A\r\nB" + QByteArray(16, '\0'));

    module.SetInput(8, true);
    EXPECT_EQ(ReadFrames(line.fd, 1), QList<QByteArray>{BuildFrame(49, 0, 13, Hex("80"))});
}

TEST(SimPty, NoiseModeAnswersStayReadable) {
    TSimOptions o;
    o.noise = true;
    TSimModule module(o);
    TSimPty pty(module);
    ASSERT_TRUE(pty.Start());
    TFd line(open(pty.SlavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(line.fd, 0);
    termios t{};
    tcgetattr(line.fd, &t);
    cfmakeraw(&t);
    tcsetattr(line.fd, TCSANOW, &t);
    // Signatures 0 to 19 make each answer traceable to its own request.
    for (int i = 0; i < 20; ++i) {
        const QByteArray request = BuildFrame(49, uint8_t(i), 0xF3, {});
        ASSERT_EQ(write(line.fd, request.constData(), size_t(request.size())), request.size());
        // Each answer is the first whole frame after the request; later noise may still be in flight.
        const QList<QByteArray> answer = ReadFrames(line.fd, 1);
        ASSERT_EQ(answer.size(), 1);
        EXPECT_EQ(ParseFrame(answer[0]).signature, uint8_t(i));
        // Discards any noise still unread, so the next iteration starts on an empty input queue.
        tcflush(line.fd, TCIFLUSH);
    }
}

namespace {

// Microseconds on the steady clock, which never jumps back when the wall clock is set.
int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// One type request on a raw line at `speed`; the answer read as it comes, byte by byte.
struct TTimedAnswer {
    QList<QByteArray> frames;
    // Stays negative if no byte ever arrived, because first keeps -1; callers check frames first.
    int64_t toFirstUs = 0; // from the request's write to the answer's first byte
    int64_t spreadUs = 0;  // from the answer's first byte to its last
    // Counts every byte read, junk included, until the first whole frame is complete.
    qsizetype size = 0;
};

// Sets the line speed on the slave side before asking; the paced channel is expected to follow
// that speed.
TTimedAnswer AskAt(int fd, speed_t speed, int timeoutMs) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    // Flushes both directions so bytes left over from an earlier case do not count as part of this
    // answer.
    tcflush(fd, TCIOFLUSH);
    TTimedAnswer a;
    QByteArray buffer;
    const int64_t sent = NowUs();
    if (write(fd, kType.constData(), size_t(kType.size())) != kType.size()) return a;
    int64_t first = -1, last = -1;
    const int64_t deadline = sent + int64_t(timeoutMs) * 1000;
    while (a.frames.isEmpty() && NowUs() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The division truncates to whole milliseconds; +1 keeps the timeout from being 0 when
        // less than 1 ms is left.
        if (poll(&p, 1, int((deadline - NowUs()) / 1000) + 1) <= 0) break;
        char c = 0;
        // Reading one byte at a time gives every byte its own arrival time, which first and last
        // need.
        if (read(fd, &c, 1) != 1) break;
        last = NowUs();
        if (first < 0) first = last;
        buffer.append(c);
        ++a.size;
        a.frames = TakeFrames(buffer);
    }
    a.toFirstUs = first - sent;
    a.spreadUs = last - first;
    return a;
}

} // namespace

// With pacing the line takes as long as its speed says: the module answers once
// the whole request could have arrived and sends the answer byte by byte. The
// speeds go from fast to slow, so that a speed read once, or a fixed one, would
// show. Lower bounds with a wide margin only: a busy machine is never faster.
// Without pacing every byte comes at once, even at 50 bit/s (9 s of wire time).
TEST(SimPty, PacedLineTakesTheTimeItsSpeedNeeds) {
    const struct {
        bool paced;
        speed_t speed;
        int rate;
    } cases[] = {{true, B19200, 19200}, {true, B9600, 9600}, {true, B2400, 2400}, {false, B50, 50}};
    TSimModule module;
    // Two channels share one module; only paced follows the line speed, and plain serves the
    // unpaced 50 bit/s case.
    TSimPty paced(module), plain(module);
    paced.SetPaced(true);
    ASSERT_TRUE(paced.Start());
    ASSERT_TRUE(plain.Start());
    TFd pacedLine(open(paced.SlavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    TFd plainLine(open(plain.SlavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(pacedLine.fd, 0);
    ASSERT_GE(plainLine.fd, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const TTimedAnswer a = AskAt(c.paced ? pacedLine.fd : plainLine.fd, c.speed, 2000);
        ASSERT_EQ(a.frames.size(), 1);
        EXPECT_EQ(ParseFrame(a.frames[0]).signature, 1);
        if (!c.paced) continue;
        // 8N1 is one start bit, 8 data bits and one stop bit, 10 bits per byte. At 9600 that is
        // 10e6 / 9600 ≈ 1041.7 µs per byte.
        const double byteUs = 10e6 / c.rate; // 8N1
        // The first answer byte may come no sooner than about the request's wire time. At 9600 the
        // bound is 0.7 × (kType.size() + 1) × 1041.7 µs.
        EXPECT_GE(a.toFirstUs, 0.7 * double(kType.size() + 1) * byteUs);
        // a.size bytes have a.size - 1 gaps between the first and last byte. Each gap must average
        // at least 70% of one byte time.
        EXPECT_GE(a.spreadUs, 0.7 * double(a.size - 1) * byteUs);
    }
}
