// The simulated RS485 line as a program of its own: controller boards and a
// D4R card reader on the master side of a pseudo-terminal, for running the
// station on this machine and for whole-process tests. The station opens
// the slave side (bind-mounted at /dev/ttyS0 in a private mount namespace).
//
//   vesk_bus_sim [--boards 1,2] [--reader 9] [--link PATH]
//
// Prints "pty <slave path>" once the line is served, then takes commands on
// standard input, one a line, answering each with "ok" or "error <why>".
// A board charges only while the station's control request lets it (charging
// enabled, at least 6 A), and its energy counter goes on across plugs:
//   plug <board>          a vehicle is connected and wants to charge
//   charge <board> <A>    the vehicle takes at most that current (plugged in
//                         if it was not)
//   done <board>          the vehicle is full and stays connected
//   unplug <board>        no vehicle
//   state <board>         prints "state <vehicle code> <charging code>
//                         <amperes of phase 1> <session Wh> <overall Wh>"
//                         as the board last answered
//   card <hex digits>     a card lies on the reader
//   nocard                the card is taken away
//   flood <bytes/s>       a device gone wrong writes junk onto the line
//                         between the replies (0 stops it)
//   reads                 prints "reads <read-card requests the reader got>"
//   count <board>         prints "count <control requests answered>"
//   authorized <board>    prints "authorized <ms>": from the last card shown
//                         to the first control request after it that lets
//                         the board charge, or "authorized none" (also
//                         before any card was shown)
//   mode <board>          prints "mode <byte 8 of the last control request>"
//   allowed <board>       prints "allowed yes" when the last control request
//                         lets the board charge, else "allowed no"
//   intervals <board>     prints "intervals" and the milliseconds between
//                         one control request of the board and the next,
//                         each recorded since the start or the last "forget"
//   forget                forgets the requests and replies recorded so far
// Ends on SIGINT, SIGTERM or "quit"; the end of standard input is ignored,
// so that it can run in the background.
#include "rigs/board_sim.h"
#include "rigs/d4r_sim.h"
#include "rigs/pty_pair.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopRequested{false};
// When the card on the reader was last shown, none before the first;
// commands run on one thread.
std::optional<std::chrono::steady_clock::time_point> cardShownAt;

void onSignal(int)
{
    stopRequested = true;
}

std::vector<std::uint32_t> parseIds(const std::string& text)
{
    std::vector<std::uint32_t> ids;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) {
            ids.push_back(static_cast<std::uint32_t>(std::stoul(item)));
        }
    }
    return ids;
}

std::string command(const std::string& line, rigs::board::BoardSimulator& bus, rigs::d4r::ReaderSim* reader)
{
    namespace board = rigs::board;
    std::stringstream words(line);
    std::string verb;
    words >> verb;
    std::uint32_t id = 0;
    if (verb == "plug" && words >> id) {
        bus.changeVehicle(id, [](board::Vehicle& car) { car.plug(32); });
    } else if (verb == "charge" && words >> id) {
        double amperes = 16;
        words >> amperes;
        bus.changeVehicle(id, [amperes](board::Vehicle& car) { car.plug(amperes); });
    } else if (verb == "done" && words >> id) {
        bus.changeVehicle(id, [](board::Vehicle& car) { car.finish(); });
    } else if (verb == "unplug" && words >> id) {
        bus.changeVehicle(id, [](board::Vehicle& car) { car.unplug(); });
    } else if (verb == "state" && words >> id) {
        const auto car = bus.vehicle(id);
        const board::ControlStep last = car ? car->last : board::ControlStep{};
        std::ostringstream out;
        out << "state " << int(last.vehicle) << ' ' << int(last.charging) << ' ' << last.currentA[0] << ' '
            << last.sessionEnergyWh << ' ' << last.overallEnergyWh;
        return out.str();
    } else if (verb == "flood") {
        unsigned rate = 0;
        if (!(words >> rate)) {
            return "error flood needs a rate";
        }
        bus.setNoise(rate);
    } else if (verb == "card") {
        std::string digits;
        if (!reader || !(words >> digits)) {
            return "error no reader or no card";
        }
        reader->presentCard(digits);
        cardShownAt = std::chrono::steady_clock::now();
    } else if (verb == "nocard") {
        if (!reader) {
            return "error no reader";
        }
        reader->removeCard();
    } else if (verb == "reads") {
        if (!reader) {
            return "error no reader";
        }
        return "reads " + std::to_string(reader->count(rigs::d4r::RequestKind::ReadCard));
    } else if (verb == "count" && words >> id) {
        return "count " + std::to_string(bus.replies(id).size());
    } else if (verb == "authorized" && words >> id) {
        // A board let charge without a card (automatic authorization, a
        // timer) was not authorized by one.
        if (!cardShownAt) {
            return "authorized none";
        }
        for (const auto& request : bus.requests({id, board::RequestKind::Control})) {
            if (request.seenAt >= *cardShownAt && request.control.phases() > 0) {
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(request.seenAt - *cardShownAt).count();
                return "authorized " + std::to_string(static_cast<double>(us) / 1000.0);
            }
        }
        return "authorized none";
    } else if (verb == "mode" && words >> id) {
        const auto requests = bus.requests({id, board::RequestKind::Control});
        return "mode " + std::to_string(requests.empty() ? 0 : static_cast<int>(requests.back().control.mode));
    } else if (verb == "allowed" && words >> id) {
        const auto requests = bus.requests({id, board::RequestKind::Control});
        return std::string("allowed ") + (!requests.empty() && requests.back().control.phases() > 0 ? "yes" : "no");
    } else if (verb == "intervals" && words >> id) {
        const auto requests = bus.requests({id, board::RequestKind::Control});
        std::ostringstream out;
        out << "intervals";
        for (std::size_t i = 1; i < requests.size(); ++i) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(requests[i].seenAt -
                                                                                  requests[i - 1].seenAt)
                                .count();
            out << ' ' << static_cast<double>(us) / 1000.0;
        }
        return out.str();
    } else if (verb == "forget") {
        bus.clearRecords();
    } else if (verb == "quit") {
        stopRequested = true;
    } else {
        return "error unknown command: " + line;
    }
    return "ok";
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::uint32_t> boards{1, 2};
    int readerAddress = 9;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--boards" && hasValue) {
            boards = parseIds(argv[++i]);
        } else if (arg == "--reader" && hasValue) {
            readerAddress = std::atoi(argv[++i]);
        } else if (arg == "--link" && hasValue) {
            link = argv[++i];
        } else {
            std::cerr << "usage: vesk_bus_sim [--boards 1,2] [--reader <address>|-1] [--link PATH]" << std::endl;
            return 2;
        }
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    rigs::PtyPair pty;
    rigs::board::BoardSimulator bus(pty);
    for (const auto id : boards) {
        rigs::board::BoardTable table;
        table.boardId = id;
        bus.addBoard(table);
    }
    std::shared_ptr<rigs::d4r::ReaderSim> reader;
    if (readerAddress >= 0) {
        reader = std::make_shared<rigs::d4r::ReaderSim>(static_cast<std::uint8_t>(readerAddress));
        bus.addDevice(reader);
    }
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(pty.slavePath().c_str(), link.c_str()) != 0) {
            std::perror("symlink");
            return 1;
        }
    }
    std::cout << "pty " << pty.slavePath() << std::endl;

    // Commands come on a thread of their own, so that a signal ends the
    // program even while standard input stays open and silent.
    std::thread input([&bus, &reader] {
        std::string line;
        while (!stopRequested && std::getline(std::cin, line)) {
            if (line.empty()) {
                continue;
            }
            std::string answer;
            try {
                answer = command(line, bus, reader.get());
            } catch (const std::exception& error) {
                answer = std::string("error ") + error.what();
            }
            std::cout << answer << std::endl;
        }
    });
    input.detach();

    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!link.empty()) {
        ::unlink(link.c_str());
    }
    // The reader thread may still block on standard input: leave without
    // running the destructors it could race with.
    std::cout.flush();
    std::_Exit(0);
}
