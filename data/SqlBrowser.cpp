/*
 * Finds the TCP port of a named SQL Server instance by asking the Browser over UDP. The host name
 * is resolved to at most MaxAddresses addresses, each with its own non-blocking socket. One loop
 * then sends the request, polls the sockets that have not refused and parses what arrives, until
 * an answer names the instance, every socket has refused or the deadline passes. The refusal flags
 * are shared by sending and receiving and decide between Refused and NoAnswer at the end.
 */
#include "data/SqlBrowser.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <QStringList>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvalen::data {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char BrowserPort[] = "1434";
constexpr char ClientUnicastInstance = 0x04; // SSRP: the ports of one instance
constexpr unsigned char ServerResponse = 0x05;
constexpr auto Resend = std::chrono::milliseconds(500);
constexpr std::size_t MaxAddresses = 8;

class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    // Leaves -1 behind, so that the moved-from socket's destructor does not close the descriptor
    // its new owner holds.
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The instance's port in a Browser's answer, which lists instances as
// "ServerName;S;InstanceName;I;IsClustered;No;Version;16.0.1000.6;tcp;1433;;".
std::optional<BrowserAnswer> readAnswer(const QByteArray& datagram, const QString& instance)
{
    if (datagram.size() < 3 || static_cast<unsigned char>(datagram[0]) != ServerResponse)
        return std::nullopt;
    // The length is little-endian: bytes 0x58 0x01 give 88 + 256 = 344. If the datagram holds
    // less, mid returns what there is.
    const int size =
        static_cast<unsigned char>(datagram[1]) | static_cast<unsigned char>(datagram[2]) << 8;
    const QString text = QString::fromLatin1(datagram.mid(3, size));
    for (const QString& record : text.split(QLatin1String(";;"), Qt::SkipEmptyParts)) {
        const QStringList parts = record.split(QLatin1Char(';'));
        QString name;
        std::optional<int> port;
        // Names and values alternate: with "tcp" at index 8, the port is read from index 9. A last
        // name without a value is skipped.
        for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
            if (parts[i].compare(QLatin1String("InstanceName"), Qt::CaseInsensitive) == 0)
                name = parts[i + 1];
            else if (parts[i].compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0)
                port = parts[i + 1].toInt();
        }
        if (name.compare(instance, Qt::CaseInsensitive) != 0)
            continue;
        // Text that is not a number converts to 0 and so counts as no TCP port.
        if (port && *port > 0 && *port <= 65535)
            return BrowserAnswer{BrowserAnswer::Outcome::Port, *port, {}};
        return BrowserAnswer{BrowserAnswer::Outcome::NoTcp, -1, {}};
    }
    // Nothing here names the instance, so the caller goes on waiting for another datagram.
    return std::nullopt;
}

} // namespace

BrowserAnswer askSqlBrowser(const QString& host, const QString& instance,
                            std::chrono::milliseconds wait)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.toUtf8().constData(), BrowserPort, &hints, &found))
        return {BrowserAnswer::Outcome::UnknownHost, -1, QString::fromLocal8Bit(gai_strerror(rc))};
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

    // Connected sockets: a host with nothing on the port says so (ICMP) at once.
    std::vector<Socket> sockets;
    for (const addrinfo* a = found; a && sockets.size() < MaxAddresses; a = a->ai_next) {
        Socket s(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (s.fd() >= 0 && ::connect(s.fd(), a->ai_addr, a->ai_addrlen) == 0)
            sockets.push_back(std::move(s));
    }
    const QByteArray request = ClientUnicastInstance + instance.toUtf8() + '\0';
    // Indexed like sockets. An empty list never counts as all refused, so a host without a usable
    // socket ends as NoAnswer.
    std::vector<bool> refused(sockets.size(), false);
    const auto allRefused = [&] {
        return !refused.empty() &&
               std::all_of(refused.begin(), refused.end(), [](bool r) { return r; });
    };
    const auto deadline = Clock::now() + wait;
    auto nextSend = Clock::now();
    while (!allRefused()) {
        const auto now = Clock::now();
        if (now >= deadline || sockets.empty())
            break;
        if (now >= nextSend) {
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                // A refusal of an earlier datagram may surface on a later send to the same
                // connected socket, as well as on recv.
                if (!refused[i] &&
                    ::send(sockets[i].fd(), request.constData(), request.size(), MSG_NOSIGNAL) <
                        0 &&
                    errno == ECONNREFUSED)
                    refused[i] = true;
            }
            nextSend = now + Resend;
        }
        std::vector<pollfd> polled;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!refused[i]) {
                polled.push_back({sockets[i].fd(), POLLIN, 0});
                which.push_back(i);
            }
        }
        const auto until = std::min(nextSend, deadline);
        // Rounded up: 0.4 ms cut to 0 would make poll return at once and the loop spin. The clamp
        // below matters too, as a negative timeout would wait without limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (::poll(polled.data(), polled.size(), int(std::max<qint64>(left.count(), 0))) < 0 &&
            errno != EINTR)
            break;
        // Error events count as well as data, since recv is what fetches a pending refusal; which
        // leads from the poll entry back to its socket's flag.
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (!polled[k].revents)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(polled[k].fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == ECONNREFUSED)
                    refused[which[k]] = true;
                continue;
            }
            if (const auto answer = readAnswer(QByteArray(buffer, n), instance))
                return *answer;
        }
    }
    return {
        allRefused() ? BrowserAnswer::Outcome::Refused : BrowserAnswer::Outcome::NoAnswer, -1, {}};
}

} // namespace korvalen::data
