// Peak memory of the hub while it forwards one large request between two
// registered clients: client "a" sends "#b" a request whose params hold an
// array of zeros (15 MiB of text), "b" answers it, "a" reads the answer.
//
// The program runs itself a second time as the hub ("--hub"), so what is
// measured is the hub process alone, read from its VmHWM before it is
// stopped. Build it in the release tree of scripts/run and scripts/bench:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-release ForwardPeakRss && build-release/bench/ForwardPeakRss [MiB]

#include "env/zqChildProcess.h"
#include "hub/zqHub.h"
#include "hub/zqHubTcpServer.h"
#include "hub/zqJson.h"
#include "hub/zqMethodClients.h"
#include "hub/zqTargetBroadcast.h"
#include "hub/zqTargetZQHub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// Runs in the child started with "--hub": a hub with the clients method on its hub target and a
// broadcast target, listening on a loopback port, which then prints "port token" for measure to
// read.
int runHub()
{
    boost::asio::io_context io;
    const auto clients = zqMethodClients::create();
    const auto hubTarget = zqTargetZQHub::create();
    hubTarget->registerMethod(clients);
    const auto hub = zqHub::create(io, clients);
    hub->registerTarget(hubTarget);
    hub->registerTarget(zqTargetBroadcast::create());
    // Port 0 lets the system pick a free port; server->port() reports the one it picked.
    const auto server = zqHubTcpServer::create(
        hub, io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    server->startAccept();
    // Held for good: the measuring side ends this process.
    hub->addBlocker();
    // The single line measure parses: the port, one blank, then the token. std::endl flushes it so
    // the parent's read sees it before io.run() blocks.
    std::cout << server->port() << " " << hub->getToken() << std::endl;
    // Serves clients until measure kills this process; the blocker keeps the loop from running out
    // of work.
    io.run();
    return 0;
}

// A blocking line client of the hub.
class Client {
public:
    explicit Client(int port) : mFd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (mFd < 0 || ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the hub");
    }
    ~Client() { ::close(mFd); }

    // Adds the newline that frames each message and loops because send may take only part of a 15
    // MiB line; MSG_NOSIGNAL makes a closed peer an error rather than a SIGPIPE.
    void sendLine(const std::string& text)
    {
        const std::string line = text + "\n";
        std::size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t n = ::send(mFd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("the hub closed the connection");
            sent += static_cast<std::size_t>(n);
        }
    }

    // Returns the text before the first newline and keeps whatever follows it in mBuffer for the
    // next call. It reads 64 KiB chunks until a newline is buffered.
    std::string readLine()
    {
        for (;;) {
            const std::size_t end = mBuffer.find('\n');
            if (end != std::string::npos) {
                std::string line = mBuffer.substr(0, end);
                mBuffer.erase(0, end + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
            if (n <= 0)
                throw std::runtime_error("the hub closed the connection");
            mBuffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int mFd;
    std::string mBuffer;
};

// A clients.register request to "#zqhub" with the token the hub printed; the instance name is what
// other clients address as "#a" or "#b".
std::string registerText(int id, const std::string& instance, const std::string& token)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"clients.register","target":"#zqhub","params":{"clientName":"bench","clientInstance":")" +
           instance + R"(","token":")" + token + R"("}})";
}

// The number on the "Field:" line of /proc/<pid>/status, in kB as the kernel writes it: "VmHWM:
// 8200 kB" gives 8200, since strtol skips the blanks and stops at " kB". Returns -1 when no such
// line is found.
long kibOf(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

int measure(const std::string& self, std::size_t arrayBytes)
{
    const auto hub = zqChildProcess::launch(self, {self, "--hub"});
    // The hub's log lines are not read here: they go nowhere.
    ::close(hub->takeErrorDescriptor());
    int port = 0;
    std::string token;
    {
        std::string first;
        char c;
        // Reads one byte at a time so nothing past the first line is consumed.
        const int fd = hub->takeOutputDescriptor();
        while (::read(fd, &c, 1) == 1 && c != '\n')
            first += c;
        ::close(fd);
        // "40123 abc" gives port 40123 and token "abc"; a line without a blank means the hub never
        // got as far as printing.
        const std::size_t blank = first.find(' ');
        if (blank == std::string::npos)
            throw std::runtime_error("the hub did not start");
        port = std::atoi(first.substr(0, blank).c_str());
        token = first.substr(blank + 1);
    }

    Client a(port);
    Client b(port);
    a.sendLine(registerText(1, "a", token));
    b.sendLine(registerText(1, "b", token));
    if (a.readLine().find("\"result\":true") == std::string::npos ||
        b.readLine().find("\"result\":true") == std::string::npos)
        throw std::runtime_error("registration failed");
    // VmHWM is the highest resident size so far, so this baseline holds the hub with two
    // registered clients and no request.
    const long before = kibOf(hub->getPid(), "VmHWM");

    // Each ",0" adds two bytes until the text reaches arrayBytes; at 15 MiB that is about 7.86
    // million zeros. A size of 0 leaves the array as "[0]".
    std::string request = R"({"jsonrpc":"2.0","id":2,"method":"bench.take","target":"#b","params":{"data":[0)";
    request.reserve(arrayBytes + 128);
    while (request.size() < arrayBytes)
        request += ",0";
    request += "]}}";
    a.sendLine(request);
    // Frees this process's copy of the text; the hub's memory is read from /proc and is not
    // affected.
    request.clear();
    request.shrink_to_fit();

    // The hub forwards the request under an id of its own, so b's answer must carry hubId rather
    // than 2.
    const zqJson::Value forwarded = zqJson::read(b.readLine());
    // Resident size while the hub still holds the forwarded request and waits for b's answer.
    const long waiting = kibOf(hub->getPid(), "VmRSS");
    const int hubId = forwarded.getObj().at("id").getInt();
    const std::size_t elements = forwarded.getObj().at("params").getObj().at("data").getArray().size();
    b.sendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(hubId) + R"(,"result":true})");
    const std::string answer = a.readLine();
    // Read after a has the answer, so this peak covers receiving, forwarding and answering.
    const long peak = kibOf(hub->getPid(), "VmHWM");
    hub->kill();
    // Reaps the killed hub so it leaves no zombie.
    hub->wait();

    // Values are kB divided by 1024, so they are whole MiB, truncated.
    std::cout << "forwarded " << elements << " zeros (" << arrayBytes / (1024 * 1024) << " MiB of text), answer: "
              << answer << "\n"
              << "hub peak RSS before: " << before / 1024 << " MiB, after forwarding: " << peak / 1024
              << " MiB, RSS while the request waits for its answer: " << waiting / 1024 << " MiB" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc > 1 && std::string(argv[1]) == "--hub")
            return runHub();
        // The array size in MiB from the first argument, 15 when none is given; text that is not a
        // number gives 0.
        const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15;
        char self[4096];
        // readlink does not add a terminating nul, so the string is built from length; one byte is
        // left spare.
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0)
            throw std::runtime_error("cannot find this program");
        return measure(std::string(self, static_cast<std::size_t>(length)), mib * 1024 * 1024);
    } catch (const std::exception& e) {
        std::cerr << "ForwardPeakRss: " << e.what() << std::endl;
        return 1;
    }
}
