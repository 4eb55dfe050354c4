// The cost of SRTP protection and of the DTLS handshake.
#include "Rtc/Dtls/DtlsTransport.h"
#include "Rtc/Dtls/SrtpSession.h"

#include "Rtc/MemoryLink.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace rtc {
namespace {

// Measures two costs with Google Benchmark: protecting and unprotecting one RTP packet, per SRTP
// profile, and a complete DTLS handshake over a MemoryLink. The key material for the SRTP part is
// one seed byte repeated to the size the profile needs, so runs are repeatable. Both benchmarks
// check their result on each pass and stop with an error, so a failing operation is not reported
// as a fast one.
SrtpKeyMaterial Keys(SrtpProfile profile, std::uint8_t seed)
{
    const SrtpKeySizes sizes = KeySizesOf(profile);
    std::vector<std::uint8_t> bytes(sizes.key + sizes.salt, seed);
    return SrtpKeyMaterial(std::move(bytes));
}

// One full-size video packet (12-byte header + 1100-byte payload) protected by the sender
// and unprotected by the receiver, with a new sequence number each time.
void BM_SrtpRoundTrip(benchmark::State& state)
{
    const auto profile = static_cast<SrtpProfile>(state.range(0));
    // The two key sets are swapped between the sessions, so what one protects with is what the
    // other unprotects with.
    SrtpSession sender(profile, Keys(profile, 1), Keys(profile, 2));
    SrtpSession receiver(profile, Keys(profile, 2), Keys(profile, 1));
    std::vector<std::byte> plain(12 + 1100, std::byte{0x5A});
    plain[0] = std::byte{0x80};
    plain[1] = std::byte{96};
    std::uint16_t sequence = 0;
    for (auto _ : state) {
        // A repeated number would be refused by the receiver as a replay. The counter wraps from
        // 65535 to 0, which SRTP follows with its rollover counter.
        ++sequence;
        plain[2] = static_cast<std::byte>(sequence >> 8);
        plain[3] = static_cast<std::byte>(sequence & 0xFF);
        // Both calls change the packet in place, so each pass starts from a copy; the cost of that
        // copy is part of the measured time.
        std::vector<std::byte> packet = plain;
        if (!sender.protectRtp(packet) || !receiver.unprotectRtp(packet)) {
            state.SkipWithError("SRTP round trip failed");
            break;
        }
        benchmark::DoNotOptimize(packet.data());
    }
    // Counts the 1112 plain bytes once per pass, although they are both protected and unprotected.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
    state.SetLabel(profile == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80");
}
BENCHMARK(BM_SrtpRoundTrip)
    ->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm))
    ->Arg(static_cast<int>(SrtpProfile::Aes128CmSha1_80));

// A whole DTLS handshake between two in-memory endpoints with fresh ECDSA certificates
// made once; measures the set-up cost a peer connection pays after ICE.
void BM_DtlsHandshake(benchmark::State& state)
{
    const auto client = Certificate::Generate(Certificate::KeyType::EcdsaP256);
    const auto server = Certificate::Generate(Certificate::KeyType::EcdsaP256);
    for (auto _ : state) {
        // A new link and new transports for each pass, as a handshake runs once per transport.
        // Making them is timed; the certificates above are not.
        test::MemoryLink link;
        std::unique_ptr<DtlsTransport> ends[2];
        for (int side = 0; side < 2; ++side) {
            DtlsTransport::Settings settings;
            settings.role = side == 0 ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
            settings.certificate = side == 0 ? client : server;
            settings.remoteFingerprint = (side == 0 ? server : client)->fingerprint();
            DtlsTransport::Callbacks callbacks;
            callbacks.sendDatagram = [&link, side](std::vector<std::byte> datagram) {
                link.send(side, std::move(datagram));
            };
            ends[side] = std::make_unique<DtlsTransport>(std::move(settings), std::move(callbacks));
            DtlsTransport* end = ends[side].get();
            link.attach(side, {[end](const std::vector<std::byte>& datagram) { end->handleDatagram(datagram); },
                               {}, {}});
        }
        ends[0]->start();
        ends[1]->start();
        const bool done = link.pump([&] {
            return ends[0]->state() == DtlsTransport::State::Connected &&
                   ends[1]->state() == DtlsTransport::State::Connected;
        });
        if (!done) {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError("handshake did not complete");
            break;
        }
    }
}
BENCHMARK(BM_DtlsHandshake)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rtc
