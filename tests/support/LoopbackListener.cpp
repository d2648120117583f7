/*
 * Opens a TCP socket on the loopback interface together with a pipe that acts as a one-way stop
 * switch. The constructor either ends up with all three descriptors or closes what it got and
 * throws, so the destructor always has a complete set to close.
 */
#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace talvex::testsupport {

sockaddr_in loopbackAddress(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

LoopbackListener::LoopbackListener() {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // Port 0 leaves the choice to the kernel, so getsockname has to follow bind: it overwrites
    // `address` with the port in use.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A constructor that throws gets no destructor call, so the descriptors taken so far are
        // closed here.
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
        ::close(wakeRead_);
        ::close(wakeWrite_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void LoopbackListener::wakeAll() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

} // namespace talvex::testsupport
