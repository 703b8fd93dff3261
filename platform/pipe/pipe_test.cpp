// Contract of the pipe facility on every backend: whole messages, the short-buffer error, the
// time-outs and the stop signal, a peer that goes away, and an instance that serves again.
#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/testing/test_support.h"

namespace qvsky::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough that no healthy wait reaches it; tests that expect a prompt end check that they
// finished in under half of it, 5000 ms.
constexpr uint32_t kPatienceMs = 10'000;

// Turns a brace list into a vector, so literal messages can be passed to Write and compared with
// an event's bytes, as Bytes({7}) against a one-byte message 7.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> values) { return values; }

// Each test gets a fresh first instance under a unique name, so a name still held elsewhere cannot
// make SetUp fail with access denied.
class PipeTest : public testing::Test {
protected:
    void SetUp() override {
        uint32_t error = 0;
        server_ = CreatePipeInstance({name_, PipeDirection::Duplex, true, 65536}, error);
        ASSERT_TRUE(server_) << error;
    }

    // Connects a client to the instance, which listens first as a server's worker does (on Windows
    // a disconnected instance takes no client until it waits again).
    std::unique_ptr<PipeConnection> Connect() {
        // Starts at 1 so that a listener thread that never stored its result still fails the check
        // below.
        uint32_t waited = 1;
        // WaitForClient is given no stop signal, so this thread ends only once a client has
        // connected.
        std::thread listener([&] { waited = server_->WaitForClient(nullptr); });
        uint32_t error = 0;
        auto client = ConnectToPipe(name_, PipeDirection::Duplex, kPatienceMs, error);
        EXPECT_TRUE(client) << error;
        // Join before reading waited: only after the join is the thread's write to it visible
        // here.
        listener.join();
        EXPECT_EQ(waited, 0u);
        return client;
    }

    const std::string name_ = test::UniqueName("qvsky-pipe-test");
    std::unique_ptr<PipeServerInstance> server_;
};

TEST_F(PipeTest, MessagesKeepTheirBoundariesBothWays) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    // Two writes sent back to back must come out as two reads of 3 and then 1 bytes, never as one
    // read of 4.
    ASSERT_TRUE(client->Write(Bytes({1, 2, 3}), kPatienceMs, nullptr).Ok());
    ASSERT_TRUE(client->Write(Bytes({4}), kPatienceMs, nullptr).Ok());
    // 16 bytes hold either message, so neither read meets the short-buffer error.
    std::vector<uint8_t> buffer(16);
    PipeIoResult read = server_->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(read.bytes, 3u);
    read = server_->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(read.bytes, 1u);
    // The second read overwrote the start of the same buffer, so buffer[0] now holds the 4.
    EXPECT_EQ(buffer[0], 4);

    ASSERT_TRUE(server_->Write(Bytes({9, 8}), kPatienceMs, nullptr).Ok());
    read = client->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(read.bytes, 2u);
    EXPECT_EQ(buffer[1], 8);
}

// 30 bytes into a 24-byte buffer: the error is MoreData and bytes is the full 24; on Linux the
// other 6 bytes are gone rather than left for a later read.
TEST_F(PipeTest, AMessageLongerThanTheBufferFailsAsMoreData) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Write(std::vector<uint8_t>(30, 7), kPatienceMs, nullptr).Ok());
    std::vector<uint8_t> header(24);
    const PipeIoResult read = server_->Read(header, kPatienceMs, nullptr);
    EXPECT_EQ(read.error, kErrorMoreData);
    EXPECT_EQ(read.bytes, 24u);
}

TEST_F(PipeTest, ASilentPeerTimesOutAndAStopEndsTheWaitAtOnce) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    std::vector<uint8_t> buffer(8);
    // The client is connected but sends nothing, so the 50 ms read ends in a time-out, not a
    // broken pipe.
    EXPECT_EQ(server_->Read(buffer, 50, nullptr).error, kErrorTimeout);

    PipeStopSignal stop;
    EXPECT_FALSE(stop.IsSet());
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(50));
        stop.Set();
    });
    const auto start = Clock::now();
    EXPECT_EQ(server_->Read(buffer, kPatienceMs, &stop).error, kErrorOperationAborted);
    // The stop comes after about 50 ms; an end within 5000 ms shows the stop, not the 10000 ms
    // time-out, ended the read.
    EXPECT_LT(Clock::now() - start, milliseconds(kPatienceMs / 2));
    stopper.join();
    // A set signal stays set after it ends a wait; only Reset clears it.
    EXPECT_TRUE(stop.IsSet());
    stop.Reset();
    EXPECT_FALSE(stop.IsSet());
    // With the signal reset, the read runs to its own 20 ms time-out.
    EXPECT_EQ(server_->Read(buffer, 20, &stop).error, kErrorTimeout) << "a reset signal no longer ends waits";
}

TEST_F(PipeTest, AStopEndsTheWaitForAClient) {
    PipeStopSignal stop;
    stop.Set();
    // A signal set before the wait ends WaitForClient at once, with no client ever connecting.
    EXPECT_EQ(server_->WaitForClient(&stop), kErrorOperationAborted);
}

TEST_F(PipeTest, APeerThatClosesBreaksThePipe) {
    auto client = Connect();
    ASSERT_TRUE(client);
    // Destroying the client closes its end; the server's read then fails as a broken pipe instead
    // of waiting out the patience.
    client.reset();
    std::vector<uint8_t> buffer(8);
    EXPECT_EQ(server_->Read(buffer, kPatienceMs, nullptr).error, kErrorBrokenPipe);
}

TEST_F(PipeTest, AWriterToAPeerThatDoesNotReadTimesOut) {
    const auto client = Connect();
    ASSERT_TRUE(client);
    const std::vector<uint8_t> chunk(16384, 1);
    uint32_t error = 0;
    // The client never reads, so its queue fills and some 16384-byte write with a 100 ms time-out
    // must time out; the loop stops at the first error and 1000 rounds bound it.
    for (int i = 0; i < 1000 && error == 0; ++i) error = server_->Write(chunk, 100, nullptr).error;
    EXPECT_EQ(error, kErrorTimeout);
}

TEST_F(PipeTest, AnInstanceServesAgainAfterDisconnectAndKnowsBothEnds) {
    // The second round waits for a client on the same server_ after Disconnect, showing an
    // instance serves again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto client = Connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(server_->Write(Bytes({5}), kPatienceMs, nullptr).Ok());
        std::vector<uint8_t> buffer(4);
        EXPECT_TRUE(client->Read(buffer, kPatienceMs, nullptr).Ok());
        const auto serverSeen = client->PeerProcessId();
        const auto clientSeen = server_->PeerProcessId();
        ASSERT_TRUE(serverSeen && clientSeen);
        // Both ends are in this process, so each side's view of its peer's process id is the same
        // number.
        EXPECT_EQ(*serverSeen, *clientSeen) << "both ends live in this test process";
        EXPECT_TRUE(server_->PeerSessionId().has_value());
        // The client side keeps reading while Disconnect drains for up to 200 ms; joining before
        // the round ends stops the thread using the client before it is destroyed.
        std::thread closer([&client] {
            std::this_thread::sleep_for(milliseconds(20));
            std::vector<uint8_t> rest(4);
            client->Read(rest, 20, nullptr);
        });
        server_->Disconnect(200, nullptr);
        closer.join();
    }
}

// The query names the process the client will accept as server: only this process's id connects; a
// wrong id, no answer or no query must fail with access denied.
TEST_F(PipeTest, AClientTalksOnlyToTheProcessItAccepts) {
    struct Case {
        const char* name;
        PipeServerProcessQuery accepted;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"this process", [] { return std::optional<uint32_t>(CurrentProcessId()); }, true},
        {"another process", [] { return std::optional<uint32_t>(CurrentProcessId() + 1); }, false},
        {"no process known", [] { return std::optional<uint32_t>(); }, false},
        {"no query", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t waited = 1;
        // The server's wait succeeds in every case, so waited is 0 even for a refused client; the
        // refusal comes from the client side.
        std::thread listener([&] { waited = server_->WaitForClient(nullptr); });
        uint32_t error = 0;
        const auto client = ConnectToPipeServedBy(name_, PipeDirection::Duplex, kPatienceMs, c.accepted, error);
        listener.join();
        ASSERT_EQ(waited, 0u);
        EXPECT_EQ(client != nullptr, c.connects);
        EXPECT_EQ(error, c.connects ? 0u : kErrorAccessDenied);
        if (client) {
            ASSERT_TRUE(client->Write(Bytes({1}), kPatienceMs, nullptr).Ok());
        }
        // A refused server is left with a closed connection and nothing to read.
        std::vector<uint8_t> buffer(4);
        // A refused client has closed its end, so this read fails as a broken pipe; an accepted
        // one delivers its one-byte message.
        const PipeIoResult read = server_->Read(buffer, kPatienceMs, nullptr);
        EXPECT_EQ(read.Ok(), c.connects);
        EXPECT_EQ(read.error, c.connects ? 0u : kErrorBrokenPipe);
        // A drain time of 0 skips the drain and drops the client at once, readying the instance
        // for the next case.
        server_->Disconnect(0, nullptr);
    }
}

// Collects events until `count` have come (or the patience ends).
std::vector<PipeReception::Event> EventsOf(PipeReception& reception, size_t count) {
    std::vector<PipeReception::Event> events;
    const auto until = Clock::now() + milliseconds(kPatienceMs);
    // Waits of 100 ms let the loop check the deadline often; it may return fewer than count events
    // when patience ends, or more, since one wait can report several.
    while (events.size() < count && Clock::now() < until) {
        for (PipeReception::Event& event : reception.Wait(100, nullptr)) events.push_back(std::move(event));
    }
    return events;
}

// Connects a new client and awaits the reception's report of it: the connection's id, 0 when either
// failed.
uint64_t ConnectClient(PipeReception& reception, const std::string& name, std::unique_ptr<PipeConnection>& client) {
    uint32_t error = 0;
    client = ConnectToPipe(name, PipeDirection::Duplex, kPatienceMs, error);
    if (!client) {
        ADD_FAILURE() << "connect: " << error;
        return 0;
    }
    const auto connected = EventsOf(reception, 1);
    // Exactly one event, a Connected, must arrive; anything else means this client was not
    // reported on its own.
    if (connected.size() != 1 || connected[0].kind != PipeReception::EventKind::Connected) {
        ADD_FAILURE() << "the reception did not report the client";
        return 0;
    }
    return connected[0].connection;
}

// Three clients on one thread: each is reported, read only when asked, and one message comes as one
// event; a longer message fails as MoreData, a client's close as a broken pipe; a released
// connection is answered elsewhere.
TEST(PipeReceptionTest, AcceptsAndReadsManyClientsOnOneThread) {
    const std::string name = test::UniqueName("qvsky-pipe-reception");
    uint32_t error = 0;
    // The 2 goes to a size_t parameter that the Linux backend leaves unused.
    const auto reception = CreatePipeReception({name, PipeDirection::Duplex, true, 65536}, 2, error);
    ASSERT_TRUE(reception) << error;
    // One at a time: on Windows a client needs a listening instance, which the reception renews as
    // it waits.
    std::vector<std::unique_ptr<PipeConnection>> clients;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(ConnectClient(*reception, name, clients.emplace_back()));
        ASSERT_NE(ids.back(), 0u);
        // Each client's first message starts with its own number, 0 to 2, followed by 1 and 2.
        ASSERT_TRUE(clients.back()->Write(Bytes({static_cast<uint8_t>(i), 1, 2}), kPatienceMs, nullptr).Ok());
    }
    // No read has been asked for, so the written messages must not surface as events.
    EXPECT_TRUE(reception->Wait(50, nullptr).empty()) << "nothing is read unasked";

    // Which connection is which client: each client's first message carries its number.
    std::vector<uint64_t> of(3);
    // Each Read request yields at most one event for its connection; another message needs another
    // Read.
    for (const uint64_t id : ids) reception->Read(id, 3);
    for (const PipeReception::Event& event : EventsOf(*reception, 3)) {
        ASSERT_EQ(event.kind, PipeReception::EventKind::Message);
        ASSERT_EQ(event.bytes.size(), 3u);
        // Events need not come in connect order, so of maps a client's number to its connection
        // id.
        of.at(event.bytes[0]) = event.connection;
    }
    // Client 1 sends 3 bytes but only 2 are asked for, giving Failed with MoreData; client 2
    // closes, giving Failed.
    ASSERT_TRUE(clients[1]->Write(Bytes({5, 6, 7}), kPatienceMs, nullptr).Ok());
    reception->Read(of[1], 2);
    clients[2].reset();
    reception->Read(of[2], 3);
    std::map<uint64_t, PipeReception::Event> byConnection;
    for (PipeReception::Event& event : EventsOf(*reception, 2)) byConnection[event.connection] = std::move(event);
    ASSERT_EQ(byConnection.size(), 2u);
    EXPECT_EQ(byConnection[of[1]].kind, PipeReception::EventKind::Failed);
    EXPECT_EQ(byConnection[of[1]].error, kErrorMoreData);
    EXPECT_EQ(byConnection[of[2]].kind, PipeReception::EventKind::Failed);
    // From here ids is indexed by client number.
    ids = of;

    // A released instance leaves the reception, which no longer reads it; the answer is written to
    // it directly.
    const std::unique_ptr<PipeServerInstance> released = reception->Release(ids[0]);
    ASSERT_TRUE(released);
    ASSERT_TRUE(released->Write(Bytes({42}), kPatienceMs, nullptr).Ok());
    std::vector<uint8_t> buffer(4);
    const PipeIoResult answer = clients[0]->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(answer.Ok());
    EXPECT_EQ(answer.bytes, 1u);
    EXPECT_EQ(buffer[0], 42);

    // Close destroys the instance and so its end of the connection, which the client's read sees
    // as failure.
    reception->Close(ids[1]);
    const PipeIoResult closed = clients[1]->Read(buffer, kPatienceMs, nullptr);
    EXPECT_FALSE(closed.Ok()) << "a closed connection ends for its client";
}

// A read under way ends with the close; a stop ends the wait at once.
TEST(PipeReceptionTest, ACloseEndsAReadUnderWayAndAStopEndsTheWait) {
    const std::string name = test::UniqueName("qvsky-pipe-reception");
    uint32_t error = 0;
    const auto reception = CreatePipeReception({name, PipeDirection::Duplex, true, 65536}, 1, error);
    ASSERT_TRUE(reception) << error;
    const auto client = ConnectToPipe(name, PipeDirection::Duplex, kPatienceMs, error);
    ASSERT_TRUE(client) << error;
    const auto connected = EventsOf(*reception, 1);
    ASSERT_EQ(connected.size(), 1u);
    reception->Read(connected[0].connection, 24);
    // A read is asked for but the client sends nothing, so the 50 ms wait gives no event.
    EXPECT_TRUE(reception->Wait(50, nullptr).empty());
    reception->Close(connected[0].connection);
    std::vector<uint8_t> buffer(4);
    EXPECT_FALSE(client->Read(buffer, kPatienceMs, nullptr).Ok());

    PipeStopSignal stop;
    stop.Set();
    const auto start = Clock::now();
    // The stop was set before the wait, which ends at once with no events although a 10000 ms wait
    // was asked for.
    EXPECT_TRUE(reception->Wait(kPatienceMs, &stop).empty());
    EXPECT_LT(Clock::now() - start, milliseconds(kPatienceMs / 2));
}

// A released connection, answered elsewhere and taken back under its id, is read here again until
// its client closes it; a wake from another thread ends the wait at once; a disconnect either throws
// away the answer its client has not read, or, where only the client's close can, leaves the
// connection as it was.
TEST(PipeReceptionTest, TakesBackAnsweredConnectionsAndWakesFromAnotherThread) {
    const std::string name = test::UniqueName("qvsky-pipe-reception");
    uint32_t error = 0;
    const auto reception = CreatePipeReception({name, PipeDirection::Duplex, true, 65536}, 2, error);
    ASSERT_TRUE(reception) << error;
    std::vector<std::unique_ptr<PipeConnection>> clients;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        ids.push_back(ConnectClient(*reception, name, clients.emplace_back()));
        ASSERT_NE(ids.back(), 0u);
        std::unique_ptr<PipeServerInstance> released = reception->Release(ids.back());
        ASSERT_TRUE(released);
        // The answer 42 stays queued unread on each client; TakeBack restores the connection under
        // its old id with no read asked.
        ASSERT_TRUE(released->Write(Bytes({42}), kPatienceMs, nullptr).Ok());
        reception->TakeBack(ids.back(), std::move(released));
    }

    std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(50));
        reception->Wake();
    });
    const auto start = Clock::now();
    // The wake after about 50 ms ends the wait, with no events since no read is asked yet.
    EXPECT_TRUE(reception->Wait(kPatienceMs, nullptr).empty()) << "nothing is read unasked";
    EXPECT_LT(Clock::now() - start, milliseconds(kPatienceMs / 2));
    waker.join();

    reception->Read(ids[0], 4);
    ASSERT_TRUE(clients[0]->Write(Bytes({7}), kPatienceMs, nullptr).Ok());
    auto events = EventsOf(*reception, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].connection, ids[0]);
    EXPECT_EQ(events[0].bytes, Bytes({7}));
    // A new read must be asked before the client's close can be reported.
    reception->Read(ids[0], 4);
    clients[0].reset();
    events = EventsOf(*reception, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PipeReception::EventKind::Failed) << "the client's close";

    reception->Read(ids[1], 4);
    std::vector<uint8_t> buffer(4);
    // On Linux Disconnect returns false, so the queued 42 is still read, and the Read asked above
    // reports the client's close as Failed.
    if (reception->Disconnect(ids[1])) {
        EXPECT_FALSE(clients[1]->Read(buffer, kPatienceMs, nullptr).Ok()) << "the unread answer is gone";
    } else {
        const PipeIoResult answer = clients[1]->Read(buffer, kPatienceMs, nullptr);
        ASSERT_TRUE(answer.Ok()) << answer.error;
        EXPECT_EQ(buffer[0], 42);
        clients[1].reset();
        events = EventsOf(*reception, 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, PipeReception::EventKind::Failed) << "still read until the client closes";
    }
}

TEST(PipeClientTest, AMissingPipeFailsAtOnce) {
    uint32_t error = 0;
    // No socket has this name, so the connect fails at once with file not found instead of waiting
    // out kPatienceMs.
    EXPECT_FALSE(ConnectToPipe(test::UniqueName("qvsky-no-pipe"), PipeDirection::Duplex, kPatienceMs, error));
    EXPECT_EQ(error, kErrorFileNotFound);
}

TEST(PipeOutboundTest, AReaderOfAnOutboundPipeGetsWholeMessages) {
    const std::string name = test::UniqueName("qvsky-pipe-out");
    uint32_t error = 0;
    const auto server = CreatePipeInstance({name, PipeDirection::Outbound, true, 65536}, error);
    ASSERT_TRUE(server) << error;
    const auto client = ConnectToPipe(name, PipeDirection::Outbound, kPatienceMs, error);
    ASSERT_TRUE(client) << error;
    // The client connected before WaitForClient was called; the pending connection is taken when
    // the server waits.
    ASSERT_EQ(server->WaitForClient(nullptr), 0u);
    ASSERT_TRUE(server->Write(std::vector<uint8_t>(100, 3), kPatienceMs, nullptr).Ok());
    std::vector<uint8_t> buffer(200);
    const PipeIoResult read = client->Read(buffer, kPatienceMs, nullptr);
    ASSERT_TRUE(read.Ok());
    // The 100-byte message arrives whole in a 200-byte buffer.
    EXPECT_EQ(read.bytes, 100u);
}

}  // namespace
}  // namespace qvsky::platform
