// File transfer through the simulated PC: the host's transfer request, uploads and downloads
// with their progress lines, every way a transfer fails and in which order it reports, and the
// file names a host may and may not use.
//
// Most tests open the exchange by calling enter_protocol as the terminal loop does after taking
// a DLE; the scripted host then plays its side: it acknowledges the terminal's packets and sends
// its next packet each time the terminal has acknowledged the one before.

#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/transfer/fixture.h"

namespace {

using namespace std::string_literals;
using fixture::banner;
using fixture::download_line;
using fixture::message;
using fixture::Mode;
using fixture::upload_line;
using host::Unit;
using wire::Check;
using wire::packet;

constexpr char kKeyEsc = 0x1B;

class Transfer : public ::testing::Test {
  protected:
    fixture::FreshMachine machine_;
    host::Host host_;

    // The host's first packet, numbered 1; the terminal loop has taken its DLE already.
    void exchange(const std::string& request) {
        sim::send(packet('1', request, host_.check).substr(1));
        ASSERT_EQ(sim::run(enter_protocol), -1) << "the exchange did not end by itself";
    }

    // The host's side of a download: data packets of `block` bytes numbered from 2, then the
    // transfer-complete packet, each sent `delay` ticks after the terminal acknowledged the one
    // before (the first `first_delay` ticks after the request's acknowledgement).
    void queue_download(const std::string& content, std::size_t block, std::uint32_t first_delay,
                        std::uint32_t delay) {
        int seq = 2;
        for (std::size_t at = 0; at < content.size(); at += block) {
            // Appended, not "N" + a temporary: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
            std::string data = "N";
            data += content.substr(at, block);
            host_.queue(packet(wire::digit(seq), data, host_.check), at == 0 ? first_delay : delay);
            seq = (seq + 1) % 10;
        }
        host_.queue(packet(wire::digit(seq), "TC", host_.check),
                    content.empty() ? first_delay : delay);
    }

    // The type and payload of the terminal's failure packets, in order.
    std::vector<std::string> failures() const {
        std::vector<std::string> out;
        for (const Unit& u : host_.packets()) {
            if (u.data[0] == 'F') out.push_back(u.data);
        }
        return out;
    }

    std::string uploaded() const {
        std::string out;
        for (const Unit& u : host_.packets()) {
            if (u.data[0] == 'N') out += u.data.substr(1);
        }
        return out;
    }
};

// ---- the request

struct Refusal {
    const char* name;
    std::string request;
};
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class RequestCheck : public Transfer, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RequestCheck, BadDirectionOrModeIsRefusedWithoutAWord) {
    fixture::settle(fixture::kFull, host_);
    sim::files()["x.bin"] = "content";
    exchange(GetParam().request);

    const std::vector<Unit> sent = host_.packets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, 2);
    EXPECT_EQ(sent[0].data, "FN");
    EXPECT_EQ(sim::console(), banner(fixture::kFull));
    EXPECT_EQ(sim::files().size(), 1u);
    EXPECT_EQ(sim::files()["x.bin"], "content");
    EXPECT_EQ(sim::open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestCheck,
                         ::testing::Values(Refusal{"UploadModeC", "TUCx.bin"},
                                           Refusal{"DownloadModeLowercase", "TDbx.bin"},
                                           Refusal{"DirectionX", "TXBx.bin"},
                                           Refusal{"DirectionOnly", "TD"},
                                           Refusal{"TypeOnly", "T"}),
                         fixture::ByName());

struct NameCopy {
    const char* name;
    std::string line;  // what the host sends, the DLE of the first packet already taken
    int naks;
};
void PrintTo(const NameCopy& c, std::ostream* os) {
    *os << c.name;
}

class NameEnd : public Transfer, public ::testing::WithParamInterface<NameCopy> {};

TEST_P(NameEnd, NameEndsAtNulOrAtThePacketsEnd) {
    fixture::settle(fixture::kFull, host_);
    queue_download("abc", 1024, 0, 0);
    sim::send(GetParam().line);
    ASSERT_EQ(sim::run(enter_protocol), -1);

    ASSERT_EQ(sim::files().size(), 1u);
    EXPECT_EQ(sim::files().begin()->first, "x.bin");
    EXPECT_EQ(sim::files().begin()->second, "abc");
    EXPECT_EQ(host_.count(Unit::Kind::Nak), static_cast<std::size_t>(GetParam().naks));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameEnd,
    ::testing::Values(NameCopy{"Nul", packet('1', "TDBx.bin\0junk"s, Check::Crc).substr(1), 0},
                      // A longer first attempt that fails its check leaves its bytes in the receive
                      // buffer behind the shorter packet that is then accepted.
                      NameCopy{"PacketEnd",
                               wire::spoiled('1', "TDBx.binZZZZ", Check::Crc).substr(1) +
                                   packet('1', "TDBx.bin", Check::Crc),
                               1}),
    fixture::ByName());

// ---- upload

struct UploadCase {
    const char* name;
    Mode mode;
    std::size_t size;
    std::size_t packets;
    std::size_t last;  // bytes in the last data packet
};
void PrintTo(const UploadCase& c, std::ostream* os) {
    *os << c.name;
}

class Upload : public Transfer, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, SendsTheFileInBlocksThenTheCompletePacket) {
    const UploadCase& c = GetParam();
    fixture::settle(c.mode, host_);
    const std::string content = wire::pattern(c.size);
    sim::files()["x.bin"] = content;
    exchange("TUBx.bin");

    const std::vector<Unit> sent = host_.packets();
    ASSERT_EQ(sent.size(), c.packets + 1);
    std::string lines;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < c.packets; ++k) {
        SCOPED_TRACE("data packet " + std::to_string(k + 1));
        EXPECT_EQ(sent[k].seq, static_cast<int>((2 + k) % 10));
        EXPECT_EQ(sent[k].data[0], 'N');
        const std::size_t expected =
            k + 1 < c.packets ? static_cast<std::size_t>(c.mode.block_size) : c.last;
        EXPECT_EQ(sent[k].data.size() - 1, expected);
        pos += sent[k].data.size() - 1;
        // The host acknowledges at once, so no tick passes and the rate shows 0.
        lines += upload_line(static_cast<unsigned>(k + 1), pos, 0, pos * 100 / c.size);
    }
    EXPECT_EQ(uploaded(), content);
    EXPECT_EQ(sent.back().seq, static_cast<int>((2 + c.packets) % 10));
    EXPECT_EQ(sent.back().data, "TC");
    EXPECT_TRUE(host_.acks().empty()) << "an upload acknowledges nothing, the request included";
    EXPECT_EQ(sim::console(), banner(c.mode) + "Sending \"x.bin\"\r\n\r\n" + lines +
                                  message("Waiting for host...") + "\r\n" + fixture::kSuccess);
    EXPECT_EQ(sim::open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Upload,
    ::testing::Values(UploadCase{"Empty", fixture::kFull, 0, 0, 0},
                      UploadCase{"TwoFullBlocks", fixture::kFull, 2048, 2, 1024},
                      UploadCase{"ThreeFullBlocksAfterEnq", fixture::kPlain, 1533, 3, 511},
                      UploadCase{"Bytes1300", fixture::kFull, 1300, 2, 276},
                      UploadCase{"Bytes1300AfterEnq", fixture::kPlain, 1300, 3, 278},
                      UploadCase{"Bytes100000", fixture::kFull, 100000, 98, 672}),
    fixture::ByName());

TEST_F(Transfer, UploadProgressLinesByteForByte) {
    fixture::settle({"", true, false, 1024, 1}, host_);
    host_.ack_delay = 18;  // the second block goes out once the first is acknowledged
    sim::files()["x.bin"] = wire::pattern(1300);
    exchange("TUBx.bin");

    EXPECT_EQ(sim::console(),
              "\r\n*** Quick B is in effect ***\r\n"
              "Sending \"x.bin\"\r\n"
              "\r\n"
              "Block #   1,      1024 Bytes, at    0cps  78% Complete\r"
              "Block #   2,      1300 Bytes, at 1314cps 100% Complete\r"
              "\r\nWaiting for host...\r\n"
              "\r\n"
              "\r\nTransfer successfully completed!\r\n");
}

// ---- download

TEST_F(Transfer, DownloadProgressLinesByteForByte) {
    fixture::settle(fixture::kFull, host_);
    const std::string content = wire::pattern(2500);
    queue_download(content, 1024, 10, 10);
    exchange("TDBx.bin");

    EXPECT_EQ(sim::files()["x.bin"], content);
    EXPECT_EQ(host_.acks(), (std::vector<int>{1, 2, 3, 4, 5}));
    // The request is acknowledged once the file is open and its header written.
    const std::string header = banner(fixture::kFull) + "Receiving \"x.bin\"\r\n\r\n";
    ASSERT_FALSE(host_.units.empty());
    EXPECT_EQ(host_.units[0].kind, Unit::Kind::Ack);
    EXPECT_EQ(host_.units[0].console_at, header.size());
    EXPECT_EQ(sim::console(), banner(fixture::kFull) +
                                  "Receiving \"x.bin\"\r\n"
                                  "\r\n"
                                  "Block #   1,      1024 Bytes, at 1864cps\r"
                                  "Block #   2,      2048 Bytes, at 1864cps\r"
                                  "Block #   3,      2500 Bytes, at 1517cps\r"
                                  "Block #   4, "
                                  "\r\n"
                                  "\r\nTransfer successfully completed!\r\n");
    EXPECT_EQ(sim::open_handles(), 0u);
}

TEST_F(Transfer, DownloadInSimpleModeTruncatesAnExistingFile) {
    fixture::settle(fixture::kPlain, host_);
    sim::files()["x.bin"] = std::string(5000, 'o');
    const std::string content = wire::pattern(1200);
    queue_download(content, 511, 0, 0);
    exchange("TDAx.bin");

    EXPECT_EQ(sim::files()["x.bin"], content);
    EXPECT_EQ(host_.acks(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_NE(sim::console().find(fixture::kSuccess), std::string::npos);
}

struct RateCase {
    const char* name;
    std::size_t size;
    std::uint32_t first_delay;  // every later packet follows at once
    std::uint64_t last_rate;
};
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class Rate : public Transfer, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Rate, LastLineShowsTheRateInFull) {
    fixture::settle(fixture::kFull, host_);
    const RateCase& c = GetParam();
    const std::string content = wire::pattern(c.size);
    queue_download(content, 1024, c.first_delay, 0);
    exchange("TDBx.bin");

    ASSERT_EQ(sim::files()["x.bin"].size(), c.size);
    EXPECT_EQ(sim::files()["x.bin"], content);
    const unsigned blocks = static_cast<unsigned>((c.size + 1023) / 1024);
    const std::string last = download_line(blocks, c.size, c.last_rate) +
                             fixture::block_prefix(blocks + 1) + "\r\n" + fixture::kSuccess;
    const std::string& console = sim::console();
    ASSERT_GE(console.size(), last.size());
    EXPECT_EQ(console.substr(console.size() - last.size()), last);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Rate,
    ::testing::Values(RateCase{"NoTickElapsed", 3000, 0, 0},
                      // Above 65535 bytes a second: all its digits, not the low 16 bits.
                      RateCase{"AboveSixteenBits", 100000, 1, 1820703},
                      // Past 921469 bytes the product with the tick factor needs 64 bits.
                      RateCase{"ProductAboveThirtyTwoBits", 1000000, 100, 182070}),
    fixture::ByName());

TEST_F(Transfer, EmptyDataPacketIsAcknowledgedAndCounted) {
    fixture::settle(fixture::kFull, host_);
    const std::string a = wire::pattern(1024, 1);
    const std::string b = wire::pattern(100, 2);
    host_.queue(packet('2', "N" + a, Check::Crc));
    host_.queue(packet('3', "N", Check::Crc));
    host_.queue(packet('4', "N" + b, Check::Crc));
    host_.queue(packet('5', "TC", Check::Crc));
    exchange("TDBx.bin");

    EXPECT_EQ(sim::files()["x.bin"], a + b);
    EXPECT_EQ(host_.acks(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sim::console(), banner(fixture::kFull) + "Receiving \"x.bin\"\r\n\r\n" +
                                  download_line(1, 1024, 0) + download_line(2, 1024, 0) +
                                  download_line(3, 1124, 0) + fixture::block_prefix(4) + "\r\n" +
                                  fixture::kSuccess);
}

TEST_F(Transfer, ForeignPacketTypeIsNeitherWrittenNorAcknowledged) {
    fixture::settle(fixture::kFull, host_);
    const std::string a = wire::pattern(1024, 1);
    const std::string b = wire::pattern(1024, 2);
    host_.queue(packet('2', "N" + a, Check::Crc));
    // Not answered, so the host sends it again; the repeat is acknowledged by the reader.
    host_.queue(packet('3', "Zjunk", Check::Crc) + packet('3', "Zjunk", Check::Crc));
    host_.queue(packet('4', "N" + b, Check::Crc));
    host_.queue(packet('5', "TC", Check::Crc));
    exchange("TDBx.bin");

    EXPECT_EQ(sim::files()["x.bin"], a + b);
    // One acknowledgement of 3, for the repeat; none for the packet itself.
    EXPECT_EQ(host_.acks(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sim::console(), banner(fixture::kFull) + "Receiving \"x.bin\"\r\n\r\n" +
                                  download_line(1, 1024, 0) + fixture::block_prefix(2) +
                                  download_line(2, 2048, 0) + fixture::block_prefix(3) + "\r\n" +
                                  fixture::kSuccess);
}

// A packet with nothing between its number and ETX, right after the same number was refused:
// the refused attempt's bytes are still in the receive buffer, but the empty packet carries no
// type, so it is neither written (a negative length once wrote 32 KiB of the program's memory)
// nor taken for the transfer-complete packet it follows.
class EmptyAfterRefused : public Transfer, public ::testing::WithParamInterface<const char*> {};

TEST_P(EmptyAfterRefused, IsOfNoType) {
    const std::string data = wire::pattern(300, 3);
    fixture::settle(fixture::kFull, host_);
    host_.queue(wire::spoiled('2', GetParam(), Check::Crc) + packet('2', "", Check::Crc) +
                packet('3', "N" + data, Check::Crc) + packet('4', "TC", Check::Crc));
    exchange("TDBx.bin");

    EXPECT_EQ(sim::files()["x.bin"], data);
    EXPECT_EQ(host_.acks(), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(host_.count(Unit::Kind::Nak), 1u);
    const std::string& console = sim::console();
    ASSERT_GE(console.size(), fixture::kSuccess.size());
    EXPECT_EQ(console.substr(console.size() - fixture::kSuccess.size()), fixture::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Refused, EmptyAfterRefused, ::testing::Values("Nsecret", "TC"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param[0] == 'N' ? "Data" : "Complete");
                         });

TEST_F(Transfer, RateCountsFromTheRealStartAcrossMidnight) {
    fixture::settle(fixture::kFull, host_);
    sim::set_ticks(TICKS_PER_DAY - 30);
    const std::string content = wire::pattern(5 * 1024);
    queue_download(content, 1024, 20, 20);
    exchange("TDBx.bin");

    EXPECT_EQ(sim::files()["x.bin"], content);
    EXPECT_LT(sim::now(), 100u) << "the transfer did not run past midnight";
    // Block k arrives 20 k ticks after the start, so every line shows the same rate, the
    // lines after midnight included.
    std::string lines;
    for (unsigned k = 1; k <= 5; ++k) lines += download_line(k, 1024 * k, fixture::rate(1024, 20));
    EXPECT_EQ(fixture::rate(1024, 20), 932u);
    const std::string& console = sim::console();
    const std::size_t first = console.find("Block #");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(console.substr(first, lines.size()), lines);
    EXPECT_NE(console.find(fixture::kSuccess), std::string::npos);
}

// ---- failures, each in its binding order

// What the terminal puts on the line for a failure, beside its message.
enum class Answer { Nothing, FailurePacket, Acknowledgement };

struct Failure {
    const char* name;
    char direction;
    void (*setup)(host::Host&) = nullptr;  // the files, their faults and the host's script
    const char* text = nullptr;            // the message
    Answer answer = Answer::Nothing;
    const char* packet = nullptr;  // Answer::FailurePacket: its type and code
    bool message_first = false;    // the message before the line's answer, else after it
    std::optional<std::size_t> kept = std::nullopt;  // x.bin's bytes afterwards; none: no file
    std::vector<int> acks = {};
    std::size_t naks = 0;
    std::size_t data_packets = 0;  // an upload's data packets before it failed
    bool complete_sent = false;    // its transfer-complete packet went out
};
void PrintTo(const Failure& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::size_t kFailSize = 3000;

std::string content() {
    return wire::pattern(kFailSize);
}

std::string data(int seq, std::size_t from, std::size_t n) {
    return packet(wire::digit(seq), "N" + content().substr(from, n), Check::Crc);
}

class Fails : public Transfer, public ::testing::WithParamInterface<Failure> {};

TEST_P(Fails, ReportsInItsOrder) {
    const Failure& f = GetParam();
    fixture::settle(fixture::kFull, host_);
    if (f.setup != nullptr) f.setup(host_);
    exchange(std::string("T") + f.direction + "Bx.bin");

    const std::string& console = sim::console();
    // Every failure is told: a message, then the CR LF that ends every transfer, and no
    // success line.
    const std::string text = message(f.text);
    const std::size_t at = console.find(text);
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.find(text, at + 1), std::string::npos);
    EXPECT_EQ(console.substr(at), text + "\r\n");

    std::vector<std::string> expected_failures;
    if (f.answer == Answer::FailurePacket) expected_failures = {f.packet};
    EXPECT_EQ(failures(), expected_failures);
    EXPECT_EQ(host_.acks(), f.acks);
    EXPECT_EQ(host_.count(Unit::Kind::Nak), f.naks);
    std::size_t data_packets = 0;
    std::size_t complete_packets = 0;
    for (const Unit& u : host_.packets()) {
        data_packets += u.data[0] == 'N' ? 1 : 0;
        if (u.data == "TC") ++complete_packets;
    }
    EXPECT_EQ(data_packets, f.data_packets);
    EXPECT_EQ(complete_packets > 0, f.complete_sent);

    if (f.answer != Answer::Nothing) {
        const Unit* marker = nullptr;
        for (const Unit& u : host_.units) {
            if (f.answer == Answer::Acknowledgement
                    ? u.kind == Unit::Kind::Ack
                    : (u.kind == Unit::Kind::Packet && u.data == f.packet)) {
                marker = &u;
            }
        }
        ASSERT_NE(marker, nullptr);
        if (f.message_first) {
            EXPECT_LE(at + text.size(), marker->console_at) << "the message comes first";
        } else {
            EXPECT_LE(marker->console_at, at) << "the message comes after the line's answer";
        }
    }

    EXPECT_EQ(sim::open_handles(), 0u) << "the file was left open";
    if (!f.kept.has_value()) {
        EXPECT_EQ(sim::files().count("x.bin"), 0u);
    } else {
        EXPECT_EQ(sim::files()["x.bin"], content().substr(0, *f.kept));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Fails,
    ::testing::Values(
        Failure{.name = "UploadCannotFind",
                .direction = 'U',
                .text = "** Cannot find that file **",
                .answer = Answer::FailurePacket,
                .packet = "FE",
                .message_first = true},
        Failure{.name = "UploadReadFailure",
                .direction = 'U',
                .setup =
                    [](host::Host&) {
                        sim::files()["x.bin"] = content();
                        sim::file_faults("x.bin").read_error_at = 1024;
                    },
                .text = "** Read failure...aborting **",
                .answer = Answer::FailurePacket,
                .packet = "FE",
                .kept = kFailSize,
                .data_packets = 1},
        // A file that cannot be rewound after its size was taken would go out empty.
        Failure{.name = "UploadCannotSeek",
                .direction = 'U',
                .setup =
                    [](host::Host&) {
                        sim::files()["x.bin"] = content();
                        sim::file_faults("x.bin").seek_error = true;
                    },
                .text = "** Read failure...aborting **",
                .answer = Answer::FailurePacket,
                .packet = "FE",
                .kept = kFailSize},
        // However the send window gives up, the upload says so: the progress line stopped at
        // its block alone would look like a pause.
        Failure{.name = "UploadNotAcknowledged",
                .direction = 'U',
                .setup =
                    [](host::Host& h) {
                        sim::files()["x.bin"] = content();
                        h.ack_packets = false;
                    },
                .text = "** Failed to send packet...aborting **",
                .kept = kFailSize,
                .data_packets = 2},
        Failure{.name = "UploadHostFailurePacket",
                .direction = 'U',
                .setup =
                    [](host::Host& h) {
                        sim::files()["x.bin"] = content();
                        h.on_packet = [sent = false](const Unit& u) mutable {
                            if (u.data[0] != 'N' || sent) return;
                            sent = true;
                            sim::send(packet('4', "FE", Check::Crc));
                        };
                    },
                .text = "** Failed to send packet...aborting **",
                .answer = Answer::Acknowledgement,
                .kept = kFailSize,
                .acks = {4},
                .data_packets = 2},
        // Every data packet acknowledged, the transfer-complete packet never: after "Waiting
        // for host..." the failure is still told.
        Failure{.name = "UploadCompleteNotAcknowledged",
                .direction = 'U',
                .setup =
                    [](host::Host& h) {
                        sim::files()["x.bin"] = content();
                        h.on_packet = [](const Unit& u) {
                            if (u.data[0] == 'N') sim::send(wire::ack(wire::digit(u.seq)));
                        };
                    },
                .text = "** Failed to send packet...aborting **",
                .kept = kFailSize,
                .data_packets = 3,
                .complete_sent = true},
        Failure{.name = "DownloadCannotOpen",
                .direction = 'D',
                .setup = [](host::Host&) { sim::file_faults("x.bin").create_error = true; },
                .text = "** Cannot open file...aborting **",
                .answer = Answer::FailurePacket,
                .packet = "FE",
                .message_first = true},
        Failure{.name = "DownloadSilence",
                .direction = 'D',
                .text = "** Failed to receive packet...aborting **",
                .kept = 0,
                .acks = {1},
                .naks = 10},
        Failure{.name = "DownloadEscape",
                .direction = 'D',
                // Seen within a tick in the silent wait for the first packet: no time-out
                // and no NAK first.
                .setup = [](host::Host&) { sim::type_char(kKeyEsc, 50); },
                .text = "** Failed to receive packet...aborting **",
                .answer = Answer::FailurePacket,
                .packet = "FA",
                .kept = 0,
                .acks = {1},
                .naks = 0},
        Failure{.name = "DownloadFailurePacket",
                .direction = 'D',
                .setup =
                    [](host::Host& h) {
                        h.queue(data(2, 0, 1024));
                        h.queue(packet('3', "FA", Check::Crc));
                    },
                .text = "** Failure packet received...aborting **",
                .answer = Answer::Acknowledgement,
                .kept = 1024,
                .acks = {1, 2, 3}},
        Failure{.name = "DownloadDiskFull",
                .direction = 'D',
                .setup =
                    [](host::Host& h) {
                        sim::file_faults("x.bin").write_limit = 1500;
                        h.queue(data(2, 0, 1024));
                        h.queue(data(3, 1024, 1024));
                    },
                .text = "** Write failure...aborting **",
                .answer = Answer::FailurePacket,
                .packet = "FE",
                .message_first = true,
                .kept = 1500,
                .acks = {1, 2}},
        Failure{.name = "DownloadWriteError",
                .direction = 'D',
                .setup =
                    [](host::Host& h) {
                        sim::file_faults("x.bin").write_error = true;
                        h.queue(data(2, 0, 1024));
                    },
                .text = "** Write failure...aborting **",
                .answer = Answer::FailurePacket,
                .packet = "FE",
                .message_first = true,
                .kept = 0,
                .acks = {1}},
        Failure{.name = "DownloadInvalidTermination",
                .direction = 'D',
                .setup =
                    [](host::Host& h) {
                        h.queue(data(2, 0, 1024));
                        h.queue(packet('3', "TX", Check::Crc));
                    },
                .text = "** Invalid termination packet...aborting **",
                .answer = Answer::FailurePacket,
                .packet = "FN",
                .message_first = true,
                .kept = 1024,
                .acks = {1, 2}}),
    fixture::ByName());

// ---- recovery from a line that falls silent or loses a unit
//
// One disturbance at the third of five blocks, which the terminal only learns of by waiting out
// its time-out: a download's packet lost or held back beyond a read's 200 ticks, an upload's
// acknowledgement lost or held back beyond the acknowledgement wait. The file must still arrive
// whole, with nothing sent twice that the host already had.

enum class Disturbance { Lost, Late };

struct RecoveryCase {
    const char* name;
    char direction;
    Mode mode;
    Disturbance disturbance;
};
void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kDisturbedBlock = 3;
constexpr std::uint32_t kLateBy = 250;  // past the 200 ticks either side waits

class Recovery : public Transfer, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, TheFileArrivesWholeAfterTheTimeOut) {
    const RecoveryCase& c = GetParam();
    fixture::settle(c.mode, host_);
    const std::size_t block = static_cast<std::size_t>(c.mode.block_size);
    const std::string content = wire::pattern(5 * block - 100);
    const bool late = c.disturbance == Disturbance::Late;
    if (c.direction == 'U') {
        sim::files()["x.bin"] = content;
        (late ? host_.late_ack : host_.lost_ack) = kDisturbedBlock;
        host_.late_by = kLateBy;
    } else {
        int seq = 2;
        for (int k = 1; k * block < content.size() + block; ++k) {
            const std::string p =
                packet(wire::digit(seq), "N" + content.substr((k - 1) * block, block), host_.check);
            if (k != kDisturbedBlock) {
                host_.queue(p);
            } else if (late) {
                host_.queue(p, kLateBy);
            } else {
                host_.queue_lost(p);
            }
            seq = (seq + 1) % 10;
        }
        host_.queue(packet(wire::digit(seq), "TC", host_.check));
    }
    exchange(std::string("T") + c.direction + "Bx.bin");

    EXPECT_EQ(sim::files()["x.bin"], content);
    EXPECT_EQ(sim::console().substr(sim::console().size() - fixture::kSuccess.size()),
              fixture::kSuccess);
    EXPECT_EQ(sim::open_handles(), 0u);
    const std::vector<Unit>& units = host_.units;
    if (c.direction == 'D') {
        // One read waits out its time-out and is answered with NAK; every block is
        // acknowledged once, in order, the request's acknowledgement first.
        EXPECT_EQ(host_.acks(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
        ASSERT_EQ(host_.count(Unit::Kind::Nak), 1u);
        const auto nak = std::find_if(units.begin(), units.end(),
                                      [](const Unit& u) { return u.kind == Unit::Kind::Nak; });
        ASSERT_NE(nak, units.begin());
        EXPECT_EQ(std::prev(nak)->kind, Unit::Kind::Ack);
        EXPECT_EQ(std::prev(nak)->seq, kDisturbedBlock);  // block 2, numbered after the request
        EXPECT_GE(nak->tick - std::prev(nak)->tick, 200u);
        EXPECT_LT(nak->tick - std::prev(nak)->tick, kLateBy)
            << "the NAK came only after the packet";
    } else {
        // The wait for the acknowledgement runs out and asks again with ENQ ENQ, once; the
        // host's answer retires the block without a resend, so the data went out once.
        EXPECT_EQ(uploaded(), content);
        EXPECT_EQ(host_.resyncs(), 1u);
        const std::vector<Unit> sent = host_.packets();
        ASSERT_GE(sent.size(), static_cast<std::size_t>(kDisturbedBlock));
        const auto resync = std::find_if(units.begin(), units.end(), [](const Unit& u) {
            return u.kind == Unit::Kind::Enq && u.byte == 2;
        });
        ASSERT_NE(resync, units.end());
        EXPECT_GE(resync->tick - sent[kDisturbedBlock - 1].tick, 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Recovery,
                         ::testing::Values(RecoveryCase{.name = "DownloadLostPacketSimple",
                                                        .direction = 'D',
                                                        .mode = fixture::kPlain,
                                                        .disturbance = Disturbance::Lost},
                                           RecoveryCase{.name = "DownloadSilenceSimple",
                                                        .direction = 'D',
                                                        .mode = fixture::kPlain,
                                                        .disturbance = Disturbance::Late},
                                           RecoveryCase{.name = "DownloadSilenceCrc",
                                                        .direction = 'D',
                                                        .mode = fixture::kFull,
                                                        .disturbance = Disturbance::Late},
                                           RecoveryCase{.name = "UploadLostAcknowledgementSimple",
                                                        .direction = 'U',
                                                        .mode = fixture::kPlain,
                                                        .disturbance = Disturbance::Lost},
                                           RecoveryCase{.name = "UploadSilenceSimple",
                                                        .direction = 'U',
                                                        .mode = fixture::kPlain,
                                                        .disturbance = Disturbance::Late},
                                           RecoveryCase{.name = "UploadSilenceCrc",
                                                        .direction = 'U',
                                                        .mode = fixture::kFull,
                                                        .disturbance = Disturbance::Late}),
                         fixture::ByName());

// ---- the names a host may use

struct NameCase {
    const char* name;
    std::string file;
};
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class UnsafeName : public Transfer,
                   public ::testing::WithParamInterface<std::tuple<char, NameCase>> {};

TEST_P(UnsafeName, IsRefusedAndTouchesNoFile) {
    const auto& [direction, c] = GetParam();
    fixture::settle(fixture::kFull, host_);
    // For an upload the file is there to be read; a name cut short to the buffer must not
    // reach it either.
    if (direction == 'U') {
        sim::files()[c.file] = "secret";
        sim::files()[c.file.substr(0, NAME_MAX_LEN)] = "secret";
    }
    const auto before = sim::files();
    exchange(std::string("T") + direction + "B" + c.file);

    const std::string refusal =
        direction == 'D' ? "** Cannot open file...aborting **" : "** Cannot find that file **";
    const std::string& console = sim::console();
    const std::string tail = message(refusal) + "\r\n";
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
    EXPECT_EQ(failures(), std::vector<std::string>{"FE"});
    EXPECT_EQ(host_.packets().size(), 1u) << "nothing but the failure packet";
    EXPECT_EQ(sim::transmitted().find("secret"), std::string::npos);
    EXPECT_EQ(sim::files(), before) << "a file was created or changed";
    EXPECT_EQ(sim::open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnsafeName,
    ::testing::Combine(
        ::testing::Values('D', 'U'),
        ::testing::Values(NameCase{"Empty", ""}, NameCase{"Absolute", "/etc/passwd"},
                          NameCase{"BackslashRoot", "\\x"}, NameCase{"Drive", "C:x"},
                          NameCase{"Parent", "../x"}, NameCase{"InnerParent", "sub/../x"},
                          NameCase{"InnerParentBackslash", "sub\\..\\x"},
                          NameCase{"Hidden", ".profile"}, NameCase{"HiddenDirectory", "a/.ssh/k"},
                          NameCase{"ControlCharacter", "a\x01z"}, NameCase{"Delete", "x\x7f"},
                          NameCase{"Bytes256", std::string(256, 'n')})),
    fixture::ByDirection());

class SafeName : public Transfer,
                 public ::testing::WithParamInterface<std::tuple<char, NameCase>> {};

TEST_P(SafeName, IsUsedAsGiven) {
    const auto& [direction, c] = GetParam();
    fixture::settle(fixture::kFull, host_);
    const std::string content = wire::pattern(600);
    if (direction == 'U') {
        sim::files()[c.file] = content;
    } else {
        queue_download(content, 1024, 0, 0);
    }
    exchange(std::string("T") + direction + "B" + c.file);

    EXPECT_EQ(sim::files().size(), 1u);
    EXPECT_EQ(sim::files()[c.file], content);
    if (direction == 'U') {
        EXPECT_EQ(uploaded(), content);
    }
    EXPECT_NE(sim::console().find("\"" + c.file + "\"\r\n"), std::string::npos);
    EXPECT_NE(sim::console().find(fixture::kSuccess), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SafeName,
    ::testing::Combine(::testing::Values('D', 'U'),
                       ::testing::Values(NameCase{"Plain", "x.bin"},
                                         NameCase{"Subdirectory", "sub/x.bin"},
                                         NameCase{"InnerDot", "a.b"},
                                         NameCase{"Bytes255", std::string(251, 'n') + ".bin"})),
    fixture::ByDirection());

struct Shown {
    const char* name;
    std::string file;
    std::string shown;
};
void PrintTo(const Shown& c, std::ostream* os) {
    *os << c.name;
}

class ShownName : public Transfer, public ::testing::WithParamInterface<std::tuple<char, Shown>> {};

TEST_P(ShownName, ControlCharactersAreShownAsQuestionMarks) {
    const auto& [direction, c] = GetParam();
    fixture::settle(fixture::kFull, host_);
    exchange(std::string("T") + direction + "B" + c.file);

    const std::string prefix = direction == 'D' ? "Receiving \"" : "Sending \"";
    const std::string expected = banner(fixture::kFull) + prefix + c.shown + "\"\r\n";
    EXPECT_EQ(sim::console().substr(0, expected.size()), expected);
    for (char ch : sim::console()) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(b >= 0x20 ? (b < 0x7F || b > 0x9F) : (b == '\r' || b == '\n'))
            << "control byte " << static_cast<int>(b) << " reached the console";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShownName,
    ::testing::Combine(::testing::Values('D', 'U'),
                       ::testing::Values(Shown{"Soh", "a\x01z", "a?z"},
                                         Shown{"EraseScreen", "\x1b[2J.txt", "?[2J.txt"},
                                         Shown{"Delete", "x\x7f", "x?"},
                                         Shown{"Bell", "\a\a", "??"},
                                         Shown{"EightBitCsi",
                                               "a\x9b"
                                               "2J",
                                               "a?2J"},
                                         Shown{"Latin", "caf\xe9", "caf\xe9"})),
    fixture::ByDirection());

// ---- the whole road, from the terminal loop

TEST_F(Transfer, EnqNegotiationAndDownloadFromTheTerminalLoop) {
    host_.offer_crc = true;
    const std::string content = wire::pattern(2100);
    sim::send("\x05");
    host_.queue(packet('1', "+\x01\x01\x08\x01", Check::Simple));
    host_.queue(packet('3', "TDBx.bin", Check::Crc));
    host_.queue(packet('4', "N" + content.substr(0, 1024), Check::Crc));
    host_.queue(packet('5', "N" + content.substr(1024, 1024), Check::Crc));
    host_.queue(packet('6', "N" + content.substr(2048), Check::Crc));
    host_.queue(packet('7', "TC", Check::Crc));
    sim::type_char(kKeyEsc, 5000);
    ASSERT_EQ(sim::run(terminal_loop), -1);

    EXPECT_EQ(sim::files()["x.bin"], content);
    EXPECT_EQ(host_.acks(), (std::vector<int>{0, 3, 4, 5, 6, 7}));
    EXPECT_EQ(sim::console(), "\r\n" + banner(fixture::kFull) + "Receiving \"x.bin\"\r\n\r\n" +
                                  download_line(1, 1024, 0) + download_line(2, 2048, 0) +
                                  download_line(3, 2100, 0) + fixture::block_prefix(4) + "\r\n" +
                                  fixture::kSuccess);
    EXPECT_EQ(proto.seq_num, 7);
}

}  // namespace
