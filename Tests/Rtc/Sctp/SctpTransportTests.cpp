// SCTP transports and data channels over an in-memory link: sizes, back pressure and close.
#include "Rtc/Sctp/DataChannel.h"
#include "Rtc/Dtls/DtlsTransport.h"
#include "Rtc/Sctp/SctpTransport.h"
#include "Rtc/Sctp/UsrsctpLibrary.h"

#include "Rtc/MemoryLink.h"

#include <gtest/gtest.h>

#include <usrsctp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;

// The limit both ends use by default, 512 KiB plus 16 bytes. A message of exactly this size must
// get through and one byte more must throw, so the edge cases are derived from this constant.
constexpr std::size_t kMaxMessage = 524304;

// Byte i is (i * 31 + seed) mod 256, so seed 1 gives 1, 32, 63 and so on. Because 31 is odd the
// pattern repeats only after 256 bytes, so a piece that is lost or shifted by anything but a
// multiple of 256 shows up in a comparison. Size 0 gives an empty message.
binary Filled(std::size_t size, int seed)
{
    binary message(size);
    for (std::size_t i = 0; i < size; ++i) {
        message[i] = static_cast<std::byte>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return message;
}

// What reaches one end of the channel.
struct Inbox {
    // Guards messages and strings. The two counters are atomics, so tests read them without the
    // lock.
    std::mutex mutex;
    std::vector<binary> messages;
    std::vector<std::string> strings;
    // A counter and not a flag, so that an event reported twice is seen as 2 and fails a test that
    // expects exactly 1.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};

    // Takes the mutex itself, and std::mutex is not recursive, so code that already holds the lock
    // must read messages.size() directly.
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

// The handlers keep a reference to the inbox, so the inbox must outlive the transport's last
// callback. SctpPair and RawPeerTest see to this by resetting the transport while the inbox still
// exists.
void Record(SctpTransport& transport, Inbox& inbox)
{
    transport.onOpen([&inbox] { ++inbox.opened; });
    transport.onClosed([&inbox] { ++inbox.closed; });
    transport.onMessage(
        [&inbox](binary message) {
            std::lock_guard lock(inbox.mutex);
            inbox.messages.push_back(std::move(message));
        },
        [&inbox](std::string text) {
            std::lock_guard lock(inbox.mutex);
            inbox.strings.push_back(std::move(text));
        });
}

enum class Path { Direct, OverDtls };

// Two SCTP ends joined through the in-memory link, either directly (each SCTP packet is
// one datagram) or over a DTLS pair (each SCTP packet is one DTLS record).
class SctpPair {
public:
    // The order of construction matters. The DTLS pair is made first but not started, because its
    // callbacks use sctp[side], which is filled in by the loop. Starting comes last, when both
    // ends have their handlers on the link. On the direct path SCTP starts at once; over DTLS only
    // the handshake starts here, and each SCTP end follows when its own DTLS side reports
    // Connected.
    explicit SctpPair(Path path, SctpTransport::Settings first = Defaults(),
                      SctpTransport::Settings second = Defaults())
        : mPath(path)
    {
        const SctpTransport::Settings settings[2] = {first, second};
        if (path == Path::OverDtls) {
            makeDtls();
        }
        for (int side = 0; side < 2; ++side) {
            sctp[side] = SctpTransport::Create(settings[side], [this, side](std::span<const std::byte> packet) {
                noteSize(maxSctpPacket, packet.size());
                // A transport can still emit packets while it is torn down; they are refused here
                // before they reach the link or DTLS.
                if (mStopped) {
                    return false;
                }
                if (mPath == Path::Direct) {
                    link.send(side, binary(packet.begin(), packet.end()));
                    return true;
                }
                return dtls[side]->send(packet);
            });
            Record(*sctp[side], inbox[side]);
            // Over DTLS the link already feeds the DTLS objects, which makeDtls attached. The two
            // empty slots are the timeout hooks that makeDtls fills in for DTLS.
            if (path == Path::Direct) {
                SctpTransport* transport = sctp[side].get();
                link.attach(side, {[transport](const binary& packet) { transport->handlePacket(packet); }, {}, {}});
            }
        }
        if (path == Path::Direct) {
            sctp[0]->start();
            sctp[1]->start();
        } else {
            dtls[0]->start();
            dtls[1]->start();
        }
    }

    ~SctpPair()
    {
        // Must come before the resets: from here on the DTLS callbacks return early and no longer
        // touch the sctp pointers, which are about to become null.
        mStopped = true;
        // Members are destroyed in reverse order, so inbox would go before sctp and leave the
        // recorded handlers with dangling references. Resetting by hand turns that order round.
        sctp[0].reset();
        sctp[1].reset();
    }

    static SctpTransport::Settings Defaults()
    {
        SctpTransport::Settings settings;
        settings.localMaxMessageSize = kMaxMessage;
        settings.remoteMaxMessageSize = kMaxMessage;
        return settings;
    }

    bool open()
    {
        // One end can finish the handshake before the other, so a test that sends from either side
        // has to wait for both.
        return link.pump([this] { return sctp[0]->isOpen() && sctp[1]->isOpen(); });
    }

    test::MemoryLink link;
    std::unique_ptr<DtlsTransport> dtls[2];
    std::shared_ptr<SctpTransport> sctp[2];
    Inbox inbox[2];
    std::atomic<std::size_t> maxSctpPacket{0};
    // Written only by the DTLS send callback, so it stays 0 on the direct path.
    std::atomic<std::size_t> maxDatagram{0};

private:
    // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
    // current value. With largest at 900 and size 1000, another thread storing 1100 makes the
    // exchange fail, seen becomes 1100 and the loop ends without lowering it.
    static void noteSize(std::atomic<std::size_t>& largest, std::size_t size)
    {
        std::size_t seen = largest.load();
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }

    void makeDtls()
    {
        // Both certificates are needed before the loop, because each side is set up with the
        // fingerprint of the other one.
        const auto certificates = std::vector{Certificate::Generate(Certificate::KeyType::EcdsaP256),
                                              Certificate::Generate(Certificate::KeyType::EcdsaP256)};
        for (int side = 0; side < 2; ++side) {
            DtlsTransport::Settings settings;
            settings.role = side == 0 ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
            settings.certificate = certificates[side];
            settings.remoteFingerprint = certificates[1 - side]->fingerprint();
            settings.initialRetransmit = 50ms;
            DtlsTransport::Callbacks callbacks;
            callbacks.sendDatagram = [this, side](binary datagram) {
                noteSize(maxDatagram, datagram.size());
                link.send(side, std::move(datagram));
            };
            callbacks.applicationData = [this, side](binary packet) {
                // Once teardown has begun sctp[side] may be null, so late records are dropped.
                if (!mStopped) {
                    sctp[side]->handlePacket(packet);
                }
            };
            callbacks.stateChanged = [this, side](DtlsTransport::State state) {
                if (mStopped) {
                    return;
                }
                // SCTP packets can travel only when the handshake is done, so this is where the
                // upper layer starts. A failed handshake and a closed connection look the same to
                // SCTP: the layer below is gone.
                if (state == DtlsTransport::State::Connected) {
                    sctp[side]->start();
                } else if (state == DtlsTransport::State::Closed || state == DtlsTransport::State::Failed) {
                    sctp[side]->lowerLayerClosed();
                }
            };
            dtls[side] = std::make_unique<DtlsTransport>(std::move(settings), std::move(callbacks));
            // The link gets a plain pointer while dtls[side] keeps ownership. The extra hooks let
            // the link drive the DTLS retransmission timers.
            DtlsTransport* transport = dtls[side].get();
            link.attach(side, {[transport](const binary& datagram) { transport->handleDatagram(datagram); },
                               [transport] { transport->handleTimeout(); },
                               [transport] { return transport->nextTimeout(); }});
        }
    }

    Path mPath;
    std::atomic<bool> mStopped{false};
};

class SctpPath : public ::testing::TestWithParam<Path> {};

TEST_P(SctpPath, CarriesMessagesUpToTheMaximumSize)
{
    SctpPair pair(GetParam());
    ASSERT_TRUE(pair.open());
    EXPECT_EQ(pair.inbox[0].opened, 1);
    EXPECT_EQ(pair.inbox[1].opened, 1);
    EXPECT_EQ(pair.sctp[0]->maxMessageSize(), kMaxMessage);
    pair.sctp[0]->start();  // a second start changes nothing
    EXPECT_TRUE(pair.sctp[0]->isOpen());

    const binary largest = Filled(kMaxMessage, 1);
    pair.sctp[0]->send(largest);
    pair.sctp[1]->send(Filled(3, 2));
    pair.sctp[1]->send(binary{});  // travels as PPID 57 with one byte
    ASSERT_TRUE(pair.link.pump([&] { return pair.inbox[1].count() == 1 && pair.inbox[0].count() == 2; }));
    EXPECT_TRUE(pair.inbox[1].messages[0] == largest);
    EXPECT_EQ(pair.inbox[0].messages[0], Filled(3, 2));
    EXPECT_TRUE(pair.inbox[0].messages[1].empty());

    EXPECT_THROW(pair.sctp[0]->send(Filled(kMaxMessage + 1, 3)), std::runtime_error);
    // The refused message must not stay behind in the send queue.
    EXPECT_EQ(pair.sctp[0]->bufferedAmount(), 0u);

    // Every SCTP packet fits the fixed path MTU, and every DTLS record the 1200-byte MTU.
    EXPECT_LE(pair.maxSctpPacket.load(), 1160u);
    EXPECT_LE(pair.maxDatagram.load(), 1200u);
    // The lower bound shows that the large message really filled its packets; without it the upper
    // bound could be met by small packets alone. A full packet of 1160 bytes leaves 40 bytes for
    // the DTLS record around it.
    EXPECT_GT(pair.maxSctpPacket.load(), 1000u);
}

// Here send returning true means usrsctp took the message, and false means the transport queued
// it. The test fills usrsctp until three messages are queued, then lets the link run and checks
// that nothing was lost or reordered.
TEST_P(SctpPath, QueuesUnderBackPressureAndDrainsInOrder)
{
    SctpPair pair(GetParam());
    ASSERT_TRUE(pair.open());
    constexpr std::size_t kSize = 100000;
    pair.link.hold(0);  // nothing from the sender arrives, so nothing is acknowledged

    std::vector<binary> sent;
    std::size_t queuedBytes = 0;
    int queued = 0;
    // The cap of 100 messages, just under 10 MB, ends the loop even if usrsctp never refuses
    // anything.
    while (queued < 3 && sent.size() < 100) {
        // Each message has its own length and seed: 100000 bytes with seed 0, 99999 with seed 1,
        // and so on. A swapped or merged pair therefore cannot pass the comparison.
        sent.push_back(Filled(kSize - sent.size(), static_cast<int>(sent.size())));
        if (!pair.sctp[0]->send(sent.back())) {
            ++queued;
            queuedBytes += sent.back().size();
            // Queued messages count in full. If those at index 10, 11 and 12 are the ones queued,
            // the amount reads 99990, then 199979, then 299967.
            EXPECT_EQ(pair.sctp[0]->bufferedAmount(), queuedBytes);
        } else {
            // If a later message went straight to usrsctp while an earlier one waited, it would
            // overtake it and break the order.
            EXPECT_EQ(queued, 0) << "a send after a queued one must queue too";
        }
    }
    ASSERT_EQ(queued, 3) << "usrsctp never pushed back";
    EXPECT_EQ(pair.sctp[0]->bufferedAmount(), queuedBytes);

    pair.link.release(0);
    // An empty queue only says that usrsctp has taken everything, not that it has arrived, so the
    // count at the receiver is awaited too.
    ASSERT_TRUE(pair.link.pump([&] {
        return pair.sctp[0]->bufferedAmount() == 0 && pair.inbox[1].count() == sent.size();
    }, 30s));
    std::lock_guard lock(pair.inbox[1].mutex);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(pair.inbox[1].messages[i] == sent[i]) << "message " << i;
    }
}

TEST_P(SctpPath, CloseFromEitherSideReportsClosedOnceOnBoth)
{
    for (int closer : {0, 1}) {
        SCOPED_TRACE(closer);
        SctpPair pair(GetParam());
        ASSERT_TRUE(pair.open());
        pair.sctp[closer]->close();
        EXPECT_TRUE(pair.sctp[closer]->isClosed());
        EXPECT_FALSE(pair.sctp[closer]->isOpen());
        EXPECT_THROW(pair.sctp[closer]->send(Filled(4, 0)), std::runtime_error);
        // Only the far end needs waiting for. The closer's own count is checked after the second
        // close and the extra pumping, when a duplicate report would show as 2.
        ASSERT_TRUE(pair.link.pump([&] { return pair.inbox[1 - closer].closed == 1; }));
        pair.sctp[closer]->close();
        pair.link.pump([] { return false; }, 100ms);  // let any late event arrive
        EXPECT_EQ(pair.inbox[0].closed, 1);
        EXPECT_EQ(pair.inbox[1].closed, 1);
        // An end that was closed by its peer must refuse to send just like the one that called
        // close.
        EXPECT_THROW(pair.sctp[1 - closer]->send(Filled(4, 0)), std::runtime_error);
    }
}

TEST_P(SctpPath, CloseInsideTheMessageCallbackReturns)
{
    SctpPair pair(GetParam());
    ASSERT_TRUE(pair.open());
    std::atomic<int> calls{0};
    // A plain pointer on purpose: a shared_ptr captured in the transport's own handler would make
    // the transport keep itself alive.
    SctpTransport* receiver = pair.sctp[1].get();
    // Used instead of the handler from Record, so this message is counted in calls and not in the
    // inbox. Calling close from inside the callback must neither deadlock nor deliver again.
    pair.sctp[1]->onMessage(
        [&calls, receiver](binary) {
            ++calls;
            receiver->close();
        },
        {});
    pair.sctp[0]->send(Filled(10, 1));
    ASSERT_TRUE(pair.link.pump([&] { return pair.inbox[0].closed == 1 && pair.inbox[1].closed == 1; }));
    EXPECT_EQ(calls, 1);
}

// The generator gives readable test names, which must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Paths, SctpPath, ::testing::Values(Path::Direct, Path::OverDtls),
                         [](const auto& param) {
                             return param.param == Path::Direct ? std::string("Direct")
                                                                : std::string("OverDtls");
                         });

TEST(SctpTransport, OverSizeMessageFromPeerIsCutOff)
{
    // The first side believes the peer takes 4 MiB, as a peer ignoring our limit would.
    SctpTransport::Settings careless = SctpPair::Defaults();
    // With so large a peer limit the sender's own cap is 1 MiB, 1048576 bytes. The 1000000 bytes
    // sent below therefore pass its size check and still exceed the 524304 the receiver allows.
    careless.remoteMaxMessageSize = 4 * 1024 * 1024;
    SctpPair pair(Path::Direct, careless);
    ASSERT_TRUE(pair.open());

    std::size_t mostPending = 0;
    pair.sctp[0]->send(Filled(1000000, 5));
    ASSERT_TRUE(pair.link.pump([&] {
        // The predicate runs repeatedly while the link is pumped, so it can sample the peak of the
        // receive buffer and not just its final size.
        mostPending = std::max(mostPending, pair.sctp[1]->pendingReceiveBytes());
        return pair.inbox[1].closed == 1 && pair.inbox[0].closed == 1;
    }));
    pair.link.pump([] { return false; }, 100ms);
    // A message that is cut off must not be delivered in part.
    EXPECT_EQ(pair.inbox[1].count(), 0u);
    EXPECT_EQ(pair.inbox[1].closed, 1);
    EXPECT_LE(mostPending, kMaxMessage);
    EXPECT_EQ(pair.sctp[1]->pendingReceiveBytes(), 0u);
}

// A bare usrsctp socket that talks to one transport through the link, so a test can send
// what the transport itself never would: other PPIDs and streams, endless messages.
class RawPeer {
public:
    // The address is registered before the connect, because connecting already makes usrsctp send
    // a packet through that callback. The link must outlive this object, which keeps a reference
    // to it.
    RawPeer(test::MemoryLink& link, int side) : mLink(link), mSide(side)
    {
        usrsctp::RegisterAddress(this, mToken, [this](std::span<const std::byte> packet) {
            mLink.send(mSide, binary(packet.begin(), packet.end()));
            return true;
        });
        mSocket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &RawPeer::OnReceive, nullptr, 0, nullptr);
        EXPECT_NE(mSocket, nullptr);
        // The handshake needs the link to be pumped, which the fixture does only after this
        // constructor has returned, so the connect must not block.
        usrsctp_set_non_blocking(mSocket, 1);
        // Stream counts are negotiated in the handshake, so they must be set before the connect.
        // More than one outgoing stream is needed to send on stream 1.
        sctp_initmsg init{};
        init.sinit_num_ostreams = 16;
        init.sinit_max_instreams = 16;
        usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
        // With this option a message ends only at a send that carries SCTP_EOR. That is what lets
        // sendWithoutEnd stretch one message over many calls.
        const int on = 1;
        usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &on, sizeof(on));
        // Lingering for zero seconds makes close abort the association at once instead of shutting
        // it down gracefully.
        const linger abortOnClose{1, 0};
        usrsctp_setsockopt(mSocket, SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof(abortOnClose));
        sockaddr_conn address{};
        address.sconn_family = AF_CONN;
        address.sconn_port = htons(5000);
        // For AF_CONN the address is just a pointer that usrsctp hands back to the output
        // callback, so bind and connect can share it. The same pointer goes into usrsctp_conninput
        // to find this socket.
        address.sconn_addr = this;
        usrsctp_bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        usrsctp_connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        link.attach(side, {[this](const binary& packet) { usrsctp_conninput(this, packet.data(), packet.size(), 0); },
                           {}, {}});
    }

    ~RawPeer()
    {
        mToken.reset();
        // The address stays registered until the socket is closed, since closing can still produce
        // a packet for it.
        usrsctp_close(mSocket);
        usrsctp::DeregisterAddress(this);
    }

    // One whole message; false when usrsctp cannot take it now.
    bool send(const binary& data, std::uint16_t stream, std::uint32_t ppid)
    {
        sctp_sndinfo info{};
        info.snd_sid = stream;
        // usrsctp passes the PPID on as it is, so the caller has to put it in network byte order.
        info.snd_ppid = htonl(ppid);
        info.snd_flags = SCTP_EOR;
        const ssize_t sent = usrsctp_sendv(mSocket, data.data(), data.size(), nullptr, 0, &info,
                                           sizeof(info), SCTP_SENDV_SNDINFO, 0);
        // A partly taken message counts as a failure, just like an error result of -1.
        return sent == static_cast<ssize_t>(data.size());
    }

    // Part of a message that never ends; returns how many bytes usrsctp took.
    std::size_t sendWithoutEnd(const binary& data)
    {
        sctp_sndinfo info{};
        // No SCTP_EOR flag here, so the next call continues the same message.
        info.snd_ppid = htonl(53);
        const ssize_t sent = usrsctp_sendv(mSocket, data.data(), data.size(), nullptr, 0, &info,
                                           sizeof(info), SCTP_SENDV_SNDINFO, 0);
        // An error, such as a full send buffer, becomes 0 so that callers can add up the results.
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }

private:
    static int OnReceive(struct socket*, union sctp_sockstore, void* data, std::size_t, struct sctp_rcvinfo,
                         int, void*)
    {
        // The receive callback owns the buffer and has to free it; free also accepts the null
        // pointer that comes without data. What arrives is ignored, as the tests look only at the
        // transport.
        std::free(data);
        return 1;
    }

    test::MemoryLink& mLink;
    int mSide;
    std::shared_ptr<int> mToken = std::make_shared<int>(0);
    struct socket* mSocket = nullptr;
};

class RawPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        transport = SctpTransport::Create(SctpPair::Defaults(), [this](std::span<const std::byte> packet) {
            link.send(0, binary(packet.begin(), packet.end()));
            return true;
        });
        Record(*transport, inbox);
        SctpTransport* raw = transport.get();
        // Side 0 gets its handler before the peer exists, because the peer's constructor connects
        // and sends its first packet right away.
        link.attach(0, {[raw](const binary& packet) { raw->handlePacket(packet); }, {}, {}});
        peer = std::make_unique<RawPeer>(link, 1);
        transport->start();
        ASSERT_TRUE(link.pump([this] { return transport->isOpen(); }));
    }

    void TearDown() override
    {
        // Both are taken down while link and inbox are still alive, since their output callbacks
        // write to the link.
        transport.reset();
        peer.reset();
    }

    test::MemoryLink link;
    Inbox inbox;
    std::shared_ptr<SctpTransport> transport;
    std::unique_ptr<RawPeer> peer;
};

TEST_F(RawPeerTest, RoutesByPpidAndDropsOtherStreams)
{
    const std::string hello = "hello";
    const binary helloBytes(reinterpret_cast<const std::byte*>(hello.data()),
                            reinterpret_cast<const std::byte*>(hello.data()) + hello.size());
    ASSERT_TRUE(peer->send(helloBytes, 0, 51));         // string
    ASSERT_TRUE(peer->send(Filled(8, 1), 0, 50));       // DCEP: dropped
    ASSERT_TRUE(peer->send(Filled(8, 2), 1, 53));       // another stream: dropped
    ASSERT_TRUE(peer->send(binary{std::byte{0}}, 0, 56));  // empty string
    // Stream 0 is ordered, so once this message has arrived the earlier ones on that stream have
    // been dealt with.
    ASSERT_TRUE(peer->send(Filled(8, 3), 0, 53));       // binary, last
    ASSERT_TRUE(link.pump([this] { return inbox.count() == 1; }));
    // The message on stream 1 has no fixed order against stream 0, so it gets a little longer to
    // turn up wrongly.
    link.pump([] { return false; }, 50ms);
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.strings, (std::vector<std::string>{"hello", ""}));
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0], Filled(8, 3));
    // Unknown PPIDs and streams are ignored and must not end the connection.
    EXPECT_TRUE(transport->isOpen());
}

TEST_F(RawPeerTest, EndlessMessageIsCutOffWithBoundedMemory)
{
    constexpr std::size_t kPiece = 64 * 1024;
    // Forty-eight pieces, nearly six times the receive limit, so a receiver that kept on buffering
    // would clearly exceed the bound.
    constexpr std::size_t kTotal = 3 * 1024 * 1024;
    std::size_t sentBytes = 0;
    std::size_t mostPending = 0;
    const binary piece = Filled(kPiece, 9);
    ASSERT_TRUE(link.pump([&] {
        mostPending = std::max(mostPending, transport->pendingReceiveBytes());
        while (sentBytes < kTotal) {
            const std::size_t taken = peer->sendWithoutEnd(piece);
            sentBytes += taken;
            // A short count means that the send buffer is full. The loop stops so that the link
            // can move packets, and the next run of the predicate goes on sending.
            if (taken < piece.size()) {
                break;
            }
        }
        return sentBytes >= kTotal && inbox.closed == 1;
    }, 30s)) << "sent " << sentBytes;
    EXPECT_EQ(inbox.closed, 1);
    EXPECT_EQ(inbox.count(), 0u);
    EXPECT_LE(mostPending, kMaxMessage);
    EXPECT_EQ(transport->pendingReceiveBytes(), 0u);
    EXPECT_FALSE(transport->isOpen());
}

TEST(DataChannel, OnlyNegotiatedChannelsWithAnIdAreOffered)
{
    // The transport is never started and its packets are discarded; only the checks in the
    // DataChannel constructor matter here.
    auto transport = SctpTransport::Create(SctpPair::Defaults(), [](std::span<const std::byte>) { return true; });
    struct Case {
        const char* name;
        DataChannelInit init;
        bool accepted;
    };
    const Case cases[] = {
        {"negotiated with id 0", {true, 0, "proto"}, true},
        {"not negotiated", {false, 0, ""}, false},
        {"negotiated without id", {true, std::nullopt, ""}, false},
        {"id beyond the streams", {true, 1024, ""}, false},
        {"id of another stream", {true, 1, ""}, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        if (item.accepted) {
            DataChannel channel(transport, "label", item.init);
            EXPECT_EQ(channel.label(), "label");
            // These expectations fit the single accepted case; another accepted row would have to
            // use the same protocol and id.
            EXPECT_EQ(channel.protocol(), "proto");
            EXPECT_EQ(channel.id(), std::optional<std::uint16_t>(0));
            EXPECT_FALSE(channel.isOpen());
            // Using a channel before it is open is a runtime_error, while bad settings are an
            // invalid_argument from the constructor.
            EXPECT_THROW(channel.send(Filled(1, 0)), std::runtime_error);
        } else {
            EXPECT_THROW(DataChannel(transport, "label", item.init), std::invalid_argument);
        }
    }
}

// The limit is the peer's value when that lies between 1 and 1 MiB, and 1 MiB otherwise. So 65536
// stays 65536, while both 0 and 64 MiB give 1048576.
TEST(SctpTransport, SendLimitFollowsThePeersMaximum)
{
    struct Case {
        std::size_t remote;
        std::size_t limit;
    };
    const Case cases[] = {
        {65536, 65536},
        {kMaxMessage, kMaxMessage},
        {0, 1024 * 1024},                 // no limit from the peer: one whole message at most
        {64 * 1024 * 1024, 1024 * 1024},  // more than the send buffer can hold whole
    };
    for (const Case& item : cases) {
        SctpTransport::Settings settings;
        settings.remoteMaxMessageSize = item.remote;
        const auto transport = SctpTransport::Create(settings, [](std::span<const std::byte>) { return true; });
        EXPECT_EQ(transport->maxMessageSize(), item.limit) << item.remote;
    }
}

TEST(DataChannel, ExchangesMessagesOverTheTransport)
{
    SctpPair pair(Path::OverDtls);
    // Negotiated channels are not announced to the peer, so both ends have to be created with the
    // same id. The channels are declared after the pair and so are destroyed before it.
    DataChannel first(pair.sctp[0], "pondrell", {true, 0, "wire"});
    DataChannel second(pair.sctp[1], "pondrell", {true, 0, "wire"});
    std::atomic<int> closed{0};
    std::vector<binary> received;
    std::mutex mutex;
    second.onMessage(
        [&](binary message) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(message));
        },
        {});
    first.onClosed([&closed] { ++closed; });
    ASSERT_TRUE(pair.link.pump([&] { return first.isOpen() && second.isOpen(); }));
    const std::byte raw[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
    EXPECT_TRUE(first.send(raw, sizeof(raw)));
    ASSERT_TRUE(pair.link.pump([&] {
        std::lock_guard lock(mutex);
        return received.size() == 1;
    }));
    EXPECT_EQ(received[0], binary(raw, raw + 3));
    EXPECT_EQ(first.maxMessageSize(), kMaxMessage);
    // Closing one channel has to travel through SCTP and DTLS and reach the close handler of the
    // other.
    second.close();
    ASSERT_TRUE(pair.link.pump([&] { return closed == 1; }));
    EXPECT_TRUE(first.isClosed());
}

}  // namespace
}  // namespace rtc
